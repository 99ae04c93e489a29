// doccheck: finds the descriptions that docsift would skip, cut or mis-split.
// The check runs docsift's own scanner and block split over the input, so it
// cannot disagree with docsift about which blocks get no entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "entry.h"
#include "scan.h"

// What is wrong with a description, in the order in which the kinds of one
// block are reported (but for marker_in_block, which stands at its own line
// and comes first). First come the block faults, as kind_of gives them,
// then block_too_long and dot_name: together exactly the blocks that docsift
// hands over and writes no entry for, each such block with one of them.
enum class kind : unsigned char {
    block_too_long = block_fault_end, // the block does not fit buf
    dot_name,                         // the name is "." or "..", which no entry file can have
    odd_name,                         // the name holds a byte other than a letter, digit or '_'
    readme_name,                      // the name is "README", which docbind leaves out
    public_in_description,            // the first "public" stands before the comment's "*/"
    brace_in_description,             // no "*/": a "{" inside the comment ended the block
    text_before_public,               // text between the first "*/" and the first "public"
    prototype,                        // the declaration as written ends with a ';': it has no body
    marker_in_block,                  // a start marker that the scanner takes as block text
    near_miss,                        // a line like a start marker that is none
    unterminated,                     // a block that no "{" ends before the end of the input
};
// One past the last kind; kind 0 stands for block_fault::none and is none.
inline constexpr std::size_t kind_count = static_cast<std::size_t>(kind::unterminated) + 1;
// The kind of a block fault other than none.
constexpr kind kind_of(block_fault f)
{
    return static_cast<kind>(f);
}

// Whether k is one of the kinds of a block that docsift writes no entry for.
constexpr bool means_no_entry(kind k)
{
    return k <= kind::dot_name;
}

struct kind_text {
    const char *name;    // as shown in brackets, e.g. "no-public"
    const char *message; // one line: what docsift does and how to fix it
};
// The name and the message of a kind.
kind_text describe(kind k);
// The kind shown as `name` in brackets; false when no kind has that name.
bool kind_named(std::string_view name, kind *k);

// Which kinds a check reports: bit k for kind k.
using kind_mask = std::uint32_t;
static_assert(kind_count <= 32, "a kind_mask holds a bit for every kind");
inline constexpr kind_mask every_kind = (kind_mask{1} << kind_count) - 1;
// The kinds shown unless -W says otherwise.
inline constexpr kind_mask default_kinds = every_kind;
constexpr kind_mask kind_bit(kind k)
{
    return kind_mask{1} << static_cast<unsigned>(k);
}

// Takes each finding, in input order: a block's at the line of its "{", a
// near-miss's and an inner start marker's at their own, an unterminated
// block's at its start marker's.
using report_fn = void (*)(void *ctx, std::int64_t line, kind k);

// One input being checked.
struct check_state {
    scan_state scan;
    report_fn to;            // where the findings go
    void *ctx;               // to's own
    kind_mask shown;         // the kinds that reach to
    std::int64_t start_line; // line of the last start marker; 0: none yet
    std::int64_t pending;    // line of a near-miss not yet reported; 0: none
    // How much of a near-miss the bytes fed so far end with: -1 none, else
    // the letters of the word after its '*' or "//" and blanks.
    int tail;
    bool slash; // the last byte fed is a '/'
    void report(std::int64_t line, kind k) const { to(ctx, line, k); }
};

// Starts a check at line 1 that reports the kinds in `shown` to report with ctx.
void check_begin(check_state *c, report_fn report, void *ctx, kind_mask shown = default_kinds);
// Checks the next n bytes of the input.
void check_feed(check_state *c, const char *p, std::size_t n);
// Ends the input: reports what only its end settles.
void check_end(check_state *c);
// check_feed as scan_fd's sink.
scan_sink check_sink(check_state *c);

// The finding's line, "SOURCE:LINE: warning: MESSAGE [KIND]", written to
// `to` in one call, so that it goes out whole beside other writers; the
// result is fprintf's.
int write_finding(std::FILE *to, const char *source, std::int64_t line, kind k);

// Takes the value of a -W option: "KIND" shows the kind, "no-KIND" leaves
// it out, and "error", where werror is not null, sets *werror. False after
// the usage message "PROGRAM: unrecognized option '-WVALUE'" or "PROGRAM:
// unknown kind in '-WVALUE'" on standard error.
bool take_warning_option(const char *program, const char *value, kind_mask *shown, bool *werror);

// Paths of sources, each its own allocation.
struct source_list {
    char **path;
    std::size_t count;
    std::size_t room;
};
// Adds the sources that PATH stands for, as docgen(1) SOURCES says (a
// regular file, or the .c and .h files below a directory, in byte order of
// their paths), to *list. False after a report on standard error that
// begins with "PROGRAM: ", when PATH or a directory below it cannot be read;
// the sources found until then stay in the list.
bool add_sources(source_list *list, const char *path, const char *program);
// add_sources for the directory `path`, open on fd, which it takes over.
bool add_tree(source_list *list, int fd, const char *path, const char *program);
// Frees the paths of the list, which keeps its room.
void clear_sources(source_list *list);
