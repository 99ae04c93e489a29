// The entry writer: splits a description block at its first "public", takes
// the function name from the declaration and appends one entry to the file of
// that name.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "entry.h"

namespace {

iovec piece(const char *p, std::size_t n)
{
    return iovec{const_cast<char *>(p), n};
}

iovec piece(std::string_view s)
{
    return piece(s.data(), s.size());
}

// Opens the entry file for appending, creating it when it is missing.
// Without O_NONBLOCK a FIFO with no reader would hold the open forever;
// with it that open fails with ENXIO. A file under another program's lease
// answers EAGAIN instead, and gets one blocking open, which waits for the
// lease to be broken. (docbind opens its entry files the same way, with a
// copy of its own: the two programs share no code.)
int open_entry_file(const char *name)
{
    constexpr int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY;
    int fd = open(name, flags | O_NONBLOCK, 0666);
    if (fd < 0 && errno == EAGAIN)
        fd = open(name, flags, 0666);
    return fd;
}

bool set_blocking(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    return fl != -1 && ((fl & O_NONBLOCK) == 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != -1);
}

// One write of the whole entry: bytes or -1 with errno set.
ssize_t send_entry(int fd, const iovec *iov, int cnt)
{
    return cnt == 1 ? write(fd, iov->iov_base, iov->iov_len) : writev(fd, iov, cnt);
}

// A short write carries no error number. On a FIFO it stops where the
// reader left (EPIPE) or where a signal came (EINTR); on a regular file at
// the file size limit (EFBIG) or where the space ran out (ENOSPC). Another
// write to learn which would store more of the entry.
int short_write_cause(int fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
        pollfd p = {fd, POLLOUT, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0 ? EPIPE : EINTR;
    }
    struct rlimit lim;
    off_t end = lseek(fd, 0, SEEK_CUR);
    if (end != -1 && getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(end) >= lim.rlim_cur)
        return EFBIG;
    return ENOSPC;
}

// Cuts the `put` bytes of a torn entry off again, but only while no other
// descriptor is open on the file: a write lease is granted only then, and
// until it is released every other open of the file waits. So no other run
// can be appending meanwhile, and none holds an entry that a cut could take
// part of. Under the lease the file must still end with this entry's bytes
// (with O_APPEND the offset after the write is their end). Where the lease
// is refused (another opener, a file this user does not own, a file system
// without leases) the torn part stays; it has been reported.
void take_back(int fd, off_t put)
{
    if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0)
        return;
    struct stat st;
    off_t end = lseek(fd, 0, SEEK_CUR);
    if (end != -1 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == end &&
        ftruncate(fd, end - put) != 0) {
        // The torn entry stays; it has been reported.
    }
    if (fcntl(fd, F_SETLEASE, F_UNLCK) != 0) {
        // The close that follows releases it all the same.
    }
}

// One entry, handed to the file in one write on a descriptor opened for
// appending: entries from parallel runs into the same entry file then never
// interleave or tear.
void write_entry(scan_state *s, const char *name, std::string_view decl, std::string_view desc)
{
    char digits[24];
    auto [digits_end, ec] = std::to_chars(digits, digits + sizeof digits, s->line_count - 1);
    (void)ec; // 24 bytes hold any 64-bit number

    iovec iov[8];
    int cnt = 0;
    iov[cnt++] = piece(decl);
    if (s->dfile != nullptr) {
        iov[cnt++] = piece("\n/*\n * Source: ");
        iov[cnt++] = piece(s->dfile, std::strlen(s->dfile));
        iov[cnt++] = piece("\n * Line: ");
    } else {
        iov[cnt++] = piece("\n/*\n * Line: ");
    }
    iov[cnt++] = piece(digits, static_cast<std::size_t>(digits_end - digits));
    iov[cnt++] = piece("\n *\n * Description:");
    iov[cnt++] = piece(desc);
    iov[cnt++] = piece("\n\n");

    // An entry that fits a small buffer goes out as one plain write: the
    // kernel copies one piece faster than eight. Larger ones (a long source
    // name) are gathered by the kernel, still in one call.
    char flat[4096];
    std::size_t total = 0;
    for (int i = 0; i < cnt; ++i)
        total += iov[i].iov_len;
    if (total <= sizeof flat) {
        char *at = flat;
        for (int i = 0; i < cnt; ++i) {
            std::memcpy(at, iov[i].iov_base, iov[i].iov_len);
            at += iov[i].iov_len;
        }
        iov[0] = piece(flat, total);
        cnt = 1;
    }

    int fd = open_entry_file(name);
    if (fd < 0) {
        report_block(s, name, errno);
        return;
    }
    // More than PIPE_BUF bytes to a pipe without blocking may go out in part
    // although the reader is there; a regular file ignores the flag.
    ssize_t put = total > PIPE_BUF && !set_blocking(fd) ? -1 : send_entry(fd, iov, cnt);
    if (put == -1 && errno == EAGAIN && set_blocking(fd))
        put = send_entry(fd, iov, cnt); // a full pipe: nothing was stored
    if (put != static_cast<ssize_t>(total)) {
        int err = put < 0 ? errno : short_write_cause(fd);
        if (put > 0)
            take_back(fd, static_cast<off_t>(put));
        report_block(s, name, err);
        if (close(fd) != 0) {
            // The entry is reported lost already; nothing more to tell.
        }
        return;
    }
    if (close(fd) != 0)
        report_block(s, name, errno);
}

} // namespace

block_parts split_block(const char *block)
{
    constexpr std::string_view word = "public";
    const std::string_view text(block);
    block_parts b;
    const std::size_t pub = text.find(word);
    if (pub == std::string_view::npos) {
        b.fault = block_fault::no_public;
        return b;
    }
    // (No substr: its range check would throw, and the programs carry no
    // C++ runtime.)
    b.desc = std::string_view(block, pub);
    b.decl = std::string_view(block + pub + word.size(), text.size() - pub - word.size());
    const std::size_t paren = b.decl.find('(');
    // The name starts after the nearest blank or line feed before the "(";
    // "public" itself holds neither, so only the declaration can give one.
    const std::size_t sep = paren == std::string_view::npos
                                ? paren
                                : std::string_view(b.decl.data(), paren).find_last_of(" \n");
    if (sep == std::string_view::npos || sep + 1 == paren) {
        b.fault = block_fault::no_name;
        return b;
    }
    b.name = std::string_view(b.decl.data() + sep + 1, paren - sep - 1);
    // A name with a slash names no file in the directory.
    if (b.name.find('/') != std::string_view::npos)
        b.fault = block_fault::slash_in_name;
    else if (b.name.size() >= name_size)
        b.fault = block_fault::name_too_long;
    return b;
}

void make_desc(scan_state *s, char *block)
{
    const block_parts b = split_block(block);
    if (b.fault == block_fault::no_public)
        return;
    block[b.desc.size()] = '\0'; // ends the description text
    if (b.fault == block_fault::name_too_long) {
        char what[64];
        std::snprintf(what, sizeof what, "function name longer than %zu bytes, dropped",
                      name_size - 1);
        report_block(s, what);
    }
    if (b.fault != block_fault::none)
        return;
    char name[name_size];
    std::memcpy(name, b.name.data(), b.name.size());
    name[b.name.size()] = '\0';
    write_entry(s, name, b.decl, b.desc);
}
