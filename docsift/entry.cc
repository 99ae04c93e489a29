// The entry writer: splits a description block at its first "public", takes
// the function name from the declaration and appends one entry to the file of
// that name.
#include <cerrno>
#include <csignal>
#include <charconv>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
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

// docgen's open: under the directory of `at`, never through a link; a file
// it creates is new (O_EXCL) and gets the directory's owner and group.
int open_entry_file_at(const entry_dir &at, const char *name)
{
    constexpr int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
    int fd = openat(at.fd, name, flags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
        // EPERM: not the runner's to give away; it stays the runner's.
        if (at.chown && fchown(fd, at.uid, at.gid) != 0 && errno != EPERM) {
            const int err = errno;
            (void)close(fd); // empty, and left to the run's undo
            errno = err;
            return -1;
        }
        return fd;
    }
    if (errno != EEXIST)
        return -1;
    fd = openat(at.fd, name, flags);
    if (fd < 0 && errno == EAGAIN)
        fd = openat(at.fd, name, flags & ~O_NONBLOCK);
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

// A short write carries no error number; this learns it without storing a
// byte. On a FIFO the write stops where the reader left (EPIPE) or where a
// signal came (EINTR); on a regular file at the file size limit (EFBIG), or
// for a cause that only another write would tell (0: not known).
int short_write_cause(int fd, const struct stat &st)
{
    if (S_ISFIFO(st.st_mode)) {
        pollfd p = {fd, POLLOUT, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0 ? EPIPE : EINTR;
    }
    struct rlimit lim;
    off_t end = lseek(fd, 0, SEEK_CUR);
    if (end != -1 && getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(end) >= lim.rlim_cur)
        return EFBIG;
    return 0;
}

// Writes the entry's bytes after the first `put` again, to learn what
// stopped the short write: the error number of the write that fails, or 0
// when all of them go in (the cause has passed).
int write_rest(int fd, const iovec *iov, int cnt, std::size_t put)
{
    iovec rest[8];
    int n = 0;
    for (int i = 0; i < cnt; ++i) {
        if (put >= iov[i].iov_len) {
            put -= iov[i].iov_len;
            continue;
        }
        rest[n++] = piece(static_cast<const char *>(iov[i].iov_base) + put, iov[i].iov_len - put);
        put = 0;
    }
    for (int first = 0; first < n;) {
        ssize_t got = writev(fd, rest + first, n - first);
        if (got < 0)
            return errno;
        if (got == 0)
            return 0;
        auto left = static_cast<std::size_t>(got);
        while (first < n && left >= rest[first].iov_len)
            left -= rest[first++].iov_len;
        if (first < n)
            rest[first] = piece(static_cast<const char *>(rest[first].iov_base) + left,
                                rest[first].iov_len - left);
    }
    return 0;
}

// After a write that stored only the first `put` bytes of the entry: cuts
// them off again, and returns the error number that stopped the write (0
// when it cannot be known). Both only while no other descriptor is open on
// the file: a write lease is granted only then, and until it is released
// every other open of the file waits. So no other run can be appending
// meanwhile, and none holds an entry that a cut could take part of. Under
// the lease the rest of the entry is written after the part, where the
// write would have gone on, and its error is the cause; then the file is
// cut back to where it ended before the entry, or, if the part no longer
// ends the file (with O_APPEND the offset after the write is its end), to
// the size that the lease found. A file that refuses to be cut (append-only)
// gets no further byte. Where the lease is refused (another opener, a file
// this user does not own, a file system without leases) the part stays,
// and only a cause seen from outside is named.
int take_back(int fd, const iovec *iov, int cnt, std::size_t put)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    if (!S_ISREG(st.st_mode) || fcntl(fd, F_SETLEASE, F_WRLCK) != 0)
        return short_write_cause(fd, st);
    int err = 0;
    off_t end = lseek(fd, 0, SEEK_CUR);
    if (end != -1 && fstat(fd, &st) == 0 && ftruncate(fd, st.st_size) == 0) {
        err = write_rest(fd, iov, cnt, put);
        off_t keep = st.st_size == end ? end - static_cast<off_t>(put) : st.st_size;
        if (ftruncate(fd, keep) != 0 && err == 0)
            err = errno;
    } else {
        err = short_write_cause(fd, st);
    }
    // The close that follows releases the lease all the same.
    (void)fcntl(fd, F_SETLEASE, F_UNLCK);
    return err;
}

// An entry larger than PIPE_BUF into a FIFO goes in as many pieces as the
// reader makes room for, and parallel runs' pieces would mix: the writer
// holds the FIFO's advisory lock until it closes it, and a run that wants
// it waits. Such an entry waits in a blocking write, not failing because
// the pipe is full (with O_NONBLOCK part of it could go out alone while the
// reader is there). A regular file needs neither.
bool ready_for_large_entry(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 &&
           (S_ISREG(st.st_mode) ||
            ((!S_ISFIFO(st.st_mode) || flock(fd, LOCK_EX) == 0) && set_blocking(fd)));
}

// Set while an entry is being written, taken back or closed, for the
// handler of the terminating signals; and the signal that came meanwhile.
volatile std::sig_atomic_t entry_in_hand = 0;
volatile std::sig_atomic_t held_signal = 0;

// Ends the run by `sig`, as its default action does, from a handler or not:
// the handler runs with the signal unblocked (SA_NODEFER), so raise does
// not return.
[[noreturn]] void end_by_signal(int sig)
{
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    if (sigaction(sig, &dfl, nullptr) == 0)
        (void)raise(sig); // it ends the process: nothing to check
    _exit(128 + sig);     // only where the default action cannot be restored
}

// A terminating signal during an entry waits for it: under a handler the
// kernel finishes a write to a regular file whole, where the default action
// would kill the process part way through; the entry is then done or taken
// back, and write_entry ends the run. Any other time it ends the run at
// once, a blocking read of the input or wait for a lock included. A write
// waiting for room in a FIFO returns at the signal (no SA_RESTART) with
// what it stored, and is reported like any short write.
void on_terminating_signal(int sig)
{
    if (entry_in_hand == 0)
        end_by_signal(sig);
    if (held_signal == 0)
        held_signal = sig;
}

// One entry, handed to the file in one write on a descriptor opened for
// appending: entries from parallel runs into the same entry file then never
// interleave or tear.
void write_entry(scan_state *s, const char *name, std::string_view decl, std::string_view desc,
                 const entry_dir *at)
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

    int fd = at != nullptr ? open_entry_file_at(*at, name) : open_entry_file(name);
    if (fd < 0) {
        report_block(s, name, errno);
        return;
    }
    if (total > PIPE_BUF && !ready_for_large_entry(fd)) {
        report_block(s, name, errno);
        (void)close(fd); // nothing was written: the report says all
        return;
    }
    entry_in_hand = 1;
    ssize_t put = send_entry(fd, iov, cnt);
    if (put == -1 && errno == EAGAIN && set_blocking(fd))
        put = send_entry(fd, iov, cnt); // a full pipe: nothing was stored
    if (put != static_cast<ssize_t>(total)) {
        int err = put < 0 ? errno : take_back(fd, iov, cnt, static_cast<std::size_t>(put));
        if (err != 0) {
            report_block(s, name, err);
        } else {
            char what[name_size + 32];
            std::snprintf(what, sizeof what, "%s: short write, cause unknown", name);
            report_block(s, what);
        }
        (void)close(fd); // the entry is reported lost already
    } else if (close(fd) != 0) {
        report_block(s, name, errno);
    }
    entry_in_hand = 0;
    if (held_signal != 0)
        end_by_signal(held_signal);
}

} // namespace

int end_between_entries(int sig)
{
    struct sigaction now;
    if (sigaction(sig, nullptr, &now) != 0)
        return -1;
    if (now.sa_handler == SIG_IGN)
        return 0; // ignored by whoever started the run, as nohup does: it stays so
    struct sigaction act = {};
    act.sa_handler = on_terminating_signal;
    act.sa_flags = SA_NODEFER; // and no SA_RESTART: a blocked FIFO write must give way
    sigemptyset(&act.sa_mask);
    return sigaction(sig, &act, nullptr);
}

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

namespace {

void make_entry(scan_state *s, char *block, const entry_dir *at)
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
    write_entry(s, name, b.decl, b.desc, at);
}

} // namespace

void make_desc(scan_state *s, char *block)
{
    make_entry(s, block, nullptr);
}

void make_desc_at(scan_state *s, char *block)
{
    make_entry(s, block, static_cast<const entry_dir *>(s->client.ctx));
}
