// Helpers for the end-to-end tests: temporary directories, whole files, and
// running a built program with chosen input and limits, capturing its status,
// stdout and stderr.
#pragma once

#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace support {

// Whether the programs under test carry the sanitizer runtimes: the build
// defines DOCTOOLS_SANITIZED for the tests exactly when it builds the
// programs with them (DOCTOOLS_SANITIZE). Such a program reserves far more
// address space than a test's limit would leave it and adds the runtimes'
// memory to its peak, so checks of either are left out there.
#if defined(DOCTOOLS_SANITIZED)
inline constexpr bool programs_sanitized = true;
#else
inline constexpr bool programs_sanitized = false;
#endif

// Throws, with `what`, a colon and the description of errno: a fixture
// that cannot be built ends the test that wanted it.
[[noreturn]] void die(const std::string &what);

// A fresh directory (mode 0755, so that any child can enter it)
// under $TMPDIR or /tmp, removed with all it holds when the object goes.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Removes a tree, making its directories writable and searchable first.
void remove_tree(const std::string &path);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
bool exists(const std::string &path); // lstat succeeds
void make_dir(const std::string &path, unsigned mode = 0755);
void set_mode(const std::string &path, unsigned mode); // whatever the umask
void symlink_to(const std::string &target, const std::string &link);

// The system's error report for `text` and the error number `errnum`, as
// the programs write it: "text: description\n", or the description and the
// line feed alone when text is empty.
std::string error_report(const std::string &text, int errnum);

// Bytes made printable for failure messages: line feeds, backslashes,
// quotes, control bytes and bytes above 126 escaped; at most `max` of them,
// then the length.
std::string escaped(std::string_view s, std::size_t max = 400);

bool running_as_root();

struct run_options {
    // The file to execute; empty: argv[0]. With a program given, argv is
    // passed exactly as it is, so argv[0] may be anything and argv may be
    // empty (argc 0).
    std::string program;
    // Standard input: these bytes (from a temporary file), or a path to open
    // read-only (a directory works), or /dev/null when both are unset.
    std::optional<std::string> input;
    std::optional<std::string> input_path;
    int input_fd = -1;        // or this open descriptor, which stays the caller's
    bool close_stdin = false; // start with descriptor 0 closed
    std::string cwd;          // empty: the test's own
    // When the tests run as root, run without the capabilities that bypass
    // file permissions (or else as user 65534), so that permission checks
    // apply; otherwise run as is. Whether that took effect on this host:
    // permission_bypass().
    bool unprivileged = false;
    // A program still running after this many seconds is killed by SIGALRM
    // (status killed_by_timeout); the alarm is set before the exec and
    // survives it. 0: no limit.
    unsigned timeout_seconds = 10;
    // RLIMIT_FSIZE in bytes, 0: none. A write past it fails with EFBIG
    // (SIGXFSZ is reset to its default action, which ends the program).
    unsigned long long file_size_limit = 0;
    // RLIMIT_AS in bytes, 0: none.
    unsigned long long address_space_limit = 0;
};

constexpr int killed_by_timeout = 128 + SIGALRM;

struct run_result {
    int status = -1; // exit status, or 128 + signal number
    std::string err; // everything written to standard error
    std::string out; // everything written to standard output
};

// A started program: its process and the read ends of the pipes of its
// standard output and standard error. One never waited for is killed and
// reaped when the object goes, so a test that ends early leaves no process
// behind.
struct child {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;

    child() = default;
    child(child &&other) noexcept;
    child &operator=(child &&other) noexcept;
    ~child();
};

// Starts the program at opt.program or argv[0] (the name it sees is argv[0]),
// and returns once the exec is done (or the child failed before it): from
// then on, what /proc shows of the pid, its open files and mappings, is the
// program's and no longer the forked test process's, which holds the test's
// own descriptors.
child start(const std::vector<std::string> &argv, const run_options &opt = {});
// Collects the started program's output to its end, then its exit status.
run_result wait(child &c);
// Whether the started program has ended (it is not reaped: wait still works).
bool has_ended(const child &c);
// Polls `ready` every millisecond until it holds or the started program has
// ended, and tells whether it holds then. Only the program's own time limit
// (run_options::timeout_seconds) bounds the wait: no speed of the machine is
// assumed.
bool wait_until(const child &c, const std::function<bool()> &ready);
// The started program's state letter in /proc/PID/stat: 'S' while it sleeps
// in a wait that a signal may interrupt, such as a read of an empty pipe or a
// write to a full one; 'R' while it runs.
char process_state(const child &c);
// Whether the started program has `path` open, as /proc/PID/fd shows.
bool holds_open(const child &c, const std::string &path);
// Whether the started program is blocked in a write to the FIFO at `fifo`, whose read end rd
// this process holds: it has the FIFO open, the pipe is full, and it sleeps.
// That proves the write only of a program that, between its open of the FIFO
// and its write, waits for nothing else.
bool blocked_writing(const child &c, const std::string &fifo, int rd);

// Writes to `wr`, a non-blocking write end, until its pipe is full; returns
// how many bytes it holds then.
std::size_t fill_pipe(int wr);

// start, then wait.
run_result run(const std::vector<std::string> &argv, const run_options &opt = {});

// Empty when a run of `program` with `unprivileged` is subject to file
// permissions; otherwise why not, for a test of permissions to skip with.
// Found out by running the program once (it only has to end by itself when
// run without arguments) and reading the capabilities that it ended with.
std::string permission_bypass(const std::string &program);

// Preloads the library at `path` into every program that the tests start
// while it lives (a sanitizer build is told not to mind being second).
class preload_scope {
public:
    explicit preload_scope(const std::string &path);
    ~preload_scope();
    preload_scope(const preload_scope &) = delete;
    preload_scope &operator=(const preload_scope &) = delete;

private:
    std::optional<std::string> asan_;
};

} // namespace support
