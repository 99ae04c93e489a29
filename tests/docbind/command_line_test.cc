// The argument test: exactly one argument, else the usage message with the
// name the program was started under, and no file touched.
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace bindtest {
namespace {

using support::exists;
using support::read_file;

// Starts docbind with argument lists of different lengths and program names and compares status,
// error text and files on disk. SetUp lays down one efun entry and an existing output file;
// expect_untouched later looks at that file and at one that must not appear. Where argv[0] is
// absent or empty, bind_argv names the executable separately. The last test passes one argument
// and expects a whole document.
class docbind_command_line : public docbind_fixture {
protected:
    void SetUp() override
    {
        // A fatal failure in the base SetUp returns only from that function. The macro makes this
        // one return as well, so nothing is put into a half-built tree.
        ASSERT_NO_FATAL_FAILURE(docbind_fixture::SetUp());
        put(efun + "/alpha", "alpha entry\n");
        put(existing, "keep me\n");
    }
    // Neither argument may have been created or changed.
    void expect_untouched() const
    {
        EXPECT_FALSE(exists(fresh));
        EXPECT_EQ(read_file(existing), "keep me\n");
    }
    // Initialised while the fixture is constructed, before SetUp runs, so outdir must already hold
    // its value by then.
    const std::string fresh = outdir + "/fresh.doc";
    const std::string existing = outdir + "/existing.doc";
};

TEST_F(docbind_command_line, WrongArgumentCountGivesUsage)
{
    const std::filesystem::path bin = DOCBIND_BIN;
    const std::string relative = "./" + bin.filename().string();
    struct row {
        const char *what;
        std::vector<std::string> argv;
        std::string cwd;
    };
    // A relative argv[0] leads to the program only from the program's own directory, hence the cwd
    // in the last two rows.
    const std::vector<row> rows = {
        {"no argument", {DOCBIND_BIN}, ""},
        {"two arguments", {DOCBIND_BIN, existing, fresh}, ""},
        {"two arguments, the new one first", {DOCBIND_BIN, fresh, existing}, ""},
        {"three arguments", {DOCBIND_BIN, fresh, existing, fresh}, ""},
        {"started by a relative path", {relative}, bin.parent_path().string()},
        {"started by a relative path, two arguments",
         {relative, fresh, existing},
         bin.parent_path().string()},
    };
    for (const auto &c : rows) {
        SCOPED_TRACE(c.what);
        support::run_options opt;
        opt.cwd = c.cwd;

        auto r = support::run(c.argv, opt);

        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Usage: " + c.argv[0] + " out_file\n");
        EXPECT_EQ(r.out, "");
        expect_untouched();
    }
}

// Runs docbind with argv exactly as given, argv[0] too.
support::run_result bind_argv(const std::vector<std::string> &argv)
{
    support::run_options opt;
    opt.program = DOCBIND_BIN;
    return support::run(argv, opt);
}

TEST_F(docbind_command_line, MissingOrEmptyProgramNameGivesDocbind)
{
    struct row {
        const char *what;
        std::vector<std::string> argv;
    };
    const std::vector<row> rows = {
        {"argc 0", {}},
        {"empty argv[0], no argument", {""}},
        {"empty argv[0], two arguments", {"", fresh, existing}},
    };
    for (const auto &c : rows) {
        SCOPED_TRACE(c.what);

        auto r = bind_argv(c.argv);

        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Usage: docbind out_file\n");
        EXPECT_EQ(r.out, "");
        expect_untouched();
    }
}

TEST_F(docbind_command_line, EmptyProgramNameWithOneArgumentRuns)
{
    // The empty name still takes a place in argv, so argc is 2 and the run counts as having its
    // one argument.
    auto r = bind_argv({"", fresh});

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(read_file(fresh), document({{"alpha", "alpha entry\n"}}, {})));
}

} // namespace
} // namespace bindtest
