// A run: the lock, the staged sections, the workers that fill them, the
// document, and the switch.
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "docgen.h"

namespace {

// Names inside the documentation root. Both begin with a dot, so that
// docbind never reads them and ls does not show them. `staging` holds the
// sections being built, and after the switch the generation they replaced,
// which the next run renames to `old` and removes.
constexpr const char staging[] = ".docgen";
constexpr const char old[] = ".docgen.old";

// What the workers share: the next source of each section to take, the
// findings so far, and whether one of them failed.
struct shared_state {
    std::atomic<std::size_t> next[sections];
    std::atomic<std::size_t> findings;
    std::atomic<std::size_t> functions[sections], described[sections]; // for -v
    std::atomic<bool> failed;
};

constexpr unsigned max_jobs = 256;
constexpr unsigned max_children = 2 * max_jobs; // the workers and the removers
pid_t children[max_children];
volatile sig_atomic_t child_count = 0;
volatile sig_atomic_t stop_signal = 0;

// A terminating signal ends the run: the workers are killed at once (all
// they have written lies in the staging directory), and the run ends at
// its next step, before the switch.
void on_stop(int sig)
{
    const int saved = errno;
    stop_signal = sig;
    for (sig_atomic_t i = 0; i < child_count; ++i)
        if (children[i] > 0)
            kill(children[i], SIGKILL);
    errno = saved;
}

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

struct run_state {
    const run_plan *plan;
    int root = -1;
    int out_dir = -1;
    int start_dir = -1; // where relative source paths begin; workers enter the sections
    int stage = -1;
    int live[sections] = {-1, -1};
    int staged[sections] = {-1, -1};
    bool staging_made = false;
    int doc_fd = -1;         // the temporary document, locked
    bool doc_locked = false; // and still under its name
    pid_t remover[max_jobs] = {};
    unsigned removers = 0;
    pid_t parent = 0;
    shared_state *shared = nullptr;
    char out_base[NAME_MAX + 1] = "";
    char tmp_base[NAME_MAX + 1] = "";
    char tmp_path[PATH_MAX] = "";
    char staged_path[sections][PATH_MAX] = {};
};

void forget(pid_t pid)
{
    for (sig_atomic_t i = 0; i < child_count; ++i)
        if (children[i] == pid)
            children[i] = 0; // a reaped pid may be another process's soon
}

// Whether the child ended with status 0. Waits through signals: a stop has
// killed it already. It is learnt of first and reaped after it has left
// the list, so that no signal is ever sent to a pid that it gave up.
bool wait_for(pid_t pid, bool killed = false)
{
    siginfo_t info;
    for (;;) {
        info = {};
        if (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) == 0)
            break;
        if (errno != EINTR) {
            complain("waitid: %s", std::strerror(errno));
            return false;
        }
    }
    forget(pid);
    int st;
    while (waitpid(pid, &st, 0) != pid) {
        if (errno != EINTR) {
            complain("waitpid: %s", std::strerror(errno));
            return false;
        }
    }
    if (WIFSIGNALED(st) && stop_signal == 0 && !killed)
        complain("a worker ended by signal %d", WTERMSIG(st));
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Reaped children leave their slots, so that one set of workers after
// another never fills the table. Beside on_stop: each living pid is copied
// down before the count drops, so that the table holds it at every moment.
void compact_children()
{
    sig_atomic_t kept = 0;
    for (sig_atomic_t i = 0; i < child_count; ++i)
        if (children[i] > 0)
            children[kept++] = children[i];
    std::atomic_signal_fence(std::memory_order_seq_cst);
    child_count = kept;
}

void end_children()
{
    for (sig_atomic_t i = 0; i < child_count; ++i)
        if (children[i] > 0)
            kill(children[i], SIGKILL);
    for (sig_atomic_t i = 0; i < child_count; ++i)
        if (children[i] > 0)
            (void)wait_for(children[i], true); // killed: how it ended tells nothing
    child_count = 0;
}

// Whether the old generation is gone; every remover is reaped.
bool wait_for_removers(run_state *r)
{
    bool ok = true;
    for (unsigned i = 0; i < r->removers; ++i)
        ok = wait_for(r->remover[i]) && ok;
    r->removers = 0;
    return ok;
}

// Nothing has been switched: what the run made goes, but the staging
// directory after a signal, which the next run removes (a signal asks for
// an end, not for more work).
int give_up(run_state *r)
{
    // The removers finish their work, so that a failed run leaves no part
    // of the old generation behind; on a signal they are killed with the rest.
    if (stop_signal == 0)
        (void)wait_for_removers(r); // what they could not remove they have told
    end_children();
    // Only under the lock: unlocked, the name may be another run's document.
    if (r->doc_locked && unlinkat(r->out_dir, r->tmp_base, 0) != 0 && errno != ENOENT)
        complain("%s: %s", r->tmp_path, std::strerror(errno));
    if (stop_signal != 0) {
        const int sig = stop_signal;
        std::signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        (void)sigprocmask(SIG_UNBLOCK, &set, nullptr); // raise tells if it stays blocked
        raise(sig);
        _exit(1);
    }
    if (r->staging_made)
        (void)remove_tree(r->root, staging); // told; the next run removes what stays
    complain("nothing was changed");
    return 1;
}

// No child is started once a stop is asked for: the run ends at once.
pid_t start_child()
{
    if (stop_signal != 0) {
        errno = EINTR;
        return -1;
    }
    if (child_count == static_cast<sig_atomic_t>(max_children)) {
        errno = EAGAIN;
        return -1;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid > 0) {
        children[child_count] = pid; // before the count, for on_stop
        std::atomic_signal_fence(std::memory_order_seq_cst);
        child_count = child_count + 1;
    }
    return pid;
}

// In a child: it dies with the run, and a signal ends it at once.
void become_child(const run_state &r)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != r.parent)
        _exit(1);
    for (int sig : stop_signals)
        std::signal(sig, SIG_DFL);
}

