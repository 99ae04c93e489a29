// What docbind reports, with which status, and what the document then holds:
// entries and sections it cannot read, a missing root, and an out_file that
// cannot be opened.
#include <cerrno>
#include <string>
#include <vector>

#include "harness.h"

namespace bindtest {
namespace {

using support::exists;
using support::make_dir;
using support::read_file;
using support::remove_tree;

// Provokes failures in entries, sections, the root and the output file, and checks three things
// after each run: the status, the exact error text and what the document holds. An entry that
// cannot be opened is reported and passed over with status 0, while a section, root or output file
// that cannot be used ends the run with status 1. Tests that depend on file modes run docbind
// through unprivileged(), since root would pass the mode checks. Expected documents are put
// together from the same headings and blocks the program should have written before it stopped.
TEST_F(docbind_permissions, OnlyReadmeAndReadableSubdirectoriesGiveTheTwoHeadings)
{
    // A README is never opened, so even one that cannot be read is not
    // reported; a subdirectory is never walked into, so nothing in it is read
    // or reported either.
    put(efun + "/README", "locked\n", 0000);
    make_dir(efun + "/sub");
    put(efun + "/sub/inner", "never copied\n");
    put(efun + "/sub/inner_locked", "never opened\n", 0000);
    make_dir(efun + "/sub/deeper");
    put(efun + "/sub/deeper/deepest", "never copied\n");
    make_dir(lfun + "/README", 0000);
    make_dir(lfun + "/other");
    put(lfun + "/other/README", "never copied\n");

    auto r = bind(out, unprivileged());

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(out), efuns_heading + lfuns_heading);
}

// Unlike the readable subdirectories above, which are passed over in silence, a directory of mode
// 0000 is reported just as a locked file is. In each case the blocks of the readable entries must
// still follow.
TEST_F(docbind_permissions, UnreadableEntriesAreReportedAndTheWalkGoesOn)
{
    put(efun + "/first", "first entry\n");
    put(efun + "/locked_file", "cannot be read\n", 0000);
    // Write permission alone does not allow opening for reading, so this gives EACCES too.
    put(efun + "/write_only", "cannot be read\n", 0222);
    make_dir(efun + "/locked_dir", 0000);
    put(efun + "/last", "last entry\n");
    put(lfun + "/locked_too", "cannot be read\n", 0000);
    put(lfun + "/readable", "readable entry\n");
    // The directory decides in which order the efun reports come, so they are arranged by
    // in_reading_order. The single lfun report needs no arranging and comes last, because efun is
    // walked first.
    const std::string expected_err =
        in_reading_order(efun, {{"locked_file", error_report("locked_file", EACCES)},
                                {"write_only", error_report("write_only", EACCES)},
                                {"locked_dir", error_report("locked_dir", EACCES)}}) +
        error_report("locked_too", EACCES);

    auto r = bind(out, unprivileged());

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, expected_err);
    EXPECT_TRUE(
        same_bytes(read_file(out), document({{"first", "first entry\n"}, {"last", "last entry\n"}},
                                            {{"readable", "readable entry\n"}})));
}

// The ways a section can be unusable. Mode 0333 allows entering a directory but not listing it;
// mode 0444 allows listing but not entering.
enum class section_fault { missing, unreadable, unsearchable, plain_file };

// Puts each fault into efun and then into lfun. A fault in efun leaves only the first heading in
// the document; one in lfun leaves the whole efun section and the second heading.
TEST_F(docbind_permissions, SectionThatCannotBeWalkedEndsTheRun)
{
    struct row {
        const char *what;
        bool in_lfun;
        section_fault fault;
    };
    const std::vector<row> rows = {
        {"efun missing", false, section_fault::missing},
        {"efun unreadable (0333)", false, section_fault::unreadable},
        {"efun readable, not searchable (0444)", false, section_fault::unsearchable},
        {"efun a plain file", false, section_fault::plain_file},
        {"lfun missing", true, section_fault::missing},
        {"lfun unreadable (0333)", true, section_fault::unreadable},
        {"lfun readable, not searchable (0444)", true, section_fault::unsearchable},
        {"lfun a plain file", true, section_fault::plain_file},
    };
    for (const auto &c : rows) {
        SCOPED_TRACE(c.what);
        // The row before left a section removed, locked or replaced, so each row starts from a new
        // tree.
        fresh_tree();
        put(efun + "/alpha", "alpha entry\n");
        put(efun + "/beta", "beta entry\n");
        put(lfun + "/gamma", "gamma entry\n");
        const std::string section = c.in_lfun ? lfun : efun;
        // Everything written before the failure stays; nothing after it.
        const std::string expected_doc =
            c.in_lfun ? efuns_heading +
                            blocks(efun, {{"alpha", "alpha entry\n"}, {"beta", "beta entry\n"}}) +
                            lfuns_heading
                      : efuns_heading;
        switch (c.fault) {
        case section_fault::missing:
            remove_tree(section);
            break;
        case section_fault::unreadable:
            set_mode(section, 0333);
            break;
        // The mode is changed only after the entries are in place: without the search bit, an
        // ordinary user could no longer create files there.
        case section_fault::unsearchable:
            set_mode(section, 0444);
            break;
        case section_fault::plain_file:
            // The directory has to go first, since the plain file takes over its path.
            remove_tree(section);
            put(section, "a plain file\n");
            break;
        }
        // A directory of mode 0444 can still be opened for listing, and the failure comes only
        // when it is entered, so this case expects the system's error. The other three share the
        // "No such directory" message.
        const std::string expected_err = c.fault == section_fault::unsearchable
                                             ? error_report(section, EACCES)
                                             : "No such directory '" + section + "'\n";
        // An existing document is truncated although the run then fails.
        put(out, std::string(4096, 'x'), 0666);

        // The old document was given mode 0666 so that the unprivileged run may open it for
        // writing; otherwise the run would end there and not at the section.
        auto r = bind(out, unprivileged());

        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, expected_err);
        // The old 4096 bytes are longer than either expected text, so a document that was not
        // truncated would show leftover x bytes.
        EXPECT_TRUE(same_bytes(read_file(out), expected_doc));
    }
}

