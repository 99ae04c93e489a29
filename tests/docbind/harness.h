// Shared pieces of the docbind tests: the fixture tree under the build-tree
// documentation root, the expected document built in the order in which the
// section directories themselves yield their entries.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace bindtest {

// The layout compiled into the docbind under test.
extern const std::string base; // ".../test-root/mudlib", recreated by every test
extern const std::string root; // base + "/doc"
extern const std::string efun; // root + "/efun"
extern const std::string lfun; // root + "/lfun"

extern const std::string efuns_heading; // ".SH   3 \"efuns\"\n"
extern const std::string lfuns_heading; // ".SH   3 \"lfuns\"\n"

// Whether base is a path that the tests may remove and recreate: absolute,
// and ending in "/test-root/mudlib".
bool base_is_safe();
std::string entry_heading(const std::string &name);

// Writes a whole file and gives it `mode` whatever the umask.
void put(const std::string &path, const std::string &bytes, unsigned mode = 0644);
using support::error_report;
using support::set_mode;
using support::symlink_to;

// The names a directory yields, in the order of its reading, "." and ".."
// left out.
std::vector<std::string> reading_order(const std::string &dir);
// The texts of the names of `dir` that `text_of` has, joined in the order of
// the directory reading. Every name of `text_of` must be in the directory.
std::string in_reading_order(const std::string &dir,
                             const std::map<std::string, std::string> &text_of);
// One entry block per name of `bytes_of`, in the order of the reading of dir.
std::string blocks(const std::string &dir, const std::map<std::string, std::string> &bytes_of);
// The whole document: both headings, with the blocks of each section.
std::string document(const std::map<std::string, std::string> &efun_bytes,
                     const std::map<std::string, std::string> &lfun_bytes);

// Equality of two byte strings, telling the first differing offset.
::testing::AssertionResult same_bytes(const std::string &actual, const std::string &expected);

// Every test gets a fresh fixture tree: base, root and both sections, mode
// 0755 at every level and empty, and removed when the test ends; and a
// temporary directory with an output directory that anyone may write.
class docbind_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Removes and recreates the fixture tree (for tables of cases).
    void fresh_tree();

    support::run_result bind(const std::string &out_file,
                             const support::run_options &opt = {}) const;

    support::temp_dir tmp;
    const std::string outdir = tmp / "out"; // mode 0777
    const std::string out = outdir + "/doc";
};

// For the cases in which permissions matter: when the tests run as root,
// the program runs without the capabilities that bypass file permissions,
// and a test is skipped where the host does not let that take effect.
class docbind_permissions : public docbind_fixture {
protected:
    void SetUp() override;
    static support::run_options unprivileged();
};

} // namespace bindtest
