/*
 * Turns scanner callbacks into a list of events that tests can compare with the model, and gives
 * tests their directories, input bytes and program runs. A recorded_scan passes its own address to
 * scan_begin, and the callbacks get back to it through the client's ctx. Setup failures go to die,
 * while sift records a test failure and carries on.
 */
#include "sift_util.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sift_test {

using support::die;

namespace {

recorded_scan *recorder_of(scan_state *s)
{
    return static_cast<recorded_scan *>(s->client.ctx);
}

void record_block(scan_state *s, char *block)
{
    recorded_scan *r = recorder_of(s);
    // Copies up to the first NUL before the hook runs, so a hook that changes the block can't
    // alter the recorded event.
    r->events.push_back({false, std::string(block), s->line_count});
    if (r->after_block != nullptr)
        r->after_block(s, block);
}

void record_too_long(scan_state *s)
{
    recorder_of(s)->events.push_back({true, "", s->line_count});
}

} // namespace

recorded_scan::recorded_scan()
{
    // The scan keeps this object's address, so the object must stay in place while scanning.
    scan_begin(&state, {record_block, record_too_long, nullptr, this});
}

cwd_guard::cwd_guard(const std::string &dir)
{
    // Held as a descriptor, so the way back doesn't depend on a path.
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
    // With n = 50, two 44-byte copies are cut to 50 and bytes 45 to 49 become the marker's first
    // five; with n = 3 all three do.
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
