// Faults met on the way: entries that would make a naive walk wait or never
// end, a document that cannot be written, an entry that fails part way
// through, and an entry far larger than any buffer.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace bindtest {
namespace {

using support::read_file;

class docbind_faults : public docbind_fixture {};

TEST_F(docbind_faults, FifosAreSkippedWithoutWaiting)
{
    put(efun + "/alpha", "alpha entry\n");
    ASSERT_EQ(mkfifo((efun + "/pipe").c_str(), 0644), 0) << std::strerror(errno);
    symlink_to("pipe", efun + "/link_to_pipe");
    ASSERT_EQ(mkfifo((lfun + "/other_pipe").c_str(), 0644), 0) << std::strerror(errno);
    put(lfun + "/gamma", "gamma entry\n");

    auto r = bind(out);

    ASSERT_NE(r.status, support::killed_by_timeout)
        << "docbind was killed after 10 s: it waits on a FIFO";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(read_file(out),
                           document({{"alpha", "alpha entry\n"}}, {{"gamma", "gamma entry\n"}})));
}

TEST_F(docbind_faults, DocumentPipeWhoseReaderLeftEndsTheRunBySigpipe)
{
    // As a filter does: the reader of the document has gone, so nothing
    // more that docbind could write would be read.
    put(efun + "/big", std::string(1 << 20, 'b'));
    ASSERT_EQ(mkfifo(out.c_str(), 0644), 0) << std::strerror(errno);
    int rd = open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(rd, 0) << std::strerror(errno);
    support::child c = support::start({DOCBIND_BIN, out});
    char first[16];
    ASSERT_TRUE(support::wait_until(c, [&] { return read(rd, first, sizeof first) > 0; }))
        << "docbind wrote nothing";
    ASSERT_EQ(close(rd), 0);

    auto r = support::wait(c);

    EXPECT_EQ(r.status, 128 + SIGPIPE) << r.err;
    EXPECT_EQ(r.err, "");
}

TEST_F(docbind_faults, DocumentInsideASectionIsNotCopied)
{
    // The document already exists, with old bytes, so that a hard link to it
    // can stand in the other section.
    const std::string inside = efun + "/book";
    put(inside, "old bytes of the document\n");
    put(efun + "/alpha", std::string(300000, 'a'));
    put(lfun + "/gamma", "gamma entry\n");
    symlink_to(inside, lfun + "/symlink_to_book");
    ASSERT_EQ(link(inside.c_str(), (lfun + "/hardlink_to_book").c_str()), 0)
        << std::strerror(errno);
    const std::string expected =
        document({{"alpha", std::string(300000, 'a')}}, {{"gamma", "gamma entry\n"}});

    // A document that copies itself grows until something stops it: the
    // file size limit and the time limit end such a run.
    support::run_options opt;
    opt.file_size_limit = 64ull << 20;
    auto r = bind(inside, opt);

    ASSERT_NE(r.status, support::killed_by_timeout)
        << "docbind was killed after 10 s: the document copies itself";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(read_file(inside), expected));
}

TEST_F(docbind_faults, FailedWriteIsReportedOnce)
{
    {
        SCOPED_TRACE("headings only: the final flush fails");
        auto r = bind("/dev/full");

        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, error_report("/dev/full", ENOSPC));
        EXPECT_EQ(r.out, "");
    }
    {
        SCOPED_TRACE("a 1 MiB entry: a write fails part way through it, and the run ends there");
        // Links that lead nowhere stand before and after the large entry in
        // the reading order (which of them where, the directory decides).
        // Those before it are reported as usual; one after it, or one in
        // lfun, only by a walk that goes on after the failed write.
        put(efun + "/large", std::string(1 << 20, 'L'));
        for (int i = 0; i < 16; ++i)
            symlink_to(base + "/nowhere", efun + "/dangling" + std::to_string(i));
        symlink_to(base + "/nowhere", lfun + "/dangling");
        std::string expected_err;
        for (const auto &name : reading_order(efun)) {
            if (name == "large")
                break;
            expected_err += error_report(name, ENOENT);
        }
        expected_err += error_report("/dev/full", ENOSPC);

        auto r = bind("/dev/full");

        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, expected_err);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(docbind_faults, ReadErrorKeepsTheHeadingAndTheWalkGoesOn)
{
    put(efun + "/alpha", "alpha entry\n");
    symlink_to("/proc/self/mem", efun + "/mem");
    put(efun + "/omega", "omega entry\n");
    put(lfun + "/gamma", "gamma entry\n");

    auto r = bind(out);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, error_report("mem", EIO));
    EXPECT_TRUE(
        same_bytes(read_file(out),
                   document({{"alpha", "alpha entry\n"}, {"mem", ""}, {"omega", "omega entry\n"}},
                            {{"gamma", "gamma entry\n"}})));
}

// Runs docbind with the fault shim preloaded.
support::run_result bind_with_shim(const std::string &out_file)
{
    support::preload_scope shim(FAULT_SHIM);
    return support::run({DOCBIND_BIN, out_file});
}

