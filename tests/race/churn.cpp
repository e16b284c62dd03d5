/*
 * Churns a directory tree with plain system calls while a monitor process watches it, then brings
 * both to rest and compares the monitor's inotify watches with the directories on disk. The tree
 * is laid out first, and the churn waits for the monitor to have watches for it. A worker thread
 * then performs the operations while the calling thread keeps reading the monitor's output. The
 * two threads share the stop and done flags; the churn's own results are read after the join. A
 * marker file made last shows that the monitor has caught up, and the count follows once it is
 * idle.
 */
#include "churn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

#include "monitor_process.h"
#include "runner.h"

namespace race {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The operations, done with plain system calls; paths relative to root/.
class Churn {
public:
    // The same seed and counts give the same sequence of operations, unless stop cuts it short.
    Churn(const std::string &base, const ChurnOptions &o) : base_(base), o_(o), rng_(o.seed) {}

    // Parents come before their children, since mkdir makes one level at a time. subdirs_ must
    // then match what stands in S.
    void lay_out() {
        for (const char *d : {"root", "out", "root/p1", "root/p2"}) make(d);
        for (const char *d : {"s", "s/a", "s/a/b", "s/c"}) make(std::string("root/p1/") + d);
        subdirs_ = {"a", "a/b", "c"};
    }

    // Each draw is weighted by what is left of each count. With 50000 pairs, 3000 renames and 1000
    // trips, r runs from 0 to 53999: below 50000 is a pair, 50000 to 52999 a rename, the rest a
    // trip. A count at zero has an empty range and is not drawn again.
    void run(const std::atomic<bool> &stop) {
        size_t pairs = o_.pairs, renames = o_.renames, trips = o_.trips;
        while (!stop && pairs + renames + trips > 0) {
            const size_t r = below(pairs + renames + trips);
            if (r < pairs) {
                --pairs;
                pair();
            } else if (r < pairs + renames) {
                --renames;
                rename_subtree();
            } else {
                --trips;
                trip();
            }
        }
    }

    size_t left_out() const { return left_; }
    const std::string &failed() const { return failed_; }

private:
    // n must be at least 1: with 0, n - 1 would wrap around to the largest size_t.
    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    // One counter serves all prefixes (n1, s2, e3), so a name is not used twice in a run and no
    // rename lands on an existing directory.
    std::string fresh(const char *prefix) { return prefix + std::to_string(++names_); }
    std::string abs(const std::string &rel) const { return base_ + "/" + rel; }

    void make(const std::string &rel) { check(mkdir(abs(rel).c_str(), 0755), "mkdir " + rel); }
    void remove(const std::string &rel) { check(rmdir(abs(rel).c_str()), "rmdir " + rel); }
    void move(const std::string &from, const std::string &to) {
        check(::rename(abs(from).c_str(), abs(to).c_str()), "rename " + from + " " + to);
    }
    // Keeps the first failure, as later ones may merely follow from it; the churn itself goes on.
    void check(int r, const std::string &what) {
        if (r != 0 && failed_.empty()) failed_ = what + ": " + strerror(errno);
    }

    // With the three first subdirectories i runs from 0 to 6: 0 to 2 pick one of them, 3 to 5 a
    // fixed directory, and 6 the empty entry, which stands for S itself, as its path changes.
    std::string subtree_dir() {
        const size_t i = below(subdirs_.size() + 4);
        if (i < subdirs_.size()) return s_ + "/" + subdirs_[i];
        const char *fixed[] = {"root", "root/p1", "root/p2", ""};
        return fixed[i - subdirs_.size()][0] != '\0' ? fixed[i - subdirs_.size()] : s_;
    }

    void pair() {
        const std::string d = subtree_dir() + "/" + fresh("n");
        make(d);
        // The inner directory has to go first, because rmdir refuses one that is not empty.
        if (below(2) == 0) {
            make(d + "/m");
            remove(d + "/m");
        }
        remove(d);
    }

    std::string other_parent() const { return s_.rfind("root/p1/", 0) == 0 ? "root/p2" : "root/p1"; }

    // A directory made in S, kept (at most 8 of them; the oldest goes first).
    std::string grow() {
        // The oldest can be removed because pair() leaves nothing behind in it. Its name leaves
        // both lists, or subtree_dir() would go on offering a path that is gone.
        if (extra_.size() >= 8) {
            const std::string old = extra_.front();
            extra_.erase(extra_.begin());
            subdirs_.erase(std::find(subdirs_.begin(), subdirs_.end(), old));
            remove(s_ + "/" + old);
        }
        const std::string e = fresh("e");
        make(s_ + "/" + e);
        extra_.push_back(e);
        subdirs_.push_back(e);
        return e;
    }

    void rename_subtree() {
        // Made just before the move, so the monitor may learn of the new directory when its path
        // has already changed.
        if (below(3) == 0) grow();
        const std::string to = other_parent() + "/" + fresh("s");
        move(s_, to);
        s_ = to;
    }

