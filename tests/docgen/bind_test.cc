// docgen against docsift and docbind themselves, in the documentation root
// that the tests' docbind is built for: the same entry files as docsift run
// over the same sources with the same names, and the same document as
// docbind's; and docbind's view of the sections during regenerations.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "gen_util.h"

namespace {

using gentest::docgen;
using support::read_file;

const std::string base = DOCBIND_TEST_ROOT_BASE;
const std::string root = base + "/doc";

class docgen_in_bind_root : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(base.substr(base.size() - 17), "/test-root/mudlib");
        ASSERT_EQ(base[0], '/');
        support::remove_tree(base);
        std::filesystem::create_directories(base);
        support::make_dir(root);
        for (const char *s : {"efun", "lfun"}) {
            support::make_dir(root + "/" + s);
            support::write_file(root + "/" + s + "/README", "not taken\n");
            support::make_dir(root + "/" + s + "/pictures");
            support::write_file(root + "/" + s + "/stale", "replaced\n");
        }
    }
    void TearDown() override { support::remove_tree(base); }

    // The document of the docbind built for this root.
    std::string docbind_document()
    {
        const support::run_result r = support::run({DOCBIND_BIN, tmp / "bound"});
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(tmp / "bound");
    }

    // The entry files that docsift writes for these sources (path and
    // name), in this order, into a directory of their own.
    std::map<std::string, std::string> docsift_entries(const std::vector<std::string> &sources,
                                                       const std::string &dir)
    {
        std::filesystem::create_directories(dir);
        for (const std::string &s : sources) {
            support::run_options opt;
            opt.input_path = s;
            const support::run_result r = support::run({DOCSIFT_BIN, dir, s}, opt);
            EXPECT_EQ(r.status, 0) << r.err;
        }
        return files(dir);
    }

    static std::map<std::string, std::string> files(const std::string &dir)
    {
        std::map<std::string, std::string> bytes;
        DIR *d = opendir(dir.c_str());
        while (const dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name != "README" && name != "pictures")
                bytes[name] = read_file(dir + "/" + name);
        }
        closedir(d);
        return bytes;
    }

    support::temp_dir tmp;
};

