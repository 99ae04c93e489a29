// How the scanner gets its bytes: a regular file through mapped windows
// (every alignment, edges inside markers and blocks, the starting offset, a
// file that grows or shrinks while it is scanned, a mapping that cannot be
// made) and a pipe that it widens. Whatever the path, the scan is the one of
// the byte-at-a-time rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "entry.h"
#include "scan.h"
#include "docsift_model.h"
#include "sift_util.h"
#include "support.h"

using docsift_model::entry_text;
using docsift_model::scan_event;
using sift_test::escaped;
using sift_test::sift;

namespace {

const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// A file of `lead` bytes of no account, then `in`, open for reading at the
// start of `in`, as `{ head -c LEAD; docsift ...; } < file` leaves it.
struct input_file {
    support::temp_dir dir;
    std::string path = dir / "in.c";
    int fd = -1;
    input_file(const std::string &in, std::size_t lead)
    {
        support::write_file(path, sift_test::lead(lead) + in);
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(lseek(fd, static_cast<off_t>(lead), SEEK_SET), static_cast<off_t>(lead));
    }
    ~input_file() { close(fd); }
    input_file(const input_file &) = delete;
    input_file &operator=(const input_file &) = delete;
};

struct scan_result {
    int rc = 0;
    int err = 0;
    std::vector<scan_event> events;
    std::int64_t end_line = 0;
};

// Scans fd as the plan says; after_block, when set, runs after each block.
scan_result scan_file(int fd, const input_plan &plan,
                      void (*after_block)(scan_state *, char *) = nullptr)
{
    scan_result r;
    sift_test::recorded_scan scan;
    scan.after_block = after_block;
    errno = 0;
    r.rc = scan_input(&scan.state, fd, plan);
    r.err = errno;
    r.end_line = scan.state.line_count;
    r.events = std::move(scan.events);
    return r;
}

input_plan mapped_plan(std::size_t window_pages)
{
    input_plan p;
    p.window = window_pages * page;
    p.map_min = 0;
    return p;
}

// Scans `in` from a file at offset `lead` in windows of `pages` pages and
// compares with the reference; the offset must end at the file's end.
bool mapped_as_reference(const std::string &in, std::size_t lead, std::size_t pages)
{
    std::int64_t want_end = 0;
    const auto want = docsift_model::scan(in, &want_end);
    input_file f(in, lead);
    const auto got = scan_file(f.fd, mapped_plan(pages));
    const off_t at = lseek(f.fd, 0, SEEK_CUR);
    if (got.rc == 0 && got.events == want && got.end_line == want_end &&
        at == static_cast<off_t>(lead + in.size()))
        return true;
    ADD_FAILURE() << "windows of " << pages << " pages, " << lead << " bytes before the input \""
                  << escaped(in, 600) << "\" (" << in.size() << " bytes)\n  rc " << got.rc
                  << ", offset " << at << "\n  reference: " << testing::PrintToString(want)
                  << " end line " << want_end
                  << "\n  mapped:    " << testing::PrintToString(got.events) << " end line "
                  << got.end_line;
    return false;
}

// A block whose marker starts `back` bytes before offset `edge` of the
// input, so that a window edge there falls inside the marker (back 1 to 13),
// just before or after it, or, for large values, inside the block.
std::string marker_across(std::size_t edge, std::size_t back)
{
    std::string in(edge - back, 'a');
    for (std::size_t i = 40; i < in.size(); i += 71)
        in[i] = '\n';
    in += "* Description: across\n";
    in += std::string(page / 2, 'b') + "\npublic int f(void)\n{\n";
    return in;
}

// Runs docsift with `args` and standard input on fd.
support::run_result sift_on(const std::vector<std::string> &args, int fd)
{
    support::run_options opt;
    opt.input_fd = fd;
    return sift(args, opt);
}

// ---- mapped windows --------------------------------------------------------------

TEST(MappedInput, WindowEdgesInsideMarkersAndBlocks)
{
    int failures = 0;
    for (std::size_t back = 0; back <= 16 && failures < 3; ++back)
        for (std::size_t pages : {1u, 2u})
            failures += !mapped_as_reference(marker_across(page, back), 0, pages);
    // The edge inside a block, a block across several windows, and a block
    // too long for the buffer across an edge.
    for (std::size_t back : {30u, 500u, 1999u, 2100u})
        failures += !mapped_as_reference(marker_across(2 * page, back), 0, 1);
    std::string long_one = std::string(page - 7, '\n') + "* Description:" + std::string(5000, 'c') +
                           "{ * Description: next public int g(void)\n{";
    failures += !mapped_as_reference(long_one, 0, 1);
    EXPECT_EQ(failures, 0);
}

TEST(MappedInput, EveryStartingOffsetAndWindowSize)
{
    // Starting offsets at and around page edges put the first window's start
    // and every later edge at each place of the same input.
    std::string in;
    for (int i = 0; in.size() < 3 * page + 100; ++i)
        in += (i % 3 == 0 ? "/** Description: missed\n" : "") + std::string(" * Description: f") +
              std::to_string(i) + " public int f" + std::to_string(i) + "(void)\n" +
              std::string(static_cast<std::size_t>(i * 37 % 200), '*') + "\n{\n";
    int failures = 0;
    for (std::size_t lead : {std::size_t{0}, std::size_t{1}, std::size_t{13}, page - 14, page - 1,
                             page, page + 5, 2 * page + 3})
        for (std::size_t pages : {1u, 3u, 64u})
            if (failures < 3)
                failures += !mapped_as_reference(in, lead, pages);
    // Odd offsets across a whole page, windows of one page.
    for (std::size_t lead = 0; lead < page && failures < 3; lead += 97)
        failures += !mapped_as_reference(in, lead, 1);
    EXPECT_EQ(failures, 0);
}

TEST(MappedInput, BelowTheThresholdAndPastTheEnd)
{
    // Less than map_min left: read. An offset at or past the end: nothing.
    const std::string in = std::string(sift_test::example_source);
    for (std::size_t lead : {0u, 10u}) {
        input_file f(in, lead);
        input_plan plan;
        plan.map_min = in.size() + 1;
        auto r = scan_file(f.fd, plan);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.events.size(), 1u);
        EXPECT_EQ(lseek(f.fd, 0, SEEK_CUR), static_cast<off_t>(lead + in.size()));
    }
    input_file f(in, 0);
    ASSERT_EQ(lseek(f.fd, static_cast<off_t>(in.size() + 100), SEEK_SET),
              static_cast<off_t>(in.size() + 100));
    auto r = scan_file(f.fd, mapped_plan(1));
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(r.end_line, 1);
}

