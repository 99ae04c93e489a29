// A run, as docgen(1) tells its steps: lock, stage, check and sift, write
// the document, switch.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "docgen.h"
#include "entry.h"
#include "page.h"

namespace {

struct run_state {
    const run_plan *plan;
    int start_dir = -1; // where relative source paths begin
    generation g;
    out_doc d;
    out_doc page; // with --html
    pid_t remover[max_jobs];
    unsigned removers = 0;
    std::size_t findings = 0;
    coverage counted[sections] = {}; // for -v
};

// The one stop check: a step is done, and no stop signal has come.
bool done(bool step)
{
    return step && stopped() == 0;
}

// Whether the generation before last is gone; every remover is reaped.
bool wait_for_removers(run_state *r)
{
    bool ok = true;
    for (unsigned i = 0; i < r->removers; ++i)
        ok = wait_child(r->remover[i]) && ok;
    r->removers = 0;
    return ok;
}

// Nothing has been switched: what the run made goes, but the staging
// directory after a signal, which the next run removes (a signal asks for
// an end, not for more work).
int give_up(run_state *r, int status = 1)
{
    // The removers finish, so that a failed run leaves no part of the old
    // generation behind; on a signal they are killed with the rest.
    if (stopped() == 0)
        (void)wait_for_removers(r); // what they could not remove they have told
    end_children();
    drop_document(&r->d);
    drop_document(&r->page);
    if (stopped() != 0)
        end_by_stop_signal();
    undo_staging(&r->g);
    complain("nothing was changed");
    return status;
}

// OUT_FILE, then the page's FILE, which must be another: 0, or the exit status after a report.
int check_files(run_state *r)
{
    const run_plan &plan = *r->plan;
    r->d.shown = plan.out_file;
    r->page = {&page_kind, plan.html};
    const int refused = check_out_file(plan, r->g, r->start_dir, &r->d, nullptr);
    if (refused != 0 || plan.html == nullptr)
        return refused;
    return check_out_file(plan, r->g, r->start_dir, &r->page, &r->d);
}

bool carry_all(const generation &g, carry_part part)
{
    for (int s = 0; s < sections; ++s)
        if (g.live[s] >= 0 && !carry_over(g.live[s], g.staged[s], g.live_shown[s], part))
            return false;
    return true;
}

// The checks with -Werror, then the entries (checked too without it).
bool check_and_sift(run_state *r)
{
    const bool werror = r->plan->werror;
    const generation &g = r->g;
    entry_dir into[sections];
    for (int s = 0; s < sections; ++s)
        into[s] = {g.staged[s], g.uid[s] != geteuid() || g.gid[s] != getegid(), g.uid[s], g.gid[s]};
    if (werror) {
        if (!run_workers({r->plan, r->start_dir, {nullptr, nullptr}, true}, &r->findings,
                         r->counted))
            return false;
        if (r->findings > 0) {
            complain("%zu finding%s, with -Werror", r->findings, r->findings == 1 ? "" : "s");
            return false;
        }
    }
    return run_workers({r->plan, r->start_dir, {&into[0], &into[1]}, !werror}, &r->findings,
                       r->counted);
}

// The new file of d, created, on a descriptor of the writer's own: d->fd stays
// to name the file by. -1 after a report.
int new_file(out_doc *d)
{
    if (!create_document(d))
        return -1;
    const int fd = fcntl(d->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        (void)fail_at(d->shown);
    return fd;
}

bool write_the_document(run_state *r)
{
    const int fd = new_file(&r->d);
    const char *const dirs[sections] = {r->g.staged_shown[0], r->g.staged_shown[1]};
    return fd >= 0 && write_document(fd, r->d.shown, r->g.staged, dirs) && name_document(&r->d);
}

// The page of the new document, read back from it, into a file of its own
// beside FILE.
bool write_the_page(run_state *r)
{
    if (r->plan->html == nullptr)
        return true;
    const int fd = new_file(&r->page);
    if (fd < 0)
        return false;
    if (lseek(r->d.fd, 0, SEEK_SET) != 0) {
        (void)fail_at(r->d.shown);
        (void)close(fd); // nothing written
        return false;
    }
    page_program = "docgen";
    const char *title = r->plan->title != nullptr ? r->plan->title : r->d.base;
    bool ok = write_page(r->d.fd, r->d.shown, fd, r->page.shown, title);
    // On NFS, for one, a write's failure may come only with the close.
    if (close(fd) != 0 && ok)
        ok = fail_at(r->page.shown);
    return ok && name_document(&r->page);
}

// The switch, with the stop signals held: one that comes meanwhile ends the
// run right after it, by that signal.
int switch_to_new(run_state *r)
{
    if (!hold_stop_signals(true) || stopped() != 0)
        return give_up(r);
    const switched outcome =
        switch_over(&r->g, &r->d, r->plan->html != nullptr ? &r->page : nullptr);
    if (outcome == switched::none)
        return give_up(r);
    // What the files replaced goes once all has switched.
    drop_document(&r->d);
    drop_document(&r->page);
    if (outcome == switched::partly)
        return 1;
    if (!hold_stop_signals(false) || stopped() != 0)
        end_by_stop_signal();
    return 0;
}

// With -v: each section's described public functions, then one line of the whole run.
void tell_summary(const run_state &r)
{
    const run_plan &plan = *r.plan;
    for (int s = 0; s < sections; ++s) {
        std::fprintf(stderr, "docgen: %s: ", section_name[s]);
        print_coverage(stderr, r.counted[s]);
    }
    complain("%zu efun and %zu lfun source%s, %zu finding%s; %s%s%s written", plan.sources[0].count,
             plan.sources[1].count, plan.sources[0].count + plan.sources[1].count == 1 ? "" : "s",
             r.findings, r.findings == 1 ? "" : "s", plan.out_file,
             plan.html != nullptr ? " and " : "", plan.html != nullptr ? plan.html : "");
}

} // namespace

void complain(const char *format, ...)
{
    char line[8192];
    std::va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    // One call, so that the line goes out in one write beside the workers'.
    std::fprintf(stderr, "docgen: %s\n", line);
}

int run(const run_plan &plan)
{
    run_state r;
    r.plan = &plan;
    r.g.root_path = plan.root;
    if (!catch_stop_signals())
        return 1;
    r.start_dir = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (r.start_dir < 0) {
        complain(".: %s", std::strerror(errno));
        return 1;
    }
    // 1. Lock the root; refuse what the run can't switch or must not replace.
    if (!done(open_root(&r.g)))
        return give_up(&r);
    if (const int refused = check_files(&r); refused != 0)
        return give_up(&r, refused);
    // 2. Stage: private sections, the last generation's removal started.
    if (!done(make_staging(&r.g)) ||
        (r.g.claim.removable &&
         !done(start_removers(r.g.root, old, plan.jobs, r.remover, &r.removers))) ||
        !done(carry_all(r.g, carry_part::tree)))
        return give_up(&r);
    // 3. Check and sift.
    if (!done(check_and_sift(&r)) || !done(wait_for_removers(&r)) ||
        !done(carry_all(r.g, carry_part::nodes)))
        return give_up(&r);
    release_generation(&r.g.claim);
    // 4. The document, from the staged sections by descriptor, and its page; then their owners.
    if (!done(write_the_document(&r)) || !done(write_the_page(&r)) || !done(set_owners(&r.g)))
        return give_up(&r);
    // 5. Switch.
    const int status = switch_to_new(&r);
    if (status == 0 && plan.verbose)
        tell_summary(r);
    return status;
}
