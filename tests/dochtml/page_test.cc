// The page dochtml writes: its structure, the order and ids of the entries,
// docsift's entries in parts, the escaping of every byte, and the policy
// that lets only the page's own script and style run.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "html_util.h"
#include "support.h"

using html_test::all_of;
using html_test::between;
using html_test::dochtml;
using html_test::docsift_entry;
using html_test::document;

namespace {

// U+FFFD in UTF-8, which the page shows in place of bytes that form no character.
const std::string fffd = "\xef\xbf\xbd";

// The page of the document on standard input; the run must succeed.
std::string page_of(const std::string &doc, const std::vector<std::string> &args = {})
{
    // These checks do not stop the test: after a failed run the caller goes on with whatever was
    // printed.
    const auto res = dochtml(args, doc);
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.status, 0);
    return res.out;
}

// The markup of the article with that id, from its heading's end on.
std::string article_body(const std::string &page, const std::string &id)
{
    // The result starts with the name as shown, so expected values begin like "add</a></h3>". The
    // id is given in its escaped form, and the line feed inside the closing tag is how the page
    // writes it.
    return between(page, "<article id=\"" + id + "\"><h3><a href=\"#" + id + "\">", "</article\n>");
}

TEST(dochtml_page, SortedByNameWithIds)
{
    // Given out of order on purpose. The page sorts by unsigned byte value: A (0x41) comes before
    // a, then blank (0x20), quote (0x22) and star (0x2A) decide among the names that start with a,
    // and the name starting with 0xC3 comes last. Compared as signed characters, it would come
    // first.
    const std::string doc = document({{"b", "1\n"},
                                      {"a*", "2\n"},
                                      {"a\"q", "3\n"},
                                      {"a b", "4\n"},
                                      {"\xc3\xa9t\xc3\xa9", "5\n"},
                                      {"A", "6\n"},
                                      {"x\xe9", "7\n"}},
                                     {{"z", "8\n"}, {"_y9", "9\n"}});
    const std::string page = page_of(doc);
    // An id is the section's word, a hyphen and the name, with bytes such as the blank written as
    // % and two hex digits; the underscore stays as it is.
    const std::vector<std::string> ids = {"efun-A", "efun-a%20b", "efun-a%22q",         "efun-a%2A",
                                          "efun-b", "efun-x%E9",  "efun-%C3%A9t%C3%A9", "lfun-_y9",
                                          "lfun-z"};
    EXPECT_EQ(all_of(page, "<article id=\"([^\"]*)\">"), ids);
    const std::string index = between(page, "<nav id=\"index\"", "</nav>");
    // The index must list the same ids in the same order as the articles, or its links would lead
    // astray.
    EXPECT_EQ(all_of(index, "<li><a href=\"#([^\"]*)\">"), ids);
    // Both sections, in document order, headed by their word and count; the
    // index heads each with a link to it.
    EXPECT_EQ(all_of(page, "<section id=\"([a-z]*)\">"),
              (std::vector<std::string>{"efuns", "lfuns"}));
    // The count is of the section's entries, seven here and two below; efun-A comes first although
    // b leads in the document.
    EXPECT_NE(page.find("<section id=\"efuns\">\n<h2>efuns <span class=\"n\">(7)</span></h2>\n"
                        "<div class=\"g\"><article id=\"efun-A\">"),
              std::string::npos);
    EXPECT_NE(page.find("<section id=\"lfuns\">\n<h2>lfuns <span class=\"n\">(2)</span></h2>\n"),
              std::string::npos);
    EXPECT_NE(index.find("<h2><a href=\"#lfuns\">lfuns</a> <span class=\"n\">(2)</span></h2>"),
              std::string::npos);
    // Each heading holds the name as text, linking to its own article.
    struct row {
        std::string id, shown;
    };
    for (const row &r : std::vector<row>{{"efun-a%22q", "a&quot;q"},
                                         {"efun-a%20b", "a b"},
                                         {"efun-x%E9", "x" + fffd},
                                         {"efun-%C3%A9t%C3%A9", "\xc3\xa9t\xc3\xa9"}}) {
        SCOPED_TRACE(r.id);
        // For x and the byte 0xE9 the two forms differ: the id keeps the exact byte as %E9, while
        // the text shows U+FFFD. Names that look alike on the page can so still have ids of their
        // own.
        EXPECT_NE(page.find("<article id=\"" + r.id + "\"><h3><a href=\"#" + r.id + "\">" +
                            r.shown + "</a></h3>"),
                  std::string::npos);
        EXPECT_NE(index.find("<li><a href=\"#" + r.id + "\">" + r.shown + "</a></li\n>"),
                  std::string::npos);
    }
    // The search field and the list of its matches; the field is shown by
    // the script alone.
    EXPECT_NE(page.find("<div id=\"search\" role=\"search\" hidden>\n<input type=\"search\" "
                        "id=\"q\""),
              std::string::npos);
    EXPECT_NE(page.find("<div id=\"matches\"><p id=\"count\" aria-live=\"polite\"></p>"
                        "<ol id=\"hits\"></ol></div>"),
              std::string::npos);
    // Nothing from outside: every link leads into the page, nothing is loaded.
    for (const std::string &href : all_of(page, "href=\"([^\"]*)\""))
        EXPECT_EQ(href[0], '#') << href;
    EXPECT_EQ(page.find("src="), std::string::npos);
    EXPECT_EQ(page.find("url("), std::string::npos);
    EXPECT_EQ(page.find("@import"), std::string::npos);
}