input_file *growing = nullptr;
bool grown = false;
std::string growth;

TEST(MappedInput, FileThatGrowsIsReadToItsEnd)
{
    // After the first block the file gets a second one appended: past the
    // size that the mapping was made for, so it is read.
    const std::string first = std::string(2 * page, '\n') + "* Description: one {";
    growth = std::string(3 * page, '\n') + "* Description: two {\n";
    for (std::uint64_t map_min : {std::uint64_t{0}, std::uint64_t{1} << 40}) {
        SCOPED_TRACE(map_min);
        input_file f(first, 0);
        growing = &f;
        grown = false;
        input_plan plan = mapped_plan(1);
        plan.map_min = map_min;
        auto r = scan_file(f.fd, plan, [](scan_state *, char *) {
            if (!grown)
                std::ofstream(growing->path, std::ios::app | std::ios::binary) << growth;
            grown = true;
        });
        std::int64_t want_end = 0;
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.events, docsift_model::scan(first + growth, &want_end));
        EXPECT_EQ(r.end_line, want_end);
        EXPECT_EQ(lseek(f.fd, 0, SEEK_CUR), static_cast<off_t>(first.size() + growth.size()));
    }
}

input_file *shrinking = nullptr;

TEST(MappedInput, FileThatShrinksIsAReadFailureWithEio)
{
    // The first block's entry is written, then the file is cut while the
    // second block is open and its "{" lies pages further on: to one page,
    // so that the mapped pages past the new end are gone, or by two bytes
    // within its last page, which then reads as zeros where the "{" stood.
    // The scan fails with EIO, the open block is dropped, and the entry
    // written stays.
    support::temp_dir doc;
    const std::string in = sift_test::example_source.data() +
                           std::string("* Description: open public int lost(void)\n") +
                           std::string(5 * page, 'z') + "{\n";
    struct sigaction before = {};
    ASSERT_EQ(sigaction(SIGBUS, nullptr, &before), 0);
    static off_t cut_to = 0;
    const std::vector<std::pair<std::size_t, off_t>> cuts = {
        {1, page}, {2, page}, {16, page}, {16, static_cast<off_t>(in.size() - 2)}};
    for (const auto &[pages, size] : cuts) {
        SCOPED_TRACE(testing::Message() << pages << " pages a window, cut to " << size);
        input_file f(in, 0);
        shrinking = &f;
        cut_to = size;
        scan_result r;
        {
            sift_test::cwd_guard in_doc(doc.path());
            r = scan_file(f.fd, mapped_plan(pages), [](scan_state *s, char *block) {
                make_desc(s, block);
                EXPECT_EQ(ftruncate(shrinking->fd, cut_to), 0);
            });
        }
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.err, EIO);
        EXPECT_EQ(r.events,
                  (std::vector<scan_event>{{false, std::string(sift_test::example_block), 5}}));
        EXPECT_EQ(support::read_file(doc / "add"), sift_test::example_entry);
        ASSERT_EQ(unlink((doc / "add").c_str()), 0);
        // The scan's SIGBUS handler is gone again.
        struct sigaction after = {};
        ASSERT_EQ(sigaction(SIGBUS, nullptr, &after), 0);
        EXPECT_EQ(after.sa_handler, before.sa_handler);
    }
}

