// The pieces of a section that are not content: carried from the live
// section into the staged one.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "docgen.h"

void complain(const char *format, ...)
{
    char line[8192];
    std::va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    // One call, so that the line goes out in one write beside the workers'.
    std::fprintf(stderr, "docgen: %s\n", line);
}

namespace {

struct fd_guard {
    int fd;
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
};

// A copy of the bytes, the mode and the times.
bool copy_file(int src, int dst, const char *name, const struct stat &st)
{
    fd_guard in{openat(src, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY)};
    if (in.fd < 0)
        return false;
    fd_guard out{openat(dst, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600)};
    if (out.fd < 0)
        return false;
    static char bytes[1 << 16];
    for (;;) {
        ssize_t got = read(in.fd, bytes, sizeof bytes);
        if (got < 0)
            return false;
        if (got == 0)
            break;
        for (ssize_t put = 0; put < got;) {
            ssize_t n = write(out.fd, bytes + put, static_cast<std::size_t>(got - put));
            if (n <= 0) {
                if (n == 0)
                    errno = ENOSPC;
                return false;
            }
            put += n;
        }
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (fchmod(out.fd, st.st_mode & 07777) != 0 || futimens(out.fd, times) != 0)
        return false;
    const int fd = out.fd;
    out.fd = -1;
    return close(fd) == 0;
}

// One entry of `src` made again in `dst`: a regular file as a hard link of
// the same file (a copy where no link can be made: another file system
// below a mount point, a file that the protected_hardlinks rule keeps to
// its owner), a directory as a new one holding the same, a symbolic link
// with the same target, a FIFO, socket or device node of the same kind.
// A section's own README is always copied: docsift appends the entries of
// a function named README to it, which must not reach the live one.
bool carry(int src, int dst, const char *name, const struct stat &st, const char *shown, bool copy,
           dev_t dev);

// Whether an entry of this type (a dirent's) comes along in that part of
// the carrying over; `readme` for the section's README.
bool in_part(carry_part part, unsigned char type, bool readme)
{
    switch (part) {
    case carry_part::tree:
        return type == DT_DIR || (type == DT_REG && readme);
    case carry_part::nodes:
        return type != DT_DIR && type != DT_REG;
    }
    return true;
}

// `part` at the section's top, nullptr below it. `dev` is the section's file
// system: a mount point below it would move with the old generation, whose
// removal would then empty it.
bool carry_dir(int src, int dst, const char *shown, const carry_part *part, dev_t dev)
{
    fd_guard own{fcntl(src, F_DUPFD_CLOEXEC, 0)};
    if (own.fd < 0) {
        complain("%s: %s", shown, std::strerror(errno));
        return false;
    }
    DIR *d = fdopendir(own.fd);
    if (d == nullptr) {
        complain("%s: %s", shown, std::strerror(errno));
        return false;
    }
    own.fd = -1;
    rewinddir(d); // the duplicate shares the offset of an earlier reading
    bool ok = true;
    while (ok) {
        errno = 0;
        const dirent *e = readdir(d);
        if (e == nullptr) {
            if (errno != 0) {
                complain("%s: %s", shown, std::strerror(errno));
                ok = false;
            }
            break;
        }
        const char *name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        const bool readme = std::strcmp(name, "README") == 0;
        // Told by the reading without a stat where it can.
        if (part != nullptr && e->d_type != DT_UNKNOWN && !in_part(*part, e->d_type, readme))
            continue;
        struct stat st;
        char path[4096];
        std::snprintf(path, sizeof path, "%s/%s", shown, name);
        if (fstatat(src, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            complain("%s: %s", path, std::strerror(errno));
            ok = false;
        } else if (st.st_dev != dev) {
            complain("%s: a mount point in the section; docgen can't carry it over", path);
            ok = false;
        } else if (part != nullptr && !in_part(*part, IFTODT(st.st_mode), readme)) {
            continue;
        } else {
            ok = carry(src, dst, name, st, path, part != nullptr, dev);
        }
    }
    closedir(d);
    return ok;
}

bool carry(int src, int dst, const char *name, const struct stat &st, const char *shown, bool copy,
           dev_t dev)
{
    int done = -1;
    switch (st.st_mode & S_IFMT) {
    case S_IFREG:
        done = copy ? -1 : linkat(src, name, dst, name, 0);
        if (copy || (done != 0 && (errno == EXDEV || errno == EPERM || errno == EMLINK)))
            done = copy_file(src, dst, name, st) ? 0 : -1;
        break;
    case S_IFDIR: {
        if (mkdirat(dst, name, 0700) != 0)
            break;
        fd_guard from{openat(src, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        fd_guard to{openat(dst, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (from.fd < 0 || to.fd < 0)
            break;
        if (!carry_dir(from.fd, to.fd, shown, nullptr, dev))
            return false;
        done = fchmod(to.fd, st.st_mode & 07777);
        break;
    }
    case S_IFLNK: {
        char target[4096];
        ssize_t n = readlinkat(src, name, target, sizeof target);
        if (n < 0)
            break;
        if (static_cast<std::size_t>(n) == sizeof target) {
            errno = ENAMETOOLONG;
            break;
        }
        target[n] = '\0';
        done = symlinkat(target, dst, name);
        break;
    }
    default:
        done = mknodat(dst, name, st.st_mode, st.st_rdev);
        break;
    }
    if (done != 0 && errno == EEXIST && copy)
        complain("%s: the sources have an entry of this name, but in the section it is not a "
                 "regular file",
                 shown);
    else if (done != 0)
        complain("%s: can't carry it over: %s", shown, std::strerror(errno));
    return done == 0;
}

} // namespace

bool carry_over(int src, int dst, const char *shown, carry_part part)
{
    struct stat st;
    if (fstat(src, &st) != 0) {
        complain("%s: %s", shown, std::strerror(errno));
        return false;
    }
    return carry_dir(src, dst, shown, &part, st.st_dev);
}
