// docsift under the faults of a real machine: a full disk, a file size
// limit, closed standard descriptors, FIFOs among the entry files, failing
// closes, leases, and writes of other programs between and after its own.
// Whatever happens, an entry file holds whole entries only.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "docsift_model.h"
#include "sift_util.h"
#include "support.h"

using docsift_model::entry_text;
using sift_test::list_dir;
using sift_test::sift;
using support::escaped;

namespace {

// A source text of described functions, block k for names[k], six lines
// each: its "{" stands on line 6 k + 5. Descriptions are padded so that
// every entry of one source name has the same length.
struct source {
    std::string text;
    std::vector<std::string> names;   // of block k
    std::vector<std::string> entries; // of block k
};

source described(const std::vector<std::string> &names, const char *src, std::size_t pad = 300)
{
    source s;
    for (std::size_t k = 0; k < names.size(); ++k) {
        std::string desc = " Block " + std::to_string(1000 + k) + " of " + names[k] + ".";
        desc += std::string(pad, '.');
        s.text += "/*\n *" + std::string(" Description:") + desc + "\n */\npublic int " + names[k] +
                  "(void)\n{\n}\n";
        s.names.push_back(names[k]);
        s.entries.push_back(entry_text(" int " + names[k] + "(void)\n", src,
                                       static_cast<std::int64_t>(6 * k + 4), desc + "\n */\n"));
    }
    return s;
}

// The report of a lost entry of block k.
std::string lost(const source &s, std::size_t k, const char *src, int err)
{
    return (src != nullptr ? std::string(src) + ": " : std::string()) + "line " +
           std::to_string(6 * k + 5) + ": " + s.names[k] + ": " + std::strerror(err) + "\n";
}

// Checks that the file of every name holds whole entries of its blocks, in
// order, and nothing else; *stored[k] tells which blocks got theirs.
::testing::AssertionResult whole_entries(const std::string &dir, const source &s,
                                         std::vector<bool> *stored)
{
    stored->assign(s.names.size(), false);
    std::vector<std::string> files = list_dir(dir);
    for (const auto &name : files) {
        const std::string bytes = support::read_file(dir + "/" + name);
        std::size_t pos = 0;
        for (std::size_t k = 0; k < s.names.size(); ++k)
            if (s.names[k] == name && bytes.compare(pos, s.entries[k].size(), s.entries[k]) == 0) {
                (*stored)[k] = true;
                pos += s.entries[k].size();
            }
        if (pos != bytes.size())
            return ::testing::AssertionFailure()
                   << "entry file " << name << " holds more than whole entries from offset " << pos
                   << ": \"" << escaped(bytes.substr(pos), 200) << "\"";
    }
    return ::testing::AssertionSuccess();
}

// The reports expected for the blocks that were not stored, in input order.
std::string reports_of_lost(const source &s, const std::vector<bool> &stored, const char *src,
                            int err)
{
    std::string r;
    for (std::size_t k = 0; k < stored.size(); ++k)
        if (!stored[k])
            r += lost(s, k, src, err);
    return r;
}

std::vector<std::string> cycle(const std::vector<std::string> &names, std::size_t count)
{
    std::vector<std::string> r;
    for (std::size_t k = 0; k < count; ++k)
        r.push_back(names[k % names.size()]);
    return r;
}

// ---- a full disk ------------------------------------------------------------

// A tmpfs of 16 KiB mounted in a temporary directory, where mount is allowed.
class DocsiftOnFullDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        support::make_dir(doc);
        if (mount("tmpfs", doc.c_str(), "tmpfs", 0, "size=16k,mode=0755") != 0)
            GTEST_SKIP() << "a tmpfs cannot be mounted here (" << std::strerror(errno)
                         << "): the full-disk cases need one";
        mounted = true;
    }
    void TearDown() override
    {
        if (mounted && umount2(doc.c_str(), 0) != 0)
            ADD_FAILURE() << "umount " << doc << ": " << std::strerror(errno);
    }

    support::temp_dir tmp;
    const std::string doc = tmp / "doc";
    bool mounted = false;
};