TEST(dochtml_page, DocsiftEntriesInParts)
{
    const std::string two_parts =
        docsift_entry(" int add(int a, int b)\n", "arith.c", 8, " Adds a\n *   and b.\n */\n") +
        docsift_entry(" int add(int a) ", nullptr, 3, " Adds one. */\n") +
        docsift_entry(" int\nadd(void)\n", "", 0,
                      "\n * First.\n *\n *     code(here);\n * last\n */\n");
    // The cut entry ends after 60 bytes, inside the word Description and before its colon, so it
    // is not in docsift's form and must be shown as plain text.
    const std::string page = page_of(document(
        {{"add", two_parts},
         {"text", "not in docsift's form\n\n"},
         {"empty", ""},
         {"cut", docsift_entry(" int cut(void)\n", "c.c", 1, " x.\n */\n").substr(0, 60) + "\n"},
         {"after", docsift_entry(" int after(void)\n", "a.c", 2, " Kept. */\nstatic ")}},
        {}));
    // The parts follow each other in document order, each with declaration, place and description,
    // and the blanks and line feeds around each text are gone.
    EXPECT_EQ(article_body(page, "efun-add"),
              "add</a></h3>"
              "<pre class=\"decl\">\nint add(int a, int b)</pre><p class=\"src\">arith.c:8</p>"
              "<p class=\"desc\">Adds a\nand b.</p>"
              "<pre class=\"decl\">\nint add(int a)</pre><p class=\"src\">line 3</p>"
              "<p class=\"desc\">Adds one.</p>"
              "<pre class=\"decl\">\nint\nadd(void)</pre><p class=\"src\">:0</p>"
              "<p class=\"desc\">First.\n\n    code(here);\nlast</p>");
    // Text in no such form, whole: the line feed after <pre> is the one the
    // parser drops.
    EXPECT_EQ(article_body(page, "efun-text"),
              "text</a></h3><pre class=\"text\">\nnot in docsift&#39;s form\n\n</pre>");
    // An entry without any bytes still gets its article and an empty block.
    EXPECT_EQ(article_body(page, "efun-empty"), "empty</a></h3><pre class=\"text\">\n</pre>");
    // The block starts at 12, the length of "cut</a></h3>", so nothing stands between heading and
    // text.
    EXPECT_EQ(article_body(page, "efun-cut").find("<pre class=\"text\">\n int cut(void)\n\n/*\n"),
              12u);
    // Text after the comment's close keeps the close.
    EXPECT_NE(article_body(page, "efun-after").find("<p class=\"desc\">Kept. */\nstatic</p>"),
              std::string::npos);
}

