// The entry writer in-process: make_desc's split at the first
// "public", its function-name rule and the entry it appends, run in a
// temporary directory as the working directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "entry.h"
#include "scan.h"
#include "docsift_model.h"
#include "sift_util.h"
#include "support.h"

using docsift_model::entry_text;
using sift_test::cwd_guard;
using sift_test::escaped;
using sift_test::list_dir;

namespace {

// One call of make_desc and what it leaves behind. A case that gives just a name and a block
// expects silence: no file, no report and nothing counted as lost.
struct desc_case {
    const char *what;
    std::string block;         // as the scanner hands it over (a NUL is added)
    const char *src = nullptr; // dfile
    std::int64_t line = 5;     // line_count at the call
    // Entry files expected afterwards, with their contents; none: no file.
    std::vector<std::pair<std::string, std::string>> files = {};
    std::string err = {};
    std::int64_t lost = 0; // entries reported lost
};

std::vector<desc_case> desc_cases()
{
    const std::string n99(99, 'n');
    const std::string n100(100, 'n');
    const std::string tail = "\n */\n";
    // The block is split at the first "public", even inside a word: "republic" leaves "Runs the
    // re" as the description. The name then runs from the last blank or line feed before the first
    // "(" of the declaration up to that "(". In " int (*get(void))(int)" the first "(" follows a
    // blank, so the name is empty and no file is made. No separator at all, or a slash in the
    // name, has the same result. A tab is no separator and becomes part of the name.
    return {
        {"the worked example",
         std::string(sift_test::example_block),
         nullptr,
         5,
         {{"add", std::string(sift_test::example_entry)}}},
        {"with a source name",
         " Adds.\n */\npublic int add(int a)\n",
         "arith",
         5,
         {{"add", entry_text(" int add(int a)\n", "arith", 4, " Adds.\n */\n")}}},
        {"an empty source name keeps the Source line",
         " Adds.\npublic int add(int a)\n",
         "",
         5,
         {{"add",
           " int add(int a)\n\n/*\n * Source: \n * Line: 4\n *\n * Description: Adds.\n\n\n"}}},
        {"public in the prose splits there",
         " Makes it public." + tail + "public int f(void)\n",
         nullptr,
         5,
         {{"f", entry_text("." + tail + "public int f(void)\n", nullptr, 4, " Makes it ")}}},
        {"public inside republic splits there",
         " Runs the republic." + tail + "public int g(void)\n",
         nullptr,
         5,
         {{"g", entry_text("." + tail + "public int g(void)\n", nullptr, 4, " Runs the re")}}},
        {"Public does not match", " Counts." + tail + "Public int add(int a)\n"},
        {"PUBLIC does not match", " Counts." + tail + "PUBLIC int add(int a)\n"},
        {"a ( in the description does not count",
         " Adds (a) to b." + tail + "public int add(int a)\n",
         nullptr,
         5,
         {{"add", entry_text(" int add(int a)\n", nullptr, 4, " Adds (a) to b." + tail)}}},
        {"no ( in the declaration", " d" + tail + "public int value;\n"},
        {"a blank before the ( gives an empty name", " d" + tail + "public int add (int a)\n"},
        {"a function-pointer return gives an empty name",
         " d" + tail + "public int (*get(void))(int)\n"},
        {"an asterisk is part of the name",
         " d" + tail + "public char *name(void)\n",
         nullptr,
         5,
         {{"*name", entry_text(" char *name(void)\n", nullptr, 4, " d" + tail)}}},
        {"a tab does not separate",
         " d" + tail + "public int\tadd(int a)\n",
         nullptr,
         5,
         {{"int\tadd", entry_text(" int\tadd(int a)\n", nullptr, 4, " d" + tail)}}},
        {"type and name on two lines",
         " d" + tail + "public int\nadd(int a)\n",
         nullptr,
         5,
         {{"add", entry_text(" int\nadd(int a)\n", nullptr, 4, " d" + tail)}}},
        {"name indented on its own line",
         " d" + tail + "public int\n    add(int a)\n",
         nullptr,
         5,
         {{"add", entry_text(" int\n    add(int a)\n", nullptr, 4, " d" + tail)}}},
        {"a line feed later than the blank separates",
         " d" + tail + "public static int \nadd(int a)\n",
         nullptr,
         5,
         {{"add", entry_text(" static int \nadd(int a)\n", nullptr, 4, " d" + tail)}}},
        {"CR, bytes above 127, ) and & belong to the name",
         " d public int \r\xe9&)x(void)",
         nullptr,
         5,
         {{"\r\xe9&)x", entry_text(" int \r\xe9&)x(void)", nullptr, 4, " d ")}}},
        {"public right before the name leaves no separator", " d" + tail + "publicadd(int a)\n"},
        {"a slash in the name", " d" + tail + "public int a/b(void)\n"},
        {"a lone slash as the name", " d" + tail + "public int /(void)\n"},
        {"an empty block", ""},
        {"a block of only public", "public"},
        {"public and a ( with nothing between", "public("},
        {"percent signs are ordinary bytes",
         " 100%s %d%n" + tail + "public int pc(char *fmt%s)\n",
         "%s%n",
         5,
         {{"pc", entry_text(" int pc(char *fmt%s)\n", "%s%n", 4, " 100%s %d%n" + tail)}}},
        {"end marker on line 1 gives line 0",
         " d public int f(void) ",
         nullptr,
         1,
         {{"f", entry_text(" int f(void) ", nullptr, 0, " d ")}}},
        {"a line number past 32 bits",
         " d public int f(void)\n",
         nullptr,
         (std::int64_t{1} << 33) + 1,
         {{"f", entry_text(" int f(void)\n", nullptr, std::int64_t{1} << 33, " d ")}}},
        {"a 99-byte name is written",
         " d public int " + n99 + "(void)\n",
         nullptr,
         5,
         {{n99, entry_text(" int " + n99 + "(void)\n", nullptr, 4, " d ")}}},
        {"a 100-byte name is dropped and reported",
         " d public int " + n100 + "(void)\n",
         nullptr,
         7,
         {},
         "line 7: function name longer than 99 bytes, dropped\n",
         1},
        {"the report names the source",
         " d public int " + n100 + "(void)\n",
         "lib/x.c",
         7,
         {},
         "lib/x.c: line 7: function name longer than 99 bytes, dropped\n",
         1},
    };
}

// A state as docsift's main sets it up, at `line`.
void begin_at(scan_state *s, std::int64_t line, const char *dfile = nullptr)
{
    // No dfile, a null pointer, means that entries get no Source line and reports no source
    // prefix, whereas an empty string still gives the Source line.
    scan_begin(s, {make_desc, report_too_long}, dfile);
    // Set after scan_begin, so that the line asked for is the one that make_desc sees.
    s->line_count = line;
}

TEST(MakeDesc, SplitNameRuleAndEntry)
{
    for (const auto &c : desc_cases()) {
        SCOPED_TRACE(std::string(c.what) + ": \"" + escaped(c.block) + "\"");
        support::temp_dir dir;
        // make_desc takes a pointer to writable characters and finds the end of the block by its
        // NUL, so each case hands over its own copy with one added.
        std::vector<char> block(c.block.begin(), c.block.end());
        block.push_back('\0');
        scan_state s;
        begin_at(&s, c.line, c.src);
        std::string err;
        {
            // The entry file is named relative to the working directory, so the call has to run
            // inside the temporary one. The braces end the guard before the directory is inspected
            // and, at the end of the loop body, removed.
            cwd_guard in(dir.path());
            testing::internal::CaptureStderr();
            make_desc(&s, block.data());
            err = testing::internal::GetCapturedStderr();
        }
        EXPECT_EQ(err, c.err);
        // A block without a usable name leaves this at 0; the name of 100 bytes raises it to 1.
        EXPECT_EQ(s.lost, c.lost);
        std::vector<std::string> want_names;
        for (const auto &f : c.files)
            want_names.push_back(f.first);
        // The directory listing is sorted, so the expected names have to be as well.
        std::sort(want_names.begin(), want_names.end());
        ASSERT_EQ(list_dir(dir.path()), want_names);
        // Both sides are escaped, so that a CR or a byte above 127 can be read in a failure
        // message. The large limit keeps long contents from being cut before they are compared.
        for (const auto &[name, content] : c.files)
            EXPECT_EQ(escaped(support::read_file(dir / name), 100000), escaped(content, 100000))
                << "file " << escaped(name);
    }
}

TEST(MakeDesc, BytesAfterANulAreNeitherSearchedNorWritten)
{
    support::temp_dir dir;
    // Declared after dir and so destroyed before it: the guard is gone by the time the temporary
    // directory is removed.
    cwd_guard in(dir.path());
    scan_state s;
    begin_at(&s, 3);
    // The array holds more than the string: make_desc sees " d", in which there is no "public",
    // and must not find the function behind the NUL.
    char hidden[] = " d\0 public int g(void)\n";
    make_desc(&s, hidden);
    EXPECT_TRUE(list_dir(dir.path()).empty());
    // Here the NUL follows a complete declaration. The entry has to end with the line feed before
    // it, and the second "public" must have no effect on the split.
    char cut[] = " d public int f(void)\n\0 more public int g(void)\n";
    make_desc(&s, cut);
    ASSERT_EQ(list_dir(dir.path()), std::vector<std::string>{"f"});
    EXPECT_EQ(support::read_file(dir / "f"), entry_text(" int f(void)\n", nullptr, 2, " d "));
    EXPECT_EQ(s.lost, 0);
}

TEST(MakeDesc, AppendsAndCreatesWithModeLessUmask)
{
    support::temp_dir dir;
    cwd_guard in(dir.path());
    // With this mask a new file gets 0666 less 002, which is 0664. A mode fixed in the code at
    // 0644 would pass under the common mask 022 but not here.
    const mode_t old = umask(002);
    // Strings instead of literals, because make_desc wants writable characters; data() also
    // supplies the NUL at the end.
    std::string first = " one public int f(void)\n";
    std::string second = " two public int f(void)\n";
    scan_state s;
    begin_at(&s, 2);
    make_desc(&s, first.data());
    // The same state serves both calls. With 9 here the second entry says "Line: 8", which tells
    // the two apart in the one file.
    s.line_count = 9;
    make_desc(&s, second.data());
    // The mask belongs to the whole process. It is put back before the checks, since a failed
    // ASSERT leaves the function at once and would pass the mask on to later tests.
    umask(old);
    EXPECT_EQ(support::read_file(dir / "f"), entry_text(" int f(void)\n", nullptr, 1, " one ") +
                                                 entry_text(" int f(void)\n", nullptr, 8, " two "));
    struct stat st;
    ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_EQ(s.lost, 0);
}

} // namespace
