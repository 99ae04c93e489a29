// The search of the scan (find.cc, cpu.c): where a start marker may begin,
// and the line feeds on the way there.
#pragma once

#include <cstdint>

// First place in [p, limit) that may begin a start marker (every one that
// does is found), or limit; adds the line feeds before it to *lines.
using find_fn = const char *(*)(const char *p, const char *limit, std::int64_t *lines);
const char *find_scalar(const char *p, const char *limit, std::int64_t *lines);
#if defined(__aarch64__) && defined(__ARM_NEON) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define DOCSIFT_NEON 1
const char *find_neon(const char *p, const char *limit, std::int64_t *lines);
#endif
#if defined(__x86_64__)
const char *find_sse2(const char *p, const char *limit, std::int64_t *lines);
const char *find_avx2(const char *p, const char *limit, std::int64_t *lines);
#endif
// Whether this processor runs find_avx2 (0 on any but x86-64), from glibc's answers.
extern "C" int cpu_runs_avx2(void);
// The fastest search this processor runs, chosen once at start-up.
extern const find_fn find_marker;
// Number of line feeds in [p, end).
std::int64_t count_lf(const char *p, const char *end);
