#include "sift_util.h"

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

namespace {

[[noreturn]] void die(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

} // namespace

proc_result run_fd(const std::vector<std::string> &argv, int stdin_fd, const std::string &cwd,
                   bool unprivileged)
{
    support::run_options opt;
    opt.cwd = cwd;
    opt.unprivileged = unprivileged;
    if (stdin_fd >= 0)
        opt.input_fd = stdin_fd;
    else
        opt.close_stdin = true;
    return support::run(argv, opt);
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

std::string escaped(std::string_view s, std::size_t max)
{
    std::string r;
    for (std::size_t i = 0; i < s.size() && i < max; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '\n') {
            r += "\\n";
        } else if (c == '\\') {
            r += "\\\\";
        } else if (c < 32 || c > 126 || c == '"') {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            r += b;
        } else {
            r += static_cast<char>(c);
        }
    }
    if (s.size() > max)
        r += "...(" + std::to_string(s.size()) + " bytes)";
    return r;
}

} // namespace sift_test

void docsift_model::PrintTo(const scan_event &e, std::ostream *os)
{
    if (e.too_long)
        *os << "{too long, line " << e.line << "}";
    else
        *os << "{\"" << sift_test::escaped(e.text) << "\", line " << e.line << "}";
}
