// What of a live section is not content, carried into the staged one: each
// item made anew by the run inside its private staged section, with the
// owner and group of the one it stands for where the runner can set them.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "docbind.h"
#include "docgen.h"

namespace {

// Gives the item made at name (or fd when it is open) the owner and group of
// st where the runner may; then, on fd, its mode without a set-id bit that
// would now belong to another owner.
bool take_owner(int dir, const char *name, int fd, const struct stat &st)
{
    const int at = fd >= 0 ? fd : dir;
    const char *path = fd >= 0 ? "" : name;
    const int how = AT_SYMLINK_NOFOLLOW | (fd >= 0 ? AT_EMPTY_PATH : 0);
    if (fchownat(at, path, st.st_uid, st.st_gid, how) != 0 &&
        (errno != EPERM ||
         (fchownat(at, path, static_cast<uid_t>(-1), st.st_gid, how) != 0 && errno != EPERM)))
        return false;
    return fd < 0 || set_mode(fd, st.st_mode & 07777, st.st_uid, st.st_gid);
}

// A copy of the bytes, owner, mode and times, all of the file opened: the
// name may have been given another file since it was looked up.
bool copy_file(int src, int dst, const char *name)
{
    owned_fd in{open_entry(src, name, O_NOFOLLOW)};
    struct stat st;
    if (in.fd < 0 || fstat(in.fd, &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EAGAIN; // changed while it was carried
        return false;
    }
    // No new set-id file of the runner's: a copy of one (of a hard link to
    // a set-user-ID program, say) would outlive the fix that an upgrade
    // brings to the program, which clears the old file's bits.
    st.st_mode &=
        ~((st.st_uid == geteuid() ? S_ISUID : 0) | (st.st_gid == getegid() ? S_ISGID : 0));
    owned_fd out{openat(dst, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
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
    if (!take_owner(dst, name, out.fd, st) || futimens(out.fd, times) != 0)
        return false;
    return close(out.release()) == 0;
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
        return copy_file(src, dst, name) ? 0 : errno;
    case S_IFDIR: {
        if (mkdirat(dst, name, 0700) != 0)
            return errno;
        owned_fd from{openat(src, name, dir_flags)};
        if (from.fd < 0)
            return errno;
        owned_fd to{openat(dst, name, dir_flags)};
        if (to.fd < 0)
            return errno;
        if (!carry_dir(from.fd, to.fd, shown, nullptr, depth + 1))
            return -1;
        return take_owner(dst, name, to.fd, st) ? 0 : errno;
    }
    case S_IFLNK: {
        char target[4096];
        const ssize_t n = readlinkat(src, name, target, sizeof target);
        if (n < 0)
            return errno;
        if (static_cast<std::size_t>(n) == sizeof target)
            return ENAMETOOLONG;
        target[n] = '\0';
        return symlinkat(target, dst, name) == 0 && take_owner(dst, name, -1, st) ? 0 : errno;
    }
    default: // made without set-id bits: mknod sets no owner of its own
        return mknodat(dst, name, st.st_mode & ~(S_ISUID | S_ISGID), st.st_rdev) == 0 &&
                       take_owner(dst, name, -1, st)
                   ? 0
                   : errno;
    }
}

// Calls take(name, type, path) for each entry of the directory dir at `depth`
// below its section, `path` being shown/name, until one returns false. False
// after a report.
template <class F> bool each_below(int dir, const char *shown, int depth, F take)
{
    if (depth > max_depth) {
        complain("%s: deeper than %d directories below its section; docgen can't carry it", shown,
                 max_depth);
        return false;
    }
    return each_entry(dir, shown, [&](const dirent *e) {
        char path[4096];
        std::snprintf(path, sizeof path, "%s/%s", shown, e->d_name);
        return take(e->d_name, e->d_type, path);
    });
}

// `part` at the section's top, nullptr below it.
bool carry_dir(int src, int dst, const char *shown, const carry_part *part, int depth)
{
    return each_below(
        src, shown, depth, [&](const char *name, unsigned char type, const char *path) {
            const bool readme = std::strcmp(name, "README") == 0;
            // Told by the reading without a stat where it can.
            if (part != nullptr && type != DT_UNKNOWN && !in_part(*part, type, readme))
                return true;
            struct stat st;
            if (fstatat(src, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return fail_at(path);
            if (part != nullptr && !in_part(*part, IFTODT(st.st_mode), readme))
                return true;
            const int err = make_item(src, dst, name, st, path, part != nullptr, depth);
            if (err == EEXIST && part != nullptr)
                complain(
                    "%s: the sources have an entry of this name, but in the section it is not a "
                    "regular file",
                    path);
            else if (err > 0)
                complain("%s: can't carry it over: %s", path, std::strerror(err));
            return err == 0;
        });
}

bool check_tree(int dir, const char *shown, const place &within, int depth)
{
    return each_below(
        dir, shown, depth, [&](const char *name, unsigned char type, const char *path) {
            place p;
            if (type != DT_DIR && type != DT_UNKNOWN)
                return true;
            if (!place_of(dir, name, &p))
                return fail_at(path);
            if (other_mount(p, within)) {
                complain("%s: a mount point in the section; docgen can't carry it over", path);
                return false;
            }
            if (!S_ISDIR(p.mode))
                return true;
            const owned_fd sub{openat(dir, name, dir_flags)};
            return sub.fd >= 0 ? check_tree(sub.fd, path, within, depth + 1) : fail_at(path);
        });
}

} // namespace

bool set_mode(int fd, mode_t mode, uid_t uid, gid_t gid)
{
    struct stat now;
    if (fstat(fd, &now) != 0)
        return false;
    const mode_t other = (now.st_uid != uid ? S_ISUID : 0) | (now.st_gid != gid ? S_ISGID : 0);
    return fchmod(fd, mode & ~other) == 0;
}

bool carry_over(int src, int dst, const char *shown, carry_part part)
{
    return carry_dir(src, dst, shown, &part, 0);
}

bool no_mount_below(int fd, const char *shown)
{
    place within;
    return place_of(fd, "", &within) ? check_tree(fd, shown, within, 0) : fail_at(shown);
}
