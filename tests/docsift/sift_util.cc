#include "sift_util.h"

#include "docsift.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace sift_test {

using support::die;

void sift_state::reset_state()
{
    // The search that docsift picked at start-up, taken before any test
    // could change it: every test begins through this fixture.
    static const find_fn fastest = find_marker;
    status = 0;
    dfile = nullptr;
    line_count = 1;
    find_marker = fastest;
}

cwd_guard::cwd_guard(const std::string &dir)
{
    home_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home_ < 0)
        die("open .");
    if (chdir(dir.c_str()) != 0)
        die("chdir " + dir);
}

cwd_guard::~cwd_guard()
{
    if (fchdir(home_) != 0)
        std::perror("fchdir back");
    close(home_);
}

std::vector<std::string> list_dir(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        die("opendir " + dir);
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string entry_text(std::string_view decl, const char *src, std::int64_t line,
                       std::string_view desc)
{
    std::string e(decl);
    e += "\n/*\n";
    if (src != nullptr)
        e += std::string(" * Source: ") + src + "\n";
    e += " * Line: " + std::to_string(line) + "\n *\n * Description:";
    e += desc;
    e += "\n\n";
    return e;
}

void PrintTo(const scan_event &e, std::ostream *os)
{
    if (e.too_long)
        *os << "{too long, line " << e.line << "}";
    else
        *os << "{\"" << escaped(e.text) << "\", line " << e.line << "}";
}

std::vector<scan_event> reference_scan(std::string_view in, std::int64_t *end_line)
{
    constexpr std::string_view marker = "* Description:";
    std::vector<scan_event> events;
    std::int64_t line = 1;
    bool collecting = false;
    std::size_t match = 0; // bytes of the marker matched so far
    std::string block;
    for (char c : in) {
        if (c == '\n')
            ++line;
        if (!collecting) {
            // A byte that breaks a partial match is not tried again as the
            // marker's first byte.
            if (c == marker[match]) {
                if (++match == marker.size()) {
                    collecting = true;
                    match = 0;
                    block.clear();
                }
            } else {
                match = 0;
            }
        } else if (c == '{') {
            if (block.size() > 1999)
                events.push_back({true, "", line});
            else
                events.push_back({false, block.substr(0, block.find('\0')), line});
            collecting = false;
        } else {
            block += c;
        }
    }
    *end_line = line;
    return events;
}

} // namespace sift_test
