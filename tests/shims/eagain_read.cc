// Preloaded into docbind by a test: every read of a file named "busy"
// fails with EAGAIN, as some FUSE and sysfs files do even in blocking mode.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

extern "C" ssize_t read(int fd, void *buf, size_t n)
{
    using read_fn = ssize_t (*)(int, void *, size_t);
    static auto real = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t len = readlink(link, target, sizeof target - 1);
    if (len > 0) {
        target[len] = '\0';
        const char *base = std::strrchr(target, '/');
        if (base != nullptr && std::strcmp(base + 1, "busy") == 0) {
            errno = EAGAIN;
            return -1;
        }
    }
    return real(fd, buf, n);
}
