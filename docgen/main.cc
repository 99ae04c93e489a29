// docgen [OPTION]... OUT_FILE: regenerates the efun and lfun sections from
// their sources and the document from them, and switches to the new
// generation only when all of it is made.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

#include "docgen.h"

#ifndef DOCTOOLS_VERSION
#define DOCTOOLS_VERSION "unknown"
#endif
#ifndef DOCBIND_ROOT_BASE
#define DOCBIND_ROOT_BASE "/mud/mudlib"
#endif

namespace {

constexpr int usage_error = 2;

constexpr char usage_text[] =
    "Usage: docgen [OPTION]... OUT_FILE\n"
    "Regenerate the efun and lfun sections of the documentation root from their\n"
    "sources, and OUT_FILE from them as docbind writes it; switch to the new\n"
    "generation only once all of it is made.\n"
    "\n"
    "  -e, --efun=PATH   a source for the efun section; repeatable\n"
    "  -l, --lfun=PATH   a source for the lfun section; repeatable\n"
    "                    (a directory: every .c and .h file under it)\n"
    "  -r, --root=DIR    the documentation root (default: " DOCBIND_ROOT_BASE "/doc)\n"
    "  -j, --jobs=N      at most N sources at once (default: the online processors)\n"
    "  -Werror           a doccheck finding stops the run before anything changes\n"
    "  -Wno-KIND         leave out doccheck's findings of KIND\n"
    "  -v, --verbose     print a one-line summary at the end\n"
    "      --help        display this help and exit\n"
    "      --version     output version information and exit\n"
    "\n"
    "Exit status is 0 when the new document is in place, 1 when the run failed\n"
    "and nothing was changed, and 2 for a usage error. See docgen(1).\n";

constexpr char version_text[] = "docgen (doctools) " DOCTOOLS_VERSION "\n"
                                "Copyright (c) the doctools authors; ISC licence.\n";

enum class opt { efun, lfun, root, jobs, verbose, help, version };

struct long_option {
    const char *name;
    opt what;
    bool takes_value;
    char short_name;
};
constexpr long_option options[] = {
    {"efun", opt::efun, true, 'e'},        {"lfun", opt::lfun, true, 'l'},
    {"root", opt::root, true, 'r'},        {"jobs", opt::jobs, true, 'j'},
    {"verbose", opt::verbose, false, 'v'}, {"help", opt::help, false, 0},
    {"version", opt::version, false, 0},
};

int bad_usage(const char *format, const char *what)
{
    std::fputs("docgen: ", stderr);
    std::fprintf(stderr, format, what);
    std::fputs("\nTry 'docgen --help' for more information.\n", stderr);
    return usage_error;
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

// Puts /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no entry file or document is opened on one and reports never land in it.
bool cover_closed_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got != fd) {
            if (got >= 0)
                close(got);
            return false;
        }
    }
    return true;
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
    bool options_end = false;
    // The PATHs are taken in a second pass, once every option is known to
    // be valid: a usage error reads no directory.
    for (int pass = 0; pass < 2; ++pass) {
        plan.out_file = nullptr;
        options_end = false;
        for (int i = 1; i < argc; ++i) {
            const char *arg = argv[i];
            if (options_end || arg[0] != '-' || arg[1] == '\0') {
                if (plan.out_file != nullptr)
                    return bad_usage("extra operand '%s'", arg);
                plan.out_file = arg;
                continue;
            }
            if (std::strcmp(arg, "--") == 0) {
                options_end = true;
                continue;
            }
            if (std::strcmp(arg, "-Werror") == 0) {
                plan.werror = true;
                continue;
            }
            if (std::strncmp(arg, "-Wno-", 5) == 0) {
                if (pass == 0 && !hide_kind(arg + 5))
                    return bad_usage("no such kind of finding: '%s'", arg + 5);
                continue;
            }
            const long_option *o = nullptr;
            const char *value = nullptr;
            if (arg[1] == '-') {
                const std::string_view given(arg + 2);
                const std::size_t eq = given.find('=');
                const std::string_view name(given.data(), eq == given.npos ? given.size() : eq);
                for (const long_option &c : options) {
                    if (!std::string_view(c.name).starts_with(name))
                        continue;
                    if (o != nullptr && std::string_view(c.name) != name &&
                        std::string_view(o->name) != name)
                        return bad_usage("option '%s' is ambiguous", arg);
                    if (o == nullptr || std::string_view(c.name) == name)
                        o = &c;
                }
                if (o == nullptr)
                    return bad_usage("unrecognized option '%s'", arg);
                if (eq != given.npos) {
                    if (!o->takes_value)
                        return bad_usage("option '%s' doesn't allow an argument", arg);
                    value = arg + 2 + eq + 1;
                }
            } else {
                for (const long_option &c : options)
                    if (c.short_name == arg[1])
                        o = &c;
                if (o == nullptr || (!o->takes_value && arg[2] != '\0'))
                    return bad_usage("invalid option '%s'", arg);
                if (arg[2] != '\0')
                    value = arg + 2;
            }
            if (o->takes_value && value == nullptr) {
                if (i + 1 == argc)
                    return bad_usage("option '%s' requires an argument", arg);
                value = argv[++i];
            }
            switch (o->what) {
            case opt::help:
            case opt::version:
                if (pass == 0)
                    return print(o->what == opt::help ? usage_text : version_text);
                break;
            case opt::efun:
            case opt::lfun:
                if (pass == 1 && !add_sources(&plan.sources[o->what == opt::efun ? 0 : 1], value)) {
                    complain("nothing was changed");
                    return 1;
                }
                if (value[0] == '\0')
                    return bad_usage("%san empty PATH", "");
                break;
            case opt::root:
                plan.root = value;
                break;
            case opt::jobs:
                if (!parse_jobs(value, &plan.jobs))
                    return bad_usage("invalid number of jobs: '%s'", value);
                break;
            case opt::verbose:
                plan.verbose = true;
                break;
            }
        }
        if (plan.out_file == nullptr)
            return bad_usage("%smissing OUT_FILE", "");
        if (pass == 1 && plan.sources[0].count + plan.sources[1].count == 0)
            return bad_usage("%sno source: give -e PATH or -l PATH", "");
    }
    return run(plan);
}
