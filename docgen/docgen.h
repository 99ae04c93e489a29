// docgen: both sections and the document made anew in one command. run.cc
// is the run's steps; each step's concern has a file named for it.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>

#include "doccheck.h"

struct entry_dir;

// The two sections, in the order of the document.
inline constexpr int sections = 2;
inline constexpr const char *section_name[sections] = {"efun", "lfun"};

// What the command line asks for.
struct run_plan {
    const char *root;              // the documentation root
    const char *out_file;          // OUT_FILE as given
    const char *html;              // --html FILE as given, or nullptr
    const char *title;             // --title TEXT, or nullptr: OUT_FILE's last name
    source_list sources[sections]; // worked on in order; the paths name them in their entries
    unsigned jobs;
    bool werror;
    bool verbose;
};
// The whole run; returns the exit status (0, 1, or 2 for a refused OUT_FILE).
int run(const run_plan &plan);
// A report of docgen's own: "docgen: " and the printf-style text, in one write.
[[gnu::format(printf, 1, 2)]] void complain(const char *format, ...);

// --- sift.cc: the only file that uses the scanner, checker and walker ---

// The kinds of doccheck's findings that are shown (as -W set them).
void show_kinds(kind_mask shown);
// Checks the source `name` under dirfd when `check` (findings to `out`, counted in *findings,
// public functions in *counted unless nullptr), then appends its entries under `into` unless
// nullptr. False once a report told of an unreadable source or a lost entry.
bool sift_source(int dirfd, const char *name, bool check, const entry_dir *into, std::FILE *out,
                 std::size_t *findings, coverage *counted);
// Writes the whole document into fd (closed after) from the two open section
// directories, as docbind writes it; `shown` and dir_shown name them. False after a report.
bool write_document(int fd, const char *shown, const int section[sections],
                    const char *const dir_shown[sections]);

// Below, false (or -1) comes after a report, where a contract says nothing else.

// --- children.cc: the stop signals and the child table ---

// Notes the stop signals (one ignored at start stays so); SIGCHLD to its default.
bool catch_stop_signals();
// The stop signal that came, or 0.
int stopped();
// fork, the stop signals blocked until the child sets its own; -1 after a report or a stop.
pid_t start_child();
// Reaps pid, killing every child once a stop comes; true when it exited 0.
bool wait_child(pid_t pid);
// Kills and reaps every child still running.
void end_children();
// Blocks (true) or unblocks the stop signals.
bool hold_stop_signals(bool hold);
// Ends the process by the stop signal that came, as its default action does.
[[noreturn]] void end_by_stop_signal();

// --- workers.cc: the workers and the removers ---

inline constexpr unsigned max_jobs = 256; // workers, or removers, at once

// One pass of the workers over every source.
struct work_plan {
    const run_plan *plan;
    int start_dir;                   // where relative source paths begin
    const entry_dir *into[sections]; // nullptr: check only
    bool check;
};
// Checks and sifts every source; findings printed in source order and counted in *findings,
// and with -v each section's public functions in counted[s].
bool run_workers(const work_plan &w, std::size_t *findings, coverage counted[sections]);
// Starts up to `jobs` removers of the generation `name` under root.
bool start_removers(int root, const char *name, unsigned jobs, pid_t *pid, unsigned *started);

// --- carry.cc ---

// README and subdirectories come before the entries, links and other nodes after them.
enum class carry_part { tree, nodes };
// Gives the staged section dst that part of the live src, owners kept where the runner can.
bool carry_over(int src, int dst, const char *shown, carry_part part);
// fchmod to mode less a set-id bit for an owner (uid) or group (gid) that fd did not get.
bool set_mode(int fd, mode_t mode, uid_t uid, gid_t gid);
inline constexpr int max_depth = 200; // directories below a section: a deeper one is refused
// True when no mount point and no directory deeper than max_depth lies below fd.
bool no_mount_below(int fd, const char *shown);

// --- remove.cc: directories by descriptor, and the removal ---

