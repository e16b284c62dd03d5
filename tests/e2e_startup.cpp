// Directories made while the start-up walk is under way are watched all the
// same: in the root, and deeper in the tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run.h"

using namespace e2e;

namespace {

namespace fs = std::filesystem;

size_t directories_in(const std::string &root) {
    size_t n = 1;
    for (const auto &e : fs::recursive_directory_iterator(root))
        if (e.is_directory() && !e.is_symlink()) ++n;
    return n;
}

TEST(StartupWalk, DirectoriesMadeDuringItAreWatched) {
    TempDir dir;
    // Wide and a little deep: the walk takes a while.
    constexpr int outer = 100, inner = 100;
    for (int i = 0; i < outer; ++i) {
        const std::string a = dir / numbered("d", i);
        ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
        for (int j = 0; j < inner; ++j) ASSERT_EQ(mkdir((a + "/" + std::to_string(j)).c_str(), 0755), 0);
    }
    const size_t before = directories_in(dir.path());
    Monitor m({"-n", dir.path()});
    // Make directories while the walk runs: in the root, and in directories
    // listed already or not yet.
    std::vector<std::string> made;
    // (Reading the watch count slows the walk: it is read now and then.)
    for (int k = 0; k < 400 && (k % 25 != 0 || m.watches() < before); ++k) {
        const std::string in_root = dir / numbered("new", k);
        const std::string deeper = dir / numbered("d", k % outer) + '/' + numbered("new", k);
        for (const std::string &p : {in_root, deeper})
            if (mkdir(p.c_str(), 0755) == 0) made.push_back(p);
    }
    ASSERT_FALSE(made.empty());
    // Counted, not listed: a listing of the watched tree would flood the
    // monitor's queue with the opens and closes of every directory.
    const size_t all = before + made.size();
    ASSERT_TRUE(m.wait_watches(all, 60s)) << m.watches() << " of " << all << " watches; stderr: " << m.err();
    // Every one of them is watched under its path: a file written in each
    // is reported.
    // Reports come in the order of the writes; a marker in the root, which
    // is watched from the first, closes them.
    // The report is read as it comes, so that the monitor never waits on
    // a full pipe while its queue fills.
    for (size_t i = 0; i < made.size(); ++i) {
        write_file(made[i] + "/late", "x");
        if (i % 50 == 0) m.settle(1ms, 1ms);
    }
    write_file(dir / "marker", "x");
    ASSERT_TRUE(m.wait_out("FSE_CLOSE_WRITABLE\t0\t\"\"\t" + dir / "marker\n", 20s))
        << m.err() << lines(m.out()).size() << " lines, the last: " << lines(m.out()).back();
    for (const std::string &p : made)
        EXPECT_NE(m.out().find("FSE_CLOSE_WRITABLE\t0\t\"\"\t" + p + "/late\n"), std::string::npos)
            << p << " is not watched; stderr: " << m.err();
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(m.watches(), 0u);
    EXPECT_EQ(o.err, "");
}

}  // namespace
