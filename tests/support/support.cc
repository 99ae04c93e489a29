#include "support.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <linux/capability.h>
#include <grp.h>
#include <poll.h>
#include <stdexcept>
#include <utility>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace support {

namespace {

[[noreturn]] void die(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string tmp_base()
{
    const char *t = std::getenv("TMPDIR");
    return t != nullptr && *t != '\0' ? t : "/tmp";
}

int unlock_dir(const char *path, const struct stat *, int type, struct FTW *)
{
    if (type == FTW_D || type == FTW_DNR)
        chmod(path, 0755);
    return 0;
}

int remove_one(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

} // namespace

temp_dir::temp_dir()
{
    std::string templ = tmp_base() + "/doctools-test.XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
        die("mkdtemp");
    path_ = templ;
    if (chmod(path_.c_str(), 0755) != 0)
        die("chmod " + path_);
}

temp_dir::~temp_dir()
{
    remove_tree(path_);
}

void remove_tree(const std::string &path)
{
    // Twice over: a pass to make every directory readable, then the removal.
    nftw(path.c_str(), unlock_dir, 16, FTW_PHYS);
    nftw(path.c_str(), unlock_dir, 16, FTW_PHYS);
    nftw(path.c_str(), remove_one, 16, FTW_PHYS | FTW_DEPTH);
}

std::string read_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        die("open " + path);
    std::string s;
    char b[65536];
    for (;;) {
        ssize_t n = read(fd, b, sizeof b);
        if (n < 0) {
            close(fd);
            die("read " + path);
        }
        if (n == 0)
            break;
        s.append(b, static_cast<std::size_t>(n));
    }
    close(fd);
    return s;
}

void write_file(const std::string &path, const std::string &bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        die("open " + path);
    const char *p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n <= 0) {
            close(fd);
            die("write " + path);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (close(fd) != 0)
        die("close " + path);
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void make_dir(const std::string &path, unsigned mode)
{
    if (mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0)
        die("mkdir " + path);
    if (chmod(path.c_str(), static_cast<mode_t>(mode)) != 0)
        die("chmod " + path);
}

bool running_as_root()
{
    return geteuid() == 0;
}

run_result run(const std::vector<std::string> &argv, const run_options &opt)
{
    int in_fd = -1;
    bool own_in_fd = true;
    if (opt.input_fd >= 0) {
        in_fd = opt.input_fd;
        own_in_fd = false;
    } else if (opt.input) {
        temp_dir holder;
        std::string p = holder / "stdin";
        write_file(p, *opt.input);
        in_fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (in_fd < 0)
            die("open " + p);
    } else if (opt.input_path) {
        in_fd = open(opt.input_path->c_str(), O_RDONLY | O_CLOEXEC);
        if (in_fd < 0)
            die("open " + *opt.input_path);
    }
    int err_pipe[2], out_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
        die("pipe2");

    std::vector<char *> args;
    if (!opt.no_argv)
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        // Only async-signal-safe calls from here to the exec.
        if (in_fd == 0) {
            fcntl(0, F_SETFD, 0);
        } else if (in_fd > 0) {
            dup2(in_fd, 0);
        } else {
            close(0);
            if (!opt.close_stdin) {
                int null_fd = open("/dev/null", O_RDONLY);
                if (null_fd > 0) {
                    dup2(null_fd, 0);
                    close(null_fd);
                }
            }
        }
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0)
            _exit(126);
        if (opt.unprivileged && geteuid() == 0) {
            // Root without the capabilities that bypass file permissions,
            // from the exec on: the permission bits of root's own fixtures
            // then hold, and the program still reaches a build tree that
            // only root may search. Where the bounding set cannot be
            // changed, the unprivileged user 65534 does the same.
            bool dropped = true;
            for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
                dropped = dropped && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0;
            if (!dropped &&
                (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
                _exit(126);
        }
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGXFSZ, &dfl, nullptr);
        const std::pair<int, unsigned long long> limits[] = {{RLIMIT_FSIZE, opt.file_size_limit},
                                                             {RLIMIT_AS, opt.address_space_limit}};
        for (const auto &[resource, bytes] : limits) {
            const struct rlimit lim = {static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
            if (bytes != 0 && setrlimit(resource, &lim) != 0)
                _exit(126);
        }
        umask(022);
        execv(argv[0].c_str(), args.data());
        _exit(127);
    }
    if (in_fd >= 0 && own_in_fd)
        close(in_fd);
    close(err_pipe[1]);
    close(out_pipe[1]);

    run_result r;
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

preload_scope::preload_scope(const std::string &path)
{
    const char *asan = std::getenv("ASAN_OPTIONS");
    if (asan != nullptr)
        asan_ = asan;
    std::string opts = asan_.value_or("");
    opts += (opts.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
    if (setenv("LD_PRELOAD", path.c_str(), 1) != 0 || setenv("ASAN_OPTIONS", opts.c_str(), 1) != 0)
        die("setenv");
}

preload_scope::~preload_scope()
{
    unsetenv("LD_PRELOAD");
    if (asan_)
        setenv("ASAN_OPTIONS", asan_->c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
}

} // namespace support
