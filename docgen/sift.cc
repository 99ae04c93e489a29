// Every use of docsift's scanner and entry writer, doccheck's check and
// docbind's walk. They keep their state in program-wide variables (buf,
// line_count, dfile, status), so a process works on one source at a time;
// docgen's workers are processes of one thread each.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "docbind.h"
#include "doccheck.h"
#include "docgen.h"

namespace {

const char *checked; // the source whose findings are being printed
unsigned hidden;     // one bit per kind left out
std::size_t *found;  // the findings of that source
constexpr kind last_kind = kind::unterminated;
static_assert(static_cast<unsigned>(last_kind) < 32, "a bit per kind in `hidden`");

void print_finding(std::int64_t line, kind k)
{
    if ((hidden >> static_cast<unsigned>(k) & 1) != 0)
        return;
    const kind_text t = describe(k);
    // One call, so that the line goes out in one write beside the other workers'.
    std::fprintf(stderr, "%s:%lld: warning: %s [%s]\n", checked, static_cast<long long>(line),
                 t.message, t.name);
    ++*found;
}

} // namespace

// docbind's walk reports through these; docsift's report() sets the same
// `status`, which docsift_core defines.
void fail(const char *what)
{
    std::perror(what);
    status = 1;
}

bool hide_kind(const char *name)
{
    for (unsigned k = 0; k <= static_cast<unsigned>(last_kind); ++k) {
        if (std::strcmp(describe(static_cast<kind>(k)).name, name) == 0) {
            hidden |= 1u << k;
            return true;
        }
    }
    return false;
}

bool sift_source(int dirfd, const char *name, bool check, bool sift, std::size_t *findings)
{
    const int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        report("%s: %s\n", name, std::strerror(errno));
        return false;
    }
    dfile = name;
    int got = 0;
    if (check) {
        checked = name;
        found = findings;
        check_state c;
        check_begin(&c, print_finding);
        got = check_fd(&c, fd);
        if (got == 0)
            check_end(&c);
    }
    // The entries come from a second reading, by docsift's own input path.
    if (got == 0 && sift)
        got = check && lseek(fd, 0, SEEK_SET) != 0 ? -1 : scan_input(fd);
    if (got != 0)
        report_block("Can't read the source", errno);
    if (close(fd) != 0) {
        // Only read from: nothing can be lost by it.
    }
    return status == 0;
}

bool write_document(const char *tmp, const char *shown, const char *const dir[sections])
{
    static doc document;
    if (!doc_open(&document, tmp)) {
        fail(tmp);
        return false;
    }
    document.name = shown;
    bool ok = doc_puts(&document, ".SH   3 \"efuns\"\n") && walk_section(dir[0], &document) &&
              doc_puts(&document, ".SH   3 \"lfuns\"\n") && walk_section(dir[1], &document);
    return doc_close(&document) && ok && status == 0;
}
