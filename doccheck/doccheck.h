// doccheck: finds the descriptions that docsift would skip, cut or mis-split.
// The check runs docsift's own scanner and block split over the input, so it
// cannot disagree with docsift about which blocks get no entry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "entry.h"
#include "scan.h"

// What is wrong with a description, in the order in which the kinds of one
// block are reported. First come the block faults, as kind_of gives them:
// exactly the blocks that docsift hands over and writes no entry for, each
// with the fault of its split; then block_too_long, the one other such block.
enum class kind : unsigned char {
    block_too_long = block_fault_end, // the block does not fit buf
    public_in_description,            // the first "public" stands before the comment's "*/"
    brace_in_description,             // no "*/": a "{" inside the comment ended the block
    prototype,                        // the declaration as written holds a ';': it has no body
    near_miss,                        // a line like a start marker that is none
    unterminated,                     // a block that no "{" ends before the end of the input
};
// The kind of a block fault other than none.
constexpr kind kind_of(block_fault f)
{
    return static_cast<kind>(f);
}

struct kind_text {
    const char *name;    // as shown in brackets, e.g. "no-public"
    const char *message; // one line: what docsift does and how to fix it
};
// The name and the message of a kind.
kind_text describe(kind k);

// Takes each finding, in input order: a block's at the line of its "{", a
// near-miss's at its own, an unterminated block's at its start marker's.
using report_fn = void (*)(void *ctx, std::int64_t line, kind k);

// One input being checked.
struct check_state {
    scan_state scan;
    report_fn to;            // where the findings go
    void *ctx;               // to's own
    std::int64_t start_line; // line of the last start marker; 0: none yet
    std::int64_t pending;    // line of a near-miss not yet reported; 0: none
    // How much of a near-miss the bytes fed so far end with: -1 none, else
    // the letters of the word after its '*' and blanks.
    int tail;
    void report(std::int64_t line, kind k) const { to(ctx, line, k); }
};

// Starts a check at line 1, its findings going to report with ctx.
void check_begin(check_state *c, report_fn report, void *ctx);
// Checks the next n bytes of the input.
void check_feed(check_state *c, const char *p, std::size_t n);
// Ends the input: reports what only its end settles.
void check_end(check_state *c);
// check_feed as scan_fd's sink.
scan_sink check_sink(check_state *c);
