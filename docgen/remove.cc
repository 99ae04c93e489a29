// The removal of a generation: by descriptor, never through a link, never
// into another mount, and only once no docbind reads it.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "docgen.h"

namespace {

struct fd_guard {
    int fd;
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd); // only read from, or a directory
    }
};

bool dot_or_dotdot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Where a directory stands: its mount and its inode. A bind mount of the
// same file system has the same device but a mount id of its own.
struct place {
    std::uint64_t mount;
    dev_t dev;
    ino_t ino;
    bool mount_root;
};

bool place_of(int fd, place *p)
{
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_MNT_ID, &sx) != 0)
        return false;
    p->mount = (sx.stx_mask & STATX_MNT_ID) != 0 ? sx.stx_mnt_id : 0;
    p->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    p->ino = sx.stx_ino;
    p->mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                    (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return true;
}

// Whether `p`, found below `within`, is on another mount.
bool other_mount(const place &p, const place &within)
{
    return p.mount != within.mount || p.dev != within.dev || p.mount_root;
}

bool same_dir(const place &a, const place &b)
{
    return a.dev == b.dev && a.ino == b.ino;
}

void mount_refused(const char *shown)
{
    complain("%s: a mount point; docgen removes nothing on another file system", shown);
}

// The directories from the top of a removal down to the one being emptied,
// each with the length of its path in `shown`: the way back up is checked
// against them, so that a directory moved away meanwhile never leads the
// removal outside the tree. `within` is the mount of the directory that
// holds the tree; no removal leaves it.
struct descent {
    struct level {
        place at;
        std::size_t shown_len;
    };
    place within;
    level *down = nullptr;
    std::size_t depth = 0;
    std::size_t room = 0;
    char shown[4096] = "";
    ~descent() { std::free(down); }
};

bool push(descent *w, const place &p, const char *name)
{
    if (w->depth == w->room) {
        const std::size_t room = w->room == 0 ? 64 : 2 * w->room;
        void *more = std::realloc(w->down, room * sizeof(descent::level));
        if (more == nullptr) {
            complain("%s: %s", w->shown, std::strerror(ENOMEM));
            return false;
        }
        w->down = static_cast<descent::level *>(more);
        w->room = room;
    }
    // Past what the buffer holds the path is shown cut, ending in "/...".
    std::size_t len = w->depth == 0 ? 0 : w->down[w->depth - 1].shown_len;
    const std::size_t add = std::strlen(name) + (len > 0 ? 1 : 0);
    if (len + add + 5 < sizeof w->shown) {
        std::snprintf(w->shown + len, sizeof w->shown - len, "%s%s", len > 0 ? "/" : "", name);
        len += add;
    } else if (len < 4 || std::strcmp(w->shown + len - 4, "/...") != 0) {
        std::strcpy(w->shown + len, "/...");
        len += 4;
    }
    w->down[w->depth++] = {p, len};
    return true;
}

// The path of `name` in the directory being emptied, for a report.
const char *shown_entry(const descent *w, const char *name)
{
    if (w->depth == 0)
        return name;
    static char path[sizeof w->shown + 256];
    std::snprintf(path, sizeof path, "%.*s/%s", static_cast<int>(w->down[w->depth - 1].shown_len),
                  w->shown, name);
    return path;
}

enum class outcome { removed, descend, failed };

// Removes the entry `name` of dir if it is no directory or an empty one.
// A directory that holds more is opened on *child, checked to be on the
// tree's mount and entered in w: `descend`.
outcome remove_entry(int dir, const char *name, unsigned char type, descent *w, int *child)
{
    int how = type == DT_DIR ? AT_REMOVEDIR : 0;
    if (unlinkat(dir, name, how) == 0 || errno == ENOENT)
        return outcome::removed;
    int err = errno;
    if (err == EACCES && w->depth > 0) {
        // A directory of the tree that the runner may not change: docgen
        // made it with the live section's mode, so it may open it up.
        struct stat st;
        if (fstat(dir, &st) != 0 || fchmod(dir, (st.st_mode & 07777) | 0700) != 0) {
            complain("%s: can't open it up to remove it: %s", w->shown, std::strerror(errno));
            return outcome::failed;
        }
        if (unlinkat(dir, name, how) == 0 || errno == ENOENT)
            return outcome::removed;
        err = errno;
    }
    // The reading's type can be stale or unknown; the other call tells.
    if (how == 0 ? err == EISDIR || err == EPERM : err == ENOTDIR) {
        how ^= AT_REMOVEDIR;
        if (unlinkat(dir, name, how) == 0 || errno == ENOENT)
            return outcome::removed;
        if (how == AT_REMOVEDIR && errno == ENOTDIR)
            how = 0; // EPERM was the file's own answer
        else
            err = errno;
    }
    const char *shown = shown_entry(w, name);
    if (err == EBUSY) {
        mount_refused(shown);
        return outcome::failed;
    }
    if (how != AT_REMOVEDIR || (err != ENOTEMPTY && err != EEXIST)) {
        complain("%s: %s", shown, std::strerror(err));
        return outcome::failed;
    }
    fd_guard sub{openat(dir, name, dir_flags)};
    if (sub.fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
            return outcome::removed; // changed since; the next reading tells
        complain("%s: %s", shown, std::strerror(errno));
        return outcome::failed;
    }
    place p;
    if (!place_of(sub.fd, &p)) {
        complain("%s: %s", shown, std::strerror(errno));
        return outcome::failed;
    }
    if (other_mount(p, w->within)) {
        mount_refused(shown);
        return outcome::failed;
    }
    if (!push(w, p, name))
        return outcome::failed;
    *child = sub.fd;
    sub.fd = -1;
    return outcome::descend;
}

