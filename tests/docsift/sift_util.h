// Shared helpers of the docsift tests: in-process scans that record what they
// hand over, the
// working directory for in-process runs of the entry writer, bytes to stand
// before an input, runs of the built program, and the worked example. The
// plain model of the rule that the real scanner and entry writer are checked
// against is docsift_model.h.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "scan.h"
#include "docsift_model.h"
#include "support.h"

namespace sift_test {

using support::escaped;

// ---- recorded scans ----------------------------------------------------------

// An in-process scan whose callbacks record what it hands over, in the
// model's terms: each block up to its NUL, or the news that it was too long,
// with line_count at that moment.
class recorded_scan {
public:
    recorded_scan(); // scan_begin on `state`, with this as the callbacks' context
    recorded_scan(const recorded_scan &) = delete;
    recorded_scan &operator=(const recorded_scan &) = delete;

    scan_state state;
    std::vector<docsift_model::scan_event> events;
    // Called, when set, after a block is recorded, with the block where the
    // scanner keeps it: a test's moment to act in the middle of a scan.
    void (*after_block)(scan_state *s, char *block) = nullptr;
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

// ---- the input -----------------------------------------------------------------

// `n` bytes to stand before an input that the scan starts after, as
// `{ head -c N; docsift ...; } < file` leaves the offset: blocks and line
// feeds that the scan must not see, ending in the first bytes of a start
// marker that it must not complete.
std::string lead(std::size_t n);

// ---- runs of the built docsift ---------------------------------------------------

// Runs the built docsift with `args` after its name; standard input, working
// directory and limits as opt says. Whatever happens, docsift writes nothing
// to standard output, and every run checks that.
support::run_result sift(const std::vector<std::string> &args, const support::run_options &opt);
// The same with `input` on standard input.
support::run_result sift(const std::vector<std::string> &args, const std::string &input,
                         support::run_options opt = {});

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
