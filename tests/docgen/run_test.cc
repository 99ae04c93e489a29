// docgen end to end in temporary roots: its command line, which sources it
// finds, its findings, what comes along into a new generation, and that a
// failed run changes nothing.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "gen_util.h"

namespace {

using gentest::docgen;
using gentest::listing;
using gentest::root_fixture;
using support::exists;
using support::read_file;
using support::write_file;

TEST(docgen_commandline, UsageErrorsEndWithStatus2AndTouchNothing)
{
    root_fixture f;
    const std::string src = f.tmp / "a.c";
    write_file(src, gentest::described("a", "x"));
    support::make_dir(f.tmp / "empty");
    const std::string before = listing(f.tmp.path());
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-r", f.root, f.out}, "docgen: no source: give -e PATH or -l PATH\n"},
        // Each PATH that yields no source, even beside one that does.
        {{"-r", f.root, "-e", f.tmp / "empty", f.out},
         "docgen: '" + f.tmp / "empty" + "' holds no .c or .h file\n"},
        {{"-r", f.root, "-e", src, "-l", f.tmp / "empty", f.out},
         "docgen: '" + f.tmp / "empty" + "' holds no .c or .h file\n"},
        {{"-r", f.root, "-e", src}, "docgen: missing OUT_FILE\n"},
        {{"-r", f.root, "-e", src, f.out, "x"}, "docgen: extra operand 'x'\n"},
        {{"-r", f.root, "-e", src, "-j", "0", f.out}, "docgen: invalid number of jobs: '0'\n"},
        {{"-r", f.root, "-e", src, "--jobs=x", f.out}, "docgen: invalid number of jobs: 'x'\n"},
        // The -W messages and getopt's are doccheck's, with docgen's name.
        {{"-r", f.root, "-e", src, "-Wno-nothing", f.out},
         "docgen: unknown kind in '-Wno-nothing'\n"},
        {{"-r", f.root, "-e", src, "-W", "no-nothing", f.out},
         "docgen: unknown kind in '-Wno-nothing'\n"},
        {{"-r", f.root, "-e", src, "-Wall", f.out}, "docgen: unrecognized option '-Wall'\n"},
        {{"-r", f.root, "-e", src, f.out, "-W"}, "docgen: option requires an argument -- 'W'\n"},
        {{"-r", f.root, "-e", src, "-q", f.out}, "docgen: invalid option -- 'q'\n"},
        {{"-r", f.root, "-e", src, "--frob", f.out}, "docgen: unrecognized option '--frob'\n"},
        {{"-r", f.root, "-e", src, "--ver", f.out},
         "docgen: option '--ver' is ambiguous; possibilities: '--verbose' '--version'\n"},
        {{"-r", f.root, "-e", src, "--verbose=1", f.out},
         "docgen: option '--verbose' doesn't allow an argument\n"},
        {{"-r", f.root, f.out, "-e"}, "docgen: option requires an argument -- 'e'\n"},
        {{"-r", f.root, "-e", src, "--html=", f.out}, "docgen: an empty FILE for --html\n"},
        {{"-r", f.root, "-e", src, "--title", "T", f.out}, "docgen: --title without --html\n"},
        {{"-r", f.root, "-e", src, f.out, "--html"},
         "docgen: option '--html' requires an argument\n"},
        // A usage error anywhere comes before any PATH is read.
        {{"-r", f.root, "-e", f.tmp / "missing", f.out, "-q"}, "docgen: invalid option -- 'q'\n"},
    };
    for (const auto &c : cases) {
        const support::run_result r = docgen(c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_EQ(r.err, c.message + "Try 'docgen --help' for more information.\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(listing(f.tmp.path()), before);
}

// An OUT_FILE whose replacement would destroy input, or that is not a
// place for a document, and a PATH that yields no source: refused with a
// message that names it (status 2) before anything is made, and the file
// stays as it was. A later failing run leaves a file at a name of the run's
// own that is not a generation.
TEST(docgen_commandline, RefusesAnOutFileItWouldDestroy)
{
    const bool root = support::running_as_root();
    // Paths from the temporary directory, where the runs start.
    const struct {
        const char *what;
        std::vector<std::string> args; // OUT_FILE last
        std::string named;             // in the message
    } cases[] = {
        // As a new user would read "-e PATH... -l PATH...".
        {"a second source after -e", {"-e", "src/a.c", "src/b.c", "-l", "lib"}, "src/b.c"},
        {"one of the sources of a directory", {"-e", "src", "-l", "lib", "src/a.c"}, "src/a.c"},
        {"an empty source", {"-e", "src", "-l", "lib", "src/empty.c"}, "src/empty.c"},
        {"an empty source by another path", {"-e", "src/empty.c", "lib/../src/empty.c"}, "empty.c"},
        {"an empty source by another name", {"-e", "src/empty.c", "alias"}, "alias"},
        {"not a document", {"-e", "src", "notes"}, "notes"},
        {"a PATH without sources", {"-e", "src", "-l", "empty", "doc.man"}, "empty"},
        {"a FIFO", {"-e", "src", "fifo"}, "fifo"},
        {"a socket", {"-e", "src", "sock"}, "sock"},
        {"a device", {"-e", "src", "null"}, "null"},
        {"the generation before last's name",
         {"-e", "src", "root/.docgen.old"},
         "root/.docgen.old"},
        {"below the staging directory", {"-e", "src", "root/.docgen/doc"}, "root/.docgen/doc"},
        {"a section's name, the section not made yet", {"-e", "src", "root/lfun"}, "root/lfun"},
        {"a page at a section's name",
         {"-e", "src", "--html", "root/efun", "doc.man"},
         "root/efun"},
        {"below the held generations",
         {"-e", "src", "root/.docgen.held/doc"},
         "root/.docgen.held/doc"},
        // The page's FILE as OUT_FILE, and OUT_FILE itself.
        {"a page at a source", {"-e", "src", "--html", "src/b.c", "doc.man"}, "src/b.c"},
        {"a page at an empty source", {"-e", "src", "--html", "src/empty.c", "doc.man"}, "empty.c"},
        {"a page at a document", {"-e", "src", "--html", "doc.man", "doc.man"}, "doc.man"},
        {"a page at OUT_FILE by another path",
         {"-e", "src", "--html", "lib/../new.html", "new.html"},
         "lib/../new.html"},
        {"a page at a file that is not a page",
         {"-e", "src", "--html", "notes", "doc.man"},
         "notes"},
        {"a page at a FIFO", {"-e", "src", "--html", "fifo", "doc.man"}, "fifo"},
        {"a page below the staging directory",
         {"-e", "src", "--html", "root/.docgen/p.html", "doc.man"},
         "root/.docgen/p.html"},
        {"a page at the generation before last's name",
         {"-e", "src", "--html", "root/.docgen.old", "doc.man"},
         "root/.docgen.old"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (!root && c.named == "null")
            continue; // a device node needs root
        root_fixture f;
        support::run_options in_tmp;
        in_tmp.cwd = f.tmp.path();
        const std::string src = f.tmp / "src", lib = f.tmp / "lib";
        support::make_dir(src);
        support::make_dir(lib);
        write_file(src + "/a.c", gentest::described("a", "x"));
        write_file(src + "/b.c", gentest::described("b", "x"));
        write_file(src + "/empty.c", "");
        ASSERT_EQ(link((src + "/empty.c").c_str(), (f.tmp / "alias").c_str()), 0);
        write_file(lib + "/l.c", gentest::described("l", "x"));
        write_file(f.tmp / "notes", "notes that are not a document\n");
        support::make_dir(f.tmp / "empty");
        write_file(f.tmp / "empty/README", "no source here\n");
        ASSERT_EQ(mkfifo((f.tmp / "fifo").c_str(), 0640), 0);
        const std::string sock = f.tmp / "sock";
        const int sfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(sfd, 0);
        sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        ASSERT_LT(sock.size(), sizeof sa.sun_path);
        std::memcpy(sa.sun_path, sock.c_str(), sock.size());
        ASSERT_EQ(bind(sfd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa), 0);
        close(sfd);
        if (root) {
            struct stat null;
            ASSERT_EQ(stat("/dev/null", &null), 0);
            ASSERT_EQ(mknod((f.tmp / "null").c_str(), S_IFCHR | 0666, null.st_rdev), 0);
        }
        if (c.named == "root/.docgen.held/doc")
            support::make_dir(f.root + "/.docgen.held");
        // A generation made by docgen, so that the staging directory exists.
        ASSERT_EQ(docgen({"-r", "root", "-e", "src/a.c", "doc.man"}, in_tmp).status, 0);
        if (c.named == "root/lfun")
            support::remove_tree(f.root + "/lfun");
        std::vector<std::string> args = {"-r", "root"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const std::string out = f.tmp / args.back();
        const std::string before = listing(f.tmp.path());
        struct stat was, now;
        const bool existed = lstat(out.c_str(), &was) == 0;
        const support::run_result r = docgen(args, in_tmp);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(listing(f.tmp.path()), before);
        EXPECT_FALSE(exists(f.root + "/.docgen.old"));
        if (existed) {
            ASSERT_EQ(lstat(out.c_str(), &now), 0);
            EXPECT_EQ(now.st_ino, was.st_ino);
            EXPECT_EQ(now.st_mode, was.st_mode);
            EXPECT_EQ(now.st_rdev, was.st_rdev);
        }
    }
    // A document left at the generation before last's name (by hand, or by
    // an earlier docgen) is no generation: a run that fails keeps it.
    root_fixture f;
    write_file(f.tmp / "a.c", gentest::described("a", "x"));
    ASSERT_EQ(docgen({"-r", f.root, "-e", f.tmp / "a.c", f.out}).status, 0);
    const std::string taken = f.root + "/.docgen.old";
    write_file(taken, gentest::old_document);
    const support::run_result r = docgen({"-r", f.root, "-e", f.tmp / "missing.c", f.out});
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_TRUE(exists(taken) && read_file(taken) == gentest::old_document);
}

// Options may follow OUT_FILE, whatever the environment says of the order.
TEST(docgen_commandline, OptionsAfterOutFileEvenWithPosixlyCorrect)
{
    root_fixture f;
    const std::string src = f.tmp / "a.c";
    write_file(src, gentest::described("a", "x"));
    support::run_options opt;
    opt.program = "/bin/sh"; // started as docgen's path, which is its $0
    const support::run_result r = docgen(
        {"-c", "POSIXLY_CORRECT=1 exec \"$0\" " + f.out + " -r " + f.root + " -e " + src}, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(f.root + "/efun/a"));
}

TEST(docgen_commandline, HelpAndVersion)
{
    support::run_result r = docgen({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: docgen [OPTION]... OUT_FILE\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("-Wno-KIND"), std::string::npos);
    EXPECT_NE(r.out.find("--html=FILE"), std::string::npos);
    EXPECT_NE(r.out.find("--title=TEXT"), std::string::npos);
    r = docgen({"--vers"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "docgen (doctools) " DOCTOOLS_VERSION "\n"
                     "Copyright (c) the doctools authors; ISC licence.\n");
}

// The new document's temporary name does not grow with OUT_FILE's: a last
// name of NAME_MAX bytes is written.
TEST(docgen_commandline, AnOutFileNameOfNameMaxBytes)
{
    root_fixture f;
    const std::string src = f.tmp / "a.c";
    write_file(src, gentest::described("add", "x"));
    const std::string out = f.tmp / std::string(255, 'd');
    const support::run_result r = docgen({"-r", f.root, "-e", src, out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out).rfind(".SH   3 \"efuns\"\n.SH    4 \"add\"\n", 0), 0u);
}

// Names of the sources in the order their entries reach one entry file
// with one job: the command line's order, and under a directory the byte
// order of the paths.
TEST(docgen_sources, DirectoriesGiveTheirCAndHFilesInByteOrderOfPaths)
{
    root_fixture f;
    const std::string src = f.tmp / "src";
    support::make_dir(src);
    support::make_dir(src + "/a");
    support::make_dir(src + "/.hidden");
    const std::string text = gentest::described("shared", "x");
    for (const char *name :
         {"a.c", "a-b.h", "a/z.c", "a0.c", ".hidden/h.c", "b.txt", "c.cc", "README"})
        write_file(src + "/" + name, text);
    write_file(f.tmp / "outside.h", text);
    support::symlink_to(f.tmp / "outside.h", src + "/linked.h"); // followed
    support::make_dir(f.tmp / "elsewhere");
    write_file(f.tmp / "elsewhere/far.c", text);
    support::symlink_to(f.tmp / "elsewhere", src + "/linked_dir.c"); // not followed
    write_file(f.tmp / "first.c", text);

    // Relative paths begin where docgen was started, although its workers
    // work in the sections.
    support::run_options in_tmp;
    in_tmp.cwd = f.tmp.path();
    for (const std::string &given : {src, src + "/", src + "//", std::string("src")}) {
        const bool relative = given[0] != '/';
        const support::run_result r =
            docgen({"-j", "1", "-r", f.root, "-e", relative ? "first.c" : f.tmp / "first.c", "-e",
                    given, f.out},
                   in_tmp);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string names;
        const std::string entries = read_file(f.root + "/efun/shared");
        for (std::size_t at = 0; (at = entries.find(" * Source: ", at)) != std::string::npos;) {
            at += 11;
            names += entries.substr(at, entries.find('\n', at) - at) + "\n";
        }
        const std::string s = relative ? "src/" : src + "/";
        EXPECT_EQ(names, (relative ? "first.c\n" : f.tmp / "first.c\n") + s + ".hidden/h.c\n" + s +
                             "a-b.h\n" + s + "a.c\n" + s + "a/z.c\n" + s + "a0.c\n" + s +
                             "linked.h\n")
            << "given as " << given;
    }
}

TEST(docgen_findings, InDoccheckFormOnStandardErrorLeftOutByKindFatalWithWerror)
{
    root_fixture f;
    const std::string src = f.tmp / "cmp.c";
    write_file(src, "/*\n * Description: Returns one of {-1, 0, 1}.\n */\npublic int cmp(int a)\n"
                    "{\n}\n/** Description: Swaps.\n */\npublic void swap(int *a)\n{\n}\n" +
                        gentest::described("add", "x"));
    const std::string no_public =
        src + ":2: warning: block holds no \"public\": docsift writes no entry; put \"public\" "
              "before the declaration [no-public]\n";
    const std::string brace = src + ":2: warning: block ends at a \"{\" inside its comment: "
                                    "docsift cuts the description there; reword it "
                                    "[brace-in-description]\n";
    const std::string near = src + ":7: warning: not a start marker: docsift never sees this "
                                   "description; write \" * Description:\" [near-miss]\n";

    const std::string before = listing(f.root);
    support::run_result r = docgen({"-Werror", "-r", f.root, "-l", src, f.out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, no_public + brace + near +
                         "docgen: 3 findings, with -Werror\ndocgen: nothing was changed\n");
    EXPECT_EQ(listing(f.root), before);
    EXPECT_EQ(read_file(f.out), gentest::old_document);

    r = docgen({"-Werror", "-Wno-no-public", "-Wno-near-miss", "-Wno-brace-in-description", "-r",
                f.root, "-l", src, f.out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    r = docgen({"-Wno-near-miss", "-r", f.root, "-l", src, f.out});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, no_public + brace);
    // As doccheck takes them, also in two arguments.
    r = docgen({"-W", "error", "-W", "no-no-public", "-W", "no-brace-in-description", "-r", f.root,
                "-l", src, f.out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, near + "docgen: 1 finding, with -Werror\ndocgen: nothing was changed\n");
    EXPECT_TRUE(exists(f.root + "/lfun/add")); // Public functions without a description when asked
                                               // for, and -v's coverage of each section.
    r = docgen({"-Wundocumented", "-Wno-near-miss", "-v", "-r", f.root, "-l", src, f.out});
    EXPECT_EQ(r.status, 0);
    const auto undocumented = [&](int line, const std::string &name) {
        return src + ":" + std::to_string(line) + ": warning: public function " + name +
               " has no description: docsift writes no entry for it [undocumented]\n";
    };
    EXPECT_EQ(r.err, no_public + brace + undocumented(4, "cmp") + undocumented(9, "swap") +
                         "docgen: efun: 0 public functions, 0 described (100%)\n"
                         "docgen: lfun: 3 public functions, 1 described (33%)\n"
                         "docgen: 0 efun and 1 lfun source, 4 findings; " +
                         f.out + " written\n");
}

// Each source's findings together and the sources in the order docgen takes
// them, with any number of jobs: as with one job, every time.
TEST(docgen_findings, InSourceOrderWhateverTheJobs)
{
    root_fixture f;
    const std::string src = f.tmp / "src";
    support::make_dir(src);
    for (int i = 0; i < 96; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "s%03d.c", i);
        write_file(src + "/" + name, "/** Description: x\n */\n" +
                                         gentest::described("f" + std::to_string(i), "x") +
                                         "/** Description: y\n */\n");
    }
    const support::run_result one = docgen({"-j", "1", "-r", f.root, "-e", src, f.out});
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(std::count(one.err.begin(), one.err.end(), '\n'), 2 * 96) << one.err;
    for (int run = 0; run < 2; ++run) {
        const support::run_result r = docgen({"-j", "8", "-r", f.root, "-e", src, f.out});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, one.err) << "run " << run + 1;
    }
}

// With -Werror the workers run twice, the check and then the entries: the
// second set must find room for as many as the first.
TEST(docgen_generation, WerrorWithMoreWorkersThanHalfTheirRoom)
{
    root_fixture f;
    gentest::make_tree(f.tmp / "src", 200, 0);
    const support::run_result r =
        docgen({"-Werror", "-j", "200", "-r", f.root, "-e", f.tmp / "src", f.out});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string entries = read_file(f.root + "/efun/shared");
    std::size_t sources = 0;
    for (std::size_t at = 0; (at = entries.find(" * Source: ", at)) != std::string::npos; ++at)
        ++sources;
    EXPECT_EQ(sources, 200u);
}

TEST(docgen_generation, ReplacesEntriesAndCarriesTheRestAlong)
{
    root_fixture f;
    const std::string efun = f.root + "/efun";
    ASSERT_EQ(mkfifo((efun + "/pipe").c_str(), 0640), 0);
    support::set_mode(efun + "/pictures", 0750);
    support::set_mode(efun, 0751);
    struct stat readme_before;
    ASSERT_EQ(stat((efun + "/README").c_str(), &readme_before), 0);
    const std::string src = f.tmp / "a.c";
    write_file(src, gentest::described("add", "x"));

    // Options after OUT_FILE count as well.
    const support::run_result r = docgen({"-r", f.root, "-e", src, "-l", src, f.out, "-v"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "docgen: efun: 1 public function, 1 described (100%)\n"
                     "docgen: lfun: 1 public function, 1 described (100%)\n"
                     "docgen: 1 efun and 1 lfun sources, 0 findings; " +
                         f.out + " written\n");
    const std::string after = listing(f.root);
    EXPECT_EQ(after.find("old_entry"), std::string::npos) << after;
    for (const char *kept : {"efun/README 100644 about efun\\n\n", "efun/about 120777 -> README\n",
                             "efun/pictures 40750\n", "efun/pictures/one.txt 100644 one\\n\n",
                             "efun/pipe 10640\n", "lfun/README 100644 about lfun\\n\n"})
        EXPECT_NE(after.find(kept), std::string::npos) << kept << " in\n" << after;
    struct stat st;
    ASSERT_EQ(stat(efun.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    ASSERT_EQ(stat((efun + "/README").c_str(), &st), 0);
    EXPECT_NE(st.st_ino, readme_before.st_ino) << "README is a copy";
    EXPECT_EQ(st.st_mtim.tv_sec, readme_before.st_mtim.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, readme_before.st_mtim.tv_nsec);
    ASSERT_EQ(stat((efun + "/pictures/one.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u)
        << "a file below a subdirectory is the same file in both generations";
    EXPECT_EQ(read_file(efun + "/add"), read_file(f.root + "/lfun/add"));
    // The old generation stays whole until the next run.
    EXPECT_TRUE(exists(f.root + "/.docgen/efun/old_entry"));

    // A first run makes the sections; "--" ends the options.
    support::remove_tree(f.root);
    support::make_dir(f.root);
    support::run_options in_tmp;
    in_tmp.cwd = f.tmp.path();
    ASSERT_EQ(docgen({"-r", f.root, "-e", src, "--", "-v"}, in_tmp).status, 0);
    EXPECT_EQ(read_file(f.tmp / "-v").rfind(".SH   3 \"efuns\"\n.SH    4 \"add\"\n", 0), 0u);
    EXPECT_EQ(listing(f.root), "efun 40755\nefun/add 100644 " +
                                   support::escaped(read_file(f.root + "/efun/add"), 1 << 20) +
                                   "\nlfun 40755\n");
}

// --html writes the page of the new document as dochtml writes it, titled
// with OUT_FILE's name unless --title says otherwise, into a new file of the
// runner's (0666 less the umask 022 that the runs start with) that replaces
// the page at FILE, whatever its mode, or a symbolic link there, and leaves
// no temporary file.
TEST(docgen_html, WritesThePageOfTheNewDocument)
{
    root_fixture f;
    const std::string src = f.tmp / "a.c";
    write_file(src, gentest::described("add", "x") + gentest::described("sub", "x"));
    const std::string page = f.tmp / "page.html";
    const auto dochtml = [&](const std::vector<std::string> &title) {
        std::vector<std::string> args = {DOCHTML_BIN};
        args.insert(args.end(), title.begin(), title.end());
        args.push_back(f.out);
        const support::run_result r = support::run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    support::run_result r = docgen({"-r", f.root, "-e", src, "--html", page, f.out, "-v"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string summary =
        "docgen: 1 efun and 0 lfun source, 0 findings; " + f.out + " and " + page + " written\n";
    EXPECT_TRUE(r.err.ends_with("\n" + summary)) << r.err;
    EXPECT_NE(read_file(f.out).find("\"sub\""), std::string::npos);
    EXPECT_EQ(read_file(page), dochtml({}));
    // A page there is replaced; so is a symbolic link, not followed.
    support::set_mode(page, 0600);
    support::symlink_to(page, f.tmp / "link.html");
    write_file(src, gentest::described("mul", "x"));
    for (const std::string &at : {page, f.tmp / "link.html"}) {
        r = docgen({"-r", f.root, "-e", src, "--title", "A <title> & more", "--html=" + at, f.out});
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat st;
        ASSERT_EQ(lstat(at.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(read_file(at), dochtml({"-t", "A <title> & more"}));
        EXPECT_NE(read_file(at).find("mul"), std::string::npos);
    }
    EXPECT_FALSE(gentest::temporary_document_in(f.tmp.path()));
}

// A page that can't be switched in after the sections and the document
// puts both back: every file is as it was, and the next run succeeds.
TEST(docgen_failures, APageThatCannotBeSwitchedInPutsBackTheRest)
{
    for (const bool had_document : {true, false}) {
        SCOPED_TRACE(had_document ? "over a document" : "no document before");
        root_fixture f;
        const std::string src = f.tmp / "a.c";
        write_file(src, gentest::described("add", "x"));
        const std::string page = f.tmp / "rename_fails.html";
        ASSERT_EQ(docgen({"-r", f.root, "-e", src, "--html", page, f.out}).status, 0);
        if (!had_document) {
            ASSERT_EQ(unlink(f.out.c_str()), 0);
        }
        const std::string before = listing(f.root), page_before = read_file(page);
        const std::string doc = had_document ? read_file(f.out) : "";
        write_file(src, gentest::described("sub", "x"));
        const std::vector<std::string> args = {"-r", f.root, "-e", src, "--html", page, f.out};
        {
            support::preload_scope shim(FAULT_SHIM);
            const support::run_result r = docgen(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "docgen: " + page +
                                 ": can't switch to the new generation: Input/output error\n"
                                 "docgen: nothing was changed\n");
        }
        EXPECT_EQ(listing(f.root), before);
        EXPECT_EQ(read_file(page), page_before);
        EXPECT_EQ(exists(f.out), had_document);
        EXPECT_EQ(had_document ? read_file(f.out) : "", doc);
        EXPECT_FALSE(gentest::temporary_document_in(f.tmp.path()));
        const support::run_result next = docgen(args);
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_NE(read_file(page).find("sub"), std::string::npos);
    }
}

// No depth of directories that the file system allows crashes a run: a
// chain in a section (which a user who may write the section can make) and
// a source tree given with -e end in success or in a message; a chain as
// deep as docgen carries comes along.
TEST(docgen_generation, AnyDepthEndsInSuccessOrAMessage)
{
    root_fixture f;
    const std::string src = f.tmp / "a.c";
    write_file(src, gentest::described("add", "x"));
    const std::string deep = f.tmp / "deep";
    support::make_dir(deep);
    write_file(deep + "/top.c", gentest::described("top", "x"));
    struct chains {
        std::vector<std::string> at;
        ~chains()
        {
            for (const std::string &dir : at)
                gentest::remove_chain(dir);
        }
    } guard{{f.root + "/efun/pictures", f.root + "/.docgen/efun/pictures",
             f.root + "/.docgen.old/efun/pictures", deep}};
    gentest::make_chain(f.root + "/efun/pictures", 1000);
    gentest::make_chain(deep, 2000);
    const struct {
        const char *what;
        std::vector<std::string> args;
    } cases[] = {
        {"a chain of 1,000 directories in a section", {"-e", src}},
        {"the same, again: the run removes the chain too", {"-e", src}},
        {"-e on a tree 2,000 levels deep", {"-e", deep, "-l", src}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"-r", f.root};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(f.out);
        const support::run_result r = docgen(args);
        EXPECT_TRUE(r.status == 0 || ((r.status == 1 || r.status == 2) && !r.err.empty()))
            << "status " << r.status << ": " << r.err;
        // A sanitizer turns the crash into status 1 and a report of its own.
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    }
    // The deepest chain that comes along: 200 directories below the section.
    root_fixture g;
    write_file(g.tmp / "a.c", gentest::described("add", "x"));
    gentest::make_chain(g.root + "/lfun", 200);
    const support::run_result r = docgen({"-r", g.root, "-e", g.tmp / "a.c", g.out});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string bottom = g.root + "/lfun";
    for (int i = 0; i < 200; ++i)
        bottom += "/d";
    EXPECT_TRUE(exists(bottom));
    EXPECT_TRUE(exists(g.root + "/efun/add"));
}

// A section, its README and its subdirectories that another user owns are
// that user's after root's run, and so are the section's entry files: the
// user's next docsift into the section succeeds.
TEST(docgen_generation, OwnersOfASectionAreKept)
{
    if (const std::string why = gentest::why_not_nobody(); !why.empty())
        GTEST_SKIP() << why;
    root_fixture f;
    const std::string efun = f.root + "/efun";
    for (const std::string &p : {efun, efun + "/README", efun + "/pictures"})
        ASSERT_EQ(lchown(p.c_str(), gentest::nobody, gentest::nobody), 0) << p;
    const std::string src = f.tmp / "a.c";
    write_file(src, gentest::described("add", "x"));
    const support::run_result r = docgen({"-r", f.root, "-e", src, "-l", src, f.out});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string &p : {efun, efun + "/README", efun + "/pictures", efun + "/add"}) {
        struct stat st;
        ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, gentest::nobody) << p;
        EXPECT_EQ(st.st_gid, gentest::nobody) << p;
    }
    support::run_options opt;
    opt.input_path = src;
    const support::run_result sift =
        gentest::as_nobody(std::string("exec ") + DOCSIFT_BIN + " " + efun + " a.c", opt);
    EXPECT_EQ(sift.status, 0) << sift.err;
    EXPECT_EQ(sift.err, "");
}

// For every failure: the live sections, all they hold and the document stay
// as they were, byte for byte; the next run succeeds and leaves nothing of
// the failed one.
TEST(docgen_failures, NothingChangesAndTheNextRunSucceeds)
{
    const std::string long_name(100, 'n');
    const std::string long_block =
        "/*\n * Description: " + std::string(2000, 'd') + "\n */\npublic int big(int a)\n{\n}\n";
    const struct {
        const char *what;
        std::string text;      // of the source a.c
        std::string extra_arg; // before OUT_FILE
        std::string source;    // instead of a.c, when set
        std::string report;    // in standard error
        unsigned long long file_size_limit;
    } cases[] = {
        {"missing source", "", "", "/missing/a.c", "docgen: /missing/a.c: No such file", 0},
        {"read failure", "", "", "/proc/self/mem",
         "/proc/self/mem: line 1: Can't read the source: Input/output error\n", 0},
        {"name too long", gentest::described("ok", "x") + gentest::described(long_name, "x"), "",
         "", ": line 13: function name longer than 99 bytes, dropped\n", 0},
        {"block too long", long_block, "", "",
         ": line 5: description block longer than 1999 bytes, dropped\n", 0},
        {"entry file is a directory", gentest::described("pictures", "x"), "", "",
         ": line 5: pictures: Is a directory\n", 0},
        // docsift appends the entry of a function named README to README;
        // the live one must not get it from a run that fails.
        {"entry into README, then a lost one",
         gentest::described("README", "x") + gentest::described("about", "x") +
             gentest::described(long_name, "x"),
         "", "", ": line 21: function name longer than 99 bytes, dropped\n", 0},
        {"finding with -Werror", "/** Description: x\n */\n" + gentest::described("ok", "x"),
         "-Werror", "", "[near-miss]\ndocgen: 1 finding, with -Werror\n", 0},
        // The entries and the document fit in 4 KiB, the page (with its style and script) not.
        {"page's write fails", gentest::described("add", "x"), "", "",
         "page.html: File too large\n", 4096},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        root_fixture f;
        const std::string src = c.source.empty() ? f.tmp / "a.c" : c.source;
        if (c.source.empty())
            write_file(src, c.text);
        const std::string good = f.tmp / "good.c";
        write_file(good, gentest::described("ok", "x"));
        // A generation made by docgen, which the failed run must leave alone.
        const std::string page = f.tmp / "page.html";
        ASSERT_EQ(docgen({"-r", f.root, "-e", good, "--html", page, f.out}).status, 0);
        const std::string before = listing(f.root);
        const std::string doc = read_file(f.out), page_before = read_file(page);
        for (unsigned jobs : {1u, 4u}) {
            std::vector<std::string> args = {"-j",     std::to_string(jobs),
                                             "-r",     f.root,
                                             "-e",     good,
                                             "-e",     src,
                                             "-l",     good,
                                             "--html", page};
            if (!c.extra_arg.empty())
                args.push_back(c.extra_arg);
            args.push_back(f.out);
            support::run_options opt;
            opt.file_size_limit = c.file_size_limit;
            const support::run_result r = docgen(args, opt);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
            EXPECT_EQ(r.err.substr(r.err.size() - 28), "docgen: nothing was changed\n") << r.err;
            EXPECT_EQ(listing(f.root), before);
            EXPECT_EQ(read_file(f.out), doc);
            EXPECT_EQ(read_file(page), page_before);
            EXPECT_FALSE(exists(f.root + "/.docgen.old"));
            EXPECT_FALSE(gentest::temporary_document_in(f.tmp.path()));
        }
        const support::run_result next = docgen({"-r", f.root, "-e", good, "-l", good, f.out});
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_TRUE(gentest::no_stale_staging(f.root, f.out, before));
    }
}

// What a run cannot switch in one step each is refused before anything is
// made: a section that is a symbolic link, and a document inside a section,
// at any depth.
TEST(docgen_failures, RefusesWhatItCannotSwitch)
{
    root_fixture f;
    const std::string src = f.tmp / "a.c";
    write_file(src, gentest::described("add", "x"));
    support::make_dir(f.tmp / "elsewhere");
    ASSERT_EQ(rename((f.root + "/lfun").c_str(), (f.tmp / "elsewhere/lfun").c_str()), 0);
    support::symlink_to(f.tmp / "elsewhere/lfun", f.root + "/lfun");
    const std::string before = listing(f.tmp.path());
    support::run_result r = docgen({"-r", f.root, "-e", src, f.out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "docgen: " + f.root +
                         "/lfun: not a directory; docgen exchanges directories only\n"
                         "docgen: nothing was changed\n");
    ASSERT_EQ(unlink((f.root + "/lfun").c_str()), 0);
    for (const std::string &out : {f.root + "/efun/doc", f.root + "/efun/pictures/doc"}) {
        r = docgen({"-r", f.root, "-e", src, out});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "docgen: " + out +
                             ": lies in the efun section, which the run replaces\n"
                             "docgen: nothing was changed\n");
    }
    EXPECT_FALSE(exists(f.root + "/.docgen"));
}

// A document in the generation that the run removes is refused; a symbolic
// link at OUT_FILE is replaced, not followed, even to a directory.
TEST(docgen_failures, RefusesADocumentInTheGenerationItRemoves)
{
    root_fixture f;
    const std::string src = f.tmp / "a.c";
    write_file(src, gentest::described("add", "x"));
    support::run_result r = docgen({"-r", f.root, "-e", src, f.out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = f.root + "/.docgen/efun/doc";
    r = docgen({"-r", f.root, "-e", src, out});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "docgen: " + out + ": lies in " + f.root +
                         "/.docgen, which the run removes\n"
                         "docgen: nothing was changed\n");
    support::make_dir(f.tmp / "dir");
    const std::string link = f.tmp / "link";
    support::symlink_to(f.tmp / "dir", link);
    r = docgen({"-r", f.root, "-e", src, link});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(link), read_file(f.out));
}

TEST(docgen_failures, NoExchangeOnTheFileSystemChangesNothing)
{
    support::temp_dir tmp;
    const std::string root = tmp / "no_exchange";
    support::make_dir(root);
    support::make_dir(root + "/efun");
    write_file(root + "/efun/old", "old\n");
    const std::string src = tmp / "a.c";
    write_file(src, gentest::described("add", "x"));
    const std::string before = listing(root);
    support::preload_scope shim(FAULT_SHIM);
    const support::run_result r = docgen({"-r", root, "-e", src, tmp / "doc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "docgen: " + root +
                         ": the file system can't exchange two directories in one step "
                         "(renameat2 with RENAME_EXCHANGE): Invalid argument\n"
                         "docgen: nothing was changed\n");
    EXPECT_EQ(listing(root), before);
    EXPECT_FALSE(exists(root + "/.docgen"));
    EXPECT_FALSE(exists(tmp / "doc"));
}

// Where OUT_FILE's file system can't exchange two files, the document is
// renamed over it; a run with --html, whose page could not be switched in
// without the document's exchange, fails at the switch and changes nothing.
TEST(docgen_failures, NoExchangeBesideOutFile)
{
    root_fixture f;
    const std::string src = f.tmp / "a.c";
    write_file(src, gentest::described("add", "x"));
    support::make_dir(f.tmp / "no_exchange");
    const std::string out = f.tmp / "no_exchange/doc.man", page = f.tmp / "page.html";
    write_file(out, gentest::old_document);
    support::preload_scope shim(FAULT_SHIM);
    support::run_result r = docgen({"-r", f.root, "-e", src, "--html", page, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "docgen: " + out +
                         ": can't switch to the new generation: Invalid argument\n"
                         "docgen: nothing was changed\n");
    EXPECT_EQ(read_file(out), gentest::old_document);
    EXPECT_FALSE(exists(page));
    EXPECT_TRUE(exists(f.root + "/efun/old_entry"));
    EXPECT_FALSE(gentest::temporary_document_in(f.tmp / "no_exchange"));
    r = docgen({"-r", f.root, "-e", src, out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out).rfind(".SH   3 \"efuns\"\n.SH    4 \"add\"\n", 0), 0u);
    EXPECT_FALSE(gentest::temporary_document_in(f.tmp / "no_exchange"));
}

// A section whose switch cannot be put back stays switched, and the run
// says so: the staging directory, which holds what was live, stays, and the
// next run goes on from there. OUT_FILE, and the page with --html, are the
// old generation's.
TEST(docgen_failures, ASwitchThatCannotBePutBackIsTold)
{
    for (const bool html : {false, true}) {
        SCOPED_TRACE(html ? "with --html" : "without --html");
        support::temp_dir tmp;
        const std::string root = tmp / "switch_fails";
        support::make_dir(root);
        for (const char *s : {"efun", "lfun"}) {
            support::make_dir(root + "/" + s);
            write_file(root + "/" + s + "/old_entry", " int old_entry(void)\n\n");
        }
        const std::string out = tmp / "doc.man", page = tmp / "page.html";
        write_file(out, gentest::old_document);
        const std::string src = tmp / "a.c";
        write_file(src, gentest::described("add", "x"));
        std::vector<std::string> args = {"-r", root, "-e", src, "-l", src, out};
        if (html)
            args.insert(args.end(), {"--html", page});
        {
            support::preload_scope shim(FAULT_SHIM);
            const support::run_result r = docgen(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "docgen: " + root +
                                 ": can't switch to the new generation: Input/output error\n"
                                 "docgen: " +
                                 root +
                                 "/efun: can't switch it back: Input/output error\n"
                                 "docgen: " +
                                 root +
                                 "/efun stays switched to the new generation; the one it "
                                 "replaced is in " +
                                 root + "/.docgen/efun\ndocgen: " + out +
                                 (html ? " and " + page + " are" : std::string(" is")) +
                                 " unchanged; run docgen again\n");
        }
        EXPECT_TRUE(exists(root + "/efun/add"));
        EXPECT_TRUE(exists(root + "/.docgen/efun/old_entry"));
        EXPECT_TRUE(exists(root + "/lfun/old_entry"));
        EXPECT_EQ(read_file(out), gentest::old_document);
        EXPECT_FALSE(exists(page));
        EXPECT_FALSE(gentest::temporary_document_in(tmp.path()));
        const support::run_result next = docgen(args);
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_TRUE(exists(root + "/lfun/add"));
        EXPECT_FALSE(exists(root + "/lfun/old_entry"));
        EXPECT_EQ(exists(page), html);
    }
}

// A small tmpfs as the root, which the new entries overflow (each entry
// file takes a page of it). Mounting needs root.
TEST(docgen_failures, FullDiskChangesNothing)
{
    if (!support::running_as_root())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    support::temp_dir tmp;
    const std::string mnt = tmp / "mnt";
    support::make_dir(mnt);
    if (mount("docgen-test", mnt.c_str(), "tmpfs", 0, "size=512k,mode=0755") != 0)
        GTEST_SKIP() << "no tmpfs here: " << std::strerror(errno);
    struct unmount {
        std::string at;
        ~unmount() { umount2(at.c_str(), MNT_DETACH); }
    } guard{mnt};
    const std::string root = mnt + "/root";
    support::make_dir(root);
    support::make_dir(root + "/efun");
    write_file(root + "/efun/README", "kept\n");
    const std::string out = mnt + "/doc.man";
    const std::string small = tmp / "small.c";
    write_file(small, gentest::described("small", "x"));
    ASSERT_EQ(docgen({"-r", root, "-e", small, out}).status, 0);
    const std::string before = listing(root);
    const std::string doc = read_file(out);
    gentest::make_tree(tmp / "big", 60, 4);
    const support::run_result r = docgen({"-r", root, "-e", tmp / "big", "-l", small, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(": No space left on device\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/big/s0"), std::string::npos) << r.err;
    EXPECT_EQ(listing(root), before);
    EXPECT_EQ(read_file(out), doc);
    const support::run_result next = docgen({"-r", root, "-e", small, out});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(gentest::no_stale_staging(root, out, before));
}

// A section that is a mount point cannot be exchanged with a directory of
// the root's file system: refused before anything is made. Mounting needs root.
TEST(docgen_failures, RefusesASectionOnAnotherFileSystem)
{
    if (!support::running_as_root())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    root_fixture f;
    const std::string lfun = f.root + "/lfun";
    if (mount("docgen-test", lfun.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "no tmpfs here: " << std::strerror(errno);
    struct unmount {
        std::string at;
        ~unmount() { umount2(at.c_str(), MNT_DETACH); }
    } guard{lfun};
    const std::string src = f.tmp / "a.c";
    write_file(src, gentest::described("add", "x"));
    const std::string before = listing(f.root);
    const support::run_result r = docgen({"-r", f.root, "-e", src, f.out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "docgen: " + lfun + ": on another file system than " + f.root +
                         "; it can't be exchanged\ndocgen: nothing was changed\n");
    EXPECT_EQ(listing(f.root), before);
    EXPECT_FALSE(exists(f.root + "/.docgen"));
}

// A mount point below a section would move with the old generation into
// the staging directory, and its removal would empty the mount: a run
// refuses one in a live section, a bind mount of a directory of the same
// file system too, and a removal never enters one; over two runs, the
// mounted directory keeps its files and its mode. Mounting needs root.
TEST(docgen_failures, NeverCarriesOrEmptiesAMountPointBelowASection)
{
    if (!support::running_as_root())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    root_fixture f;
    const std::string src = f.tmp / "a.c";
    write_file(src, gentest::described("add", "x"));
    const std::string shared = f.tmp / "shared";
    const struct {
        const char *what;
        std::string at;       // the mount point, made under the root
        std::string moved_to; // where a run may have moved it
        std::string report;
        bool bind; // of `shared`, else a tmpfs
    } cases[] = {
        {"in a live section", f.root + "/efun/pictures/mnt", f.root + "/.docgen/efun/pictures/mnt",
         "docgen: " + f.root +
             "/efun/pictures/mnt: a mount point in the section; docgen can't "
             "carry it over\n",
         false},
        {"in the generation left by a run", f.root + "/.docgen/efun/mnt",
         f.root + "/.docgen.old/efun/mnt",
         "docgen: .docgen.old/efun/mnt: a mount point; docgen removes nothing on another "
         "file system\n",
         false},
        // Last, so that a run that empties it fails this row alone.
        {"a bind mount in a live section", f.root + "/efun/pictures/bound",
         f.root + "/.docgen/efun/pictures/bound",
         "docgen: " + f.root + "/efun/pictures/bound: ", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::create_directories(c.at);
        if (c.bind) {
            support::make_dir(shared, 0750);
            write_file(shared + "/kept", "kept\n");
        }
        if (c.bind ? mount(shared.c_str(), c.at.c_str(), nullptr, MS_BIND, nullptr) != 0
                   : mount("docgen-test", c.at.c_str(), "tmpfs", 0, "size=64k") != 0)
            GTEST_SKIP() << "no mount here: " << std::strerror(errno);
        struct unmount {
            std::string at, moved_to, removed_with;
            ~unmount()
            {
                // Wherever a run has moved it.
                for (const std::string &p : {at, moved_to, removed_with})
                    while (umount2(p.c_str(), MNT_DETACH) == 0) {
                    }
            }
        } guard{c.at, c.moved_to,
                // and on into the generation before last, by a run that moves it twice
                f.root + "/.docgen.old/" + c.at.substr(f.root.size() + 1)};
        if (!c.bind)
            write_file(c.at + "/kept", "kept\n");
        const std::string before = listing(f.root);
        const std::string doc = read_file(f.out);
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE("run " + std::to_string(run + 1));
            const support::run_result r = docgen({"-r", f.root, "-e", src, f.out});
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
            EXPECT_TRUE(r.err.ends_with("docgen: nothing was changed\n")) << r.err;
            EXPECT_EQ(listing(f.root), before);
            EXPECT_EQ(read_file(f.out), doc);
            const std::string now = exists(c.at + "/kept") ? c.at : c.moved_to;
            EXPECT_TRUE(exists(now + "/kept") && read_file(now + "/kept") == "kept\n");
        }
        if (c.bind) {
            struct stat st;
            ASSERT_EQ(stat(shared.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0750u);
            EXPECT_TRUE(exists(shared + "/kept") && read_file(shared + "/kept") == "kept\n");
        }
    }
}

// Symbolic links and other nodes of a section come along only once every
// entry is written, so that no entry is written through one: a failed run
// leaves the file a link leads to as it was, and an entry of a node's name
// fails the run.
TEST(docgen_failures, NoEntryIsWrittenThroughALink)
{
    const std::string long_block =
        "/*\n * Description: " + std::string(2000, 'd') + "\n */\npublic int big(int a)\n{\n}\n";
    const struct {
        const char *what;
        std::string second; // the second source's text
        std::string report;
    } cases[] = {
        {"a run that fails", long_block, "description block longer than 1999 bytes, dropped\n"},
        {"a run that succeeds", gentest::described("ok", "x"),
         "/efun/outside: the sources have an entry of this name, but in the section it is not a "
         "regular file\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        root_fixture f;
        write_file(f.tmp / "target", "target\n");
        support::symlink_to(f.tmp / "target", f.root + "/efun/outside");
        ASSERT_EQ(mkfifo((f.root + "/efun/pipe").c_str(), 0640), 0);
        write_file(f.tmp / "a.c", gentest::described("outside", "x"));
        write_file(f.tmp / "b.c", c.second);
        const std::string before = listing(f.root);
        const support::run_result r =
            docgen({"-j", "1", "-r", f.root, "-e", f.tmp / "a.c", "-e", f.tmp / "b.c", f.out});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
        EXPECT_TRUE(r.err.ends_with("docgen: nothing was changed\n")) << r.err;
        EXPECT_EQ(read_file(f.tmp / "target"), "target\n");
        EXPECT_EQ(listing(f.root), before);
        EXPECT_EQ(read_file(f.out), gentest::old_document);
    }
}

} // namespace
