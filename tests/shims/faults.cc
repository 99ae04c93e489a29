// Preloaded into docsift and docbind by tests, to make faults happen on cue.
// Each fault is tied to a file name, so a test sets it up by naming a file:
// - every read of a file named "busy" fails with EAGAIN, as some FUSE and
//   sysfs files do even in blocking mode;
// - an entry named "vanish" is removed just before it is opened (by open or
//   openat), as if
//   another program had removed it after the directory reading yielded it;
// - a file named "leased" is under a lease held by another program: an open
//   with O_NONBLOCK fails with EAGAIN, a blocking one succeeds (at once here);
// - closing a file named "close_fails" closes it, then fails with EIO, as
//   NFS reports a write that did not reach the server;
// - a directory reading that comes to an entry named "readdir_fails" fails
//   there with EIO;
// - a file named "crowded" gets a "|" appended before every write or writev
//   to it, as if another program appended between any two writes;
// - a write of more than one byte to a file named "overtaken" stores only
//   the first half of the bytes (a short write), and then another program
//   appends a "~" at once;
// - a write of more than one byte to a file named "io_fails" stores only the
//   first half of the bytes (a short write), and every write or writev to it
//   after that fails with EIO, as a disk that fails part way through does;
// - a write of more than one byte to a file named "signalled" stores only
//   the first half of the bytes, and SIGTERM comes as it returns;
// - an open of a file named "fd_probe" tells on standard error which
//   descriptor it gave;
// - a flock on a directory that holds an entry named "flock_fails" fails
//   with ENOLCK, as on a file system without flock;
// - a flock on a directory that holds an entry named "claimed_meanwhile" or
//   "removed_meanwhile" comes after a docgen's claim of it (see
//   claim_meanwhile);
// - an exchange of two names (renameat2 with RENAME_EXCHANGE) under a
//   directory named "no_exchange" fails with EINVAL, as on a file system
//   that cannot exchange;
// - under a root named "switch_signalled", SIGTERM comes just before the
//   first exchange of a section with its staged one (the two directories
//   differ), as a signal may come during the switch;
// - under a root named "switch_fails", the switch of the lfun section out
//   of the staging directory, and every renameat2 from the root itself (a
//   switch back), fail with EIO.
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string_view>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "interpose.h"

namespace {

bool named(const char *path, const char *name)
{
    const char *slash = std::strrchr(path, '/');
    return std::strcmp(slash != nullptr ? slash + 1 : path, name) == 0;
}

// Whether the file open on fd has that name.
bool fd_named(int fd, const char *name)
{
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t len = readlink(link, target, sizeof target - 1);
    if (len <= 0)
        return false;
    target[len] = '\0';
    return named(target, name);
}

using open_fn = int (*)(const char *, int, ...);
using openat_fn = int (*)(int, const char *, int, ...);
using write_fn = ssize_t (*)(int, const void *, size_t);

// open and openat alike: real_at is called with dirfd when given, else real.
int open_with(open_fn real, openat_fn real_at, int dirfd, const char *path, int flags, va_list ap)
{
    mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
    if (named(path, "vanish"))
        unlinkat(dirfd, path, 0);
    if (named(path, "leased") && (flags & O_NONBLOCK) != 0) {
        errno = EAGAIN;
        return -1;
    }
    int fd = real_at != nullptr ? real_at(dirfd, path, flags, mode) : real(path, flags, mode);
    if (named(path, "fd_probe"))
        dprintf(2, "fd_probe opened on %d\n", fd);
    return fd;
}

void crowd(int fd)
{
    static auto real = next_symbol<write_fn>("write");
    if (fd_named(fd, "crowded")) {
        int saved = errno;
        if (real(fd, "|", 1) != 1)
            std::fprintf(stderr, "fault shim: cannot crowd %d\n", fd);
        errno = saved;
    }
}

// Whether a write to "io_fails" has come short: later ones fail.
bool io_failed = false;

template <typename Dirent> Dirent *failing_at_cue(Dirent *e)
{
    if (e != nullptr && std::strcmp(e->d_name, "readdir_fails") == 0) {
        errno = EIO;
        return nullptr;
    }
    return e;
}

} // namespace

