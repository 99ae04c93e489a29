// How the bytes of the source arrive: read in large pieces, from a pipe
// widened first, or from a regular file through read-only mappings of one
// window at a time, whose SIGBUS guard turns a file that shrinks under them
// into a read failure.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scan.h"

namespace {

constexpr std::size_t read_size = 128 << 10; // per read of a file or terminal
constexpr std::size_t pipe_want = 1 << 20;   // the pipe buffer asked for
const auto page_size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// The SIGBUS guard of the mapped windows: the window being scanned, for the
// handler, and where it jumps to; null between windows. Process-wide, as a
// signal handler can find nothing else, so one scan_fd runs at a time in a
// process. The jump leaves every function between scan_windows and the
// faulting read of the window without its return, so none of them may own
// an object with a destructor: the sink and what it calls to read the
// window (the scanner and its search, and a client's own search in its
// sink). A client's callback is never among them, as it reads the block in
// s->buf.
// Lock-free atomics, not volatile sig_atomic_t, since a pointer need not
// fit a sig_atomic_t. The handler runs on this one thread, so the order of
// the stores around a window needs signal fences only, no hardware fence.
static_assert(std::atomic<const char *>::is_always_lock_free &&
              std::atomic<int>::is_always_lock_free && std::atomic<off_t>::is_always_lock_free);
sigjmp_buf bus_jump;
std::atomic<const char *> window_lo{nullptr};
std::atomic<const char *> window_hi{nullptr};
std::atomic<int> window_fd{-1};
std::atomic<off_t> window_end{0}; // the file offset just past the window

// Whether a fault's si_addr can be trusted. s390x reports the faulting page
// at best, and qemu-user's s390x an address that lies nowhere near it.
#if defined(__s390x__)
constexpr bool fault_address_reported = false;
#else
constexpr bool fault_address_reported = true;
#endif

// A fault that the kernel raises on an access inside the window means that
// the file has shrunk under the mapping: the scan of the window is
// abandoned. Where the platform reports no usable fault address, a fault
// while the file ends before the window does counts as one too. Any other
// SIGBUS (one sent by kill, a fault elsewhere) ends the run as it would
// with no handler.
void on_bus(int sig, siginfo_t *info, void *)
{
    std::atomic_signal_fence(std::memory_order_acquire);
    const char *lo = window_lo.load(std::memory_order_relaxed);
    const char *hi = window_hi.load(std::memory_order_relaxed);
    if (lo != nullptr && info->si_code > 0) {
        auto at = static_cast<const char *>(info->si_addr);
        struct stat st;
        if ((at >= lo && at < hi) || (!fault_address_reported &&
                                      fstat(window_fd.load(std::memory_order_relaxed), &st) == 0 &&
                                      st.st_size < window_end.load(std::memory_order_relaxed)))
            siglongjmp(bus_jump, 1);
    }
    signal(sig, SIG_DFL);
    raise(sig); // unblocked (SA_NODEFER), so the default action takes it at once
}

enum class mapped { done, unmappable, failed };

// Scans [*pos, size) of fd window by window; *pos follows the windows done.
mapped scan_windows(scan_sink sink, int fd, off_t *pos, off_t size, std::size_t window)
{
    while (*pos < size) {
        off_t base = *pos - *pos % static_cast<off_t>(page_size);
        auto len = static_cast<std::size_t>(std::min(static_cast<off_t>(window), size - base));
        // Not MAP_POPULATE: it fills the page table a page at a time, where
        // the faults map the file's cached pages in runs (measured slower).
        void *m = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, base);
        if (m == MAP_FAILED)
            return mapped::unmappable;
        (void)madvise(m, len, MADV_SEQUENTIAL); // advice only: the scan is the same without it
        const char *lo = static_cast<const char *>(m);
        window_fd.store(fd, std::memory_order_relaxed);
        window_end.store(base + static_cast<off_t>(len), std::memory_order_relaxed);
        window_hi.store(lo + len, std::memory_order_relaxed);
        window_lo.store(lo, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_release);
        sink.feed(sink.ctx, lo + (*pos - base),
                  static_cast<std::size_t>(base + static_cast<off_t>(len) - *pos));
        std::atomic_signal_fence(std::memory_order_release);
        window_lo.store(nullptr, std::memory_order_relaxed);
        window_hi.store(nullptr, std::memory_order_relaxed);
        if (munmap(m, len) != 0)
            return mapped::failed;
        *pos = base + static_cast<off_t>(len);
    }
    return mapped::done;
}