TEST(dochtml_page, HostileNamesAndTextsStayText)
{
    struct row {
        std::string name, body, name_shown, body_shown;
    };
    // Each row tries to leave the place its text stands in: an element, an attribute, a comment or
    // a closing tag. The name &amp; must come out as &amp;amp; because text that looks escaped
    // already is still text and has to be shown letter by letter.
    const std::vector<row> rows = {
        {"<img src=x onerror=alert(1)>", "<script>alert(1)</script>\n",
         "&lt;img src=x onerror=alert(1)&gt;", "&lt;script&gt;alert(1)&lt;/script&gt;\n"},
        {"&amp;", "</pre><img src=x onerror=alert(1)>\n", "&amp;amp;",
         "&lt;/pre&gt;&lt;img src=x onerror=alert(1)&gt;\n"},
        {"'\"", "\" onerror=\"alert(1)\n' onclick='x\n", "&#39;&quot;",
         "&quot; onerror=&quot;alert(1)\n&#39; onclick=&#39;x\n"},
        {"<!--", "]]></textarea></title></style><!--\n", "&lt;!--",
         "]]&gt;&lt;/textarea&gt;&lt;/title&gt;&lt;/style&gt;&lt;!--\n"},
    };
    std::vector<html_test::entry> efuns;
    for (const row &r : rows)
        efuns.push_back({r.name, r.body});
    const std::string title = "</title><script>alert(2)</script>";
    // The title goes through the command line and ends up in two elements, so it is checked apart
    // from the entries.
    const std::string page = page_of(document(efuns, {}), {"-t", title});
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string id = "efun-";
        // Rebuilds the id as the page should write it: letters and digits stay, other bytes become
        // % and two hex digits, so < gives %3C. That is enough for these names; an underscore,
        // which also stays as it is, does not occur in them. The unsigned type keeps isalnum
        // within its range.
        for (unsigned char c : r.name) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            id += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
        }
        EXPECT_EQ(article_body(page, id),
                  r.name_shown + "</a></h3><pre class=\"text\">\n" + r.body_shown + "</pre>");
    }
    const std::string title_shown = "&lt;/title&gt;&lt;script&gt;alert(2)&lt;/script&gt;";
    EXPECT_NE(page.find("<title>" + title_shown + "</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>" + title_shown + "</h1>"), std::string::npos);
    // No element and no comment but the page's own.
    const std::set<std::string> own = {
        "!DOCTYPE", "html",  "head", "meta",    "title",   "style", "body", "div",
        "h1",       "input", "p",    "ol",      "nav",     "h2",    "a",    "span",
        "ul",       "li",    "main", "section", "article", "h3",    "pre",  "script"};
    // Finds each < followed by a letter or !, with or without a slash. The search also runs over
    // the script's and the style's own text, so script code with a < directly before a letter
    // would be taken for a tag here.
    for (std::string tag : all_of(page, "<(/?[!a-zA-Z][a-zA-Z0-9]*)")) {
        // A closing tag counts under the name of its element.
        if (tag[0] == '/')
            tag.erase(0, 1);
        EXPECT_EQ(own.count(tag), 1u) << tag;
    }
    EXPECT_EQ(page.find("<!--"), std::string::npos);
}

