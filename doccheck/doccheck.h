// doccheck: finds the descriptions that docsift would skip, cut or mis-split.
// The check runs docsift's own scanner and block split over the input, so it
// cannot disagree with docsift about which blocks get no entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "docsift.h"

// What is wrong with a description, in the order in which the kinds of one
// block are reported. The first six are exactly the blocks that docsift
// hands over and writes no entry for, and each such block gets one of them.
enum class kind : unsigned char {
    no_public,             // the block holds no "public"
    no_name,               // no name before the declaration's "("
    slash_in_name,         // the name holds a '/'
    name_too_long,         // the name is name_size bytes or more
    block_too_long,        // the block does not fit buf
    dot_name,              // the name is "." or "..", which no entry file can have
    odd_name,              // the name holds a byte other than a letter, digit or '_'
    readme_name,           // the name is "README", which docbind leaves out
    public_in_description, // the first "public" stands before the comment's "*/"
    brace_in_description,  // no "*/": a "{" inside the comment ended the block
    text_before_public,    // text between the first "*/" and the first "public"
    prototype,             // the declaration as written ends with a ';': it has no body
    marker_in_block,       // a start marker that the scanner takes as block text
    near_miss,             // a line like a start marker that is none
    unterminated,          // a block that no "{" ends before the end of the input
};
inline constexpr std::size_t kind_count = static_cast<std::size_t>(kind::unterminated) + 1;

// Whether k is one of the kinds of a block that docsift writes no entry for.
constexpr bool means_no_entry(kind k)
{
    return k <= kind::dot_name;
}

struct kind_text {
    const char *name;    // as shown in brackets, e.g. "no-public"
    const char *message; // one line: what docsift does and how to fix it
};
kind_text describe(kind k);
// The kind shown as `name` in brackets; false when no kind has that name.
bool kind_named(std::string_view name, kind *k);

// Which kinds a check reports: bit k for kind k.
using kind_mask = std::uint32_t;
static_assert(kind_count <= 32, "a kind_mask holds a bit for every kind");
inline constexpr kind_mask every_kind = (kind_mask{1} << kind_count) - 1;
constexpr kind_mask kind_bit(kind k)
{
    return kind_mask{1} << static_cast<unsigned>(k);
}

// Takes each finding, in input order. The line of a block's kinds is that of
// its "{" (line_count then); a near-miss and a start marker inside a block
// have the line they stand on, and an unterminated block the line of its
// start marker.
using report_fn = void (*)(std::int64_t line, kind k);

// One input being checked. The scanner's state is program-wide (buf,
// line_count), so one check runs at a time.
struct check_state {
    scan_state scan;
    report_fn report;
    kind_mask shown;         // the kinds that reach report
    std::int64_t start_line; // line of the last start marker; 0: none yet
    std::int64_t pending;    // line of a near-miss not yet reported; 0: none
    // How much of a near-miss the bytes fed so far end with: -1 none, else
    // the letters of the word after its '*' or "//" and blanks.
    int tail;
    bool slash; // the last byte fed is a '/'
};

// Starts a check at line 1 that reports the kinds in `shown`.
void check_begin(check_state *c, report_fn report, kind_mask shown = every_kind);
// Checks the next n bytes of the input.
void check_feed(check_state *c, const char *p, std::size_t n);
// Ends the input: reports what only its end settles.
void check_end(check_state *c);
// Reads fd from its current offset to its end into c, in reads of at most
// chunk bytes (0: 128 KiB). Waits for input on a descriptor in non-blocking
// mode. Returns 0, or -1 with errno set when a read fails. It does not end
// the input: check_end follows a success.
int check_fd(check_state *c, int fd, std::size_t chunk = 0);
