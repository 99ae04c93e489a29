// Every use of docsift's scanner and entry writer, doccheck's check and
// docbind's walk. Each source gets a scan state of its own; docbind's walk
// keeps its state in program-wide variables (status), which is one more
// reason why docgen's workers are processes of one thread each.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "docbind.h"
#include "doccheck.h"
#include "docgen.h"

namespace {

kind_mask shown = default_kinds; // as -W set them

// Where one source's findings go.
struct findings_of {
    const char *source;
    std::size_t *count;
};

void print_finding(void *ctx, const finding &found)
{
    const auto *f = static_cast<const findings_of *>(ctx);
    // In one write beside the other workers' lines.
    write_finding(stderr, f->source, found);
    ++*f->count;
}

// Checks fd, the source `name`, as doccheck does, counting its public
// functions in *counted: 0, or -1 after a report.
int check_source(int fd, const char *name, std::size_t *findings, coverage *counted)
{
    findings_of f = {name, findings};
    // Read once, with the lexer from the start: a source given to docgen
    // is mostly described, so reading it again at its first start marker
    // would cost more than the lexer saves.
    if (check_fd(fd, false, print_finding, &f, shown, counted) != 0) {
        scan_state s; // for the line of the report: none is known
        scan_begin(&s, {nullptr, nullptr}, name);
        report_block(&s, "Can't read the source", errno);
        return -1;
    }
    return 0;
}

} // namespace

// docbind's walk reports through these.
int status = 0;

void fail(const char *what)
{
    std::perror(what);
    status = 1;
}

void show_kinds(kind_mask kinds)
{
    shown = kinds;
}

bool sift_source(int dirfd, const char *name, bool check, bool sift, std::size_t *findings,
                 coverage *counted)
{
    const int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        report("%s: %s\n", name, std::strerror(errno));
        return false;
    }
    bool ok = !check || check_source(fd, name, findings, counted) == 0;
    // The entries come from a second reading, by docsift's own input path.
    if (ok && sift) {
        scan_state s;
        scan_begin(&s, {make_desc, report_too_long}, name);
        if ((check && lseek(fd, 0, SEEK_SET) != 0) || scan_input(&s, fd) != 0)
            report_block(&s, "Can't read the source", errno);
        ok = s.lost == 0;
    }
    // Only read from: nothing can be lost by a failed close.
    (void)close(fd);
    return ok;
}

bool write_document(int fd, const char *tmp, const char *shown, const char *const dir[sections])
{
    static doc document;
    if (!doc_adopt(&document, fd, tmp)) {
        fail(tmp);
        return false;
    }
    document.name = shown;
    bool ok = doc_puts(&document, ".SH   3 \"efuns\"\n") && walk_section(dir[0], &document) &&
              doc_puts(&document, ".SH   3 \"lfuns\"\n") && walk_section(dir[1], &document);
    return doc_close(&document) && ok && status == 0;
}
