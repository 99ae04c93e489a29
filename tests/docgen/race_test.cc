// docgen against what may happen beside it: a kill or another signal at
// any moment, and a second run at the same time.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "gen_util.h"

namespace {

using gentest::docgen;
using gentest::listing;
using gentest::root_fixture;
using support::exists;
using support::read_file;

// How many entries of set A and of set B a document or section holds.
struct tally {
    std::size_t a = 0, b = 0;
};
tally count_sets(const std::string &text)
{
    tally t;
    for (std::size_t at = 0; (at = text.find(" of set ", at)) != std::string::npos; at += 8)
        (text[at + 8] == 'A' ? t.a : t.b) += 1;
    return t;
}

// A child of the started docgen (a worker while it builds), or 0.
pid_t worker_of(const support::child &c)
{
    const std::string children =
        "/proc/" + std::to_string(c.pid) + "/task/" + std::to_string(c.pid) + "/children";
    return exists(children) ? static_cast<pid_t>(std::atol(read_file(children).c_str())) : 0;
}

// A kill at a moment of the run (while it waits for the lock, while the
// workers build the sections, while it writes the document) leaves the
// sections and the document as they were; the next run succeeds and
// leaves nothing of the killed one. A signal that was ignored when docgen
// started (as nohup leaves SIGHUP, or a daemon SIGCHLD) stays ignored, in
// the workers too: the run succeeds, with no message.
TEST(docgen_killed, AtAnyMomentNothingChanges)
{
    root_fixture f;
    gentest::make_tree(f.tmp / "src", 1500, 3);
    const std::string good = f.tmp / "good.c";
    support::write_file(good, gentest::described("good", "x"));
    ASSERT_EQ(docgen({"-r", f.root, "-e", good, f.out}).status, 0);
    const std::string before = listing(f.root);
    const std::string doc = read_file(f.out);
    // The new document is nameless while it is written: "DIR/#INODE (deleted)"
    // (where the file system has no O_TMPFILE, it has a name beginning with
    // ".docgen-doc."; with a docgen of old, ".doc.man.docgen").
    const auto writing_doc = [&](const support::child &c) {
        const std::string fds = "/proc/" + std::to_string(c.pid) + "/fd";
        DIR *d = opendir(fds.c_str());
        bool found =
            gentest::temporary_document_in(f.tmp.path()) || exists(f.tmp / ".doc.man.docgen");
        while (const dirent *e = d != nullptr && !found ? readdir(d) : nullptr) {
            char target[4096];
            const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target);
            found =
                n > 0 &&
                std::string(target, static_cast<std::size_t>(n)).rfind(f.tmp.path() + "/#", 0) == 0;
        }
        if (d != nullptr)
            closedir(d);
        return found;
    };

    const struct {
        const char *moment;
        int sig;
        std::function<bool(const support::child &)> reached;
        const char *ignored = nullptr; // at start, the signal of this name
        bool to_worker = false;        // the signal goes to a worker, not to docgen
    } cases[] = {
        {"waiting for the lock", SIGKILL,
         [&](const support::child &c) { return support::holds_open(c, f.root); }},
        {"building", SIGKILL,
         [&](const support::child &) { return exists(f.root + "/.docgen/efun/shared"); }},
        {"writing the document", SIGKILL, writing_doc},
        {"building", SIGTERM,
         [&](const support::child &) { return exists(f.root + "/.docgen/efun/f0000_0"); }},
        {"writing the document", SIGINT, writing_doc},
        {"building", SIGHUP,
         [&](const support::child &) { return exists(f.root + "/.docgen/efun/f0000_0"); }, "HUP"},
        {"building", SIGCHLD,
         [&](const support::child &) { return exists(f.root + "/.docgen/efun/f0000_0"); }, "CHLD"},
        {"building", SIGHUP,
         [&](const support::child &c) {
             return exists(f.root + "/.docgen/efun/f0000_0") && worker_of(c) > 0;
         },
         "HUP", true},
    };
    // env(1) starts a program with a signal ignored from coreutils 8.31 on.
    const bool can_ignore =
        support::run({"/usr/bin/env", "--ignore-signal=HUP", "/bin/true"}).status == 0;
    for (const auto &c : cases) {
        if (c.ignored != nullptr && !can_ignore) {
            std::printf("no env --ignore-signal here: left out a row of SIG%s ignored\n",
                        c.ignored);
            continue;
        }
        SCOPED_TRACE(std::string(c.moment) + ", signal " + std::to_string(c.sig) +
                     (c.ignored != nullptr ? ", ignored at start" : "") +
                     (c.to_worker ? ", to a worker" : ""));
        // While the lock is held here, the run can only wait for it.
        const bool hold = std::string(c.moment) == "waiting for the lock";
        const int lock = open(f.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(lock, 0);
        if (hold) {
            ASSERT_EQ(flock(lock, LOCK_EX), 0);
        }
        std::vector<std::string> argv = {gentest::docgen_bin, "-j", "1",  "-r", f.root, "-e",
                                         f.tmp / "src",       "-l", good, f.out};
        if (c.ignored != nullptr)
            argv.insert(argv.begin(),
                        {"/usr/bin/env", std::string("--ignore-signal=") + c.ignored});
        support::child run = support::start(argv);
        const bool reached = support::wait_until(run, [&] { return c.reached(run); });
        kill(c.to_worker && reached ? worker_of(run) : run.pid, c.sig);
        const support::run_result r = support::wait(run);
        close(lock);
        ASSERT_TRUE(reached) << "the run ended before the moment: " << r.err;
        if (c.ignored != nullptr) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(exists(f.root + "/efun/f0000_0"));
            EXPECT_NE(read_file(f.out), doc);
            // Back to the generation of `good` alone, for the rows after.
            ASSERT_EQ(docgen({"-r", f.root, "-e", good, f.out}).status, 0);
            ASSERT_EQ(listing(f.root), before);
            continue;
        }
        EXPECT_EQ(r.status, 128 + c.sig) << r.err;
        if (c.sig != SIGKILL) {
            EXPECT_FALSE(gentest::temporary_document_in(f.tmp.path()))
                << "a signal that can be caught leaves no document";
        }
        // The workers die with the run; the next run waits for their lock.
        EXPECT_EQ(listing(f.root), before);
        EXPECT_EQ(read_file(f.out), doc);
        const support::run_result next = docgen({"-r", f.root, "-e", good, f.out});
        ASSERT_EQ(next.status, 0) << next.err;
        EXPECT_TRUE(gentest::no_stale_staging(f.root, f.out, before));
    }
}

