// The built docsift end to end: start-up failures, entry files byte for byte,
// the reports and the exit status of a complete run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "docsift_model.h"
#include "sift_util.h"
#include "support.h"

using docsift_model::entry_text;
using sift_test::list_dir;
using sift_test::sift;
using support::error_report;

namespace {

// A described function laid out as the tool expects.
std::string described(const std::string &desc, const std::string &decl)
{
    return "/*\n * Description: " + desc + "\n */\npublic " + decl + "\n{\n}\n";
}

TEST(DocsiftRun, WorkedExampleEntryFiles)
{
    support::temp_dir dir;
    const std::string src(sift_test::example_source);
    auto r = sift({dir.path()}, src);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(list_dir(dir.path()), std::vector<std::string>{"add"});
    EXPECT_EQ(support::read_file(dir / "add"), sift_test::example_entry);
    struct stat st;
    ASSERT_EQ(stat((dir / "add").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u); // 0666 less the umask 022

    // A second run appends the same entry again.
    r = sift({dir.path()}, src);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(support::read_file(dir / "add"),
              std::string(sift_test::example_entry) + std::string(sift_test::example_entry));
}

TEST(DocsiftRun, SourceNameForms)
{
    const std::string with_arith =
        " int add(int a, int b)\n\n/*\n * Source: arith\n * Line: 4\n *\n"
        " * Description: Returns the sum of a and b.\n */\n\n\n";
    struct form {
        std::vector<std::string> extra;
        std::string entry;
    };
    // An empty source name is not the same as none: the entry still gets its Source line, with
    // nothing after the blank.
    const std::vector<form> forms = {
        {{"arith"}, with_arith},
        {{"arith", "ignored", "-x"}, with_arith}, // third and later arguments are ignored
        {{""},
         entry_text(" int add(int a, int b)\n", "", 4, " Returns the sum of a and b.\n */\n")},
    };
    for (const auto &f : forms) {
        SCOPED_TRACE(testing::PrintToString(f.extra));
        // A new directory for each form, because a second run into the same one would append to
        // "add" and the exact comparison would fail.
        support::temp_dir dir;
        std::vector<std::string> args = {dir.path()};
        args.insert(args.end(), f.extra.begin(), f.extra.end());
        auto r = sift(args, std::string(sift_test::example_source));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(list_dir(dir.path()), std::vector<std::string>{"add"});
        EXPECT_EQ(support::read_file(dir / "add"), f.entry);
    }
}

TEST(DocsiftRun, LayoutsOfTheSourceText)
{
    struct layout {
        const char *what;
        std::string input;
        std::vector<std::pair<std::string, std::string>> files;
    };
    // The Line value counts line feeds before the "{", and a CR counts for nothing, hence 0 in the
    // CR case. With the "{" on the declaration's own line, the count is 3 instead of 4, and the
    // declaration ends in a blank instead of a line feed. In the skipping case, three described
    // blocks of six lines and a one-line block come first, 19 lines in all, so "kept" gets 19 + 4
    // = 23. Its last block has no "{" and therefore yields no entry.
    const std::vector<layout> layouts = {
        {"{ on the declaration line",
         "/*\n * Description: Adds.\n */\npublic int add(int a) {\n    return a;\n}\n",
         {{"add", " int add(int a) \n/*\n * Line: 3\n *\n * Description: Adds.\n */\n\n\n"}}},
        {"end marker on line 1",
         "/* Description: x public int f(void) { }\n",
         {{"f", entry_text(" int f(void) ", nullptr, 0, " x ")}}},
        {"several blocks in order, one name twice",
         described("First.", "int add(int a)") + described("Other.", "int sub(int a)") +
             described("Second.", "int add(int a, int b)"),
         {{"add", entry_text(" int add(int a)\n", nullptr, 4, " First.\n */\n") +
                      entry_text(" int add(int a, int b)\n", nullptr, 16, " Second.\n */\n")},
          {"sub", entry_text(" int sub(int a)\n", nullptr, 10, " Other.\n */\n")}}},
        {"lines ended by CR alone are one line",
         "/*\r * Description: Adds.\r */\rpublic int add(int a)\r{\r}\r",
         {{"add", entry_text(" int add(int a)\r", nullptr, 0, " Adds.\r */\r")}}},
        {"blocks without a usable name are skipped silently",
         described("No word.", "") + described("Slash.", "int a/b(void)") +
             described("Blank.", "int add (int a)") + "/* Description: { }\n" +
             described("Kept.", "int kept(void)") +
             "* Description: never closed public int lost()\n",
         {{"kept", entry_text(" int kept(void)\n", nullptr, 23, " Kept.\n */\n")}}},
        {"no input at all", "", {}},
    };
    for (const auto &l : layouts) {
        SCOPED_TRACE(l.what);
        support::temp_dir dir;
        auto r = sift({dir.path()}, l.input);
        // Blocks skipped for want of a usable name are no failure: the status stays 0 and nothing
        // is reported, unlike names and blocks that are too long.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        std::vector<std::string> names;
        for (const auto &f : l.files)
            names.push_back(f.first);
        // The listing comes back sorted, so the files of a layout have to be given in name order,
        // not in the order of their blocks.
        ASSERT_EQ(list_dir(dir.path()), names);
        for (const auto &[name, content] : l.files)
            EXPECT_EQ(support::read_file(dir / name), content) << name;
    }
}

// ---- start-up failures -------------------------------------------------------

TEST(DocsiftStartup, FailuresLeaveStandardInputUnread)
{
    support::temp_dir dir;
    support::write_file(dir / "plain", "x");
    support::make_dir(dir / "closed", 0); // not searchable but by root
    const std::string src = std::string(sift_test::example_source);
    // The input is a real file, not a pipe, because the file offset shows afterwards whether a
    // byte of it was consumed.
    support::write_file(dir / "input.c", src);
    const std::string no_dir = "Can't change to doc dir\n";
    struct startup {
        std::vector<std::string> args;
        std::string err; // exact, or the prefix of a one-line report
        bool prefix_only;
        bool unprivileged;
    };
    // The cases differ in the errno that the change of directory gives: ENOENT for a missing or
    // empty path, ENOTDIR for a plain file, EACCES for a directory without search permission.
    // Without arguments there is no path to try, and just the start of the message is fixed.
    const std::vector<startup> cases = {
        {{}, "To few args: ", true, false},
        {{dir / "missing"}, error_report(no_dir, ENOENT), false, false},
        {{dir / "plain", "src"}, error_report(no_dir, ENOTDIR), false, false},
        {{""}, error_report(no_dir, ENOENT), false, false},
        {{dir / "closed"}, error_report(no_dir, EACCES), false, true},
    };
    // Where root's capabilities survive into the program, the permission
    // case is left out and the test reports itself skipped; the other cases
    // still count.
    const std::string bypass = support::permission_bypass(DOCSIFT_BIN);
    std::string skipped;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        if (c.unprivileged && !bypass.empty()) {
            skipped += " " + testing::PrintToString(c.args);
            continue;
        }
        // The child works on the same open file description, so a read there would move the offset
        // seen here. Each case opens the file anew to start from offset 0.
        int in = open((dir / "input.c").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(in, 0);
        support::run_options opt;
        opt.input_fd = in;
        // Entry files are opened relative to the working directory. A docsift that went on
        // scanning after the failed change of directory would leave "add" in this one, where the
        // listing at the end of the loop would show it.
        opt.cwd = dir.path();
        opt.unprivileged = c.unprivileged;
        auto r = sift(c.args, opt);
        EXPECT_EQ(lseek(in, 0, SEEK_CUR), 0) << "standard input was read";
        close(in);
        EXPECT_EQ(r.status, 1);
        if (c.prefix_only) {
            EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
            // The 1 stands for the final line feed. The prefix has 13 bytes, so a report of 14
            // would be the bare prefix and its line end, with no text between them.
            EXPECT_GT(r.err.size(), c.err.size() + 1) << "no error text";
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line";
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"closed", "input.c", "plain"}));
    }
    if (!skipped.empty())
        GTEST_SKIP() << "not checked:" << skipped << ": " << bypass;
}

