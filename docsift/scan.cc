// The source scanner: finds the bytes between each start marker and the next
// end marker, counting lines, in one pass over the input.
//
// The matcher it reproduces is deliberately naive: a byte that breaks a partial
// match of the start marker is not tried again as the marker's first byte, so
// "** Description:" is missed and "* * * Description:" is found. Scanning byte
// by byte through that matcher is slow, so the scan jumps from one place where
// a whole marker may begin to the next (find_marker) and works out the
// matcher's exact state there from the bytes before it (starts_match).
//
// Working out that state needs only a few bytes because the start marker holds
// exactly one '*', at its start (docsift.h asserts it):
//   - a match in progress stands at one of the marker's later bytes, none of
//     them a '*', so a '*' always breaks it, and the '*' that broke it starts
//     nothing;
//   - a match in progress began at a '*', and the bytes it has matched since
//     are later marker bytes, none a '*'; so it began at the nearest earlier
//     '*', less than a marker's length back.
// So a '*' starts a match unless the nearest earlier '*' started one that the
// bytes between carried on to it; whether that '*' started one depends on the
// '*' before it in the same way, and so on back along a chain of '*'s each
// less than a marker's length apart, to a '*' that nothing reaches.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "docsift.h"

char buf[buf_size];
std::int64_t line_count = 1;
const char *dfile = nullptr;
int status = 0;

namespace {

constexpr std::size_t marker_len = start.size(); // 14
constexpr char end_byte = stend[0];

constexpr std::size_t read_size = 128 << 10; // per read of a file or terminal
constexpr std::size_t pipe_want = 1 << 20;   // the pipe buffer asked for
const auto page_size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// Last '*' in [lo, end), or nullptr.
const char *last_star(const char *lo, const char *end)
{
    while (end > lo)
        if (*--end == '*')
            return end;
    return nullptr;
}

// Whether the '*' at q starts a match, given that no match is in progress
// at `known` (known <= q). A '*' fails to start one exactly when a started
// match has reached it: the nearest '*' before it lies less than a marker's
// length back, the bytes between are the marker's next bytes, and that '*'
// itself started a match. Such chains lie between `known` and q, and the
// next search starts after q, so no byte is walked back over twice.
bool starts_match(const char *q, const char *known)
{
    bool starting = true;
    for (const char *cur = q;;) {
        const char *lo = cur - known > static_cast<std::ptrdiff_t>(marker_len - 1)
                             ? cur - (marker_len - 1)
                             : known;
        const char *s = last_star(lo, cur);
        if (s == nullptr ||
            std::memcmp(s + 1, start.data() + 1, static_cast<std::size_t>(cur - s - 1)) != 0)
            return starting;
        starting = !starting;
        cur = s;
    }
}

// Bytes of the start marker matched at `end`, where fewer than a marker's
// length of bytes lie after the last place searched.
std::size_t match_at_end(const char *known, const char *end)
{
    const char *lo =
        end - known > static_cast<std::ptrdiff_t>(marker_len - 1) ? end - (marker_len - 1) : known;
    const char *s = last_star(lo, end);
    if (s == nullptr)
        return 0;
    auto len = static_cast<std::size_t>(end - s);
    if (std::memcmp(s + 1, start.data() + 1, len - 1) != 0 || !starts_match(s, known))
        return 0;
    return len;
}

void collect(scan_state *s, const char *p, std::size_t n)
{
    if (s->fill + n < buf_size)
        std::memcpy(buf + s->fill, p, n);
    s->fill += n; // past the capacity the block is only measured, then dropped
}

void hand_over(scan_state *s)
{
    if (s->fill < buf_size) {
        buf[s->fill] = '\0';
        s->on_block(buf);
    } else {
        s->on_too_long();
    }
    s->collecting = false;
    s->fill = 0;
}

void report_too_long()
{
    report_block("description block longer than 1999 bytes, dropped");
}

} // namespace

void fail(const char *format, ...)
{
    std::va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    status = 1;
}

void report_block(const char *what, int err)
{
    // One call, so that the line reaches standard error in one write even
    // when parallel runs share it.
    fail("%s%sline %lld: %s%s%s\n", dfile != nullptr ? dfile : "", dfile != nullptr ? ": " : "",
         static_cast<long long>(line_count), what, err != 0 ? ": " : "",
         err != 0 ? std::strerror(err) : "");
}

void scan_begin(scan_state *s, void (*on_block)(char *), void (*on_too_long)())
{
    *s = scan_state{on_block, on_too_long, 0, 0, false};
    line_count = 1;
}

