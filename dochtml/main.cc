// dochtml [OPTION]... [DOCUMENT]: the assembled document as one HTML page,
// sorted, indexed and searchable.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <initializer_list>
#include <unistd.h>

#include "docbind.h"
#include "page.h"

#ifndef DOCTOOLS_VERSION
#define DOCTOOLS_VERSION "unknown"
#endif

namespace {

constexpr int ok = 0;
constexpr int failed = 1;
constexpr int usage_error = 2;

constexpr char usage_text[] =
    "Usage: dochtml [OPTION]... [DOCUMENT]\n"
    "Write the assembled DOCUMENT (as docbind writes it) as one HTML page: each\n"
    "section's entries sorted by name, an index, and a search of the names.\n"
    "\n"
    "With no DOCUMENT, or when DOCUMENT is -, read standard input.\n"
    "\n"
    "  -o, --output=FILE  write the page into FILE, which is replaced only once\n"
    "                     the whole page is written (default: standard output)\n"
    "  -t, --title=TEXT   the page's title (default: DOCUMENT's file name, or\n"
    "                     \"Documentation\" on standard input)\n"
    "      --help         display this help and exit\n"
    "      --version      output version information and exit\n"
    "\n"
    "Exit status is 0 when the page is written, 1 when the input is no document\n"
    "or a read or write failed (FILE is then as it was), and 2 for a usage error.\n"
    "See dochtml(1).\n";

constexpr char version_text[] = "dochtml (doctools) " DOCTOOLS_VERSION "\n"
                                "Copyright (c) the doctools authors; ISC licence.\n";

enum : int { help_option = 256, version_option };

constexpr option long_options[] = {
    {"output", required_argument, nullptr, 'o'},
    {"title", required_argument, nullptr, 't'},
    {"help", no_argument, nullptr, help_option},
    {"version", no_argument, nullptr, version_option},
    {nullptr, 0, nullptr, 0},
};

int try_help()
{
    std::fputs("Try 'dochtml --help' for more information.\n", stderr);
    return usage_error;
}

int bad_usage(const char *format, const char *what)
{
    std::fputs("dochtml: ", stderr);
    std::fprintf(stderr, format, what);
    std::fputc('\n', stderr);
    return try_help();
}

void complain(const char *name, int err)
{
    std::fprintf(stderr, "dochtml: %s: %s\n", name, std::strerror(err));
}

// The last fputs may only have filled the buffer: its error comes with the flush.
int print(const char *text)
{
    errno = 0;
    if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0 || std::fclose(stdout) != 0) {
        complain("write error", errno);
        return failed;
    }
    return ok;
}

// The temporary page beside FILE while it is written; a terminating signal
// removes it on the way out.
char temp_path[PATH_MAX];
volatile std::sig_atomic_t temp_made = 0;

void on_terminating_signal(int sig)
{
    if (temp_made != 0)
        (void)unlink(temp_path); // nothing to do if it fails: the run ends
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    if (sigaction(sig, &dfl, nullptr) == 0)
        (void)raise(sig); // it ends the process: nothing to check
    _exit(128 + sig);
}

// Removes the temporary page at every terminating signal that the caller
// of dochtml did not ignore. False after a report.
bool guard_temp()
{
    for (const int sig : {SIGHUP, SIGINT, SIGTERM}) {
        struct sigaction now;
        if (sigaction(sig, nullptr, &now) != 0) {
            complain("sigaction", errno);
            return false;
        }
        if (now.sa_handler == SIG_IGN)
            continue;
        struct sigaction act = {};
        act.sa_handler = on_terminating_signal;
        sigemptyset(&act.sa_mask);
        if (sigaction(sig, &act, nullptr) != 0) {
            complain("sigaction", errno);
            return false;
        }
    }
    return true;
}

// Creates a new file of a name no one else holds in FILE's directory, as
// FILE would be created (mode 0666 less the umask). -1 after a report.
int make_temp(const char *file)
{
    const char *slash = std::strrchr(file, '/');
    const int dir_len = slash != nullptr ? static_cast<int>(slash - file + 1) : 0;
    const char *base = slash != nullptr ? slash + 1 : file;
    for (unsigned attempt = 0;; ++attempt) {
        char suffix[64];
        const int suffix_len = std::snprintf(suffix, sizeof suffix, ".dochtml-%ld-%u",
                                             static_cast<long>(getpid()), attempt);
        // FILE's name is cut where the temporary name would be longer than
        // a directory takes, so that any FILE's name does.
        const std::size_t room = NAME_MAX - 1 - static_cast<std::size_t>(suffix_len);
        const int keep = static_cast<int>(std::min(std::strlen(base), room));
        const int len = std::snprintf(temp_path, sizeof temp_path, "%.*s.%.*s%s", dir_len, file,
                                      keep, base, suffix);
        if (len < 0 || static_cast<std::size_t>(len) >= sizeof temp_path) {
            complain(file, ENAMETOOLONG);
            return -1;
        }
        const int fd =
            open(temp_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            temp_made = 1;
            return fd;
        }
        const int err = errno;
        if (err != EEXIST || attempt == 99) {
            complain(file, err);
            return -1;
        }
    }
}

