// The built dochtml's command line: what is refused as no document and
// where, the usage errors, and -o, which leaves FILE as it was on failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <set>
#include <string>
#include <vector>

#include "html_util.h"
#include "support.h"

using html_test::dochtml;
using html_test::docsift_entry;
using html_test::document;
using support::error_report;

namespace {

// Usage errors end with this line and exit with 2. A refused document and a failed read or write
// exit with 1 and come without it.
const std::string try_help = "Try 'dochtml --help' for more information.\n";

const std::string good = document(
    {{"add", docsift_entry(" int add(int a, int b)\n", "arith.c", 8, " Adds.\n */\n")}}, {});

// The names in the directory, . and .. left out.
std::set<std::string> names_in(const std::string &dir)
{
    // readdir promises no order; a set makes the listing comparable with == to the names a test
    // expects.
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        support::die(dir);
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.insert(name);
    }
    closedir(d);
    return names;
}

// Each input is run twice, as a named file and on standard input: the message names the source
// differently but must give the same line and reason.
TEST(dochtml_cli, RefusesWhatIsNoDocument)
{
    struct row {
        const char *what;
        std::string input;
        // Counted from 1. What is missing at the end is reported on the line after the last: four
        // lines without an lfuns heading give 5.
        int line;
        const char *why;
    };
    // Must outlive the table, whose rows keep its c_str() pointer.
    const std::string first_line = "the first line is not the efuns section heading";
    // Strings with NUL bytes are built with their length, or they would end at the first NUL: the
    // binary's start is 11 bytes, the name with a NUL 3. "\x7f" is a literal of its own because
    // the E after it would be read as one more hex digit. A heading with an empty name or without
    // its line feed is no heading at all, so both rows expect the reason for stray text.
    const std::vector<row> rows = {
        {"an empty file", "", 1, "the input is empty"},
        {"a binary",
         std::string("\x7f"
                     "ELF\2\1\1\0\0\0\0",
                     11) +
             "\n.SH   3 \"efuns\"\n",
         1, first_line.c_str()},
        {"a source text", "/*\n * Description: Adds.\n */\npublic int add(int a)\n{\n}\n", 1,
         first_line.c_str()},
        {"the lfuns section first", ".SH   3 \"lfuns\"\n.SH   3 \"efuns\"\n", 1,
         first_line.c_str()},
        {"a blank line first", "\n" + good, 1, first_line.c_str()},
        {"text before the first entry",
         ".SH   3 \"efuns\"\n.SH    4 \"a\"\nx\n.SH   3 "
         "\"lfuns\"\ntext\n.SH    4 \"b\"\n",
         5, "text before the first entry heading of its section"},
        {"an entry heading without a name", ".SH   3 \"efuns\"\n.SH    4 \"\"\n", 2,
         "text before the first entry heading of its section"},
        {"no lfuns heading", ".SH   3 \"efuns\"\n.SH    4 \"a\"\nx\ny\n", 5,
         "no lfuns section heading"},
        {"the lfuns heading without its line feed", ".SH   3 \"efuns\"\n.SH   3 \"lfuns\"", 2,
         "text before the first entry heading of its section"},
        {"a second efuns heading", good + ".SH   3 \"efuns\"\n", 14,
         "a second efuns section heading"},
        {"a second lfuns heading", good + ".SH   3 \"lfuns\"\n", 14,
         "a second lfuns section heading"},
        {"a slash in a name", document({{"a/b", "x\n"}}, {}), 2,
         "an entry name with a NUL byte or a slash"},
        {"a NUL in a name", document({}, {{std::string("a\0b", 3), "x\n"}}), 3,
         "an entry name with a NUL byte or a slash"},
        {"a name twice in a section", document({{"b", "1\n"}, {"a", "2\n"}, {"b", "3\n"}}, {}), 6,
         "a second entry of the same name in its section"},
    };
    support::temp_dir dir;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        support::write_file(dir / "doc.man", r.input);
        const std::string tail = ":" + std::to_string(r.line) + ": not a document: " + r.why + "\n";
        // Run inside the directory, so the message shows the bare name and not the temporary path.
        auto res = dochtml({"doc.man"}, "", dir.path());
        EXPECT_EQ(res.err, "dochtml: doc.man" + tail);
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.status, 1);
        res = dochtml({}, r.input);
        EXPECT_EQ(res.err, "dochtml: <stdin>" + tail);
        EXPECT_EQ(res.status, 1);
    }
    // The same name in both sections is no fault, nor a heading with a
    // carriage return before its line feed.
    auto res = dochtml({}, document({{"a", "1\n"}}, {{"a", "2\n"}}));
    // Names are compared within one section only, unlike the row above that repeats b among the
    // efuns.
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.status, 0);
    res = dochtml({}, ".SH   3 \"efuns\"\r\n.SH    4 \"a\"\r\nx\r\n.SH   3 \"lfuns\"\r\n");
    EXPECT_EQ(res.err, "");
    // The carriage return is not taken into the name; the id would otherwise carry its escape
    // after the a.
    EXPECT_NE(res.out.find("<article id=\"efun-a\">"), std::string::npos);
    EXPECT_EQ(res.status, 0);
}