TEST(MappedInput, ShrinkingFileFailsWithEioFrom256KiBLeftAndIsReadToItsNewEndBelow)
{
    // The boundary that docsift(1) and the README promise, so it is pinned
    // here: a file that shrinks while docsift scans it fails with EIO when
    // 256 KiB or more were left from its offset (it was mapped, and its
    // pages are gone), and one byte less is read to its new end. docsift's
    // own plan, from an offset that is not 0: the README counts what is
    // left, not the file's size.
    constexpr std::size_t documented = std::size_t{256} << 10;
    const std::string block = std::string(sift_test::example_source);
    for (std::size_t left : {documented, documented - 1}) {
        SCOPED_TRACE(left);
        input_file f(block + std::string(left - block.size(), 'z'), 3);
        shrinking = &f;
        scan_result r = scan_file(f.fd, input_plan{}, [](scan_state *, char *) {
            EXPECT_EQ(ftruncate(shrinking->fd, 0), 0);
        });
        if (left >= documented) {
            EXPECT_EQ(r.rc, -1);
            EXPECT_EQ(r.err, EIO);
        } else {
            EXPECT_EQ(r.rc, 0);
        }
        EXPECT_EQ(r.events.size(), 1u);
    }
}

// ---- the program ------------------------------------------------------------------

// A source well over the size from which docsift maps its input: blocks
// spread over it, one of them across the first 2 MiB window edge.
std::string large_source()
{
    std::string in;
    for (int i = 0; in.size() < (5u << 20); ++i) {
        if (i == 40)
            in += std::string((2u << 20) - 9 - in.size(), ' ');
        in += "/*\n * Description: Function " + std::to_string(i) + ".\n */\npublic int f" +
              std::to_string(i) + "(void)\n{\n" +
              std::string(static_cast<std::size_t>(i * 7919 % 90000), '\n');
    }
    return in;
}