TEST_F(DocsiftOnFullDisk, EntryFilesHoldWholeEntriesAndEveryLostOneIsReported)
{
    // 60 entries of about 370 bytes over three names: more than 16 KiB.
    const source s = described(cycle({"add", "sub", "mul"}, 60), "src.c");

    auto r = sift({doc, "src.c"}, s.text);

    std::vector<bool> stored;
    ASSERT_TRUE(whole_entries(doc, s, &stored));
    EXPECT_EQ(r.err, reports_of_lost(s, stored, "src.c", ENOSPC));
    EXPECT_NE(r.err, "") << "the disk never filled: the case shows nothing";
    EXPECT_EQ(r.status, 1);
}

TEST_F(DocsiftOnFullDisk, FileThatCouldTakeNothingStaysEmpty)
{
    // Fill the disk to the last byte. docsift never removes a file, not even
    // one it has just created and could store nothing in: another run may
    // already hold it open, with its entry on the way.
    const std::string filler = doc + "/filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, "f", 1) == 1) {
    }
    ASSERT_EQ(close(fd), 0);
    support::write_file(doc + "/kept", "");
    const source s = described({"fresh", "kept"}, nullptr);

    auto r = sift({doc}, s.text);

    EXPECT_EQ(r.err, lost(s, 0, nullptr, ENOSPC) + lost(s, 1, nullptr, ENOSPC));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(list_dir(doc), (std::vector<std::string>{"filler", "fresh", "kept"}));
    EXPECT_EQ(support::read_file(doc + "/fresh"), "");
    EXPECT_EQ(support::read_file(doc + "/kept"), "");
}

// ---- a file size limit -------------------------------------------------------

TEST(DocsiftFaults, FileSizeLimitFailsTheEntryAndTheScanGoesOn)
{
    // Under `ulimit -f 4`: "big" crosses 4096 bytes part way through an
    // entry; the entries of "small" after that still fit.
    support::temp_dir dir;
    std::vector<std::string> names = cycle({"big", "big", "big", "small"}, 24);
    const source s = described(names, "src.c");
    support::run_options opt;
    opt.file_size_limit = 4096;

    auto r = sift({dir.path(), "src.c"}, s.text, opt);

    ASSERT_NE(r.status, 128 + SIGXFSZ) << "killed by SIGXFSZ";
    std::vector<bool> stored;
    ASSERT_TRUE(whole_entries(dir.path(), s, &stored));
    EXPECT_EQ(r.err, reports_of_lost(s, stored, "src.c", EFBIG));
    EXPECT_EQ(r.status, 1);
    // "big" stopped only where its next entry would cross the limit.
    const std::size_t big_size = support::read_file(dir / "big").size();
    std::size_t first_lost = 0;
    while (first_lost < stored.size() && stored[first_lost])
        ++first_lost;
    ASSERT_LT(first_lost, stored.size());
    EXPECT_EQ(s.names[first_lost], "big");
    EXPECT_GT(big_size + s.entries[first_lost].size(), 4096u);
    EXPECT_TRUE(stored.back()) << "the last entry of small was not stored";
}

TEST(DocsiftFaults, EntryLargerThanTheLimitIsTakenBackWhole)
{
    // A source name of 5000 bytes makes every entry larger than the limit:
    // the write stores 4096 bytes of it, and with no other descriptor open
    // on the file they are cut off again. The file stays, empty. A file
    // already at the limit takes no byte (where the run would get SIGXFSZ).
    support::temp_dir dir;
    support::write_file(dir / "kept", "");
    const std::string full(4096, 'x');
    support::write_file(dir / "full", full);
    const std::string src(5000, 's');
    const source s = described({"huge", "kept", "full"}, src.c_str(), 10);
    support::run_options opt;
    opt.file_size_limit = 4096;

    auto r = sift({dir.path(), src}, s.text, opt);

    ASSERT_NE(r.status, 128 + SIGXFSZ) << "killed by SIGXFSZ";
    EXPECT_EQ(r.err, lost(s, 0, src.c_str(), EFBIG) + lost(s, 1, src.c_str(), EFBIG) +
                         lost(s, 2, src.c_str(), EFBIG));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"full", "huge", "kept"}));
    EXPECT_EQ(support::read_file(dir / "huge"), "");
    EXPECT_EQ(support::read_file(dir / "kept"), "");
    EXPECT_EQ(support::read_file(dir / "full"), full);
}

