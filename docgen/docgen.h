// docgen: the whole document regenerated in one command. sources.cc finds
// the sources, sift.cc runs docsift's scanner and entry writer, doccheck's
// check and docbind's walk on them, stage.cc builds and switches the
// sections, run.cc runs the workers, main.cc reads the command line.
#pragma once

#include <cstddef>
#include <sys/types.h>

// The two sections, in the order of the document.
inline constexpr int sections = 2;
inline constexpr const char *section_name[sections] = {"efun", "lfun"};

// The sources of one section, in the order in which they are worked on.
// The paths are also the sources' names in their entries.
struct source_list {
    char **path;
    std::size_t count;
    std::size_t room;
};

// Adds the sources that PATH stands for (a file, or the .c and .h files
// under a directory in byte order of their paths) to *list. False, after a
// report, when PATH or a directory under it cannot be read.
bool add_sources(source_list *list, const char *path);

// --- sift.cc: the only file that uses the scanner, checker and walker ---

// Leaves out doccheck's findings of the kind with this name; false when
// there is no such kind.
bool hide_kind(const char *name);
// Checks the source `name`, relative to the directory dirfd (its findings
// on standard error, in doccheck's form, counted in *findings) when `check`,
// then appends its entries to the entry files of the working directory when
// `sift`. False once a report has told of a source that cannot be read or
// an entry that is lost.
bool sift_source(int dirfd, const char *name, bool check, bool sift, std::size_t *findings);
// Writes the document into fd, the empty file `tmp` (to be renamed to
// `shown`, the name used in reports), from the section directories at the
// absolute paths given, as docbind writes it, and closes fd. Changes the
// working directory. False after a report.
bool write_document(int fd, const char *tmp, const char *shown, const char *const dir[sections]);

// --- stage.cc ---

// A report of docgen's own: "docgen: " and the printf-style text.
[[gnu::format(printf, 1, 2)]] void complain(const char *format, ...);

// What of a live section comes along into the staged one: README and the
// subdirectories before the sources' entries are written, and the symbolic
// links and the other files that are neither regular files nor directories
// after, so that no entry is written through them.
enum class carry_part { tree, nodes };
// Gives the staged section `dst` that part of the live section `src`, as it
// is; `shown` names src in reports. False after a report, also when an
// entry of the sources has the name of a node.
bool carry_over(int src, int dst, const char *shown, carry_part part);

// --- remove.cc ---

// Removes the tree `name` under dirfd (a file alone, too), never following a
// link and never entering another mount (by mount id). False, after a
// report, when anything stays.
bool remove_tree(int dirfd, const char *name);
// Unlinks, in each directory directly under `name` (a directory under
// dirfd), the entries that are not directories whose inode number is `share`
// modulo `shares`, so that that many processes free a generation's blocks at
// once. It stops at the first failure or mount, and leaves all else to
// remove_tree, which tells what stays.
void remove_share(int dirfd, const char *name, unsigned share, unsigned shares);
// The generation `name` under root (the one before last), claimed for removal.
struct generation_claim {
    int fd[sections]; // its section directories, locked exclusively; -1 when absent
    bool removable;   // false: nothing to remove (absent, or moved aside for a reader)
};
// Takes an exclusive flock without waiting on each section directory of the
// generation `name` under root. When every lock is had, the claim is
// removable and keeps the locks until release_generation. When a reader
// holds one, the generation is renamed aside to a unique name under
// ROOT/.docgen.held (held_dir) for a later run, and nothing is to be removed
// now. False after a report.
bool claim_generation(int root, const char *name, generation_claim *claim);
// Closes the claim's descriptors, releasing its locks.
void release_generation(generation_claim *claim);
// Removes the generations that earlier runs held aside whose readers have
// gone; those still read stay. False after a report when one of them cannot
// be removed.
bool sweep_held(int root);
inline constexpr const char held_dir[] = ".docgen.held";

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
