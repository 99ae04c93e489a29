// Which files a PATH of the command line stands for, and their names.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "docgen.h"

namespace {

// Appends a and b joined as one new string, which the list then holds. On false the count and the
// paths already held are unchanged, and the caller reports it.
bool push(source_list *list, const char *a, std::size_t na, const char *b, std::size_t nb)
{
    if (list->count == list->room) {
        // Room goes 64, 128, 256 and so on. While it is 0, path must be null or a heap block,
        // since realloc receives it.
        std::size_t room = list->room != 0 ? 2 * list->room : 64;
        auto grown = static_cast<char **>(std::realloc(list->path, room * sizeof *list->path));
        if (grown == nullptr)
            return false;
        // Stored only after the check, because a failed realloc leaves the old block in place.
        list->path = grown;
        list->room = room;
    }
    auto p = static_cast<char *>(std::malloc(na + nb + 1));
    if (p == nullptr)
        return false;
    std::memcpy(p, a, na);
    std::memcpy(p + na, b, nb);
    p[na + nb] = '\0';
    list->path[list->count++] = p;
    return true;
}

bool is_source_name(const char *name)
{
    const std::size_t n = std::strlen(name);
    // The length test keeps n - 2 from wrapping below zero. "a.cc" fails, as its last two bytes
    // are "cc".
    return n >= 2 && name[n - 2] == '.' && (name[n - 1] == 'c' || name[n - 1] == 'h');
}

int by_bytes(const void *a, const void *b)
{
    return std::strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

// Adds the sources under the directory open on fd, whose path is `dir`
// (ending in '/'), in the order of its reading.
bool add_tree(source_list *list, int fd, const char *dir)
{
    // From here the stream owns fd, and closedir closes it. Only when fdopendir fails is fd still
    // to be closed by hand.
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        complain("%s: %s", dir, std::strerror(errno));
        close(fd);
        return false;
    }
    bool ok = true;
    const std::size_t dir_len = std::strlen(dir);
    for (;;) {
        // readdir returns null both at the end and on an error. Only errno tells them apart, and
        // the calls below may have changed it.
        errno = 0;
        const dirent *e = readdir(d);
        if (e == nullptr) {
            if (errno != 0) {
                complain("%s: %s", dir, std::strerror(errno));
                ok = false;
            }
            break;
        }
        const char *name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            complain("%s%s: %s", dir, name, std::strerror(errno));
            ok = false;
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            // A link to a directory is not followed: only real ones are walked.
            const int sub = openat(dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            char path[4096];
            // The slash stays at the end for the next level: "src/" and "lib" give "src/lib/". A
            // result of the buffer's size or more means the path was cut.
            if (std::snprintf(path, sizeof path, "%s%s/", dir, name) >= int(sizeof path)) {
                complain("%s%s: %s", dir, name, std::strerror(ENAMETOOLONG));
                ok = false;
            } else if (sub < 0) {
                complain("%s: %s", path, std::strerror(errno));
                ok = false;
            } else {
                ok = add_tree(list, sub, path);
            }
            if (!ok)
                break;
            continue;
        }
        if (!is_source_name(name))
            continue;
        // A link is judged by its target from here on, so a dangling "x.c" fails the walk, while
        // one with another suffix was passed over above.
        if (S_ISLNK(st.st_mode) && fstatat(dirfd(d), name, &st, 0) != 0) {
            complain("%s%s: %s", dir, name, std::strerror(errno));
            ok = false;
            break;
        }
        if (S_ISREG(st.st_mode) && !push(list, dir, dir_len, name, std::strlen(name))) {
            complain("%s", std::strerror(ENOMEM));
            ok = false;
            break;
        }
    }
    closedir(d);
    return ok;
}

} // namespace

// A file given directly is taken whatever its suffix. stat follows links, so a link to a directory
// is walked here, though not inside a tree.
bool add_sources(source_list *list, const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        complain("%s: %s", path, std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (!S_ISREG(st.st_mode)) {
            // It is read twice, for the check and for the entries.
            complain("%s: not a regular file or directory", path);
            return false;
        }
        if (!push(list, path, std::strlen(path), "", 0)) {
            complain("%s", std::strerror(ENOMEM));
            return false;
        }
        return true;
    }
    // "src/" and "src" name src/a.c alike.
    std::size_t n = std::strlen(path);
    while (n > 0 && path[n - 1] == '/')
        --n;
    char dir[4096];
    // Two bytes are for the slash and the terminator, so n may reach 4094. For "/" n is 0 and dir
    // becomes "/".
    if (n + 2 > sizeof dir) {
        complain("%s: %s", path, std::strerror(ENAMETOOLONG));
        return false;
    }
    std::memcpy(dir, path, n);
    dir[n] = '/';
    dir[n + 1] = '\0';
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        complain("%s: %s", path, std::strerror(errno));
        return false;
    }
    const std::size_t first = list->count;
    if (!add_tree(list, fd, dir))
        return false;
    // Only this call's paths are sorted, which keeps the order of the calls. Whole paths are
    // compared: "src/a.c" precedes "src/a/b.c", as '.' is 46 and '/' is 47.
    if (list->count > first)
        std::qsort(list->path + first, list->count - first, sizeof *list->path, by_bytes);
    return true;
}
