// doccheck [FILE...]: reports, in the form compilers use, every description
// that docsift would skip, cut or mis-split.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

#include "doccheck.h"

#ifndef DOCTOOLS_VERSION
#define DOCTOOLS_VERSION "unknown"
#endif

namespace {

// Exit statuses, as grep and cmp have them.
constexpr int clean = 0;
constexpr int found = 1;
constexpr int trouble = 2;

int result = clean;
const char *shown_name = nullptr; // the input whose findings are being printed

constexpr char usage_text[] =
    "Usage: doccheck [FILE]...\n"
    "Report every description comment in the FILEs that docsift would skip,\n"
    "cut or mis-split, one line each: FILE:LINE: warning: MESSAGE [KIND].\n"
    "\n"
    "With no FILE, or when FILE is -, read standard input.\n"
    "\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "Exit status is 0 if there are no findings, 1 if there are, and 2 if there\n"
    "was trouble. doccheck(1) describes each KIND.\n";

constexpr char version_text[] = "doccheck (doctools) " DOCTOOLS_VERSION "\n"
                                "Copyright (c) the doctools authors; ISC licence.\n";

void print_finding(void *, std::int64_t line, kind k)
{
    const kind_text t = describe(k);
    std::printf("%s:%lld: warning: %s [%s]\n", shown_name, static_cast<long long>(line), t.message,
                t.name);
    if (result == clean)
        result = found;
}

// Standard error is for trouble only; what stdout holds so far goes out
// first, so that the two keep their order when they share a file.
void complain(const char *what, int err)
{
    std::fflush(stdout); // a failure shows again at the end
    std::fprintf(stderr, "doccheck: %s: %s\n", what, std::strerror(err));
    result = trouble;
}

enum class option { none, help, version, end, bad };

struct long_option {
    const char *name;
    option what;
};
constexpr long_option long_options[] = {{"help", option::help}, {"version", option::version}};

// A usage error has been told; the second line points to the help.
option try_help()
{
    std::fputs("Try 'doccheck --help' for more information.\n", stderr);
    return option::bad;
}

// Without O_NONBLOCK, opening a FIFO that has no writer would wait for one
// forever; the flag stays, as it changes nothing for a file and scan_fd
// waits for a slow input. A file under a lease answers EAGAIN instead, and
// gets one blocking open, which waits for the lease to be broken.
int open_input(const char *name)
{
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    int fd = open(name, flags | O_NONBLOCK);
    if (fd < 0 && errno == EAGAIN)
        fd = open(name, flags);
    return fd;
}

void check_input(const char *arg)
{
    const bool standard = std::strcmp(arg, "-") == 0;
    shown_name = standard ? "<stdin>" : arg;
    const int fd = standard ? STDIN_FILENO : open_input(arg);
    if (fd < 0) {
        complain(arg, errno);
        return;
    }
    check_state c;
    check_begin(&c, print_finding, nullptr);
    if (scan_fd(fd, reads_only, check_sink(&c)) == 0)
        check_end(&c);
    else
        complain(shown_name, errno);
    if (!standard && close(fd) != 0)
        complain(arg, errno);
}

// An argument as GNU getopt_long takes it: a long option may be given by
// any prefix of its name ("--vers"), "--" ends the options, "-" is a file.
option parse(const char *arg)
{
    if (arg[0] != '-' || arg[1] == '\0')
        return option::none;
    if (arg[1] != '-') {
        std::fprintf(stderr, "doccheck: invalid option -- '%c'\n", arg[1]);
        return try_help();
    }
    const std::string_view given(arg + 2);
    if (given.empty())
        return option::end;
    // No substr: its range check would bring in the C++ runtime.
    const std::string_view name(given.data(), std::min(given.find('='), given.size()));
    for (const long_option &o : long_options) {
        if (name.empty() || !std::string_view(o.name).starts_with(name))
            continue;
        if (name.size() != given.size()) {
            std::fprintf(stderr, "doccheck: option '--%s' doesn't allow an argument\n", o.name);
            return try_help();
        }
        return o.what;
    }
    std::fprintf(stderr, "doccheck: unrecognized option '%s'\n", arg);
    return try_help();
}

void write_error(int err)
{
    if (err != 0)
        std::fprintf(stderr, "doccheck: write error: %s\n", std::strerror(err));
    else
        std::fputs("doccheck: write error\n", stderr);
}

// The last printf may have only filled the buffer: its write error, if
// any, comes with the flush. A standard output closed from the start is no
// error while nothing was written to it.
bool output_written()
{
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        write_error(errno);
        return false;
    }
    if (std::fclose(stdout) != 0 && errno != EBADF) {
        write_error(errno);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // The options, wherever they stand before "--", each acted on in turn.
    int files = 0;
    for (int i = 1; i < argc; ++i) {
        const option o = parse(argv[i]);
        if (o == option::bad)
            return trouble;
        if (o == option::help || o == option::version) {
            std::fputs(o == option::help ? usage_text : version_text, stdout);
            return output_written() ? clean : trouble;
        }
        if (o == option::end) {
            files += argc - 1 - i;
            break;
        }
        files += o == option::none;
    }
    if (files == 0)
        check_input("-");
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        if (options) {
            const option o = parse(argv[i]); // each one valid, as seen above
            options = o != option::end;
            if (o != option::none)
                continue;
        }
        check_input(argv[i]);
    }
    return output_written() ? result : trouble;
}
