// The inner loop of the scan: one pass that counts line feeds and stops where
// "* D" starts, the only places where a start marker can begin. Vector
// versions for x86-64, chosen once at start-up; a plain one everywhere else.
#include <cstring>

#include "docsift.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

inline bool candidate(const char *p)
{
    return p[0] == '*' && p[1] == ' ' && p[2] == 'D';
}

} // namespace

const char *find_scalar(const char *p, const char *limit, std::int64_t *lines)
{
    std::int64_t n = 0;
    for (; p < limit; ++p) {
        if (candidate(p))
            break;
        n += *p == '\n';
    }
    *lines += n;
    return p;
}

std::int64_t count_lf(const char *p, const char *end)
{
    std::int64_t n = 0;
#if defined(__x86_64__)
    const __m128i nl = _mm_set1_epi8('\n');
    for (; end - p >= 16; p += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        n += __builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl))));
    }
#endif
    for (; p < end; ++p)
        n += *p == '\n';
    return n;
}

#if defined(__x86_64__)

const char *find_sse2(const char *p, const char *limit, std::int64_t *lines)
{
    const __m128i star = _mm_set1_epi8('*');
    const __m128i blank = _mm_set1_epi8(' ');
    const __m128i d = _mm_set1_epi8('D');
    const __m128i nl = _mm_set1_epi8('\n');
    std::int64_t n = 0;
    for (; limit - p >= 16; p += 16) {
        __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
        __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2));
        __m128i c = _mm_and_si128(_mm_cmpeq_epi8(v0, star),
                                  _mm_and_si128(_mm_cmpeq_epi8(v1, blank), _mm_cmpeq_epi8(v2, d)));
        auto lf = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v0, nl)));
        auto hit = static_cast<unsigned>(_mm_movemask_epi8(c));
        if (hit != 0) {
            unsigned at = static_cast<unsigned>(__builtin_ctz(hit));
            *lines += n + __builtin_popcount(lf & ((1u << at) - 1));
            return p + at;
        }
        n += __builtin_popcount(lf);
    }
    *lines += n;
    return find_scalar(p, limit, lines);
}

#define AVX2 __attribute__((target("avx2,popcnt,bmi")))

AVX2 static inline __m256i load(const char *at)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
}

AVX2 const char *find_avx2(const char *p, const char *limit,
                                                                  std::int64_t *lines)
{
    const __m256i star = _mm256_set1_epi8('*');
    const __m256i blank = _mm256_set1_epi8(' ');
    const __m256i d = _mm256_set1_epi8('D');
    const __m256i nl = _mm256_set1_epi8('\n');
    std::int64_t n = 0;
    for (; limit - p >= 64; p += 64) {
        __m256i a0 = load(p), a1 = load(p + 1), a2 = load(p + 2);
        __m256i b0 = load(p + 32), b1 = load(p + 33), b2 = load(p + 34);
        __m256i ca = _mm256_and_si256(_mm256_cmpeq_epi8(a0, star),
                                      _mm256_and_si256(_mm256_cmpeq_epi8(a1, blank),
                                                       _mm256_cmpeq_epi8(a2, d)));
        __m256i cb = _mm256_and_si256(_mm256_cmpeq_epi8(b0, star),
                                      _mm256_and_si256(_mm256_cmpeq_epi8(b1, blank),
                                                       _mm256_cmpeq_epi8(b2, d)));
        auto lf = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a0, nl))) |
                  static_cast<std::uint64_t>(static_cast<std::uint32_t>(
                      _mm256_movemask_epi8(_mm256_cmpeq_epi8(b0, nl))))
                      << 32;
        auto hit = static_cast<std::uint32_t>(_mm256_movemask_epi8(ca)) |
                   static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(cb)))
                       << 32;
        if (hit != 0) {
            auto at = static_cast<unsigned>(__builtin_ctzll(hit));
            *lines += n + __builtin_popcountll(lf & ((std::uint64_t{1} << at) - 1));
            return p + at;
        }
        n += __builtin_popcountll(lf);
    }
    *lines += n;
    return find_sse2(p, limit, lines);
}

bool have_avx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

find_fn find_marker = have_avx2() ? find_avx2 : find_sse2;

#else

find_fn find_marker = find_scalar;

#endif
