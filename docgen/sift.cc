// Every use of docsift's scanner and entry writer, doccheck's check and
// docbind's document shape. Each source gets a scan state of its own; the
// document is written once, by the run itself.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "docbind.h"
#include "doccheck.h"
#include "docgen.h"

namespace {

kind_mask shown = default_kinds; // as -W set them
check_state source_check;        // one source at a time in each worker

// Where one source's findings go.
struct findings_of {
    const char *source;
    std::FILE *out;
    std::size_t *count;
};

void print_finding(void *ctx, const finding &found)
{
    const auto *f = static_cast<const findings_of *>(ctx);
    write_finding(f->out, f->source, found);
    ++*f->count;
}

// Checks fd, the source `name`, as doccheck does, counting its public
// functions in *counted: 0, or -1 after a report.
int check_source(int fd, const char *name, std::FILE *out, std::size_t *findings, coverage *counted)
{
    findings_of f = {name, out, findings};
    // Read once, with the lexer from the start: a source given to docgen
    // is mostly described, so reading it again at its first start marker
    // would cost more than the lexer saves.
    check_state &c = source_check;
    check_begin(&c, print_finding, &f, shown, true, counted != nullptr);
    if (scan_fd(fd, reads_only, check_sink(&c)) != 0) {
        c.scan.dfile = name;
        report_block(&c.scan, "Can't read the source", errno);
        return -1;
    }
    check_end(&c);
    if (counted != nullptr)
        *counted = c.count;
    return 0;
}

} // namespace

void show_kinds(kind_mask kinds)
{
    shown = kinds;
}

bool sift_source(int dirfd, const char *name, bool check, const entry_dir *into, std::FILE *out,
                 std::size_t *findings, coverage *counted)
{
    // Found a regular file, but it may be another by now: a FIFO put there
    // would hold the run, and with it the root's lock, until someone wrote.
    const int fd = open_entry(dirfd, name, 0);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        report("%s: %s\n", name, std::strerror(errno));
        if (fd >= 0)
            (void)close(fd); // only opened
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        report("%s: not a regular file\n", name);
        (void)close(fd); // only opened
        return false;
    }
    bool ok = !check || check_source(fd, name, out, findings, counted) == 0;
    // The entries come from a second reading, by docsift's own input path.
    if (ok && into != nullptr) {
        scan_state s;
        scan_begin(&s, {make_desc_at, report_too_long, nullptr, const_cast<entry_dir *>(into)},
                   name);
        if ((check && lseek(fd, 0, SEEK_SET) != 0) || scan_input(&s, fd) != 0)
            report_block(&s, "Can't read the source", errno);
        ok = s.lost == 0;
    }
    // Only read from: nothing can be lost by a failed close.
    (void)close(fd);
    return ok;
}

bool write_document(int fd, const char *shown, const int section[sections],
                    const char *const dir_shown[sections])
{
    static doc document;
    if (!doc_adopt(&document, fd, shown)) {
        fail(shown);
        return false;
    }
    const bool ok = bind_document(&document, section, dir_shown);
    return doc_close(&document) && ok && status == 0;
}