TEST_F(docbind_faults, EntryThatKeepsAnsweringAgainIsAReadError)
{
    // Reads of "busy" fail with EAGAIN whether or not the descriptor blocks.
    // Clearing O_NONBLOCK is worth one retry; after that it is a read error
    // like any other, not a loop.
    put(efun + "/busy", "never read\n");
    put(lfun + "/gamma", "gamma entry\n");

    auto r = bind_with_shim(out);

    ASSERT_NE(r.status, support::killed_by_timeout)
        << "docbind was killed after 10 s: it retries the read forever";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, error_report("busy", EAGAIN));
    EXPECT_TRUE(same_bytes(read_file(out), document({{"busy", ""}}, {{"gamma", "gamma entry\n"}})));
}

TEST_F(docbind_faults, EntryRemovedAfterTheDirectoryReadingIsReportedAndSkipped)
{
    // "vanish" is removed between the directory reading and its open.
    put(efun + "/alpha", "alpha entry\n");
    put(efun + "/vanish", "gone before it is opened\n");
    put(lfun + "/gamma", "gamma entry\n");

    auto r = bind_with_shim(out);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, error_report("vanish", ENOENT));
    EXPECT_FALSE(support::exists(efun + "/vanish"));
    EXPECT_TRUE(same_bytes(read_file(out),
                           document({{"alpha", "alpha entry\n"}}, {{"gamma", "gamma entry\n"}})));
}

TEST_F(docbind_faults, LeasedEntryIsCopied)
{
    // The shim answers the non-blocking open of "leased" with EAGAIN, as a
    // file under a write lease does; the blocking open then gets it.
    put(efun + "/leased", "leased entry\n");
    put(lfun + "/gamma", "gamma entry\n");

    auto r = bind_with_shim(out);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(read_file(out),
                           document({{"leased", "leased entry\n"}}, {{"gamma", "gamma entry\n"}})));
}

TEST_F(docbind_faults, SectionWithoutFlockIsReadUnlocked)
{
    // The shim fails every flock on efun, which holds "flock_fails".
    put(efun + "/alpha", "alpha entry\n");
    put(efun + "/flock_fails", "");
    put(lfun + "/gamma", "gamma entry\n");

    auto r = bind_with_shim(out);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(
        same_bytes(read_file(out), document({{"alpha", "alpha entry\n"}, {"flock_fails", ""}},
                                            {{"gamma", "gamma entry\n"}})));
}

TEST_F(docbind_faults, FailedDirectoryReadingIsReportedAndTheRunGoesOn)
{
    // The shim fails the reading of efun where it comes to "readdir_fails".
    put(efun + "/alpha", "alpha entry\n");
    put(efun + "/readdir_fails", "never reached\n");
    put(efun + "/omega", "omega entry\n");
    put(lfun + "/gamma", "gamma entry\n");
    std::map<std::string, std::string> before;
    for (const auto &name : reading_order(efun)) {
        if (name == "readdir_fails")
            break;
        before[name] = name == "alpha" ? "alpha entry\n" : "omega entry\n";
    }

    auto r = bind_with_shim(out);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, efun + ": " + std::strerror(EIO) + "\n");
    EXPECT_TRUE(same_bytes(read_file(out), document(before, {{"gamma", "gamma entry\n"}})));
}

TEST_F(docbind_faults, FailedCloseOfTheDocumentIsReported)
{
    put(efun + "/alpha", "alpha entry\n");
    const std::string doc = outdir + "/close_fails";

    auto r = bind_with_shim(doc);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, doc + ": " + std::strerror(EIO) + "\n");
    EXPECT_TRUE(same_bytes(read_file(doc), document({{"alpha", "alpha entry\n"}}, {})));
}

TEST_F(docbind_faults, CloseThatFailsAfterAFailedWriteIsNoSecondReport)
{
    // The document's write fails at the file size limit, then its close with
    // EIO (the shim): one loss, told once.
    put(efun + "/large", std::string(1 << 20, 'L'));
    const std::string doc = outdir + "/close_fails";
    support::run_options opt;
    opt.file_size_limit = 4096;
    support::preload_scope shim(FAULT_SHIM);

    auto r = support::run({DOCBIND_BIN, doc}, opt);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, doc + ": " + std::strerror(EFBIG) + "\n");
}

TEST_F(docbind_faults, FileSizeLimitIsReportedOnceAndEndsTheRun)
{
    // Under `ulimit -f 4` the document cannot pass 4096 bytes: the write
    // that crosses the limit stores up to it, the next one fails with EFBIG
    // instead of killing docbind. That happens in the efun walk (the entry
    // is larger than the document's buffer), so the link in lfun that leads
    // nowhere is never reached.
    put(efun + "/large", std::string(1 << 20, 'L'));
    symlink_to(base + "/nowhere", lfun + "/dangling");
    support::run_options opt;
    opt.file_size_limit = 4096;

    auto r = bind(out, opt);

    ASSERT_NE(r.status, 128 + SIGXFSZ) << "killed by SIGXFSZ";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, out + ": " + std::strerror(EFBIG) + "\n");
    EXPECT_TRUE(same_bytes(
        read_file(out),
        (efuns_heading + entry_heading("large") + std::string(1 << 20, 'L')).substr(0, 4096)));
}