// scan_windows with a fault on a page past the file's end made a failure.
mapped scan_mapped(scan_sink sink, int fd, off_t *pos, off_t size, std::size_t window)
{
    struct sigaction bus = {}, saved = {};
    bus.sa_sigaction = on_bus;
    // SIGBUS stays unblocked after the jump; a call that another signal
    // interrupts goes on.
    bus.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESTART;
    sigemptyset(&bus.sa_mask);
    if (sigaction(SIGBUS, &bus, &saved) != 0)
        return mapped::unmappable;
    mapped how;
    if (sigsetjmp(bus_jump, 0) == 0) {
        how = scan_windows(sink, fd, pos, size, window);
    } else {
        const char *lo = window_lo.load(std::memory_order_relaxed);
        const char *hi = window_hi.load(std::memory_order_relaxed);
        window_lo.store(nullptr, std::memory_order_relaxed);
        window_hi.store(nullptr, std::memory_order_relaxed);
        // The scan fails either way, and EIO says why.
        (void)munmap(const_cast<char *>(lo), static_cast<std::size_t>(hi - lo));
        errno = EIO; // the file lost bytes that it held when they were mapped
        how = mapped::failed;
    }
    int keep = errno;
    if (sigaction(SIGBUS, &saved, nullptr) != 0 && how != mapped::failed)
        return mapped::failed; // errno is sigaction's
    errno = keep;
    return how;
}

// Widens a pipe to pipe_want bytes, or to the system's limit when that is
// less; a refusal leaves it as it is. Returns its size, or 0 if unknown.
std::size_t widen_pipe(int fd)
{
    // A writer may have made it wider already; asking for less would narrow it.
    int got = fcntl(fd, F_GETPIPE_SZ);
    if (got >= static_cast<int>(pipe_want))
        return static_cast<std::size_t>(got);
    got = fcntl(fd, F_SETPIPE_SZ, static_cast<int>(pipe_want));
    if (got < 0) {
        // Above the limit only privileged processes may go.
        int max = 0;
        if (FILE *f = std::fopen("/proc/sys/fs/pipe-max-size", "re")) {
            if (std::fscanf(f, "%d", &max) != 1)
                max = 0;
            std::fclose(f);
        }
        if (max > 0 && static_cast<std::size_t>(max) < pipe_want)
            got = fcntl(fd, F_SETPIPE_SZ, max);
        if (got < 0)
            got = fcntl(fd, F_GETPIPE_SZ);
    }
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

} // namespace

// A regular file with at least plan.map_min bytes left is scanned through
// read-only mappings of one window at a time, then read on from where its
// size said it ended; if a window cannot be mapped, reading goes on from
// there. Anything else is read, a pipe after widening it. A descriptor in
// non-blocking mode is waited for, its flag left as it is. The offset is
// left at the end of what was scanned; after a failure it is unspecified. A
// page of a window that the file no longer holds (it shrank) is a read
// failure, with EIO.
int scan_fd(int fd, const input_plan &plan, scan_sink sink)
{
    alignas(64) static char in[pipe_want];
    std::size_t chunk = plan.chunk != 0 ? plan.chunk : read_size;
    struct stat st;
    // Only a mapping or a pipe to widen needs to know what fd is. If fstat
    // fails, the first read reports why.
    const bool have_status =
        (plan.map_min != reads_only.map_min || plan.widen_pipe) && fstat(fd, &st) == 0;
    if (have_status && S_ISREG(st.st_mode)) {
        off_t pos = lseek(fd, 0, SEEK_CUR);
        if (pos >= 0 && st.st_size > pos &&
            static_cast<std::uint64_t>(st.st_size - pos) >= plan.map_min) {
            const std::size_t window = std::max(plan.window - plan.window % page_size, page_size);
            mapped how = scan_mapped(sink, fd, &pos, st.st_size, window);
            if (how == mapped::failed)
                return -1;
            // A file cut short within the last page of a window faults
            // nowhere: that page reads as zeros past the new end. It has
            // lost bytes all the same.
            if (fstat(fd, &st) != 0)
                return -1;
            if (st.st_size < pos && how == mapped::done) {
                errno = EIO;
                return -1;
            }
            // Read on from there: the rest of a window that could not be
            // mapped, and whatever the file has grown by meanwhile.
            if (lseek(fd, pos, SEEK_SET) < 0)
                return -1;
        }
    } else if (have_status && plan.widen_pipe && S_ISFIFO(st.st_mode)) {
        // The writer fills a wide pipe while the scan runs, and each read
        // takes all it holds: the two no longer take turns every 64 KiB.
        if (std::size_t wide = widen_pipe(fd); plan.chunk == 0 && wide > chunk)
            chunk = wide;
    }
    if (chunk > sizeof in)
        chunk = sizeof in;
    for (;;) {
        ssize_t got = read(fd, in, chunk);
        if (got > 0) {
            sink.feed(sink.ctx, in, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return -1;
        // Non-blocking (a FIFO opened so, or a standard input left so by
        // another program): wait for input, leaving the flag as it is.
        pollfd want = {fd, POLLIN, 0};
        if (poll(&want, 1, -1) < 0 && errno != EINTR)
            return -1;
    }
}

namespace {

void feed_scanner(void *s, const char *p, std::size_t n)
{
    scan_feed(static_cast<scan_state *>(s), p, n);
}

} // namespace

int scan_input(scan_state *s, int fd, const input_plan &plan)
{
    return scan_fd(fd, plan, {feed_scanner, s});
}
