// The document stream: a plain descriptor and a fixed buffer, so that every
// write and the final close are checked and a failure is reported once.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "docbind.h"

namespace {

// Reports the document's first failure; nothing is written after it.
void failed(doc *d)
{
    fail(d->name);
    d->failed = true;
}

} // namespace

bool doc_open(doc *d, const char *name)
{
    const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    return fd >= 0 && doc_adopt(d, fd, name);
}

bool doc_adopt(doc *d, int fd, const char *name)
{
    d->name = name;
    d->failed = false;
    d->len = 0;
    d->fd = fd;
    struct stat st;
    if (fstat(d->fd, &st) != 0) {
        int saved = errno;
        close(d->fd);
        errno = saved;
        return false;
    }
    d->dev = st.st_dev;
    d->ino = st.st_ino;
    return true;
}

bool doc_flush(doc *d)
{
    const char *p = d->buf;
    while (!d->failed && d->len > 0) {
        ssize_t put = write(d->fd, p, d->len);
        if (put <= 0) {
            if (put == 0)
                errno = ENOSPC;
            failed(d);
            break;
        }
        p += put;
        d->len -= static_cast<std::size_t>(put);
    }
    d->len = 0;
    return !d->failed;
}

bool doc_write(doc *d, const char *p, std::size_t n)
{
    while (n > 0 && !d->failed) {
        if (d->len == sizeof d->buf && !doc_flush(d))
            break;
        std::size_t take = std::min(n, sizeof d->buf - d->len);
        std::memcpy(d->buf + d->len, p, take);
        d->len += take;
        p += take;
        n -= take;
    }
    return !d->failed;
}

bool doc_puts(doc *d, const char *s)
{
    return doc_write(d, s, std::strlen(s));
}

bool doc_close(doc *d)
{
    doc_flush(d);
    // A close that fails after a failed write tells of the same loss: reported once.
    if (close(d->fd) != 0 && !d->failed)
        failed(d);
    return !d->failed;
}
