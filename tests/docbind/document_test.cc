// The assembled document: which entries of the two sections become entry
// blocks, in which order, and that their bytes arrive unchanged.
#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace bindtest {
namespace {

using support::read_file;

class docbind_document : public docbind_fixture {
protected:
    // One entry file per name of each map, in its section directory.
    void put_sections(const std::map<std::string, std::string> &efun_bytes,
                      const std::map<std::string, std::string> &lfun_bytes)
    {
        for (const auto &[name, bytes] : efun_bytes)
            put(efun + "/" + name, bytes);
        for (const auto &[name, bytes] : lfun_bytes)
            put(lfun + "/" + name, bytes);
    }
};

TEST_F(docbind_document, SampleDocument)
{
    put(efun + "/README", "Entry files of the efun section.\n");
    put(efun + "/alpha", "alpha: first entry\n");
    put(efun + "/beta", "beta: second entry\n");
    put(lfun + "/gamma", "gamma: only entry\n");

    auto r = bind(out);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(same_bytes(read_file(out), document({{"alpha", "alpha: first entry\n"},
                                                     {"beta", "beta: second entry\n"}},
                                                    {{"gamma", "gamma: only entry\n"}})));
}

TEST_F(docbind_document, EmptySectionsGiveTheTwoHeadingsAlone)
{
    auto r = bind(out);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string doc = read_file(out);
    EXPECT_EQ(doc, ".SH   3 \"efuns\"\n.SH   3 \"lfuns\"\n");
    EXPECT_EQ(doc.size(), 32u);
}

TEST_F(docbind_document, OnlyTheNameReadmeItselfIsLeftOut)
{
    const std::vector<std::string> taken = {"readme",  "Readme",  "README.txt", "README~",
                                            "README ", " README", "xREADME",    ".hidden",
                                            "...",     ".README"};
    std::map<std::string, std::string> efun_bytes;
    for (const auto &name : taken) {
        put(efun + "/" + name, "bytes of " + name + "\n");
        efun_bytes[name] = "bytes of " + name + "\n";
    }
    put(efun + "/README", "left out\n");
    put(lfun + "/README", "left out too\n");
    put(lfun + "/readme", "taken\n");

    auto r = bind(out);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(read_file(out), document(efun_bytes, {{"readme", "taken\n"}})));
}

TEST_F(docbind_document, LinksAreFollowed)
{
    // The target lies outside both sections, so its bytes can only come
    // through the link.
    put(base + "/target", "bytes of the target\n");
    put(efun + "/plain", "plain entry\n");
    symlink_to(base + "/target", efun + "/to_file");
    symlink_to("../lfun", efun + "/to_dir");
    symlink_to("/dev/null", efun + "/to_device");
    symlink_to(base + "/nowhere", efun + "/dangling");
    symlink_to("../efun/plain", lfun + "/relative");

    auto r = bind(out);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "dangling: No such file or directory\n");
    EXPECT_TRUE(same_bytes(
        read_file(out), document({{"plain", "plain entry\n"}, {"to_file", "bytes of the target\n"}},
                                 {{"relative", "plain entry\n"}})));
}

TEST_F(docbind_document, NamesStandUnchangedBetweenTheQuotes)
{
    const std::vector<std::string> names = {
        "two words", " leading",    "trailing ", "say \"hi\"",  "\"",       "line\nfeed", "\n",
        "100%s%n%d", "back\\slash", "-",         "caf\xc3\xa9", "\xff\x80", "tab\there"};
    std::map<std::string, std::string> bytes_of;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string bytes = "entry " + std::to_string(i) + "\n";
        put(efun + "/" + names[i], bytes);
        bytes_of[names[i]] = bytes;
    }

    auto r = bind(out);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(read_file(out), document(bytes_of, {})));
}

TEST_F(docbind_document, BytesAreCopiedUnchanged)
{
    std::string every_byte;
    for (int i = 255; i >= 0; --i)
        every_byte += static_cast<char>(i);
    for (int i = 0; i < 256; ++i)
        every_byte += static_cast<char>(i);
    const std::map<std::string, std::string> efun_bytes = {
        {"empty", ""},
        {"no_final_lf", "the next heading follows on this line"},
        {"every_byte", every_byte},
        {"only_255", "\xff\xff\xff"},
        {"only_nul", std::string(5, '\0')},
        {"crlf", "one\r\ntwo\r\n\r\n"},
        {"blank_lines", "\n\n\n"},
    };
    // The last block of the document: nothing may follow its bytes.
    const std::map<std::string, std::string> lfun_bytes = {
        {"last", "ends without a line feed\xff"}};
    put_sections(efun_bytes, lfun_bytes);

    auto r = bind(out);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(read_file(out), document(efun_bytes, lfun_bytes)));
}

std::string patterned(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    unsigned x = seed;
    for (auto &c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 23);
    }
    return s;
}

TEST_F(docbind_document, EntriesLargerThanTheBufferAreCopiedExactly)
{
    const std::map<std::string, std::string> efun_bytes = {
        {"mebibyte", patterned(1 << 20, 1)},
        {"after", "small entry after the large one\n"},
        {"odd_size", patterned((1 << 17) + 1, 2)},
    };
    const std::map<std::string, std::string> lfun_bytes = {
        {"exactly_the_buffer", patterned(1 << 17, 3)}};
    put_sections(efun_bytes, lfun_bytes);

    auto r = bind(out);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(read_file(out), document(efun_bytes, lfun_bytes)));
}

} // namespace
} // namespace bindtest
