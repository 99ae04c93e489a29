// Directories by descriptor, for carry.cc too (here, as the removal's tests
// link this file alone); and the removal of a generation: by descriptor,
// never through a link, never into another mount, and only once no docbind
// reads it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "docgen.h"

owned_fd::~owned_fd()
{
    const int err = errno;
    if (fd >= 0)
        (void)close(fd); // only read from, or a directory
    errno = err;
}

int owned_fd::release()
{
    const int was = fd;
    fd = -1;
    return was;
}

bool fail_at(const char *shown)
{
    if (shown != nullptr)
        complain("%s: %s", shown, std::strerror(errno));
    return false;
}

DIR *open_reading(int dirfd, const char *shown)
{
    owned_fd fd{fcntl(dirfd, F_DUPFD_CLOEXEC, 0)};
    DIR *d = fd.fd < 0 ? nullptr : fdopendir(fd.fd);
    if (d == nullptr) {
        fail_at(shown);
        return nullptr;
    }
    fd.release();
    rewinddir(d); // the duplicate shares the offset of an earlier reading
    return d;
}

bool place_of(int dirfd, const char *name, place *p)
{
    struct statx sx;
    const int how = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
    if (statx(dirfd, name, how, STATX_TYPE | STATX_INO | STATX_MNT_ID, &sx) != 0)
        return false;
    p->mount = (sx.stx_mask & STATX_MNT_ID) != 0 ? sx.stx_mnt_id : 0;
    p->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    p->ino = sx.stx_ino;
    p->mode = sx.stx_mode;
    p->mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                    (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return true;
}

bool other_mount(const place &p, const place &within)
{
    return p.mount != within.mount || p.dev != within.dev || p.mount_root;
}

namespace {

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
            errno = ENOMEM;
            return fail_at(w->shown);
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

enum class outcome { removed, descend, failed };

outcome failed(const char *shown, int err)
{
    errno = err;
    (void)fail_at(shown);
    return outcome::failed;
}

outcome mount_refused(const char *shown)
{
    complain("%s: a mount point; docgen removes nothing on another file system", shown);
    return outcome::failed;
}

// Removes the entry `name` of dir if it is no directory or an empty one.
// A directory that holds more is opened on *child, checked to be on the
// tree's mount and entered in w: `descend`.
outcome remove_entry(int dir, const char *name, unsigned char type, descent *w, int *child)
{
    int how = type == DT_DIR ? AT_REMOVEDIR : 0;
    const auto gone = [&] { return unlinkat(dir, name, how) == 0 || errno == ENOENT; };
    if (gone())
        return outcome::removed;
    int err = errno;
    if (err == EACCES && w->depth > 0) {
        // A directory of the tree that the runner may not change (a carried
        // one keeps its mode, and the first generation replaced was never
        // docgen's): the whole tree goes, so opening it up loses nothing.
        struct stat st;
        if (fstat(dir, &st) != 0 || fchmod(dir, (st.st_mode & 07777) | 0700) != 0) {
            complain("%s: can't open it up to remove it: %s", w->shown, std::strerror(errno));
            return outcome::failed;
        }
        if (gone())
            return outcome::removed;
        err = errno;
    }
    // The reading's type can be stale or unknown; the other call tells.
    if (how == 0 ? err == EISDIR || err == EPERM : err == ENOTDIR) {
        how ^= AT_REMOVEDIR;
        if (gone())
            return outcome::removed;
        if (how == AT_REMOVEDIR && errno == ENOTDIR)
            how = 0; // EPERM was the file's own answer
        else
            err = errno;
    }
    char shown[sizeof w->shown + 256];
    std::snprintf(shown, sizeof shown, "%.*s%s%s",
                  static_cast<int>(w->depth == 0 ? 0 : w->down[w->depth - 1].shown_len), w->shown,
                  w->depth == 0 ? "" : "/", name);
    if (err == EBUSY)
        return mount_refused(shown);
    if (how != AT_REMOVEDIR || (err != ENOTEMPTY && err != EEXIST))
        return failed(shown, err);
    owned_fd sub{openat(dir, name, dir_flags)};
    if (sub.fd < 0 && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP))
        return outcome::removed; // changed since; the next reading tells
    place p;
    if (sub.fd < 0 || !place_of(sub.fd, "", &p))
        return failed(shown, errno);
    if (other_mount(p, w->within))
        return mount_refused(shown);
    if (!push(w, p, name))
        return outcome::failed;
    *child = sub.release();
    return outcome::descend;
}

// Empties the directory open on fd (the deepest in w). `descend`: *child is
// open on a subdirectory that holds more; `removed`: it is empty, and *child
// is open on the directory above.
outcome empty_dir(int fd, descent *w, int *child)
{
    // Entries removed during a reading may make it skip others: read again
    // until a reading finds nothing.
    outcome o = outcome::removed;
    for (bool found = true; found && o == outcome::removed;) {
        found = false;
        if (!each_entry(fd, w->shown,
                        [&](const dirent *e) {
                            found = true;
                            o = remove_entry(fd, e->d_name, e->d_type, w, child);
                            return o == outcome::removed;
                        }) &&
            o == outcome::removed)
            return outcome::failed;
    }
    if (o != outcome::removed || w->depth < 2)
        return o;
    // The directory above is had again through "..", and must be the one
    // that the removal came down from.
    owned_fd up{openat(fd, "..", dir_flags)};
    place at;
    if (up.fd < 0 || !place_of(up.fd, "", &at) || at.dev != w->down[w->depth - 2].at.dev ||
        at.ino != w->down[w->depth - 2].at.ino) {
        complain("%s: moved during its removal: %s", w->shown,
                 std::strerror(up.fd < 0 ? errno : EXDEV));
        return outcome::failed;
    }
    *child = up.release();
    return outcome::removed;
}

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
        (void)fail_at(held_dir);
        return -1;
    }
    owned_fd held{openat(root, held_dir, dir_flags)};
    struct stat st;
    place at, within;
    if (held.fd < 0 || fstat(held.fd, &st) != 0 || !place_of(held.fd, "", &at) ||
        !place_of(root, "", &within)) {
        if (held.fd >= 0 || errno != ENOENT || make)
            (void)fail_at(held_dir);
        return -1;
    }
    if (st.st_uid != geteuid() || other_mount(at, within)) {
        complain("%s: not a directory that docgen made; remove it", held_dir);
        errno = EPERM;
        return -1;
    }
    return held.release();
}

} // namespace

