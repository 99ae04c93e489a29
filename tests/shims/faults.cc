// Preloaded into docbind by tests, to make faults happen on cue:
// - every read of a file named "busy" fails with EAGAIN, as some FUSE and
//   sysfs files do even in blocking mode;
// - an entry named "vanish" is removed just before it is opened, as if
//   another program had removed it after the directory reading yielded it.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool named(const char *path, const char *name)
{
    const char *slash = std::strrchr(path, '/');
    return std::strcmp(slash != nullptr ? slash + 1 : path, name) == 0;
}

template <typename Fn> Fn next_symbol(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using open_fn = int (*)(const char *, int, ...);

int open_with(open_fn real, const char *path, int flags, va_list ap)
{
    mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
    if (named(path, "vanish"))
        unlink(path);
    return real(path, flags, mode);
}

} // namespace

extern "C" ssize_t read(int fd, void *buf, size_t n)
{
    static auto real = next_symbol<ssize_t (*)(int, void *, size_t)>("read");
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t len = readlink(link, target, sizeof target - 1);
    if (len > 0) {
        target[len] = '\0';
        if (named(target, "busy")) {
            errno = EAGAIN;
            return -1;
        }
    }
    return real(fd, buf, n);
}

extern "C" int open(const char *path, int flags, ...)
{
    static auto real = next_symbol<open_fn>("open");
    va_list ap;
    va_start(ap, flags);
    int fd = open_with(real, path, flags, ap);
    va_end(ap);
    return fd;
}

extern "C" int open64(const char *path, int flags, ...)
{
    static auto real = next_symbol<open_fn>("open64");
    va_list ap;
    va_start(ap, flags);
    int fd = open_with(real, path, flags, ap);
    va_end(ap);
    return fd;
}
