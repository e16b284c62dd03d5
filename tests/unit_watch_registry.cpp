// The watch registry: the tree of watched directories, alone and under the
// monitor.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "backend/inotify/inotify_monitor.h"
#include "backend/inotify/watch_registry.h"
#include "temp_dir.h"
#include "trawlet.h"

namespace {

constexpr int none = WatchRegistry::none;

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

// The kernel hands out a watch descriptor again for a directory watched
// anew; the latest registration knows where the directory is now, and it is
// the only one left.
TEST(WatchRegistryTree, WatchRegisteredAgainHasOneRegistration) {
    WatchRegistry reg;
    const int t = reg.add(1, none, "/t");
    const int old_leaf = reg.add(5, t, "old");
    const int new_leaf = reg.add(5, t, "new");
    EXPECT_EQ(reg.node_of(5), new_leaf);
    EXPECT_FALSE(reg.live(old_leaf)) << "a registration without a watch or children is released";
    EXPECT_EQ(reg.child(t, "old"), none);
    EXPECT_EQ(reg.size(), 2u);

    // An earlier node with children stays, without the watch, for their paths.
    const int inner = reg.add(6, t, "inner");
    const int below = reg.add(7, inner, "below");
    const int moved = reg.add(-1, t, "moved");
    reg.set_wd(moved, 6);
    EXPECT_EQ(reg.node_of(6), moved);
    EXPECT_EQ(reg.wd(inner), -1);
    EXPECT_EQ(reg.path(below), "/t/inner/below");
    EXPECT_EQ(reg.node_of(7), below);

    // Set again on its own node, a watch changes nothing; a node given
    // another watch gives up its first.
    reg.set_wd(moved, 6);
    EXPECT_EQ(reg.node_of(6), moved);
    reg.set_wd(moved, 8);
    EXPECT_EQ(reg.node_of(6), none);
    EXPECT_EQ(reg.node_of(8), moved);

    // Invalidation takes the one registration; nothing is left behind it.
    EXPECT_TRUE(reg.invalidate(5));
    EXPECT_EQ(reg.node_of(5), none);
    EXPECT_FALSE(reg.invalidate(5));
    EXPECT_EQ(reg.check(), "");
}

// A move that would put a directory beneath itself is refused, and leaves the
// registry as it was.
TEST(WatchRegistryTree, MoveBeneathItselfIsRefused) {
    WatchRegistry reg;
    const int t = reg.add(1, none, "/t");
    const int a = reg.add(2, t, "a");
    const int b = reg.add(3, a, "b");
    const int c = reg.add(4, b, "c");
    for (const int into : {a, b, c}) {
        EXPECT_FALSE(reg.move(a, into, "x")) << "into node " << into;
        EXPECT_EQ(reg.parent(a), t);
        EXPECT_EQ(reg.child(t, "a"), a);
        EXPECT_EQ(reg.path(c), "/t/a/b/c");
        EXPECT_EQ(reg.check(), "");
    }
    // Upwards and sideways are fine.
    EXPECT_TRUE(reg.move(c, t, "c"));
    EXPECT_TRUE(reg.move(a, c, "a"));
    EXPECT_EQ(reg.path(b), "/t/c/a/b");
    EXPECT_EQ(reg.check(), "");
}

// Each watch number 0..9 is on one live node at most, the one node_of finds,
// and every live node's path ends, with no more names than there are nodes.
void expect_rules_hold(const WatchRegistry &reg, std::vector<int> nodes) {
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    int holder[10];
    std::fill(std::begin(holder), std::end(holder), none);
    for (const int n : nodes) {
        if (!reg.live(n)) continue;
        ASSERT_LE(reg.path(n).size(), std::string("/root").size() + 2 * reg.size()) << "node " << n;
        const int wd = reg.wd(n);
        if (wd < 0) continue;
        ASSERT_EQ(holder[wd], none) << "wd " << wd << " on nodes " << holder[wd] << " and " << n;
        holder[wd] = n;
    }
    for (int wd = 0; wd < 10; ++wd) ASSERT_EQ(reg.node_of(wd), holder[wd]) << "wd " << wd;
}

// Random operations on a registry: few watch numbers and few names, so that
// numbers come again and moves meet their own subtrees often.
class RandomOperations {
public:
    explicit RandomOperations(unsigned seed) : rng_(seed) {}

    // One operation; false when a move went otherwise than the rule says.
    bool step() {
        const int wd = pick(10) - 1;  // -1 for a directory without a watch
        const int node = some_live();
        switch (pick(6)) {
            case 0: nodes_.push_back(reg_.add(wd, none, "/root")); break;
            case 1:
                if (node != none) nodes_.push_back(reg_.add(wd, node, name()));
                break;
            case 2:
                if (node != none) reg_.set_wd(node, wd);
                break;
            case 3: return move(node);
            case 4:
                if (node != none && pick(4) == 0) reg_.remove_subtree(node, [](int) {});
                break;
            default: reg_.invalidate(wd); break;
        }
        return true;
    }

    const WatchRegistry &registry() const { return reg_; }
    const std::vector<int> &nodes() const { return nodes_; }

private:
    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
    const char *name() { return std::array{"a", "b", "c", "d"}[static_cast<size_t>(pick(4))]; }
    int some_live() {
        for (int tries = 0; tries < 8 && !nodes_.empty(); ++tries) {
            const int n = nodes_[static_cast<size_t>(pick(static_cast<int>(nodes_.size())))];
            if (reg_.live(n)) return n;
        }
        return none;
    }
    // Refused exactly when the destination lies beneath the node.
    bool move(int node) {
        const int to = some_live();
        if (node == none || to == none) return true;
        const bool beneath = reg_.within(to, node);
        return reg_.move(node, to, name()) != beneath;
    }

