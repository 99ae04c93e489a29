// docsift under load: many runs appending large entries to one entry file,
// or one FIFO, at once, and a line number past 2^31 in the scanner.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "docsift_model.h"
#include "entry.h"
#include "sift_util.h"
#include "support.h"

using docsift_model::entry_text;

namespace {

// Seconds that a run of these tests may take before it is killed: far more
// than they need even under the sanitizers on a loaded machine.
constexpr unsigned time_limit = 60;

TEST(DocsiftConcurrency, ParallelRunsNeverInterleaveEntries)
{
    constexpr int runs = 16;
    constexpr int blocks = 8;
    // A source name of 120 KiB makes each entry larger than that: well over
    // any pipe or stream buffer, still under the 128 KiB limit of one argument.
    constexpr std::size_t name_len = 120 * 1024;
    support::temp_dir dir;
    const std::string doc = dir / "doc";
    support::make_dir(doc);

    // Run i gets its own source name and blocks; each input starts with a
    // line feed (see below), so block k's "{" is on line 6 k + 6.
    std::vector<std::string> sources, inputs;
    std::vector<std::vector<std::string>> entries(runs);
    for (int i = 0; i < runs; ++i) {
        std::string src = "run" + std::to_string(100 + i) + ":";
        src += std::string(name_len - src.size(), static_cast<char>('a' + i));
        std::string in;
        for (int k = 0; k < blocks; ++k) {
            const std::string desc =
                " Block " + std::to_string(k) + " of run " + std::to_string(i) + ".";
            in += "/*\n * Description:" + desc + "\n */\npublic int add(int a)\n{\n}\n";
            entries[i].push_back(
                entry_text(" int add(int a)\n", src.c_str(), 6 * k + 5, desc + "\n */\n"));
        }
        sources.push_back(std::move(src));
        inputs.push_back(std::move(in));
    }

    // Start every run on a pipe and let each read a first line feed, so that
    // all of them wait in their next read; then hand all their blocks over at
    // once, so that their appends overlap.
    support::run_options opt;
    opt.timeout_seconds = time_limit;
    std::vector<support::child> children;
    std::vector<int> feeds;
    for (int i = 0; i < runs; ++i) {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        feeds.push_back(p[1]);
        opt.input_fd = p[0];
        children.push_back(support::start({DOCSIFT_BIN, doc, sources[i]}, opt));
        close(p[0]);
        ASSERT_EQ(write(p[1], "\n", 1), 1);
    }
    for (bool waiting = true; waiting;) {
        waiting = false;
        for (int i = 0; i < runs; ++i) {
            int queued = 0;
            ASSERT_EQ(ioctl(feeds[i], FIONREAD, &queued), 0);
            waiting |= queued > 0;
            ASSERT_FALSE(support::has_ended(children[i])) << "run " << i << " ended early";
        }
        if (waiting)
            usleep(1000);
    }
    for (int i = 0; i < runs; ++i)
        ASSERT_EQ(write(feeds[i], inputs[i].data(), inputs[i].size()),
                  static_cast<ssize_t>(inputs[i].size()));
    for (int i = 0; i < runs; ++i)
        close(feeds[i]);
    for (int i = 0; i < runs; ++i) {
        const auto r = support::wait(children[i]);
        EXPECT_NE(r.status, support::killed_by_timeout)
            << "run " << i << " was killed after " << time_limit << " s";
        EXPECT_EQ(r.status, 0) << "run " << i;
        EXPECT_EQ(r.err, "") << "run " << i;
        EXPECT_EQ(r.out, "") << "run " << i;
    }

    // Walk the file entry by entry: each must be one of the expected ones,
    // whole, and each expected one must be there exactly once.
    const std::string file = support::read_file(doc + "/add");
    const std::string head = " int add(int a)\n\n/*\n * Source: run";
    ASSERT_EQ(sift_test::list_dir(doc), std::vector<std::string>{"add"});
    std::vector<std::vector<int>> seen(runs, std::vector<int>(blocks, 0));
    std::size_t pos = 0, count = 0;
    while (pos < file.size()) {
        ASSERT_EQ(file.compare(pos, head.size(), head), 0) << "no entry starts at offset " << pos;
        const int run = std::stoi(file.substr(pos + head.size(), 3)) - 100;
        ASSERT_TRUE(run >= 0 && run < runs) << "offset " << pos;
        int block = -1;
        for (int k = 0; k < blocks && block < 0; ++k)
            if (file.compare(pos, entries[run][k].size(), entries[run][k]) == 0)
                block = k;
        ASSERT_GE(block, 0) << "torn or mixed entry of run " << run << " at offset " << pos;
        ++seen[run][block];
        pos += entries[run][block].size();
        ++count;
    }
    EXPECT_EQ(count, std::size_t{runs} * blocks);
    for (int i = 0; i < runs; ++i)
        for (int k = 0; k < blocks; ++k)
            EXPECT_EQ(seen[i][k], 1) << "run " << i << " block " << k;
}

TEST(DocsiftConcurrency, ParallelRunsIntoAFifoNeverInterleaveEntries)
{
    // Four runs write 20 entries each into one FIFO, each entry larger than
    // PIPE_BUF (a source name of 4,000 bytes), which the kernel no longer
    // writes in one piece. The reader is slow: it lets the pipe fill (to
    // half its size at least: a write that does not fit the last page's
    // room starts a page of its own), then takes 1,000 bytes at a time. It
    // also holds the FIFO open for writing, so that it sees no end of file
    // between two entries, when no run has the FIFO open.
    constexpr int runs = 4;
    constexpr int blocks = 20;
    support::temp_dir dir;
    const std::string fifo = dir / "f";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
    int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int wr = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_TRUE(rd >= 0 && wr >= 0) << std::strerror(errno);
    const std::string desc = " " + std::string(200, 'x');
    std::string text;
    for (int k = 0; k < blocks; ++k)
        text += "/*\n * Description:" + desc + "\n */\npublic int f(void)\n{\n}\n";
    std::vector<std::string> expected; // of run i, block k: expected[blocks * i + k]
    std::vector<support::child> children;
    support::run_options opt;
    opt.input = text;
    opt.timeout_seconds = time_limit;
    for (int i = 0; i < runs; ++i) {
        const std::string src = "r" + std::to_string(i) + ":" + std::string(4000, 's');
        for (int k = 0; k < blocks; ++k)
            expected.push_back(
                entry_text(" int f(void)\n", src.c_str(), 6 * k + 4, desc + "\n */\n"));
        children.push_back(support::start({DOCSIFT_BIN, dir.path(), src}, opt));
    }
    const auto all_ended = [&] {
        for (const auto &c : children)
            if (!support::has_ended(c))
                return false;
        return true;
    };
    const auto pipe_filled = [&] {
        int held = 0;
        return ioctl(rd, FIONREAD, &held) == 0 && held >= fcntl(rd, F_GETPIPE_SZ) / 2;
    };
    while (!pipe_filled() && !all_ended())
        usleep(1000);
    std::string got;
    for (bool ended = false;;) {
        char b[1000];
        ssize_t n = read(rd, b, sizeof b);
        if (n > 0) {
            got.append(b, static_cast<std::size_t>(n));
            usleep(100);
        } else if (ended) {
            break; // every run is over and the pipe is empty
        } else {
            ASSERT_TRUE(n < 0 && errno == EAGAIN) << std::strerror(errno);
            ended = all_ended();
            usleep(1000);
        }
    }
    for (int i = 0; i < runs; ++i) {
        const auto r = support::wait(children[i]);
        EXPECT_EQ(r.status, 0) << "run " << i;
        EXPECT_EQ(r.err, "") << "run " << i;
    }
    close(rd);
    close(wr);

    // Walk what the reader got entry by entry: each one expected, whole,
    // and every expected one there exactly once.
    std::vector<int> seen(expected.size(), 0);
    std::size_t pos = 0;
    while (pos < got.size()) {
        std::size_t which = 0;
        while (which < expected.size() &&
               got.compare(pos, expected[which].size(), expected[which]) != 0)
            ++which;
        ASSERT_LT(which, expected.size()) << "no whole entry at offset " << pos << ": \""
                                          << support::escaped(got.substr(pos, 120)) << "\"";
        ++seen[which];
        pos += expected[which].size();
    }
    for (std::size_t e = 0; e < expected.size(); ++e)
        EXPECT_EQ(seen[e], 1) << "run " << e / blocks << " block " << e % blocks;
}

TEST(DocsiftLargeInput, LineNumberPast2Pow31)
{
    // 2,049 MiB of line feeds, more than 2^31 lines, as one buffer fed to the
    // scanner again and again, then one block: its entry tells the line.
    const std::string lf(1 << 20, '\n');
    constexpr int times = 2049;
    constexpr std::int64_t feeds = std::int64_t{times} << 20;
    static_assert(feeds > (std::int64_t{1} << 31));
    const std::string tail = "/*\n * Description: Far down.\n */\npublic int far(void)\n{\n}\n";
    support::temp_dir dir;
    scan_state s;
    scan_begin(&s, {make_desc, report_too_long});
    {
        sift_test::cwd_guard in(dir.path());
        for (int i = 0; i < times; ++i)
            scan_feed(&s, lf.data(), lf.size());
        scan_feed(&s, tail.data(), tail.size());
    }
    EXPECT_EQ(s.lost, 0);
    EXPECT_EQ(s.line_count, feeds + 7);
    // The "{" follows the feeds and four more line feeds.
    EXPECT_EQ(support::read_file(dir / "far"),
              " int far(void)\n\n/*\n * Line: " + std::to_string(feeds + 4) +
                  "\n *\n * Description: Far down.\n */\n\n\n");
}

} // namespace
