// The lock that keeps a section whole for docbind: held, shared, for as long
// as the section is read; waited for while a remover holds it; and the
// section that the path names once it is had is the one read.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace bindtest {
namespace {

using support::read_file;

class docbind_lock : public docbind_fixture {};

// Whether a lock of `how` on dir can be had without waiting.
bool lockable(const std::string &dir, int how)
{
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        support::die(dir);
    const bool had = flock(fd, how | LOCK_NB) == 0;
    close(fd);
    return had;
}

// Whether /proc/locks shows a flock of pid waiting.
bool waits_for_lock(pid_t pid)
{
    std::ifstream locks("/proc/locks");
    const std::string wanted = "-> FLOCK  ADVISORY  READ " + std::to_string(pid) + " ";
    for (std::string line; std::getline(locks, line);)
        if (line.find(wanted) != std::string::npos)
            return true;
    return false;
}

TEST_F(docbind_lock, SectionBeingReadIsHeldSharedAndTheNextIsNotYetHeld)
{
    // The document is a FIFO that the test reads only once docbind is
    // blocked in writing the efun section's one large entry.
    const std::string big(1 << 20, 'b');
    put(efun + "/big", big);
    put(lfun + "/gamma", "gamma entry\n");
    ASSERT_EQ(mkfifo(out.c_str(), 0644), 0) << std::strerror(errno);
    const int rd = open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(rd, 0) << std::strerror(errno);
    support::child c = support::start({DOCBIND_BIN, out});
    ASSERT_TRUE(support::wait_until(c, [&] { return support::blocked_writing(c, out, rd); }))
        << "docbind did not block on its document";

    // A remover's exclusive lock is refused; other readers share it.
    EXPECT_FALSE(lockable(efun, LOCK_EX));
    EXPECT_TRUE(lockable(efun, LOCK_SH));
    EXPECT_TRUE(lockable(lfun, LOCK_EX));

    std::string doc;
    char buf[65536];
    ASSERT_EQ(fcntl(rd, F_SETFL, O_RDONLY), 0);
    for (ssize_t n; (n = read(rd, buf, sizeof buf)) > 0;)
        doc.append(buf, static_cast<std::size_t>(n));
    close(rd);
    auto r = support::wait(c);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(doc, document({{"big", big}}, {{"gamma", "gamma entry\n"}})));
    // Released at the end.
    EXPECT_TRUE(lockable(efun, LOCK_EX));
}

// A remover holds the section's exclusive lock while docbind waits for its
// shared one, and meanwhile the section is moved away or removed, and a new
// one takes its path: docbind reads the new one, whole.
TEST_F(docbind_lock, SectionRemovedOrMovedWhileWaitingIsLookedUpAgain)
{
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "removed" : "moved away");
        fresh_tree();
        put(efun + "/old_entry", "of the old section\n");
        put(lfun + "/gamma", "gamma entry\n");
        const int held = open(efun.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(held, 0) << std::strerror(errno);
        ASSERT_EQ(flock(held, LOCK_EX), 0) << std::strerror(errno);
        support::child c = support::start({DOCBIND_BIN, out});
        ASSERT_TRUE(support::wait_until(c, [&] { return waits_for_lock(c.pid); }))
            << "docbind did not wait for the lock";

        const std::string gone = root + "/efun.gone";
        ASSERT_EQ(rename(efun.c_str(), gone.c_str()), 0) << std::strerror(errno);
        if (removed)
            support::remove_tree(gone);
        support::make_dir(efun);
        put(efun + "/new_entry", "of the new section\n");
        close(held);
        auto r = support::wait(c);

        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(same_bytes(read_file(out), document({{"new_entry", "of the new section\n"}},
                                                        {{"gamma", "gamma entry\n"}})));
        if (!removed)
            support::remove_tree(gone);
    }
}

} // namespace
} // namespace bindtest
