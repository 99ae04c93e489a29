// The source scanner in-process: the start-marker matching rule, and the real
// scanner (every search variant, many read-block sizes) against a plain
// byte-at-a-time scan of the same rule on structured and random inputs.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "entry.h"
#include "scan.h"
#include "docsift_model.h"
#include "sift_util.h"
#include "support.h"

using docsift_model::entry_text;
using docsift_model::scan_event;
using sift_test::escaped;

namespace {

// ---- the real scanner, recorded ----------------------------------------------

struct variant {
    const char *name;
    find_fn find;
};

std::vector<variant> variants()
{
    std::vector<variant> v = {{"scalar", find_scalar}};
#if defined(DOCSIFT_NEON)
    v.push_back({"neon", find_neon});
#endif
#if defined(__x86_64__)
    v.push_back({"sse2", find_sse2});
    if (cpu_runs_avx2() != 0)
        v.push_back({"avx2", find_avx2});
#endif
    return v;
}

const std::vector<std::size_t> block_sizes = {1, 2, 3, 13, 14, 15, 16, 63, 64, 65, 1 << 17};

// Feeds `in` to scan_feed in read blocks of `size` bytes, each in a heap copy
// of exactly its length, so that a sanitizer build catches any read past it.
std::vector<scan_event> real_scan(std::string_view in, std::size_t size, find_fn find,
                                  std::int64_t *end_line)
{
    sift_test::recorded_scan scan;
    scan.state.find = find;
    std::unique_ptr<char[]> piece(new char[size]);
    for (std::size_t off = 0; off < in.size(); off += size) {
        std::size_t n = std::min(size, in.size() - off);
        if (n < size) {
            std::unique_ptr<char[]> last(new char[n]);
            std::memcpy(last.get(), in.data() + off, n);
            scan_feed(&scan.state, last.get(), n);
        } else {
            std::memcpy(piece.get(), in.data() + off, n);
            scan_feed(&scan.state, piece.get(), n);
        }
    }
    *end_line = scan.state.line_count;
    return std::move(scan.events);
}

// Compares the real scanner with the reference on `in` for every variant and
// read-block size; reports the first difference only.
bool same_as_reference(std::string_view in)
{
    std::int64_t want_end = 0;
    const auto want = docsift_model::scan(in, &want_end);
    for (const auto &v : variants()) {
        for (std::size_t size : block_sizes) {
            std::int64_t got_end = 0;
            const auto got = real_scan(in, size, v.find, &got_end);
            if (got != want || got_end != want_end) {
                ADD_FAILURE() << "search " << v.name << ", read blocks of " << size
                              << " bytes, input \"" << escaped(in, 3000)
                              << "\"\n  reference: " << testing::PrintToString(want) << " end line "
                              << want_end << "\n  real:      " << testing::PrintToString(got)
                              << " end line " << got_end;
                return false;
            }
        }
    }
    return true;
}

// ---- inputs ----------------------------------------------------------------

struct rng {
    std::uint64_t state;
    std::uint64_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// Pieces that make partial matches, chains of them, and markers split across
// pieces: every prefix and suffix of the marker, stars, blanks, line feeds,
// "{", NUL and bytes above 127.
std::vector<std::string> pieces()
{
    std::vector<std::string> p = {"*",
                                  "**",
                                  "* ",
                                  " ",
                                  "\n",
                                  "{",
                                  std::string(1, '\0'),
                                  "\xff",
                                  "\x80",
                                  "/",
                                  "x",
                                  "D",
                                  ":",
                                  "\r",
                                  "\t",
                                  "* * * Description:",
                                  "* * Description:",
                                  "/*** Description:",
                                  "** Description:",
                                  " public int f(void)\n",
                                  "{ * Description:",
                                  "* D",
                                  "**Description:",
                                  "*xDescription:"};
    for (std::size_t k = 1; k < start.size(); ++k) {
        p.emplace_back(start.substr(0, k));
        p.emplace_back(start.substr(k));
    }
    p.emplace_back(start);
    return p;
}

std::string structured_input(rng &r, const std::vector<std::string> &from, std::size_t max_pieces)
{
    std::string in;
    std::size_t n = 1 + r.below(max_pieces);
    for (std::size_t i = 0; i < n; ++i)
        in += from[r.below(from.size())];
    return in;
}

// Bytes drawn from the marker's own letters, line feeds, "{", NUL and a byte
// above 127, with a whole marker now and then.
std::string random_input(rng &r, std::size_t len)
{
    static constexpr char alphabet[] = "* * Description:\n{\0\x80xx  **";
    std::string in;
    while (in.size() < len) {
        if (r.below(40) == 0)
            in += start;
        else
            in += alphabet[r.below(sizeof alphabet - 1)];
    }
    return in;
}

// A block of exactly n bytes between a marker and its "{", holding line
// feeds, bytes above 127 and a marker of its own; NULs too when asked (the
// block is then compared only up to the first).
std::string long_block(std::size_t n, char fill, bool nuls = false)
{
    std::string b = " * Description: inside\n";
    while (b.size() < n)
        b += b.size() % 61 == 0           ? '\n'
             : nuls && b.size() % 97 == 0 ? '\0'
             : b.size() % 89 == 0         ? '\xc3'
                                          : fill;
    b.resize(n);
    return "* Description:" + b + "{";
}

// ---- tests -------------------------------------------------------------------

TEST(Scanner, WorkedExampleHandsOverTheSixtyTwoByteBlockAtLineFive)
{
    std::int64_t end = 0;
    const auto want = std::vector<scan_event>{{false, std::string(sift_test::example_block), 5}};
    ASSERT_EQ(sift_test::example_block.size(), 62u);
    EXPECT_EQ(docsift_model::scan(sift_test::example_source, &end), want);
    EXPECT_EQ(end, 8);
    for (const auto &v : variants()) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(real_scan(sift_test::example_source, 1 << 17, v.find, &end), want);
        EXPECT_EQ(end, 8);
    }
}

TEST(Scanner, MarkerLinesRecognisedAndMissed)
{
    const std::string prose = " Returns the sum of a and b.";
    struct marker_line {
        std::string line;
        bool recognised;
    };
    std::vector<marker_line> cases = {
        {" * Description:", true},    {"/* Description:", true},    {"* Description:", true},
        {"/*** Description:", true},  {"* * * Description:", true}, {"***** Description:", true},
        {"x** * Description:", true}, {"/** Description:", false},  {"** Description:", false},
        {" * * Description:", false}, {"* * Description:", false},  {"**** Description:", false},
        {" *  Description:", false},  {" *Description:", false},    {" * description:", false},
        {" * Description :", false},  {" * Description;", false},
    };
    // A line feed anywhere inside the marker.
    for (std::size_t k = 1; k < start.size(); ++k)
        cases.push_back(
            {std::string(start.substr(0, k)) + "\n" + std::string(start.substr(k)), false});

    for (const auto &c : cases) {
        SCOPED_TRACE("\"" + escaped(c.line) + "\"");
        const std::string in = "/*\n" + c.line + prose + "\n */\npublic int f(void)\n{\n}\n";
        std::vector<scan_event> want;
        if (c.recognised)
            want.push_back({false, prose + "\n */\npublic int f(void)\n", 5});
        std::int64_t end = 0;
        EXPECT_EQ(docsift_model::scan(in, &end), want);
        same_as_reference(in);
    }
}

TEST(Scanner, BlockBoundaries)
{
    // Cases from the rule worth naming; the reference gives the answer.
    const std::vector<std::string> cases = {
        "",
        "{ no marker { here\n",
        "* Description:{",                        // empty block
        "* Description: a {b} c\n{",              // "{" in the prose ends it
        "* Description: a * Description: b {",    // a marker inside a block
        "* Description: a {* Description: b\n{",  // next block on the same line
        "* Description: never closed\n",          // dropped at the end
        std::string("* Description: a\0b {", 20), // NUL inside
        "* Description: \xe9\xff\x80 {",          // bytes above 127
        "line\rline\r* Description: cr\r{\r",     // CR is no line end
        "* Description:* Description:{",
        "** Description:* Description:{",
    };
    for (const auto &in : cases)
        same_as_reference(in);
    std::int64_t end = 0;
    EXPECT_EQ(docsift_model::scan(cases[3], &end), (std::vector<scan_event>{{false, " a ", 1}}));
    EXPECT_EQ(docsift_model::scan(cases[7], &end), (std::vector<scan_event>{{false, " a", 1}}));
}

TEST(Scanner, LongBlocksAroundTheCapacity)
{
    std::string in = "lead\n";
    for (std::size_t n : {1997u, 1998u, 1999u, 2000u, 2001u, 2002u, 4000u}) {
        for (bool nuls : {false, true}) {
            in += long_block(n, nuls ? '*' : 'x', nuls);
            in += " * Description: after public int f(void)\n{\n";
        }
    }
    in += long_block(300000, 'y') + "\n* Description: last\n{";
    // Runs of line feeds long enough to fill every per-lane counter.
    in += std::string(20000, '\n') + "* Description:" + std::string(20000, '\n') + "{" +
          std::string(1000, '\n') + "* Description: end\n{";
    std::int64_t end = 0;
    const auto ref = docsift_model::scan(in, &end);
    std::size_t too_long = 0;
    for (const auto &e : ref)
        too_long += e.too_long;
    ASSERT_EQ(too_long, 2u * 4 + 2); // 2000 bytes and more
    same_as_reference(in);
}

TEST(Scanner, ColonNearTheEndOfAReadBlock)
{
    // A colon in the last stretch of a read block sends the vector search to
    // look at that stretch byte by byte; it must not read past the block
    // (caught by the sanitizer build, which hands each block over in a heap
    // copy of its exact size), whatever the block's length and alignment.
    for (std::size_t len = 250; len < 600; ++len) {
        std::string in(len, 'x');
        for (std::size_t i = 7; i < len; i += 29)
            in[i] = '\n';
        in[len - 3] = ':';
        in[len / 2] = ':';
        same_as_reference(in);
    }
}

TEST(Scanner, StarAndColonPairsAtEveryOffset)
{
    // The widest search stops only where a ':' stands a marker's length
    // after a '*', and goes on past such a pair that is no marker. So a
    // pair, then a whole marker (or one that the matching rule misses) some
    // bytes later, each at every offset around the search's rounds and
    // their edges, are found as the plain matcher finds them.
    const std::string pair = "*.Descriptio.:";
    const std::string markers[] = {std::string(start), "*" + std::string(start)};
    int failures = 0;
    for (std::size_t at = 0; at < 160 && failures < 3; ++at) {
        for (std::size_t gap = 0; gap < 150 && failures < 3; ++gap) {
            for (const auto &marker : markers) {
                std::string in(at + pair.size() + gap + 120, 'x');
                in.replace(at, pair.size(), pair);
                in.replace(at + pair.size() + gap, marker.size(), marker);
                in += " public int f(void)\n{\n";
                std::int64_t want_end = 0;
                const auto want = docsift_model::scan(in, &want_end);
                for (const auto &v : variants()) {
                    std::int64_t got_end = 0;
                    const auto got = real_scan(in, in.size(), v.find, &got_end);
                    if (got != want || got_end != want_end) {
                        ADD_FAILURE() << "search " << v.name << ", pair at " << at << ", gap "
                                      << gap << ", marker \"" << marker << "\"";
                        ++failures;
                    }
                }
            }
        }
    }
}

TEST(Scanner, StructuredInputsAgreeWithReference)
{
    rng r{0x9e3779b97f4a7c15u};
    const auto from = pieces();
    int failures = 0;
    for (int i = 0; i < 400 && failures < 3; ++i)
        failures += !same_as_reference(structured_input(r, from, 60));
    // Long runs of pieces, so that the vector searches run over whole lanes.
    for (int i = 0; i < 10 && failures < 3; ++i)
        failures += !same_as_reference(structured_input(r, from, 3000));
}

TEST(Scanner, RandomInputsAgreeWithReference)
{
    rng r{20240611};
    int failures = 0;
    for (int i = 0; i < 150 && failures < 3; ++i)
        failures += !same_as_reference(random_input(r, 1 + r.below(4000)));
    // Sparse candidates over long stretches of plain text with line feeds.
    std::string sparse;
    while (sparse.size() < 400000) {
        sparse += std::string(r.below(300), 'a') + "\n";
        // Now and then a marker, or bytes that look like one from afar
        // ("*", "D" two bytes on, ":" where the colon would be).
        static const char *const near[] = {"/* * Description: x\n{", "** D* Desc\n{",
                                           "**Description:", "*\tDescription:\n", "*.D..........:"};
        if (r.below(4) == 0)
            sparse += near[r.below(5)];
    }
    same_as_reference(sparse);
}

// ---- scan_input --------------------------------------------------------------

const std::string two_blocks = std::string(sift_test::example_source) +
                               " * Description: Subtracts.\npublic int sub(int a, int b)\n{\n" +
                               "* Description: never closed public int lost(void)\n";

void expect_two_entries(const std::string &dir)
{
    EXPECT_EQ(sift_test::list_dir(dir), (std::vector<std::string>{"add", "sub"}));
    EXPECT_EQ(support::read_file(dir + "/add"), sift_test::example_entry);
    EXPECT_EQ(support::read_file(dir + "/sub"),
              entry_text(" int sub(int a, int b)\n", nullptr, 9, " Subtracts.\n"));
}

TEST(ScanInput, ReadsAFileInSmallChunks)
{
    for (std::size_t chunk : {1u, 7u, 0u}) {
        SCOPED_TRACE(chunk);
        support::temp_dir dir;
        support::write_file(dir / "in.c", two_blocks);
        int fd = open((dir / "in.c").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        support::make_dir(dir / "doc");
        scan_state s;
        scan_begin(&s, {make_desc, report_too_long});
        int rc;
        {
            sift_test::cwd_guard in(dir / "doc");
            rc = scan_input(&s, fd, {chunk});
        }
        close(fd);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(s.lost, 0);
        EXPECT_EQ(s.line_count, 12);
        expect_two_entries(dir / "doc");
    }
}

TEST(ScanInput, ReadsAPipe)
{
    support::temp_dir dir;
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    ASSERT_EQ(write(p[1], two_blocks.data(), two_blocks.size()),
              static_cast<ssize_t>(two_blocks.size()));
    close(p[1]);
    scan_state s;
    scan_begin(&s, {make_desc, report_too_long});
    int rc;
    {
        sift_test::cwd_guard in(dir.path());
        rc = scan_input(&s, p[0], {3});
    }
    close(p[0]);
    EXPECT_EQ(rc, 0);
    expect_two_entries(dir.path());
}

TEST(ScanInput, ReadFailureReturnsMinusOneWithErrno)
{
    support::temp_dir dir;
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    scan_state s;
    scan_begin(&s, {make_desc, report_too_long});
    errno = 0;
    EXPECT_EQ(scan_input(&s, fd), -1);
    EXPECT_EQ(errno, EISDIR);
    close(fd);
}

} // namespace
