// docsift: the description extractor, in rooms: input.cc (how the bytes
// arrive), scan.cc (the matcher, and the program-wide state it keeps for the
// entry writer), find.cc and cpu.c (the search), entry.cc (block to name and
// entry, and the one append), report.cc (how a failure is told), main.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr std::string_view start = "* Description:"; // opens a block
inline constexpr std::string_view stend = "{";              // closes a block

// What the scan and the search take for granted about the markers (scan.cc
// says why the asterisk matters).
static_assert(start[0] == '*' && start.find('*', 1) == std::string_view::npos,
              "the scan works out the matcher's state from the nearest earlier '*', which "
              "holds only while the start marker has one '*', at its start");
static_assert(start.find('\n') == std::string_view::npos,
              "the scan steps over the bytes of a found start marker without counting them");
static_assert(stend.size() == 1, "the scan ends a block at the first byte equal to stend[0]");

// Offset of the start marker's last byte, its colon. The search tests a place
// by the marker's bytes 0, 1 and 2 and this one, and keys its widest loop on
// the colon, a rare byte in source text.
inline constexpr std::size_t marker_colon = start.size() - 1;
static_assert(marker_colon > 2 && start[marker_colon] == ':',
              "the search compares the start marker's first three bytes and a last byte ':'");

// The collection buffer: a block of at most buf_size - 1 bytes and its NUL.
inline constexpr std::size_t buf_size = 2000;
extern char buf[buf_size];

// 1-based number of the input line being read; 64 bits so it never wraps.
extern std::int64_t line_count;
// The source name (second argument), or nullptr when none was given.
extern const char *dfile;
// Exit status of the run: set to 1 when an entry is lost or input fails.
extern int status;

// Scanner state carried from one read block to the next.
struct scan_state {
    void (*on_block)(char *block); // a complete block, NUL-terminated in buf
    void (*on_too_long)();         // a block that did not fit in buf, dropped
    std::size_t match;             // seeking: bytes of start matched so far
    std::size_t fill;              // collecting: bytes of the block so far
    bool collecting;
    // Called, when set, as a start marker completes, with line_count at the
    // marker's line; doccheck learns there where blocks begin. docsift and
    // scan_begin leave it null.
    void (*on_start)() = nullptr;
};

// Sets up a scan at line 1 in the seeking state.
void scan_begin(scan_state *s, void (*on_block)(char *), void (*on_too_long)());
// Scans the next n bytes of the input. Blocks reach on_block in input order,
// with line_count at the line of their "{".
void scan_feed(scan_state *s, const char *p, std::size_t n);
// How scan_fd takes its bytes. The defaults are docsift's own; the tests and
// the fuzzer set small sizes to put read and window edges everywhere.
struct input_plan {
    std::size_t chunk = 0;             // bytes per read (0: 128 KiB; a pipe's size)
    std::size_t window = 2 << 20;      // bytes per mapped window, in whole pages
    std::uint64_t map_min = 256 << 10; // map a regular file when this much is left
};
// Scans fd from its current offset to its end into s. A regular file with at
// least plan.map_min bytes left is scanned through read-only mappings of one
// window at a time, then read on from where its size said it ended; if a
// window cannot be mapped, reading goes on from there. Anything else is read,
// a pipe after widening it. The offset is left at the end of what was
// scanned. Returns 0, or -1 with errno set when a read fails; a page of a
// window that the file no longer holds (it shrank) is such a failure, with
// EIO. A block still open at a failure is dropped; after a failure the
// offset is unspecified. Not reentrant: the SIGBUS guard of the mapped
// windows keeps the window in process-wide state (inside input.cc), so one
// scan_fd runs at a time in a process, and it replaces the SIGBUS action
// while it maps.
int scan_fd(scan_state *s, int fd, const input_plan &plan);
// scan_fd with blocks going to make_desc.
int scan_input(int fd, const input_plan &plan = {});

// The one way docsift reports a failure: a printf-style line on standard
// error, and the run's exit status becomes 1.
[[gnu::format(printf, 1, 2)]] void report(const char *format, ...);
// Reports that the block ending on the current line is lost:
// "[SOURCE: ]line N: WHAT", then ": " and the description of err unless err is 0.
void report_block(const char *what, int err = 0);

// Search for the next place in [p, limit) where a start marker may begin
// ("* D" with a ':' where the marker's colon would be), adding the line feeds
// before it to *lines; returns limit when there is none. Every place where a
// whole marker begins is found. The marker_colon bytes after each position
// must be readable.
using find_fn = const char *(*)(const char *p, const char *limit, std::int64_t *lines);
const char *find_scalar(const char *p, const char *limit, std::int64_t *lines);
#if defined(__aarch64__) && defined(__ARM_NEON) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define DOCSIFT_NEON 1
const char *find_neon(const char *p, const char *limit, std::int64_t *lines);
#endif
#if defined(__x86_64__)
const char *find_sse2(const char *p, const char *limit, std::int64_t *lines);
const char *find_avx2(const char *p, const char *limit, std::int64_t *lines);
bool have_avx2();                   // and the popcnt and bmi instructions find_avx2 uses
extern "C" int cpu_runs_avx2(void); // the same, from glibc's answers (cpu.c)
#endif
extern find_fn find_marker; // the fastest one this processor runs
// Number of line feeds in [p, end).
std::int64_t count_lf(const char *p, const char *end);

// The name buffer: a function name of at most name_size - 1 bytes and its NUL.
inline constexpr std::size_t name_size = 100;

// Why a description block names no entry file.
enum class block_fault {
    none,
    no_public,     // the block holds no "public"
    no_name,       // no "(" after it, no blank or line feed before that "(", or an empty name
    slash_in_name, // the name holds a '/'
    name_too_long, // the name does not fit the name buffer
};

// A description block split at its first "public": the description before
// it, the declaration after it, and the function name, the bytes of the
// declaration between the blank or line feed nearest before its first "("
// and that "(". The views point into the block; those not found are empty.
struct block_parts {
    std::string_view desc;
    std::string_view decl;
    std::string_view name;
    block_fault fault = block_fault::none;
};
// Splits a NUL-terminated block by that rule; changes nothing.
block_parts split_block(const char *block);

// Appends the entry for one NUL-terminated block to the entry file of the
// function it describes. Ends the description text in place with a NUL over
// the "p" of "public".
void make_desc(char *block);
