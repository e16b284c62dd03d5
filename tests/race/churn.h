// The churn of watches: a subtree made, renamed and moved out of the tree and
// back many times over, with directories made and removed all the while,
// and then, at rest, the inotify monitor's watches counted against the
// directories of the tree. A watch left on a directory that is no longer in
// the tree (one that left with the subtree and stayed out) is a stale watch;
// a directory with none is blind.
//
// The tree: root/p1 and root/p2, and the subtree S (s, s/a, s/a/b, s/c) in
// one of them. Operations, drawn in a seeded order from what is left of
// each count:
//   pair    mkdir D/n; rmdir D/n (half the time with a directory made and
//           removed inside it), D any directory of the tree;
//   rename  S moved to the other parent under a new name, a third of the
//           time right after a directory was made in it;
//   trip    S moved to out/ and back to either parent under a new name, a
//           third of the time with a directory made in it while it is out;
//           every tenth trip, a directory of S made in the tree just before
//           stays out (moved to out/ on its own while S is there).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "checker.h"

namespace race {

struct ChurnOptions {
    std::string binary;
    std::string user;  // the monitor's ("" for the harness's own)
    uint64_t seed = 1;
    size_t pairs = 50000;
    size_t renames = 3000;
    size_t trips = 1000;
    std::chrono::milliseconds sync_limit{60000};
};

struct ChurnReport {
    std::vector<Fault> faults;
    size_t watches = 0;
    size_t dirs = 0;      // in the tree at rest
    size_t left_out = 0;  // directories that stayed out of the tree
    size_t lines = 0;     // report lines
    double seconds = 0;
    std::string err;  // the monitor's standard error
};

ChurnReport run_churn(const ChurnOptions &options);

}  // namespace race
