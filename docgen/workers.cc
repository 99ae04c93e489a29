// The workers, which check and sift the sources into the staged sections,
// and the removers of the generation before last.
#include <atomic>
#include <cstdio>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

#include "docgen.h"

namespace {

// Where one source's findings lie: in which worker's spool, and the bytes.
struct spooled {
    unsigned worker;
    off_t from, to;
};

// What the workers share: the next source of each section to take, the
// findings so far, and whether one of them failed.
struct shared_state {
    std::atomic<std::size_t> next[sections];
    std::atomic<std::size_t> findings;
    std::atomic<std::size_t> functions[sections], described[sections]; // for -v
    std::atomic<bool> failed;
};

struct crew {
    const work_plan *w;
    shared_state *shared;
    spooled *where; // one a source, the efun sources first
    int spool[max_jobs];
    unsigned n;
};

[[noreturn]] void work(const crew &c, unsigned id)
{
    const source_list *src = c.w->plan->sources;
    std::FILE *out = fdopen(c.spool[id], "w");
    if (out == nullptr) {
        (void)fail_at("fdopen");
        c.shared->failed = true;
        _exit(1);
    }
    // Half the workers begin with each section, so that both are built at
    // once: creating files in one directory goes one at a time.
    int s = c.n > 1 && src[0].count > 0 && src[1].count > 0 ? static_cast<int>(id % 2) : 0;
    for (int round = 0; round < sections; ++round, s ^= 1) {
        for (;;) {
            if (c.shared->failed)
                _exit(1);
            const std::size_t i = c.shared->next[s]++;
            if (i >= src[s].count)
                break;
            std::size_t found = 0;
            coverage counted = {};
            const off_t from = ftello(out);
            const bool ok = sift_source(c.w->start_dir, src[s].path[i], c.w->check, c.w->into[s],
                                        out, &found, c.w->plan->verbose ? &counted : nullptr);
            c.shared->functions[s] += counted.functions;
            c.shared->described[s] += counted.described;
            const bool spooled_ok = std::fflush(out) == 0;
            c.where[s == 0 ? i : src[0].count + i] = {id, from, ftello(out)};
            c.shared->findings += found;
            if (!spooled_ok)
                (void)fail_at("findings");
            if (!ok || !spooled_ok) {
                c.shared->failed = true;
                _exit(1);
            }
        }
    }
    _exit(0);
}

// Each source's findings together, in the order of the sources. A failure
// of standard error itself has nowhere to be told, and fails no run, as
// doccheck's findings never did.
void print_findings(const crew &c, std::size_t total)
{
    static char bytes[1 << 16];
    for (std::size_t g = 0; g < total; ++g) {
        for (off_t at = c.where[g].from; at < c.where[g].to;) {
            const std::size_t want = static_cast<std::size_t>(
                c.where[g].to - at < off_t(sizeof bytes) ? c.where[g].to - at : sizeof bytes);
            const ssize_t got = pread(c.spool[c.where[g].worker], bytes, want, at);
            if (got <= 0 || write(STDERR_FILENO, bytes, static_cast<std::size_t>(got)) != got)
                return;
            at += got;
        }
    }
}

bool run_crew(crew *c)
{
    for (unsigned i = 0; i < c->n; ++i) {
        c->spool[i] = memfd_create("docgen-findings", MFD_CLOEXEC);
        if (c->spool[i] < 0)
            return fail_at("memfd_create");
    }
    pid_t pid[max_jobs];
    unsigned started = 0;
    while (started < c->n) {
        pid[started] = start_child();
        if (pid[started] == 0)
            work(*c, started);
        if (pid[started] < 0)
            break;
        ++started;
    }
    bool ok = started == c->n;
    for (unsigned i = 0; i < started; ++i)
        ok = wait_child(pid[i]) && ok;
    const source_list *src = c->w->plan->sources;
    print_findings(*c, src[0].count + src[1].count);
    return ok && stopped() == 0;
}

} // namespace

bool run_workers(const work_plan &w, std::size_t *findings, coverage counted[sections])
{
    const source_list *src = w.plan->sources;
    const std::size_t total = src[0].count + src[1].count;
    unsigned n = w.plan->jobs < max_jobs ? w.plan->jobs : max_jobs;
    if (n > total)
        n = static_cast<unsigned>(total);
    const std::size_t size = sizeof(shared_state) + total * sizeof(spooled);
    void *mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return fail_at("mmap");
    crew c = {&w, new (mem) shared_state{}, nullptr, {}, n};
    c.where =
        reinterpret_cast<spooled *>(static_cast<char *>(mem) + sizeof(shared_state)); // zeroed
    for (int &fd : c.spool)
        fd = -1;
    const bool ok = run_crew(&c);
    *findings += c.shared->findings;
    for (int s = 0; s < sections; ++s) {
        counted[s].functions += c.shared->functions[s];
        counted[s].described += c.shared->described[s];
    }
    for (unsigned i = 0; i < n; ++i)
        if (c.spool[i] >= 0)
            (void)close(c.spool[i]); // read already
    (void)munmap(mem, size);         // the children that shared it are gone
    return ok;
}

bool start_removers(int root, const char *name, unsigned jobs, pid_t *pid, unsigned *started)
{
    // Freeing a file's blocks costs most of its removal, and on a file system
    // that discards them several processes free them faster than one. Each
    // unlinks its share of the entry files; the first then removes all that
    // stays, and is the one whose status tells.
    const unsigned n = jobs < max_jobs ? jobs : max_jobs;
    for (*started = 0; *started < n; ++*started) {
        pid[*started] = start_child();
        if (pid[*started] == 0) {
            remove_share(root, name, *started, n);
            _exit(*started > 0 || (remove_tree(root, name) && sweep_held(root)) ? 0 : 1);
        }
        if (pid[*started] < 0)
            return false;
    }
    return true;
}
