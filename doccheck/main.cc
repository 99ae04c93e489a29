// doccheck [FILE...]: reports, in the form compilers use, every description
// that docsift would skip, cut or mis-split, in each FILE or each source
// below a directory.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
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
bool summary = false; // --summary
coverage total = {};  // of every input, for --summary

constexpr char usage_text[] =
    "Usage: doccheck [OPTION]... [FILE]...\n"
    "Report every description comment in the FILEs that docsift would skip,\n"
    "cut or mis-split, one line each: FILE:LINE: warning: MESSAGE [KIND].\n"
    "\n"
    "A directory stands for every .c and .h file below it, in byte order of\n"
    "their paths. With no FILE, or when FILE is -, read standard input.\n"
    "\n"
    "  -Wno-KIND      leave out the findings of KIND (repeatable); they do not\n"
    "                 count for the exit status\n"
    "  -WKIND         show them again; -Wundocumented shows undocumented, which\n"
    "                 is left out unless asked for\n"
    "      --summary  after the findings, print how many public functions there\n"
    "                 are and how many of them are described\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "Exit status is 0 if there are no findings, 1 if there are, and 2 if there\n"
    "was trouble. doccheck(1) describes each KIND.\n";

constexpr char version_text[] = "doccheck (doctools) " DOCTOOLS_VERSION "\n"
                                "Copyright (c) the doctools authors; ISC licence.\n";

// ctx is the name that the input's findings are printed with.
void print_finding(void *ctx, const finding &f)
{
    write_finding(stdout, static_cast<const char *>(ctx), f);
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

// A usage error has been told; the second line points to the help.
int try_help()
{
    std::fputs("Try 'doccheck --help' for more information.\n", stderr);
    return trouble;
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

void check_input(const char *arg, kind_mask shown);

// Checks the sources below the directory `arg`, open on fd, which this
// takes over, in byte order of their paths.
void check_tree(int fd, const char *arg, kind_mask shown)
{
    static source_list sources; // its room serves every directory
    if (!add_tree(&sources, fd, arg, "doccheck"))
        result = trouble; // the sources found until then are checked
    for (std::size_t i = 0; i < sources.count; ++i)
        check_input(sources.path[i], shown);
    clear_sources(&sources);
}

void check_input(const char *arg, kind_mask shown)
{
    const bool standard = std::strcmp(arg, "-") == 0;
    const char *shown_name = standard ? "<stdin>" : arg;
    const int fd = standard ? STDIN_FILENO : open_input(arg);
    if (fd < 0) {
        complain(arg, errno);
        return;
    }
    // A file that can be read again seeks; a pipe does not, and a
    // directory tells itself by its first read.
    const bool again = !standard && lseek(fd, 0, SEEK_CUR) == 0;
    coverage counted = {};
    if (check_fd(fd, again, print_finding, const_cast<char *>(shown_name), shown,
                 summary ? &counted : nullptr) != 0) {
        const int err = errno;
        if (err == EISDIR && !standard) {
            check_tree(fd, arg, shown);
            return;
        }
        complain(shown_name, err);
    }
    total.functions += counted.functions;
    total.described += counted.described;
    if (!standard && close(fd) != 0)
        complain(arg, errno);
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
    // getopt's messages begin with argv[0]: they name the program as the
    // others do. (With argc 0, argv[0] is the list's terminating null.)
    if (argc > 0)
        argv[0] = const_cast<char *>("doccheck");
    constexpr option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {"summary", no_argument, nullptr, 's'},
        {nullptr, 0, nullptr, 0},
    };
    // The leading '-' hands over each file in its place, whatever the
    // environment says of the order of options; the files are gathered at
    // the front of argv, over arguments already taken.
    int files = 0;
    kind_mask shown = default_kinds;
    for (int o; (o = getopt_long(argc, argv, "-W:", long_options, nullptr)) != -1;) {
        switch (o) {
        case 1:
            argv[++files] = optarg;
            break;
        case 'W':
            if (!take_warning_option("doccheck", optarg, &shown, nullptr))
                return try_help();
            break;
        case 's':
            summary = true;
            break;
        case 'h':
        case 'v':
            std::fputs(o == 'h' ? usage_text : version_text, stdout);
            return output_written() ? clean : trouble;
        default: // getopt has told what is wrong
            return try_help();
        }
    }
    // After "--" getopt leaves the rest to us.
    for (int i = optind; i < argc; ++i)
        argv[++files] = argv[i];
    if (files == 0)
        check_input("-", shown);
    for (int i = 1; i <= files; ++i)
        check_input(argv[i], shown);
    if (summary)
        print_coverage(stdout, total);
    return output_written() ? result : trouble;
}
