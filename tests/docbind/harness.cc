#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bindtest {

const std::string base = DOCBIND_TEST_ROOT_BASE;
const std::string root = base + "/doc";
const std::string efun = root + "/efun";
const std::string lfun = root + "/lfun";

const std::string efuns_heading = ".SH   3 \"efuns\"\n";
const std::string lfuns_heading = ".SH   3 \"lfuns\"\n";

namespace {

[[noreturn]] void die(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string escaped(const std::string &s)
{
    std::string r;
    for (unsigned char c : s) {
        if (c == '\n') {
            r += "\\n";
        } else if (c == '\\') {
            r += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            r += b;
        } else {
            r += static_cast<char>(c);
        }
    }
    return r;
}

std::string around(const std::string &s, std::size_t at)
{
    std::size_t from = at < 40 ? 0 : at - 40;
    return "\"" + escaped(s.substr(from, 80)) + "\"";
}

} // namespace

std::string entry_heading(const std::string &name)
{
    return ".SH    4 \"" + name + "\"\n";
}

void put(const std::string &path, const std::string &bytes, unsigned mode)
{
    support::write_file(path, bytes);
    set_mode(path, mode);
}

void symlink_to(const std::string &target, const std::string &link)
{
    if (symlink(target.c_str(), link.c_str()) != 0)
        die("symlink " + link);
}

void set_mode(const std::string &path, unsigned mode)
{
    if (chmod(path.c_str(), static_cast<mode_t>(mode)) != 0)
        die("chmod " + path);
}

std::vector<std::string> reading_order(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        die("opendir " + dir);
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent *e = readdir(d);
        if (e == nullptr) {
            int saved = errno;
            closedir(d);
            errno = saved;
            if (saved != 0)
                die("readdir " + dir);
            break;
        }
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    return names;
}

std::string in_reading_order(const std::string &dir,
                             const std::map<std::string, std::string> &text_of)
{
    std::string r;
    std::set<std::string> seen;
    for (const auto &name : reading_order(dir)) {
        auto it = text_of.find(name);
        if (it != text_of.end()) {
            r += it->second;
            seen.insert(name);
        }
    }
    for (const auto &[name, text] : text_of)
        if (seen.count(name) == 0)
            ADD_FAILURE() << "fixture error: no entry \"" << escaped(name) << "\" in " << dir;
    return r;
}

std::string blocks(const std::string &dir, const std::map<std::string, std::string> &bytes_of)
{
    std::map<std::string, std::string> block_of;
    for (const auto &[name, bytes] : bytes_of)
        block_of[name] = entry_heading(name) + bytes;
    return in_reading_order(dir, block_of);
}

std::string document(const std::map<std::string, std::string> &efun_bytes,
                     const std::map<std::string, std::string> &lfun_bytes)
{
    return efuns_heading + blocks(efun, efun_bytes) + lfuns_heading + blocks(lfun, lfun_bytes);
}

::testing::AssertionResult same_bytes(const std::string &actual, const std::string &expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    auto r = ::testing::AssertionFailure();
    r << "documents differ: " << actual.size() << " bytes, expected " << expected.size()
      << "; first difference at offset " << at << "\n  actual   around it: " << around(actual, at)
      << "\n  expected around it: " << around(expected, at);
    if (actual.size() <= 2048 && expected.size() <= 2048)
        r << "\n  actual:   \"" << escaped(actual) << "\"\n  expected: \"" << escaped(expected)
          << "\"";
    return r;
}

support::run_result run_guarded(const std::string &path, const std::vector<std::string> &argv,
                                const guard &g)
{
    support::temp_dir capture;
    const std::string err_path = capture / "stderr";
    const std::string out_path = capture / "stdout";
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in_fd = open("/dev/null", O_RDONLY);
    if (err_fd < 0 || out_fd < 0 || in_fd < 0)
        die("open the capture files");

    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    struct rlimit limit = {static_cast<rlim_t>(g.file_size_limit),
                           static_cast<rlim_t>(g.file_size_limit)};

    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        // Only async-signal-safe calls from here to the exec.
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        for (int fd : {in_fd, out_fd, err_fd})
            if (fd > 2)
                close(fd);
        if (!g.cwd.empty() && chdir(g.cwd.c_str()) != 0)
            _exit(126);
        if (g.file_size_limit != 0 && setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(126);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGALRM, &dfl, nullptr);
        sigaction(SIGXFSZ, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        umask(022);
        alarm(g.seconds); // pending alarms survive execv
        execv(path.c_str(), args.data());
        _exit(127);
    }
    close(in_fd);
    close(out_fd);
    close(err_fd);
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0)
        if (errno != EINTR)
            die("waitpid");
    support::run_result r;
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.err = support::read_file(err_path);
    r.out = support::read_file(out_path);
    return r;
}

bool base_is_safe()
{
    // The tests remove and recreate base: never anything but the test root
    // that the build places in its own tree.
    const std::string tail = "/test-root/mudlib";
    return base.size() > tail.size() && base[0] == '/' &&
           base.compare(base.size() - tail.size(), tail.size(), tail) == 0 &&
           base.find("/../") == std::string::npos;
}

void docbind_fixture::fresh_tree()
{
    if (!base_is_safe())
        throw std::runtime_error("refusing to remove the test root \"" + base + "\"");
    support::remove_tree(base);
    // The level above base lies in the build tree and may be left from an
    // earlier run; it is the tests' own, so it is made 0755 as well.
    const std::string above = std::filesystem::path(base).parent_path().string();
    if (!support::exists(above))
        support::make_dir(above, 0755);
    set_mode(above, 0755);
    for (const auto &d : {base, root, efun, lfun})
        support::make_dir(d, 0755);
}

void docbind_fixture::SetUp()
{
    ASSERT_TRUE(base_is_safe())
        << "DOCBIND_TEST_ROOT_BASE is \"" << base
        << "\", not the absolute path of a test root \"<build>/test-root/mudlib\": "
        << "the build does not hand the root of docbind_testroot to the tests";
    fresh_tree();
    support::make_dir(outdir, 0777);
}

void docbind_fixture::TearDown()
{
    if (!base_is_safe())
        return;
    support::remove_tree(base);
    rmdir(std::filesystem::path(base).parent_path().c_str()); // only when empty
}

support::run_result docbind_fixture::bind(const std::string &out_file,
                                          const support::run_options &opt) const
{
    return support::run({DOCBIND_BIN, out_file}, opt);
}

support::run_options docbind_permissions::unprivileged()
{
    support::run_options opt;
    opt.unprivileged = true;
    return opt;
}

} // namespace bindtest