// The entry files that docsift writes for `in`, by the reference scan.
void expect_entries_of(const std::string &dir, const std::string &in)
{
    std::int64_t end = 0;
    const auto blocks = docsift_model::scan(in, &end);
    ASSERT_GT(blocks.size(), 40u);
    std::vector<std::string> names;
    for (const auto &b : blocks) {
        const auto p = docsift_model::split(b.text);
        ASSERT_EQ(p.why, docsift_model::fault::none) << escaped(b.text);
        names.push_back(p.name);
        EXPECT_EQ(support::read_file(dir + "/" + p.name),
                  entry_text(p.decl, nullptr, b.line - 1, p.desc))
            << p.name;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(sift_test::list_dir(dir), names);
}

TEST(DocsiftInput, LargeFileFromItsOffsetToItsEnd)
{
    // { head -c N; docsift DIR; } < file: the entries of what follows the
    // offset (the block cut by it is missed), and the offset left at the end.
    const std::string in = large_source();
    const std::size_t cut = in.find("Function 41.") - 5;
    for (std::size_t from : {std::size_t{0}, cut}) {
        SCOPED_TRACE(from);
        support::temp_dir dir;
        input_file f(in.substr(from), from);
        auto r = sift_on({dir.path()}, f.fd);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(lseek(f.fd, 0, SEEK_CUR), static_cast<off_t>(in.size()));
        expect_entries_of(dir.path(), in.substr(from));
    }
}

// The peak resident memory of the started program so far, in KiB.
long peak_kib(const support::child &c)
{
    const std::string status = support::read_file("/proc/" + std::to_string(c.pid) + "/status");
    const std::size_t at = status.find("\nVmHWM:");
    if (at == std::string::npos)
        throw std::runtime_error("no VmHWM in /proc/<pid>/status");
    return std::stol(status.substr(at + 7, 32));
}

TEST(DocsiftInput, MemoryDoesNotGrowWithTheFile)
{
    // 256 MiB of hole, then the example and a last block, for "pause": under
    // 64 MiB of address space a docsift that held the file could not scan
    // it, and without the limit its peak memory stays that of a small file.
    // The peak is read while docsift waits to write the last entry into a
    // full FIFO: what the kernel keeps for an ended child would count the
    // forked copy of this test process before the exec as well. A sanitizer
    // build reserves far more than either for itself, so there both are left
    // out.
    support::temp_dir dir;
    const std::string path = dir / "big.c";
    const std::string tail =
        std::string(sift_test::example_source) + "* Description: last public int pause(void)\n{\n";
    {
        input_file f("", 0);
        ASSERT_EQ(pwrite(f.fd, tail.data(), tail.size(), off_t{256} << 20),
                  static_cast<ssize_t>(tail.size()));
        ASSERT_EQ(link(f.path.c_str(), path.c_str()), 0);
    }
    support::run_options opt;
    opt.input_path = path;
    {
        SCOPED_TRACE("under an address-space limit");
        const std::string doc = dir / "limited";
        support::make_dir(doc);
        support::run_options limited = opt;
        if (!support::programs_sanitized)
            limited.address_space_limit = 64ull << 20;
        auto r = sift({doc}, limited);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(support::read_file(doc + "/add"), sift_test::example_entry);
    }
    {
        SCOPED_TRACE("peak memory");
        const std::string doc = dir / "free";
        support::make_dir(doc);
        const std::string fifo = doc + "/pause";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
        const int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const int wr = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_TRUE(rd >= 0 && wr >= 0) << std::strerror(errno);
        support::fill_pipe(wr);
        support::child c = support::start({DOCSIFT_BIN, doc}, opt);
        const bool paused =
            support::wait_until(c, [&] { return support::blocked_writing(c, fifo, rd); });
        const long peak = paused ? peak_kib(c) : 0;
        std::string drained(1 << 20, '\0');
        EXPECT_GT(read(rd, drained.data(), drained.size()), 0);
        auto r = support::wait(c);
        close(rd);
        close(wr);
        ASSERT_TRUE(paused) << "docsift never waited to write the last entry";
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(support::read_file(doc + "/add"), sift_test::example_entry);
        if (!support::programs_sanitized) {
            EXPECT_LT(peak, 16 << 10) << "KiB at the peak";
        }
    }
}

TEST(DocsiftInput, RefusedMappingAndPipeWideningAreNoFailures)
{
    // The shim refuses to map standard input and to resize any pipe.
    const std::string in = large_source();
    support::preload_scope shim(REFUSE_SHIM);
    {
        support::temp_dir dir;
        input_file f(in, 0);
        auto r = sift_on({dir.path()}, f.fd);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(lseek(f.fd, 0, SEEK_CUR), static_cast<off_t>(in.size()));
        expect_entries_of(dir.path(), in);
    }
    {
        support::temp_dir dir;
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        const int size = fcntl(p[0], F_GETPIPE_SZ);
        std::thread writer([&] {
            for (std::size_t at = 0; at < in.size();) {
                ssize_t put = write(p[1], in.data() + at, in.size() - at);
                if (put <= 0)
                    break;
                at += static_cast<std::size_t>(put);
            }
            close(p[1]);
        });
        auto r = sift_on({dir.path()}, p[0]);
        writer.join();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(fcntl(p[0], F_GETPIPE_SZ), size);
        close(p[0]);
        expect_entries_of(dir.path(), in);
    }
}

// The widest pipe this process can make, as docsift, run by the same user
// with the same capabilities, could make it too.
int widest_pipe()
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        support::die("pipe2");
    for (int size = 16 << 20; size > 0 && fcntl(p[0], F_SETPIPE_SZ, size) < 0; size /= 2) {
    }
    const int widest = fcntl(p[0], F_GETPIPE_SZ);
    close(p[0]);
    close(p[1]);
    return widest;
}

TEST(DocsiftInput, PipeIsWidenedAndNeverNarrowed)
{
    // A pipe as it is made gets wider, so that its writer need not wait for
    // docsift at every fill of it; one that its writer has made as wide as it
    // goes keeps that size. How wide docsift makes a pipe is its own choice.
    struct pipe_case {
        const char *what;
        bool widened_before;
    };
    const int widest = widest_pipe();
    std::string skipped;
    for (const pipe_case c : {pipe_case{"as made", false},
                              pipe_case{"widened by its writer as far as it goes", true}}) {
        SCOPED_TRACE(c.what);
        support::temp_dir dir;
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        if (c.widened_before) {
            ASSERT_EQ(fcntl(p[1], F_SETPIPE_SZ, widest), widest);
        }
        const int before = fcntl(p[0], F_GETPIPE_SZ);
        const std::string in(sift_test::example_source);
        ASSERT_EQ(write(p[1], in.data(), in.size()), static_cast<ssize_t>(in.size()));
        close(p[1]);
        auto r = sift_on({dir.path()}, p[0]);
        const int after = fcntl(p[0], F_GETPIPE_SZ);
        close(p[0]);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(support::read_file(dir / "add"), sift_test::example_entry);
        if (c.widened_before) {
            EXPECT_GE(after, before) << "narrowed";
        } else if (widest > before) {
            EXPECT_GT(after, before) << "not widened";
        } else {
            skipped = "no pipe can be made wider than " + std::to_string(before) +
                      " bytes here: the widening cannot be seen";
        }
    }
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
}

} // namespace
