// floor_count read|map < FILE
//
// What counting the line feeds of standard input costs at the least, the two ways docsift can
// take its bytes, and prints the count as wc -l does:
//   read  read(2) into one 128 KiB buffer; a pipe is first widened to 1 MiB (F_SETPIPE_SZ) and
//         read in pieces of that size;
//   map   a regular file mapped read-only in 2 MiB windows, each unmapped after its count.
// The count is an AVX2 compare and sum where the processor has it, a plain loop otherwise.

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

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "floor_count: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

std::uint64_t count_plain(const char *p, const char *end)
{
    std::uint64_t n = 0;
    for (; p < end; ++p)
        n += *p == '\n';
    return n;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::uint64_t count_avx2(const char *p, const char *end)
{
    const __m256i nl = _mm256_set1_epi8('\n');
    const __m256i zero = _mm256_setzero_si256();
    std::uint64_t n = 0;
    while (end - p >= 32) {
        __m256i lanes = zero;
        for (int i = 0; i < 255 && end - p >= 32; ++i, p += 32)
            lanes = _mm256_sub_epi8(
                lanes,
                _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), nl));
        __m256i sums = _mm256_sad_epu8(lanes, zero);
        n += static_cast<std::uint64_t>(
            _mm256_extract_epi64(sums, 0) + _mm256_extract_epi64(sums, 1) +
            _mm256_extract_epi64(sums, 2) + _mm256_extract_epi64(sums, 3));
    }
    return n + count_plain(p, end);
}

#endif

std::uint64_t (*count)(const char *, const char *) = count_plain; // set in main

alignas(64) char buf[1 << 20];

std::uint64_t by_read()
{
    std::size_t piece = 128 << 10;
    struct stat st;
    if (fstat(0, &st) == 0 && S_ISFIFO(st.st_mode)) {
        int got = fcntl(0, F_SETPIPE_SZ, 1 << 20);
        if (got > 0 && static_cast<std::size_t>(got) <= sizeof buf)
            piece = static_cast<std::size_t>(got);
    }
    std::uint64_t n = 0;
    for (;;) {
        ssize_t got = read(0, buf, piece);
        if (got < 0)
            die("read");
        if (got == 0)
            return n;
        n += count(buf, buf + got);
    }
}

std::uint64_t by_map()
{
    constexpr off_t window = 2 << 20;
    struct stat st;
    if (fstat(0, &st) != 0)
        die("fstat");
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        die("standard input is no regular file");
    }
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

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || (std::strcmp(argv[1], "read") != 0 && std::strcmp(argv[1], "map") != 0)) {
        std::fputs("usage: floor_count read|map < FILE\n", stderr);
        return 2;
    }
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        count = count_avx2;
#endif
    std::uint64_t n = argv[1][0] == 'r' ? by_read() : by_map();
    std::printf("%llu\n", static_cast<unsigned long long>(n));
    return 0;
}
