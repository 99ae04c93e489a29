// The inner loop of the scan: one pass that counts line feeds and stops where
// "* D" starts, the only places where a start marker can begin. Vector
// versions for x86-64, chosen once at start-up; a plain one everywhere else.
#include <cstring>

#include "docsift.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Where a start marker may begin: its first three bytes and its colon.
inline bool candidate(const char *p)
{
    return p[0] == '*' && p[1] == ' ' && p[2] == 'D' && p[13] == ':';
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
    // Line feeds summed per byte lane, folded every 255 vectors.
    const __m128i nl = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    while (end - p >= 16) {
        __m128i lanes = zero;
        for (int i = 0; i < 255 && end - p >= 16; ++i, p += 16)
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), nl));
        __m128i sums = _mm_sad_epu8(lanes, zero);
        n += _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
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
    const __m128i colon = _mm_set1_epi8(':');
    const char *from = p; // line feeds from here on are not counted yet
    for (; limit - p >= 16; p += 16) {
        __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
        __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2));
        __m128i v13 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 13));
        __m128i c = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(v0, star), _mm_cmpeq_epi8(v1, blank)),
                                  _mm_and_si128(_mm_cmpeq_epi8(v2, d), _mm_cmpeq_epi8(v13, colon)));
        auto hit = static_cast<unsigned>(_mm_movemask_epi8(c));
        if (hit != 0) {
            const char *q = p + __builtin_ctz(hit);
            *lines += count_lf(from, q);
            return q;
        }
    }
    *lines += count_lf(from, p);
    return find_scalar(p, limit, lines);
}

#define AVX2 __attribute__((target("avx2,popcnt,bmi")))

AVX2 static inline __m256i load(const char *at)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
}

// 32 bytes at a time with the whole "* D" test; for short stretches.
AVX2 static const char *find_avx2_short(const char *p, const char *limit, std::int64_t *lines)
{
    const __m256i star = _mm256_set1_epi8('*');
    const __m256i blank = _mm256_set1_epi8(' ');
    const __m256i d = _mm256_set1_epi8('D');
    const __m256i colon = _mm256_set1_epi8(':');
    const __m256i nl = _mm256_set1_epi8('\n');
    std::int64_t n = 0;
    for (; limit - p >= 32; p += 32) {
        __m256i v0 = load(p);
        __m256i c = _mm256_and_si256(
            _mm256_and_si256(_mm256_cmpeq_epi8(v0, star), _mm256_cmpeq_epi8(load(p + 1), blank)),
            _mm256_and_si256(_mm256_cmpeq_epi8(load(p + 2), d), _mm256_cmpeq_epi8(load(p + 13), colon)));
        auto lf = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v0, nl)));
        auto hit = static_cast<std::uint32_t>(_mm256_movemask_epi8(c));
        if (hit != 0) {
            auto at = static_cast<unsigned>(__builtin_ctz(hit));
            *lines += n + __builtin_popcount(lf & ((std::uint32_t{1} << at) - 1));
            return p + at;
        }
        n += __builtin_popcount(lf);
    }
    for (; p < limit && !candidate(p); ++p)
        n += *p == '\n';
    *lines += n;
    return p;
}

// 128 bytes a round. Line feeds are summed per byte lane and folded into
// 64-bit sums every 63 rounds, before a lane can wrap. A round that may hold
// a candidate goes to the short search, which also counts its line feeds.
// (Everything here stays in AVX code: calling SSE code with the upper halves
// of the registers in use costs a state switch on every call.)
AVX2 const char *find_avx2(const char *p, const char *limit, std::int64_t *lines)
{
    const __m256i star = _mm256_set1_epi8('*');
    const __m256i d = _mm256_set1_epi8('D');
    const __m256i colon = _mm256_set1_epi8(':');
    const __m256i nl = _mm256_set1_epi8('\n');
    const __m256i zero = _mm256_setzero_si256();
    while (limit - p >= 128) {
        __m256i lanes = zero;
        bool maybe = false;
        for (int round = 0; round < 63 && limit - p >= 128; ++round, p += 128) {
            __m256i v0 = load(p), v1 = load(p + 32), v2 = load(p + 64), v3 = load(p + 96);
            // A marker needs a '*' here, a 'D' two bytes on and a ':' at
            // its end; the blank is checked by the short search.
            __m256i c0 = _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(v0, star), _mm256_cmpeq_epi8(load(p + 2), d)),
                                           _mm256_cmpeq_epi8(load(p + 13), colon));
            __m256i c1 = _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(v1, star), _mm256_cmpeq_epi8(load(p + 34), d)),
                                           _mm256_cmpeq_epi8(load(p + 45), colon));
            __m256i c2 = _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(v2, star), _mm256_cmpeq_epi8(load(p + 66), d)),
                                           _mm256_cmpeq_epi8(load(p + 77), colon));
            __m256i c3 = _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(v3, star), _mm256_cmpeq_epi8(load(p + 98), d)),
                                           _mm256_cmpeq_epi8(load(p + 109), colon));
            __m256i any = _mm256_or_si256(_mm256_or_si256(c0, c1), _mm256_or_si256(c2, c3));
            if (!_mm256_testz_si256(any, any)) {
                maybe = true;
                break;
            }
            lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(v0, nl));
            lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(v1, nl));
            lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(v2, nl));
            lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(v3, nl));
        }
        __m256i sums = _mm256_sad_epu8(lanes, zero);
        *lines += _mm256_extract_epi64(sums, 0) + _mm256_extract_epi64(sums, 1) +
                  _mm256_extract_epi64(sums, 2) + _mm256_extract_epi64(sums, 3);
        if (maybe) {
            const char *round_end = p + 128;
            const char *q = find_avx2_short(p, round_end, lines);
            if (q < round_end)
                return q;
            p = round_end;
        }
    }
    return find_avx2_short(p, limit, lines);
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
