/*
 * Lays out a small documentation tree on disk, runs the docbind binary and works out the bytes its
 * output should have. SetUp() makes the tree empty, put() fills it, bind() runs the program, and
 * document() gives the text that same_bytes() compares. As the sections are joined in the order
 * readdir yields, document() belongs after the files are in place and before they change.
 */
#include "harness.h"

#include <cerrno>
#include <dirent.h>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <unistd.h>

namespace bindtest {

const std::string base = DOCBIND_TEST_ROOT_BASE;
// Built from base during static initialisation, which runs top to bottom within a source file, so
// base has to stay above it.
const std::string root = base + "/doc";
const std::string efun = root + "/efun";
const std::string lfun = root + "/lfun";

const std::string efuns_heading = ".SH   3 \"efuns\"\n";
const std::string lfuns_heading = ".SH   3 \"lfuns\"\n";

namespace {

std::string around(const std::string &s, std::size_t at)
{
    // Clamped at 0 because the subtraction is unsigned. A difference at 100 shows bytes 60 to 139,
    // one at 10 shows bytes 0 to 79.
    std::size_t from = at < 40 ? 0 : at - 40;
    return "\"" + support::escaped(s.substr(from, 80)) + "\"";
}

} // namespace

std::string entry_heading(const std::string &name)
{
    return ".SH    4 \"" + name + "\"\n";
}

void put(const std::string &path, const std::string &bytes, unsigned mode)
{
    support::write_file(path, bytes);
    // Comes after the write, so a mode without write permission does not hinder filling the file.
    set_mode(path, mode);
}

std::vector<std::string> reading_order(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        support::die("opendir " + dir);
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error; errno tells them apart only if it
        // was zero before.
        errno = 0;
        const dirent *e = readdir(d);
        if (e == nullptr) {
            // closedir may change errno, so readdir's value is kept and put back before die() is
            // reached.
            int saved = errno;
            closedir(d);
            errno = saved;
            if (saved != 0)
                support::die("readdir " + dir);
            break;
        }
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    return names;
}

std::string in_reading_order(const std::string &dir,
                             const std::map<std::string, std::string> &text_of)
{
    std::string r;
    std::set<std::string> seen;
    for (const auto &name : reading_order(dir)) {
        auto it = text_of.find(name);
        if (it != text_of.end()) {
            r += it->second;
            seen.insert(name);
        }
    }
    // A missing name is a non-fatal failure and the joined text is still returned; directory
    // entries without a text are skipped silently.
    for (const auto &[name, text] : text_of)
        if (seen.count(name) == 0)
            ADD_FAILURE() << "fixture error: no entry \"" << support::escaped(name) << "\" in "
                          << dir;
    return r;
}

std::string blocks(const std::string &dir, const std::map<std::string, std::string> &bytes_of)
{
    std::map<std::string, std::string> block_of;
    for (const auto &[name, bytes] : bytes_of)
        block_of[name] = entry_heading(name) + bytes;
    return in_reading_order(dir, block_of);
}

std::string document(const std::map<std::string, std::string> &efun_bytes,
                     const std::map<std::string, std::string> &lfun_bytes)
{
    return efuns_heading + blocks(efun, efun_bytes) + lfuns_heading + blocks(lfun, lfun_bytes);
}

::testing::AssertionResult same_bytes(const std::string &actual, const std::string &expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    std::size_t at = 0;
    // Stops at the shorter length when one string begins the other: "ab" against "abc" gives
    // offset 2.
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    auto r = ::testing::AssertionFailure();
    r << "documents differ: " << actual.size() << " bytes, expected " << expected.size()
      << "; first difference at offset " << at << "\n  actual   around it: " << around(actual, at)
      << "\n  expected around it: " << around(expected, at);
    if (actual.size() <= 2048 && expected.size() <= 2048)
        r << "\n  actual:   \"" << support::escaped(actual, 2048) << "\"\n  expected: \""
          << support::escaped(expected, 2048) << "\"";
    return r;
}

bool base_is_safe()
{
    // The tests remove and recreate base: never anything but the test root
    // that the build places in its own tree.
    const std::string tail = "/test-root/mudlib";
    // The length test comes first, because the subtraction below is unsigned and would wrap for a
    // shorter base.
    return base.size() > tail.size() && base[0] == '/' &&
           base.compare(base.size() - tail.size(), tail.size(), tail) == 0 &&
           base.find("/../") == std::string::npos;
}

void docbind_fixture::fresh_tree()
{
    if (!base_is_safe())
        throw std::runtime_error("refusing to remove the test root \"" + base + "\"");
    support::remove_tree(base);
    // The level above base lies in the build tree and may be left from an
    // earlier run; it is the tests' own, so it is made 0755 as well.
    const std::string above = std::filesystem::path(base).parent_path().string();
    if (!support::exists(above))
        support::make_dir(above, 0755);
    set_mode(above, 0755);
    for (const auto &d : {base, root, efun, lfun})
        support::make_dir(d, 0755);
}

void docbind_fixture::SetUp()
{
    ASSERT_TRUE(base_is_safe())
        << "DOCBIND_TEST_ROOT_BASE is \"" << base
        << "\", not the absolute path of a test root \"<build>/test-root/mudlib\": "
        << "the build does not hand the root of docbind_testroot to the tests";
    fresh_tree();
    support::make_dir(outdir, 0777);
}

void docbind_fixture::TearDown()
{
    // gtest calls TearDown even after a fatal failure in SetUp, so the path is checked again
    // before the removal.
    if (!base_is_safe())
        return;
    support::remove_tree(base);
    rmdir(std::filesystem::path(base).parent_path().c_str()); // only when empty
}

support::run_result docbind_fixture::bind(const std::string &out_file,
                                          const support::run_options &opt) const
{
    return support::run({DOCBIND_BIN, out_file}, opt);
}

void docbind_permissions::SetUp()
{
    // A failed ASSERT in the base SetUp returns from that function alone; this macro makes it end
    // this one too.
    ASSERT_NO_FATAL_FAILURE(docbind_fixture::SetUp());
    const std::string why = support::permission_bypass(DOCBIND_BIN);
    if (!why.empty())
        GTEST_SKIP() << why;
}

support::run_options docbind_permissions::unprivileged()
{
    support::run_options opt;
    opt.unprivileged = true;
    return opt;
}

} // namespace bindtest
