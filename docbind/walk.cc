// The section walker: one entry block per regular file of a section
// directory, in the order the directory yields them.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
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

} // namespace

bool append_entry(const char *name, doc *d)
{
    // Without O_NONBLOCK a FIFO among the entries would hold the walk until
    // some other program opened it for writing. A file under a write lease
    // (Samba oplocks, NFS delegations) answers that open with EAGAIN, which a
    // FIFO never does; the blocking open waits for the lease to be broken.
    // (docsift opens its entry files the same way, with a copy of its own:
    // the two programs share no code.)
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    input_fd in{open(name, flags | O_NONBLOCK)};
    if (in.fd < 0 && errno == EAGAIN)
        in.fd = open(name, flags);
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

bool walk_section(const char *path, doc *d)
{
    // The path is looked up once: the directory entered is the one read,
    // even when another program exchanges the section for a new directory
    // meanwhile (as docgen does), so the walk sees one of them whole.
    input_fd section{open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (section.fd < 0) {
        std::fprintf(stderr, "No such directory '%s'\n", path);
        return false;
    }
    // Entry names are bare, so they resolve against the section directory.
    if (fchdir(section.fd) != 0) {
        std::perror(path);
        return false;
    }
    // The reading takes the descriptor over: the walk holds one descriptor,
    // so that a process short of them still opens its entry files.
    DIR *dir = fdopendir(section.fd);
    if (dir == nullptr) {
        std::fprintf(stderr, "No such directory '%s'\n", path);
        return false;
    }
    section.fd = -1;
    bool go_on = true;
    while (go_on) {
        errno = 0;
        const dirent *e = readdir(dir);
        if (e == nullptr) {
            if (errno != 0)
                fail(path);
            break;
        }
        if (!excluded(e->d_name))
            go_on = append_entry(e->d_name, d);
    }
    closedir(dir);
    return go_on;
}