    std::mt19937 rng_;
    WatchRegistry reg_;
    std::vector<int> nodes_;  // every node index handed out; some since released
};

// Any sequence of operations leaves a registry whose every path is built in
// bounded steps and whose every watch descriptor has one node.
TEST(WatchRegistryTree, AnySequenceKeepsTheRules) {
    RandomOperations ops(20240611);
    for (int step = 0; step < 20000; ++step) {
        ASSERT_TRUE(ops.step()) << "step " << step;
        ASSERT_EQ(ops.registry().check(), "") << "step " << step;
        if (step % 100 == 0) {
            ASSERT_NO_FATAL_FAILURE(expect_rules_hold(ops.registry(), ops.nodes())) << "step " << step;
        }
    }
    expect_rules_hold(ops.registry(), ops.nodes());
}

// The path the tree gives now, from the parents and names, built here.
std::string path_by_names(const WatchRegistry &reg, int node) {
    std::vector<int> chain;
    for (int n = node; n != none; n = reg.parent(n)) chain.push_back(n);
    std::string out = reg.name(chain.back());
    for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) {
        if (out != "/") out += '/';
        out += reg.name(*it);
    }
    return out;
}

// Paths are kept between calls: after any sequence of adds, moves, removals
// and releases (node numbers used again with other names), each live node's
// path is the one its parents and names give now.
TEST(WatchRegistryTree, KeptPathsAreThoseOfTheTreeNow) {
    RandomOperations ops(20261219);
    for (int step = 0; step < 4000; ++step) {
        ASSERT_TRUE(ops.step()) << "step " << step;
        for (const int n : ops.nodes()) {
            if (!ops.registry().live(n)) continue;
            ASSERT_EQ(ops.registry().path(n), path_by_names(ops.registry(), n))
                << "step " << step << " node " << n;
        }
    }
}

// A directory's path kept from before a move of one above it, or before its
// node was released and handed out again, is never given.
TEST(WatchRegistryTree, KeptPathFollowsMovesAboveAndReuse) {
    WatchRegistry reg;
    const int t = reg.add(1, none, "/t");
    const int a = reg.add(2, t, "a");
    const int b = reg.add(3, a, "b");
    const int c = reg.add(4, b, "c");
    EXPECT_EQ(reg.path(c), "/t/a/b/c");
    ASSERT_TRUE(reg.move(a, t, "z"));
    EXPECT_EQ(reg.path(c), "/t/z/b/c");
    std::string out = "x";
    reg.append_path(c, out);
    EXPECT_EQ(out, "x/t/z/b/c");
    reg.remove_subtree(c, [](int) {});
    const int d = reg.add(5, t, "d");  // may be c's number again
    EXPECT_EQ(reg.path(d), "/t/d");
    EXPECT_EQ(reg.path(b), "/t/z/b");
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

// ---------------------------------------------------------------- under the monitor

// The monitor's handling of notifications keeps the registry a tree. Its
// stream is not open here, so every watch it removes fails to go, as one the
// kernel has already removed does.
class RegistryUnderHandle : public testing::Test {
protected:
    void SetUp() override {
        fm.root = dir.path().c_str();
        top = reg().add(1, none, dir.path());
    }
    WatchRegistry &reg() { return mon.registry(); }
    void feed(int wd, uint32_t mask, std::string_view name, uint32_t cookie = 0) {
        alignas(inotify_event) char buf[sizeof(inotify_event) + 32] = {};
        inotify_event header{};
        header.wd = wd;
        header.mask = mask;
        header.cookie = cookie;
        header.len = name.empty() ? 0 : 32;
        memcpy(buf, &header, sizeof header);
        memcpy(buf + sizeof header, name.data(), name.size());
        mon.handle(&fm, reinterpret_cast<const inotify_event *>(buf),
                   [](FileMonitor *, FileMonitorEvent *) { return true; });
    }

    tst::TempDir dir;
    InotifyMonitor mon;
    FileMonitor fm{};
    int top = none;
};

// A directory moved out of the tree, read late: what follows from inside it
// adds nothing to the registry, even when its watch was already gone.
TEST_F(RegistryUnderHandle, NothingIsAddedBeneathADirectoryThatLeft) {
    const int a = reg().add(2, top, "a");
    reg().add(3, a, "c");
    feed(1, IN_MOVED_FROM | IN_ISDIR, "a", 7);
    feed(2, IN_CREATE | IN_ISDIR, "b");  // no moved-to: a left before this
    mon.catch_up(&fm, [](FileMonitor *, FileMonitorEvent *) { return true; });
    EXPECT_EQ(reg().check(), "");
    EXPECT_EQ(reg().child(top, "a"), none);
    EXPECT_EQ(reg().size(), 1u);
}

// The kernel says a moved into a directory the registry has beneath a: the
// registry's picture is out of date. The move is refused, a's part of it
// dropped, and the destination watched anew from its path.
TEST_F(RegistryUnderHandle, MoveBeneathItselfIsRepaired) {
    ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "a/c").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "a/c/x").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "a/c/x/y").c_str(), 0755), 0);
    const int a = reg().add(2, top, "a");
    reg().add(3, a, "c");
    testing::internal::CaptureStderr();
    feed(1, IN_MOVED_FROM | IN_ISDIR, "a", 9);
    feed(3, IN_MOVED_TO | IN_ISDIR, "x", 9);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reg().check(), "");
    EXPECT_EQ(reg().child(top, "a"), none);
    EXPECT_EQ(reg().node_of(3), none);
    EXPECT_EQ(reg().size(), 3u) << "the top, and x and y watched anew";
    EXPECT_NE(err.find("watched anew"), std::string::npos) << err;
}

}  // namespace