TEST(DocsiftFaults, TornEntryStaysWhileAnotherProcessHoldsTheFileOpen)
{
    // The limit tears the entry of "held" part way. This process holds the
    // file open, as another run appending to it would, so docsift may not
    // cut: the torn part stays and is reported. The entry that a second
    // run appends after it is whole.
    support::temp_dir dir;
    const std::string before(4000, 'b');
    support::write_file(dir / "held", before);
    const source s = described({"held", "sub"}, "src.c");
    int holder = open((dir / "held").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(holder, 0) << std::strerror(errno);
    support::run_options opt;
    opt.file_size_limit = 4096;

    auto torn = sift({dir.path(), "src.c"}, s.text, opt);
    auto second = sift({dir.path(), "src.c"}, s.text);
    ASSERT_EQ(close(holder), 0);

    EXPECT_EQ(torn.err, lost(s, 0, "src.c", EFBIG));
    EXPECT_EQ(torn.status, 1);
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(escaped(support::read_file(dir / "held"), 10000),
              escaped(before + s.entries[0].substr(0, 4096 - before.size()) + s.entries[0], 10000));
    EXPECT_EQ(support::read_file(dir / "sub"), s.entries[1] + s.entries[1]);
}

TEST(DocsiftConcurrency, FailingRunBesideASucceedingOneCostsItNoEntry)
{
    // Run A can store nothing (`ulimit -f 0`) while run B writes the same
    // 3000 names into the same directory, the way parallel runs over
    // sources that describe the same functions do. Whatever A does with the
    // files it opened, every entry of B stays.
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += " * Description: x public int f" + std::to_string(i) + "(a)\n{\n";
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        support::temp_dir dir;
        support::run_options opt;
        opt.input = text;
        opt.timeout_seconds = 60;
        support::child a = support::start(
            {"/bin/sh", "-c", "ulimit -f 0; exec \"$0\" \"$@\"", DOCSIFT_BIN, dir.path(), "A"},
            opt);
        support::child b = support::start({DOCSIFT_BIN, dir.path(), "B"}, opt);
        auto rb = support::wait(b);
        auto ra = support::wait(a);

        EXPECT_EQ(ra.status, 1);
        ASSERT_EQ(rb.status, 0) << rb.err;
        EXPECT_EQ(rb.err, "");
        std::size_t stored = 0;
        for (const auto &name : list_dir(dir.path())) {
            const std::string bytes = support::read_file(dir / name);
            const std::string entry = entry_text(" int " + name + "(a)\n", "B",
                                                 2 * std::stoll(name.substr(1)) + 1, " x ");
            EXPECT_EQ(bytes, entry) << name;
            stored += bytes == entry;
        }
        EXPECT_EQ(stored, 3000u);
    }
}

// ---- closed standard descriptors ----------------------------------------------

// Runs docsift through the shell, with `redirections` applied to its exec.
support::run_result sift_redirected(const std::string &redirections,
                                    const std::vector<std::string> &args,
                                    const support::run_options &opt)
{
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirections,
                                     DOCSIFT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::run(argv, opt);
}

TEST(DocsiftFaults, ReportsNeverLandInAnEntryFileWhenStandardErrorIsClosed)
{
    // The entry file that would be opened on descriptor 2 is "big", when its
    // entry fails at the size limit and is reported.
    support::temp_dir dir;
    const source s = described(cycle({"big"}, 12), nullptr);
    support::run_options opt;
    opt.input = s.text;
    opt.file_size_limit = 4096;

    auto r = sift_redirected("2>&-", {dir.path()}, opt);

    std::vector<bool> stored;
    EXPECT_TRUE(whole_entries(dir.path(), s, &stored));
    EXPECT_FALSE(stored.back());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
}

