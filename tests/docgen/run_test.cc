// docgen end to end in temporary roots: its command line, which sources it
// finds, its findings, what comes along into a new generation, and that a
// failed run changes nothing.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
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
    r = docgen({"--vers"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "docgen (doctools) " DOCTOOLS_VERSION "\n"
                     "Copyright (c) the doctools authors; ISC licence.\n");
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
    EXPECT_EQ(read_file(f.out), "the old document\n");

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
    } cases[] = {
        {"missing source", "", "", "/missing/a.c", "docgen: /missing/a.c: No such file"},
        {"read failure", "", "", "/proc/self/mem",
         "/proc/self/mem: line 1: Can't read the source: Input/output error\n"},
        {"name too long", gentest::described("ok", "x") + gentest::described(long_name, "x"), "",
         "", ": line 13: function name longer than 99 bytes, dropped\n"},
        {"block too long", long_block, "", "",
         ": line 5: description block longer than 1999 bytes, dropped\n"},
        {"entry file is a directory", gentest::described("pictures", "x"), "", "",
         ": line 5: pictures: Is a directory\n"},
        // docsift appends the entry of a function named README to README;
        // the live one must not get it from a run that fails.
        {"entry into README, then a lost one",
         gentest::described("README", "x") + gentest::described("about", "x") +
             gentest::described(long_name, "x"),
         "", "", ": line 21: function name longer than 99 bytes, dropped\n"},
        {"finding with -Werror", "/** Description: x\n */\n" + gentest::described("ok", "x"),
         "-Werror", "", "[near-miss]\ndocgen: 1 finding, with -Werror\n"},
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
        ASSERT_EQ(docgen({"-r", f.root, "-e", good, f.out}).status, 0);
        const std::string before = listing(f.root);
        const std::string doc = read_file(f.out);
        for (unsigned jobs : {1u, 4u}) {
            std::vector<std::string> args = {
                "-j", std::to_string(jobs), "-r", f.root, "-e", good, "-e", src, "-l", good};
            if (!c.extra_arg.empty())
                args.push_back(c.extra_arg);
            args.push_back(f.out);
            const support::run_result r = docgen(args);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
            EXPECT_EQ(r.err.substr(r.err.size() - 28), "docgen: nothing was changed\n") << r.err;
            EXPECT_EQ(listing(f.root), before);
            EXPECT_EQ(read_file(f.out), doc);
            EXPECT_FALSE(exists(f.root + "/.docgen.old"));
            EXPECT_FALSE(exists(f.tmp / ".doc.man.docgen"));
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
    EXPECT_EQ(r.status, 1);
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

// A section whose switch cannot be put back stays switched, and the run
// says so: the staging directory, which holds what was live, stays, and the
// next run goes on from there.
TEST(docgen_failures, ASwitchThatCannotBePutBackIsTold)
{
    support::temp_dir tmp;
    const std::string root = tmp / "switch_fails";
    support::make_dir(root);
    for (const char *s : {"efun", "lfun"}) {
        support::make_dir(root + "/" + s);
        write_file(root + "/" + s + "/old_entry", " int old_entry(void)\n\n");
    }
    const std::string out = tmp / "doc.man";
    write_file(out, "the old document\n");
    const std::string src = tmp / "a.c";
    write_file(src, gentest::described("add", "x"));
    const std::vector<std::string> args = {"-r", root, "-e", src, "-l", src, out};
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
                             " is unchanged; run docgen again\n");
    }
    EXPECT_TRUE(exists(root + "/efun/add"));
    EXPECT_TRUE(exists(root + "/.docgen/efun/old_entry"));
    EXPECT_TRUE(exists(root + "/lfun/old_entry"));
    EXPECT_EQ(read_file(out), "the old document\n");
    EXPECT_FALSE(exists(tmp / ".doc.man.docgen"));
    const support::run_result next = docgen(args);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(exists(root + "/lfun/add"));
    EXPECT_FALSE(exists(root + "/lfun/old_entry"));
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
// refuses one in a live section, and a removal never enters one. Mounting
// needs root.
TEST(docgen_failures, NeverCarriesOrEmptiesAMountPointBelowASection)
{
    if (!support::running_as_root())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    root_fixture f;
    const std::string src = f.tmp / "a.c";
    write_file(src, gentest::described("add", "x"));
    const struct {
        const char *what;
        std::string at;       // the mount point, made under the root
        std::string moved_to; // where a run may have moved it
        std::string report;
    } cases[] = {
        {"in a live section", f.root + "/efun/pictures/mnt", f.root + "/.docgen/efun/pictures/mnt",
         "docgen: " + f.root +
             "/efun/pictures/mnt: a mount point in the section; docgen can't "
             "carry it over\n"},
        {"in the generation left by a run", f.root + "/.docgen/efun/mnt",
         f.root + "/.docgen.old/efun/mnt",
         "docgen: mnt: a mount point; docgen removes nothing on another file system\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::create_directories(c.at);
        if (mount("docgen-test", c.at.c_str(), "tmpfs", 0, "size=64k") != 0)
            GTEST_SKIP() << "no tmpfs here: " << std::strerror(errno);
        struct unmount {
            std::string at, moved_to;
            ~unmount()
            {
                if (umount2(at.c_str(), MNT_DETACH) != 0)
                    umount2(moved_to.c_str(), MNT_DETACH);
            }
        } guard{c.at, c.moved_to};
        write_file(c.at + "/kept", "kept\n");
        const std::string before = listing(f.root);
        const std::string doc = read_file(f.out);
        const support::run_result r = docgen({"-r", f.root, "-e", src, f.out});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
        EXPECT_TRUE(r.err.ends_with("docgen: nothing was changed\n")) << r.err;
        EXPECT_EQ(listing(f.root), before);
        EXPECT_EQ(read_file(f.out), doc);
        const std::string now = exists(c.at + "/kept") ? c.at : c.moved_to;
        EXPECT_EQ(read_file(now + "/kept"), "kept\n");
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
        EXPECT_EQ(read_file(f.out), "the old document\n");
    }
}

} // namespace
