#include "sift_util.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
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
    int err_pipe[2], out_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0)
        die("pipe2");
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        die("pipe2");
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        // Async-signal-safe calls only, up to the exec.
        if (stdin_fd >= 0) {
            if (stdin_fd == 0)
                fcntl(0, F_SETFD, 0);
            else if (dup2(stdin_fd, 0) < 0)
                _exit(126);
        } else {
            close(0);
        }
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        if (unprivileged && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        umask(022);
        execv(argv[0].c_str(), args.data());
        _exit(127);
    }
    close(err_pipe[1]);
    close(out_pipe[1]);

    proc_result r;
    pollfd fds[2] = {{err_pipe[0], POLLIN, 0}, {out_pipe[0], POLLIN, 0}};
    std::string *dest[2] = {&r.err, &r.out};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            die("poll");
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char b[4096];
            ssize_t n = read(fds[i].fd, b, sizeof b);
            if (n > 0) {
                dest[i]->append(b, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0)
        if (errno != EINTR)
            die("waitpid");
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return r;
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
