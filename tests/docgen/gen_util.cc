/*
 * Helpers shared by the docgen tests: they run the docgen binary, build inputs for it and turn the
 * directories it leaves into text that can be compared. Sources come from make_tree, whose entries
 * carry a set tag that a test can count in the output. Directory state is checked by taking
 * listing() of a tree and comparing strings. System call failures mostly end in support::die, so
 * callers get no error code to check.
 */
#include "gen_util.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gentest {

const char *const docgen_bin = DOCGEN_BIN;

support::run_result docgen(const std::vector<std::string> &args, const support::run_options &opt)
{
    std::vector<std::string> argv = {DOCGEN_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::run(argv, opt);
}

// Returns while docgen is still running, unlike docgen(); the caller has to wait for the child.
support::child start_docgen(const std::vector<std::string> &args, const support::run_options &opt)
{
    std::vector<std::string> argv = {DOCGEN_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::start(argv, opt);
}

const std::string old_document = ".SH   3 \"efuns\"\nthe old document\n";

// An empty result means that as_nobody and nobody_process can be used; otherwise it is the reason
// to give for skipping.
std::string why_not_nobody()
{
    if (!support::running_as_root())
        return "acting as another user beside root's run needs root";
    if (access("/usr/bin/setpriv", X_OK) != 0)
        return "no /usr/bin/setpriv here";
    return "";
}

support::run_result as_nobody(const std::string &script, const support::run_options &opt)
{
    return support::run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                         "/bin/sh", "-c", script},
                        opt);
}

// The body runs in a forked child, so what it changes in memory does not reach the test; only the
// exit status does.
nobody_process::nobody_process(const std::function<void()> &body)
{
    pid_ = fork();
    if (pid_ < 0)
        support::die("fork");
    if (pid_ == 0) {
        // Groups go first and the user ID last: once the user ID is dropped, the process may no
        // longer change its groups. Status 126 marks a failed drop.
        if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
            setresuid(nobody, nobody, nobody) != 0)
            _exit(126);
        body();
        // _exit keeps the child from running the exit handlers and flushing the stdio buffers it
        // inherited from the test.
        _exit(0);
    }
}

nobody_process::~nobody_process()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        join();
    }
}

// Gives the exit status, or 128 plus the signal number, so a child ended by SIGKILL (9) gives 137.
// Call it once: it sets pid_ to -1, which keeps the destructor from signalling a reaped process,
// but which waitpid would read as any child.
int nobody_process::join()
{
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0) {
        if (errno != EINTR)
            support::die("waitpid");
    }
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Works relative to a descriptor, so the depth is not bound by the path length limit. A depth of 3
// makes dir/d/d/d; dir must exist and hold no "d" yet.
void make_chain(const std::string &dir, int depth)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; fd >= 0 && i < depth; ++i) {
        const int next =
            mkdirat(fd, "d", 0755) == 0 ? openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        close(fd);
        fd = next;
    }
    if (fd < 0)
        support::die("make_chain " + dir);
    close(fd);
}

void remove_chain(const std::string &dir)
{
    // Each step lifts the chain below dir/d one level up and removes dir/d.
    const std::string d = dir + "/d", lifted = dir + "/lifted";
    while (support::exists(d)) {
        // A failed rename is taken to mean that d was the last level. With d/d/d, the first pass
        // leaves d/d, and paths stay short throughout.
        const bool deeper = rename((d + "/d").c_str(), lifted.c_str()) == 0;
        support::remove_tree(d); // what else is in it, shallow
        if (deeper && rename(lifted.c_str(), d.c_str()) != 0)
            support::die("rename " + lifted);
        if (!deeper && support::exists(d))
            support::die("remove_chain " + d);
    }
}

std::string described(const std::string &name, const std::string &tag)
{
    return "/*\n * Description: " + name + " of set " + tag + ".\n */\npublic int " + name +
           "(int a)\n{\n    return a;\n}\n\n";
}

// Each source holds per_source + 1 entries, the last always "shared", so 20 sources with
// per_source 2 give 60 entries. Source 7 is s0007.c, and its functions are prefix + "0007_0" and
// so on.
std::vector<std::string> make_tree(const std::string &dir, int count, int per_source,
                                   const std::string &tag, const std::string &prefix)
{
    support::make_dir(dir);
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "s%04d.c", i);
        std::string text = "#include \"x.h\"\n\n";
        for (int k = 0; k < per_source; ++k) {
            char fn[32];
            std::snprintf(fn, sizeof fn, "%04d_%d", i, k);
            text += described(prefix + fn, tag);
        }
        text += described("shared", tag);
        paths.push_back(dir + "/" + name);
        support::write_file(paths.back(), text);
    }
    return paths;
}

namespace {

void list_into(const std::string &dir, const std::string &shown, bool top,
               std::vector<std::string> *lines)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        support::die("opendir " + dir);
    std::vector<std::string> names;
    while (const dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || (top && name.rfind(".docgen", 0) == 0))
            continue;
        names.push_back(name);
    }
    // Closed before the recursion, so that nested directories don't each hold a descriptor open.
    closedir(d);
    for (const std::string &name : names) {
        const std::string path = dir + "/" + name;
        struct stat st;
        // lstat shows a symbolic link as itself, so links to directories are not followed.
        if (lstat(path.c_str(), &st) != 0)
            support::die("lstat " + path);
        char mode[16];
        std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode));
        std::string line = shown + name + " " + mode;
        if (S_ISREG(st.st_mode)) {
            line += " " + support::escaped(support::read_file(path), 1 << 20);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(path.c_str(), target, sizeof target);
            line += " -> " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        lines->push_back(line);
        if (S_ISDIR(st.st_mode))
            list_into(path, shown + name + "/", false, lines);
    }
}

} // namespace

std::string listing(const std::string &dir)
{
    std::vector<std::string> lines;
    list_into(dir, "", true, &lines);
    // readdir gives no fixed order; sorting makes equal trees yield equal text.
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const std::string &l : lines)
        all += l + "\n";
    return all;
}

root_fixture::root_fixture()
{
    support::make_dir(root);
    for (const char *s : {"efun", "lfun"}) {
        const std::string sec = root + "/" + s;
        support::make_dir(sec);
        support::write_file(sec + "/README", std::string("about ") + s + "\n");
        support::make_dir(sec + "/pictures");
        support::write_file(sec + "/pictures/one.txt", "one\n");
        support::symlink_to("README", sec + "/about");
        support::write_file(sec + "/old_entry", " int old_entry(void)\n\n");
    }
    support::write_file(out, old_document);
}

bool temporary_document_in(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    bool found = false;
    while (const dirent *e = d != nullptr && !found ? readdir(d) : nullptr)
        found = std::string(e->d_name).rfind(".docgen-doc.", 0) == 0 ||
                std::string(e->d_name).rfind(".docgen-page.", 0) == 0;
    if (d != nullptr)
        closedir(d);
    return found;
}

// `replaced` is the listing() text expected of root/.docgen, which has to exist by the time it is
// listed.
bool no_stale_staging(const std::string &root, const std::string &out, const std::string &replaced)
{
    return !support::exists(root + "/.docgen.old") &&
           !temporary_document_in(out.substr(0, out.rfind('/'))) &&
           listing(root + "/.docgen") == replaced;
}

} // namespace gentest