// A signal that comes during the switch ends the run by that signal once
// the switch is done: the new generation and document are in place, and
// the status tells of the signal.
TEST(docgen_killed, ASignalDuringTheSwitchEndsTheRunAfterIt)
{
    support::temp_dir tmp;
    const std::string root = tmp / "switch_signalled";
    support::make_dir(root);
    for (const char *s : {"efun", "lfun"}) {
        support::make_dir(root + "/" + s);
        support::write_file(root + "/" + s + "/old_entry", " int old_entry(void)\n\n");
    }
    const std::string out = tmp / "doc.man";
    support::write_file(out, gentest::old_document);
    const std::string src = tmp / "a.c";
    support::write_file(src, gentest::described("add", "x"));
    support::run_result r;
    {
        support::preload_scope shim(FAULT_SHIM);
        r = docgen({"-r", root, "-e", src, "-l", src, out});
    }
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    for (const char *s : {"efun", "lfun"}) {
        EXPECT_TRUE(exists(root + "/" + s + "/add")) << s;
        EXPECT_FALSE(exists(root + "/" + s + "/old_entry")) << s;
    }
    EXPECT_EQ(read_file(out).rfind(".SH   3 \"efuns\"\n.SH    4 \"add\"\n", 0), 0u);
    EXPECT_FALSE(gentest::temporary_document_in(tmp.path()));
}

// A signal while a large subdirectory is carried over ends the run before
// any worker starts: no entry is written after it.
TEST(docgen_killed, ASignalDuringTheCarryingOverStartsNoWorker)
{
    root_fixture f;
    const std::string many = f.root + "/efun/many";
    support::make_dir(many);
    for (int i = 0; i < 5000; ++i)
        support::write_file(many + "/" + std::to_string(i), "");
    const std::string src = f.tmp / "a.c";
    support::write_file(src, gentest::described("add", "x"));
    support::child run = gentest::start_docgen({"-r", f.root, "-e", src, f.out});
    const bool carrying =
        support::wait_until(run, [&] { return exists(f.root + "/.docgen/efun/many"); });
    kill(run.pid, SIGTERM);
    const support::run_result r = support::wait(run);
    ASSERT_TRUE(carrying) << r.err;
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_FALSE(exists(f.root + "/.docgen/efun/add"));
    EXPECT_EQ(read_file(f.out), gentest::old_document);
}

// A worker that dies (the OOM killer, a kill) fails the run; nothing changes.
TEST(docgen_killed, AWorkerKilledFailsTheRun)
{
    root_fixture f;
    gentest::make_tree(f.tmp / "src", 1500, 3);
    const std::string before = listing(f.root);
    support::child run =
        gentest::start_docgen({"-j", "2", "-r", f.root, "-e", f.tmp / "src", f.out});
    const std::string children =
        "/proc/" + std::to_string(run.pid) + "/task/" + std::to_string(run.pid) + "/children";
    pid_t worker = 0;
    const bool building = support::wait_until(run, [&] {
        if (!exists(f.root + "/.docgen/efun/shared"))
            return false;
        worker = static_cast<pid_t>(std::atol(read_file(children).c_str()));
        return worker > 0;
    });
    if (building)
        kill(worker, SIGKILL);
    const support::run_result r = support::wait(run);
    ASSERT_TRUE(building) << "the run ended before it built: " << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "docgen: a worker ended by signal 9\ndocgen: nothing was changed\n");
    EXPECT_EQ(listing(f.root), before);
    EXPECT_EQ(read_file(f.out), gentest::old_document);
}