class docbind_root : public docbind_fixture {};

// Each kind of missing root is tried with and without an old document, which makes four runs.
TEST_F(docbind_root, MissingRootIsReportedBeforeTheDocumentIsTouched)
{
    struct row {
        const char *what;
        bool dangling_link;
    };
    const std::vector<row> rows = {{"root missing", false},
                                   {"root a link that leads nowhere", true}};
    for (const auto &c : rows) {
        for (bool out_exists : {false, true}) {
            SCOPED_TRACE(std::string(c.what) +
                         (out_exists ? ", out_file exists" : ", out_file absent"));
            fresh_tree();
            // The root must be gone before a link can be made under its name.
            remove_tree(root);
            if (c.dangling_link)
                symlink_to(base + "/gone", root);
            remove_tree(out);
            if (out_exists)
                put(out, "old document\n");

            auto r = bind(out);

            EXPECT_EQ(r.status, 1);
            // An existence test that follows links gives ENOENT for a dangling link as well, so
            // both rows expect the same report.
            EXPECT_EQ(r.err, error_report(root, ENOENT));
            // The old bytes, or the continued absence of the file, show that the root is tested
            // before the document is opened.
            if (out_exists)
                EXPECT_EQ(read_file(out), "old document\n");
            else
                EXPECT_FALSE(exists(out));
        }
    }
}

// A plain file does exist, so the run gets past the root test, opens the document and writes the
// first heading. It stops at efun, whose path now leads through a file.
TEST_F(docbind_root, RootThatIsAPlainFilePassesTheExistenceTest)
{
    remove_tree(root);
    put(root, "not a directory\n");

    auto r = bind(out);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "No such directory '" + efun + "'\n");
    EXPECT_EQ(read_file(out), efuns_heading);
}

class docbind_out_file : public docbind_fixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(docbind_fixture::SetUp());
        put(efun + "/alpha", "alpha entry\n");
        put(lfun + "/gamma", "gamma entry\n");
    }
    // The document for the two entries of SetUp, the same for each row because only the output
    // file varies.
    std::string expected() const
    {
        return document({{"alpha", "alpha entry\n"}}, {{"gamma", "gamma entry\n"}});
    }
};

TEST_F(docbind_out_file, NamedFileGetsTheDocument)
{
    // Needed by the second row; a missing parent directory is an error, as the next test shows.
    make_dir(outdir + "/sub");
    struct row {
        const char *what;
        std::string out_file;
        std::string cwd;       // where docbind starts; empty: the test's own
        std::string path;      // where the document must then be
        std::string old_bytes; // of a document that exists before the run
    };
    const std::vector<row> rows = {
        // A relative name resolves where docbind started, not in a section.
        {"relative name", "rel.doc", outdir, outdir + "/rel.doc", ""},
        {"relative name in a subdirectory", "sub/rel.doc", outdir, outdir + "/sub/rel.doc", ""},
        {"relative name with ./", "./dot.doc", outdir, outdir + "/dot.doc", ""},
        {"a hyphen is an ordinary file name", "-", outdir, outdir + "/-", ""},
        {"an existing document is truncated", out, "", out, std::string(100000, 'o')},
    };
    for (const auto &c : rows) {
        SCOPED_TRACE(c.what);
        // Empty old_bytes means that no document is put there beforehand.
        if (!c.old_bytes.empty())
            put(c.path, c.old_bytes);
        support::run_options opt;
        opt.cwd = c.cwd;

        auto r = bind(c.out_file, opt);

        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(same_bytes(read_file(c.path), expected()));
        // Had a relative name been resolved inside a section, the document would stand there as a
        // second name, for example efun/rel.doc. The listings must still hold just the one entry
        // each.
        EXPECT_EQ(reading_order(efun), std::vector<std::string>{"alpha"});
        EXPECT_EQ(reading_order(lfun), std::vector<std::string>{"gamma"});
    }
}

TEST_F(docbind_out_file, DocumentThatCannotBeOpenedEndsTheRun)
{
    struct row {
        const char *what;
        std::string out_file;
        std::string err;
    };
    // Each row fails for its own reason: an empty path, a missing parent, a directory opened for
    // writing, and a plain file used as a directory. The report repeats the name as given, even
    // when it is empty.
    const std::vector<row> rows = {
        {"empty name", "", error_report("", ENOENT)},
        {"in a missing directory", outdir + "/missing/doc",
         error_report(outdir + "/missing/doc", ENOENT)},
        {"a directory", outdir, error_report(outdir, EISDIR)},
        {"below a plain file", efun + "/alpha/doc", error_report(efun + "/alpha/doc", ENOTDIR)},
    };
    for (const auto &c : rows) {
        SCOPED_TRACE(c.what);

        auto r = bind(c.out_file);

        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // The failed run must not have created the missing parent directory either.
    EXPECT_FALSE(exists(outdir + "/missing"));
}

} // namespace
} // namespace bindtest