void scan_feed(scan_state *s, const char *p, std::size_t n)
{
    const char *const end = p + n;
    const char *counted = p; // line feeds before this are in line_count
    const char *known = p;   // no match is in progress here (once match == 0)

    while (p < end) {
        if (s->collecting) {
            auto brace = static_cast<const char *>(
                std::memchr(p, end_byte, static_cast<std::size_t>(end - p)));
            const char *stop = brace != nullptr ? brace : end;
            collect(s, p, static_cast<std::size_t>(stop - p));
            if (brace == nullptr)
                break;
            line_count += count_lf(counted, brace);
            counted = brace + 1;
            hand_over(s);
            p = known = brace + 1;
            continue;
        }
        if (s->match > 0) {
            // A partial match carried over from the previous read block.
            while (p < end && s->match > 0) {
                if (*p++ != start[s->match]) {
                    s->match = 0;
                } else if (++s->match == marker_len) {
                    s->match = 0;
                    s->collecting = true;
                }
            }
            known = p;
            continue;
        }
        if (end - p >= static_cast<std::ptrdiff_t>(marker_len)) {
            // Every complete marker that starts in [p, limit) ends in this block.
            const char *limit = end - (marker_len - 1);
            line_count += count_lf(counted, p);
            const char *q = find_marker(p, limit, &line_count);
            counted = q;
            if (q < limit) {
                p = counted = q + 1; // q is a '*', no line feed
                if (std::memcmp(q, start.data(), marker_len) != 0)
                    continue;
                if (starts_match(q, known)) {
                    s->collecting = true;
                    p = counted = q + marker_len;
                } else {
                    known = p; // the '*' broke a match and was dropped
                }
                continue;
            }
        }
        s->match = match_at_end(known, end);
        break;
    }
    line_count += count_lf(counted, end);
}

namespace {

// The window being scanned, for the SIGBUS handler; null between windows.
// Lock-free atomics, not volatile sig_atomic_t, since a pointer need not fit
// a sig_atomic_t. The handler runs on this one thread, so the order of the
// stores around a window needs signal fences only, no hardware fence.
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
mapped scan_windows(scan_state *s, int fd, off_t *pos, off_t size, std::size_t window)
{
    while (*pos < size) {
        off_t base = *pos - *pos % static_cast<off_t>(page_size);
        auto len = static_cast<std::size_t>(std::min(static_cast<off_t>(window), size - base));
        // Not MAP_POPULATE: it fills the page table a page at a time, where
        // the faults map the file's cached pages in runs (measured slower).
        void *m = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, base);
        if (m == MAP_FAILED)
            return mapped::unmappable;
        if (madvise(m, len, MADV_SEQUENTIAL) != 0) {
            // Advice only: the scan is the same without it.
        }
        const char *lo = static_cast<const char *>(m);
        window_fd.store(fd, std::memory_order_relaxed);
        window_end.store(base + static_cast<off_t>(len), std::memory_order_relaxed);
        window_hi.store(lo + len, std::memory_order_relaxed);
        window_lo.store(lo, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_release);
        scan_feed(s, lo + (*pos - base),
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
mapped scan_mapped(scan_state *s, int fd, off_t *pos, off_t size, std::size_t window)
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
        how = scan_windows(s, fd, pos, size, window);
    } else {
        const char *lo = window_lo.load(std::memory_order_relaxed);
        const char *hi = window_hi.load(std::memory_order_relaxed);
        window_lo.store(nullptr, std::memory_order_relaxed);
        window_hi.store(nullptr, std::memory_order_relaxed);
        if (munmap(const_cast<char *>(lo), static_cast<std::size_t>(hi - lo)) != 0) {
            // The scan fails either way, and EIO says why.
        }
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

int scan_fd(scan_state *s, int fd, const input_plan &plan)
{
    alignas(64) static char in[pipe_want];
    std::size_t chunk = plan.chunk != 0 ? plan.chunk : read_size;
    struct stat st;
    const bool known = fstat(fd, &st) == 0; // if not, the first read reports why
    if (known && S_ISREG(st.st_mode)) {
        off_t pos = lseek(fd, 0, SEEK_CUR);
        if (pos >= 0 && st.st_size > pos &&
            static_cast<std::uint64_t>(st.st_size - pos) >= plan.map_min) {
            std::size_t window = plan.window - plan.window % page_size;
            if (window == 0)
                window = page_size;
            mapped how = scan_mapped(s, fd, &pos, st.st_size, window);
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
    } else if (known && S_ISFIFO(st.st_mode)) {
        // The writer fills a wide pipe while the scan runs, and each read
        // takes all it holds: the two no longer take turns every 64 KiB.
        if (std::size_t wide = widen_pipe(fd); plan.chunk == 0 && wide > chunk)
            chunk = wide;
    }
    if (chunk > sizeof in)
        chunk = sizeof in;
    for (;;) {
        ssize_t got = read(fd, in, chunk);
        if (got == 0)
            return 0;
        if (got < 0)
            return -1;
        scan_feed(s, in, static_cast<std::size_t>(got));
    }
}

int scan_input(int fd, const input_plan &plan)
{
    scan_state s;
    scan_begin(&s, make_desc, report_too_long);
    return scan_fd(&s, fd, plan);
}
