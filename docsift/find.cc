// The inner loop of the scan: one pass that counts line feeds and stops where
// "* D" starts with a colon at marker_colon, the only places where a start
// marker can begin. Vector versions for x86-64, chosen once at start-up; a
// NEON one for little-endian arm64; a plain one everywhere else. Every byte compared is taken from
// `start`; the static_asserts by its definition hold the shape this search relies on.
#include <algorithm>
#include <cstring>

#include "find.h"
#include "scan.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(DOCSIFT_NEON)
#include <arm_neon.h>
#endif

namespace {

// Where a start marker may begin: its first three bytes and its colon.
inline bool candidate(const char *p)
{
    return p[0] == start[0] && p[1] == start[1] && p[2] == start[2] &&
           p[marker_colon] == start[marker_colon];
}

} // namespace

// Each search reads the marker_colon bytes after every place it tests: the
// caller's bytes reach that far past limit.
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
            lanes = _mm_sub_epi8(
                lanes, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), nl));
        __m128i sums = _mm_sad_epu8(lanes, zero);
        n += _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
    }
#elif defined(DOCSIFT_NEON)
    // The same with NEON: at most 255 per lane, 16 lanes sum to under 2^16.
    const uint8x16_t nl = vdupq_n_u8('\n');
    while (end - p >= 16) {
        uint8x16_t lanes = vdupq_n_u8(0);
        for (int i = 0; i < 255 && end - p >= 16; ++i, p += 16)
            lanes =
                vsubq_u8(lanes, vceqq_u8(vld1q_u8(reinterpret_cast<const std::uint8_t *>(p)), nl));
        n += vaddlvq_u8(lanes);
    }
#endif
    for (; p < end; ++p)
        n += *p == '\n';
    return n;
}

#if defined(__x86_64__)

const char *find_sse2(const char *p, const char *limit, std::int64_t *lines)
{
    const __m128i b0 = _mm_set1_epi8(start[0]);
    const __m128i b1 = _mm_set1_epi8(start[1]);
    const __m128i b2 = _mm_set1_epi8(start[2]);
    const __m128i colon = _mm_set1_epi8(start[marker_colon]);
    const char *from = p; // line feeds from here on are not counted yet
    for (; limit - p >= 16; p += 16) {
        __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
        __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2));
        __m128i vc = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + marker_colon));
        __m128i c = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(v0, b0), _mm_cmpeq_epi8(v1, b1)),
                                  _mm_and_si128(_mm_cmpeq_epi8(v2, b2), _mm_cmpeq_epi8(vc, colon)));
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

namespace {

AVX2 inline __m256i load(const char *at)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
}

// The bytes from `at` that are a colon with a '*' marker_colon bytes before.
AVX2 inline __m256i pairs(__m256i colon, __m256i star, const char *at)
{
    return _mm256_and_si256(_mm256_cmpeq_epi8(load(at), colon),
                            _mm256_cmpeq_epi8(load(at - marker_colon), star));
}

// The 32 places from p with the whole candidate test, as bits, and the line
// feeds among their bytes; the first `skip` of them left out.
struct step32 {
    std::uint32_t hit, lf;
};

AVX2 inline step32 step(const char *p, unsigned skip)
{
    const __m256i v0 = load(p);
    const __m256i c = _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpeq_epi8(v0, _mm256_set1_epi8(start[0])),
                         _mm256_cmpeq_epi8(load(p + 1), _mm256_set1_epi8(start[1]))),
        _mm256_and_si256(
            _mm256_cmpeq_epi8(load(p + 2), _mm256_set1_epi8(start[2])),
            _mm256_cmpeq_epi8(load(p + marker_colon), _mm256_set1_epi8(start[marker_colon]))));
    const std::uint32_t fresh = ~std::uint32_t{0} << skip;
    return {static_cast<std::uint32_t>(_mm256_movemask_epi8(c)) & fresh,
            static_cast<std::uint32_t>(
                _mm256_movemask_epi8(_mm256_cmpeq_epi8(v0, _mm256_set1_epi8('\n')))) &
                fresh};
}

