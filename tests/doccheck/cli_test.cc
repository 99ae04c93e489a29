// The built doccheck's command line: files in turn, standard input, trouble
// with one file among others, the options and the usage errors, output that
// cannot be written, inputs that are slow to come.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support.h"

using support::error_report;

namespace {

const std::string clean_source = "/*\n * Description: Adds.\n */\npublic int add(int a)\n{\n}\n";
const std::string faulty_source = "/*\n * Description: Adds.\n */\nint add(int a)\n{\n}\n";

// The finding of faulty_source under the name `name`.
std::string finding(const std::string &name)
{
    return name + ":5: warning: block holds no \"public\": docsift writes no entry; put "
                  "\"public\" before the declaration [no-public]\n";
}

const std::string try_help = "Try 'doccheck --help' for more information.\n";

class doccheck_cli : public ::testing::Test {
protected:
    void SetUp() override
    {
        support::write_file(dir / "a.c", faulty_source);
        support::write_file(dir / "b.c", clean_source);
        support::write_file(dir / "c.c", faulty_source);
        support::write_file(dir / "-x.c", faulty_source);
        support::make_dir(dir / "sub");
        // Sources below a directory, and what is none: another name, a link
        // to a directory, which is not followed.
        for (const char *d : {"tree", "tree/a", "tree/b"})
            support::make_dir(dir / d);
        for (const char *f : {"tree/b/c.c", "tree/a/z.h", "tree/a.c"})
            support::write_file(dir / f, faulty_source);
        support::write_file(dir / "tree/a/notes.txt", faulty_source);
        support::write_file(dir / "sub/s.c", faulty_source);
        ASSERT_EQ(symlink("../sub", (dir / "tree/b/up").c_str()), 0);
    }
    support::run_result check(const std::vector<std::string> &args,
                              const std::string &input = faulty_source)
    {
        std::vector<std::string> argv = {DOCCHECK_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        support::run_options opt;
        opt.cwd = dir.path();
        opt.input = input;
        return support::run(argv, opt);
    }
    support::temp_dir dir;
};

TEST_F(doccheck_cli, FilesInTurn)
{
    struct row {
        std::vector<std::string> args;
        std::string out, err;
        int status;
    };
    const std::vector<row> rows = {
        {{"a.c", "b.c", "c.c"}, finding("a.c") + finding("c.c"), "", 1},
        {{"b.c", "b.c"}, "", "", 0},
        {{}, finding("<stdin>"), "", 1},
        {{"b.c", "-", "c.c"}, finding("<stdin>") + finding("c.c"), "", 1},
        {{"--", "-x.c"}, finding("-x.c"), "", 1},
        {{"b.c", "--"}, "", "", 0},
        // Kinds left out: their findings are not shown and do not count.
        {{"-Wno-no-public", "a.c"}, "", "", 0},
        {{"a.c", "-W", "no-no-public", "c.c"}, "", "", 0},
        {{"-Wno-near-miss", "a.c", "-Wno-prototype"}, finding("a.c"), "", 1},
        // -WKIND shows a kind again: here no-public, after -Wno-no-public.
        {{"-Wno-no-public", "a.c", "-Wno-public"}, finding("a.c"), "", 1},
        {{"--", "-Wno-no-public"}, "", "doccheck: " + error_report("-Wno-no-public", ENOENT), 2},
        // Trouble with one file: the others are still checked, and it decides the status.
        {{"a.c", "missing.c", "c.c"},
         finding("a.c") + finding("c.c"),
         "doccheck: " + error_report("missing.c", ENOENT),
         2},
        // A directory stands for the sources below it, in byte order of their paths.
        {{"tree", "b.c"},
         finding("tree/a.c") + finding("tree/a/z.h") + finding("tree/b/c.c"),
         "",
         1},
        {{"tree/", "sub"},
         finding("tree/a.c") + finding("tree/a/z.h") + finding("tree/b/c.c") + finding("sub/s.c"),
         "",
         1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        const auto res = check(r.args);
        EXPECT_EQ(res.out, r.out);
        EXPECT_EQ(res.err, r.err);
        EXPECT_EQ(res.status, r.status);
    }
}

TEST_F(doccheck_cli, Options)
{
    struct row {
        std::vector<std::string> args;
        std::string out_prefix, err;
        int status;
    };
    const std::string usage = "Usage: doccheck [OPTION]... [FILE]...\n";
    const std::string version = "doccheck (doctools) " DOCTOOLS_VERSION "\n";
    const std::vector<row> rows = {
        {{"--help"}, usage, "", 0},
        {{"a.c", "--he"}, usage, "", 0}, // anywhere, and any prefix
        {{"--version", "--help"}, version, "", 0},
        {{"--vers"}, version, "", 0},
        // A usage error reads no file.
        {{"a.c", "--x"}, "", "doccheck: unrecognized option '--x'\n" + try_help, 2},
        {{"-x.c"}, "", "doccheck: invalid option -- 'x'\n" + try_help, 2},
        {{"--help=1"}, "", "doccheck: option '--help' doesn't allow an argument\n" + try_help, 2},
        {{"--x", "--help"}, "", "doccheck: unrecognized option '--x'\n" + try_help, 2},
        {{"a.c", "-Wno-nothing"}, "", "doccheck: unknown kind in '-Wno-nothing'\n" + try_help, 2},
        {{"-Wno-", "--help"}, "", "doccheck: unknown kind in '-Wno-'\n" + try_help, 2},
        {{"-Wall"}, "", "doccheck: unrecognized option '-Wall'\n" + try_help, 2},
        {{"a.c", "-W"}, "", "doccheck: option requires an argument -- 'W'\n" + try_help, 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        const auto res = check(r.args);
        EXPECT_EQ(res.out.substr(0, r.out_prefix.size()), r.out_prefix);
        EXPECT_EQ(res.out.empty(), r.out_prefix.empty());
        EXPECT_EQ(res.err, r.err);
        EXPECT_EQ(res.status, r.status);
    }
    const auto res = check({"--version"});
    EXPECT_NE(res.out.find("ISC"), std::string::npos);
    EXPECT_NE(res.out.find("the doctools authors"), std::string::npos);
    const auto help = check({"--help"});
    EXPECT_NE(help.out.find("\n  -Wno-KIND "), std::string::npos);
    // Options after a file, whatever the environment says of their order.
    support::run_options opt;
    opt.program = "/bin/sh";
    opt.cwd = dir.path();
    const auto posix = support::run(
        {"sh", "-c", "POSIXLY_CORRECT=1 exec \"$0\" a.c -Wno-no-public", DOCCHECK_BIN}, opt);
    EXPECT_EQ(posix.out, "");
    EXPECT_EQ(posix.err, "");
    EXPECT_EQ(posix.status, 0);
}

TEST_F(doccheck_cli, OutputThatCannotBeWritten)
{
    struct row {
        std::string command, err;
    };
    const std::string full = "doccheck: write error: " + error_report("", ENOSPC);
    const std::string closed = "doccheck: write error: " + error_report("", EBADF);
    const std::vector<row> rows = {
        {"exec \"$0\" a.c > /dev/full", full},
        {"exec \"$0\" --help > /dev/full", full},
        {"exec \"$0\" a.c >&-", closed},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.command);
        support::run_options opt;
        opt.program = "/bin/sh";
        opt.cwd = dir.path();
        const auto res = support::run({"sh", "-c", r.command, DOCCHECK_BIN}, opt);
        EXPECT_EQ(res.err, r.err);
        EXPECT_EQ(res.status, 2);
    }
    // Nothing to write: a closed standard output is no trouble.
    support::run_options opt;
    opt.program = "/bin/sh";
    opt.cwd = dir.path();
    const auto res = support::run({"sh", "-c", "exec \"$0\" b.c >&-", DOCCHECK_BIN}, opt);
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.status, 0);
}

// Public functions without a description, shown when asked for, and the
// coverage line after the findings of every input.
TEST_F(doccheck_cli, UndocumentedAndSummary)
{
    const std::string source =
        "/*\n * Description: Adds.\n */\npublic int add(int a)\n{\n}\n" // described
        "/*\n * Descripton: Subs.\n */\npublic int sub(int a)\n{\n}\n"  // a typo: none
        "public int mul(int a);\n"     // a prototype: no definition
        "public int div(int a) {\n}\n" // none at all
        "/* public int in_comment(void) { */\n"
        "char *s = \"public int in_string(void) {\";\n"
        "#define public\n"
        "class C : public B { public: int m() { return 0; } };\n" // C++'s publics
        "public varargs mixed *query(string x)\n{\n}\n";          // none, LPC
    support::write_file(dir / "u.c", source);
    support::make_dir(dir / "none");
    const std::string near = "u.c:8: warning: not a start marker: docsift never sees this "
                             "description; write \" * Description:\" [near-miss]\n";
    const auto undocumented = [](int line, const std::string &name) {
        return "u.c:" + std::to_string(line) + ": warning: public function " + name +
               " has no description: docsift writes no entry for it [undocumented]\n";
    };
    const std::string all =
        near + undocumented(10, "sub") + undocumented(14, "div") + undocumented(20, "query");
    struct row {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    const std::vector<row> rows = {
        {{"u.c"}, near, 1},
        {{"-Wundocumented", "u.c"}, all, 1},
        {{"-Wundocumented", "-Wno-undocumented", "u.c"}, near, 1},
        {{"--summary", "u.c"}, near + "4 public functions, 1 described (25%)\n", 1},
        {{"--summary", "-Wundocumented", "u.c", "b.c"},
         all + "5 public functions, 2 described (40%)\n",
         1},
        {{"--summary", "none"}, "0 public functions, 0 described (100%)\n", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        const auto res = check(r.args);
        EXPECT_EQ(res.out, r.out);
        EXPECT_EQ(res.err, "");
        EXPECT_EQ(res.status, r.status);
    }
}

// A chain of directories of any depth: the sources of one that fits PATH_MAX,
// and a clear message for one that does not, never a crash. The chain is
// made in a directory of its own on a tmpfs where there is one, which makes
// and removes it several times faster.
TEST_F(doccheck_cli, DeepTrees)
{
    struct row {
        int depth;
        std::string err_end;
        int status;
    };
    const std::vector<row> rows = {{2000, "", 1}, {100000, ": File name too long\n", 2}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.depth);
        std::string top_path = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : dir.path();
        top_path += "/doctools-deep.XXXXXX";
        ASSERT_NE(mkdtemp(top_path.data()), nullptr);
        const int top = open(top_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(top, 0);
        int fd = dup(top);
        std::string bottom = "t";
        for (int i = 0; i < r.depth; ++i) {
            ASSERT_EQ(mkdirat(fd, "d", 0700), 0) << i;
            const int sub = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(sub, 0);
            close(fd);
            fd = sub;
            bottom += "/d";
        }
        support::write_file("/proc/self/fd/" + std::to_string(fd) + "/s.c", faulty_source);
        close(fd);
        ASSERT_EQ(symlink(top_path.c_str(), (dir / "t").c_str()), 0);
        const auto res = check({"t/"});
        EXPECT_EQ(res.status, r.status);
        if (r.status == 1) {
            EXPECT_EQ(res.out, finding(bottom + "/s.c"));
            EXPECT_EQ(res.err, "");
        } else {
            EXPECT_EQ(res.out, "");
            ASSERT_GE(res.err.size(), r.err_end.size());
            EXPECT_EQ(res.err.substr(0, 12), "doccheck: t/");
            EXPECT_EQ(res.err.substr(res.err.size() - r.err_end.size()), r.err_end);
        }
        ASSERT_EQ(unlink((dir / "t").c_str()), 0);
        // Taken down a level at a time, as no recursion could.
        for (int i = r.depth; i > 1; --i) {
            ASSERT_EQ(renameat(top, "d/d", top, "next"), 0);
            ASSERT_EQ(unlinkat(top, "d", AT_REMOVEDIR), 0);
            ASSERT_EQ(renameat(top, "next", top, "d"), 0);
        }
        ASSERT_EQ(unlinkat(top, "d/s.c", 0), 0);
        ASSERT_EQ(unlinkat(top, "d", AT_REMOVEDIR), 0);
        close(top);
        ASSERT_EQ(rmdir(top_path.c_str()), 0);
    }
}

// As a filter does: the reader of the findings has gone, so nothing more
// that doccheck could write would be read.
TEST_F(doccheck_cli, OutputPipeWhoseReaderLeftEndsTheRunBySigpipe)
{
    std::string big;
    for (int i = 0; i < 20000; ++i)
        big += faulty_source;
    support::write_file(dir / "big.c", big);
    const std::string out = dir / "out";
    ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
    struct row {
        std::string command, err;
        int status;
    };
    const std::vector<row> rows = {
        {"exec \"$0\" big.c > out", "", 128 + SIGPIPE},
        // Where SIGPIPE is ignored, the write fails instead.
        {"trap '' PIPE; exec \"$0\" big.c > out",
         "doccheck: write error: " + error_report("", EPIPE), 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.command);
        const int rd = open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(rd, 0);
        support::run_options opt;
        opt.program = "/bin/sh";
        opt.cwd = dir.path();
        support::child c = support::start({"sh", "-c", r.command, DOCCHECK_BIN}, opt);
        char first[16];
        ASSERT_TRUE(support::wait_until(c, [&] { return read(rd, first, sizeof first) > 0; }))
            << "doccheck wrote nothing";
        ASSERT_EQ(close(rd), 0);
        const auto res = support::wait(c);
        EXPECT_EQ(res.status, r.status) << res.err;
        EXPECT_EQ(res.err, r.err);
    }
}

// A FIFO that no one writes to reads as empty instead of holding the open.
TEST_F(doccheck_cli, FifoWithoutWriter)
{
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const auto res = check({"fifo", "c.c"});
    EXPECT_EQ(res.out, finding("c.c"));
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.status, 1);
}

// A standard input in non-blocking mode that has nothing yet is waited for.
TEST_F(doccheck_cli, NonBlockingInputIsWaitedFor)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    support::run_options opt;
    opt.input_fd = fds[0];
    support::child c = support::start({DOCCHECK_BIN}, opt);
    close(fds[0]);
    usleep(100 * 1000); // long enough for the first read to find the pipe empty
    // A doccheck that gave up has closed the pipe: a failure, not the end of the tests.
    auto *const was = std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(write(fds[1], faulty_source.data(), faulty_source.size()),
              static_cast<ssize_t>(faulty_source.size()));
    std::signal(SIGPIPE, was);
    close(fds[1]);
    const auto res = support::wait(c);
    EXPECT_EQ(res.out, finding("<stdin>"));
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.status, 1);
}

} // namespace