TEST(dochtml_page, BytesThatAreNoTextShownAsSuch)
{
    struct row {
        const char *what;
        std::string bytes, shown;
    };
    // Bad UTF-8 gives one U+FFFD for each byte that cannot go on a sequence: the surrogate's three
    // bytes give three. A start that was valid as far as it went gives a single one, as \xe2\x82
    // before the x. Control characters become their pictures at U+2400 plus the byte, so 0x1B is
    // shown as U+241B, and 0x7F as U+2421; the tab stays. A carriage return vanishes only directly
    // before a line feed.
    const std::vector<row> rows = {
        {"UTF-8 as it is", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a byte that starts nothing",
         "a\xff"
         "b\x80",
         "a" + fffd + "b" + fffd},
        {"a sequence cut short", "\xe2\x82x\xc3", fffd + "x" + fffd},
        {"an overlong form", "\xc0\xaf\xe0\x80\xaf", fffd + fffd + fffd + fffd + fffd},
        {"a surrogate", "\xed\xa0\x80", fffd + fffd + fffd},
        {"above U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"a carriage return before a line feed", "a\r\nb\r\r\n", "a\nb\xe2\x90\x8d\n"},
        {"a carriage return alone", "a\rb",
         "a\xe2\x90\x8d"
         "b"},
        {"control characters", "\x01\x1b\x7f\tx", "\xe2\x90\x81\xe2\x90\x9b\xe2\x90\xa1\tx"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // A line feed would end the heading line, so such bytes are tried in the body and not in a
        // name.
        const bool name = r.bytes.find('\n') == std::string::npos;
        // The n before the bytes gives the check below a fixed start to search for. The lfun's
        // body is empty because only its name matters.
        const std::string page =
            page_of(document({{"e", r.bytes + "\n"}}, {{name ? "n" + r.bytes : "n", ""}}),
                    {"--title", r.bytes});
        EXPECT_EQ(article_body(page, "efun-e"),
                  "e</a></h3><pre class=\"text\">\n" + r.shown + "\n</pre>");
        // In a name and in the title the same (a name holds no line feed).
        if (!name)
            continue;
        EXPECT_NE(page.find("\">n" + r.shown + "</a></h3>"), std::string::npos);
        EXPECT_NE(page.find("<h1>" + r.shown + "</h1>"), std::string::npos);
    }
    // A NUL byte, which neither a name nor a title can hold.
    const std::string page = page_of(document({{"e", std::string("a\0b\n", 4)}}, {}));
    // The length 4 keeps the bytes after the NUL in the body; they must still be on the page,
    // after the picture U+2400.
    EXPECT_EQ(article_body(page, "efun-e"), "e</a></h3><pre class=\"text\">\na\xe2\x90\x80"
                                            "b\n</pre>");
}

TEST(dochtml_page, DefaultTitle)
{
    support::temp_dir dir;
    const std::string doc = document({}, {});
    support::make_dir(dir / "sub");
    support::write_file(dir / "sub/doc.man", doc);
    // Only the last part of the path becomes the title; standard input has no name and gets a
    // fixed one.
    auto res = dochtml({"sub/doc.man"}, "", dir.path());
    EXPECT_NE(res.out.find("<title>doc.man</title>"), std::string::npos);
    EXPECT_NE(res.out.find("<h1>doc.man</h1>"), std::string::npos);
    res = dochtml({}, doc);
    EXPECT_NE(res.out.find("<title>Documentation</title>"), std::string::npos);
    // Sections without entries still stand, with their count.
    EXPECT_NE(res.out.find("<section id=\"lfuns\">\n<h2>lfuns <span class=\"n\">(0)</span></h2>\n"
                           "</section>"),
              std::string::npos);
}

// base64 of the bytes that the hex digits stand for.
std::string base64_of_hex(const std::string &hex)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bin;
    // Two digits make one byte; an odd digit at the end would be left out.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bin += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    std::string out;
    for (std::size_t i = 0; i < bin.size(); i += 3) {
        // Three bytes fill 24 bits, read out as four groups of six: 4d616e gives TWFu. The casts
        // keep bytes from 0x80 up from being extended with sign bits over the others.
        unsigned v = static_cast<unsigned char>(bin[i]) << 16;
        if (i + 1 < bin.size())
            v |= static_cast<unsigned char>(bin[i + 1]) << 8;
        if (i + 2 < bin.size())
            v |= static_cast<unsigned char>(bin[i + 2]);
        out += digits[v >> 18 & 63];
        out += digits[v >> 12 & 63];
        // A group that lacks a byte ends in =. The 32 bytes of a SHA-256 leave two over after ten
        // full groups, so their 44 characters end in a single one.
        out += i + 1 < bin.size() ? digits[v >> 6 & 63] : '=';
        out += i + 2 < bin.size() ? digits[v & 63] : '=';
    }
    return out;
}

// The base64 SHA-256 of the bytes, as sha256sum finds it.
std::string sha256_base64(const std::string &bytes)
{
    support::temp_dir dir;
    support::write_file(dir / "text", bytes);
    support::run_options opt;
    opt.program = "/usr/bin/sha256sum";
    const auto res = support::run({"sha256sum", dir / "text"}, opt);
    EXPECT_EQ(res.status, 0);
    // sha256sum prints 64 hex digits and then the file's name, which is cut off here.
    return base64_of_hex(res.out.substr(0, 64));
}

TEST(dochtml_page, PolicyAllowsOnlyTheOwnScriptAndStyle)
{
    const std::string page = page_of(document({{"a", "<script>x()</script>\n"}}, {}));
    // The entry's own script text is escaped, so the first match is the page's script.
    const std::string script = between(page, "<script>", "</script>");
    const std::string style = between(page, "<style>", "</style>");
    // Without the text of both elements the hashes below would say nothing.
    ASSERT_FALSE(script.empty());
    ASSERT_FALSE(style.empty());
    // A browser hashes the exact bytes between the tags, line feeds included, and runs the element
    // only if the policy lists that hash. The expected text also fixes the place: straight after
    // the charset, ahead of the style and script it governs.
    EXPECT_NE(page.find("<head>\n<meta charset=\"utf-8\">\n<meta http-equiv=\"Content-Security-"
                        "Policy\" content=\"default-src 'none'; script-src 'sha256-" +
                        sha256_base64(script) + "'; style-src 'sha256-" + sha256_base64(style) +
                        "'; base-uri 'none'; "
                        "form-action 'none'\">\n"),
              std::string::npos);
    // One of each, in the page's own places; no attribute that runs or styles.
    EXPECT_EQ(all_of(page, "(<script)").size(), 1u);
    EXPECT_EQ(all_of(page, "(<style)").size(), 1u);
    EXPECT_EQ(page.find(" style="), std::string::npos);
    // Looks inside tags only, so the same words in an entry's text would not count.
    EXPECT_EQ(all_of(page, "<[^>]* (on[a-z]+)=").size(), 0u);
}

} // namespace
