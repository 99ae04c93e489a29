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
// block are reported (but for marker_in_code and marker_in_block, which stand
// at their own lines, and crlf, at the line of its CR LF). First come the
// block faults, as kind_of gives them, then block_too_long, dot_name and
// static_function: together exactly the blocks that docsift hands over and
// writes no entry for, each such block with one of them.
enum class kind : unsigned char {
    block_too_long = block_fault_end, // the block does not fit buf
    dot_name,                         // the name is "." or "..", which no entry file can have
    static_function,                  // no "public", and the declaration begins with "static"
    odd_name,                         // the name holds a byte other than a letter, digit or '_'
    readme_name,                      // the name is "README", which docbind leaves out
    public_in_description,            // the first "public" stands before the comment's "*/"
    brace_in_description,             // no "*/": a "{" inside the comment ended the block
    text_before_public,               // text between the first "*/" and the first "public"
    prototype,                        // the declaration as written ends with a ';': it has no body
    disabled_code,                    // a block with an entry, its start marker inside #if 0
    not_utf8,                         // a block whose bytes are not UTF-8
    marker_in_code,                   // a start marker outside any comment
    marker_in_block,                  // a start marker that the scanner takes as block text
    crlf,                             // the input's first CR LF inside a block
    near_miss,                        // a line like a start marker that is none
    unterminated,                     // a block that no "{" ends before the end of the input
    undocumented,                     // a public function that no block describes
};
// One past the last kind; kind 0 stands for block_fault::none and is none.
inline constexpr std::size_t kind_count = static_cast<std::size_t>(kind::undocumented) + 1;
// The kind of a block fault other than none.
constexpr kind kind_of(block_fault f)
{
    return static_cast<kind>(f);
}

// Whether k is one of the kinds of a block that docsift writes no entry for.
constexpr bool means_no_entry(kind k)
{
    return k <= kind::static_function;
}

struct kind_text {
    const char *name;    // as shown in brackets, e.g. "no-public"
    const char *message; // one line: what docsift does and how to fix it
};
// The name and the message of a kind; in the messages of block-too-long and
// undocumented, N and NAME stand for the block's size and the function's
// name, which write_finding fills in.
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
// The kinds shown unless -W says otherwise: all but undocumented.
inline constexpr kind_mask default_kinds = every_kind & ~kind_bit(kind::undocumented);

// One finding: its line and kind, and for block-too-long the block's size.
struct finding {
    std::int64_t line;
    kind what;
    std::size_t size; // block-too-long: the bytes of the block; else 0
    const char *name; // undocumented: the function's name; else null
};
// Takes each finding, in input order: a block's at the line of its "{", a
// near-miss's, a start marker's outside a comment or inside a block and a
// CR LF's at their own, an unterminated block's at its start marker's, a
// public function's at the line of its "public" but in the place of its
// body's "{", where it is settled, whatever the cut of the input.
using report_fn = void (*)(void *ctx, const finding &f);

// Where the lexer stands: enough of C's comments, string literals and
// preprocessor lines to tell whether a start marker stands in a comment,
// inside #if 0, and whether a "public" is code. Kept up to the end of the
// last piece fed; check.cc owns its fields.
struct lex_state {
    unsigned char mode;      // code, block comment, line comment
    unsigned char directive; // where the reading of a preprocessor line stands
    bool slash_pending;      // code: the last byte fed was a '/' that may open a comment
    bool star_pending;       // block comment: the last byte fed was a '*' that may close it
    bool backslash_pending;  // line comment: the last byte fed was a '\\'
    bool line_blank;         // only blanks since the last line feed
    bool hash_first;         // not line_blank: the line's first byte but for blanks is a '#'
    int if0_depth;           // 0: live; else the depth of conditionals inside an #if 0
    char word[8];            // the directive's name so far
    unsigned char word_len;
    // How the code of the current line fed so far stands as to string
    // literals, in a few bytes whatever the line's length, so that the test
    // of a literal gives the same answer at any cut of the input: inside a
    // string or not, and the bytes from a "'" that what follows may yet
    // close as a character literal (at most 3).
    unsigned char literal;
    char literal_tail[3];
    unsigned char literal_tail_len;
    // Within the piece being fed: where the lexer is, where code began, the
    // next '/' and '#' at or after `at` (nullptr: not yet looked for).
    const char *at, *lo, *end, *code_since, *body, *slash, *hash;
};

// Counts of public functions (see doccheck(1) --summary).
struct coverage {
    std::size_t functions; // public functions defined
    std::size_t described; // those that a block describes
};

// One input being checked.
struct check_state {
    scan_state scan;
    report_fn to;            // where the findings go
    void *ctx;               // to's own
    kind_mask shown;         // the kinds that reach to
    std::int64_t start_line; // line of the last start marker; 0: none yet
    std::int64_t pending;    // line of a near-miss not yet reported; 0: none
    // The last bytes fed, up to 20, each run of blanks as one ' ': what a
    // near-miss begun in an earlier piece holds so far.
    char tail[20];
    unsigned char tail_len;
    bool lexing;         // the lexer runs; else the check stops at the first start marker
    bool counting;       // public functions are counted
    bool stopped;        // it has stopped there, and takes nothing more
    bool marker_code;    // the start marker last met stands outside any comment
    bool marker_off;     // the start marker last met stands inside #if 0
    bool crlf_told;      // the input's CR LF has been reported
    bool block_in_code;  // the block being collected began outside any comment
    bool block_disabled; // the block being collected began inside #if 0
    lex_state lex;
    // Public functions: where a "public" in code was seen and is waited on.
    std::int64_t public_line;     // 0: none
    int public_state;             // check.cc's
    unsigned char public_comment; // check.cc's: a comment after it, being passed
    unsigned char public_match;
    bool public_described;   // a block covers it
    bool public_after_ident; // the last byte fed is a letter, digit or '_'
    bool public_due;         // its body's "{" is met, no block covers it, undocumented is shown
    char last_solid;         // the last byte fed that is not white space; '\0': none
    char public_before;      // that byte before the "public" that public_match holds
    char name[100];          // its function's name so far
    std::size_t name_len;
    bool in_name; // the last byte taken is part of the name
    coverage count;
};

// Starts a check at line 1 that reports the kinds in `shown` to report with
// ctx; with `lexing` false it runs no lexer and stops at the first start
// marker (check_fd's first pass).
void check_begin(check_state *c, report_fn report, void *ctx, kind_mask shown = default_kinds,
                 bool lexing = true, bool counting = false);
// Checks the next n bytes of the input.
void check_feed(check_state *c, const char *p, std::size_t n);
// Ends the input: reports what only its end settles.
void check_end(check_state *c);
// check_feed as scan_fd's sink.
scan_sink check_sink(check_state *c);
// Checks fd from its offset to its end as check_begin, check_feed and
// check_end do. When `again`, fd stands at offset 0 and can be read again
// from there: then it is read once more, with the lexer, when a start marker
// turns up and the lexer was not wanted from the start. 0, or -1 with errno
// set; *counted, when not null, gets the public functions.
int check_fd(int fd, bool again, report_fn report, void *ctx, kind_mask shown,
             coverage *counted = nullptr);

// The finding's line, "SOURCE:LINE: warning: MESSAGE [KIND]", written to
// `to` in one call, so that it goes out whole beside other writers; the
// result is fprintf's.
int write_finding(std::FILE *to, const char *source, const finding &f);

// The line of --summary and docgen -v: "N public functions, M described
// (P%)", P rounded down (100 when N is 0); the result is fprintf's.
int print_coverage(std::FILE *to, const coverage &c);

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
