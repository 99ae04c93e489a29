// docsift DOC_DIR [SOURCE_NAME] < source: appends one entry per described
// function to that function's entry file in DOC_DIR.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "entry.h"
#include "scan.h"

namespace {

// Puts /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no
// entry file is opened on one and reports never land in an entry. Descriptor
// 0 gets it for writing only: a closed standard input still fails to be read
// (EBADF) and is reported, where docbind, which reads no standard input,
// opens it for reading. docbind has its own copy of this guard: the two
// programs share no code, only the file system.
bool cover_closed_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int got = open("/dev/null", O_WRONLY);
        if (got != fd) {
            if (got >= 0)
                close(got);
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (!cover_closed_standard_descriptors())
        return 1; // with no standard error to tell it on
    // A write past the file size limit then fails with EFBIG, and one to a
    // FIFO whose reader has left with EPIPE: the entry is reported and the
    // scan goes on instead of the run being killed. SIGIO announces that
    // another open waits for the lease that a take-back holds for an
    // instant; it must never end the run. (docbind sets up SIGXFSZ with a
    // copy of its own: the two programs share no code.)
    const struct {
        int sig;
        const char *name;
    } ignored[] = {{SIGXFSZ, "SIGXFSZ"}, {SIGPIPE, "SIGPIPE"}, {SIGIO, "SIGIO"}};
    for (const auto &i : ignored) {
        if (std::signal(i.sig, SIG_IGN) == SIG_ERR) {
            std::perror(i.name);
            return 1;
        }
    }
    // A run ended by one of these while it writes an entry ends once the
    // entry is whole or taken back: an entry file never keeps a torn entry
    // of a killed run.
    const struct {
        int sig;
        const char *name;
    } terminating[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    for (const auto &t : terminating) {
        if (end_between_entries(t.sig) != 0) {
            std::perror(t.name);
            return 1;
        }
    }
    if (argc < 2) {
        std::perror("To few args");
        return 1;
    }
    // Entry files are opened by bare function name, so they land in DOC_DIR.
    if (chdir(argv[1]) != 0) {
        std::perror("Can't change to doc dir\n");
        return 1;
    }
    scan_state s;
    scan_begin(&s, {make_desc, report_too_long}, argc > 2 ? argv[2] : nullptr);

    if (scan_input(&s, STDIN_FILENO) != 0) {
        report("Can't read standard input: %s\n", std::strerror(errno));
        return 1;
    }
    return s.lost != 0 ? 1 : 0; // an entry lost has been reported
}
