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

} // namespace sift_test

void docsift_model::PrintTo(const scan_event &e, std::ostream *os)
{
    if (e.too_long)
        *os << "{too long, line " << e.line << "}";
    else
        *os << "{\"" << support::escaped(e.text) << "\", line " << e.line << "}";
}
