// docgen run by root over a root that another user may write: what that
// user does in a section, in the staging directory or in the root itself,
// before or during root's run, never makes the run give that user root's
// rights, write outside the root, read a file for the user, or put the
// document into a file of the user's choice. The user is `nobody`, really
// unprivileged, beside root's run.
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gen_util.h"

namespace {

using gentest::docgen;
using gentest::nobody;
using gentest::root_fixture;
using support::exists;
using support::read_file;
using support::write_file;

// Seconds that a planting process of these tests keeps at it at most; the
// runs it races take a fraction of that.
constexpr int plant_seconds = 3;

bool before(std::chrono::steady_clock::time_point deadline)
{
    return std::chrono::steady_clock::now() < deadline;
}

#define SKIP_WITHOUT_NOBODY()                                                                      \
    do {                                                                                           \
        if (const std::string why = gentest::why_not_nobody(); !why.empty())                       \
            GTEST_SKIP() << why;                                                                   \
    } while (false)

// A set-user-ID or set-group-ID README (and one in a subdirectory) that the
// section's owner made, and one of root's: no copy of root's run gives its
// bit to another owner, nor makes a set-id file of root's.
TEST(docgen_security, NoSetIdBitGoesToAnotherOwner)
{
    SKIP_WITHOUT_NOBODY();
    root_fixture f;
    const std::string efun = f.root + "/efun";
    ASSERT_EQ(chown(efun.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown((efun + "/pictures").c_str(), nobody, nobody), 0);
    const support::run_result planted = gentest::as_nobody(
        "cd " + efun +
        " && rm -f README && printf '#!/bin/sh\\nid\\n' >README && chmod 6755 README &&"
        " cp README pictures/tool && chmod 4755 pictures/tool");
    ASSERT_EQ(planted.status, 0) << planted.err;
    // Root's own, where a hard link would put it: no new copy keeps its bits.
    write_file(f.root + "/lfun/README", "root's tool\n");
    support::set_mode(f.root + "/lfun/README", 06755);
    write_file(f.tmp / "a.c", gentest::described("add", "x"));
    const support::run_result r = docgen({"-r", f.root, "-e", f.tmp / "a.c", f.out});
    ASSERT_EQ(r.status, 0) << r.err;
    std::size_t seen = 0;
    for (const char *s : {"efun", "lfun"}) {
        for (const auto &e : std::filesystem::recursive_directory_iterator(f.root + "/" + s)) {
            struct stat st;
            ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
            ++seen;
            if ((st.st_mode & S_ISUID) != 0) {
                EXPECT_EQ(st.st_uid, nobody) << e.path() << " is set-user-ID";
            }
            if ((st.st_mode & S_ISGID) != 0 && !S_ISDIR(st.st_mode)) {
                EXPECT_EQ(st.st_gid, nobody) << e.path() << " is set-group-ID";
            }
        }
    }
    EXPECT_GT(seen, 4u);
    EXPECT_TRUE(exists(efun + "/README"));
}

// A run by a user who is not root, over a root of that user's holding
// set-id files of root's: the copies are the runner's, and none keeps a bit
// that would now give the runner's rights to whoever runs it.
TEST(docgen_security, NoSetIdBitIsKeptForTheRunnerOfACopy)
{
    SKIP_WITHOUT_NOBODY();
    root_fixture f;
    const std::string efun = f.root + "/efun", out = f.tmp / "out";
    support::make_dir(out);
    write_file(efun + "/pictures/tool", "root's tool\n");
    for (const std::string &path : {efun + "/README", efun + "/pictures/tool"})
        support::set_mode(path, 06755);
    for (const std::string &dir :
         {f.root, efun, efun + "/pictures", f.root + "/lfun", f.root + "/lfun/pictures", out})
        ASSERT_EQ(chown(dir.c_str(), nobody, nobody), 0);
    struct stat tool;
    ASSERT_EQ(lstat((efun + "/pictures/tool").c_str(), &tool), 0);
    write_file(f.tmp / "a.c", gentest::described("add", "x"));
    const support::run_result r =
        gentest::as_nobody(std::string(gentest::docgen_bin) + " -r " + f.root + " -e " +
                           (f.tmp / "a.c") + " " + out + "/doc.man");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string &path : {efun + "/README", efun + "/pictures/tool"}) {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        if (st.st_ino == tool.st_ino)
            continue; // linked, where fs.protected_hardlinks is 0: root's file itself
        EXPECT_EQ(st.st_uid, nobody) << path;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << path;
    }
    EXPECT_EQ(read_file(efun + "/README"), "about efun\n");
}

// The section's owner swaps README, as fast as it can during root's runs,
// with a set-user-ID file of root's below the section (what a hard link to
// one gives where fs.protected_hardlinks is 0): no copy ever has the owner
// of the one file and the bytes of the other.
TEST(docgen_security, NoCopyTakesTheModeOfAFileSwappedForIt)
{
    SKIP_WITHOUT_NOBODY();
    root_fixture f;
    const std::string efun = f.root + "/efun";
    ASSERT_EQ(chown(efun.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown((efun + "/pictures").c_str(), nobody, nobody), 0);
    const std::string readme = efun + "/README", tool = efun + "/pictures/tool";
    write_file(f.tmp / "a.c", gentest::described("add", "x"));
    gentest::nobody_process swapper([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (before(deadline))
            (void)renameat2(AT_FDCWD, readme.c_str(), AT_FDCWD, tool.c_str(), RENAME_EXCHANGE);
    });
    std::size_t copied = 0;
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Planted anew: a run keeps of the two what the names held when it carried them.
        write_file(f.tmp / "root_tool", "root's tool\n");
        support::set_mode(f.tmp / "root_tool", 04755);
        ASSERT_EQ(rename((f.tmp / "root_tool").c_str(), tool.c_str()), 0);
        write_file(f.tmp / "users", "the user's bytes\n");
        ASSERT_EQ(chown((f.tmp / "users").c_str(), nobody, nobody), 0);
        ASSERT_EQ(rename((f.tmp / "users").c_str(), readme.c_str()), 0);
        const support::run_result r = docgen({"-r", f.root, "-e", f.tmp / "a.c", f.out});
        EXPECT_NE(r.status, 128 + SIGSEGV) << r.err;
        for (const std::string &path : {readme, tool}) {
            // Owner, mode and bytes of one file: the names still change.
            const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
            struct stat st;
            char bytes[64];
            const ssize_t got = fd < 0 || fstat(fd, &st) != 0 ? -1 : read(fd, bytes, sizeof bytes);
            if (fd >= 0)
                close(fd);
            if (got < 0 || !S_ISREG(st.st_mode) || st.st_uid != 0)
                continue;
            ++copied;
            ASSERT_EQ(std::string(bytes, static_cast<std::size_t>(got)), "root's tool\n")
                << path << " is root's, mode " << std::oct << (st.st_mode & 07777);
        }
    }
    EXPECT_GT(copied, 0u) << "root's file was never seen in the section";
}

// A user who can write the sources puts a FIFO in place of one after the
// run has found it, while the run waits for the root's lock: the run fails
// on it, and does not wait for a writer (with the lock held, as every later
// run would wait for it).
TEST(docgen_security, ASourceSwappedForAFifoFailsTheRun)
{
    SKIP_WITHOUT_NOBODY();
    root_fixture f;
    const std::string src = f.tmp / "src", source = src + "/a.c";
    support::make_dir(src);
    write_file(source, gentest::described("add", "x"));
    ASSERT_EQ(chown(src.c_str(), nobody, nobody), 0);
    const int lock = open(f.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    support::child run = gentest::start_docgen({"-r", f.root, "-e", src, f.out});
    const bool waiting = support::wait_until(run, [&] { return support::holds_open(run, f.root); });
    const support::run_result swapped =
        gentest::as_nobody("rm " + source + " && mkfifo -m 0644 " + source);
    close(lock);
    ASSERT_TRUE(waiting);
    ASSERT_EQ(swapped.status, 0) << swapped.err;
    // Where the run waits on the FIFO, the source comes through it.
    int fifo = -1;
    (void)support::wait_until(
        run, [&] { return (fifo = open(source.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; });
    if (fifo >= 0) {
        const std::string text = gentest::described("add", "through the FIFO");
        const auto was = std::signal(SIGPIPE, SIG_IGN);
        (void)write(fifo, text.data(), text.size());
        close(fifo);
        std::signal(SIGPIPE, was);
    }
    const support::run_result r = support::wait(run);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(source + ": not a regular file\n"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(f.out), gentest::old_document);
}

// The staged sections are the runner's alone (mode 0700) while the workers
// write into them, whatever the live section's mode and owner; they get
// these only before the switch.
TEST(docgen_security, StagedSectionsAreTheRunnersAloneWhileWorkersWrite)
{
    root_fixture f;
    const std::string efun = f.root + "/efun";
    support::set_mode(efun, 0777);
    if (support::running_as_root()) {
        ASSERT_EQ(chown(efun.c_str(), nobody, nobody), 0);
    }
    gentest::make_tree(f.tmp / "src", 1500, 3);
    support::child run =
        gentest::start_docgen({"-j", "1", "-r", f.root, "-e", f.tmp / "src", f.out});
    struct stat st = {};
    bool seen = false;
    const bool building = support::wait_until(run, [&] {
        if (!exists(f.root + "/.docgen/efun/shared") ||
            stat((f.root + "/.docgen/efun").c_str(), &st) != 0)
            return false;
        // Still the staged one: the live section is not switched yet.
        seen = exists(efun + "/old_entry");
        return true;
    });
    const support::run_result r = support::wait(run);
    ASSERT_TRUE(building && seen) << "the run ended before it built: " << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    ASSERT_EQ(stat(efun.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
}

// The section's owner plants links to a file outside the root under the
// names of the coming entries in the staged sections, as fast as it can,
// while root's runs build them: the file never changes.
TEST(docgen_security, NoEntryIsWrittenThroughALinkPlantedInTheStaging)
{
    SKIP_WITHOUT_NOBODY();
    root_fixture f;
    for (const char *s : {"efun", "lfun"}) {
        ASSERT_EQ(chown((f.root + "/" + s).c_str(), nobody, nobody), 0);
        support::set_mode(f.root + "/" + s, 0777);
    }
    const std::string outside = f.tmp / "outside";
    write_file(outside, "root's own file\n");
    gentest::make_tree(f.tmp / "src", 400, 2);
    // The names written last: the planted links have the longest time to
    // come before their entries.
    std::vector<std::string> links;
    for (int i = 399; i >= 300; --i)
        for (const char *s : {"efun", "lfun"}) {
            char name[32];
            std::snprintf(name, sizeof name, "f%04d_1", i);
            links.push_back(f.root + "/.docgen/" + s + "/" + name);
        }
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        support::child run = gentest::start_docgen(
            {"-j", "2", "-r", f.root, "-e", f.tmp / "src", "-l", f.tmp / "src", f.out});
        support::run_result r;
        {
            gentest::nobody_process planter([&] {
                const auto deadline =
                    std::chrono::steady_clock::now() + std::chrono::seconds(plant_seconds);
                while (before(deadline))
                    for (const std::string &l : links)
                        (void)symlink(outside.c_str(), l.c_str());
            });
            r = support::wait(run);
        }
        EXPECT_NE(r.status, 128 + SIGSEGV) << r.err;
        ASSERT_EQ(read_file(outside), "root's own file\n") << r.err;
    }
}

// The root's owner moves the staging directory aside during root's runs and
// puts a forged one in its place, whose efun section links to a file that
// only root may read: no document ever holds that file's text.
TEST(docgen_security, NoDocumentComesFromAForgedStaging)
{
    SKIP_WITHOUT_NOBODY();
    root_fixture f;
    ASSERT_EQ(chown(f.root.c_str(), nobody, nobody), 0);
    const std::string secret = f.tmp / "secret";
    write_file(secret, "root's secret text\n");
    support::set_mode(secret, 0600);
    gentest::make_tree(f.tmp / "src", 400, 2);
    const std::string stage = f.root + "/.docgen";
    std::size_t forged = 0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        support::child run = gentest::start_docgen(
            {"-j", "2", "-r", f.root, "-e", f.tmp / "src", "-l", f.tmp / "src", f.out});
        support::run_result r;
        {
            gentest::nobody_process forger([&] {
                const auto deadline =
                    std::chrono::steady_clock::now() + std::chrono::seconds(plant_seconds);
                ino_t mine = 0;
                for (unsigned n = 0; before(deadline);) {
                    struct stat st;
                    if (lstat(stage.c_str(), &st) != 0 || st.st_ino == mine)
                        continue;
                    const std::string aside = f.root + "/aside." + std::to_string(n++);
                    if (rename(stage.c_str(), aside.c_str()) != 0 ||
                        mkdir(stage.c_str(), 0755) != 0 ||
                        mkdir((stage + "/efun").c_str(), 0755) != 0 ||
                        mkdir((stage + "/lfun").c_str(), 0755) != 0 ||
                        symlink(secret.c_str(), (stage + "/efun/stolen").c_str()) != 0 ||
                        lstat(stage.c_str(), &st) != 0)
                        continue;
                    mine = st.st_ino;
                }
            });
            r = support::wait(run);
        }
        forged += exists(f.root + "/aside.0") ? 1 : 0;
        for (const auto &e : std::filesystem::directory_iterator(f.root))
            if (e.path().filename().string().rfind("aside.", 0) == 0)
                support::remove_tree(e.path());
        EXPECT_NE(r.status, 128 + SIGSEGV) << r.err;
        const std::string doc = exists(f.out) ? read_file(f.out) : "";
        ASSERT_EQ(doc.find("root's secret text"), std::string::npos) << r.err;
    }
    EXPECT_GT(forged, 0u) << "the staging directory was never moved aside";
}

// The names that the next runs would give their temporary documents, for
// the pids that come next: the one of the next docgen is among them.
std::vector<std::string> next_temporary_names()
{
    long last = 0;
    std::istringstream(read_file("/proc/sys/kernel/ns_last_pid")) >> last;
    std::vector<std::string> names;
    for (long pid = last + 1; pid <= last + 300; ++pid)
        for (int n = 0; n < 2; ++n)
            names.push_back(".docgen-doc." + std::to_string(pid) + "." + std::to_string(n));
    return names;
}

// The temporary document is made by the run itself: a hard link planted at
// any name it could take beside OUT_FILE is not written through, and in a
// sticky shared directory a file that another user planted does not become
// the document.
TEST(docgen_security, TheTemporaryDocumentIsNoPlantedFile)
{
    root_fixture f;
    write_file(f.tmp / "a.c", gentest::described("add", "x"));
    {
        SCOPED_TRACE("a hard link beside OUT_FILE");
        const std::string kept = f.tmp / "kept";
        write_file(kept, "another file, linked\n");
        for (const std::string &name : next_temporary_names())
            ASSERT_EQ(link(kept.c_str(), (f.tmp / name).c_str()), 0) << name;
        const support::run_result r = docgen({"-r", f.root, "-e", f.tmp / "a.c", f.out});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(kept), "another file, linked\n");
        EXPECT_EQ(read_file(f.out).rfind(".SH   3 \"efuns\"\n.SH    4 \"add\"\n", 0), 0u);
    }
    if (const std::string why = gentest::why_not_nobody(); !why.empty())
        GTEST_SKIP() << why;
    SCOPED_TRACE("a file planted in a sticky shared directory");
    const std::string shared = f.tmp / "shared";
    support::make_dir(shared);
    support::set_mode(shared, 01777);
    const std::string out = shared + "/doc.man";
    std::string plant = "umask 0 && cd " + shared;
    for (const std::string &name : next_temporary_names())
        plant += " && : >" + name;
    const support::run_result planted = gentest::as_nobody(plant);
    ASSERT_EQ(planted.status, 0) << planted.err;
    const support::run_result r = docgen({"-r", f.root, "-e", f.tmp / "a.c", out});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(lstat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "0666 less the umask, 022";
    EXPECT_EQ(read_file(out), read_file(f.out));
}

} // namespace
