// The assembled document: which entries of the two sections become entry
// blocks, in which order, and that their bytes arrive unchanged.
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace bindtest {
namespace {

using support::read_file;

// Builds small efun and lfun trees, runs docbind on them and compares the output byte for byte
// with what document makes from the same names and contents. The main test is a table: each row
// lists the entries that must appear and the files that must not. Two further tests cover empty
// sections and symbolic links. The helpers patterned and numbered supply contents that make a
// lost, repeated or swapped piece show up as a difference.
class docbind_document : public docbind_fixture {};

// Gives n repeatable bytes from a linear congruential generator; different seeds give different
// contents, so blocks cannot stand in for each other.
std::string patterned(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    unsigned x = seed;
    for (auto &c : s) {
        // Unsigned arithmetic wraps by definition, so the sequence is the same on each run.
        x = x * 1103515245u + 12345u;
        // Takes bits 23 to 30, because the low bits of such a generator repeat after short
        // periods. With seed 1, x becomes 1103527590 and the first byte is 131.
        c = static_cast<char>(x >> 23);
    }
    return s;
}

using entry_files = std::map<std::string, std::string>; // name -> bytes

// Each name with bytes of its own.
entry_files numbered(const std::vector<std::string> &names)
{
    entry_files files;
    // The index makes the contents differ: the first name gets "entry 0", the second "entry 1". A
    // name given twice would keep only its later bytes.
    for (std::size_t i = 0; i < names.size(); ++i)
        files[names[i]] = "entry " + std::to_string(i) + "\n";
    return files;
}

TEST_F(docbind_document, RegularFilesBecomeEntryBlocksInReadingOrder)
{
    std::string every_byte;
    for (int i = 255; i >= 0; --i)
        every_byte += static_cast<char>(i);
    // The string now runs from 255 down to 0 and up again, 512 bytes with two NULs side by side in
    // the middle.
    for (int i = 0; i < 256; ++i)
        every_byte += static_cast<char>(i);
    struct row {
        const char *what;
        entry_files efun_files, lfun_files; // each one an entry block
        entry_files left_out;               // path below root -> bytes
    };
    // The large sizes lie around 1 << 17: exactly 131072 bytes, one byte more, and 1 MiB, which is
    // eight times as much.
    const std::vector<row> rows = {
        {"sample document",
         {{"alpha", "alpha: first entry\n"}, {"beta", "beta: second entry\n"}},
         {{"gamma", "gamma: only entry\n"}},
         {{"efun/README", "Entry files of the efun section.\n"}}},
        {"only the name README itself is left out",
         numbered({"readme", "Readme", "README.txt", "README~", "README ", " README", "xREADME",
                   ".hidden", "...", ".README"}),
         {{"readme", "taken\n"}},
         {{"efun/README", "left out\n"}, {"lfun/README", "left out too\n"}}},
        {"names stand unchanged between the quotes",
         numbered({"two words", " leading", "trailing ", "say \"hi\"", "\"", "line\nfeed", "\n",
                   "100%s%n%d", "back\\slash", "-", "caf\xc3\xa9", "\xff\x80", "tab\there"}),
         {},
         {}},
        {"bytes are copied unchanged",
         {
             {"empty", ""},
             {"no_final_lf", "the next heading follows on this line"},
             {"every_byte", every_byte},
             {"only_255", "\xff\xff\xff"},
             {"only_nul", std::string(5, '\0')},
             {"crlf", "one\r\ntwo\r\n\r\n"},
             {"blank_lines", "\n\n\n"},
         },
         // The last block of the document: nothing may follow its bytes.
         {{"last", "ends without a line feed\xff"}},
         {}},
        {"entries larger than the buffer are copied exactly",
         {
             {"mebibyte", patterned(1 << 20, 1)},
             {"after", "small entry after the large one\n"},
             {"odd_size", patterned((1 << 17) + 1, 2)},
         },
         {{"exactly_the_buffer", patterned(1 << 17, 3)}},
         {}},
    };
    for (const auto &c : rows) {
        SCOPED_TRACE(c.what);
        // Entries of the row before would otherwise turn up in this row's document.
        fresh_tree();
        for (const auto &[name, bytes] : c.efun_files)
            put(efun + "/" + name, bytes);
        for (const auto &[name, bytes] : c.lfun_files)
            put(lfun + "/" + name, bytes);
        // These files are not passed to document below, so a block made from one of them fails the
        // comparison.
        for (const auto &[path, bytes] : c.left_out)
            put(root + "/" + path, bytes);

        auto r = bind(out);

        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(same_bytes(read_file(out), document(c.efun_files, c.lfun_files)));
    }
}

TEST_F(docbind_document, EmptySectionsGiveTheTwoHeadingsAlone)
{
    auto r = bind(out);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string doc = read_file(out);
    EXPECT_EQ(doc, ".SH   3 \"efuns\"\n.SH   3 \"lfuns\"\n");
    // Each heading is 16 bytes with its line feed, so two make 32.
    EXPECT_EQ(doc.size(), 32u);
}

TEST_F(docbind_document, LinksAreFollowed)
{
    // The target lies outside both sections, so its bytes can only come
    // through the link.
    put(base + "/target", "bytes of the target\n");
    put(efun + "/plain", "plain entry\n");
    symlink_to(base + "/target", efun + "/to_file");
    // A relative target is resolved from the directory that holds the link, so this leads to the
    // other section. Like the link to the device, it gives neither a block nor a report.
    symlink_to("../lfun", efun + "/to_dir");
    symlink_to("/dev/null", efun + "/to_device");
    symlink_to(base + "/nowhere", efun + "/dangling");
    symlink_to("../efun/plain", lfun + "/relative");

    auto r = bind(out);

    EXPECT_EQ(r.status, 0);
    // Only the link without a target is reported, and the status stays 0.
    EXPECT_EQ(r.err, error_report("dangling", ENOENT));
    EXPECT_TRUE(same_bytes(
        read_file(out), document({{"plain", "plain entry\n"}, {"to_file", "bytes of the target\n"}},
                                 {{"relative", "plain entry\n"}})));
}

} // namespace
} // namespace bindtest
