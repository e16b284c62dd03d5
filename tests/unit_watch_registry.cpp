// The watch registry: the tree of watched directories, and the C interface
// over the backend's registry.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backend/inotify/inotify.h"
#include "backend/inotify/inotify_monitor.h"
#include "backend/inotify/watch_registry.h"

namespace {

constexpr int none = WatchRegistry::none;

// ---------------------------------------------------------------- C interface

class PathForFd : public testing::Test {
protected:
    void SetUp() override { freePathForFd(); }
    void TearDown() override { freePathForFd(); }
};

TEST_F(PathForFd, LookupOfMinusOneAndOfUnregistered) {
    EXPECT_EQ(getPathForFd(-1), nullptr);
    const char *p = getPathForFd(7);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "");
    setPathForFd(7, "/w");
    EXPECT_STREQ(getPathForFd(7), "/w");
    EXPECT_STREQ(getPathForFd(8), "");
    EXPECT_EQ(getPathForFd(-1), nullptr);
}

TEST_F(PathForFd, FirstRegistrationWinsUntilInvalidated) {
    setPathForFd(5, "/first");
    setPathForFd(6, "/other");
    setPathForFd(5, "/second");
    EXPECT_STREQ(getPathForFd(5), "/first");
    EXPECT_TRUE(invalidPathForFd(5));
    EXPECT_STREQ(getPathForFd(5), "/second");
    EXPECT_STREQ(getPathForFd(6), "/other");
    EXPECT_TRUE(invalidPathForFd(5));
    EXPECT_STREQ(getPathForFd(5), "");
    EXPECT_FALSE(invalidPathForFd(5));
    EXPECT_STREQ(getPathForFd(6), "/other");
}

TEST_F(PathForFd, InvalidationOfMinusOneAndUnregistered) {
    setPathForFd(-1, "/failed-watch");  // a failed watch is still an entry
    EXPECT_EQ(inotify_monitor().registry().size(), 1u);
    EXPECT_FALSE(invalidPathForFd(-1));
    EXPECT_FALSE(invalidPathForFd(42));
    EXPECT_EQ(getPathForFd(-1), nullptr);
    EXPECT_EQ(inotify_monitor().registry().size(), 1u);
}

// Invalidation is a registry operation: the number is never closed as a
// descriptor.
TEST_F(PathForFd, InvalidationClosesNothing) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    setPathForFd(fd, "/w");
    EXPECT_TRUE(invalidPathForFd(fd));
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed";
    close(fd);
}

TEST_F(PathForFd, FreeEmptiesAndMayBeRepeated) {
    setPathForFd(1, "/a");
    setPathForFd(2, "/b");
    freePathForFd();
    EXPECT_EQ(inotify_monitor().registry().size(), 0u);
    EXPECT_STREQ(getPathForFd(1), "");
    EXPECT_STREQ(getPathForFd(2), "");
    EXPECT_EQ(getPathForFd(-1), nullptr);
    freePathForFd();
    EXPECT_EQ(inotify_monitor().registry().size(), 0u);
    setPathForFd(1, "/again");
    EXPECT_STREQ(getPathForFd(1), "/again");
}

// ---------------------------------------------------------------- the tree

TEST(WatchRegistryTree, PathsFromParentAndName) {
    WatchRegistry reg;
    const int root = reg.add(1, none, "/");
    const int etc = reg.add(2, root, "etc");
    const int ssh = reg.add(3, etc, "ssh");
    const int dot = reg.add(4, none, ".");
    const int a = reg.add(5, dot, "a");
    const int b = reg.add(6, a, "b");
    const int w = reg.add(7, none, "/tmp/w");
    const int sub = reg.add(8, w, "sub");

    EXPECT_EQ(reg.path(root), "/");
    EXPECT_EQ(reg.path(etc), "/etc");
    EXPECT_EQ(reg.path(ssh), "/etc/ssh");
    EXPECT_EQ(reg.path(dot), ".");
    EXPECT_EQ(reg.path(a), "./a");
    EXPECT_EQ(reg.path(b), "./a/b");
    EXPECT_EQ(reg.path(sub), "/tmp/w/sub");

    std::string out = "prefix:";
    reg.append_path(sub, out);
    EXPECT_EQ(out, "prefix:/tmp/w/sub");

    EXPECT_EQ(reg.node_of(3), ssh);
    EXPECT_EQ(reg.node_of(99), none);
    EXPECT_EQ(reg.node_of(-1), none);
    EXPECT_EQ(reg.child(etc, "ssh"), ssh);
    EXPECT_EQ(reg.child(etc, "sshd"), none);
    EXPECT_EQ(reg.child(root, "ssh"), none);
    EXPECT_EQ(reg.parent(ssh), etc);
    EXPECT_EQ(reg.wd(ssh), 3);
    EXPECT_EQ(reg.size(), 8u);
}

