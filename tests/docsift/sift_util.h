// Shared helpers of the docsift tests: a fixture for the program-wide state
// of in-process tests, the working directory for in-process runs of the
// entry writer, and the worked example. The plain model of the
// rule that the real scanner and entry writer are checked against is
// docsift_model.h.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "docsift_model.h"
#include "support.h"

namespace sift_test {

using support::escaped;

// ---- the program-wide state --------------------------------------------------

// For the in-process tests: each starts with docsift's program-wide state as
// a run finds it (status 0, no source name, line 1, the search this
// processor runs fastest), and none leaves its own to the next.
class sift_state : public ::testing::Test {
protected:
    void SetUp() override { reset_state(); }
    void TearDown() override { reset_state(); }
    // Back to the start of a run, for each case of a table.
    static void reset_state();
};

// ---- the working directory -------------------------------------------------

// Makes dir the working directory for its lifetime, then goes back.
class cwd_guard {
public:
    explicit cwd_guard(const std::string &dir);
    ~cwd_guard();
    cwd_guard(const cwd_guard &) = delete;
    cwd_guard &operator=(const cwd_guard &) = delete;

private:
    int home_ = -1;
};

// The names in dir but "." and "..", sorted.
std::vector<std::string> list_dir(const std::string &dir);

// ---- the worked example ------------------------------------------------------

// The source text of the worked example, its one block and its entry.
inline constexpr std::string_view example_source = "/*\n"
                                                   " * Description: Returns the sum of a and b.\n"
                                                   " */\n"
                                                   "public int add(int a, int b)\n"
                                                   "{\n"
                                                   "    return a + b;\n"
                                                   "}\n";
inline constexpr std::string_view example_block = " Returns the sum of a and b.\n"
                                                  " */\n"
                                                  "public int add(int a, int b)\n";
inline constexpr std::string_view example_entry = " int add(int a, int b)\n"
                                                  "\n"
                                                  "/*\n"
                                                  " * Line: 4\n"
                                                  " *\n"
                                                  " * Description: Returns the sum of a and b.\n"
                                                  " */\n"
                                                  "\n"
                                                  "\n";

} // namespace sift_test

namespace docsift_model {
// How GoogleTest prints a scan event (found by argument-dependent lookup).
void PrintTo(const scan_event &e, std::ostream *os);
} // namespace docsift_model