TEST_F(docbind_faults, ReportsNeverLandInTheDocumentWhenStandardErrorIsClosed)
{
    put(efun + "/alpha", "alpha entry\n");
    symlink_to(base + "/nowhere", efun + "/dangling");
    put(lfun + "/gamma", "gamma entry\n");

    auto r = support::run({"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>&-", DOCBIND_BIN, out});

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(read_file(out),
                           document({{"alpha", "alpha entry\n"}}, {{"gamma", "gamma entry\n"}})));
}

TEST_F(docbind_faults, DocumentAndEntriesNeverGetAStandardDescriptor)
{
    // With standard input and output closed, the first free descriptors are
    // 0 and 1: the document and the entry files must get others (the shim
    // tells which each got).
    put(efun + "/fd_probe", "probe entry\n");
    const std::string doc = outdir + "/fd_probe";
    support::preload_scope shim(FAULT_SHIM);

    auto r = support::run({"/bin/sh", "-c", "exec \"$0\" \"$1\" <&- >&-", DOCBIND_BIN, doc});

    EXPECT_EQ(r.status, 0);
    const std::string prefix = "fd_probe opened on ";
    std::size_t opens = 0;
    for (std::size_t at = r.err.find(prefix); at != std::string::npos;
         at = r.err.find(prefix, at + 1), ++opens)
        EXPECT_GT(std::stoi(r.err.substr(at + prefix.size())), 2) << r.err;
    EXPECT_EQ(opens, 2u) << r.err;
    EXPECT_TRUE(same_bytes(read_file(doc), document({{"fd_probe", "probe entry\n"}}, {})));
}

TEST_F(docbind_faults, SocketInASectionIsReported)
{
    // A socket cannot be opened (ENXIO); like any entry that cannot be
    // opened it is reported and leaves the status alone.
    put(efun + "/alpha", "alpha entry\n");
    const std::string path = efun + "/sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path) << "the test root lies too deep for a socket";
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0) << std::strerror(errno);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0)
        << std::strerror(errno);

    auto r = bind(out);
    close(s);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, std::string("sock: ") + std::strerror(ENXIO) + "\n");
    EXPECT_TRUE(same_bytes(read_file(out), document({{"alpha", "alpha entry\n"}}, {})));
}

// Reads exactly n bytes (fewer only at the end of the file).
std::string read_some(int fd, std::size_t n)
{
    std::string s(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        ssize_t k = read(fd, s.data() + got, n - got);
        if (k <= 0)
            break;
        got += static_cast<std::size_t>(k);
    }
    s.resize(got);
    return s;
}

TEST_F(docbind_faults, SparseEntryOf256MiBIsCopiedExactly)
{
    constexpr std::size_t hole_size = std::size_t{256} << 20;
    const std::string hole = efun + "/hole";
    {
        int fd = open(hole.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(hole_size)), 0) << std::strerror(errno);
        ASSERT_EQ(close(fd), 0);
    }
    put(lfun + "/gamma", "gamma entry\n");
    const std::string prefix = efuns_heading + entry_heading("hole");
    const std::string suffix = lfuns_heading + entry_heading("gamma") + "gamma entry\n";

    // The copy must not hold the entry: docbind gets 64 MiB of address
    // space for a 256 MiB entry. A sanitizer build reserves far more than
    // that for itself, so there the limit is left out.
    support::run_options opt;
    if (!support::programs_sanitized)
        opt.address_space_limit = 64ull << 20;
    auto r = bind(out, opt);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Compared by streaming, never held whole.
    int fd = open(out.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), prefix.size() + hole_size + suffix.size());
    EXPECT_EQ(read_some(fd, prefix.size()), prefix);
    const std::string zeros(1 << 20, '\0');
    std::size_t left = hole_size;
    std::size_t first_bad = hole_size;
    while (left > 0 && first_bad == hole_size) {
        std::string chunk = read_some(fd, std::min(left, zeros.size()));
        if (chunk.empty())
            break;
        if (chunk != zeros.substr(0, chunk.size())) {
            std::size_t i = 0;
            while (chunk[i] == '\0')
                ++i;
            first_bad = hole_size - left + i;
        }
        left -= chunk.size();
    }
    EXPECT_EQ(first_bad, hole_size) << "a byte that is not NUL in the copy of the hole";
    EXPECT_EQ(left, 0u) << "the copy of the hole is short";
    EXPECT_EQ(read_some(fd, suffix.size() + 1), suffix);
    close(fd);
}

} // namespace
} // namespace bindtest
