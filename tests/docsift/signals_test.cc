// docsift ended by SIGTERM, SIGINT or SIGHUP: the run ends by that signal,
// between entries, so that no entry file keeps a torn entry; and it ends at
// once where it waits for input or for a FIFO's reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "docsift_model.h"
#include "sift_util.h"
#include "support.h"

using docsift_model::entry_text;

namespace {

constexpr int terminating[] = {SIGTERM, SIGINT, SIGHUP};

// How the started program ended, seen without reaping it: the signal that
// killed it, or 0 when it exited (then support::wait gives the status).
int killed_by(const support::child &c)
{
    siginfo_t info{};
    while (waitid(P_PID, c.pid, &info, WEXITED | WNOWAIT) != 0)
        if (errno != EINTR)
            support::die("waitid");
    return info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED ? info.si_status : 0;
}

TEST(DocsiftSignals, RunEndedBySignalLeavesOnlyWholeEntries)
{
    // The reproducer's source: many blocks with 1,800-byte descriptions, all
    // of one function. A source name of 16 KiB makes each entry span five
    // pages, and the kernel stops a killed process's write at a page
    // boundary. Each run gets one of the three signals at a random moment
    // within its first 20 ms, while it appends; its entry file must then be
    // its first entries, whole, and the run must end by that signal.
    constexpr int runs = 60;
    constexpr int blocks = 3000;
    const std::string src(16 * 1024, 's');
    const std::string desc = " " + std::string(1800, 'x');
    support::temp_dir dir;
    std::string text, all;
    std::vector<std::size_t> ends = {0}; // where the first k entries end
    for (int k = 0; k < blocks; ++k) {
        text += "/*\n * Description:" + desc + "\n */\npublic int f(void)\n{\n}\n";
        all += entry_text(" int f(void)\n", src.c_str(), 6 * k + 4, desc + "\n */\n");
        ends.push_back(all.size());
    }
    support::write_file(dir / "big.c", text);
    std::random_device seed_source;
    const unsigned seed = seed_source();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<useconds_t> moment(0, 20000);
    support::run_options opt;
    opt.input_path = dir / "big.c";
    opt.timeout_seconds = 60;
    int killed = 0;
    for (int i = 0; i < runs; ++i) {
        const int sig = terminating[i % 3];
        SCOPED_TRACE("run " + std::to_string(i) + ", " + strsignal(sig));
        const std::string doc = dir / ("d" + std::to_string(i));
        support::make_dir(doc);
        support::child c = support::start({DOCSIFT_BIN, doc, src}, opt);
        usleep(moment(random));
        ASSERT_EQ(kill(c.pid, sig), 0) << std::strerror(errno);
        const int by = killed_by(c);
        auto r = support::wait(c);

        ASSERT_TRUE(by == sig || (by == 0 && r.status == 0))
            << "status " << r.status << ", killed by " << by << ": " << r.err;
        EXPECT_EQ(r.err, "");
        killed += by == sig;
        const std::string bytes =
            support::exists(doc + "/f") ? support::read_file(doc + "/f") : std::string();
        ASSERT_TRUE(std::binary_search(ends.begin(), ends.end(), bytes.size()))
            << "an entry file of " << bytes.size() << " bytes ends inside an entry";
        ASSERT_TRUE(all.compare(0, bytes.size(), bytes) == 0) << "the entries differ";
        support::remove_tree(doc);
    }
    // (A run that ended before its signal shows nothing.)
    EXPECT_GE(killed, runs / 2) << "too few runs were still at work when their signal came";
}

TEST(DocsiftSignals, SignalAsAShortWriteReturnsWaitsForTheTakeBack)
{
    // The shim makes the write to "signalled" short, and SIGTERM comes as
    // it returns. Alone on the file, the run takes the half entry back and
    // reports the entry, then ends by the signal, before the next block.
    support::temp_dir dir;
    support::run_options opt;
    opt.input = "/*\n * Description: d\n */\npublic int signalled(void)\n{\n}\n"
                "/*\n * Description: d\n */\npublic int sub(void)\n{\n}\n";
    support::preload_scope shim(FAULT_SHIM);
    support::child c = support::start({DOCSIFT_BIN, dir.path()}, opt);

    const int by = killed_by(c);
    auto r = support::wait(c);

    EXPECT_EQ(by, SIGTERM) << "status " << r.status;
    EXPECT_EQ(r.err, "line 5: signalled: short write, cause unknown\n");
    EXPECT_EQ(support::read_file(dir / "signalled"), "");
    EXPECT_EQ(sift_test::list_dir(dir.path()), std::vector<std::string>{"signalled"});
}

// Whether process pid waits for a flock(2) lock: /proc/locks lists such a
// request as "N: -> FLOCK ADVISORY WRITE PID ...".
bool waits_for_lock(pid_t pid)
{
    std::istringstream locks(support::read_file("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, arrow, kind, advisory, type, holder;
        if (fields >> number >> arrow >> kind >> advisory >> type >> holder && arrow == "->" &&
            kind == "FLOCK" && holder == std::to_string(pid))
            return true;
    }
    return false;
}

// docsift asleep where a signal must end it at once: in a read of a pipe
// that stays empty, in the write of an entry to a full FIFO, or waiting for
// the lock of a FIFO (held here) to write an entry larger than PIPE_BUF.
TEST(DocsiftSignals, BlockedRunEndsAtOnceBySignal)
{
    enum moment { in_a_read, in_a_fifo_write, waiting_for_the_lock };
    for (const moment m : {in_a_read, in_a_fifo_write, waiting_for_the_lock}) {
        for (const int sig : terminating) {
            SCOPED_TRACE(std::string(m == in_a_read         ? "in a read, "
                                     : m == in_a_fifo_write ? "in a FIFO write, "
                                                            : "waiting for the FIFO's lock, ") +
                         strsignal(sig));
            support::temp_dir dir;
            const std::string fifo = dir / "blocked";
            ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
            int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            int wr = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_TRUE(rd >= 0 && wr >= 0) << std::strerror(errno);
            if (m == in_a_fifo_write)
                support::fill_pipe(wr);
            if (m == waiting_for_the_lock) {
                ASSERT_EQ(flock(rd, LOCK_EX), 0) << std::strerror(errno);
            }
            int in[2];
            ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
            support::run_options opt;
            opt.input_fd = in[0];
            const std::string src(m == waiting_for_the_lock ? 5000 : 1, 's');
            support::child c = support::start({DOCSIFT_BIN, dir.path(), src}, opt);
            close(in[0]);
            const std::string block = "* Description: d public int blocked(void)\n{\n";
            if (m != in_a_read) {
                ASSERT_EQ(write(in[1], block.data(), block.size()),
                          static_cast<ssize_t>(block.size()));
            }
            ASSERT_TRUE(support::wait_until(c, [&] {
                switch (m) {
                case in_a_read:
                    return support::process_state(c) == 'S';
                case in_a_fifo_write:
                    return support::blocked_writing(c, fifo, rd);
                case waiting_for_the_lock:
                    return waits_for_lock(c.pid);
                }
                return false;
            })) << "docsift never came to the moment";
            ASSERT_EQ(kill(c.pid, sig), 0);

            const int by = killed_by(c);
            auto r = support::wait(c);
            close(in[1]);
            close(rd);
            close(wr);

            EXPECT_EQ(by, sig) << "status " << r.status;
            // An entry that a signal stopped in its write is lost, and told.
            const std::string told =
                src + ": line 2: blocked: " + std::string(std::strerror(EINTR)) + "\n";
            EXPECT_EQ(r.err, m == in_a_fifo_write ? told : "");
        }
    }
}

TEST(DocsiftSignals, SignalIgnoredAtStartStaysIgnored)
{
    // As nohup leaves SIGHUP, and a shell SIGINT for a command run with &.
    support::temp_dir dir;
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    support::run_options opt;
    opt.input_fd = in[0];
    support::child c = support::start(
        {"/bin/sh", "-c", "trap '' HUP INT; exec \"$0\" \"$@\"", DOCSIFT_BIN, dir.path()}, opt);
    close(in[0]);
    ASSERT_TRUE(support::wait_until(c, [&] {
        return support::process_state(c) == 'S' &&
               support::read_file("/proc/" + std::to_string(c.pid) + "/comm") == "docsift\n";
    })) << "docsift never waited for its input";
    ASSERT_EQ(kill(c.pid, SIGHUP), 0);
    ASSERT_EQ(kill(c.pid, SIGINT), 0);
    const std::string block = "* Description: d public int after(void)\n{\n";
    ASSERT_EQ(write(in[1], block.data(), block.size()), static_cast<ssize_t>(block.size()));
    close(in[1]);

    auto r = support::wait(c);

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(support::read_file(dir / "after"),
              entry_text(" int after(void)\n", nullptr, 1, " d "));
}

} // namespace
