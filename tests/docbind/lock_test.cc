// The lock that keeps a section whole for docbind: held, shared, for as long
// as the section is read; a section that a docgen claimed before the lock
// was had is looked up again; no other program's lock is waited for.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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

// A docgen claims the section between docbind's open and its lock: the
// section moves away under an exclusive lock (and is removed, in one row),
// and a new one takes its path. docbind reads the new one, whole, at once.
TEST_F(docbind_lock, SectionClaimedBeforeTheLockIsLookedUpAgain)
{
    for (const char *marker : {"claimed_meanwhile", "removed_meanwhile"}) {
        SCOPED_TRACE(marker);
        fresh_tree();
        put(efun + "/old_entry", "of the old section\n");
        put(efun + "/" + marker, "");
        put(lfun + "/gamma", "gamma entry\n");

        support::run_result r;
        {
            support::preload_scope shim(FAULT_SHIM);
            r = bind(out);
        }

        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(same_bytes(read_file(out), document({{"new_entry", "of the new section\n"}},
                                                        {{"gamma", "gamma entry\n"}})));
    }
}

// An exclusive lock that some other program holds on a live section is not
// waited for: no docgen removes a live section.
TEST_F(docbind_lock, OtherProgramsExclusiveLockIsNotWaitedFor)
{
    put(efun + "/alpha", "alpha entry\n");
    put(lfun + "/gamma", "gamma entry\n");
    const int held = open(efun.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0) << std::strerror(errno);
    ASSERT_EQ(flock(held, LOCK_EX), 0) << std::strerror(errno);

    auto r = bind(out);
    close(held);

    ASSERT_NE(r.status, support::killed_by_timeout) << "docbind waited for the lock";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(read_file(out),
                           document({{"alpha", "alpha entry\n"}}, {{"gamma", "gamma entry\n"}})));
}

} // namespace
} // namespace bindtest
