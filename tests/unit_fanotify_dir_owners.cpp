// The owners of directories that the fanotify backend keeps by handle, for
// files gone by the time their records are read: kept until a record says
// the directory's attributes changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "backend/fanotify/dir_owners.h"
#include "backend/fanotify/fanotify_paths.h"
#include "common/fd.h"
#include "handle_key.h"
#include "temp_dir.h"

namespace {

using tst::handle_key;

// Two directories asked of in turn, one of them given away: each answer is
// the one remembered for its own directory until its change is told, and
// the owner of then after it.
TEST(DirOwners, EachDirectoryKeepsItsOwnerUntilItsChangeIsTold) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: opens by handle and gives a directory away";
    tst::TempDir dir;
    const UniqueFd mount(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(mount);
    HandlePaths handles;
    handles.set_mount_fd(mount.get());
    const std::string a = dir / "a", b = dir / "b";
    ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
    const std::string ka = handle_key(a), kb = handle_key(b);
    if (ka.empty() || kb.empty()) GTEST_SKIP() << "no file handles here: " << strerror(errno);

    DirOwners owners;
    DirOwners::Owner o;
    ASSERT_TRUE(owners.get(ka, a, handles, o));
    EXPECT_EQ(o.uid, 0u);
    ASSERT_EQ(chown(a.c_str(), 4242, 4343), 0);
    ASSERT_EQ(chown(b.c_str(), 4444, 4545), 0);
    ASSERT_TRUE(owners.get(ka, a, handles, o));
    EXPECT_EQ(o.uid, 0u);  // remembered: no record said it changed
    ASSERT_TRUE(owners.get(kb, b, handles, o));
    EXPECT_EQ(o.uid, 4444u);
    owners.changed(kb);
    ASSERT_TRUE(owners.get(ka, a, handles, o));
    EXPECT_EQ(o.uid, 0u);  // still remembered: another directory changed
    owners.changed(ka);
    ASSERT_TRUE(owners.get(ka, a, handles, o));
    EXPECT_EQ(o.uid, 4242u);
    EXPECT_EQ(o.gid, 4343u);
}

}  // namespace