TEST(DocsiftStartup, NoArgumentVectorAtAll)
{
    support::temp_dir dir;
    support::run_options opt;
    // The program is named apart from the argument vector, which is empty here. With argc 0,
    // argv[0] is already the terminating null pointer and argv[1] lies beyond the array, so the
    // count has to be tested before an argument is looked at.
    opt.program = DOCSIFT_BIN;
    opt.cwd = dir.path();
    opt.input = std::string(sift_test::example_source);
    auto r = support::run({}, opt);
    EXPECT_EQ(r.status, 1);
    // A search backwards from position 0 can match at the start alone, which makes this a test for
    // the prefix.
    EXPECT_EQ(r.err.rfind("To few args: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(list_dir(dir.path()).empty());
}

// ---- blocks and names that do not fit ------------------------------------------

// A described function whose block (from after the marker to before the "{")
// is exactly n bytes, with line feeds in it.
std::string block_of(std::size_t n, const std::string &name)
{
    const std::string decl = "public int " + name + "(void)\n";
    std::string desc = " Long.\n";
    // n must be at least decl.size() + 4, or this unsigned subtraction wraps round to a huge size.
    // For the name "big" the declaration has 21 bytes, so a block of 1999 leaves 1999 - 21 - 4 =
    // 1974 for the description.
    const std::size_t room = n - decl.size() - 4; // 4: " */\n"
    // A line feed goes in at offsets 70, 140 and so on, so that a long block also tests the
    // counting of lines. The resize after the loop matters just for a room smaller than the 7
    // bytes desc starts with.
    while (desc.size() < room)
        desc += desc.size() % 70 == 0 ? '\n' : 'w';
    desc.resize(room);
    return "/*\n * Description:" + desc + " */\n" + decl + "{";
}

TEST(DocsiftRun, BlockOfAtMost1999Bytes)
{
    struct limit {
        std::size_t size;
        const char *src;
        bool written;
        const char *err_prefix; // then the line of the "{"
    };
    // This follows the "{" directly, with no line feed between. The entry for "next" shows that
    // the scan resumes there, whether the block before it was written or dropped.
    const std::string input_tail = " * Description: next public int next(void)\n{\n";
    // The sizes 1999 and 2000 stand on either side of the limit. The 5000 runs far past it, so
    // that a long stretch of the block has to be passed over before its "{" is found.
    const std::vector<limit> cases = {
        {1999, nullptr, true, nullptr},
        {2000, nullptr, false, "line "},
        {2000, "big.c", false, "big.c: line "},
        {5000, nullptr, false, "line "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        support::temp_dir dir;
        const std::string big = block_of(c.size, "big");
        // The next marker stands right after the dropped block's "{".
        const std::string input = "\n" + big + input_tail;
        std::vector<std::string> args = {dir.path()};
        if (c.src != nullptr)
            args.push_back(c.src);
        auto r = sift(args, input);
        // Line feeds before the "{": the first line, and those in the block.
        const auto brace_lf = 1 + std::count(big.begin(), big.end(), '\n');
        if (c.err_prefix != nullptr)
            EXPECT_EQ(r.err, c.err_prefix + std::to_string(brace_lf + 1) +
                                 ": description block longer than 1999 bytes, dropped\n");
        else
            EXPECT_EQ(r.err, "");
        // One dropped block is enough for status 1, although the entry for "next" is still
        // written.
        EXPECT_EQ(r.status, c.written ? 0 : 1);
        std::vector<std::string> names = {"next"};
        if (c.written)
            names.insert(names.begin(), "big");
        ASSERT_EQ(list_dir(dir.path()), names);
        if (c.written) {
            // Skipping the 18 bytes up to the end of the marker and taking c.size bytes gives the
            // block as the scanner sees it, without the "{". The model then splits it into
            // declaration and description.
            const auto p =
                docsift_model::split(big.substr(std::strlen("/*\n * Description:"), c.size));
            EXPECT_EQ(support::read_file(dir / "big"), entry_text(p.decl, c.src, brace_lf, p.desc));
        }
        // There is one line feed more before this "{" than before the first, the one that ends the
        // declaration of "next". A dropped block that lost count of its lines would show up here.
        EXPECT_EQ(support::read_file(dir / "next"),
                  entry_text(" int next(void)\n", c.src, brace_lf + 1, " next "));
    }
}

TEST(DocsiftRun, NameOfAtMost99Bytes)
{
    // The longest name that is accepted and the shortest that is not. They use different letters,
    // so a name cut to 99 bytes instead of dropped would appear as a separate file.
    const std::string n99(99, 'a'), n100(100, 'b');
    support::temp_dir dir;
    const std::string input = described("Ok.", "int " + n99 + "(void)") +
                              described("Too long.", "int " + n100 + "(void)") +
                              described("After.", "int after(void)");
    auto r = sift({dir.path(), "names.c"}, input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "names.c: line 11: function name longer than 99 bytes, dropped\n");
    ASSERT_EQ(list_dir(dir.path()), (std::vector<std::string>{n99, "after"}));
    EXPECT_EQ(support::read_file(dir / n99),
              entry_text(" int " + n99 + "(void)\n", "names.c", 4, " Ok.\n */\n"));
    EXPECT_EQ(support::read_file(dir / "after"),
              entry_text(" int after(void)\n", "names.c", 16, " After.\n */\n"));
}

// ---- entry files that cannot be written ------------------------------------------

TEST(DocsiftRun, EntryFileFailuresAreReportedAndTheScanGoesOn)
{
    // In each case the entry of "add" fails and that of "sub" has to be stored all the same. The
    // setup gets the fresh directory before docsift runs, and err is the whole of standard error,
    // not a prefix.
    struct failure {
        const char *what;
        std::function<void(const support::temp_dir &)> setup;
        bool unprivileged;
        std::string err;
        std::vector<std::string> names; // in the directory afterwards
    };
    // The setups throw when they fail, which ends the test.
    const std::vector<failure> cases = {
        {"read-only documentation directory",
         [](const support::temp_dir &d) {
             // An existing entry file stays open to appends.
             support::write_file(d / "sub", "");
             // The run without privileges may not own this file, so write permission is given to
             // everyone.
             support::set_mode(d / "sub", 0666);
             // This has to come last, since an unprivileged test could not create "sub" in the
             // directory afterwards. Without write permission on the directory no file can be
             // created there, which fails "add", but a file that exists can still be opened for
             // writing.
             support::set_mode(d.path(), 0555);
         },
         true,
         error_report("line 5: add", EACCES),
         {"sub"}},
        {"a directory of the function's name",
         [](const support::temp_dir &d) { support::make_dir(d / "add"); },
         false,
         error_report("line 5: add", EISDIR),
         {"add", "sub"}},
        {"an entry file linked to a full disk",
         [](const support::temp_dir &d) { support::symlink_to("/dev/full", d / "add"); },
         false,
         error_report("line 5: add", ENOSPC),
         {"add", "sub"}},
    };
    const std::string input =
        described("Adds.", "int add(int a)") + described("Subtracts.", "int sub(int a)");
    const std::string bypass = support::permission_bypass(DOCSIFT_BIN);
    std::string skipped;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.unprivileged && !bypass.empty()) {
            skipped += std::string(" ") + c.what;
            continue;
        }
        support::temp_dir dir;
        c.setup(dir);
        support::run_options opt;
        opt.unprivileged = c.unprivileged;
        auto r = sift({dir.path()}, input, opt);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1);
        // Read for each failure, since an error on the first entry must not cost the second one.
        EXPECT_EQ(support::read_file(dir / "sub"),
                  entry_text(" int sub(int a)\n", nullptr, 10, " Subtracts.\n */\n"));
        EXPECT_EQ(list_dir(dir.path()), c.names);
    }
    if (!skipped.empty())
        GTEST_SKIP() << "not checked:" << skipped << ": " << bypass;
}