// Empties the directory open on fd (the deepest in w), which the reading
// takes over. `descend`: *child is open on a subdirectory that holds more;
// `removed`: it is empty, and *child is open on the directory above.
outcome empty_dir(int fd, descent *w, int *child)
{
    DIR *reading = fdopendir(fd);
    if (reading == nullptr) {
        complain("%s: %s", w->shown, std::strerror(errno));
        close(fd); // a directory, only read from
        return outcome::failed;
    }
    // Entries removed during a reading may make it skip others: read again
    // until a reading finds nothing.
    for (bool found = true; found; rewinddir(reading)) {
        found = false;
        errno = 0;
        while (const dirent *e = readdir(reading)) {
            if (dot_or_dotdot(e->d_name))
                continue;
            found = true;
            const outcome o = remove_entry(dirfd(reading), e->d_name, e->d_type, w, child);
            if (o != outcome::removed) {
                closedir(reading);
                return o;
            }
            errno = 0;
        }
        if (errno != 0) {
            complain("%s: %s", w->shown, std::strerror(errno));
            closedir(reading);
            return outcome::failed;
        }
    }
    // The directory above is had again through "..", and must be the one
    // that the removal came down from.
    if (w->depth > 1) {
        *child = openat(dirfd(reading), "..", dir_flags);
        place up;
        if (*child < 0 || !place_of(*child, &up) || !same_dir(up, w->down[w->depth - 2].at)) {
            const int err = *child < 0 ? errno : EXDEV;
            if (*child >= 0)
                close(*child); // a directory, only looked at
            complain("%s: moved during its removal: %s", w->shown, std::strerror(err));
            closedir(reading);
            return outcome::failed;
        }
    }
    closedir(reading);
    return outcome::removed;
}

} // namespace

bool remove_tree(int dirfd, const char *name)
{
    descent w;
    if (!place_of(dirfd, &w.within)) {
        complain("%s: %s", name, std::strerror(errno));
        return false;
    }
    // Depth first with one directory open at a time, and no recursion: any
    // depth that the file system allows is removed, or told.
    int fd = -1;
    outcome o = remove_entry(dirfd, name, DT_UNKNOWN, &w, &fd);
    while (o == outcome::descend) {
        int next = -1;
        o = empty_dir(fd, &w, &next);
        fd = next;
        if (o == outcome::removed && w.depth > 1) {
            --w.depth; // the emptied directory goes in the next reading above
            o = outcome::descend;
        }
    }
    if (o == outcome::failed)
        return false;
    if (w.depth == 1 && unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        complain("%s: %s", name, std::strerror(errno));
        return false;
    }
    return true;
}

