// Helpers for the end-to-end tests: temporary directories, whole files, and
// running a built program with chosen input, capturing its status and stderr.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace support {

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

bool running_as_root();

struct run_options {
    // Standard input: these bytes (from a temporary file), or a path to open
    // read-only (a directory works), or closed when both are unset.
    std::optional<std::string> input;
    std::optional<std::string> input_path;
    int input_fd = -1;        // or this open descriptor, which stays the caller's
    bool close_stdin = false; // start with descriptor 0 closed
    std::string cwd;          // empty: the test's own
    // When the tests run as root, run without the capabilities that bypass
    // file permissions (or else as user 65534), so that permission checks
    // apply; otherwise run as is.
    bool unprivileged = false;
    // argv[0] exactly as given; with no_argv the program gets argc == 0.
    bool no_argv = false;
    // Resource limits set in the child before the exec, where SIGXFSZ is
    // back at its default action.
    unsigned long long file_size_limit = 0;     // RLIMIT_FSIZE bytes, 0 none
    unsigned long long address_space_limit = 0; // RLIMIT_AS bytes, 0 none
};

struct run_result {
    int status = -1; // exit status, or 128 + signal number
    std::string err; // everything written to standard error
    std::string out; // everything written to standard output
};

// Runs the program at `argv[0]` (the path; the name it sees is argv[0] too).
run_result run(const std::vector<std::string> &argv, const run_options &opt = {});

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
