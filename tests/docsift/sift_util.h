// Shared helpers of the docsift tests: running the program with any file
// descriptor as its standard input, the working directory for in-process
// runs of the entry writer, and the worked example. The plain model of the
// rule that the real scanner and entry writer are checked against is
// docsift_model.h.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "docsift_model.h"
#include "support.h"

namespace sift_test {

// ---- running the program -------------------------------------------------

using proc_result = support::run_result;

// Runs argv with stdin_fd as its standard input (-1: descriptor 0 closed),
// in cwd when not empty, without the privilege to bypass file permissions
// when unprivileged and root (see support::run_options).
proc_result run_fd(const std::vector<std::string> &argv, int stdin_fd, const std::string &cwd = {},
                   bool unprivileged = false);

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

// Bytes made printable for failure messages.
std::string escaped(std::string_view s, std::size_t max = 400);

} // namespace sift_test

namespace docsift_model {
// How GoogleTest prints a scan event (found by argument-dependent lookup).
void PrintTo(const scan_event &e, std::ostream *os);
} // namespace docsift_model