// An entry file's entries, each ending in the empty lines after the
// comment; sorted, for entries whose order depends on the jobs.
std::vector<std::string> entries_of(const std::string &file)
{
    std::vector<std::string> out;
    for (std::size_t at = 0; at < file.size();) {
        std::size_t end = file.find("*/\n\n\n", at);
        end = end == std::string::npos ? file.size() : end + 5;
        out.push_back(file.substr(at, end - at));
        at = end;
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(docgen_in_bind_root, SameBytesAsDocsiftAndDocbind)
{
    const std::string ex = EXAMPLES_DIR;
    gentest::make_tree(tmp / "tree", 150, 3);
    gentest::make_tree(tmp / "more", 40, 2);
    const struct {
        const char *what;
        std::vector<std::string> efun, lfun; // the sources as the entries name them
        std::vector<std::string> args;
    } cases[] = {
        {"examples",
         {ex + "/arith.c"},
         {ex + "/hooks.c"},
         {"-e", ex + "/arith.c", "-l", ex + "/hooks.c"}},
        {"a generated tree",
         {},
         {},
         {"-e", tmp / "tree", "-l", tmp / "more", "-l", ex + "/arith.c"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> efun = c.efun, lfun = c.lfun;
        if (efun.empty()) {
            for (int i = 0; i < 150; ++i)
                efun.push_back(tmp / "tree/s" +
                               std::string(i < 10    ? "000"
                                           : i < 100 ? "00"
                                                     : "0") +
                               std::to_string(i) + ".c");
            for (int i = 0; i < 40; ++i)
                lfun.push_back(tmp / "more/s00" + std::string(i < 10 ? "0" : "") +
                               std::to_string(i) + ".c");
            lfun.push_back(ex + "/arith.c");
        }
        const std::string expected = tmp / (std::string("expected-") + c.what);
        const auto want_efun = docsift_entries(efun, expected + "/efun");
        const auto want_lfun = docsift_entries(lfun, expected + "/lfun");
        for (const char *jobs : {"1", "8"}) {
            SCOPED_TRACE(std::string(c.what) + " with -j " + jobs);
            std::vector<std::string> args = {"-j", jobs, "-r", root};
            args.insert(args.end(), c.args.begin(), c.args.end());
            args.push_back(tmp / "doc.man");
            const support::run_result r = docgen(args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            for (const auto &[dir, want] :
                 {std::pair{root + "/efun", want_efun}, std::pair{root + "/lfun", want_lfun}}) {
                const auto got = files(dir);
                ASSERT_EQ(got.size(), want.size()) << dir;
                for (const auto &[name, bytes] : want) {
                    ASSERT_EQ(got.count(name), 1u) << name;
                    if (std::string(jobs) == "1")
                        EXPECT_EQ(got.at(name), bytes) << name;
                    else
                        EXPECT_EQ(entries_of(got.at(name)), entries_of(bytes)) << name;
                }
            }
            EXPECT_EQ(read_file(root + "/efun/README"), "not taken\n");
            EXPECT_EQ(read_file(tmp / "doc.man"), docbind_document());
        }
    }
}

// 20 regenerations alternating two source sets, tagged A and B, while the
// docbind built for this root runs in a loop. docbind reads one section
// and then the other, so one run of it may see the efun section of one
// generation and the lfun section of the next; each section it reads is
// one whole generation. The sets describe functions of different names
// (but "shared"), so that a section whose names were read from one
// generation and whose files were opened in the other shows: its entries
// are reported missing, or come from both sets.
TEST_F(docgen_in_bind_root, DocbindSeesEachSectionWhole)
{
    gentest::make_tree(tmp / "A", 20, 2, "A", "a");
    gentest::make_tree(tmp / "B", 20, 2, "B", "b");
    const std::size_t whole = 20 * 3; // per section
    auto regenerate = [&](const char *set) {
        return docgen({"-r", root, "-e", tmp / set, "-l", tmp / set, tmp / "doc.man"});
    };
    ASSERT_EQ(regenerate("A").status, 0);
    std::atomic<bool> done{false};
    std::atomic<std::size_t> started{0}, finished{0}, torn{0}, mixed{0}, as{0}, bs{0};
    std::thread reader([&] {
        const std::string out = tmp / "bound";
        while (!done) {
            ++started;
            const support::run_result r = support::run({DOCBIND_BIN, out});
            const std::string doc = read_file(out);
            const std::size_t split = doc.find(".SH   3 \"lfuns\"\n");
            std::size_t sets = 0;
            for (const std::string &section : {doc.substr(0, split), doc.substr(split)}) {
                std::size_t a = 0, b = 0;
                for (std::size_t at = 0; (at = section.find(" of set ", at)) != std::string::npos;
                     at += 8)
                    ++(section[at + 8] == 'A' ? a : b);
                if (r.status != 0 || !r.err.empty() ||
                    !((a == whole && b == 0) || (b == whole && a == 0)))
                    ++torn;
                sets |= a > 0 ? 1 : 2;
            }
            ++(sets == 3 ? mixed : sets == 1 ? as : bs);
            ++finished;
        }
    });
    for (int i = 0; i < 20; ++i) {
        const support::run_result r = regenerate(i % 2 == 0 ? "B" : "A");
        EXPECT_EQ(r.status, 0) << r.err;
        // The next run removes the generation that this one replaced: wait
        // until every docbind that may have entered it has ended, and one
        // has read this generation.
        const std::size_t begun = started;
        while (finished <= begun)
            std::this_thread::yield();
    }
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0u);
    std::printf("docbind runs during 20 regenerations: %zu all A, %zu all B, %zu with one "
                "section of each, %zu with a section torn\n",
                as.load(), bs.load(), mixed.load(), torn.load());
}

// A docbind stalled in the middle of the efun section (its OUT_FILE a FIFO
// that no one reads) while three regenerations complete, which remove the
// generation it reads as the one before last: once its reader goes on, it
// writes that section whole, from that generation, with no message, and the
// regenerations have not waited for it.
TEST_F(docgen_in_bind_root, ASlowDocbindWritesAWholeSectionOfOneGeneration)
{
    gentest::make_tree(tmp / "A", 1000, 2, "A", "a");
    gentest::make_tree(tmp / "B", 1000, 2, "B", "b");
    const std::size_t whole = 1000 * 3; // entries per section
    auto regenerate = [&](const char *set) {
        return docgen({"-j", "4", "-r", root, "-e", tmp / set, "-l", tmp / set, tmp / "doc.man"});
    };
    ASSERT_EQ(regenerate("A").status, 0);
    const std::string fifo = tmp / "bound";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(rd, 0);
    support::child reader = support::start({DOCBIND_BIN, fifo});
    const bool stalled =
        support::wait_until(reader, [&] { return support::blocked_writing(reader, fifo, rd); });
    EXPECT_TRUE(stalled) << "docbind ended before it filled the FIFO";
    for (const char *set : {"B", "A", "B"}) {
        const support::run_result r = regenerate(set);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    ASSERT_EQ(fcntl(rd, F_SETFL, 0), 0);
    std::string doc;
    char buf[65536];
    for (ssize_t n; (n = read(rd, buf, sizeof buf)) != 0;) {
        ASSERT_GT(n, 0) << std::strerror(errno);
        doc.append(buf, static_cast<std::size_t>(n));
    }
    close(rd);
    const support::run_result r = support::wait(reader);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::size_t split = doc.find(".SH   3 \"lfuns\"\n");
    ASSERT_NE(split, std::string::npos);
    const std::string efun = doc.substr(0, split);
    std::size_t a = 0, b = 0;
    for (std::size_t at = 0; (at = efun.find(" of set ", at)) != std::string::npos; at += 8)
        ++(efun[at + 8] == 'A' ? a : b);
    EXPECT_EQ(a, whole);
    EXPECT_EQ(b, 0u);
}

} // namespace
