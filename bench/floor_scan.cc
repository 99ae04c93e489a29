// floor_scan map|read DIR PACK < FILE   and   floor_append DIR PACK
//
// The least that a whole docsift run costs on one thread, in one process: one pass over
// standard input that counts its line feeds (printed as wc -l does), then the run's entries,
// each appended to its file in DIR with one open(O_WRONLY|O_APPEND|O_CREAT), one write and one
// close. floor_append, built from this file too, only appends. `read` reads 128 KiB at a time,
// a pipe widened to 1 MiB (F_SETPIPE_SZ) in pieces of that size; `map` maps a regular file
// read-only in 2 MiB windows, each unmapped after its count.
//
// PACK holds the entries ready made, in the order docsift appends them: a line "<size> <name>\n"
// and then exactly <size> bytes. An empty name stands for a line that docsift writes on standard
// error, a report of a block it drops; the run then ends with status 1, as docsift's does. PACK
// is read in 64 KiB pieces and never past its size, so a pack of up to 64 KiB costs one read.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

[[noreturn]] void die(const char *what, int err = errno)
{
    std::fprintf(stderr, "floor_scan: %s: %s\n", what, std::strerror(err));
    std::exit(2);
}

#if !defined(FLOOR_APPEND_ONLY)

std::uint64_t count_plain(const char *p, const char *end)
{
    std::uint64_t n = 0;
    for (; p < end; ++p)
        n += *p == '\n';
    return n;
}

#if defined(__x86_64__)
// 128 bytes a round, compared and subtracted into byte lanes that are summed every 63 rounds,
// before one can wrap; the bytes a page on are asked for ahead, as docsift's search does.
__attribute__((target("avx2"))) std::uint64_t count_avx2(const char *p, const char *end)
{
    const __m256i nl = _mm256_set1_epi8('\n');
    std::uint64_t n = 0;
    while (end - p >= 128) {
        __m256i lanes = _mm256_setzero_si256();
        for (auto r = std::min<std::ptrdiff_t>(63, (end - p) / 128); r > 0; --r, p += 128) {
            _mm_prefetch(p + 4096, _MM_HINT_T0);
            _mm_prefetch(p + 4096 + 64, _MM_HINT_T0);
            for (int k = 0; k < 128; k += 32)
                lanes = _mm256_sub_epi8(
                    lanes, _mm256_cmpeq_epi8(
                               _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + k)), nl));
        }
        const __m256i sums = _mm256_sad_epu8(lanes, _mm256_setzero_si256());
        n += static_cast<std::uint64_t>(
            _mm256_extract_epi64(sums, 0) + _mm256_extract_epi64(sums, 1) +
            _mm256_extract_epi64(sums, 2) + _mm256_extract_epi64(sums, 3));
    }
    return n + count_plain(p, end);
}
#endif

std::uint64_t (*count)(const char *, const char *) = count_plain; // set in main

alignas(64) char in[1 << 20];

std::uint64_t by_read()
{
    std::size_t piece = 128 << 10;
    struct stat st;
    if (fstat(0, &st) == 0 && S_ISFIFO(st.st_mode)) {
        int got = fcntl(0, F_SETPIPE_SZ, 1 << 20);
        if (got > 0 && static_cast<std::size_t>(got) <= sizeof in)
            piece = static_cast<std::size_t>(got);
    }
    std::uint64_t n = 0;
    for (;;) {
        ssize_t got = read(0, in, piece);
        if (got < 0)
            die("read");
        if (got == 0)
            return n;
        n += count(in, in + got);
    }
}

std::uint64_t by_map()
{
    constexpr off_t window = 2 << 20;
    struct stat st;
    if (fstat(0, &st) != 0)
        die("fstat");
    if (!S_ISREG(st.st_mode))
        die("standard input is no regular file", EINVAL);
    std::uint64_t n = 0;
    for (off_t at = 0; at < st.st_size; at += window) {
        auto len = static_cast<std::size_t>(st.st_size - at < window ? st.st_size - at : window);
        void *m = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, 0, at);
        if (m == MAP_FAILED)
            die("mmap");
        n += count(static_cast<const char *>(m), static_cast<const char *>(m) + len);
        if (munmap(m, len) != 0)
            die("munmap");
    }
    return n;
}

#endif

constexpr std::size_t piece = 64 * 1024;
char buf[piece];
std::size_t have = 0; // bytes in buf
std::size_t at = 0;   // first byte not used yet
int pack = -1;
off_t unread = 0; // bytes of the pack not read yet

// Makes at least `want` bytes stand at buf + at, unless the pack ends first.
void fill(std::size_t want)
{
    if (have - at >= want)
        return;
    std::memmove(buf, buf + at, have - at);
    have -= at;
    at = 0;
    while (have < want && unread > 0) {
        const auto ask = static_cast<std::size_t>(std::min<off_t>(piece - have, unread));
        const ssize_t n = read(pack, buf + have, ask);
        if (n <= 0)
            die("PACK");
        have += static_cast<std::size_t>(n);
        unread -= n;
    }
}

// Appends every entry of the pack (opened already) to its file in the working directory.
int append()
{
    int status = 0;
    for (;;) {
        fill(300); // a header: a decimal size and a name of at most 255 bytes
        if (at == have)
            return status;
        char *head = buf + at;
        auto *nl = static_cast<char *>(std::memchr(head, '\n', have - at));
        if (!nl)
            die("PACK: no header", EINVAL);
        *nl = '\0';
        char *name = nullptr;
        const unsigned long size = std::strtoul(head, &name, 10);
        if (*name++ != ' ' || size > piece / 2 || nl - name >= 256)
            die("PACK: bad header", EINVAL);
        char copy[256]; // filling the buffer for the entry may move the name
        std::memcpy(copy, name, static_cast<std::size_t>(nl - name) + 1);
        at = static_cast<std::size_t>(nl + 1 - buf);
        fill(size);
        if (have - at < size)
            die("PACK: cut short", EINVAL);
        if (copy[0] == '\0') {
            if (write(2, buf + at, size) != static_cast<ssize_t>(size))
                die("write to standard error");
            status = 1;
        } else {
            const int fd = open(copy, O_WRONLY | O_APPEND | O_CREAT, 0666);
            bool ok = fd >= 0 && write(fd, buf + at, size) == static_cast<ssize_t>(size);
            if (fd >= 0 && close(fd) != 0)
                ok = false;
            if (!ok) {
                std::fprintf(stderr, "%s: %s\n", copy, std::strerror(errno));
                status = 1;
            }
        }
        at += size;
    }
}

void open_pack(const char *path, const char *dir)
{
    struct stat st;
    pack = open(path, O_RDONLY);
    if (pack < 0 || fstat(pack, &st) != 0)
        die(path);
    unread = st.st_size;
    if (chdir(dir) != 0)
        die(dir);
}

} // namespace

int main(int argc, char **argv)
{
#if defined(FLOOR_APPEND_ONLY)
    if (argc != 3) {
        std::fputs("usage: floor_append DIR PACK\n", stderr);
        return 2;
    }
    open_pack(argv[2], argv[1]);
    return append();
#else
    if (argc != 4 || (std::strcmp(argv[1], "read") != 0 && std::strcmp(argv[1], "map") != 0)) {
        std::fputs("usage: floor_scan map|read DIR PACK < FILE\n", stderr);
        return 2;
    }
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
        count = count_avx2;
#endif
    const std::uint64_t n = argv[1][0] == 'r' ? by_read() : by_map();
    open_pack(argv[3], argv[2]);
    const int status = append();
    std::printf("%llu\n", static_cast<unsigned long long>(n));
    return status;
#endif
}