void drop_temp()
{
    if (temp_made != 0 && unlink(temp_path) != 0)
        complain(temp_path, errno);
    temp_made = 0;
}

// The page straight into FILE, which is there and no regular file: a
// device or a FIFO is written to, never replaced.
bool page_through(int in_fd, const char *in_name, const char *file, const char *title)
{
    const int fd = open(file, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        complain(file, errno);
        return false;
    }
    bool done = write_page(in_fd, in_name, fd, file, title);
    if (close(fd) != 0 && done) {
        complain(file, errno);
        done = false;
    }
    return done;
}

// The page into FILE through a temporary file renamed over it once the
// whole page is written and closed: a failed run leaves FILE as it was.
bool page_into(int in_fd, const char *in_name, const char *file, const char *title)
{
    struct stat st;
    if (stat(file, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return page_through(in_fd, in_name, file, title);
    if (!guard_temp())
        return false;
    const int fd = make_temp(file);
    if (fd < 0)
        return false;
    bool done = write_page(in_fd, in_name, fd, file, title);
    if (close(fd) != 0 && done) {
        complain(file, errno);
        done = false;
    }
    if (done && rename(temp_path, file) != 0) {
        complain(file, errno);
        done = false;
    }
    if (done)
        temp_made = 0;
    else
        drop_temp();
    return done;
}

// The title when none is given: the document's file name.
const char *file_name(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr && slash[1] != '\0' ? slash + 1 : path;
}

} // namespace

int main(int argc, char **argv)
{
    // A page for a standard output closed from the start would go nowhere.
    const bool no_stdout = fcntl(STDOUT_FILENO, F_GETFD) == -1 && errno == EBADF;
    if (!cover_closed_standard_descriptors())
        return failed; // with no standard error to tell it on
    // A write past the file size limit then fails with EFBIG and is
    // reported, instead of killing the run without a word.
    if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
        complain("SIGXFSZ", errno);
        return failed;
    }
    // getopt's messages begin with argv[0]: they name the program as the
    // others do. (With argc 0, argv[0] is the list's terminating null.)
    if (argc > 0)
        argv[0] = const_cast<char *>("dochtml");
    const char *output = nullptr;
    const char *title = nullptr;
    const char *input = nullptr;
    // The leading '-' hands over each operand in its place; after "--"
    // getopt leaves the rest, all operands, from optind on.
    for (int o; (o = getopt_long(argc, argv, "-o:t:", long_options, nullptr)) != -1;) {
        switch (o) {
        case 1:
            if (input != nullptr)
                return bad_usage("extra operand '%s'", optarg);
            input = optarg;
            break;
        case 'o':
            if (optarg[0] == '\0')
                return bad_usage("%san empty FILE", "");
            output = optarg;
            break;
        case 't':
            title = optarg;
            break;
        case help_option:
        case version_option:
            return print(o == help_option ? usage_text : version_text);
        default: // getopt has told what is wrong
            return try_help();
        }
    }
    for (int i = optind; i < argc; ++i) {
        if (input != nullptr)
            return bad_usage("extra operand '%s'", argv[i]);
        input = argv[i];
    }

    const bool standard = input == nullptr || std::strcmp(input, "-") == 0;
    const char *in_name = standard ? "<stdin>" : input;
    if (title == nullptr)
        title = standard ? "Documentation" : file_name(input);
    const int in_fd = standard ? STDIN_FILENO : open(input, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (in_fd < 0) {
        complain(input, errno);
        return failed;
    }
    // The page would take the document's place: refused before anything is read.
    struct stat in_st, out_st;
    if (output != nullptr && stat(output, &out_st) == 0 && fstat(in_fd, &in_st) == 0 &&
        S_ISREG(out_st.st_mode) && out_st.st_dev == in_st.st_dev && out_st.st_ino == in_st.st_ino)
        return bad_usage("'%s' is the document itself; the page would replace it", output);
    bool done;
    if (output == nullptr && no_stdout) {
        complain("standard output", EBADF);
        done = false;
    } else if (output != nullptr) {
        done = page_into(in_fd, in_name, output, title);
    } else {
        done = write_page(in_fd, in_name, STDOUT_FILENO, "standard output", title);
        // On NFS, for one, a write's failure may come only with the close.
        if (close(STDOUT_FILENO) != 0 && done) {
            complain("standard output", errno);
            done = false;
        }
    }
    if (!standard && close(in_fd) != 0 && done) {
        complain(input, errno);
        done = false;
    }
    return done ? ok : failed;
}
