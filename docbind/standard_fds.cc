// The guard on descriptors 0, 1 and 2 that docbind and docgen start with.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "docbind.h"

bool cover_closed_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got != fd) {
            if (got >= 0)
                close(got);
            return false;
        }
    }
    return true;
}
