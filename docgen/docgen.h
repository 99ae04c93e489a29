// docgen: the whole document regenerated in one command. doccheck's core
// finds the sources, sift.cc runs docsift's scanner and entry writer, doccheck's
// check and docbind's walk on them, stage.cc builds and switches the
// sections, run.cc runs the workers, main.cc reads the command line.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "doccheck.h"

// The two sections, in the order of the document.
inline constexpr int sections = 2;
inline constexpr const char *section_name[sections] = {"efun", "lfun"};

// The sources of one section (doccheck's source_list, filled by its
// add_sources) are worked on in their order; the paths are also the
// sources' names in their entries.

// --- sift.cc: the only file that uses the scanner, checker and walker ---

// The kinds of doccheck's findings that are shown (as -W set them).
void show_kinds(kind_mask shown);
// Checks the source `name`, relative to the directory dirfd (its findings
// on standard error, in doccheck's form, counted in *findings) when `check`,
// then appends its entries to the entry files of the working directory when
// `sift`. With `check`, counts its public functions in *counted when it is
// not null. False once a report has told of a source that cannot be read or
// an entry that is lost.
bool sift_source(int dirfd, const char *name, bool check, bool sift, std::size_t *findings,
                 coverage *counted);
// Writes the document into fd, the empty file `tmp` (to be renamed to
// `shown`, the name used in reports), from the section directories at the
// absolute paths given, as docbind writes it, and closes fd. Changes the
// working directory. False after a report.
bool write_document(int fd, const char *tmp, const char *shown, const char *const dir[sections]);

// --- stage.cc ---

// A report of docgen's own: "docgen: " and the printf-style text.
[[gnu::format(printf, 1, 2)]] void complain(const char *format, ...);

// Removes the tree `name` under the directory dirfd (a file alone, too).
// False, after a report, when anything of it stays.
bool remove_tree(int dirfd, const char *name);
// Unlinks, in each directory directly under `name` (a directory under
// dirfd), the entries that are not directories whose inode number is `share`
// modulo `shares`, so that that many processes free a generation's blocks at
// once. It stops at the first failure, and leaves all else to remove_tree,
// which tells what stays.
void remove_share(int dirfd, const char *name, unsigned share, unsigned shares);
// What of a live section comes along into the staged one: README and the
// subdirectories before the sources' entries are written, and the symbolic
// links and the other files that are neither regular files nor directories
// after, so that no entry is written through them.
enum class carry_part { tree, nodes };
// Gives the staged section `dst` that part of the live section `src`, as it
// is; `shown` names src in reports. False after a report, also when an
// entry of the sources has the name of a node.
bool carry_over(int src, int dst, const char *shown, carry_part part);

// --- run.cc ---

struct run_plan {
    const char *root;     // the documentation root
    const char *out_file; // OUT_FILE as given
    source_list sources[sections];
    unsigned jobs;
    bool werror;
    bool verbose;
};
// The whole run; returns the exit status (0 or 1).
int run(const run_plan &plan);
