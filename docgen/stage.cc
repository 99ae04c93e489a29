// The removal of a generation.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "docgen.h"

namespace {

struct fd_guard {
    int fd;
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

namespace {

// `dev` is the file system of the tree: a directory on another one is a
// mount point, whose files are not the tree's to remove.
bool remove_on(int dirfd, const char *name, dev_t dev)
{
    if (unlinkat(dirfd, name, 0) == 0 || errno == ENOENT)
        return true;
    if (errno != EISDIR && errno != EPERM) {
        complain("%s: %s", name, std::strerror(errno));
        return false;
    }
    fd_guard fd{openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat st;
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
        complain("%s: %s", name, std::strerror(errno));
        return false;
    }
    if (st.st_dev != dev) {
        complain("%s: a mount point; docgen removes nothing on another file system", name);
        return false;
    }
    // Carried directories keep their modes; docgen made them, so it may open
    // them up to empty them. One it may not open up it can't empty either.
    if (fchmod(fd.fd, 0700) != 0) {
        complain("%s: can't open it up to remove it: %s", name, std::strerror(errno));
        return false;
    }
    const int again = fcntl(fd.fd, F_DUPFD_CLOEXEC, 0);
    DIR *d = again < 0 ? nullptr : fdopendir(again);
    if (d == nullptr) {
        complain("%s: %s", name, std::strerror(errno));
        if (again >= 0)
            close(again);
        return false;
    }
    // Entries removed during a reading may make it skip others: read again
    // until a reading removes nothing.
    for (bool removed = true; removed; rewinddir(d)) {
        removed = false;
        while (const dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                continue;
            if (!remove_on(fd.fd, e->d_name, dev)) {
                closedir(d);
                return false;
            }
            removed = true;
        }
    }
    closedir(d);
    if (unlinkat(dirfd, name, AT_REMOVEDIR) != 0) {
        complain("%s: %s", name, std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace

bool remove_tree(int dirfd, const char *name)
{
    struct stat st;
    if (fstat(dirfd, &st) != 0) {
        complain("%s: %s", name, std::strerror(errno));
        return false;
    }
    return remove_on(dirfd, name, st.st_dev);
}

namespace {

// Unlinks this share of the section's entries; false once an unlink fails
// (but for an entry that another remover took first).
bool unlink_share(int section, unsigned share, unsigned shares)
{
    if (fchmod(section, 0700) != 0)
        return false;
    const int again = fcntl(section, F_DUPFD_CLOEXEC, 0);
    DIR *d = again < 0 ? nullptr : fdopendir(again);
    if (d == nullptr) {
        if (again >= 0)
            close(again);
        return false;
    }
    bool ok = true;
    // By inode number, which the others' removals do not change, as they
    // change an entry's place in a reading.
    while (const dirent *e = ok ? readdir(d) : nullptr) {
        if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN && e->d_ino % shares == share)
            ok = unlinkat(section, e->d_name, 0) == 0 || errno == ENOENT;
    }
    closedir(d);
    return ok;
}

} // namespace

void remove_share(int dirfd, const char *name, unsigned share, unsigned shares)
{
    fd_guard top{openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    const int again = top.fd < 0 ? -1 : fcntl(top.fd, F_DUPFD_CLOEXEC, 0);
    DIR *t = again < 0 ? nullptr : fdopendir(again);
    if (t == nullptr) {
        if (again >= 0)
            close(again);
        return;
    }
    bool ok = true;
    while (const dirent *s = ok ? readdir(t) : nullptr) {
        if (s->d_type != DT_DIR || std::strcmp(s->d_name, ".") == 0 ||
            std::strcmp(s->d_name, "..") == 0)
            continue;
        fd_guard section{
            openat(top.fd, s->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        ok = section.fd >= 0 && unlink_share(section.fd, share, shares);
    }
    closedir(t);
}
