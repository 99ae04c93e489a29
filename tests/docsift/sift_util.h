// Shared helpers of the docsift tests: a fixture for the program-wide state
// of in-process tests, the working directory for in-process runs of the
// entry writer, and a plain byte-at-a-time scanner that follows the
// start-marker matching rule literally, as the yardstick for the real one.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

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

// ---- entries ---------------------------------------------------------------

// One entry as the entry writer appends it (src == nullptr: no source name).
std::string entry_text(std::string_view decl, const char *src, std::int64_t line,
                       std::string_view desc);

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

// ---- the reference scanner -------------------------------------------------

// What the scanner hands over: a block (its bytes up to its first NUL) or a
// too-long event, with line_count at that moment.
struct scan_event {
    bool too_long = false;
    std::string text;
    std::int64_t line = 0;
    bool operator==(const scan_event &) const = default;
};
void PrintTo(const scan_event &e, std::ostream *os);

// Byte by byte, straight from the matching rule. *end_line gets line_count
// after the last byte.
std::vector<scan_event> reference_scan(std::string_view in, std::int64_t *end_line);

} // namespace sift_test