// Adds the line feeds of a step before its first candidate, or all of them;
// returns that candidate's offset, or 32.
AVX2 inline unsigned settle(step32 s, std::int64_t *lines)
{
    if (s.hit == 0) {
        *lines += __builtin_popcount(s.lf);
        return 32;
    }
    auto at = static_cast<unsigned>(__builtin_ctz(s.hit));
    *lines += __builtin_popcount(s.lf & ((std::uint32_t{1} << at) - 1));
    return at;
}

// 32 bytes at a time with the whole candidate test; for short stretches.
AVX2 const char *find_avx2_short(const char *p, const char *limit, std::int64_t *lines)
{
    for (; limit - p >= 32; p += 32)
        if (unsigned at = settle(step(p, 0), lines); at < 32)
            return p + at;
    std::int64_t n = 0;
    for (; p < limit && !candidate(p); ++p)
        n += *p == '\n';
    *lines += n;
    return p;
}

// Line feeds in [p, q), where q - p <= 128 and the 128 bytes from p are
// readable: the last load, of a part of 32 bytes, stays within them.
AVX2 std::int64_t lf_before(const char *p, const char *q)
{
    const __m256i nl = _mm256_set1_epi8('\n');
    std::int64_t n = 0;
    for (; q - p >= 32; p += 32)
        n += __builtin_popcount(
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(load(p), nl))));
    if (q > p) {
        auto lf = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(load(p), nl)));
        n += __builtin_popcount(lf & ((std::uint32_t{1} << (q - p)) - 1));
    }
    return n;
}

// Line feeds in [q, p), where p - q <= marker_colon.
AVX2 std::int64_t lf_after(const char *q, const char *p)
{
    std::int64_t n = 0;
    for (; q < p; ++q)
        n += *q == '\n';
    return n;
}

} // namespace

// 128 bytes a round. A marker that starts at q has its '*' at q and its
// colon at q + marker_colon. Each round pairs its bytes with the bytes
// marker_colon before them, and a pair of that '*' and that ':' is rare even
// where both bytes are common (C headers: pointers, comment lines, labels,
// "::"): a round without one only counts its line feeds, summed per byte lane
// and folded into 64-bit sums every 63 rounds, before a lane can wrap. It
// takes no branch that depends on the text, so the rounds run at the speed
// of the loads, and it asks for the bytes a page on ahead (prefetch_ahead):
// the processor's own prefetch stops at the page, and a search that leaves
// its loop at every candidate and a run that writes entries between rounds
// set it back. In a round with pairs each is looked at in turn. So the
// round over [p, p + 128) settles the places q in
// [p - marker_colon, p + 128 - marker_colon).
// Between rounds (at the head of the outer loop) these hold:
//   - the line feeds before p are counted in *lines;
//   - every place before `settled` is settled: none of them begins a marker;
//   - p - settled <= marker_colon, so the places in [settled, p), which a
//     round cannot settle, all lie within the bytes that lf_after walks back;
//   - the marker_colon bytes before p are readable: the rounds start at
//     least that far into the stretch.
// (Everything here stays in AVX code: calling SSE code with the upper halves
// of the registers in use costs a state switch on every call.)
constexpr std::ptrdiff_t prefetch_ahead = 4096; // a prefetch past the input is harmless

