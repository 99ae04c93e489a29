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

namespace {

recorded_scan *recorder = nullptr;

void record_block(char *block)
{
    recorder->events.push_back({false, std::string(block), line_count});
    if (recorder->after_block != nullptr)
        recorder->after_block(block);
}

void record_too_long()
{
    recorder->events.push_back({true, "", line_count});
}

} // namespace

recorded_scan::recorded_scan()
{
    if (recorder != nullptr)
        throw std::logic_error("a recorded scan while another one is under way");
    recorder = this;
    scan_begin(&state, record_block, record_too_long);
}

recorded_scan::~recorded_scan()
{
    recorder = nullptr;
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

std::string lead(std::size_t n)
{
    std::string bytes;
    while (bytes.size() < n)
        bytes += "* Description: lead public int lead(void)\n{\n";
    bytes.resize(n);
    const std::size_t partial = std::min<std::size_t>(n, 5);
    std::copy_n(docsift_model::start_marker.data(), partial, bytes.end() - partial);
    return bytes;
}

support::run_result sift(const std::vector<std::string> &args, const support::run_options &opt)
{
    std::vector<std::string> argv = {DOCSIFT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = support::run(argv, opt);
    EXPECT_EQ(r.out, "") << "docsift wrote to standard output";
    return r;
}

support::run_result sift(const std::vector<std::string> &args, const std::string &input,
                         support::run_options opt)
{
    opt.input = input;
    return sift(args, opt);
}

} // namespace sift_test

void docsift_model::PrintTo(const scan_event &e, std::ostream *os)
{
    if (e.too_long)
        *os << "{too long, line " << e.line << "}";
    else
        *os << "{\"" << support::escaped(e.text) << "\", line " << e.line << "}";
}