extern "C" ssize_t read(int fd, void *buf, size_t n)
{
    static auto real = next_symbol<ssize_t (*)(int, void *, size_t)>("read");
    if (fd_named(fd, "busy")) {
        errno = EAGAIN;
        return -1;
    }
    return real(fd, buf, n);
}

extern "C" ssize_t write(int fd, const void *buf, size_t n)
{
    static auto real = next_symbol<write_fn>("write");
    crowd(fd);
    if ((io_failed || n > 1) && fd_named(fd, "io_fails")) {
        if (io_failed) {
            errno = EIO;
            return -1;
        }
        io_failed = true;
        return real(fd, buf, n / 2);
    }
    if (n > 1 && fd_named(fd, "signalled")) {
        ssize_t put = real(fd, buf, n / 2);
        int saved = errno;
        if (raise(SIGTERM) != 0)
            std::fprintf(stderr, "fault shim: cannot raise SIGTERM\n");
        errno = saved;
        return put;
    }
    if (n > 1 && fd_named(fd, "overtaken")) {
        ssize_t put = real(fd, buf, n / 2);
        int saved = errno;
        // Through a descriptor of its own, as another program would.
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        static auto real_open = next_symbol<open_fn>("open");
        int other = real_open(link, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (put <= 0 || other < 0 || real(other, "~", 1) != 1)
            std::fprintf(stderr, "fault shim: cannot overtake %d\n", fd);
        if (other >= 0)
            next_symbol<int (*)(int)>("close")(other);
        errno = saved;
        return put;
    }
    return real(fd, buf, n);
}

extern "C" ssize_t writev(int fd, const iovec *iov, int cnt)
{
    static auto real = next_symbol<ssize_t (*)(int, const iovec *, int)>("writev");
    crowd(fd);
    if (io_failed && fd_named(fd, "io_fails")) {
        errno = EIO;
        return -1;
    }
    return real(fd, iov, cnt);
}

extern "C" int close(int fd)
{
    static auto real = next_symbol<int (*)(int)>("close");
    bool fails = fd_named(fd, "close_fails");
    int r = real(fd);
    if (r == 0 && fails) {
        errno = EIO;
        return -1;
    }
    return r;
}

extern "C" dirent *readdir(DIR *dir)
{
    static auto real = next_symbol<dirent *(*)(DIR *)>("readdir");
    return failing_at_cue(real(dir));
}

extern "C" dirent64 *readdir64(DIR *dir)
{
    static auto real = next_symbol<dirent64 *(*)(DIR *)>("readdir64");
    return failing_at_cue(real(dir));
}

extern "C" int open(const char *path, int flags, ...)
{
    static auto real = next_symbol<open_fn>("open");
    va_list ap;
    va_start(ap, flags);
    int fd = open_with(real, nullptr, AT_FDCWD, path, flags, ap);
    va_end(ap);
    return fd;
}

extern "C" int open64(const char *path, int flags, ...)
{
    static auto real = next_symbol<open_fn>("open64");
    va_list ap;
    va_start(ap, flags);
    int fd = open_with(real, nullptr, AT_FDCWD, path, flags, ap);
    va_end(ap);
    return fd;
}

extern "C" int openat(int dirfd, const char *path, int flags, ...)
{
    static auto real = next_symbol<openat_fn>("openat");
    va_list ap;
    va_start(ap, flags);
    int fd = open_with(nullptr, real, dirfd, path, flags, ap);
    va_end(ap);
    return fd;
}

extern "C" int openat64(int dirfd, const char *path, int flags, ...)
{
    static auto real = next_symbol<openat_fn>("openat64");
    va_list ap;
    va_start(ap, flags);
    int fd = open_with(nullptr, real, dirfd, path, flags, ap);
    va_end(ap);
    return fd;
}

namespace {

// What a docgen does between a reader's open of a section and its lock:
// the section moves away, and is locked exclusively for its removal (and,
// for "removed_meanwhile", removed, its lock still held); a new section
// with one entry, new_entry, takes its path.
void claim_meanwhile(int fd, bool removed)
{
    char link[64];
    char path[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t len = readlink(link, path, sizeof path - 16);
    if (len <= 0) {
        std::fprintf(stderr, "fault shim: cannot name %d\n", fd);
        return;
    }
    path[len] = '\0';
    char gone[PATH_MAX + 16];
    std::snprintf(gone, sizeof gone, "%s.claimed", path);
    static auto real_open = next_symbol<open_fn>("open");
    static auto real_flock = next_symbol<int (*)(int, int)>("flock");
    const int held = rename(path, gone) == 0 ? real_open(gone, O_RDONLY | O_DIRECTORY) : -1;
    bool ok = held >= 0 && real_flock(held, LOCK_EX) == 0; // kept for the rest of the run
    if (ok && removed) {
        DIR *d = fdopendir(dup(held));
        while (const dirent *e = d != nullptr ? readdir(d) : nullptr)
            if (e->d_name[0] != '.')
                ok = unlinkat(held, e->d_name, 0) == 0 && ok;
        if (d != nullptr)
            closedir(d);
        ok = ok && rmdir(gone) == 0;
    }
    std::snprintf(gone, sizeof gone, "%s/new_entry", path);
    const int entry = ok && mkdir(path, 0755) == 0 ? creat(gone, 0644) : -1;
    if (entry < 0 || next_symbol<write_fn>("write")(entry, "of the new section\n", 19) != 19)
        std::fprintf(stderr, "fault shim: cannot claim %s\n", path);
    if (entry >= 0)
        next_symbol<int (*)(int)>("close")(entry);
}

} // namespace

extern "C" int flock(int fd, int how)
{
    static auto real = next_symbol<int (*)(int, int)>("flock");
    struct stat st;
    if (fstatat(fd, "flock_fails", &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = ENOLCK;
        return -1;
    }
    for (const bool removed : {false, true})
        if (fstatat(fd, removed ? "removed_meanwhile" : "claimed_meanwhile", &st,
                    AT_SYMLINK_NOFOLLOW) == 0)
            claim_meanwhile(fd, removed);
    return real(fd, how);
}

extern "C" int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath,
                         unsigned flags)
{
    static auto real =
        next_symbol<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", olddirfd);
    ssize_t len = readlink(link, target, sizeof target - 1);
    if ((flags & RENAME_EXCHANGE) != 0 && len > 0) {
        target[len] = '\0';
        if (std::strstr(target, "/no_exchange") != nullptr) {
            errno = EINVAL;
            return -1;
        }
    }
    if (len > 0) {
        target[len] = '\0';
        static bool signalled = false;
        char other[PATH_MAX];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", newdirfd);
        const ssize_t other_len = readlink(link, other, sizeof other);
        const bool apart =
            other_len > 0 && std::string_view(other, static_cast<std::size_t>(other_len)) !=
                                 std::string_view(target, static_cast<std::size_t>(len));
        if ((flags & RENAME_EXCHANGE) != 0 && apart && !signalled &&
            std::strstr(target, "/switch_signalled") != nullptr) {
            signalled = true;
            int saved = errno;
            if (raise(SIGTERM) != 0)
                std::fprintf(stderr, "fault shim: cannot raise SIGTERM\n");
            errno = saved;
        }
        const std::string_view dir(target, static_cast<std::size_t>(len));
        if (dir.ends_with("/switch_fails") ||
            (dir.ends_with("/switch_fails/.docgen") && std::strcmp(oldpath, "lfun") == 0)) {
            errno = EIO;
            return -1;
        }
    }
    return real(olddirfd, oldpath, newdirfd, newpath, flags);
}
