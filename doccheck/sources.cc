// Which files a PATH stands for, as docgen(1) SOURCES says, for docgen and
// doccheck alike. The walk keeps the directories still to be read in a list
// of its own, not on the stack, so that any depth ends in a success or in a
// message; a path that grows past PATH_MAX is such a message.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "doccheck.h"

namespace {

// "PROGRAM: WHAT: WHY" on standard error, after what standard output holds.
void tell(const char *program, const char *what, const char *why)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s: %s\n", program, what, why);
}

// Appends the NUL-terminated joining of a, b and tail to the list; false
// when memory runs out.
bool push(source_list *list, const char *a, std::size_t na, const char *b, std::size_t nb,
          const char *tail = "")
{
    if (list->count == list->room) {
        const std::size_t room = list->room != 0 ? 2 * list->room : 64;
        auto grown = static_cast<char **>(std::realloc(list->path, room * sizeof *list->path));
        if (grown == nullptr)
            return false;
        list->path = grown;
        list->room = room;
    }
    const std::size_t nt = std::strlen(tail);
    auto p = static_cast<char *>(std::malloc(na + nb + nt + 1));
    if (p == nullptr)
        return false;
    std::memcpy(p, a, na);
    std::memcpy(p + na, b, nb);
    std::memcpy(p + na + nb, tail, nt + 1);
    list->path[list->count++] = p;
    return true;
}

bool is_source_name(const char *name)
{
    const std::size_t n = std::strlen(name);
    return n >= 2 && name[n - 2] == '.' && (name[n - 1] == 'c' || name[n - 1] == 'h');
}

int by_bytes(const void *a, const void *b)
{
    return std::strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

// Reads the directory `dir` (a path ending in '/', open on fd, which this
// takes over): its sources go to `found`, its subdirectories, as paths
// ending in '/', to `pending`. False after a report.
bool read_dir(const char *program, int fd, const char *dir, source_list *found,
              source_list *pending)
{
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        const int err = errno;
        tell(program, dir, std::strerror(err));
        close(fd);
        return false;
    }
    const std::size_t dir_len = std::strlen(dir);
    bool ok = true;
    while (ok) {
        errno = 0;
        const dirent *e = readdir(d);
        if (e == nullptr) {
            const int err = errno;
            if (err != 0) {
                tell(program, dir, std::strerror(err));
                ok = false;
            }
            break;
        }
        const char *name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        const std::size_t name_len = std::strlen(name);
        struct stat st;
        if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int err = errno;
            std::fflush(stdout);
            std::fprintf(stderr, "%s: %s%s: %s\n", program, dir, name, std::strerror(err));
            ok = false;
        } else if (S_ISDIR(st.st_mode)) {
            // A link to a directory is not followed: only real ones are walked.
            if (dir_len + name_len + 1 >= PATH_MAX) {
                std::fflush(stdout);
                std::fprintf(stderr, "%s: %s%s/: %s\n", program, dir, name,
                             std::strerror(ENAMETOOLONG));
                ok = false;
            } else if (!push(pending, dir, dir_len, name, name_len, "/")) {
                tell(program, dir, std::strerror(ENOMEM));
                ok = false;
            }
        } else if (is_source_name(name)) {
            if (S_ISLNK(st.st_mode) && fstatat(dirfd(d), name, &st, 0) != 0) {
                const int err = errno;
                std::fflush(stdout);
                std::fprintf(stderr, "%s: %s%s: %s\n", program, dir, name, std::strerror(err));
                ok = false;
            } else if (S_ISREG(st.st_mode) && !push(found, dir, dir_len, name, name_len)) {
                tell(program, dir, std::strerror(ENOMEM));
                ok = false;
            }
        }
    }
    closedir(d);
    return ok;
}

} // namespace

bool add_sources(source_list *list, const char *path, const char *program)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        const int err = errno;
        tell(program, path, std::strerror(err));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (!S_ISREG(st.st_mode)) {
            // It is read twice, for the check and for the entries.
            tell(program, path, "not a regular file or directory");
            return false;
        }
        if (!push(list, path, std::strlen(path), "", 0)) {
            tell(program, path, std::strerror(ENOMEM));
            return false;
        }
        return true;
    }
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        tell(program, path, std::strerror(err));
        return false;
    }
    return add_tree(list, fd, path, program);
}

bool add_tree(source_list *list, int fd, const char *path, const char *program)
{
    // "src/" and "src" name src/a.c alike.
    std::size_t n = std::strlen(path);
    while (n > 0 && path[n - 1] == '/')
        --n;
    source_list pending = {};
    const std::size_t first = list->count;
    bool ok = n + 1 < PATH_MAX;
    if (!ok) {
        tell(program, path, std::strerror(ENAMETOOLONG));
        close(fd);
    } else if (!push(&pending, path, n, "", 0, "/")) {
        tell(program, path, std::strerror(ENOMEM));
        close(fd);
        ok = false;
    }
    // fd stays open on the top; each directory below is opened from it.
    const std::size_t top_len = n + 1;
    const int top = ok ? fd : -1;
    while (ok && pending.count > 0) {
        char *dir = pending.path[--pending.count];
        const int d =
            dir[top_len] == '\0'
                ? dup(top)
                : openat(top, dir + top_len, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (d < 0) {
            const int err = errno;
            tell(program, dir, std::strerror(err));
            ok = false;
        } else {
            ok = read_dir(program, d, dir, list, &pending);
        }
        std::free(dir);
    }
    if (top >= 0)
        close(top);
    clear_sources(&pending);
    std::free(pending.path);
    if (list->count > first)
        std::qsort(list->path + first, list->count - first, sizeof *list->path, by_bytes);
    return ok;
}

void clear_sources(source_list *list)
{
    for (std::size_t i = 0; i < list->count; ++i)
        std::free(list->path[i]);
    list->count = 0;
}
