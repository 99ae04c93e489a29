// What of a live section is not content, carried into the staged one: each
// item made anew by the run inside its private staged section, with the
// owner and group of the one it stands for where the runner can set them.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "docgen.h"

namespace {

// Closes on leaving, keeping errno for the report of what failed before.
struct fd_guard {
    int fd;
    ~fd_guard()
    {
        const int err = errno;
        if (fd >= 0)
            (void)close(fd); // opened to read, or a directory
        errno = err;
    }
};

// The mode to give a copy once owner and group are set as far as they can
// be: no set-id bit that would now belong to another owner.
mode_t kept_mode(const struct stat &st, const struct stat &now)
{
    mode_t mode = st.st_mode & 07777;
    if (now.st_uid != st.st_uid)
        mode &= ~S_ISUID;
    if (now.st_gid != st.st_gid)
        mode &= ~S_ISGID;
    return mode;
}

// Gives the item made at name (or fd when it is open) the owner and group of
// st where the runner may, then its mode without set-id bits of another owner.
bool take_owner(int dir, const char *name, int fd, const struct stat &st, bool set_mode)
{
    const int at = fd >= 0 ? fd : dir;
    const char *path = fd >= 0 ? "" : name;
    const int how = AT_SYMLINK_NOFOLLOW | (fd >= 0 ? AT_EMPTY_PATH : 0);
    if (fchownat(at, path, st.st_uid, st.st_gid, how) != 0 &&
        (errno != EPERM ||
         (fchownat(at, path, static_cast<uid_t>(-1), st.st_gid, how) != 0 && errno != EPERM)))
        return false;
    if (!set_mode)
        return true;
    struct stat now;
    if (fstat(fd, &now) != 0)
        return false;
    return fchmod(fd, kept_mode(st, now)) == 0;
}

// A copy of the bytes, owner, mode and times.
bool copy_file(int src, int dst, const char *name, const struct stat &st)
{
    fd_guard in{openat(src, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (in.fd < 0)
        return false;
    fd_guard out{openat(dst, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.fd < 0)
        return false;
    static char bytes[1 << 16];
    for (;;) {
        const ssize_t got = read(in.fd, bytes, sizeof bytes);
        if (got < 0)
            return false;
        if (got == 0)
            break;
        for (ssize_t put = 0; put < got;) {
            const ssize_t n = write(out.fd, bytes + put, static_cast<std::size_t>(got - put));
            if (n <= 0) {
                if (n == 0)
                    errno = ENOSPC;
                return false;
            }
            put += n;
        }
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (!take_owner(dst, name, out.fd, st, true) || futimens(out.fd, times) != 0)
        return false;
    const int fd = out.fd;
    out.fd = -1;
    return close(fd) == 0;
}

// Whether an entry of this type (a dirent's) comes along in that part of
// the carrying over; `readme` for the section's README.
bool in_part(carry_part part, unsigned char type, bool readme)
{
    if (part == carry_part::tree)
        return type == DT_DIR || (type == DT_REG && readme);
    return type != DT_DIR && type != DT_REG;
}

bool carry_dir(int src, int dst, const char *shown, const carry_part *part, int depth);

// One entry of `src` made again in `dst`: a regular file as a hard link of
// the same file (a copy where no link can be made, and always for the
// section's README, to which docsift appends the entries of a function
// named README), a directory as a new one holding the same, a symbolic
// link with the same target, a FIFO, socket or device node of the same kind.
// 0, or the error number of the call that failed; -1 when carry_dir has told.
int make_item(int src, int dst, const char *name, const struct stat &st, const char *shown,
              bool top, int depth)
{
    switch (st.st_mode & S_IFMT) {
    case S_IFREG:
        if (!top && linkat(src, name, dst, name, 0) == 0)
            return 0;
        if (!top && errno != EXDEV && errno != EPERM && errno != EMLINK)
            return errno;
        return copy_file(src, dst, name, st) ? 0 : errno;
    case S_IFDIR: {
        if (mkdirat(dst, name, 0700) != 0)
            return errno;
        fd_guard from{openat(src, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (from.fd < 0)
            return errno;
        fd_guard to{openat(dst, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (to.fd < 0)
            return errno;
        if (!carry_dir(from.fd, to.fd, shown, nullptr, depth + 1))
            return -1;
        return take_owner(dst, name, to.fd, st, true) ? 0 : errno;
    }
    case S_IFLNK: {
        char target[4096];
        const ssize_t n = readlinkat(src, name, target, sizeof target);
        if (n < 0)
            return errno;
        if (static_cast<std::size_t>(n) == sizeof target)
            return ENAMETOOLONG;
        target[n] = '\0';
        return symlinkat(target, dst, name) == 0 && take_owner(dst, name, -1, st, false) ? 0
                                                                                         : errno;
    }
    default: // made without set-id bits: mknod sets no owner of its own
        return mknodat(dst, name, st.st_mode & ~(S_ISUID | S_ISGID), st.st_rdev) == 0 &&
                       take_owner(dst, name, -1, st, false)
                   ? 0
                   : errno;
    }
}

bool carry(int src, int dst, const char *name, const struct stat &st, const char *shown, bool top,
           int depth)
{
    const int err = make_item(src, dst, name, st, shown, top, depth);
    if (err == EEXIST && top)
        complain("%s: the sources have an entry of this name, but in the section it is not a "
                 "regular file",
                 shown);
    else if (err > 0)
        complain("%s: can't carry it over: %s", shown, std::strerror(err));
    return err == 0;
}

// Calls take(name, type, path) for each entry of the directory dir but "."
// and "..", `path` being shown/name, until one returns false; depth counts
// the directories down from the section. False after a report.
template <class F> bool each_entry(int dir, const char *shown, int depth, F take)
{
    if (depth > max_depth) {
        complain("%s: deeper than %d directories below its section; docgen can't carry it", shown,
                 max_depth);
        return false;
    }
    DIR *d = open_reading(dir, shown);
    if (d == nullptr)
        return false;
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
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        char path[4096];
        std::snprintf(path, sizeof path, "%s/%s", shown, e->d_name);
        ok = take(e->d_name, e->d_type, path);
    }
    closedir(d);
    return ok;
}

// `part` at the section's top, nullptr below it.
bool carry_dir(int src, int dst, const char *shown, const carry_part *part, int depth)
{
    return each_entry(
        src, shown, depth, [&](const char *name, unsigned char type, const char *path) {
            const bool readme = std::strcmp(name, "README") == 0;
            // Told by the reading without a stat where it can.
            if (part != nullptr && type != DT_UNKNOWN && !in_part(*part, type, readme))
                return true;
            struct stat st;
            if (fstatat(src, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                complain("%s: %s", path, std::strerror(errno));
                return false;
            }
            return (part != nullptr && !in_part(*part, IFTODT(st.st_mode), readme)) ||
                   carry(src, dst, name, st, path, part != nullptr, depth);
        });
}

// The mount id of name under dir, or of dir itself for "".
bool mount_of(int dir, const char *name, std::uint64_t *id, bool *root)
{
    struct statx sx;
    const int how = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
    if (statx(dir, name, how, STATX_MNT_ID, &sx) != 0)
        return false;
    *id = sx.stx_mnt_id;
    *root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
            (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return true;
}

bool check_tree(int dir, const char *shown, std::uint64_t mount, int depth)
{
    return each_entry(
        dir, shown, depth, [&](const char *name, unsigned char type, const char *path) {
            if (type != DT_DIR && type != DT_UNKNOWN)
                return true;
            std::uint64_t id;
            bool root;
            struct stat st;
            if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !mount_of(dir, name, &id, &root)) {
                complain("%s: %s", path, std::strerror(errno));
                return false;
            }
            if (id != mount || root) {
                complain("%s: a mount point in the section; docgen can't carry it over", path);
                return false;
            }
            if (!S_ISDIR(st.st_mode))
                return true;
            fd_guard sub{openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
            if (sub.fd < 0)
                complain("%s: %s", path, std::strerror(errno));
            return sub.fd >= 0 && check_tree(sub.fd, path, mount, depth + 1);
        });
}

} // namespace

DIR *open_reading(int dirfd, const char *shown)
{
    const int fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    DIR *d = fd < 0 ? nullptr : fdopendir(fd);
    if (d == nullptr) {
        complain("%s: %s", shown, std::strerror(errno));
        if (fd >= 0)
            (void)close(fd); // never read
        return nullptr;
    }
    rewinddir(d); // the duplicate shares the offset of an earlier reading
    return d;
}

bool carry_over(int src, int dst, const char *shown, carry_part part)
{
    return carry_dir(src, dst, shown, &part, 1);
}

bool no_mount_below(int fd, const char *shown)
{
    std::uint64_t id;
    bool root;
    if (!mount_of(fd, "", &id, &root)) {
        complain("%s: %s", shown, std::strerror(errno));
        return false;
    }
    return check_tree(fd, shown, id, 1);
}