// The old generation is removed by up to one process a job while the
// workers build: freeing a file's blocks costs most of its removal, and on
// a file system that discards them several processes free them faster than
// one. Each unlinks its share of the entry files; the first then removes
// all that stays, and is the one whose status tells.
bool start_removers(run_state *r)
{
    const unsigned n = r->plan->jobs < max_jobs ? r->plan->jobs : max_jobs;
    for (unsigned i = 0; i < n; ++i) {
        const pid_t pid = start_child();
        if (pid == 0) {
            become_child(*r);
            remove_share(r->root, old, i, n);
            _exit(i > 0 || remove_tree(r->root, old) ? 0 : 1);
        }
        if (pid < 0) {
            if (stop_signal == 0) // else the signal ends the run, and says why
                complain("fork: %s", std::strerror(errno));
            return false;
        }
        r->remover[r->removers++] = pid;
    }
    return true;
}

[[noreturn]] void work(const run_state &r, unsigned id, unsigned n, bool check, bool sift)
{
    become_child(r);
    const source_list *src = r.plan->sources;
    // Half the workers begin with each section, so that both are built at
    // once: creating files in one directory goes one at a time.
    int s = n > 1 && src[0].count > 0 && src[1].count > 0 ? static_cast<int>(id % 2) : 0;
    for (int round = 0; round < sections; ++round, s ^= 1) {
        if (sift && fchdir(r.staged[s]) != 0) {
            complain("%s: %s", r.staged_path[s], std::strerror(errno));
            r.shared->failed = true;
            _exit(1);
        }
        for (;;) {
            if (r.shared->failed)
                _exit(1);
            const std::size_t i = r.shared->next[s]++;
            if (i >= src[s].count)
                break;
            std::size_t found = 0;
            coverage counted = {};
            const bool ok = sift_source(r.start_dir, src[s].path[i], check, sift, &found,
                                        r.plan->verbose ? &counted : nullptr);
            r.shared->findings += found;
            r.shared->functions[s] += counted.functions;
            r.shared->described[s] += counted.described;
            if (!ok) {
                r.shared->failed = true;
                _exit(1);
            }
        }
    }
    _exit(0);
}

