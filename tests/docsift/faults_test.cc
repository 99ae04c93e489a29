// docsift under the faults of a real machine: a full disk, a file size
// limit, closed standard descriptors, FIFOs among the entry files, failing
// closes, leases, and writes of other programs between and after its own.
// Whatever happens, an entry file holds whole entries only.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "docsift_model.h"
#include "sift_util.h"
#include "support.h"

using docsift_model::entry_text;
using sift_test::list_dir;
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

support::run_result sift(const std::vector<std::string> &args, const std::string &input,
                         support::run_options opt = {})
{
    std::vector<std::string> argv = {DOCSIFT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    opt.input = input;
    return support::run(argv, opt);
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
    ASSERT_GT(s.entries[0].size(), 360u);

    auto r = sift({doc, "src.c"}, s.text);

    std::vector<bool> stored;
    ASSERT_TRUE(whole_entries(doc, s, &stored));
    EXPECT_EQ(r.err, reports_of_lost(s, stored, "src.c", ENOSPC));
    EXPECT_NE(r.err, "") << "the disk never filled: the case shows nothing";
    EXPECT_EQ(r.status, 1);
}

TEST_F(DocsiftOnFullDisk, FileThisRunCreatedAndCouldNotWriteIsRemoved)
{
    // Fill the disk to the last byte; a file that exists, empty, stays.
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
    EXPECT_EQ(list_dir(doc), (std::vector<std::string>{"filler", "kept"}));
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

TEST(DocsiftFaults, EntryLargerThanTheLimitLeavesNoFileItCreated)
{
    // A source name of 5000 bytes makes every entry larger than the limit:
    // the write stores 4096 bytes of it, which are taken back. The file this
    // run created goes again; the one that was there, empty, stays. A file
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
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"full", "kept"}));
    EXPECT_EQ(support::read_file(dir / "kept"), "");
    EXPECT_EQ(support::read_file(dir / "full"), full);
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
    // The pipe holds `room` free bytes when docsift writes; the reader
    // drains it a little later. Neither a full pipe (a small entry) nor one
    // with room for part of a large entry may fail or tear the entry.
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
        ASSERT_EQ(fcntl(wr, F_SETPIPE_SZ, 65536), 65536);
        const std::string filler(65536, 'f');
        ASSERT_EQ(write(wr, filler.data(), filler.size()), 65536);
        std::string drained(c.room, '\0');
        ASSERT_EQ(read(rd, drained.data(), c.room), static_cast<ssize_t>(c.room));
        const source s = described({"add"}, c.src.c_str());
        const std::size_t want = filler.size() - c.room + s.entries[0].size();

        std::string got;
        std::thread reader([&] {
            usleep(200 * 1000); // docsift meets the pipe as it was left
            char b[65536];
            pollfd p = {rd, POLLIN, 0};
            while (got.size() < want && poll(&p, 1, 10000) > 0) {
                ssize_t n = read(rd, b, sizeof b);
                if (n <= 0)
                    break;
                got.append(b, static_cast<std::size_t>(n));
            }
        });
        auto r = sift({dir.path(), c.src}, s.text);
        reader.join();
        close(wr);
        close(rd);

        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        ASSERT_EQ(got.size(), want);
        EXPECT_EQ(got.substr(filler.size() - c.room), s.entries[0]);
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

TEST(DocsiftFaults, TornEntryIsLeftWhenAnotherRunAppendedAfterIt)
{
    // The shim makes the write short and appends "~" right after it: the
    // half entry can no longer be cut without cutting the other run's bytes.
    support::temp_dir dir;
    const source s = described({"overtaken", "sub"}, nullptr);

    auto r = sift_with_shim({dir.path()}, s.text);

    EXPECT_EQ(r.err, lost(s, 0, nullptr, ENOSPC));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(support::read_file(dir / "overtaken"),
              s.entries[0].substr(0, s.entries[0].size() / 2) + "~");
    EXPECT_EQ(support::read_file(dir / "sub"), s.entries[1]);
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