// An entry file that is a symbolic link is appended to where it points, and
// a dangling one creates its target: outside the documentation directory too.
TEST(DocsiftRun, EntryFileThatIsASymbolicLinkIsFollowed)
{
    support::temp_dir dir, elsewhere;
    support::write_file(elsewhere / "add.txt", "old\n");
    support::symlink_to(elsewhere / "add.txt", dir / "add");
    // The target does not exist yet, so opening "sub" has to create it through the link.
    support::symlink_to(elsewhere / "new", dir / "sub");
    auto r = sift({dir.path()},
                  described("Adds.", "int add(int a)") + described("Subtracts.", "int sub(int a)"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(support::read_file(elsewhere / "add.txt"),
              "old\n" + entry_text(" int add(int a)\n", nullptr, 4, " Adds.\n */\n"));
    EXPECT_EQ(support::read_file(elsewhere / "new"),
              entry_text(" int sub(int a)\n", nullptr, 10, " Subtracts.\n */\n"));
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"add", "sub"}));
}

// ---- standard input that cannot be read ---------------------------------------------

TEST(DocsiftRun, StandardInputThatCannotBeRead)
{
    support::temp_dir dir;
    support::make_dir(dir / "doc");
    {
        support::run_options opt;
        // A directory can be opened for reading, but read on it fails with EISDIR, so the error
        // comes from the first read and not from the start-up.
        opt.input_path = dir.path();
        auto r = sift({dir / "doc"}, opt);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, error_report("Can't read standard input", EISDIR));
    }
    {
        support::run_options opt;
        // Here descriptor 0 is not open at all, and a read from it gives EBADF. That must not pass
        // for an empty input, which would end with status 0.
        opt.close_stdin = true;
        auto r = sift({dir / "doc"}, opt);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, error_report("Can't read standard input", EBADF));
    }
    EXPECT_TRUE(list_dir(dir / "doc").empty());
}

