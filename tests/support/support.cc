#include "support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace support {

void die(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

namespace {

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

void set_mode(const std::string &path, unsigned mode)
{
    if (chmod(path.c_str(), static_cast<mode_t>(mode)) != 0)
        die("chmod " + path);
}

void symlink_to(const std::string &target, const std::string &link)
{
    if (symlink(target.c_str(), link.c_str()) != 0)
        die("symlink " + link);
}

std::string error_report(const std::string &text, int errnum)
{
    return (text.empty() ? "" : text + ": ") + std::strerror(errnum) + "\n";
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

bool running_as_root()
{
    return geteuid() == 0;
}

namespace {

// The capabilities with which root ignores file permissions.
constexpr int bypass_caps[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};
static_assert(CAP_DAC_OVERRIDE < 32 && CAP_DAC_READ_SEARCH < 32 && CAP_FOWNER < 32,
              "the bits lie in the first word of the capability sets");

// ---- step 1: standard input ----

// The descriptor that becomes the child's standard input (-1: none), and
// whether it is ours to close once the child has it.
struct stdin_source {
    int fd = -1;
    bool owned = false;
};

stdin_source standard_input(const run_options &opt)
{
    if (opt.input_fd >= 0)
        return {opt.input_fd, false};
    if (opt.close_stdin && !opt.input && !opt.input_path)
        return {};
    std::optional<temp_dir> holder; // the open file outlives its name
    std::string path = "/dev/null";
    if (opt.input) {
        holder.emplace();
        path = *holder / "stdin";
        write_file(path, *opt.input);
    } else if (opt.input_path) {
        path = *opt.input_path;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        die("open " + path);
    return {fd, true};
}

// ---- step 2: the child ----

// Root without the capabilities that bypass file permissions, from the exec
// on: they leave the bounding set, and the inheritable set, from which an
// exec would hand them on all the same. The permission bits of root's own
// fixtures then hold, and the program still reaches a build tree that only
// root may search. Where the sets cannot be changed, the unprivileged user
// 65534 does the same. Only async-signal-safe calls.
bool drop_bypass()
{
    bool dropped = true;
    for (int cap : bypass_caps)
        dropped = dropped && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0;
    if (dropped) {
        __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        dropped = syscall(SYS_capget, &head, data) == 0;
        for (int cap : bypass_caps)
            data[0].inheritable &= ~(1u << cap);
        dropped = dropped && syscall(SYS_capset, &head, data) == 0;
    }
    return dropped || (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0);
}

// From the fork to the exec: only async-signal-safe calls. Status 126: the
// setup failed; 127: the exec did.
[[noreturn]] void exec_child(const char *program, char *const *args, const run_options &opt,
                             int in_fd, int out_fd, int err_fd)
{
    if (in_fd < 0) {
        close(0);
    } else if (in_fd == 0) {
        if (fcntl(0, F_SETFD, 0) != 0)
            _exit(126);
    } else {
        if (dup2(in_fd, 0) < 0)
            _exit(126);
        if (in_fd > 2)
            close(in_fd); // the caller's may lack O_CLOEXEC
    }
    if (dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0)
        _exit(126);
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0)
        _exit(126);
    if (opt.unprivileged && geteuid() == 0 && !drop_bypass())
        _exit(126);
    const std::pair<int, unsigned long long> limits[] = {{RLIMIT_FSIZE, opt.file_size_limit},
                                                         {RLIMIT_AS, opt.address_space_limit}};
    for (const auto &[resource, bytes] : limits) {
        const rlimit limit = {static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
        if (bytes != 0 && setrlimit(resource, &limit) != 0)
            _exit(126);
    }
    // The program starts with the signal state that a shell gives it,
    // whatever the test process has changed.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGALRM, SIGXFSZ, SIGPIPE})
        if (sigaction(sig, &dfl, nullptr) != 0)
            _exit(126);
    sigset_t none;
    sigemptyset(&none);
    if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0)
        _exit(126);
    umask(022);
    alarm(opt.timeout_seconds); // a pending alarm survives the exec
    execv(program, args);
    _exit(127);
}

// ---- step 3: output collection ----

// Reads standard error and standard output until the program has closed
// both (at its end, as a rule).
void collect_output(child &c, run_result &r)
{
    pollfd fds[2] = {{c.err_fd, POLLIN, 0}, {c.out_fd, POLLIN, 0}};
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
    c.err_fd = -1;
    c.out_fd = -1;
}

// Waits for the program's end without reaping it, so that /proc still
// shows the process as it ended.
void wait_for_end(const child &c)
{
    siginfo_t info{};
    while (waitid(P_PID, c.pid, &info, WEXITED | WNOWAIT) != 0)
        if (errno != EINTR)
            die("waitid");
}

int reap(child &c)
{
    int ws = 0;
    while (waitpid(c.pid, &ws, 0) < 0)
        if (errno != EINTR)
            die("waitpid");
    c.pid = -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

} // namespace

child::child(child &&other) noexcept
    : pid(std::exchange(other.pid, -1)), out_fd(std::exchange(other.out_fd, -1)),
      err_fd(std::exchange(other.err_fd, -1))
{
}

child &child::operator=(child &&other) noexcept
{
    std::swap(pid, other.pid);
    std::swap(out_fd, other.out_fd);
    std::swap(err_fd, other.err_fd);
    return *this;
}

child::~child()
{
    for (int fd : {out_fd, err_fd})
        if (fd >= 0)
            close(fd);
    if (pid > 0 && kill(pid, SIGKILL) == 0)
        waitpid(pid, nullptr, 0);
}

child start(const std::vector<std::string> &argv, const run_options &opt)
{
    const std::string &program = opt.program.empty() ? argv.at(0) : opt.program;
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    const stdin_source in = standard_input(opt);
    // exec_pipe's write end, closed by the exec (or the child's exit), is
    // how the child tells that it no longer runs the test's code.
    int err_pipe[2], out_pipe[2], exec_pipe[2];
    for (int *p : {err_pipe, out_pipe, exec_pipe})
        if (pipe2(p, O_CLOEXEC) != 0)
            die("pipe2");
    child c;
    c.pid = fork();
    if (c.pid < 0)
        die("fork");
    if (c.pid == 0)
        exec_child(program.c_str(), args.data(), opt, in.fd, out_pipe[1], err_pipe[1]);
    if (in.owned)
        close(in.fd);
    close(err_pipe[1]);
    close(out_pipe[1]);
    close(exec_pipe[1]);
    c.err_fd = err_pipe[0];
    c.out_fd = out_pipe[0];
    char none;
    while (read(exec_pipe[0], &none, 1) < 0 && errno == EINTR) {
    }
    close(exec_pipe[0]);
    return c;
}

run_result wait(child &c)
{
    run_result r;
    collect_output(c, r);
    r.status = reap(c);
    return r;
}

bool has_ended(const child &c)
{
    siginfo_t info{};
    if (waitid(P_PID, c.pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        die("waitid");
    return info.si_pid == c.pid;
}

bool wait_until(const child &c, const std::function<bool()> &ready)
{
    while (!ready()) {
        if (has_ended(c))
            return ready();
        usleep(1000);
    }
    return true;
}

bool holds_open(const child &c, const std::string &path)
{
    const std::string fds = "/proc/" + std::to_string(c.pid) + "/fd";
    DIR *d = opendir(fds.c_str());
    if (d == nullptr)
        return false;
    bool found = false;
    while (const dirent *e = readdir(d)) {
        char target[4096];
        ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path)
            found = true;
    }
    closedir(d);
    return found;
}

char process_state(const child &c)
{
    const std::string stat = read_file("/proc/" + std::to_string(c.pid) + "/stat");
    // "PID (COMM) STATE ...", where COMM may hold blanks and parentheses.
    const std::size_t comm_end = stat.rfind(')');
    if (comm_end == std::string::npos || comm_end + 2 >= stat.size())
        throw std::runtime_error("no state in /proc/" + std::to_string(c.pid) + "/stat");
    return stat[comm_end + 2];
}

bool blocked_writing(const child &c, const std::string &fifo, int rd)
{
    int held = 0;
    if (ioctl(rd, FIONREAD, &held) != 0)
        die("FIONREAD");
    return held == fcntl(rd, F_GETPIPE_SZ) && holds_open(c, fifo) && process_state(c) == 'S';
}

std::size_t fill_pipe(int wr)
{
    const std::string block(4096, 'f');
    std::size_t held = 0;
    for (;;) {
        ssize_t n = write(wr, block.data(), block.size());
        if (n > 0) {
            held += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EAGAIN)
            break;
        die("fill_pipe write");
    }
    // A pipe whose free room is less than a page takes no more blocks of
    // one: the last bytes go one at a time.
    while (write(wr, "f", 1) == 1)
        ++held;
    return held;
}

run_result run(const std::vector<std::string> &argv, const run_options &opt)
{
    child c = start(argv, opt);
    return wait(c);
}

std::string permission_bypass(const std::string &program)
{
    if (!running_as_root())
        return {};
    run_options opt;
    opt.unprivileged = true;
    child c = start({program}, opt);
    run_result r;
    collect_output(c, r);
    wait_for_end(c);
    // The ended process keeps its credentials until it is reaped.
    const std::string status_text = read_file("/proc/" + std::to_string(c.pid) + "/status");
    r.status = reap(c);
    if (r.status == 127)
        throw std::runtime_error("cannot execute " + program);
    auto field = [&](const char *name) {
        const std::size_t at = status_text.find(std::string("\n") + name + ":\t");
        if (at == std::string::npos)
            throw std::runtime_error(std::string("no ") + name + " in /proc/<pid>/status");
        return std::stoull(status_text.substr(at + std::strlen(name) + 3, 16), nullptr, 16);
    };
    const unsigned long long effective = field("CapEff");
    unsigned long long kept = 0;
    for (int cap : bypass_caps)
        kept |= effective & (1ull << cap);
    if (kept == 0 && r.status != 126)
        return {};
    char why[200];
    std::snprintf(why, sizeof why,
                  "runs without root's file-permission capabilities are not possible here "
                  "(%s; CapEff %llx, CapInh %llx): the permission cases cannot be checked",
                  r.status == 126 ? "the drop failed" : "the exec kept them", effective,
                  field("CapInh"));
    return why;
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
