// Preloaded into docsift by tests: the system refuses to map standard input
// and to resize a pipe, as it may (no memory for the mapping, a file system
// that cannot map, a user over the pipe-buffer quota).
#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>

#include "interpose.h"

namespace {

using mmap_fn = void *(*)(void *, size_t, int, int, int, off_t);
using fcntl_fn = int (*)(int, int, ...);

// The argument is taken as the type that the command passes: reading a
// pointer where an int was passed is undefined.
int fcntl_with(fcntl_fn real, int fd, int cmd, va_list ap)
{
    switch (cmd) {
    case F_SETPIPE_SZ:
        errno = EPERM;
        return -1;
    case F_GETFD:
    case F_GETFL:
    case F_GETOWN:
    case F_GETSIG:
    case F_GETLEASE:
    case F_GETPIPE_SZ:
    case F_GET_SEALS:
        return real(fd, cmd);
    case F_GETLK:
    case F_SETLK:
    case F_SETLKW:
    case F_OFD_GETLK:
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
    case F_GETOWN_EX:
    case F_SETOWN_EX:
    case F_GET_RW_HINT:
    case F_SET_RW_HINT:
    case F_GET_FILE_RW_HINT:
    case F_SET_FILE_RW_HINT:
        return real(fd, cmd, va_arg(ap, void *));
    default: // every other command takes an int
        return real(fd, cmd, va_arg(ap, int));
    }
}

void *mmap_with(mmap_fn real, void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    if (fd == 0) {
        errno = ENODEV;
        return MAP_FAILED;
    }
    return real(addr, len, prot, flags, fd, off);
}

} // namespace

extern "C" void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    static auto real = next_symbol<mmap_fn>("mmap");
    return mmap_with(real, addr, len, prot, flags, fd, off);
}

extern "C" void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    static auto real = next_symbol<mmap_fn>("mmap64");
    return mmap_with(real, addr, len, prot, flags, fd, off);
}

extern "C" int fcntl(int fd, int cmd, ...)
{
    static auto real = next_symbol<fcntl_fn>("fcntl");
    va_list ap;
    va_start(ap, cmd);
    int rc = fcntl_with(real, fd, cmd, ap);
    va_end(ap);
    return rc;
}

extern "C" int fcntl64(int fd, int cmd, ...)
{
    static auto real = next_symbol<fcntl_fn>("fcntl64");
    va_list ap;
    va_start(ap, cmd);
    int rc = fcntl_with(real, fd, cmd, ap);
    va_end(ap);
    return rc;
}