    void trip() {
        // Trips 10, 20, 30 and so on leave a directory behind, so 1000 trips leave out 100.
        const bool leave = ++trip_count_ % 10 == 0;
        // Made before S moves out, so that it starts its life inside the watched tree.
        const std::string stays = leave ? grow() : "";
        const std::string out = "out/" + fresh("s");
        move(s_, out);
        // At eight directories this is skipped, since nothing is evicted here as it is in grow().
        if (below(3) == 0 && extra_.size() < 8) {
            const std::string e = fresh("o");
            make(out + "/" + e);
            extra_.push_back(e);
            subdirs_.push_back(e);
        }
        if (leave) {
            // S is in out/ at this point, so this directory parts from it beyond the watched tree
            // and does not come back with it. Both lists must forget it before another path is
            // drawn from them.
            move(out + "/" + stays, "out/" + fresh("left"));
            extra_.erase(std::find(extra_.begin(), extra_.end(), stays));
            subdirs_.erase(std::find(subdirs_.begin(), subdirs_.end(), stays));
            ++left_;
        }
        const std::string back = (below(2) == 0 ? "root/p1/" : "root/p2/") + fresh("s");
        move(out, back);
        s_ = back;
    }

    const std::string base_;
    const ChurnOptions o_;
    std::mt19937_64 rng_;
    // Where S is now, relative to base_; each move of S must update it, as other paths are built
    // from it.
    std::string s_ = "root/p1/s";
    std::vector<std::string> subdirs_;  // of S, relative to it
    // Directories that trip() makes while S is out are here too; each name also stands in
    // subdirs_, which the erase calls rely on.
    std::vector<std::string> extra_;    // those made by grow(), oldest first
    int names_ = 0;
    size_t trip_count_ = 0;
    size_t left_ = 0;
    std::string failed_;
};

// Starts at 1 for root itself, which the walk does not yield. Symbolic links to directories are
// not counted, and an error in the walk ends it with the count so far.
size_t dirs_in(const std::string &root) {
    size_t n = 1;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) ++n;
    return n;
}

// Reads the monitor's output, letting it go, until a line names marker (or
// the limit passes).
bool drain_until(MonitorProcess &mon, const std::string &marker, std::chrono::milliseconds limit,
                 size_t &lines) {
    // With an empty marker nothing matches, so this just reads for about the limit and returns
    // false. lines is added to, not reset, and the whole batch holding the marker is counted and
    // dropped.
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline && mon.alive()) {
        mon.pump(20ms);
        bool found = false;
        for (const std::string &l : mon.lines())
            found = found || (!marker.empty() && l.find(marker) != std::string::npos);
        lines += mon.lines().size();
        mon.forget_lines();
        if (found) return true;
    }
    return false;
}

// Idle: in its wait, with nothing more to say, three times running.
void wait_idle(MonitorProcess &mon, size_t &lines) {
    // One look that finds the monitor busy starts the count of three again. After 5 s this returns
    // all the same, without telling the caller.
    const auto deadline = Clock::now() + 5s;
    for (int quiet = 0; quiet < 3 && Clock::now() < deadline;) {
        drain_until(mon, "", 20ms, lines);
        quiet = mon.waiting() ? quiet + 1 : 0;
    }
}

}  // namespace

ChurnReport run_churn(const ChurnOptions &o) {
    ChurnReport report;
    const auto began = Clock::now();
    BaseDir base;
    Churn churn(base.path(), o);
    churn.lay_out();
    std::optional<Credentials> as;
    if (!o.user.empty()) {
        as = credentials_of(o.user);
        if (!as) throw std::runtime_error("no user " + o.user);
        // Lets the other user enter the base directory to reach root/.
        chmod(base.path().c_str(), 0755);
    }
    const std::string root = base.path() + "/root";
    MonitorProcess mon(o.binary, {"-J", root}, as);
    // The laid out tree has 7 directories (root, p1, p2 and the four of S), so the churn starts at
    // 7 watches, or when the limit passes.
    const auto ready = Clock::now() + o.sync_limit;
    while (mon.alive() && mon.inotify_watches() < dirs_in(root) && Clock::now() < ready)
        drain_until(mon, "", 5ms, report.lines);
    // The worker has churn to itself until the join; before that, this thread may touch just the
    // two atomics.
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        churn.run(stop);
        done = true;
    });
    // The monitor is read all the while, so that its writes never block.
    while (!done) {
        drain_until(mon, "", 20ms, report.lines);
        // Without a monitor there is nothing left to test, so the churn ends after the operation
        // in hand.
        if (!mon.alive()) stop = true;
    }
    worker.join();
    auto fail = [&](const char *kind, const std::string &what) { report.faults.push_back({kind, what}); };
    if (!churn.failed().empty()) fail(fault::harness, churn.failed());
    report.left_out = churn.left_out();
    // Made after the last operation and right in root, which does not move, so its report comes
    // after the events queued there before it. As a plain file it does not alter the directory
    // count.
    const std::string marker = root + "/zsync";
    close(open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!drain_until(mon, marker, o.sync_limit, report.lines)) {
        fail(mon.alive() ? fault::sync_lost : fault::ended_early,
             mon.alive() ? "the marker at rest was not reported" : "the monitor ended");
    } else {
        // The marker's line can come out while watches are still being added or dropped, so
        // counting waits for idleness.
        wait_idle(mon, report.lines);
        report.dirs = dirs_in(root);
        report.watches = mon.inotify_watches();
        if (report.watches != report.dirs)
            fail(fault::watch_count, std::to_string(report.watches) + " inotify watches at rest for " +
                                         std::to_string(report.dirs) + " directories in the tree");
    }
    // Comes before err is read, since interrupt() also collects the last output.
    if (!mon.interrupt(5s)) fail(fault::sigint, "the monitor did not end within 5 s of SIGINT");
    report.err = mon.err();
    report.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    return report;
}

}  // namespace race