namespace {

// Unlinks this share of the section's entries; false once an unlink fails
// (but for an entry that another remover took first).
bool unlink_share(int section, unsigned share, unsigned shares)
{
    const int again = openat(section, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = again < 0 ? nullptr : fdopendir(again);
    if (d == nullptr) {
        if (again >= 0)
            close(again); // a directory, only read from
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
    place within, top_place;
    fd_guard top{openat(dirfd, name, dir_flags)};
    if (top.fd < 0 || !place_of(dirfd, &within) || !place_of(top.fd, &top_place) ||
        other_mount(top_place, within))
        return;
    const int again = openat(top.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *t = again < 0 ? nullptr : fdopendir(again);
    if (t == nullptr) {
        if (again >= 0)
            close(again); // a directory, only read from
        return;
    }
    bool ok = true;
    while (const dirent *s = ok ? readdir(t) : nullptr) {
        if (s->d_type != DT_DIR || dot_or_dotdot(s->d_name))
            continue;
        fd_guard section{openat(top.fd, s->d_name, dir_flags)};
        place p;
        ok = section.fd >= 0 && place_of(section.fd, &p) && !other_mount(p, within) &&
             unlink_share(section.fd, share, shares);
    }
    closedir(t);
}

namespace {

// An exclusive lock on each section of the generation open on gen, had
// without waiting. Whether one is held by a reader; false after a report.
bool lock_sections(int gen, const char *shown, generation_claim *claim, bool *read)
{
    *read = false;
    for (int s = 0; s < sections; ++s) {
        claim->fd[s] = openat(gen, section_name[s], dir_flags);
        if (claim->fd[s] < 0) {
            if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
                continue; // no section there for a reader to hold
            complain("%s/%s: %s", shown, section_name[s], std::strerror(errno));
            return false;
        }
        int locked;
        while ((locked = flock(claim->fd[s], LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        // Where the file system has no flock, docbind reads unlocked too.
        if (locked != 0 && errno == EWOULDBLOCK)
            *read = true;
    }
    return true;
}

// ROOT/.docgen.held, made if missing: a directory of the runner's on the
// root's mount, never reached through a link.
int open_held(int root, bool make)
{
    if (make && mkdirat(root, held_dir, 0700) != 0 && errno != EEXIST) {
        complain("%s: %s", held_dir, std::strerror(errno));
        return -1;
    }
    fd_guard held{openat(root, held_dir, dir_flags)};
    if (held.fd < 0) {
        if (errno != ENOENT || make)
            complain("%s: %s", held_dir, std::strerror(errno));
        return -1;
    }
    struct stat st;
    place at, within;
    if (fstat(held.fd, &st) != 0 || !place_of(held.fd, &at) || !place_of(root, &within)) {
        complain("%s: %s", held_dir, std::strerror(errno));
        return -1;
    }
    if (st.st_uid != geteuid() || other_mount(at, within)) {
        complain("%s: not a directory that docgen made; remove it", held_dir);
        errno = EPERM;
        return -1;
    }
    const int fd = held.fd;
    held.fd = -1;
    return fd;
}

} // namespace

bool claim_generation(int root, const char *name, generation_claim *claim)
{
    for (int &fd : claim->fd)
        fd = -1;
    claim->removable = false;
    fd_guard gen{openat(root, name, dir_flags)};
    if (gen.fd < 0) {
        if (errno == ENOENT)
            return true;
        claim->removable = errno == ENOTDIR || errno == ELOOP; // a file, or a link: no reader's
        if (!claim->removable)
            complain("%s: %s", name, std::strerror(errno));
        return claim->removable;
    }
    bool read;
    if (!lock_sections(gen.fd, name, claim, &read)) {
        release_generation(claim);
        return false;
    }
    if (!read) {
        claim->removable = true;
        return true;
    }
    // A docbind reads it: it goes aside whole, under a name of its own.
    release_generation(claim);
    fd_guard held{open_held(root, true)};
    if (held.fd < 0)
        return false;
    for (unsigned n = 1;; ++n) {
        char unique[64];
        std::snprintf(unique, sizeof unique, "%ld.%u", static_cast<long>(getpid()), n);
        if (renameat2(root, name, held.fd, unique, RENAME_NOREPLACE) == 0)
            return true;
        if (errno != EEXIST) {
            complain("%s: can't move it aside into %s: %s", name, held_dir, std::strerror(errno));
            return false;
        }
    }
}

void release_generation(generation_claim *claim)
{
    for (int &fd : claim->fd) {
        if (fd >= 0)
            close(fd); // a directory, only locked
        fd = -1;
    }
}

bool sweep_held(int root)
{
    fd_guard held{open_held(root, false)};
    if (held.fd < 0)
        return errno == ENOENT;
    const int again = openat(held.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = again < 0 ? nullptr : fdopendir(again);
    if (d == nullptr) {
        complain("%s: %s", held_dir, std::strerror(errno));
        if (again >= 0)
            close(again); // a directory, only read from
        return false;
    }
    bool ok = true;
    errno = 0;
    while (const dirent *e = readdir(d)) {
        if (dot_or_dotdot(e->d_name))
            continue;
        generation_claim claim = {{-1, -1}, false};
        fd_guard gen{openat(held.fd, e->d_name, dir_flags)};
        bool read = false;
        if (gen.fd >= 0 && !lock_sections(gen.fd, e->d_name, &claim, &read))
            ok = false;
        else if (!read)
            ok = remove_tree(held.fd, e->d_name) && ok;
        release_generation(&claim);
        errno = 0;
    }
    if (errno != 0) {
        complain("%s: %s", held_dir, std::strerror(errno));
        ok = false;
    }
    closedir(d);
    return ok;
}