// Runs the workers over every source; false when one failed.
bool run_workers(run_state *r, bool check, bool sift)
{
    if (stop_signal != 0) // come during the carrying over or a removal
        return false;
    const source_list *src = r->plan->sources;
    const std::size_t total = src[0].count + src[1].count;
    unsigned n = r->plan->jobs;
    if (n > total)
        n = static_cast<unsigned>(total);
    if (n > max_jobs)
        n = max_jobs;
    r->shared->next[0] = 0;
    r->shared->next[1] = 0;
    pid_t pid[max_children];
    for (unsigned i = 0; i < n; ++i) {
        pid[i] = start_child();
        if (pid[i] == 0)
            work(*r, i, n, check, sift);
        if (pid[i] < 0) {
            if (stop_signal == 0)
                complain("fork: %s", std::strerror(errno));
            return false;
        }
    }
    bool ok = true;
    for (unsigned i = 0; i < n; ++i)
        ok = wait_for(pid[i]) && ok;
    compact_children();
    return ok && stop_signal == 0;
}

bool open_root(run_state *r)
{
    const char *root = r->plan->root;
    r->root = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (r->root < 0) {
        complain("%s: %s", root, std::strerror(errno));
        return false;
    }
    // Held for the whole run, by the workers too: two runs never interleave.
    while (flock(r->root, LOCK_EX) != 0) {
        if (errno != EINTR || stop_signal != 0) {
            if (errno != EINTR)
                complain("%s: can't lock it: %s", root, std::strerror(errno));
            return false;
        }
    }
    struct stat root_st;
    if (fstat(r->root, &root_st) != 0) {
        complain("%s: %s", root, std::strerror(errno));
        return false;
    }
    for (int s = 0; s < sections; ++s) {
        struct stat st;
        if (fstatat(r->root, section_name[s], &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue; // a first run: the section is made
            complain("%s/%s: %s", root, section_name[s], std::strerror(errno));
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            complain("%s/%s: not a directory; docgen exchanges directories only", root,
                     section_name[s]);
            return false;
        }
        if (st.st_dev != root_st.st_dev) {
            complain("%s/%s: on another file system than %s; it can't be exchanged", root,
                     section_name[s], root);
            return false;
        }
        r->live[s] =
            openat(r->root, section_name[s], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (r->live[s] < 0) {
            complain("%s/%s: %s", root, section_name[s], std::strerror(errno));
            return false;
        }
    }
    return true;
}

// OUT_FILE's directory, opened before any walk changes the working
// directory, and the temporary document's name beside OUT_FILE.
bool open_out_dir(run_state *r)
{
    const char *out = r->plan->out_file;
    const char *slash = std::strrchr(out, '/');
    const char *base = slash != nullptr ? slash + 1 : out;
    const std::size_t dir_len = slash != nullptr ? static_cast<std::size_t>(slash - out) : 0;
    char dir[PATH_MAX];
    if (std::strlen(base) + 9 > NAME_MAX || dir_len + 2 > sizeof dir ||
        dir_len + std::strlen(base) + 10 > sizeof r->tmp_path) {
        complain("%s: %s", out, std::strerror(ENAMETOOLONG));
        return false;
    }
    std::memcpy(dir, out, dir_len);
    dir[dir_len] = '\0';
    if (slash == out)
        std::strcpy(dir, "/");
    else if (slash == nullptr)
        std::strcpy(dir, ".");
    std::strcpy(r->out_base, base);
    if (std::snprintf(r->tmp_base, sizeof r->tmp_base, ".%s.docgen", base) < 0 ||
        std::snprintf(r->tmp_path, sizeof r->tmp_path, "%s/%s", dir, r->tmp_base) < 0) {
        complain("%s: %s", out, std::strerror(errno));
        return false;
    }
    r->out_dir = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (r->out_dir < 0) {
        complain("%s: %s", dir, std::strerror(errno));
        return false;
    }
    // The document is renamed over OUT_FILE last of all: a directory there
    // would fail only then. A symbolic link there is replaced, not followed.
    struct stat was;
    if (base[0] == '\0' ||
        (fstatat(r->out_dir, base, &was, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(was.st_mode))) {
        complain("%s: %s", out, std::strerror(EISDIR));
        return false;
    }
    struct stat live[sections];
    for (int s = 0; s < sections; ++s) {
        if (r->live[s] >= 0 && fstat(r->live[s], &live[s]) != 0) {
            complain("%s/%s: %s", r->plan->root, section_name[s], std::strerror(errno));
            return false;
        }
    }
    // The generations that the run makes and removes, where they stand.
    const char *const made[] = {staging, old};
    struct stat gen[2];
    bool have_gen[2];
    for (int g = 0; g < 2; ++g)
        have_gen[g] = fstatat(r->root, made[g], &gen[g], AT_SYMLINK_NOFOLLOW) == 0;
    // OUT_FILE's directory and each one above it, up to /: none may be a
    // live section, which the switch moves into the staging directory, nor
    // a generation of the staging directory, which the run removes.
    int at = fcntl(r->out_dir, F_DUPFD_CLOEXEC, 0);
    struct stat st, up;
    if (at < 0 || fstat(at, &st) != 0) {
        complain("%s: %s", dir, std::strerror(errno));
        if (at >= 0)
            (void)close(at); // only looked up
        return false;
    }
    for (;;) {
        for (int s = 0; s < sections; ++s) {
            if (r->live[s] >= 0 && live[s].st_dev == st.st_dev && live[s].st_ino == st.st_ino) {
                complain("%s: lies in the %s section, which the run replaces", out,
                         section_name[s]);
                (void)close(at); // only looked up
                return false;
            }
        }
        for (int g = 0; g < 2; ++g) {
            if (have_gen[g] && gen[g].st_dev == st.st_dev && gen[g].st_ino == st.st_ino) {
                complain("%s: lies in %s/%s, which the run removes", out, r->plan->root, made[g]);
                (void)close(at); // only looked up
                return false;
            }
        }
        const int parent = openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        (void)close(at); // only looked up
        if (parent < 0 || fstat(parent, &up) != 0) {
            complain("%s: %s", dir, std::strerror(errno));
            if (parent >= 0)
                (void)close(parent); // only looked up
            return false;
        }
        at = parent;
        if (up.st_dev == st.st_dev && up.st_ino == st.st_ino)
            break; // "/" is its own parent
        st = up;
    }
    (void)close(at); // only looked up
    return true;
}

// The temporary document, opened, locked and emptied. Runs on other roots
// may write the same OUT_FILE: each fills, renames and removes the
// temporary name only while it holds the lock on the file that the name
// still stands for, so that no run writes or removes another's document.
bool lock_document(run_state *r)
{
    for (;;) {
        r->doc_fd = openat(r->out_dir, r->tmp_base,
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
        if (r->doc_fd < 0) {
            complain("%s: %s", r->tmp_path, std::strerror(errno));
            return false;
        }
        while (flock(r->doc_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                complain("%s: can't lock it: %s", r->tmp_path, std::strerror(errno));
                return false;
            }
            if (stop_signal != 0)
                return false;
        }
        struct stat held, named;
        if (fstat(r->doc_fd, &held) != 0) {
            complain("%s: %s", r->tmp_path, std::strerror(errno));
            return false;
        }
        const bool found = fstatat(r->out_dir, r->tmp_base, &named, AT_SYMLINK_NOFOLLOW) == 0;
        if (found && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            r->doc_locked = true;
            if (ftruncate(r->doc_fd, 0) != 0) {
                complain("%s: %s", r->tmp_path, std::strerror(errno));
                return false;
            }
            return true;
        }
        if (!found && errno != ENOENT) {
            complain("%s: %s", r->tmp_path, std::strerror(errno));
            return false;
        }
        // Renamed or removed by the run that held it: a fresh one.
        (void)close(r->doc_fd); // only locked, never written
        r->doc_fd = -1;
    }
}

// A fresh staging directory with an empty directory for each section, of
// the live one's mode; the previous generation goes to `old`, for the
// removers.
bool make_staging(run_state *r)
{
    const char *root = r->plan->root;
    if (!remove_tree(r->root, old)) // a run killed while it removed it
        return false;
    const bool had = renameat(r->root, staging, r->root, old) == 0;
    if (!had && errno != ENOENT) {
        complain("%s/%s: %s", root, staging, std::strerror(errno));
        return false;
    }
    if (mkdirat(r->root, staging, 0755) != 0) {
        complain("%s/%s: %s", root, staging, std::strerror(errno));
        return false;
    }
    r->staging_made = true;
    r->stage = openat(r->root, staging, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (r->stage < 0) {
        complain("%s/%s: %s", root, staging, std::strerror(errno));
        return false;
    }
    for (int s = 0; s < sections; ++s) {
        if (mkdirat(r->stage, section_name[s], 0700) != 0) {
            complain("%s/%s/%s: %s", root, staging, section_name[s], std::strerror(errno));
            return false;
        }
    }
    // The switch needs the exchange; without it, give up before anything changes.
    if (renameat2(r->stage, section_name[0], r->stage, section_name[1], RENAME_EXCHANGE) != 0) {
        complain("%s: the file system can't exchange two directories in one step "
                 "(renameat2 with RENAME_EXCHANGE): %s",
                 root, std::strerror(errno));
        return false;
    }
    const mode_t mask = umask(0);
    umask(mask);
    for (int s = 0; s < sections; ++s) {
        r->staged[s] =
            openat(r->stage, section_name[s], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        const bool known = r->live[s] < 0 || fstat(r->live[s], &st) == 0;
        const mode_t mode = r->live[s] >= 0 ? st.st_mode & 07777 : 0777 & ~mask;
        if (r->staged[s] < 0 || !known || fchmod(r->staged[s], mode) != 0) {
            complain("%s/%s/%s: %s", root, staging, section_name[s], std::strerror(errno));
            return false;
        }
    }
    if (had)
        return start_removers(r);
    return true;
}

bool staged_paths(run_state *r)
{
    char cwd[PATH_MAX] = "";
    const char *root = r->plan->root;
    if (root[0] != '/' && getcwd(cwd, sizeof cwd) == nullptr) {
        complain("getcwd: %s", std::strerror(errno));
        return false;
    }
    for (int s = 0; s < sections; ++s) {
        const int n = std::snprintf(r->staged_path[s], sizeof r->staged_path[s], "%s%s%s/%s/%s",
                                    cwd, cwd[0] != '\0' ? "/" : "", root, staging, section_name[s]);
        if (n >= static_cast<int>(sizeof r->staged_path[s])) {
            complain("%s: %s", root, std::strerror(ENAMETOOLONG));
            return false;
        }
    }
    return true;
}

enum class switched { all, none, partly };

// The run's last three calls: each section with its staged one, then the
// document. A failed one puts back what the ones before it switched; what
// cannot be put back is told, and stays.
switched switch_over(run_state *r)
{
    int done = 0;
    for (; done < sections; ++done) {
        const unsigned how = r->live[done] >= 0 ? RENAME_EXCHANGE : RENAME_NOREPLACE;
        if (renameat2(r->stage, section_name[done], r->root, section_name[done], how) != 0)
            break;
    }
    if (done == sections && renameat(r->out_dir, r->tmp_base, r->out_dir, r->out_base) == 0)
        return switched::all;
    complain("%s: can't switch to the new generation: %s", r->plan->root, std::strerror(errno));
    switched outcome = switched::none;
    while (done-- > 0) {
        const unsigned how = r->live[done] >= 0 ? RENAME_EXCHANGE : RENAME_NOREPLACE;
        if (renameat2(r->root, section_name[done], r->stage, section_name[done], how) != 0) {
            complain("%s/%s: can't switch it back: %s", r->plan->root, section_name[done],
                     std::strerror(errno));
            complain("%s/%s stays switched to the new generation; the one it replaced is in "
                     "%s/%s/%s",
                     r->plan->root, section_name[done], r->plan->root, staging, section_name[done]);
            outcome = switched::partly;
        }
    }
    return outcome;
}

// A section stays switched: the staging directory now holds what was live,
// and stays; only the temporary document goes.
int stays_switched(run_state *r)
{
    if (unlinkat(r->out_dir, r->tmp_base, 0) != 0 && errno != ENOENT)
        complain("%s: %s", r->tmp_path, std::strerror(errno));
    complain("%s is unchanged; run docgen again", r->plan->out_file);
    return 1;
}

bool carry_all(run_state *r, carry_part part)
{
    for (int s = 0; s < sections; ++s) {
        char shown[PATH_MAX];
        std::snprintf(shown, sizeof shown, "%s/%s", r->plan->root, section_name[s]);
        if (r->live[s] >= 0 && !carry_over(r->live[s], r->staged[s], shown, part))
            return false;
    }
    return true;
}

} // namespace

int run(const run_plan &plan)
{
    run_state r;
    r.plan = &plan;
    r.parent = getpid();
    struct sigaction stop = {};
    stop.sa_handler = on_stop;
    sigemptyset(&stop.sa_mask);
    for (int sig : stop_signals)
        sigaddset(&stop.sa_mask, sig);
    for (int sig : stop_signals) {
        if (sigaction(sig, &stop, nullptr) != 0) {
            complain("sigaction: %s", std::strerror(errno));
            return 1;
        }
    }
    void *mem = mmap(nullptr, sizeof(shared_state), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        complain("mmap: %s", std::strerror(errno));
        return 1;
    }
    r.shared = new (mem) shared_state{};

    r.start_dir = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (r.start_dir < 0) {
        complain(".: %s", std::strerror(errno));
        return 1;
    }
    if (!staged_paths(&r) || !open_root(&r) || !open_out_dir(&r) || stop_signal != 0 ||
        !make_staging(&r))
        return give_up(&r);
    if (!carry_all(&r, carry_part::tree))
        return give_up(&r);
    if (plan.werror) {
        // The findings end the run before any entry is written.
        if (!run_workers(&r, true, false))
            return give_up(&r);
        if (r.shared->findings > 0) {
            complain("%zu finding%s, with -Werror", r.shared->findings.load(),
                     r.shared->findings == 1 ? "" : "s");
            return give_up(&r);
        }
    }
    if (!run_workers(&r, !plan.werror, true))
        return give_up(&r);
    if (!wait_for_removers(&r))
        return give_up(&r);
    if (stop_signal != 0 || !carry_all(&r, carry_part::nodes) || !lock_document(&r))
        return give_up(&r);
    // The document's writer closes its own descriptor; the lock stays with doc_fd.
    const int doc_fd = fcntl(r.doc_fd, F_DUPFD_CLOEXEC, 0);
    if (doc_fd < 0) {
        complain("%s: %s", r.tmp_path, std::strerror(errno));
        return give_up(&r);
    }
    const char *const dirs[sections] = {r.staged_path[0], r.staged_path[1]};
    if (!write_document(doc_fd, r.tmp_path, plan.out_file, dirs))
        return give_up(&r);

    sigset_t block;
    sigemptyset(&block);
    for (int sig : stop_signals)
        sigaddset(&block, sig);
    if (sigprocmask(SIG_BLOCK, &block, nullptr) != 0) {
        complain("sigprocmask: %s", std::strerror(errno));
        return give_up(&r);
    }
    // A signal now waits until the run has ended: the switch is not cut.
    if (stop_signal != 0)
        return give_up(&r);
    const switched outcome = switch_over(&r);
    if (outcome == switched::partly)
        return stays_switched(&r);
    if (outcome == switched::none)
        return give_up(&r);
    for (int s = 0; plan.verbose && s < sections; ++s) {
        std::fprintf(stderr, "docgen: %s: ", section_name[s]);
        print_coverage(stderr, {r.shared->functions[s].load(), r.shared->described[s].load()});
    }
    if (plan.verbose)
        complain("%zu efun and %zu lfun source%s, %zu finding%s; %s written", plan.sources[0].count,
                 plan.sources[1].count,
                 plan.sources[0].count + plan.sources[1].count == 1 ? "" : "s",
                 r.shared->findings.load(), r.shared->findings == 1 ? "" : "s", plan.out_file);
    return 0;
}
