// docgen's removal of a generation, in-process: trees of any depth, links
// and mounts below a generation, and generations that a reader holds.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "docgen.h"
#include "support.h"

// What remove.cc reports, kept for the tests to read.
std::string reports;

void complain(const char *format, ...)
{
    char line[8192];
    std::va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    reports += std::string("docgen: ") + line + "\n";
}

namespace {

using support::exists;
using support::read_file;
using support::write_file;

constexpr uid_t nobody = 65534;

struct fd_guard {
    int fd;
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
};

int open_dir(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        support::die(path);
    return fd;
}

// The names in a directory, "." and ".." left out.
std::vector<std::string> names(const std::string &dir)
{
    std::vector<std::string> found;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return found;
    while (const dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            found.emplace_back(e->d_name);
    closedir(d);
    return found;
}

// A chain of `depth` directories named "d" under dir/name, with a file at
// each hundredth level, made through descriptors: the paths outgrow PATH_MAX.
void make_chain(const std::string &dir, const char *name, int depth)
{
    support::make_dir(dir + "/" + name);
    int fd = open_dir(dir + "/" + name);
    for (int level = 0; level < depth; ++level) {
        if (level % 100 == 0) {
            const int file = openat(fd, "entry", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (file < 0 || close(file) != 0)
                support::die("entry");
        }
        if (mkdirat(fd, "d", 0755) != 0)
            support::die("mkdirat");
        const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        if (next < 0)
            support::die("openat");
        fd = next;
    }
    close(fd);
}

class removal : public ::testing::Test {
protected:
    void SetUp() override
    {
        reports.clear();
        support::make_dir(root);
        support::make_dir(outside);
    }
    // A generation with both sections, an entry in each and a subdirectory.
    void make_generation(const std::string &name)
    {
        const std::string gen = root + "/" + name;
        support::make_dir(gen);
        for (const char *s : {"/efun", "/lfun"}) {
            support::make_dir(gen + s);
            write_file(gen + s + "/alpha", "alpha entry\n");
            support::make_dir(gen + s + "/sub");
            write_file(gen + s + "/sub/kept", "kept\n");
        }
    }

    support::temp_dir tmp;
    const std::string root = tmp / "root";
    const std::string outside = tmp / "outside";
};

TEST_F(removal, ChainOfAnyDepthIsRemoved)
{
    for (int depth : {1000, 100000}) {
        SCOPED_TRACE(depth);
        make_chain(root, ".docgen.old", depth);
        fd_guard r{open_dir(root)};

        EXPECT_TRUE(remove_tree(r.fd, ".docgen.old"));

        EXPECT_EQ(reports, "");
        EXPECT_FALSE(exists(root + "/.docgen.old"));
    }
}

TEST_F(removal, LinksAreRemovedNeverFollowed)
{
    make_generation(".docgen.old");
    write_file(outside + "/file", "outside\n");
    support::make_dir(outside + "/dir");
    write_file(outside + "/dir/inner", "inner\n");
    support::symlink_to(outside + "/file", root + "/.docgen.old/efun/to_file");
    support::symlink_to(outside + "/dir", root + "/.docgen.old/efun/to_dir");
    support::symlink_to(outside + "/dir", root + "/.docgen.old/lfun/sub/deeper");
    // A link in place of the tree itself is the one thing removed.
    support::symlink_to(outside + "/dir", root + "/link_top");
    fd_guard r{open_dir(root)};

    remove_share(r.fd, ".docgen.old", 0, 1);
    EXPECT_TRUE(remove_tree(r.fd, ".docgen.old"));
    EXPECT_TRUE(remove_tree(r.fd, "link_top"));

    EXPECT_EQ(reports, "");
    EXPECT_FALSE(exists(root + "/.docgen.old"));
    EXPECT_FALSE(exists(root + "/link_top"));
    EXPECT_EQ(read_file(outside + "/file"), "outside\n");
    EXPECT_EQ(read_file(outside + "/dir/inner"), "inner\n");
}

// Runs `body` in a child as user 65534 without privileges, and returns its
// exit status; what it reports comes back in *told.
int as_nobody(const std::function<bool()> &body, std::string *told, bool new_mounts = false,
              const std::function<bool()> &mount_first = {})
{
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        support::die("pipe2");
    const pid_t pid = fork();
    if (pid < 0)
        support::die("fork");
    if (pid == 0) {
        close(pipe_fds[0]);
        reports.clear();
        // A mount namespace of its own, whose mounts go with it.
        if (new_mounts && (unshare(CLONE_NEWNS) != 0 ||
                           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
            _exit(77);
        if (mount_first && !mount_first())
            _exit(77);
        if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
            setresuid(nobody, nobody, nobody) != 0)
            _exit(78);
        const bool ok = body();
        if (write(pipe_fds[1], reports.data(), reports.size()) < 0)
            _exit(79);
        _exit(ok ? 0 : 1);
    }
    close(pipe_fds[1]);
    char buf[4096];
    ssize_t n;
    told->clear();
    while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0)
        told->append(buf, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    int st;
    if (waitpid(pid, &st, 0) != pid)
        support::die("waitpid");
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

void chown_tree(const std::string &path)
{
    if (lchown(path.c_str(), nobody, nobody) != 0)
        support::die(path);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        for (const auto &name : names(path))
            chown_tree(path + "/" + name);
}

// Directories that the runner made without the rights to empty them are
// opened up for their removal.
TEST_F(removal, DirectoriesWithoutRightsAreOpenedUp)
{
    if (!support::running_as_root())
        GTEST_SKIP() << "runs the removal as another user, which needs root";
    make_generation(".docgen.old");
    support::make_dir(root + "/.docgen.old/efun/sub/closed");
    write_file(root + "/.docgen.old/efun/sub/closed/x", "x\n");
    chown_tree(root);
    support::set_mode(root + "/.docgen.old/efun/sub/closed", 0400);
    support::set_mode(root + "/.docgen.old/efun/sub", 0500);
    support::set_mode(root + "/.docgen.old/lfun", 0555);
    fd_guard r{open_dir(root)};
    std::string told;

    const int status = as_nobody([&] { return remove_tree(r.fd, ".docgen.old"); }, &told);

    EXPECT_EQ(status, 0) << told;
    EXPECT_EQ(told, "");
    EXPECT_FALSE(exists(root + "/.docgen.old"));
}

// A bind mount of the same file system below a generation: the removal
// stops there, and neither the files nor the mode of the mounted directory
// change. The remover runs as the tree's owner, who would have to open the
// mounted directory up to empty it.
TEST_F(removal, BindMountBelowAGenerationKeepsItsFilesAndMode)
{
    if (!support::running_as_root())
        GTEST_SKIP() << "mounting needs root";
    struct row {
        const char *what;
        std::string at; // below root
        bool file;      // a file mounted over a file
    };
    const std::vector<row> rows = {
        {"a directory deep in a section", "/.docgen.old/efun/sub/shared", false},
        {"a section itself", "/.docgen.old/efun", false},
        {"the generation itself", "/.docgen.old", false},
        {"a file over an entry file", "/.docgen.old/efun/alpha", true},
    };
    for (const auto &c : rows) {
        SCOPED_TRACE(c.what);
        support::remove_tree(root);
        support::remove_tree(outside);
        support::make_dir(root);
        make_generation(".docgen.old");
        const std::string source = c.file ? outside + "/shared_file" : outside + "/shared";
        support::make_dir(outside);
        if (c.file) {
            write_file(source, "shared file\n");
        } else {
            support::make_dir(source);
            write_file(source + "/one", "one\n");
            support::make_dir(source + "/deeper");
            write_file(source + "/deeper/two", "two\n");
        }
        const std::string at = root + c.at;
        if (!c.file && !exists(at))
            support::make_dir(at);
        chown_tree(root);
        chown_tree(outside);
        if (!c.file)
            support::set_mode(source, 0500);
        std::string told;

        // The root is opened in the child's namespace, after the mount:
        // a descriptor from before it leads through the mounts of the old one.
        const int status = as_nobody(
            [&] {
                fd_guard r{open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                remove_share(r.fd, ".docgen.old", 0, 1);
                return r.fd >= 0 && remove_tree(r.fd, ".docgen.old");
            },
            &told, true,
            [&] { return mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0; });
        if (status == 77)
            GTEST_SKIP() << "no mount namespace or bind mount here";

        EXPECT_EQ(status, 1) << told;
        EXPECT_NE(told.find(": a mount point; docgen removes nothing on another file system\n"),
                  std::string::npos)
            << told;
        if (c.file) {
            EXPECT_EQ(read_file(source), "shared file\n");
        } else {
            EXPECT_EQ(read_file(source + "/one"), "one\n");
            EXPECT_EQ(read_file(source + "/deeper/two"), "two\n");
            struct stat st;
            ASSERT_EQ(stat(source.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0500u);
        }
    }
}

// Whether another open file description can take a lock of `how` on dir
// without waiting.
bool lockable(const std::string &dir, int how)
{
    fd_guard fd{open_dir(dir)};
    return flock(fd.fd, how | LOCK_NB) == 0;
}

TEST_F(removal, ClaimWithoutReadersKeepsTheLocksUntilReleased)
{
    make_generation(".docgen.old");
    fd_guard r{open_dir(root)};
    generation_claim claim;

    ASSERT_TRUE(claim_generation(r.fd, ".docgen.old", &claim));

    EXPECT_TRUE(claim.removable);
    EXPECT_FALSE(lockable(root + "/.docgen.old/efun", LOCK_SH));
    EXPECT_FALSE(lockable(root + "/.docgen.old/lfun", LOCK_SH));
    release_generation(&claim);
    EXPECT_EQ(claim.fd[0], -1);
    EXPECT_TRUE(lockable(root + "/.docgen.old/efun", LOCK_SH));
    EXPECT_EQ(reports, "");

    // Nothing there: nothing to remove.
    ASSERT_TRUE(remove_tree(r.fd, ".docgen.old"));
    ASSERT_TRUE(claim_generation(r.fd, ".docgen.old", &claim));
    EXPECT_FALSE(claim.removable);
    EXPECT_EQ(claim.fd[0], -1);
    EXPECT_EQ(claim.fd[1], -1);
}

// A reader's shared lock on one section moves the whole generation aside;
// the reader still reads every entry; a later sweep removes it only once
// the reader has gone.
TEST_F(removal, HeldGenerationGoesAsideUntilItsReaderHasGone)
{
    for (int s = 0; s < sections; ++s) {
        SCOPED_TRACE(section_name[s]);
        support::remove_tree(root);
        support::make_dir(root);
        make_generation(".docgen.old");
        fd_guard reader{open_dir(root + "/.docgen.old/" + section_name[s])};
        ASSERT_EQ(flock(reader.fd, LOCK_SH), 0);
        fd_guard r{open_dir(root)};
        generation_claim claim;

        ASSERT_TRUE(claim_generation(r.fd, ".docgen.old", &claim)) << reports;

        EXPECT_FALSE(claim.removable);
        EXPECT_EQ(claim.fd[0], -1);
        EXPECT_EQ(claim.fd[1], -1);
        EXPECT_FALSE(exists(root + "/.docgen.old"));
        const auto held = names(root + "/" + held_dir);
        ASSERT_EQ(held.size(), 1u);
        const std::string aside = root + "/" + held_dir + "/" + held[0];
        EXPECT_EQ(read_file(aside + "/efun/alpha"), "alpha entry\n");
        EXPECT_EQ(read_file(aside + "/lfun/sub/kept"), "kept\n");
        struct stat st;
        ASSERT_EQ(fstat(reader.fd, &st), 0);
        EXPECT_GT(st.st_nlink, 0u);

        // A second generation held at once gets a name of its own.
        make_generation(".docgen.old");
        fd_guard second{open_dir(root + "/.docgen.old/efun")};
        ASSERT_EQ(flock(second.fd, LOCK_SH), 0);
        ASSERT_TRUE(claim_generation(r.fd, ".docgen.old", &claim)) << reports;
        EXPECT_EQ(names(root + "/" + held_dir).size(), 2u);

        EXPECT_TRUE(sweep_held(r.fd));
        EXPECT_EQ(names(root + "/" + held_dir).size(), 2u);
        close(second.fd);
        second.fd = -1;
        EXPECT_TRUE(sweep_held(r.fd));
        EXPECT_EQ(names(root + "/" + held_dir), held);
        close(reader.fd);
        reader.fd = -1;
        EXPECT_TRUE(sweep_held(r.fd));
        EXPECT_EQ(names(root + "/" + held_dir).size(), 0u);
        EXPECT_EQ(reports, "");
    }
}

// The place for held generations is made by the run, never reached
// through a link: a link planted there fails the claim and leads nowhere.
TEST_F(removal, HeldPlaceThatIsALinkIsRefused)
{
    make_generation(".docgen.old");
    support::symlink_to(outside, root + "/" + held_dir);
    fd_guard reader{open_dir(root + "/.docgen.old/efun")};
    ASSERT_EQ(flock(reader.fd, LOCK_SH), 0);
    fd_guard r{open_dir(root)};
    generation_claim claim;

    EXPECT_FALSE(claim_generation(r.fd, ".docgen.old", &claim));

    EXPECT_NE(reports, "");
    EXPECT_TRUE(names(outside).empty());
    EXPECT_TRUE(exists(root + "/.docgen.old/efun/alpha"));
    EXPECT_FALSE(sweep_held(r.fd));
    EXPECT_TRUE(names(outside).empty());
}

} // namespace