AVX2 const char *find_avx2(const char *p, const char *limit, std::int64_t *lines)
{
    const __m256i star = _mm256_set1_epi8(start[0]);
    const __m256i colon = _mm256_set1_epi8(start[marker_colon]);
    const __m256i nl = _mm256_set1_epi8('\n');
    const __m256i zero = _mm256_setzero_si256();
    if (limit - p < 256)
        return find_avx2_short(p, limit, lines);
    // The first round starts on a cache line 32 to 95 bytes on, with the bytes
    // it pairs with behind it. The places before it are tested in steps of 32,
    // the last ending where the round starts and skipping the places that the
    // step before it has tested: no byte-by-byte loop on the way in, which a
    // search that starts again after each candidate would pay every time.
    {
        const auto skew = (reinterpret_cast<std::uintptr_t>(p) + 32) % 64;
        const char *first = p + 32 + (skew != 0 ? 64 - skew : 0);
        for (const char *from = p; from < first;) {
            const char *s = std::min(from, first - 32);
            if (unsigned at = settle(step(s, static_cast<unsigned>(from - s)), lines); at < 32)
                return s + at;
            from = s + 32;
        }
        p = first;
    }
    const char *settled = p;                      // every place before this is settled
    const char *const end = limit + marker_colon; // the bytes from p to end are readable
    while (end - p >= 128) {
        __m256i lanes = zero;
        auto rounds = std::min<std::ptrdiff_t>(63, (end - p) / 128);
        for (; rounds > 0; --rounds, p += 128) {
            _mm_prefetch(p + prefetch_ahead, _MM_HINT_T0);
            _mm_prefetch(p + prefetch_ahead + 64, _MM_HINT_T0);
            __m256i any = _mm256_or_si256(
                _mm256_or_si256(pairs(colon, star, p), pairs(colon, star, p + 32)),
                _mm256_or_si256(pairs(colon, star, p + 64), pairs(colon, star, p + 96)));
            if (!_mm256_testz_si256(any, any))
                break;
            lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(load(p), nl));
            lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(load(p + 32), nl));
            lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(load(p + 64), nl));
            lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(load(p + 96), nl));
        }
        __m256i sums = _mm256_sad_epu8(lanes, zero);
        *lines += _mm256_extract_epi64(sums, 0) + _mm256_extract_epi64(sums, 1) +
                  _mm256_extract_epi64(sums, 2) + _mm256_extract_epi64(sums, 3);
        if (rounds > 0) {
            // Line feeds are counted up to p here; the pairs, lowest first.
            for (int part = 0; part < 4; ++part) {
                auto bits = static_cast<std::uint32_t>(
                    _mm256_movemask_epi8(pairs(colon, star, p + 32 * part)));
                for (; bits != 0; bits &= bits - 1) {
                    const char *q = p + 32 * part + __builtin_ctz(bits) - marker_colon;
                    if (q < settled)
                        continue; // settled before the rounds began
                    if (candidate(q)) {
                        if (q < p)
                            *lines -= lf_after(q, p);
                        else
                            *lines += lf_before(p, q);
                        return q;
                    }
                }
            }
            *lines += lf_before(p, p + 128);
            p += 128;
        }
        settled = p - marker_colon;
    }
    // The rounds have counted line feeds up to p and settled up to p - marker_colon.
    *lines -= lf_after(settled, p);
    return find_avx2_short(settled, limit, lines);
}

#undef AVX2

const find_fn find_marker = cpu_runs_avx2() != 0 ? find_avx2 : find_sse2;

#elif defined(DOCSIFT_NEON)

// find_sse2's loop in NEON: per 16 places four loads, four compares, three
// ands and one test, where the plain loop spends a load, two compares and
// two branches on every byte; the line feeds are counted afterwards, by
// count_lf's vector loop.
const char *find_neon(const char *p, const char *limit, std::int64_t *lines)
{
    const uint8x16_t b0 = vdupq_n_u8(static_cast<std::uint8_t>(start[0]));
    const uint8x16_t b1 = vdupq_n_u8(static_cast<std::uint8_t>(start[1]));
    const uint8x16_t b2 = vdupq_n_u8(static_cast<std::uint8_t>(start[2]));
    const uint8x16_t colon = vdupq_n_u8(static_cast<std::uint8_t>(start[marker_colon]));
    const char *from = p; // line feeds from here on are not counted yet
    auto at = [](const char *q) { return vld1q_u8(reinterpret_cast<const std::uint8_t *>(q)); };
    for (; limit - p >= 16; p += 16) {
        uint8x16_t c =
            vandq_u8(vandq_u8(vceqq_u8(at(p), b0), vceqq_u8(at(p + 1), b1)),
                     vandq_u8(vceqq_u8(at(p + 2), b2), vceqq_u8(at(p + marker_colon), colon)));
        if (vmaxvq_u8(c) != 0) {
            // Lane i is byte i of the two halves, lowest first (little-endian).
            std::uint64_t lo = vgetq_lane_u64(vreinterpretq_u64_u8(c), 0);
            std::uint64_t hi = vgetq_lane_u64(vreinterpretq_u64_u8(c), 1);
            const char *q = p + (lo != 0 ? __builtin_ctzll(lo) / 8 : 8 + __builtin_ctzll(hi) / 8);
            *lines += count_lf(from, q);
            return q;
        }
    }
    *lines += count_lf(from, p);
    return find_scalar(p, limit, lines);
}

const find_fn find_marker = find_neon;

#else

const find_fn find_marker = find_scalar;

#endif