TEST(WatchRegistryTree, NodeWithoutAWatch) {
    WatchRegistry reg;
    const int w = reg.add(1, none, "/w");
    const int d = reg.add(-1, w, "d");
    EXPECT_EQ(reg.node_of(-1), none);
    EXPECT_EQ(reg.child(w, "d"), d);
    reg.set_wd(d, 9);
    EXPECT_EQ(reg.node_of(9), d);
    EXPECT_EQ(reg.path(reg.node_of(9)), "/w/d");
}

TEST(WatchRegistryTree, MoveCarriesEverythingBeneath) {
    WatchRegistry reg;
    const int t = reg.add(1, none, "/t");
    const int a = reg.add(2, t, "a");
    const int b = reg.add(3, a, "b");
    const int c = reg.add(4, b, "c");
    const int other = reg.add(5, t, "other");

    reg.move(a, t, "renamed");  // renamed in place
    EXPECT_EQ(reg.path(reg.node_of(3)), "/t/renamed/b");
    EXPECT_EQ(reg.path(c), "/t/renamed/b/c");
    EXPECT_EQ(reg.child(t, "a"), none);
    EXPECT_EQ(reg.child(t, "renamed"), a);

    reg.move(a, other, "moved");  // to another parent
    EXPECT_EQ(reg.path(c), "/t/other/moved/b/c");
    EXPECT_EQ(reg.child(t, "renamed"), none);
    EXPECT_EQ(reg.child(other, "moved"), a);
    EXPECT_EQ(reg.parent(a), other);
    EXPECT_EQ(reg.path(other), "/t/other");
    EXPECT_EQ(reg.size(), 5u);
}

TEST(WatchRegistryTree, RemoveSubtreeReportsEveryWatchBeneath) {
    WatchRegistry reg;
    const int t = reg.add(1, none, "/t");
    const int a = reg.add(2, t, "a");
    reg.add(3, a, "b");
    const int nowatch = reg.add(-1, a, "nowatch");
    reg.add(4, nowatch, "deep");
    const int keep = reg.add(5, t, "keep");

    std::vector<int> gone;
    reg.remove_subtree(a, [&](int wd) { gone.push_back(wd); });
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, (std::vector<int>{2, 3, 4}));
    for (int wd : {2, 3, 4}) EXPECT_EQ(reg.node_of(wd), none) << wd;
    EXPECT_EQ(reg.child(t, "a"), none);
    EXPECT_EQ(reg.node_of(5), keep);
    EXPECT_EQ(reg.path(keep), "/t/keep");
    EXPECT_EQ(reg.size(), 2u);

    // Freed nodes come back clean.
    const int fresh = reg.add(6, t, "fresh");
    const int under = reg.add(7, fresh, "x");
    EXPECT_EQ(reg.path(under), "/t/fresh/x");
    EXPECT_EQ(reg.child(fresh, "b"), none);
    EXPECT_EQ(reg.child(fresh, "x"), under);
    EXPECT_EQ(reg.node_of(7), under);
    EXPECT_EQ(reg.size(), 4u);
}

TEST(WatchRegistryTree, DuplicateWatchDescriptors) {
    WatchRegistry reg;
    const int first = reg.add(5, none, "/first");
    const int second = reg.add(5, none, "/second");
    const int third = reg.add(5, none, "/third");
    EXPECT_EQ(reg.node_of(5), first);

    // Removing a later registration leaves the first in place.
    reg.remove_subtree(second, [](int) {});
    EXPECT_EQ(reg.node_of(5), first);
    // Removing the first reveals the next one still registered.
    reg.remove_subtree(first, [](int) {});
    EXPECT_EQ(reg.node_of(5), third);
    EXPECT_TRUE(reg.invalidate(5));
    EXPECT_EQ(reg.node_of(5), none);
    EXPECT_FALSE(reg.invalidate(5));
}

TEST(WatchRegistryTree, InvalidatedDirectoryKeepsItsChildrensPaths) {
    WatchRegistry reg;
    const int t = reg.add(1, none, "/t");
    const int a = reg.add(2, t, "a");
    const int b = reg.add(3, a, "b");
    EXPECT_TRUE(reg.invalidate(2));
    EXPECT_EQ(reg.node_of(2), none);
    EXPECT_EQ(reg.node_of(3), b);
    EXPECT_EQ(reg.path(b), "/t/a/b");
    EXPECT_FALSE(reg.invalidate(2));
    EXPECT_FALSE(reg.invalidate(-1));
}

TEST(WatchRegistryTree, ClearForgetsEverything) {
    WatchRegistry reg;
    const int t = reg.add(1, none, "/t");
    reg.add(2, t, "a");
    reg.clear();
    EXPECT_EQ(reg.size(), 0u);
    EXPECT_EQ(reg.node_of(1), none);
    EXPECT_EQ(reg.node_of(2), none);
    const int n = reg.add(1, none, "/new");
    EXPECT_EQ(reg.path(reg.node_of(1)), "/new");
    EXPECT_EQ(reg.child(n, "a"), none);
}

}  // namespace
