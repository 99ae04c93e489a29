// OUT_FILE: what the run refuses to replace, and the new document, which
// no one else can hold: nameless (O_TMPFILE) while it is written, or, where
// the file system has no such file, under a new name made with O_EXCL.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "docgen.h"

namespace {

constexpr char first_heading[] = ".SH   3 \"efuns\"\n";

bool same(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

constexpr const char *own_name[] = {staging, old, held_dir};

// Whether the directory `at` is one that OUT_FILE may not lie in: a live
// section, which the switch moves, or one of the run's own generations.
// 0, or the exit status after a report.
int forbidden(const generation &g, const out_doc *d, const struct stat &at)
{
    struct stat st;
    for (int s = 0; s < sections; ++s) {
        if (g.live[s] >= 0 && fstat(g.live[s], &st) == 0 && same(st, at)) {
            complain("%s: lies in the %s section, which the run replaces", d->shown,
                     section_name[s]);
            return 1;
        }
    }
    for (const char *name : own_name) {
        if (fstatat(g.root, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && same(st, at)) {
            complain("%s: lies in %s/%s, which the run removes", d->shown, g.root_path, name);
            return 2;
        }
    }
    return 0;
}

// OUT_FILE's name and its directory and each one above it, up to /.
int check_place(const generation &g, const out_doc *d, const char *dir)
{
    struct stat root_st, st, up;
    if (fstat(g.root, &root_st) != 0 || fstat(d->dir, &st) != 0) {
        complain("%s: %s", dir, std::strerror(errno));
        return 1;
    }
    for (const char *name : own_name) {
        if (same(st, root_st) && std::strcmp(d->base, name) == 0) {
            complain("%s: one of docgen's own names in %s; it would be removed", d->shown,
                     g.root_path);
            return 2;
        }
    }
    for (int at = -1;;) {
        const int status = forbidden(g, d, st);
        const int parent =
            status != 0 ? -1 : openat(at < 0 ? d->dir : at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int err = errno;
        if (at >= 0)
            (void)close(at); // only looked up
        if (status != 0)
            return status;
        if (parent < 0 || fstat(parent, &up) != 0) {
            complain("%s: %s", dir, std::strerror(parent < 0 ? err : errno));
            if (parent >= 0)
                (void)close(parent); // only looked up
            return 1;
        }
        at = parent;
        if (same(up, st)) {
            (void)close(at); // "/" is its own parent
            return 0;
        }
        st = up;
    }
}

// An OUT_FILE that exists: a regular file, none of the sources, and empty
// or a document; a symbolic link there is replaced, not followed.
int check_existing(const run_plan &plan, int start_dir, const out_doc *d)
{
    struct stat st;
    if (fstatat(d->dir, d->base, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return 0;
        complain("%s: %s", d->shown, std::strerror(errno));
        return 1;
    }
    if (S_ISLNK(st.st_mode))
        return 0;
    if (S_ISDIR(st.st_mode)) {
        complain("%s: %s", d->shown, std::strerror(EISDIR));
        return 1;
    }
    if (!S_ISREG(st.st_mode)) {
        complain("%s: not a regular file; docgen replaces only a document", d->shown);
        return 2;
    }
    for (int s = 0; s < sections; ++s) {
        for (std::size_t i = 0; i < plan.sources[s].count; ++i) {
            struct stat src;
            if (fstatat(start_dir, plan.sources[s].path[i], &src, 0) == 0 && same(src, st)) {
                complain("%s: is the source %s; docgen would replace it", d->shown,
                         plan.sources[s].path[i]);
                return 2;
            }
        }
    }
    if (st.st_size == 0)
        return 0;
    char head[sizeof first_heading - 1];
    const int fd =
        openat(d->dir, d->base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    const ssize_t got = fd < 0 ? -1 : pread(fd, head, sizeof head, 0);
    const int err = errno;
    if (fd >= 0)
        (void)close(fd); // only read
    if (got < 0) {
        complain("%s: %s", d->shown, std::strerror(err));
        return 1;
    }
    if (got != static_cast<ssize_t>(sizeof head) ||
        std::memcmp(head, first_heading, sizeof head) != 0) {
        complain("%s: neither empty nor a document (it does not begin with \".SH   3 "
                 "\\\"efuns\\\"\"); docgen replaces only a document",
                 d->shown);
        return 2;
    }
    return 0;
}

} // namespace

int check_out_file(const run_plan &plan, const generation &g, int start_dir, out_doc *d)
{
    const char *out = plan.out_file;
    d->shown = out;
    const char *slash = std::strrchr(out, '/');
    const char *base = slash != nullptr ? slash + 1 : out;
    const std::size_t dir_len = slash != nullptr ? static_cast<std::size_t>(slash - out) : 0;
    char dir[PATH_MAX];
    if (std::strlen(base) >= sizeof d->base || dir_len + 2 > sizeof dir) {
        complain("%s: %s", out, std::strerror(ENAMETOOLONG));
        return 1;
    }
    if (base[0] == '\0') {
        complain("%s: %s", out, std::strerror(EISDIR));
        return 1;
    }
    std::memcpy(dir, out, dir_len);
    dir[dir_len] = '\0';
    if (slash == out)
        std::strcpy(dir, "/");
    else if (slash == nullptr)
        std::strcpy(dir, ".");
    std::strcpy(d->base, base);
    d->dir = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (d->dir < 0) {
        complain("%s: %s", dir, std::strerror(errno));
        return 1;
    }
    const int status = check_place(g, d, dir);
    return status != 0 ? status : check_existing(plan, start_dir, d);
}

bool create_document(out_doc *d)
{
    d->fd = openat(d->dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (d->fd >= 0)
        return true;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        complain("%s: %s", d->shown, std::strerror(errno));
        return false;
    }
    for (unsigned n = 0;; ++n) {
        std::snprintf(d->tmp, sizeof d->tmp, ".docgen-doc.%ld.%u", static_cast<long>(getpid()), n);
        d->fd = openat(d->dir, d->tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (d->fd >= 0)
            return true;
        if (errno != EEXIST || n == 1000) {
            complain("%s: %s", d->shown, std::strerror(errno));
            d->tmp[0] = '\0';
            return false;
        }
    }
}

bool name_document(out_doc *d)
{
    if (d->tmp[0] != '\0')
        return true; // made with its name
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", d->fd);
    for (unsigned n = 0;; ++n) {
        std::snprintf(d->tmp, sizeof d->tmp, ".docgen-doc.%ld.%u", static_cast<long>(getpid()), n);
        // By the descriptor itself where the runner may (CAP_DAC_READ_SEARCH), else through /proc.
        if (linkat(d->fd, "", d->dir, d->tmp, AT_EMPTY_PATH) == 0 ||
            (errno == ENOENT && linkat(AT_FDCWD, proc, d->dir, d->tmp, AT_SYMLINK_FOLLOW) == 0))
            return true;
        if (errno != EEXIST || n == 1000) {
            complain("%s: %s", d->shown, std::strerror(errno));
            d->tmp[0] = '\0';
            return false;
        }
    }
}

bool publish_document(out_doc *d)
{
    if (renameat(d->dir, d->tmp, d->dir, d->base) != 0)
        return false;
    d->tmp[0] = '\0';
    return true;
}

void drop_document(out_doc *d)
{
    if (d->tmp[0] != '\0' && unlinkat(d->dir, d->tmp, 0) != 0 && errno != ENOENT)
        complain("%s: %s", d->tmp, std::strerror(errno));
    d->tmp[0] = '\0';
}
