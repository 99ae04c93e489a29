// doccheck: finds the descriptions that docsift would skip, cut or mis-split.
// The check runs docsift's own scanner and block split over the input, so it
// cannot disagree with docsift about which blocks get no entry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "docsift.h"

// What is wrong with a description, in the order in which the kinds of one
// block are reported. The first five are exactly the blocks that docsift
// hands over and writes no entry for, and each such block gets one of them.
enum class kind : unsigned char {
    no_public,             // the block holds no "public"
    no_name,               // no name before the declaration's "("
    slash_in_name,         // the name holds a '/'
    name_too_long,         // the name is name_size bytes or more
    block_too_long,        // the block does not fit buf
    public_in_description, // the first "public" stands before the comment's "*/"
    brace_in_description,  // no "*/": a "{" inside the comment ended the block
    prototype,             // the declaration as written holds a ';': it has no body
    near_miss,             // a line like a start marker that is none
    unterminated,          // a block that no "{" ends before the end of the input
};

struct kind_text {
    const char *name;    // as shown in brackets, e.g. "no-public"
    const char *message; // one line: what docsift does and how to fix it
};
kind_text describe(kind k);

// Takes each finding, in input order. The line of a block's kinds is that of
// its "{" (line_count then); a near-miss has the line it stands on, and an
// unterminated block the line of its start marker.
using report_fn = void (*)(std::int64_t line, kind k);

// One input being checked. The scanner's state is program-wide (buf,
// line_count), so one check runs at a time.
struct check_state {
    scan_state scan;
    report_fn report;
    std::int64_t start_line; // line of the last start marker; 0: none yet
    std::int64_t pending;    // line of a near-miss not yet reported; 0: none
    // How much of a near-miss the bytes fed so far end with: -1 none, else
    // the letters of the word after its '*' and blanks.
    int tail;
};

// Starts a check at line 1.
void check_begin(check_state *c, report_fn report);
// Checks the next n bytes of the input.
void check_feed(check_state *c, const char *p, std::size_t n);
// Ends the input: reports what only its end settles.
void check_end(check_state *c);
// Reads fd from its current offset to its end into c, in reads of at most
// chunk bytes (0: 128 KiB). Waits for input on a descriptor in non-blocking
// mode. Returns 0, or -1 with errno set when a read fails. It does not end
// the input: check_end follows a success.
int check_fd(check_state *c, int fd, std::size_t chunk = 0);
