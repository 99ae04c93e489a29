// The stop signals and the child processes. The handler only notes the
// signal; the run acts on it at its next step, and the child table is
// touched by the run alone, so that no pid is signalled once reaped.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "docgen.h"

namespace {

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int stop_count = sizeof stop_signals / sizeof stop_signals[0];
bool ignored_at_start[stop_count]; // as nohup leaves SIGHUP: it stays ignored
volatile sig_atomic_t stop_signal = 0;

constexpr unsigned max_children = 512;
pid_t children[max_children];
unsigned child_count = 0;
pid_t parent = 0;
bool ending = false; // children killed on purpose: how they end tells nothing

void on_stop(int sig)
{
    if (stop_signal == 0)
        stop_signal = sig;
}

sigset_t stop_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : stop_signals)
        sigaddset(&set, sig);
    return set;
}

void forget(pid_t pid)
{
    for (unsigned i = 0; i < child_count; ++i) {
        if (children[i] == pid) {
            children[i] = children[--child_count];
            return;
        }
    }
}

void kill_children()
{
    for (unsigned i = 0; i < child_count; ++i)
        (void)kill(children[i], SIGKILL); // each one not yet reaped: it is ours
}

// In a child: the stop signals as at docgen's start, and death with the run.
void become_child()
{
    for (int i = 0; i < stop_count; ++i)
        if (!ignored_at_start[i])
            (void)std::signal(stop_signals[i], SIG_DFL); // was caught: cannot fail
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(1);
    child_count = 0; // the parent's children are not this one's
    if (!hold_stop_signals(false))
        _exit(1);
}

} // namespace

bool catch_stop_signals()
{
    parent = getpid();
    struct sigaction act = {};
    act.sa_handler = on_stop; // no SA_RESTART: a wait gives way to a stop
    act.sa_mask = stop_set();
    bool ok = std::signal(SIGCHLD, SIG_DFL) != SIG_ERR;
    for (int i = 0; ok && i < stop_count; ++i) {
        struct sigaction was;
        ok = sigaction(stop_signals[i], nullptr, &was) == 0 &&
             ((ignored_at_start[i] = was.sa_handler == SIG_IGN) ||
              sigaction(stop_signals[i], &act, nullptr) == 0);
    }
    return ok || fail_at("sigaction");
}

int stopped()
{
    return stop_signal;
}

bool hold_stop_signals(bool hold)
{
    const sigset_t set = stop_set();
    return sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr) == 0 ||
           fail_at("sigprocmask");
}

pid_t start_child()
{
    if (stopped() != 0)
        return -1;
    if (child_count == max_children) {
        complain("fork: %s", std::strerror(EAGAIN));
        return -1;
    }
    std::fflush(nullptr);
    if (!hold_stop_signals(true))
        return -1;
    const pid_t pid = fork();
    const int err = errno;
    if (pid == 0) {
        become_child();
        return 0;
    }
    if (pid > 0)
        children[child_count++] = pid;
    else
        complain("fork: %s", std::strerror(err));
    return hold_stop_signals(false) && pid > 0 ? pid : -1;
}

bool wait_child(pid_t pid)
{
    int st = 0;
    while (waitpid(pid, &st, 0) != pid) {
        const int err = errno;
        if (err != EINTR) {
            forget(pid);
            complain("waitpid: %s", std::strerror(err));
            return false;
        }
        if (stopped() != 0)
            kill_children();
    }
    forget(pid);
    if (WIFSIGNALED(st) && stopped() == 0 && !ending)
        complain("a worker ended by signal %d", WTERMSIG(st));
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void end_children()
{
    ending = true;
    kill_children();
    while (child_count > 0)
        (void)wait_child(children[0]); // told nothing, as above
    ending = false;
}

void end_by_stop_signal()
{
    const int sig = stopped();
    (void)std::signal(sig, SIG_DFL);
    (void)hold_stop_signals(false);
    (void)raise(sig);
    _exit(128 + sig); // only where the default action does not end it
}