TEST(DocsiftFaults, EntryFileNeverGetsAStandardDescriptor)
{
    // With standard output closed, the first free descriptor is 1: the
    // entry file must get another one (the shim tells which it got).
    support::temp_dir dir;
    support::run_options opt;
    opt.input = "* Description: d public int fd_probe(void)\n{\n";
    support::preload_scope shim(FAULT_SHIM);

    auto r = sift_redirected(">&-", {dir.path()}, opt);

    // (The shell before docsift may say that it cannot load the shim, as
    // under an emulator, where the shim is built for the other machine.)
    const std::string prefix = "fd_probe opened on ";
    const std::size_t at = r.err.find(prefix);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_GT(std::stoi(r.err.substr(at + prefix.size())), 2) << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(support::read_file(dir / "fd_probe"),
              entry_text(" int fd_probe(void)\n", nullptr, 1, " d "));
}

TEST(DocsiftFaults, ClosedStandardInputIsStillReportedWithStandardOutputClosed)
{
    support::temp_dir dir;
    support::run_options opt;
    auto r = sift_redirected("<&- >&-", {dir.path()}, opt);
    EXPECT_EQ(r.err, std::string("Can't read standard input: ") + std::strerror(EBADF) + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(list_dir(dir.path()).empty());
}

// ---- FIFOs among the entry files ------------------------------------------------

TEST(DocsiftFaults, FifoWithoutReaderIsReportedAndTheScanGoesOn)
{
    support::temp_dir dir;
    ASSERT_EQ(mkfifo((dir / "add").c_str(), 0644), 0) << std::strerror(errno);
    const source s = described({"add", "sub"}, nullptr);

    auto r = sift({dir.path()}, s.text);

    ASSERT_NE(r.status, support::killed_by_timeout)
        << "docsift was killed after 10 s: it waits in the open of a FIFO";
    EXPECT_EQ(r.err, lost(s, 0, nullptr, ENXIO));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(support::read_file(dir / "sub"), s.entries[1]);
}

TEST(DocsiftFaults, FifoWithAReaderGetsTheEntryWhole)
{
    // The pipe holds `room` free bytes when docsift writes: none, for a
    // small entry, or room for part of a large one. docsift must wait in
    // the write, neither failing nor tearing the entry. The reader drains
    // the pipe only once it has seen docsift blocked there.
    struct fifo_case {
        const char *what;
        std::string src;
        std::size_t room;
    };
    const std::vector<fifo_case> cases = {
        {"a small entry into a full pipe", "src.c", 0},
        {"an entry larger than PIPE_BUF into a pipe with room for 4096 bytes",
         std::string(6000, 's'), 4096},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        support::temp_dir dir;
        const std::string fifo = dir / "add";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
        int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int wr = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_TRUE(rd >= 0 && wr >= 0) << std::strerror(errno);
        const std::size_t filled = support::fill_pipe(wr);
        std::string drained(c.room, '\0');
        ASSERT_EQ(read(rd, drained.data(), c.room), static_cast<ssize_t>(c.room));
        const source s = described({"add"}, c.src.c_str());
        const std::size_t want = filled - c.room + s.entries[0].size();
        support::run_options opt;
        opt.input = s.text;
        support::child sifting = support::start({DOCSIFT_BIN, dir.path(), c.src}, opt);

        const bool blocked = support::wait_until(
            sifting, [&] { return support::blocked_writing(sifting, fifo, rd); });
        // The signal that tells a lease holder another open waits: docsift
        // ignores it, so it neither ends the run nor breaks into the write.
        ASSERT_EQ(kill(sifting.pid, SIGIO), 0);
        std::string got;
        support::wait_until(sifting, [&] {
            char b[65536];
            ssize_t n;
            while ((n = read(rd, b, sizeof b)) > 0)
                got.append(b, static_cast<std::size_t>(n));
            return got.size() >= want;
        });
        auto r = support::wait(sifting);
        close(wr);
        close(rd);

        EXPECT_TRUE(blocked) << "docsift was never seen waiting in its write to the FIFO";
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        ASSERT_EQ(got.size(), want);
        EXPECT_EQ(got.substr(filled - c.room), s.entries[0]);
    }
}

TEST(DocsiftFaults, FifoWhoseReaderLeavesIsReportedAndTheScanGoesOn)
{
    // The entry of "pipe1" is larger than the pipe: docsift blocks in its
    // write until the pipe is full, then the reader goes. The write fails
    // with EPIPE (docsift must not die of SIGPIPE), and "after" is stored.
    support::temp_dir dir;
    const std::string fifo = dir / "pipe1";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
    int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(rd, 0) << std::strerror(errno);
    const std::string src(100000, 'S');
    const source s = described({"pipe1", "after"}, src.c_str());
    support::run_options opt;
    opt.input = s.text;
    support::child c = support::start({DOCSIFT_BIN, dir.path(), src}, opt);
    ASSERT_TRUE(support::wait_until(c, [&] { return support::blocked_writing(c, fifo, rd); }))
        << "docsift never waited in its write with the pipe full";
    ASSERT_EQ(close(rd), 0);

    auto r = support::wait(c);

    EXPECT_TRUE(r.err == src + ": line 5: pipe1: " + std::strerror(EPIPE) + "\n")
        << escaped(r.err.substr(r.err.find_first_not_of('S')));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(support::read_file(dir / "after"), s.entries[1]);
}

// ---- signals ---------------------------------------------------------------------

// Whether the started process has a mapping of `path`: docsift, while it
// scans a mapped window of its input.
bool maps(pid_t pid, const std::string &path)
{
    return support::read_file("/proc/" + std::to_string(pid) + "/maps").find(" " + path + "\n") !=
           std::string::npos;
}

TEST(DocsiftSignals, SigbusNotRaisedByTheInputEndsTheRunByThatSignal)
{
    // docsift guards its mapped windows against a file that shrinks; a
    // SIGBUS sent from outside is no such fault, neither while the scan
    // runs nor while an entry write is blocked. Each run starts on a sparse
    // file of 1 GiB, mapped, whose first block names a FIFO: its open waits
    // for no one (O_NONBLOCK), its write blocks when the pipe is full.
    struct moment {
        const char *what;
        bool in_the_write;
    };
    for (const moment m : {moment{"during the scan", false}, moment{"in a blocked write", true}}) {
        SCOPED_TRACE(m.what);
        support::temp_dir dir;
        support::make_dir(dir / "doc");
        const std::string fifo = dir / "doc/blocked";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
        int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int wr = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_TRUE(rd >= 0 && wr >= 0) << std::strerror(errno);
        if (m.in_the_write)
            support::fill_pipe(wr);
        const std::string input = dir / "big";
        const std::string head =
            m.in_the_write ? "* Description: d public int blocked(void)\n{\n" : "no block\n";
        support::write_file(input, head);
        ASSERT_EQ(truncate(input.c_str(), 1LL << 30), 0) << std::strerror(errno);
        support::run_options opt;
        opt.input_path = input;
        support::child c = support::start({DOCSIFT_BIN, dir / "doc"}, opt);
        ASSERT_TRUE(support::wait_until(c, [&] {
            return m.in_the_write ? support::blocked_writing(c, fifo, rd) : maps(c.pid, input);
        })) << "docsift never came to the moment";
        ASSERT_EQ(kill(c.pid, SIGBUS), 0);

        auto r = support::wait(c);
        close(rd);
        close(wr);

        EXPECT_EQ(r.status, 128 + SIGBUS) << r.err;
        // (Under an emulator, the emulator says that the program died.)
        const std::string emulator = "qemu: uncaught target signal 7";
        EXPECT_TRUE(r.err == "" || r.err.compare(0, emulator.size(), emulator) == 0) << r.err;
    }
}

// ---- faults on cue, from the preloaded shim ---------------------------------------

support::run_result sift_with_shim(const std::vector<std::string> &args, const std::string &input)
{
    support::preload_scope shim(FAULT_SHIM);
    return sift(args, input);
}

TEST(DocsiftFaults, EveryEntryIsOneWrite)
{
    // The shim appends a "|" before each write to "crowded", as another run
    // appending at that moment would: an entry written in two parts shows
    // a "|" inside it. Small entries go out as one write, large ones (a
    // source name of 5000 bytes) as one writev.
    support::temp_dir dir;
    const source small = described(cycle({"crowded"}, 3), nullptr);
    const std::string src(5000, 's');
    const source large = described(cycle({"crowded"}, 2), src.c_str());

    auto r1 = sift_with_shim({dir.path()}, small.text);
    auto r2 = sift_with_shim({dir.path(), src}, large.text);

    EXPECT_EQ(r1.err + r2.err, "");
    EXPECT_EQ(r1.status + r2.status, 0);
    std::string want;
    for (const auto *s : {&small, &large})
        for (const auto &e : s->entries)
            want += "|" + e;
    EXPECT_EQ(escaped(support::read_file(dir / "crowded"), 100000), escaped(want, 100000));
}

// The report of a lost entry of block k whose short write had no cause to learn.
std::string lost_for_unknown_cause(const source &s, std::size_t k)
{
    return "line " + std::to_string(6 * k + 5) + ": " + s.names[k] +
           ": short write, cause unknown\n";
}

TEST(DocsiftFaults, TornEntryIsLeftWhenAnotherRunAppendedAfterIt)
{
    // The shim makes the write short and appends "~" right after it: the
    // half entry can no longer be cut without cutting the other run's bytes.
    // The rest of the entry, written again to learn the cause, goes in
    // (nothing was wrong but the shim) and is cut off again.
    support::temp_dir dir;
    const source s = described({"overtaken", "sub"}, nullptr);

    auto r = sift_with_shim({dir.path()}, s.text);

    EXPECT_EQ(r.err, lost_for_unknown_cause(s, 0));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(support::read_file(dir / "overtaken"),
              s.entries[0].substr(0, s.entries[0].size() / 2) + "~");
    EXPECT_EQ(support::read_file(dir / "sub"), s.entries[1]);
}

TEST(DocsiftFaults, ShortWriteIsReportedWithItsRealCause)
{
    // The shim makes the write to "io_fails" short, and each one after it
    // fail with EIO. Alone on the file, docsift writes the rest again under
    // the lease, reports the error that gives, and cuts the file back. With
    // this process holding the file open, it may write nothing more: it
    // names no cause, and the half entry stays.
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "another process holds the file open" : "alone on the file");
        support::temp_dir dir;
        support::write_file(dir / "io_fails", "");
        const source s = described({"io_fails", "sub"}, nullptr);
        const int holder = held ? open((dir / "io_fails").c_str(), O_RDONLY | O_CLOEXEC) : -1;
        ASSERT_EQ(holder >= 0, held) << std::strerror(errno);

        auto r = sift_with_shim({dir.path()}, s.text);
        ASSERT_TRUE(holder < 0 || close(holder) == 0);

        EXPECT_EQ(r.err, held ? lost_for_unknown_cause(s, 0) : lost(s, 0, nullptr, EIO));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(support::read_file(dir / "io_fails"),
                  held ? s.entries[0].substr(0, s.entries[0].size() / 2) : "");
        EXPECT_EQ(support::read_file(dir / "sub"), s.entries[1]);
    }
}

TEST(DocsiftFaults, FailedCloseIsReported)
{
    support::temp_dir dir;
    const source s = described({"close_fails", "sub"}, "src.c");

    auto r = sift_with_shim({dir.path(), "src.c"}, s.text);

    EXPECT_EQ(r.err, lost(s, 0, "src.c", EIO));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(support::read_file(dir / "sub"), s.entries[1]);
}

TEST(DocsiftFaults, LeasedEntryFileWaitsForTheLeaseAndGetsItsEntry)
{
    // The shim answers the non-blocking open of "leased" with EAGAIN.
    support::temp_dir dir;
    support::write_file(dir / "leased", "");
    const source s = described({"leased"}, nullptr);

    auto r = sift_with_shim({dir.path()}, s.text);

    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(support::read_file(dir / "leased"), s.entries[0]);
}

} // namespace
