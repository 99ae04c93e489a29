// The section walker: one entry block per regular file of a section
// directory, in the order the directory yields them.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "docbind.h"

namespace {

bool excluded(const char *name)
{
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
           std::strcmp(name, "README") == 0;
}

// Closes a descriptor that was only read from; nothing can be lost by a
// failed close of it.
struct input_fd {
    int fd;
    ~input_fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Copies fd, of `size` bytes when it was opened, into the document, reading
// straight into its buffer. A read error is reported with the entry's name;
// what was copied stays.
bool copy_bytes(int fd, off_t size, const char *name, doc *d)
{
    off_t copied = 0;
    for (;;) {
        if (d->len == sizeof d->buf && !doc_flush(d))
            return false;
        std::size_t room = sizeof d->buf - d->len;
        ssize_t got = read(fd, d->buf + d->len, room);
        if (got == 0)
            return true;
        if (got < 0) {
            // Opened without blocking in case it was a FIFO. A regular file
            // hardly ever minds (so the flag is left until it does); one that
            // answers so is read in blocking mode from here on, once.
            if (errno == EAGAIN) {
                int flags = fcntl(fd, F_GETFL);
                if (flags != -1 && (flags & O_NONBLOCK) != 0 &&
                    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1)
                    continue;
                errno = EAGAIN;
            }
            fail(name);
            return true;
        }
        d->len += static_cast<std::size_t>(got);
        copied += got;
        // A short read that brings the copy to the file's size is its end;
        // sparing the read that would return nothing matters for small files.
        // (Files that report no size, as in /proc, are read until nothing comes.)
        if (static_cast<std::size_t>(got) < room && copied == size)
            return true;
    }
}

// The section's first look-up: a directory that can be read but not
// searched yields names whose files cannot be reached.
bool enterable(int dir)
{
    struct stat st;
    return fstatat(dir, ".", &st, 0) == 0;
}

// Whether fd and `path` stand for the same file now.
bool still_named(int fd, const char *path)
{
    struct stat held, named;
    if (fstat(fd, &held) != 0)
        return true; // nothing better to read than the one held
    if (held.st_nlink == 0)
        return false; // removed before we had the lock
    if (stat(path, &named) != 0)
        return errno != ENOENT && errno != ENOTDIR;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

} // namespace

int open_entry(int dirfd, const char *name, int flags)
{
    // Without O_NONBLOCK a FIFO among the entries would hold the walk until
    // some other program opened it for writing. A file under a write lease
    // (Samba oplocks, NFS delegations) answers that open with EAGAIN, which a
    // FIFO never does; the blocking open waits for the lease to be broken.
    // (docsift opens its entry files the same way, with a copy of its own:
    // the two programs share no code.)
    flags |= O_RDONLY | O_CLOEXEC | O_NOCTTY;
    const int fd = openat(dirfd, name, flags | O_NONBLOCK);
    if (fd < 0 && errno == EAGAIN)
        return openat(dirfd, name, flags);
    return fd;
}

int open_section(const char *path)
{
    // docgen removes a generation only while it holds the exclusive lock on
    // each of its sections, had without waiting, and never the one that the
    // path names; so while this shared lock is held, the section stays
    // whole. A directory locked exclusively, or one removed before our lock,
    // is one that a docgen claimed between our open and our lock: the path
    // is looked up once more. One that the path still names is locked by
    // some other program, which docbind does not wait for: it is read
    // unlocked, as it is where the file system has no flock.
    for (;;) {
        const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return -1;
        if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno != EWOULDBLOCK)
            return fd;
        if (still_named(fd, path))
            return fd;
        close(fd); // only read from
    }
}

bool append_entry(int dirfd, const char *name, doc *d)
{
    input_fd in{open_entry(dirfd, name, 0)};
    if (in.fd < 0) {
        std::perror(name);
        return true;
    }
    struct stat st;
    if (fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return true;
    if (st.st_dev == d->dev && st.st_ino == d->ino)
        return true; // the document itself: copying it would never end
    return doc_puts(d, ".SH    4 \"") && doc_puts(d, name) && doc_puts(d, "\"\n") &&
           copy_bytes(in.fd, st.st_size, name, d);
}

bool walk_section(int dir, const char *shown, doc *d)
{
    input_fd section{dir};
    // Entry names are looked up in the open directory: the directory read is
    // the one whose entries are opened, even when another program exchanges
    // the section for a new directory meanwhile (as docgen does), so the
    // walk sees one of them whole.
    if (!enterable(section.fd)) {
        std::perror(shown);
        return false;
    }
    // The reading takes the descriptor over (and with it the section's
    // lock): the walk holds one descriptor, so that a process short of them
    // still opens its entry files.
    DIR *reading = fdopendir(section.fd);
    if (reading == nullptr) {
        std::fprintf(stderr, "No such directory '%s'\n", shown);
        return false;
    }
    section.fd = -1;
    const int at = dirfd(reading);
    bool go_on = true;
    while (go_on) {
        errno = 0;
        const dirent *e = readdir(reading);
        if (e == nullptr) {
            if (errno != 0)
                fail(shown);
            break;
        }
        if (!excluded(e->d_name))
            go_on = append_entry(at, e->d_name, d);
    }
    closedir(reading);
    return go_on;
}

bool bind_document(doc *d, const int section[2], const char *const shown[2])
{
    static constexpr const char *heading[2] = {".SH   3 \"efuns\"\n", ".SH   3 \"lfuns\"\n"};
    for (int s = 0; s < 2; ++s) {
        if (!doc_puts(d, heading[s]))
            return false;
        // A directory of the caller's is read through a descriptor of the
        // walk's own, which starts at the directory's first entry.
        const int dir = section[s] >= 0
                            ? openat(section[s], ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                            : open_section(shown[s]);
        if (dir < 0) {
            if (section[s] >= 0)
                std::perror(shown[s]);
            else
                std::fprintf(stderr, "No such directory '%s'\n", shown[s]);
            return false;
        }
        if (!walk_section(dir, shown[s], d))
            return false;
    }
    return true;
}