inline constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Closes, on leaving, a descriptor only read from or a directory; keeps errno.
struct owned_fd {
    int fd;
    ~owned_fd();
    int release();
};
// Reports "SHOWN: " and errno's text (nothing for nullptr); false.
bool fail_at(const char *shown);
// A stream on a duplicate of the directory dirfd, read from its start; nullptr after a report.
DIR *open_reading(int dirfd, const char *shown);
// take(entry) for each entry of dirfd but "." and ".." until one returns false.
template <class F> bool each_entry(int dirfd, const char *shown, F take)
{
    DIR *d = open_reading(dirfd, shown);
    bool ok = d != nullptr;
    while (ok) {
        errno = 0;
        const dirent *e = readdir(d);
        if (e == nullptr) {
            ok = errno == 0 || fail_at(shown);
            break;
        }
        const char *n = e->d_name;
        ok = (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) || take(e);
    }
    if (d != nullptr)
        closedir(d);
    return ok;
}
// Where a file stands; a bind mount of the same file system has a mount id of its own.
struct place {
    std::uint64_t mount;
    dev_t dev;
    ino_t ino;
    mode_t mode;
    bool mount_root;
};
// The place of `name` under dirfd (of dirfd for ""), never through a link; false with errno.
bool place_of(int dirfd, const char *name, place *p);
// Whether p, found below `within`, is on another mount.
bool other_mount(const place &p, const place &within);
// Removes the tree (or file) `name` under dirfd, never through a link nor into another mount.
bool remove_tree(int dirfd, const char *name);
// Unlinks this process's share of the entry files of the generation `name` under dirfd.
void remove_share(int dirfd, const char *name, unsigned share, unsigned shares);
// The generation `name` under root (the one before last), claimed for removal.
struct generation_claim {
    int fd[sections]; // its section directories, locked exclusively; -1 when absent
    bool removable;   // false: nothing to remove (absent, or moved aside for a reader)
};
// Locks each section without waiting; one that a reader holds moves aside (not removable).
bool claim_generation(int root, const char *name, generation_claim *claim);
// Closes the claim's descriptors, releasing its locks.
void release_generation(generation_claim *claim);
// Removes the generations held aside whose readers have gone.
bool sweep_held(int root);
inline constexpr const char held_dir[] = ".docgen.held";

// --- generation.cc: the root, the staged sections, the switch ---

inline constexpr const char staging[] = ".docgen"; // the staged generation, then the replaced one
inline constexpr const char old[] = ".docgen.old"; // the generation before last, being removed

// The run's hold on the root, its live sections and the staged ones.
struct generation {
    const char *root_path;
    int root = -1;                 // locked for the whole run
    int live[sections] = {-1, -1}; // -1: none yet
    uid_t uid[sections];           // the owner, group and mode that the staged section takes
    gid_t gid[sections];
    mode_t mode[sections];
    int stage = -1;
    int staged[sections] = {-1, -1}; // 0700, the runner's, until set_owners
    bool staging_made = false;
    generation_claim claim = {{-1, -1}, false}; // of `old`: removable by the removers
    char live_shown[sections][4096];            // ROOT/SECTION, as reports name it
    char staged_shown[sections][4096];          // ROOT/.docgen/SECTION
};
// Locks the root and opens its live sections, refusing one that can't be exchanged.
bool open_root(generation *g);
// Moves the last generation to `old`, claimed, and makes the private staged sections.
bool make_staging(generation *g);
// Gives each staged section the owner, group and mode of its live one.
bool set_owners(generation *g);
// Releases the claim and removes the staged generation after a failure.
void undo_staging(generation *g);

// --- document.cc: OUT_FILE, and the page's FILE ---

// What a file docgen writes beside the sections is, and so what it may replace.
struct out_kind {
    const char *word;       // "document" or "page"
    const char *head;       // what a file there must begin with, unless it is empty
    const char *head_shown; // the same, as the refusal quotes it
    const char *tmp;        // the beginning of its temporary names
};
extern const out_kind document_kind, page_kind;

// A file the run writes beside the sections (OUT_FILE, or --html's FILE), checked to switched.
struct out_doc {
    const out_kind *kind = &document_kind;
    const char *shown;      // the path as given
    int dir = -1;           // its directory
    char base[256] = "";    // its last name
    int fd = -1;            // the new file, nameless until published
    char tmp[64] = "";      // its temporary name, once it has one
    bool published = false; // at its place
    bool replaced = false;  // by an exchange: the file it replaced has the temporary name
};
// Refuses a path for d (d->kind, d->shown set) that the run may not replace, that lies where
// it moves or removes, or that names `other` (nullptr: none): 0, or the exit status.
int check_out_file(const run_plan &plan, const generation &g, int start_dir, out_doc *d,
                   const out_doc *other);
// Creates the new file, exclusively, the runner's, 0666 less the umask.
bool create_document(out_doc *d);
// Gives the written file a temporary name of its own beside its place.
bool name_document(out_doc *d);
// Puts it at its place, exchanged with what is there so that it can be put back (`undoable`
// false: by a plain rename where the file system can't exchange); false with errno set.
bool publish_document(out_doc *d, bool undoable);
// Puts back what publish_document replaced; false with errno set.
bool unpublish_document(out_doc *d);
// Removes the temporary name, if the run's: the unpublished file, or the one it replaced.
void drop_document(out_doc *d);

enum class switched { all, none, partly };
// The run's last calls: each section with its staged one, then the document
// over OUT_FILE, then the page (nullptr: none) over FILE. A failed one puts
// back what the ones before it switched; partly, after a report, when one can't be.
switched switch_over(generation *g, out_doc *d, out_doc *page);