TEST(dochtml_cli, UsageErrors)
{
    struct row {
        std::vector<std::string> args;
        std::string err;
    };
    // No row gets as far as converting: each expects its message, then the hint, no page and
    // status 2.
    const std::vector<row> rows = {
        {{"-x"}, "dochtml: invalid option -- 'x'\n"},
        {{"--nothing", "doc.man"}, "dochtml: unrecognized option '--nothing'\n"},
        {{"doc.man", "other.man"}, "dochtml: extra operand 'other.man'\n"},
        {{"doc.man", "--", "-"}, "dochtml: extra operand '-'\n"},
        {{"doc.man", "-o"}, "dochtml: option requires an argument -- 'o'\n"},
        {{"--title"}, "dochtml: option '--title' requires an argument\n"},
        {{"-o", "", "doc.man"}, "dochtml: an empty FILE\n"},
        {{"--help=x"}, "dochtml: option '--help' doesn't allow an argument\n"},
        // The page would replace the document it is made of.
        {{"-o", "./doc.man", "doc.man"},
         "dochtml: './doc.man' is the document itself; the page would replace it\n"},
    };
    support::temp_dir dir;
    support::write_file(dir / "doc.man", good);
    for (const row &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        // A valid document waits on standard input, so a run that let a bad option pass could
        // print a page and succeed, which the checks on output and status would catch.
        const auto res = dochtml(r.args, good, dir.path());
        EXPECT_EQ(res.err, r.err + try_help);
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.status, 2);
    }
    // Neither a page nor a temporary file was made. The document's bytes matter most for the
    // ./doc.man row, where output and input are one file under two spellings, so comparing the two
    // strings would not find it.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"doc.man"});
    EXPECT_EQ(support::read_file(dir / "doc.man"), good);

    auto res = dochtml({"--help"});
    // rfind with position 0 matches at the very start or not at all, so this checks the first line
    // and leaves the rest of the help free to change.
    EXPECT_EQ(res.out.rfind("Usage: dochtml [OPTION]... [DOCUMENT]\n", 0), 0u);
    EXPECT_EQ(res.status, 0);
    res = dochtml({"--version"});
    EXPECT_EQ(res.out.rfind("dochtml (doctools) " DOCTOOLS_VERSION "\n", 0), 0u);
    EXPECT_EQ(res.status, 0);
    // An operand of "-" is standard input; options may follow the operand.
    res = dochtml({"-", "-t", "T"}, good);
    EXPECT_EQ(res.err, "");
    EXPECT_NE(res.out.find("<title>T</title>"), std::string::npos);
    EXPECT_EQ(res.status, 0);
}