bool remove_tree(int dirfd, const char *name)
{
    descent w;
    if (!place_of(dirfd, "", &w.within))
        return fail_at(name);
    // Depth first with one directory open at a time, and no recursion: any
    // depth that the file system allows is removed, or told.
    int fd = -1;
    outcome o = remove_entry(dirfd, name, DT_UNKNOWN, &w, &fd);
    while (o == outcome::descend) {
        const owned_fd dir{fd};
        fd = -1;
        o = empty_dir(dir.fd, &w, &fd);
        if (o == outcome::removed && w.depth > 1) {
            --w.depth; // the emptied directory goes in the next reading above
            o = outcome::descend;
        }
    }
    if (o == outcome::failed)
        return false;
    return w.depth != 1 || unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT ||
           fail_at(name);
}

void remove_share(int dirfd, const char *name, unsigned share, unsigned shares)
{
    place within, at;
    const owned_fd top{openat(dirfd, name, dir_flags)};
    if (top.fd < 0 || !place_of(dirfd, "", &within) || !place_of(top.fd, "", &at) ||
        other_mount(at, within))
        return;
    // Silent: the first remover's removal of the whole tree tells what stays.
    (void)each_entry(top.fd, nullptr, [&](const dirent *s) {
        if (s->d_type != DT_DIR)
            return true;
        const owned_fd section{openat(top.fd, s->d_name, dir_flags)};
        // By inode number, which the others' removals do not change, as they
        // change an entry's place in a reading.
        return section.fd >= 0 && place_of(section.fd, "", &at) && !other_mount(at, within) &&
               each_entry(section.fd, nullptr, [&](const dirent *e) {
                   return e->d_type == DT_DIR || e->d_type == DT_UNKNOWN ||
                          e->d_ino % shares != share || unlinkat(section.fd, e->d_name, 0) == 0 ||
                          errno == ENOENT;
               });
    });
}

bool claim_generation(int root, const char *name, generation_claim *claim)
{
    for (int &fd : claim->fd)
        fd = -1;
    claim->removable = false;
    const owned_fd gen{openat(root, name, dir_flags)};
    if (gen.fd < 0) {
        if (errno == ENOENT)
            return true;
        claim->removable = errno == ENOTDIR || errno == ELOOP; // a file, or a link: no reader's
        return claim->removable || fail_at(name);
    }
    bool read;
    if (!lock_sections(gen.fd, name, claim, &read)) {
        release_generation(claim);
        return false;
    }
    if (!read)
        return claim->removable = true;
    // A docbind reads it: it goes aside whole, under a name of its own.
    release_generation(claim);
    const owned_fd held{open_held(root, true)};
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
    const owned_fd held{open_held(root, false)};
    if (held.fd < 0)
        return errno == ENOENT;
    bool ok = true;
    const bool listed = each_entry(held.fd, held_dir, [&](const dirent *e) {
        generation_claim claim = {{-1, -1}, false};
        const owned_fd gen{openat(held.fd, e->d_name, dir_flags)};
        bool reader = false;
        if (gen.fd >= 0 && !lock_sections(gen.fd, e->d_name, &claim, &reader))
            ok = false;
        else if (!reader)
            ok = remove_tree(held.fd, e->d_name) && ok;
        release_generation(&claim);
        return true;
    });
    return listed && ok;
}
