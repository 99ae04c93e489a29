// floor_scan map|read DIR PACK < FILE   floor_append DIR PACK
// floor_regen [--remove] OUT EFUN_PACK LFUN_PACK
//
// The least that a whole docsift run costs on one thread, in one process: one pass over
// standard input that counts its line feeds (printed as wc -l does), and the run's entries, each
// appended to its file in DIR with one open(O_WRONLY|O_APPEND|O_CREAT), one write and one close.
// `map` maps a regular file read-only in 2 MiB windows, each unmapped after its count, and after
// each window writes the entries whose blocks end in it, since docsift writes each entry when its
// block ends; `read` reads 128 KiB at a time, a pipe widened to 1 MiB (F_SETPIPE_SZ) in pieces of
// that size, and writes the entries after its pass. floor_append, built from this file too, only
// appends. floor_regen, built from this file and floor_walk.cc, is the least a whole regeneration
// costs: per source of the two packs, it reads the source and writes its entries into the section
// under DOCBIND_ROOT_BASE "/doc"; then it writes floor_walk's document of both sections. With
// --remove it first unlinks every entry of both sections but README, one unlink each: a repeat
// regeneration must dispose of the previous generation's entry files.
//
// PACK holds the entries ready made, in the order docsift appends them: a line
// "<size> <end> <name>\n" and then exactly <size> bytes, where <end> is the input offset just
// past the block's "{". An empty name stands for a line that docsift writes on standard error, a
// report of a block it drops; the run then ends with status 1, as docsift's does. A record of size
// 0 names a source for floor_regen to read. PACK is read in 64 KiB pieces and never past its size,
// so a pack of up to 64 KiB costs one read.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(FLOOR_REGEN)
#include "floor_walk.h"
#endif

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

std::uint64_t (*count)(const char *, const char *) = count_plain; // set by pick_count

void pick_count()
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
        count = count_avx2;
#endif
}

alignas(64) char in[1 << 20];

#if !defined(FLOOR_REGEN)
void replay(std::uint64_t upto);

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
    for (off_t off = 0; off < st.st_size; off += window) {
        auto len = static_cast<std::size_t>(st.st_size - off < window ? st.st_size - off : window);
        void *m = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, 0, off);
        if (m == MAP_FAILED)
            die("mmap");
        n += count(static_cast<const char *>(m), static_cast<const char *>(m) + len);
        if (munmap(m, len) != 0)
            die("munmap");
        replay(static_cast<std::uint64_t>(off) + len);
    }
    return n;
}
#endif

#endif

constexpr std::size_t piece = 64 * 1024;
char buf[piece];
std::size_t have = 0; // bytes in buf
std::size_t at = 0;   // first byte not used yet
int pack = -1;
off_t unread = 0; // bytes of the pack not read yet
int dir = -1;     // where the entries go
int status = 0;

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

#if defined(FLOOR_REGEN)
void remove_entries(const char *path)
{
    DIR *d = opendir(path);
    if (!d)
        die(path);
    while (const dirent *e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..") ||
            !std::strcmp(e->d_name, "README"))
            continue;
        if (unlinkat(dirfd(d), e->d_name, 0) != 0)
            die(e->d_name);
    }
    closedir(d);
}

std::uint64_t lines = 0; // of every source: the least a scan of them costs

void read_source(const char *path)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        die(path);
    for (;;) {
        const ssize_t n = read(fd, in, sizeof in);
        if (n < 0)
            die(path);
        if (n == 0)
            break;
        lines += count(in, in + n);
    }
    if (close(fd) != 0)
        die(path);
}
#endif

// Replays the records of the pack (opened already) in order, up to the first whose block ends
// past input offset `upto`: each entry appended to its file in `dir`.
void replay(std::uint64_t upto)
{
    for (;;) {
        fill(320); // a header: two decimal numbers and a name of at most 255 bytes
        if (at == have)
            return;
        const char *head = buf + at;
        const auto *nl = static_cast<const char *>(std::memchr(head, '\n', have - at));
        if (!nl)
            die("PACK: no header", EINVAL);
        char *p = nullptr;
        const unsigned long size = std::strtoul(head, &p, 10);
        const unsigned long long end = *p == ' ' ? std::strtoull(p + 1, &p, 10) : 0;
        if (*p != ' ' || size > piece / 2 || nl - p > 256)
            die("PACK: bad header", EINVAL);
        if (end > upto)
            return;
        char name[256]; // filling the buffer for the entry may move the header
        std::memcpy(name, p + 1, static_cast<std::size_t>(nl - p - 1));
        name[nl - p - 1] = '\0';
        at = static_cast<std::size_t>(nl + 1 - buf);
        fill(size);
        if (have - at < size)
            die("PACK: cut short", EINVAL);
        if (size == 0) {
#if defined(FLOOR_REGEN)
            read_source(name);
#else
            die("PACK: a source, which only floor_regen reads", EINVAL);
#endif
        } else if (name[0] == '\0') {
            if (write(2, buf + at, size) != static_cast<ssize_t>(size))
                die("write to standard error");
            status = 1;
        } else {
            const int fd = openat(dir, name, O_WRONLY | O_APPEND | O_CREAT, 0666);
            bool ok = fd >= 0 && write(fd, buf + at, size) == static_cast<ssize_t>(size);
            if (fd >= 0 && close(fd) != 0)
                ok = false;
            if (!ok) {
                std::fprintf(stderr, "%s: %s\n", name, std::strerror(errno));
                status = 1;
            }
        }
        at += size;
    }
}

void open_pack(const char *path, const char *dir_path)
{
    struct stat st;
    if ((pack >= 0 && close(pack) != 0) || (dir >= 0 && close(dir) != 0))
        die("close");
    pack = open(path, O_RDONLY);
    if (pack < 0 || fstat(pack, &st) != 0)
        die(path);
    unread = st.st_size;
    have = at = 0;
    dir = open(dir_path, O_RDONLY | O_DIRECTORY);
    if (dir < 0)
        die(dir_path);
}

constexpr auto all = ~std::uint64_t{0};

} // namespace

int main(int argc, char **argv)
{
#if defined(FLOOR_APPEND_ONLY)
    if (argc != 3) {
        std::fputs("usage: floor_append DIR PACK\n", stderr);
        return 2;
    }
    open_pack(argv[2], argv[1]);
    replay(all);
    return status;
#elif defined(FLOOR_REGEN)
    const bool remove = argc > 1 && !std::strcmp(argv[1], "--remove");
    if (argc != 4 + remove) {
        std::fputs("usage: floor_regen [--remove] OUT_FILE EFUN_PACK LFUN_PACK\n", stderr);
        return 2;
    }
    argv += remove;
    if (remove) {
        remove_entries(DOCBIND_ROOT_BASE "/doc/efun");
        remove_entries(DOCBIND_ROOT_BASE "/doc/lfun");
    }
    pick_count();
    open_pack(argv[2], DOCBIND_ROOT_BASE "/doc/efun");
    replay(all);
    open_pack(argv[3], DOCBIND_ROOT_BASE "/doc/lfun");
    replay(all);
    write_document(argv[1]);
    return status;
#else
    if (argc != 4 || (std::strcmp(argv[1], "read") != 0 && std::strcmp(argv[1], "map") != 0)) {
        std::fputs("usage: floor_scan map|read DIR PACK < FILE\n", stderr);
        return 2;
    }
    pick_count();
    open_pack(argv[3], argv[2]);
    const std::uint64_t n = argv[1][0] == 'r' ? by_read() : by_map();
    replay(all);
    std::printf("%llu\n", static_cast<unsigned long long>(n));
    return status;
#endif
}
