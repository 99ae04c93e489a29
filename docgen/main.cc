// docgen [OPTION]... OUT_FILE: regenerates the efun and lfun sections from
// their sources and the document from them, and switches to the new
// generation only when all of it is made.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <unistd.h>

#include "docbind.h"
#include "docgen.h"

#ifndef DOCTOOLS_VERSION
#define DOCTOOLS_VERSION "unknown"
#endif
#ifndef DOCBIND_ROOT_BASE
#define DOCBIND_ROOT_BASE "/mud/mudlib"
#endif

namespace {

constexpr int usage_error = 2;
constexpr int carry_on = -1; // no exit status yet: the command line is good

constexpr char usage_text[] =
    "Usage: docgen [OPTION]... OUT_FILE\n"
    "Regenerate the efun and lfun sections of the documentation root from their\n"
    "sources, and OUT_FILE from them as docbind writes it; switch to the new\n"
    "generation only once all of it is made.\n"
    "\n"
    "  -e, --efun=PATH   one source for the efun section; repeat -e for more\n"
    "  -l, --lfun=PATH   one source for the lfun section; repeat -l for more\n"
    "                    (a directory: every .c and .h file under it)\n"
    "  -r, --root=DIR    the documentation root (default: " DOCBIND_ROOT_BASE "/doc)\n"
    "  -j, --jobs=N      at most N sources at once (default: the online processors)\n"
    "  -Werror           a doccheck finding stops the run before anything changes\n"
    "  -Wno-KIND         leave out doccheck's findings of KIND\n"
    "  -WKIND            show them (-Wundocumented: public functions without a\n"
    "                    description, left out unless asked for)\n"
    "      --html=FILE   also write the page of the new document into FILE, as\n"
    "                    dochtml writes it, switched in right after OUT_FILE\n"
    "      --title=TEXT  the page's title (default: OUT_FILE's file name)\n"
    "  -v, --verbose     print each section's described public functions and a\n"
    "                    one-line summary at the end\n"
    "      --help        display this help and exit\n"
    "      --version     output version information and exit\n"
    "\n"
    "Exit status is 0 when the new document is in place, 1 when the run failed\n"
    "and nothing was changed, and 2 for a usage error or a refused OUT_FILE or\n"
    "FILE.\n"
    "See docgen(1).\n";

constexpr char version_text[] = "docgen (doctools) " DOCTOOLS_VERSION "\n"
                                "Copyright (c) the doctools authors; ISC licence.\n";

// The long options without a letter.
enum : int { help_option = 256, version_option, html_option, title_option };

constexpr option long_options[] = {
    {"efun", required_argument, nullptr, 'e'},
    {"lfun", required_argument, nullptr, 'l'},
    {"root", required_argument, nullptr, 'r'},
    {"jobs", required_argument, nullptr, 'j'},
    {"html", required_argument, nullptr, html_option},
    {"title", required_argument, nullptr, title_option},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, help_option},
    {"version", no_argument, nullptr, version_option},
    {nullptr, 0, nullptr, 0},
};

// A usage error has been told; the second line points to the help.
int try_help()
{
    std::fputs("Try 'docgen --help' for more information.\n", stderr);
    return usage_error;
}

int bad_usage(const char *format, const char *what)
{
    std::fputs("docgen: ", stderr);
    std::fprintf(stderr, format, what);
    std::fputc('\n', stderr);
    return try_help();
}

// The last printf may only have filled the buffer: its error comes with the flush.
int print(const char *text)
{
    errno = 0;
    if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0 || std::fclose(stdout) != 0) {
        std::fprintf(stderr, "docgen: write error: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

bool parse_jobs(const char *text, unsigned *jobs)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(text, &end, 10);
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || n == 0 || n > 4096)
        return false;
    *jobs = static_cast<unsigned>(n);
    return true;
}

// The PATHs of -e and -l in their order, taken once every option is known
// to be valid, so that a usage error reads no directory.
struct given_path {
    source_list *list;
    const char *path;
};