TEST(dochtml_cli, OutputFileReplacedOnlyWhole)
{
    support::temp_dir dir;
    const std::string old_page = "the page before\n";
    support::write_file(dir / "doc.man", good);
    support::write_file(dir / "bad.man", "no document\n");
    support::make_dir(dir / "sub");
    // page.html is listed although it does not exist yet; the loop below writes it before each
    // run.
    const std::set<std::string> before = {"doc.man", "bad.man", "sub", "page.html"};

    // Each failure leaves the old page, and no temporary file beside it.
    struct row {
        const char *what;
        std::vector<std::string> args;
        // Passed on to the child. The rows with 0 fail for other reasons; with 4096 the page does
        // not fit, and the write ends in EFBIG after part of it is out.
        unsigned long long file_size_limit;
        std::string err;
    };
    const std::vector<row> rows = {
        {"input refused",
         {"-o", "page.html", "bad.man"},
         0,
         "dochtml: bad.man:1: not a document: the first line is not the efuns section heading\n"},
        {"input missing",
         {"-o", "page.html", "missing.man"},
         0,
         "dochtml: " + error_report("missing.man", ENOENT)},
        {"input a directory",
         {"-o", "page.html", "sub"},
         0,
         "dochtml: " + error_report("sub", EISDIR)},
        {"a write fails part way",
         {"-o", "page.html", "doc.man"},
         4096,
         "dochtml: " + error_report("page.html", EFBIG)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Written anew for each row, so that damage done by one row cannot show up in the next.
        support::write_file(dir / "page.html", old_page);
        const auto res = dochtml(r.args, "", dir.path(), r.file_size_limit);
        EXPECT_EQ(res.err, r.err);
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(support::read_file(dir / "page.html"), old_page);
        EXPECT_EQ(names_in(dir.path()), before);
    }

    // A whole page replaces FILE, and is the page that standard output gets;
    // a directory at FILE stays.
    const auto to_stdout = dochtml({"doc.man"}, "", dir.path());
    // The run's output is the expected page further down, so there is no point in going on without
    // it.
    ASSERT_EQ(to_stdout.status, 0);
    auto res = dochtml({"doc.man", "--output=page.html"}, "", dir.path());
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(support::read_file(dir / "page.html"), to_stdout.out);
    EXPECT_EQ(names_in(dir.path()), before);
    res = dochtml({"-o", "sub", "doc.man"}, "", dir.path());
    EXPECT_EQ(res.err, "dochtml: " + error_report("sub", EISDIR));
    EXPECT_EQ(res.status, 1);
    // The page was not moved into the directory under some other name either.
    EXPECT_EQ(names_in(dir / "sub"), std::set<std::string>{});
    EXPECT_EQ(names_in(dir.path()), before);

    // The new page is a new file, with the mode that the umask leaves; a
    // symbolic link at FILE is replaced, what it leads to stays.
    struct stat st;
    // This is the file the successful run above put in place, not the one write_file made.
    ASSERT_EQ(stat((dir / "page.html").c_str(), &st), 0);
    // umask can be read only by setting it, so it is set to 0 and put back at once. The child
    // inherits the same mask: with 022, the expected mode is 0666 & ~022, which is 0644.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
    support::write_file(dir / "kept.html", old_page);
    // A symbolic link cannot be made where the name already exists.
    ASSERT_EQ(unlink((dir / "page.html").c_str()), 0);
    support::symlink_to("kept.html", dir / "page.html");
    res = dochtml({"-o", "page.html", "doc.man"}, "", dir.path());
    EXPECT_EQ(res.status, 0);
    // lstat looks at the name itself. stat would follow a link that was left in place and report a
    // regular file in both cases.
    ASSERT_EQ(lstat((dir / "page.html").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(support::read_file(dir / "kept.html"), old_page);
    // Removed so that the last listing can equal `before` again.
    ASSERT_EQ(unlink((dir / "kept.html").c_str()), 0);

    // A device is written to, never replaced.
    res = dochtml({"-o", "/dev/full", "doc.man"}, "", dir.path());
    // Writing to /dev/full gives ENOSPC, so this error shows that the page went to the device
    // itself.
    EXPECT_EQ(res.err, "dochtml: " + error_report("/dev/full", ENOSPC));
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(names_in(dir.path()), before);
}

// A standard input in non-blocking mode that has nothing yet is waited for.
TEST(dochtml_cli, NonBlockingInputIsWaitedFor)
{
    int fds[2];
    // Close-on-exec keeps the write end out of the child. With a copy of its own, the child would
    // never see the end of its input.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // The flag belongs to the open pipe end and not to the descriptor number, so the child has it
    // too: its read of the empty pipe returns EAGAIN at once and it has to wait by other means.
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    support::run_options opt;
    opt.input_fd = fds[0];
    support::child c = support::start({DOCHTML_BIN}, opt);
    // The child now holds the only read end, so the write below gets EPIPE if the child has
    // already gone.
    close(fds[0]);
    // Asleep on the empty pipe, not ended by it.
    EXPECT_TRUE(support::wait_until(c, [&] { return support::process_state(c) == 'S'; }));
    auto *const was = std::signal(SIGPIPE, SIG_IGN); // a dochtml that gave up has closed it
    // The document is a few hundred bytes at most, well within what an empty pipe holds, so one
    // write takes it whole.
    EXPECT_EQ(write(fds[1], good.data(), good.size()), static_cast<ssize_t>(good.size()));
    std::signal(SIGPIPE, was);
    // This gives the child its end of input. It must come before the wait, or each side would wait
    // for the other.
    close(fds[1]);
    const auto res = support::wait(c);
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.out, dochtml({}, good).out);
}

// A standard output in non-blocking mode whose pipe is full is waited for.
TEST(dochtml_cli, NonBlockingOutputIsWaitedFor)
{
    support::temp_dir dir;
    // 1 << 20 is 1048576 bytes, far more than the 65536 a Linux pipe holds by default, so the page
    // cannot be written out before somebody reads.
    support::write_file(dir / "doc.man", document({{"big", std::string(1 << 20, 'b') + "\n"}}, {}));
    int fds[2];
    ASSERT_EQ(pipe2(fds, 0), 0); // the write end is handed down
    // The child must not hold a read end of the pipe it writes to; only the write end passes
    // through exec.
    ASSERT_EQ(fcntl(fds[0], F_SETFD, FD_CLOEXEC), 0);
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    support::run_options opt;
    opt.cwd = dir.path();
    // The shell puts the inherited descriptor on standard output, and exec then replaces the shell
    // with $0, the dochtml binary. So c is dochtml itself, and its process state is not that of a
    // shell waiting for it.
    support::child c = support::start(
        {"/bin/sh", "-c", "exec \"$0\" doc.man >&" + std::to_string(fds[1]), DOCHTML_BIN}, opt);
    // While this copy is open, the read loop below would not meet the end of the pipe.
    close(fds[1]);
    // Asleep on the full pipe, not ended by it.
    EXPECT_TRUE(support::wait_until(c, [&] {
        // FIONREAD tells how many bytes are queued. Sleep alone could be some earlier wait;
        // together with 65536 queued bytes it means the child is held up by the full pipe.
        int queued = 0;
        return ioctl(fds[0], FIONREAD, &queued) == 0 && queued >= 65536 &&
               support::process_state(c) == 'S';
    }));
    std::string page;
    char buf[65536];
    // The pipe is emptied before waiting for the child, which cannot end while most of its page is
    // still unwritten.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        page.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    const auto res = support::wait(c);
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(page, dochtml({"doc.man"}, "", dir.path()).out);
}

// A FILE of the longest name a directory takes still gets its page: the
// temporary name beside it is kept within that length too.
TEST(dochtml_cli, OutputFileOfTheLongestName)
{
    support::temp_dir dir;
    support::write_file(dir / "doc.man", good);
    // A temporary name formed by adding to this one would be refused with ENAMETOOLONG.
    const std::string page = std::string(NAME_MAX, 'p');
    // The first pass creates the page, the second replaces an existing one.
    for (const bool exists : {false, true}) {
        SCOPED_TRACE(exists);
        if (exists)
            support::write_file(dir / page, "the page before\n");
        const auto res = dochtml({"-o", page, "doc.man"}, "", dir.path());
        EXPECT_EQ(res.err, "");
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(support::read_file(dir / page), dochtml({"doc.man"}, "", dir.path()).out);
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"doc.man", page}));
    }
}

} // namespace