// A kill while the removers free the generation before last, several at
// once, leaves the live sections and the document as they were, and the
// next run removes what they left.
TEST(docgen_killed, WhileRemovingTheGenerationBeforeLast)
{
    for (int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE("signal " + std::to_string(sig));
        root_fixture f;
        gentest::make_tree(f.tmp / "src", 1500, 3);
        const std::vector<std::string> args = {"-j", "4", "-r", f.root, "-e", f.tmp / "src", f.out};
        // Two runs: the staging directory then holds a generation of 1,500 entry files.
        ASSERT_EQ(docgen(args).status, 0);
        ASSERT_EQ(docgen(args).status, 0);
        const std::string before = listing(f.root);
        const std::string doc = read_file(f.out);
        support::child run = gentest::start_docgen(args);
        const bool reached =
            support::wait_until(run, [&] { return exists(f.root + "/.docgen.old"); });
        kill(run.pid, sig);
        const support::run_result r = support::wait(run);
        ASSERT_TRUE(reached) << "the run ended before it removed: " << r.err;
        EXPECT_EQ(r.status, 128 + sig) << r.err;
        EXPECT_EQ(listing(f.root), before);
        EXPECT_EQ(read_file(f.out), doc);
        const support::run_result next = docgen(args);
        ASSERT_EQ(next.status, 0) << next.err;
        EXPECT_TRUE(gentest::no_stale_staging(f.root, f.out, before));
    }
}

TEST(docgen_tworuns, AtOnceEndWithOneWholeGeneration)
{
    root_fixture f;
    gentest::make_tree(f.tmp / "A", 150, 2, "A");
    gentest::make_tree(f.tmp / "B", 150, 2, "B");
    for (int round = 0; round < 3; ++round) {
        // Content of the live section, which each round replaces.
        const std::string stale = f.root + "/efun/stale" + std::to_string(round);
        support::write_file(stale, "replaced\n");
        support::child a = gentest::start_docgen(
            {"-j", "2", "-r", f.root, "-e", f.tmp / "A", "-l", f.tmp / "A", f.out});
        support::child b = gentest::start_docgen(
            {"-j", "2", "-r", f.root, "-e", f.tmp / "B", "-l", f.tmp / "B", f.out});
        const support::run_result ra = support::wait(a);
        const support::run_result rb = support::wait(b);
        EXPECT_EQ(ra.status, 0) << ra.err;
        EXPECT_EQ(rb.status, 0) << rb.err;
        EXPECT_EQ(ra.err + rb.err, "");
        const tally doc = count_sets(read_file(f.out));
        const std::size_t whole = 150 * 3 * 2;
        EXPECT_TRUE((doc.a == whole && doc.b == 0) || (doc.b == whole && doc.a == 0))
            << doc.a << " A, " << doc.b << " B";
        // The sections are the document's generation, and the staging
        // directory holds the other one, whole.
        const tally live = count_sets(listing(f.root));
        EXPECT_EQ(live.a, doc.a);
        EXPECT_EQ(live.b, doc.b);
        const tally replaced = count_sets(listing(f.root + "/.docgen"));
        EXPECT_EQ(replaced.a + replaced.b, whole);
        EXPECT_TRUE(replaced.a == 0 || replaced.b == 0);
        EXPECT_FALSE(exists(stale));
    }
}

// Two runs on two roots write one OUT_FILE at the same time. Each fills and
// renames a temporary document of its own: OUT_FILE is always the whole
// document of one root or the other, both succeed, and no temporary
// document is left.
TEST(docgen_tworuns, OnTwoRootsIntoOneDocumentNeverMix)
{
    support::temp_dir tmp;
    const std::string out = tmp / "doc.man";
    const std::size_t whole = 100 * 3 * 2;
    auto one_whole = [&] {
        const tally t = count_sets(read_file(out));
        return (t.a == whole && t.b == 0) || (t.b == whole && t.a == 0);
    };
    std::vector<std::string> args[2];
    for (int i = 0; i < 2; ++i) {
        const std::string set = i == 0 ? "A" : "B";
        const std::string root = tmp / ("root" + set);
        support::make_dir(root);
        gentest::make_tree(tmp / set, 100, 2, set);
        args[i] = {"-j", "2", "-r", root, "-e", tmp / set, "-l", tmp / set, out};
    }
    ASSERT_EQ(docgen(args[0]).status, 0);
    std::atomic<bool> done{false};
    std::atomic<std::size_t> mixed{0};
    std::thread reader([&] {
        while (!done)
            mixed += one_whole() ? 0 : 1;
    });
    for (int round = 0; round < 10; ++round) {
        support::child a = gentest::start_docgen(args[0]);
        support::child b = gentest::start_docgen(args[1]);
        const support::run_result ra = support::wait(a);
        const support::run_result rb = support::wait(b);
        EXPECT_EQ(ra.status, 0) << ra.err;
        EXPECT_EQ(rb.status, 0) << rb.err;
        EXPECT_TRUE(one_whole()) << "round " << round;
        EXPECT_FALSE(gentest::temporary_document_in(tmp.path()));
    }
    done = true;
    reader.join();
    EXPECT_EQ(mixed, 0u);
}

} // namespace
