// The source scanner (scan.cc) and how its bytes arrive (input.cc). One
// scan_state is one scan, with all of its state; a process may run many.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "find.h"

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

struct scan_state;

// What a scan tells its client, each time with the scan's own state.
struct scan_client {
    void (*on_block)(scan_state *s, char *block); // a whole block, NUL-terminated in s->buf
    void (*on_too_long)(scan_state *s);           // a block that did not fit s->buf, dropped
    void (*on_start)(scan_state *s) = nullptr;    // a start marker done, on line s->line_count
    void *ctx = nullptr;                          // the client's own, for its callbacks
};

// One scan: its client, what the entry writer reads, and where the matcher
// stands between two pieces of input.
struct scan_state {
    scan_client client;
    const char *dfile;       // the source name, or nullptr when there is none
    std::int64_t line_count; // 1-based number of the input line being read; never wraps
    std::int64_t lost;       // entries lost so far, each one reported
    find_fn find;            // the search for places where a start marker may begin
    std::size_t match;       // seeking: bytes of start matched so far
    std::size_t fill;        // collecting: bytes of the block so far
    bool collecting;
    char buf[buf_size]; // the collection buffer
};

// Sets s up at line 1, seeking, with nothing lost and the fastest search.
void scan_begin(scan_state *s, const scan_client &client, const char *dfile = nullptr);
// Scans the next n bytes; blocks reach on_block in input order, at their "{".
void scan_feed(scan_state *s, const char *p, std::size_t n);

// Where scan_fd puts the bytes it takes, in input order.
struct scan_sink {
    void (*feed)(void *ctx, const char *p, std::size_t n);
    void *ctx;
};

// How scan_fd takes its bytes. The defaults are docsift's own; the tests and
// the fuzzer set small sizes to put read and window edges everywhere.
struct input_plan {
    std::size_t chunk = 0;             // bytes per read (0: 128 KiB; a widened pipe's size)
    std::size_t window = 2 << 20;      // bytes per mapped window, in whole pages (at least one)
    std::uint64_t map_min = 256 << 10; // map a regular file when this much is left
    bool widen_pipe = true;            // widen a pipe before reading it
};
// Plain reads of 128 KiB: no mapping, no widening, no question what fd is.
inline constexpr input_plan reads_only = {.map_min = UINT64_MAX, .widen_pipe = false};

// Feeds fd from its offset to its end into sink: 0, or -1 with errno set. One
// at a time in a process; what reads a mapped window owns no destructor (input.cc).
int scan_fd(int fd, const input_plan &plan, scan_sink sink);
// scan_fd with the scanner of s as the sink.
int scan_input(scan_state *s, int fd, const input_plan &plan = {});