// Fills in *plan from the command line. Returns carry_on, or the exit
// status after the help, the version, a usage error or an unreadable PATH.
int read_command_line(int argc, char **argv, run_plan *plan)
{
    // getopt's messages begin with argv[0]: they name the program as the
    // others do. (With argc 0, argv[0] is the list's terminating null.)
    if (argc > 0)
        argv[0] = const_cast<char *>("docgen");
    // Each PATH took at least one argument. Static, as the lists are: it
    // lives until the end of the program.
    static given_path *given; // assigned, not initialised: no guard from the C++ runtime
    given = static_cast<given_path *>(std::malloc(sizeof(given_path) * (std::size_t(argc) + 1)));
    if (given == nullptr) {
        complain("%s", std::strerror(ENOMEM));
        return 1;
    }
    std::size_t paths = 0;
    kind_mask shown = default_kinds;
    // The leading '-' hands over each operand in its place, whatever the
    // environment says of the order of options; after "--" getopt leaves
    // the rest, all operands, from optind on.
    for (int o; (o = getopt_long(argc, argv, "-e:l:r:j:vW:", long_options, nullptr)) != -1;) {
        switch (o) {
        case 1:
            if (plan->out_file != nullptr)
                return bad_usage("extra operand '%s'", optarg);
            plan->out_file = optarg;
            break;
        case 'e':
        case 'l':
            if (optarg[0] == '\0')
                return bad_usage("%san empty PATH", "");
            given[paths++] = {&plan->sources[o == 'e' ? 0 : 1], optarg};
            break;
        case 'r':
            plan->root = optarg;
            break;
        case 'j':
            if (!parse_jobs(optarg, &plan->jobs))
                return bad_usage("invalid number of jobs: '%s'", optarg);
            break;
        case html_option:
            if (optarg[0] == '\0')
                return bad_usage("%san empty FILE for --html", "");
            plan->html = optarg;
            break;
        case title_option:
            plan->title = optarg;
            break;
        case 'v':
            plan->verbose = true;
            break;
        case 'W':
            if (!take_warning_option("docgen", optarg, &shown, &plan->werror))
                return try_help();
            break;
        case help_option:
        case version_option:
            return print(o == help_option ? usage_text : version_text);
        default: // getopt has told what is wrong
            return try_help();
        }
    }
    for (int i = optind; i < argc; ++i) {
        if (plan->out_file != nullptr)
            return bad_usage("extra operand '%s'", argv[i]);
        plan->out_file = argv[i];
    }
    if (plan->out_file == nullptr)
        return bad_usage("%smissing OUT_FILE", "");
    if (plan->title != nullptr && plan->html == nullptr)
        return bad_usage("%s--title without --html", "");
    show_kinds(shown);
    for (std::size_t i = 0; i < paths; ++i) {
        const std::size_t before = given[i].list->count;
        if (!add_sources(given[i].list, given[i].path, "docgen")) {
            complain("nothing was changed");
            return 1;
        }
        if (given[i].list->count == before)
            return bad_usage("'%s' holds no .c or .h file", given[i].path);
    }
    if (plan->sources[0].count + plan->sources[1].count == 0)
        return bad_usage("%sno source: give -e PATH or -l PATH", "");
    return carry_on;
}

} // namespace

int main(int argc, char **argv)
{
    if (!cover_closed_standard_descriptors())
        return 1; // with no standard error to tell it on
    // As in docsift: a write past the file size limit fails with EFBIG and
    // one to a FIFO whose reader has left with EPIPE, and the entry is
    // reported; a lease's SIGIO never ends the run.
    for (int sig : {SIGXFSZ, SIGPIPE, SIGIO}) {
        if (std::signal(sig, SIG_IGN) == SIG_ERR) {
            std::perror("signal");
            return 1;
        }
    }
    // Static: the list of sources lives until the end of the program.
    static run_plan plan;
    plan.root = DOCBIND_ROOT_BASE "/doc";
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    plan.jobs = online > 0 ? static_cast<unsigned>(online) : 1;
    const int status = read_command_line(argc, argv, &plan);
    if (status != carry_on)
        return status;
    return run(plan);
}
