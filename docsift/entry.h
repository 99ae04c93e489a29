// The entry writer (entry.cc) and how docsift tells of an entry lost
// (report.cc).
#pragma once

#include <cstddef>
#include <string_view>
#include <sys/types.h>

#include "scan.h"

// The name buffer: a function name of at most name_size - 1 bytes and its NUL.
inline constexpr std::size_t name_size = 100;

// Why a description block names no entry file.
enum class block_fault : unsigned char {
    none,
    no_public,     // the block holds no "public"
    no_name,       // no "(" after it, no blank or line feed before that "(", or an empty name
    slash_in_name, // the name holds a '/'
    name_too_long, // the name does not fit the name buffer
};
// One past the last block_fault: where doccheck's further kinds begin.
inline constexpr unsigned char block_fault_end =
    static_cast<unsigned char>(block_fault::name_too_long) + 1;

// A description block split at its first "public", as views into the block;
// those not found are empty.
struct block_parts {
    std::string_view desc; // before "public"
    std::string_view decl; // after it
    std::string_view name; // of decl: after the blank or line feed nearest before its first "("
    block_fault fault = block_fault::none;
};
// Splits a NUL-terminated block by that rule; changes nothing.
block_parts split_block(const char *block);

// Appends the entry for block to the entry file it names: docsift's on_block.
// Ends the description text in place, with a NUL over the "p" of "public".
void make_desc(scan_state *s, char *block);

// Where make_desc_at appends: entry files under the directory fd.
struct entry_dir {
    int fd;
    bool chown; // a file created there gets uid and gid
    uid_t uid;
    gid_t gid;
};
// make_desc for docgen, with the entry_dir at s->client.ctx: no link is
// followed, and a file is created only with O_EXCL.
void make_desc_at(scan_state *s, char *block);

// Has `sig` (SIGTERM, SIGINT or SIGHUP) end the run by that signal, as its
// default action does, but only once an entry under way is whole in its file
// or taken back; one ignored at start stays so. Returns 0, or -1 and errno.
int end_between_entries(int sig);

// A printf-style line on standard error: how docsift tells of a failure once it runs.
[[gnu::format(printf, 1, 2)]] void report(const char *format, ...);
// Tells of a failure on s's line that loses what was to be written there, a
// block's entry or, after a failed read, the entries of the rest of the
// input; counts it in s->lost: "[SOURCE: ]line N: WHAT", then ": " and the
// description of err unless it is 0.
void report_block(scan_state *s, const char *what, int err = 0);
// Tells that a block did not fit s->buf: docsift's on_too_long.
void report_too_long(scan_state *s);
