// Each kind of finding on a source that shows it, and sources that must give
// none: the exact output of the built doccheck, and the same lines and kinds
// from the check in-process with the input cut into pieces of many sizes, so
// that a near-miss split between two reads is found as in one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "doccheck.h"
#include "support.h"

namespace {

// A description laid out as the README shows it: the "{" on line 5.
std::string described(const std::string &desc, const std::string &decl)
{
    return "/*\n * Description: " + desc + "\n */\npublic " + decl + "\n{\n}\n";
}

// A finding line of doccheck's output for src.c.
std::string at(int line, const std::string &text)
{
    // The text must end in its kind in square brackets, since parse() takes the kind's name from
    // there, and the newline is what parse() splits on.
    return "src.c:" + std::to_string(line) + ": warning: " + text + "\n";
}

// Told at the line of the "{" that ends the block. When that "{" stands in the comment, as in the
// {-1, 0, 1} row, the line is the comment's, and brace-in-description follows it.
const std::string no_public = "block holds no \"public\": docsift writes no entry; put \"public\" "
                              "before the declaration [no-public]";
// The name is the word that touches the "(". In "int add (int a)" a blank comes between, so the
// word is empty; "int add" has no "(" at all. Both rows expect this kind.
const std::string no_name = "no name before the declaration's \"(\": docsift writes no entry; "
                            "write \"public TYPE NAME(\" [no-name]";
const std::string slash = "function name holds a \"/\": docsift writes no entry; keep \"/\" out "
                          "of the word before \"(\" [slash-in-name]";
// The limit is tried from both sides: a name of 99 bytes is among the rows without findings, one
// of 100 gives this message.
const std::string long_name = "function name of 100 bytes or more: docsift drops the entry and "
                              "reports it; shorten the name [name-too-long]";
// The block-too-long message for a block of n bytes.
std::string long_block(std::size_t n)
{
    // n counts the bytes after the marker's colon and before the "{", the same count that
    // block_of() takes, so block_of(2000) goes with long_block(2000). 1999 bytes still pass.
    return "block is " + std::to_string(n) +
           " bytes, over docsift's 1999 (description and declaration together) [block-too-long]";
}
const std::string dot_name = "function name \".\" or \"..\": docsift writes no entry and reports "
                             "it; give the function a name [dot-name]";
// For "char *dup(" the word before the "(" is "*dup", which is told; "char* dup_2(" leaves "dup_2"
// and passes. A tab does not part words as a blank does, so "int\tadd(" is told as well.
const std::string odd_name = "function name holds more than letters, digits and \"_\": docsift "
                             "files the entry under it; write a blank right before the name, as "
                             "in \"char* dup(\" [odd-name]";
const std::string readme_name = "function name \"README\": docbind leaves its entry file out of "
                                "the document; rename the function [readme-name]";
// Blanks, tabs, CRs and newlines may stand between the comment and "public". Anything else counts
// as text, be it "static" or an #include line.
const std::string text_before = "text between the comment and \"public\": docsift ends the "
                                "description with it; put \"public\" right after the \"*/\" "
                                "[text-before-public]";
const std::string marker_in = "start marker inside a block: docsift takes this description as "
                              "text of the one before; end that one with the \"{\" of its "
                              "definition [marker-in-block]";
// The match is on the letters, not on a whole word: "republic" in the prose is told just as
// "public" is.
const std::string public_in = "\"public\" in the description: docsift splits the entry there; "
                              "reword the description [public-in-description]";
// Comes after no-public when the "{" precedes every "public", and after no-name when the prose has
// a "public" but no "(" before the "{".
const std::string brace_in = "block ends at a \"{\" inside its comment: docsift cuts the "
                             "description there; reword it [brace-in-description]";
const std::string prototype = "declaration has no body (\";\"): docsift runs the block on into "
                              "the next one; describe the definition [prototype]";
const std::string near_miss = "not a start marker: docsift never sees this description; write "
                              "\" * Description:\" [near-miss]";
// Takes the place of no-public for such a block: the static row expects this finding alone, since
// putting "public" there would be the wrong advice.
const std::string static_fn = "block describes a static function: docsift writes no entry (only "
                              "public functions get one) [static-function]";
// Only an #if whose value is a bare 0, with at most blanks or a comment after it, disables code.
// "#if 0 || 1", "#if 00" and "#if 0x1" count as live, and so does the #else of an #if 0.
const std::string disabled = "docsift still writes this entry: it does not read the preprocessor "
                             "[disabled-code]";
// Overlong forms such as \xc0\xaf and surrogates such as \xed\xa0\x80 count as not UTF-8, as does
// a lone Latin-1 byte.
const std::string not_utf8 = "block is not UTF-8: docsift copies its bytes as they are; write the "
                             "file in UTF-8 [not-utf8]";
const std::string in_code = "docsift starts a description block here, outside any comment "
                            "[marker-in-code]";
const std::string crlf = "lines end in CR LF: docsift keeps each CR in the entries; write the "
                         "file with LF line ends [crlf]";
const std::string unterminated = "no \"{\" ends the block: docsift drops it at the end of the "
                                 "input; describe the definition [unterminated]";

// A block of exactly `size` bytes between the marker and the "{".
std::string block_of(std::size_t size)
{
    // The tail is 24 bytes and is part of the block, so size must be at least 24: the subtraction
    // is unsigned and would wrap below that. For 1999 the filler is 1975 letters.
    const std::string tail = "\n */\npublic int f(void)\n";
    return "/*\n * Description:" + std::string(size - tail.size(), 'x') + tail + "{\n}\n";
}

// The example of the README and doccheck(1), as given or mended as its
// findings tell.
std::string cmp_example(bool mended)
{
    return std::string("/*\n * Description: Returns one of ") +
           (mended ? "-1, 0 or 1" : "{-1, 0, 1}") +
           ".\n */\npublic int cmp(int a, int b)\n{\n    return (a > b) - (a < b);\n}\n\n" +
           (mended ? "/*\n * Description:" : "/** Description:") +
           " Swaps a and b.\n */\npublic void swap(int *a, int *b)\n{\n}\n";
}

// One source with its expected result, used by the program test and by the in-process tests, so a
// new row is tried in every one of them.
struct row {
    const char *what;
    // Held as a std::string because the sources are built from pieces and may hold bytes that are
    // not UTF-8.
    std::string source;
    // The exact text of standard output. An empty string stands for no findings and so for exit
    // status 0.
    std::string output; // doccheck src.c
};

// Built anew at each call, the example files being read again each time. Findings stand in the
// order in which they are told, which the tests compare too.
std::vector<row> rows()
{
    const std::string examples = EXAMPLES_DIR;
    return {
        // ---- no findings ----
        {"the add example", described("Returns the sum of a and b.", "int add(int a, int b)"), ""},
        {"examples/arith.c", support::read_file(examples + "/arith.c"), ""},
        {"examples/hooks.c", support::read_file(examples + "/hooks.c"), ""},
        {"the { ending the declaration's line",
         "/*\n * Description: Adds.\n */\npublic int add(int a) {\n    return a;\n}\n", ""},
        {"a block of 1999 bytes and a name of 99",
         block_of(1999) + described("Long.", std::string(99, 'n') + "(void)"), ""},
        {"a near-miss inside a block is prose",
         "/*\n * Description: Adds.\n ** Description: not a marker, kept\n */\n"
         "public int add(int a)\n{\n}\n",
         ""},
        {"/*** opens a block", "/*** Description: Adds.\n */\npublic int add(int a)\n{\n}\n", ""},
        {"a start marker later on the near-miss's line",
         "/** Description: see below */ /* Description: Adds.\n */\npublic int add(int a)\n{\n}\n",
         ""},
        {"a K&R definition", described("Adds.", "int add(a, b)\nint a;\nint b;"), ""},
        {"a K&R definition, its parameters on the declaration's line, CRLF lines",
         "/*\r\n * Description: Adds.\r\n */\r\npublic int add(a) int a;\r\n{\r\n}\r\n",
         at(2, crlf)},
        {"blanks, tabs and CRs between the comment and public",
         "/*\n * Description: Adds.\n */ \t\r\n\n  public int add(int a)\n{\n}\n", at(3, crlf)},
        {"a // comment inside a block is prose",
         "/*\n * Description: Adds.\n * // Description: not a marker, kept\n */\n"
         "public int add(int a)\n{\n}\n",
         ""},
        {"*/ is no lead-in of a near-miss, nor a lone /", "x */ Description: a\n/ Description: b\n",
         ""},

        {"the cmp.c example with the fixes that its findings tell", cmp_example(true), ""},

        // ---- the blocks that get no entry ----
        {"no public", "/*\n * Description: Adds.\n */\nint add(int a)\n{\n}\n", at(5, no_public)},
        {"no ( after public", described("Adds.", "int add"), at(5, no_name)},
        {"a blank before the (", described("Adds.", "int add (int a)"), at(5, no_name)},
        {"a slash in the name", described("Adds.", "int/**/add(int a)"), at(5, slash)},
        {"a name of 100 bytes", described("Long.", std::string(100, 'n') + "(void)"),
         at(5, long_name)},
        {"a block of 2000 bytes", block_of(2000), at(5, long_block(2000))},
        {"the names . and ..", described("Here.", "int .(void)") + described("Up.", "int ..(void)"),
         at(5, dot_name) + at(11, dot_name)},

        // ---- blocks written, but not as meant ----
        {"a name that is no identifier", described("Copies s.", "char *dup(const char *s)"),
         at(5, odd_name)},
        {"a tab before the name", described("Adds.", "int\tadd(int a)"), at(5, odd_name)},
        {"names that are identifiers", described("Copies s.", "char* dup_2(const char *s)"), ""},
        {"the name README", described("Reads.", "void README(void)"), at(5, readme_name)},
        {"a word between the comment and public",
         "/*\n * Description: Adds.\n */\nstatic public int add(int a)\n{\n}\n",
         at(5, text_before)},
        {"a start marker inside a block, as docsift's matching rule finds one",
         described("Adds.\n * ** Description: kept", "int add(int a)"), at(3, marker_in)},
        {"an #include and a description between the comment and public",
         "/*\n * Description: Helpers.\n */\n#include <stdio.h>\n\n" +
             described("Returns zero.", "int foo(void)"),
         at(7, marker_in) + at(10, text_before)},
        {"a prototype, then a preprocessor line",
         "/*\n * Description: Frees p.\n */\npublic void release(void *p);\n#if 1\n"
         "void release(void *p)\n{\n}\n",
         at(7, prototype)},
        {"a prototype, then a K&R definition",
         "/*\n * Description: Frees p.\n */\npublic void release(char *);\n"
         "void release(p)\nchar *p;\n{\n}\n",
         at(7, prototype)},
        {"public in the prose", described("This is the public way in.", "int enter(void)"),
         at(5, public_in)},
        {"republic in the prose", described("Votes in the republic.", "int vote(void)"),
         at(5, public_in)},
        {"public and a ; in the prose: no prototype",
         described("The public way in; call it once.", "int enter(void)"), at(5, public_in)},
        {"public in the prose of a prototype",
         "/*\n * Description: The public way in.\n */\npublic int enter(void);\n\n" +
             described("Adds.", "int add(int a)"),
         at(7, marker_in) + at(10, public_in) + at(10, prototype)},
        {"a { in the prose", described("Returns one of {-1, 0, 1}.", "int cmp(int a, int b)"),
         at(2, no_public) + at(2, brace_in)},
        {"a { in the prose after public", described("Makes the public {x} set.", "int f(void)"),
         at(2, no_name) + at(2, brace_in)},
        {"a described prototype runs into the next block",
         "/*\n * Description: Frees p.\n */\npublic void release(void *p);\n\n" +
             described("Adds.", "int add(int a)"),
         at(7, marker_in) + at(10, prototype)},
        {"a prototype at the end of the input",
         "/*\n * Description: Frees p.\n */\npublic void release(void *p);\n", at(2, unterminated)},

        // ---- the slips that round three found, each as the new user wrote it ----
        {"a typo: Descripton", "/*\n * Descripton: Adds.\n */\npublic int add(int a)\n{\n}\n",
         at(2, near_miss)},
        {"a blank before the colon",
         "/*\n * Description : Adds.\n */\npublic int add(int a)\n{\n}\n", at(2, near_miss)},
        {"a described function inside #if 0",
         "#if 0\n" + described("Adds.", "int add(int a)") + "#endif\n", at(6, disabled)},
        {"a described static helper (once told to put public before it)",
         "/*\n * Description: Adds.\n */\nstatic int add(int a)\n{\n}\n", at(5, static_fn)},
        {"a start marker in a string literal (once told of a { inside its comment)",
         "#define MARKER \"* Description:\"\nint f(void)\n{\n}\n",
         at(1, in_code) + at(3, no_public)},
        {"a CRLF file", "/*\r\n * Description: Adds.\r\n */\r\npublic int add(int a)\r\n{\r\n}\r\n",
         at(2, crlf)},
        {"a Latin-1 byte among UTF-8 text",
         described("Caf\xc3\xa9 and na\xefve.", "int add(int a)"), at(5, not_utf8)},
        {"a block of 3041 bytes", block_of(3041), at(5, long_block(3041))},

        // ---- the typos and the lexer's edges ----
        {"one edit from Description: missing, added, changed, swapped, any case",
         "/* DESCRIPTON: a */\n/* Descriiption: b */\n/* Desxription: c */\n"
         "// Descirption: d\n/*\tdescription\t: e */\n",
         at(1, near_miss) + at(2, near_miss) + at(3, near_miss) + at(4, near_miss) +
             at(5, near_miss)},
        {"two edits away and other words: clean",
         "/* Prescription: a */\n/* Descriptive: b */\n/* Descr: c */\n/* Subscription: d */\n"
         "/* Inscription: e */\n",
         ""},
        {"UTF-8 of two, three and four bytes",
         described("\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80.", "int f(void)"), ""},
        {"an overlong and a surrogate", described("\xc0\xaf \xed\xa0\x80.", "int f(void)"),
         at(5, not_utf8)},
        {"the first CR LF only, in a block, at its line",
         "int x;\r\n" + described("Adds.\r\n * More.", "int add(int a)") +
             described("Subs.\r", "int sub(int a)"),
         at(3, crlf)},
        {"a start marker in code",
         "int x; * Description: Adds.\n */\npublic int add(int a)\n{\n}\n", at(1, in_code)},
        {"a start marker in a // comment", "// * Description: Adds.\npublic int add(int a)\n{\n}\n",
         at(3, brace_in)},
        {"a // in a string does not hide the comment after it",
         "char *u = \"http://x\"; /*\n * Description: Adds.\n */\npublic int add(int a)\n{\n}\n",
         ""},
        {"a /* in a string opens no comment",
         "char *u = \"/*\"; char *m = \"* Description:\";\npublic int add(int a)\n{\n}\n",
         at(1, in_code)},
        {"a /* in a string opened 300 bytes before it on its line opens no comment",
         "char *u = \"" + std::string(300, 'x') +
             "/*\n * Description: Adds.\n */\npublic int add(int a)\n{\n}\n",
         at(2, in_code)},
        {"character literals cut anywhere: '\\'' and '\"'",
         "char q = '\\''; char r = '\"'; /*\n * Description: Adds.\n */\npublic int add(int "
         "a)\n{\n}\n",
         ""},
        {"a '\"' opens no string",
         "char q = '\"'; /*\n * Description: Adds.\n */\npublic int add(int a)\n{\n}\n", ""},
        {"a comment closed on the marker's line",
         "/* x */ * Description: Adds.\npublic int add(int a)\n{\n}\n", at(1, in_code)},
        {"#if 0 nested, then #else",
         "#if 0\n#ifdef X\n#endif\n" + described("In.", "int in(void)") + "#else\n" +
             described("Out.", "int out(void)") + "#endif\n",
         at(8, disabled)},
        {"#if 0 inside a comment, #if 0x1, #if 00 and #if 1: live",
         "/*\n#if 0\n*/\n#if 0x1\n#if 00\n#if 1\n" + described("Live.", "int live(void)") +
             "#endif\n#endif\n#endif\n",
         ""},
        {"# if 0 with blanks, and #elif",
         "  #  if 0\n" + described("Off.", "int off(void)") + "#elif 1\n" +
             described("On.", "int on(void)") + "#endif\n",
         at(6, disabled)},
        {"#if 0 with more to its value, or continued: live",
         "#if 0 || 1\n#if 0 + 1\n#if 0 \\\n || 1\n" + described("Live.", "int live(void)") +
             "#endif\n#endif\n#endif\n",
         ""},
        {"#if 0 with a comment or blanks after it",
         "#if 0 /* off */\n" + described("Off.", "int off(void)") + "#endif\n#if 0 \r\n" +
             described("Off.", "int off2(void)") + "#endif\n#if 0// off\n" +
             described("Off.", "int off3(void)") + "#endif\n",
         at(6, disabled) + at(14, disabled) + at(22, disabled)},
        {"a # after code begins no directive",
         "int x; #if 0\n" + described("Live.", "int live(void)"), ""},

        // ---- text that docsift never sees ----
        {"near-misses, one a line",
         "** Description: a\n/** Description: b\n *Description: c\n * description: d\n"
         " *\t DESCRIPTION: e\n/** Description: f ** Description: g\n",
         at(1, near_miss) + at(2, near_miss) + at(3, near_miss) + at(4, near_miss) +
             at(5, near_miss) + at(6, near_miss)},
        {"// near-misses", "// Description: a\n//\t description: b\n/// DESCRIPTION: c\n",
         at(1, near_miss) + at(2, near_miss) + at(3, near_miss)},
        {"a near-miss on the line of a start marker",
         "/* Description: Adds. */ public int add(int a) { } /** Description: y\n", ""},
        {"a near-miss after the { on its line",
         "/*\n * Description: Adds.\n */\npublic int add(int a) { /** Description: y\n}\n",
         at(4, near_miss)},
        {"the cmp.c example of the README and doccheck(1)", cmp_example(false),
         at(2, no_public) + at(2, brace_in) + at(9, near_miss)},
        {"in input order, each block with its kinds",
         "/** Description: Swaps.\n */\npublic void swap(void)\n{\n}\n" +
             described("Returns one of {-1, 0, 1}.", "int cmp(int a, int b)") +
             described("Adds.", "int add (int a)"),
         at(1, near_miss) + at(7, no_public) + at(7, brace_in) + at(16, no_name)},
    };
}

// (line, kind name) of each finding.
using findings = std::vector<std::pair<std::int64_t, std::string>>;

// The findings of doccheck's output.
findings parse(const std::string &output)
{
    // Stays empty for an empty output, so a row without findings expects an empty list.
    findings got;
    // Relies on a newline at the end of every line, which at() gives. Without one, end would be
    // npos and end + 1 would wrap to 0, starting the loop over. The local at hides the function of
    // that name.
    for (std::size_t at = 0; at < output.size();) {
        const std::size_t end = output.find('\n', at);
        const std::string line = output.substr(at, end - at);
        // The first colon is the one after the file name, as "src.c" holds none itself.
        const std::size_t colon = line.find(':');
        // strtoll stops at the colon after the number. The last "[" is sought, so that one within
        // a message would do no harm, and the 2 taken off are the brackets: "[no-public]" is 11
        // bytes long and leaves the 9 of "no-public".
        got.emplace_back(std::strtoll(line.c_str() + colon + 1, nullptr, 10),
                         line.substr(line.rfind('[') + 1, line.size() - line.rfind('[') - 2));
        at = end + 1;
    }
    return got;
}

void record(void *to, const finding &f)
{
    // The pointer is the one given to check_begin, so it must point to a findings list. The kind
    // is kept by name to compare directly with what parse() reads from the printed text.
    static_cast<findings *>(to)->emplace_back(f.line, describe(f.what).name);
}

TEST(DoccheckKinds, ProgramOutput)
{
    for (const row &r : rows()) {
        SCOPED_TRACE(r.what);
        // A new directory for each row, removed at the end of the turn, so no source is left over
        // for the next.
        support::temp_dir dir;
        support::write_file(dir / "src.c", r.source);
        support::run_options opt;
        // doccheck prints the name as it was given; running it in the directory lets the argument
        // be the bare "src.c" that at() expects.
        opt.cwd = dir.path();
        const auto res = support::run({DOCCHECK_BIN, "src.c"}, opt);
        EXPECT_EQ(res.out, r.output);
        EXPECT_EQ(res.err, "");
        // Any finding at all makes the status 1, also where the entry is still written, as with
        // crlf.
        EXPECT_EQ(res.status, r.output.empty() ? 0 : 1);
    }
}

TEST(DoccheckKinds, AnyCutOfTheInput)
{
    // Size 1 cuts between all bytes. The sizes from 11 to 15 lie around the lengths of
    // "Description" (11), "Description:" (12) and "* Description:" (14), so that cuts fall in,
    // just before and just after these words.
    const std::size_t sizes[] = {1, 2, 3, 5, 11, 12, 13, 14, 15, 64};
    for (const row &r : rows()) {
        SCOPED_TRACE(r.what);
        // Worked out once, outside the loop over the sizes: the findings may not depend on how the
        // input is cut.
        const auto want = parse(r.output);
        for (std::size_t size : sizes) {
            SCOPED_TRACE(size);
            findings got;
            check_state c;
            check_begin(&c, record, &got);
            // The last piece is shorter when size does not divide the length; std::min keeps the
            // copy within the source.
            for (std::size_t at = 0; at < r.source.size(); at += size) {
                // Each piece in a heap copy of its own size, so that a
                // sanitizer build catches a read past it.
                const std::size_t n = std::min(size, r.source.size() - at);
                std::unique_ptr<char[]> piece(new char[n]);
                std::memcpy(piece.get(), r.source.data() + at, n);
                // The piece is freed as soon as the turn ends, so the check may not hold on to a
                // pointer into it: what it needs across a cut it must keep itself.
                check_feed(&c, piece.get(), n);
            }
            // Needed before comparing: some findings, such as unterminated, can be known only once
            // the input is over.
            check_end(&c);
            EXPECT_EQ(got, want);
        }
    }
}

// A public function without a description is told whatever the comments
// between its "public" and its body hold, at any cut of the input.
TEST(DoccheckKinds, UndocumentedPastComments)
{
    const struct {
        const char *what;
        std::string source;
        findings want;
    } cases[] = {
        {"a ';' in a line comment after the declaration",
         "public int add(int a, int b) // the sum; it wraps\n{\n}\n",
         {{1, "undocumented"}}},
        {"a ';' in a block comment before the body",
         "public int add(int a)\n/* a; b */\n{\n}\n",
         {{1, "undocumented"}}},
        {"a '(' and a '{' in comments, before a prototype's ';'",
         "public int /* ( */ add(int a) /* { */;\n",
         {}},
        {"a '/' that opens no comment", "public int add(int a /2)\n{\n}\n", {{1, "undocumented"}}},
        // What tells a "public" from code holds when the word begins a piece.
        {"a \"public\" in a string", "char *s = \"x public int f() {\";\n", {}},
        {"a \"public\" on a preprocessor line", "#define X public int f() {\n", {}},
        {"C++'s base class", "struct A : public B() {\n};\n", {}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        // Each of these sources is shorter than 64 bytes, so the last size feeds it in one piece,
        // as a plain comparison to the cut ones.
        for (const std::size_t size : {1, 2, 3, 64}) {
            SCOPED_TRACE(size);
            findings got;
            check_state c;
            // The mask shows undocumented alone, so other kinds that a source might give cannot
            // disturb the comparison.
            check_begin(&c, record, &got, kind_bit(kind::undocumented));
            for (std::size_t at = 0; at < k.source.size(); at += size)
                check_feed(&c, k.source.data() + at, std::min(size, k.source.size() - at));
            check_end(&c);
            EXPECT_EQ(got, k.want);
        }
    }
}

// With every kind shown, undocumented leaves the others as they are: a
// near-miss before "public" on the line of its body's "{" stays none when a
// start marker follows on that line, at any cut of the input.
TEST(DoccheckKinds, UndocumentedLeavesNearMissesAlone)
{
    const std::string source =
        "** Description: a public int f(int x) { * Description: b\n */\npublic int g(void)\n{\n}\n";
    // near-miss is absent because a start marker follows on the same line. The end of f's body
    // line may not settle it early: finding f at its "{" must leave the near-miss pending until
    // the marker is seen.
    const findings want = {{1, "undocumented"}, {1, "marker-in-code"}};
    for (const std::size_t size : {1, 2, 3, 64}) {
        SCOPED_TRACE(size);
        findings got;
        check_state c;
        check_begin(&c, record, &got, every_kind);
        for (std::size_t at = 0; at < source.size(); at += size)
            check_feed(&c, source.data() + at, std::min(size, source.size() - at));
        check_end(&c);
        EXPECT_EQ(got, want);
    }
}

// doccheck(1) gives every kind under its name, with its message.
TEST(DoccheckKinds, ManPageListsEveryKind)
{
    std::string page = support::read_file(DOCCHECK_MAN_PAGE);
    // Undoes the roff source so that plain text can be sought in it: lines are joined with blanks,
    // so a message broken over lines matches, and the escaped hyphen and unbreakable blank become
    // ordinary ones.
    const std::pair<std::string, std::string> plain[] = {{"\n", " "}, {"\\-", "-"}, {"\\~", " "}};
    // After each replacement the search goes on behind the text put in, so every occurrence is met
    // once and the loop ends at the first failed find.
    for (const auto &[from, to] : plain)
        for (std::size_t at = 0; (at = page.find(from, at)) != std::string::npos; at += to.size())
            page.replace(at, from.size(), to);
    for (std::size_t i = 1; i < kind_count; ++i) { // kind 0 is no finding
        // Relies on the kinds being numbered without gaps from 0 up to kind_count.
        const kind_text t = describe(static_cast<kind>(i));
        SCOPED_TRACE(t.name);
        // The heading is ".TP" and ".B NAME" on two lines, joined by the step above. The blank
        // after the name keeps it from matching the beginning of a longer one.
        EXPECT_NE(page.find(std::string(".TP .B ") + t.name + " "), std::string::npos);
        // The closing \fP pins the end of the message, so a page that gives more text than the
        // program's message fails too.
        EXPECT_NE(page.find(std::string("Message: \\fB") + t.message + "\\fP"), std::string::npos);
    }
}

// Each kind left out in turn: the others as before, in the same order.
TEST(DoccheckKinds, LeftOut)
{
    for (std::size_t i = 1; i < kind_count; ++i) { // kind 0 is no finding
        const kind k = static_cast<kind>(i);
        // Set to a real kind beforehand, so that for any other k a lookup that reported success
        // without storing its result would fail the comparison.
        kind named = kind::unterminated;
        // Takes the name back to its kind, which is what an option such as -Wno-KIND rests on.
        ASSERT_TRUE(kind_named(describe(k).name, &named));
        EXPECT_EQ(named, k);
        SCOPED_TRACE(describe(k).name);
        for (const row &r : rows()) {
            SCOPED_TRACE(r.what);
            auto want = parse(r.output);
            // erase_if keeps the order of what remains. A kind that no row expects, such as
            // undocumented, erases nothing, and leaving it out must then change nothing.
            std::erase_if(want, [&](const auto &f) { return f.second == describe(k).name; });
            std::vector<std::pair<std::int64_t, std::string>> got;
            check_state c;
            // Clears one bit of the default set. Hiding a kind may only drop its own findings, not
            // bring out another in its place: without static-function, no-public must not appear
            // for a static helper.
            check_begin(&c, record, &got, default_kinds & ~kind_bit(k));
            check_feed(&c, r.source.data(), r.source.size());
            check_end(&c);
            EXPECT_EQ(got, want);
        }
    }
    // Left unset, as both lookups must fail and nothing reads it afterwards.
    kind k;
    // Names are spelled with hyphens, so the enumerator's own spelling with an underscore is
    // refused.
    EXPECT_FALSE(kind_named("no_public", &k));
    // An empty name matches no kind, neither as a prefix of a name nor as kind 0.
    EXPECT_FALSE(kind_named("", &k));
}

} // namespace