TEST(DocsiftRun, EntriesBeforeAReadFailureStay)
{
    // A stream socket whose peer went away with data of its own unread: the
    // reader gets the bytes queued for it, then ECONNRESET.
    support::temp_dir dir;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const std::string input = described("Adds.", "int add(int a)") +
                              "* Description: open when the read fails public int lost(void)\n";
    // Nobody reads the socket yet, so the text has to fit in its buffer or this write would block.
    // The second block has no "{", so the read error arrives while it is still open and no entry
    // "lost" may appear.
    ASSERT_EQ(write(sv[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ASSERT_EQ(write(sv[0], "x", 1), 1); // left unread in sv[1]
    // Both writes have to be done before this close: with the peer gone, the write to sv[0] would
    // fail, and without the unread byte the reader would see a normal end of input.
    close(sv[1]);
    support::run_options opt;
    opt.input_fd = sv[0];
    auto r = sift({dir.path()}, opt);
    close(sv[0]);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, error_report("Can't read standard input", ECONNRESET));
    ASSERT_EQ(list_dir(dir.path()), std::vector<std::string>{"add"});
    EXPECT_EQ(support::read_file(dir / "add"),
              entry_text(" int add(int a)\n", nullptr, 4, " Adds.\n */\n"));
}

// A standard input in non-blocking mode that has nothing yet is waited for,
// as doccheck waits for it.
TEST(DocsiftRun, NonBlockingStandardInputIsWaitedFor)
{
    support::temp_dir dir;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // The flag belongs to the open file description, so it also holds for the descriptor that
    // docsift reads from.
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    support::run_options opt;
    opt.input_fd = fds[0];
    // Started before SIGPIPE is ignored below, because an ignored signal stays ignored across exec
    // and docsift would inherit it.
    support::child c = support::start({DOCSIFT_BIN, dir.path()}, opt);
    // With this copy closed, docsift holds the last read end. If it exits early, the write below
    // fails with EPIPE instead of filling a pipe that nobody reads.
    close(fds[0]);
    usleep(100 * 1000); // long enough for the first read to find the pipe empty
    // A docsift that gave up has closed the pipe: a failure, not the end of the tests.
    auto *const was = std::signal(SIGPIPE, SIG_IGN);
    const std::string in(sift_test::example_source);
    EXPECT_EQ(write(fds[1], in.data(), in.size()), static_cast<ssize_t>(in.size()));
    std::signal(SIGPIPE, was);
    // Closing the last write end gives docsift its end of input; without it the wait below would
    // not see a normal exit. O_CLOEXEC keeps docsift from holding a write end of its own.
    close(fds[1]);
    const auto r = support::wait(c);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(support::read_file(dir / "add"), sift_test::example_entry);
}

} // namespace
