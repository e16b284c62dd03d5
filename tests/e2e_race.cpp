// The differential race test: a seeded random workload done against the real
// monitor, and its report checked against the log of what was done (the
// rules are in race/checker.h). The workload makes and removes directories,
// creates, writes and deletes files, renames files and whole subtrees, moves
// entries out of the tree and back, moves entries into directories made just
// before, swaps directories for symbolic links to a directory outside the
// tree that is written to, and stops the monitor for a few operations now and
// then (SIGSTOP, SIGCONT) so that it reads what happened after the fact. At
// the end it checks the monitor's watches, a marker in every directory, its
// memory and descriptors, and that SIGINT ends it with status 0.
//
// Environment:
//   TRAWLET_RACE_ENFORCE=1     run the CI seeds (1, 2, 3); skipped otherwise
//   TRAWLET_RACE_SEEDS=1-200   run these seeds instead (ranges and commas: 1-50,77), enforced
//   TRAWLET_RACE_OPS=N         operations per seed (120)
//   TRAWLET_RACE_MINIMISE=1    reduce the workload of the first failing seed of each kind of fault
//   TRAWLET_RACE_MINIMISE=KIND reduce it for that kind only (the first seed when none showed it)
//   TRAWLET_RACE_TRIES=N       runs of a candidate before it is taken to pass (3): timing decides some faults
//   TRAWLET_RACE_SYNC_MS=N     how long a sync marker may take before the monitor is taken for stuck (10000)
//   TRAWLET_RACE_LOG=DIR       write the whole account of each failing run into DIR
//   TRAWLET_RACE_REPLAY=FILE   do the ops listed in FILE (lines as the operations log prints them)
//                              on the tree of each seed, instead of the seed's own workload
//   TRAWLET_RACE_STRICT=1      a needless mark is a fault (see race/checker.h, Marks); they are
//                              counted and listed otherwise
//   TRAWLET_RACE_USER=NAME     run the inotify monitor as NAME (nobody), not as the harness's user
//   TRAWLET_RACE_STALLS=1      also stop the monitor at random moments during the workload
//   TMPDIR=DIR                 make the runs' trees under DIR (/tmp)
// A soak of both backends, as root:
//   TRAWLET_RACE_SEEDS=1-200 build/tests/e2e_race
// one backend: add --gtest_filter='*/inotify' or '*/fanotify'. The soak under load (every core
// busy, the monitor unprivileged, random stalls, seeds in parallel) and the churn of watches are
// build/tests/race_runner's (see race/tool/race_runner.cpp).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "race/checker.h"
#include "race/runner.h"
#include "race/workload.h"

namespace {

using namespace race;

std::string env(const char *name) {
    const char *v = getenv(name);
    return v != nullptr ? v : "";
}

// "1-3,7" -> 1 2 3 7
std::vector<uint64_t> parse_seeds(const std::string &text) {
    std::vector<uint64_t> seeds;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(at, end - at);
        const size_t dash = item.find('-');
        const uint64_t first = std::strtoull(item.c_str(), nullptr, 10);
        const uint64_t last =
            dash == std::string::npos ? first : std::strtoull(item.c_str() + dash + 1, nullptr, 10);
        for (uint64_t s = first; s <= last; ++s) seeds.push_back(s);
        at = end + 1;
    }
    return seeds;
}

struct Settings {
    std::vector<uint64_t> seeds{1, 2, 3};
    bool soak = false;
    std::string enforce;  // "1" for both backends, or the one whose CI seeds run
    size_t ops = 120;
    std::string minimise;  // "", "1" for every kind, or a kind
    int tries = 3;
    std::chrono::milliseconds sync_limit{10000};
    std::string log_dir;
    std::string replay;
    bool strict = false;
    std::string user;
    bool stalls = false;
};

Settings settings() {
    Settings s;
    if (!env("TRAWLET_RACE_SEEDS").empty()) {
        s.seeds = parse_seeds(env("TRAWLET_RACE_SEEDS"));
        s.soak = true;
    }
    s.enforce = env("TRAWLET_RACE_ENFORCE");
    if (!env("TRAWLET_RACE_OPS").empty()) s.ops = std::strtoul(env("TRAWLET_RACE_OPS").c_str(), nullptr, 10);
    s.minimise = env("TRAWLET_RACE_MINIMISE");
    if (!env("TRAWLET_RACE_TRIES").empty()) s.tries = std::atoi(env("TRAWLET_RACE_TRIES").c_str());
    if (!env("TRAWLET_RACE_SYNC_MS").empty())
        s.sync_limit = std::chrono::milliseconds(std::atol(env("TRAWLET_RACE_SYNC_MS").c_str()));
    s.log_dir = env("TRAWLET_RACE_LOG");
    s.replay = env("TRAWLET_RACE_REPLAY");
    if (!s.replay.empty()) s.soak = true;
    s.strict = env("TRAWLET_RACE_STRICT") == "1";
    s.user = env("TRAWLET_RACE_USER");
    s.stalls = env("TRAWLET_RACE_STALLS") == "1";
    return s;
}

// The seed's tree and workload, or the seed's tree and the ops of the
// replay file.
Plan plan_of(const Settings &s, uint64_t seed) {
    Plan plan = generate(seed, s.ops);
    if (s.replay.empty()) return plan;
    plan.ops.clear();
    std::ifstream in(s.replay);
    for (std::string line; std::getline(in, line);)
        if (std::optional<Op> op = parse_op(line)) plan.ops.push_back(*op);
    return plan;
}

std::string binary() {
    const std::string over = env("TRAWLET_BIN");
    return over.empty() ? TRAWLET_BIN : over;
}

std::string self() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "e2e_race";
}

std::string kinds_of(const RunReport &r) {
    std::set<std::string> kinds;
    for (const Fault &f : r.faults) kinds.insert(f.kind);
    std::string s;
    for (const std::string &k : kinds) s += (s.empty() ? "" : ", ") + k;
    return s;
}

// "12 of 8000 event lines marked (0.150%)"
std::string mark_rate(size_t marked, size_t events) {
    char pct[32];
    snprintf(pct, sizeof pct, "%.3f%%", events == 0 ? 0.0 : 100.0 * static_cast<double>(marked) / events);
    return std::to_string(marked) + " of " + std::to_string(events) + " event lines marked (" + pct + ")";
}

// The failing seeds of a soak by kind of fault.
class Summary {
public:
    // Whether the run shows a kind of fault no earlier run showed.
    bool add(uint64_t seed, const RunReport &r) {
        ++runs_;
        events_ += r.events;
        marked_ += r.marked;
        needless_ += r.needless.size();
        if (r.faults.empty()) return false;
        ++failed_;
        bool first = false;
        std::set<std::string> kinds;
        for (const Fault &f : r.faults) kinds.insert(f.kind);
        for (const std::string &k : kinds) {
            first = first || seeds_[k].empty();
            seeds_[k].push_back(seed);
        }
        return first;
    }
    std::string text(const std::string &backend) const {
        std::string s = backend + ": " + std::to_string(runs_) + " seeds, " + std::to_string(failed_) +
                        " failed; " + mark_rate(marked_, events_) + ", " + std::to_string(needless_) +
                        " needless\n";
        for (const auto &[kind, seeds] : seeds_) {
            s += "  " + kind + " (" + std::to_string(seeds.size()) + " seeds):";
            for (uint64_t seed : seeds) {
                s += ' ';
                s += std::to_string(seed);
            }
            s += "\n";
        }
        return s;
    }
    const std::map<std::string, std::vector<uint64_t>> &by_kind() const { return seeds_; }

private:
    size_t runs_ = 0;
    size_t failed_ = 0;
    size_t events_ = 0;
    size_t marked_ = 0;
    size_t needless_ = 0;
    std::map<std::string, std::vector<uint64_t>> seeds_;
};

// The whole report, each line with the op after which it was read.
std::string all_lines(const RunReport &r) {
    std::string s = "report:\n";
    for (const Received &l : r.lines) s += std::to_string(l.time) + "\t" + l.line + "\n";
    return s + "standard error:\n" + r.err;
}

void keep(const Settings &s, const std::string &name, const std::string &text) {
    if (s.log_dir.empty()) return;
    std::ofstream(s.log_dir + "/" + name) << text;
}

// ---------------------------------------------------------------------------
// The workload

TEST(RaceWorkload, ASeedGivesOneWorkloadAndEveryOpOfItCanBeDone) {
    const Plan a = generate(7, 120);
    const Plan b = generate(7, 120);
    EXPECT_EQ(a.setup, b.setup);
    EXPECT_EQ(a.ops, b.ops);
    EXPECT_NE(a.ops, generate(8, 120).ops);
    Model m;
    for (const Op &op : a.setup) m.apply(op, 0);
    EXPECT_EQ(replayable(a.ops, m), a.ops) << describe(a.ops);
}

TEST(RaceWorkload, TheOperationsLogReadsBackAsTheSameOps) {
    const Plan plan = generate(5, 120);
    std::istringstream log(describe(plan.ops));
    std::vector<Op> back;
    for (std::string line; std::getline(log, line);)
        if (std::optional<Op> op = parse_op(line)) back.push_back(*op);
    EXPECT_EQ(back, plan.ops);
    EXPECT_FALSE(parse_op("rename root/a"));
    EXPECT_FALSE(parse_op("faults:"));
}

TEST(RaceWorkload, AFewSeedsCoverEveryKindOfOperation) {
    std::set<OpKind> seen;
    bool out_and_back = false;
    for (uint64_t seed = 1; seed <= 3; ++seed) {
        for (const Op &op : generate(seed, 120).ops) {
            seen.insert(op.kind);
            out_and_back = out_and_back || (op.kind == OpKind::rename && is_under(op.path, "out"));
        }
    }
    EXPECT_EQ(seen.size(), 10u);
    EXPECT_TRUE(out_and_back);
}

// ---------------------------------------------------------------------------
// The checks, on hand-made runs

// root/p holding f, then: 1 create root/p/tmp, 2 unlink it, 3 rename root/p
// -> root/q, 4 mkdir root/x, 5 rmdir root/x, 6 symlink root/x -> outside,
// 7 rename root/q/f -> out/f. The first line reports the sync marker root/s
// (made before the run), taken as made at the case's `since`. Other cases
// give a setup and operations of their own.
class CheckerFixture {
public:
    CheckerFixture()
        : CheckerFixture({{OpKind::mkdir, "root/p", ""},
                          {OpKind::create, "root/p/f", ""},
                          {OpKind::sync, "root/s", ""},
                          {OpKind::create, "outside/f0", ""}},
                         {{OpKind::create, "root/p/tmp", ""},
                          {OpKind::unlink, "root/p/tmp", ""},
                          {OpKind::rename, "root/p", "root/q"},
                          {OpKind::mkdir, "root/x", ""},
                          {OpKind::rmdir, "root/x", ""},
                          {OpKind::symlink, "root/x", "outside"},
                          {OpKind::rename, "root/q/f", "out/f"}}) {}
    CheckerFixture(const std::vector<Op> &setup, const std::vector<Op> &ops) {
        for (const Op &op : setup) {
            model_.apply(op, 0);
            obs_.log.push_back({0, op});
        }
        int time = 0;
        for (const Op &op : ops) {
            model_.apply(op, ++time);
            obs_.log.push_back({time, op});
        }
        obs_.base = "/b";
        obs_.history = &model_.history();
    }

    void line(const std::string &json, int time) {
        obs_.lines.push_back({json, time, parse_json_line(json)});
    }
    Observation &with_sync(int since) {
        obs_.lines.insert(obs_.lines.begin(),
                          Received{"", since, parse_json_line(event("/b/root/s", "FSE_CREATE_FILE"))});
        obs_.syncs.push_back({since, 0});
        return obs_;
    }
    static std::string event(const std::string &file, const std::string &type,
                             const std::string &newfile = "") {
        return "{\"filename\":\"" + file + "\"" +
               (newfile.empty() ? "" : ",\"newfile\":\"" + newfile + "\"") + ",\"type\":\"" + type + "\"}";
    }
    // The line of an event whose place the monitor could not tell.
    static std::string marked(const std::string &file, const std::string &type) {
        return "{\"filename\":\"" + file + "\",\"place_known\":false,\"type\":\"" + type + "\"}";
    }

private:
    Model model_;
    Observation obs_;
};

// The kinds of faults, in order: "phantom-path,stale-path".
std::string listed(const std::vector<Fault> &faults) {
    std::string s;
    for (const Fault &f : faults) s += (s.empty() ? "" : ",") + f.kind;
    return s;
}

struct LineCase {
    const char *what;
    std::string line;
    int read_at;
    int since;
    const char *fault;  // "" for none
};

TEST(RaceChecker, EachReportedPathIsJudgedByTheTreeOfItsTime) {
    using F = CheckerFixture;
    const LineCase cases[] = {
        {"the file as it was", F::event("/b/root/p/tmp", "FSE_CREATE_FILE"), 7, 0, ""},
        {"its directory renamed since", F::event("/b/root/q/tmp", "FSE_CREATE_FILE"), 7, 0, fault::phantom},
        {"before it existed", F::event("/b/root/p/tmp", "FSE_CREATE_FILE"), 0, 0, fault::stale},
        {"gone before the sync", F::event("/b/root/p/f", "FSE_CONTENT_MODIFIED"), 7, 4, fault::stale},
        {"a directory once", F::event("/b/root/x", "FSE_CREATE_DIR"), 7, 0, ""},
        {"a file as a directory", F::event("/b/root/p/f", "FSE_CREATE_DIR"), 1, 0, fault::wrong_kind},
        {"beneath the link", F::event("/b/root/x/f0", "FSE_CONTENT_MODIFIED"), 7, 0, fault::followed_link},
        {"the link's target", F::event("/b/outside/f0", "FSE_CONTENT_MODIFIED"), 7, 0, fault::outside_dir},
        {"moved out", F::event("/b/root/q/f", "FSE_RENAME"), 7, 0, ""},
        {"moved out, named where to (as fanotify knows it)",
         F::event("/b/root/q/f", "FSE_RENAME", "/b/out/f"), 7, 0, ""},
        {"elsewhere", F::event("/etc/passwd", "FSE_OPEN"), 7, 0, fault::outside_tree},
        {"marked unknown", R"({"filename":"/b/root/q/zz","place_known":false,"type":"FSE_DELETE"})", 7, 0,
         ""},
        {"a name that only looks marked", F::event("/b/root/q/zz (unknown)", "FSE_DELETE"), 7, 0,
         fault::phantom},
        {"moved in, named where from (as fanotify knows it)",
         R"({"filename":"/b/root/p/f","oldfile":"/b/out/f","moved":"in","type":"FSE_RENAME"})", 7, 0, ""},
        {"not JSON", "{\"filename\":\"/b/root/p\"", 7, 0, fault::bad_line},
        {"a file opened", F::event("/b/root/p/f", "FSE_OPEN"), 1, 0, ""},
        {"a directory opened", F::event("/b/root/q", "FSE_OPEN"), 7, 0, fault::own_listing},
        {"a directory closed", F::event("/b/root/q", "FSE_CLOSE"), 7, 0, fault::own_listing},
        {"a directory closed by another process", R"({"filename":"/b/root/q","pid":999,"type":"FSE_CLOSE"})",
         7, 0, ""},
        {"a path that never was, of another process's access",
         R"({"filename":"/b/root/q/q","pid":999,"type":"FSE_CLOSE"})", 7, 0,
         "phantom-path-by-another-process"},
    };
    for (const LineCase &c : cases) {
        CheckerFixture fx;
        fx.line(c.line, c.read_at);
        const std::vector<Fault> faults = check(fx.with_sync(c.since));
        EXPECT_EQ(listed(faults), c.fault) << c.what << (faults.empty() ? "" : ": " + faults[0].detail);
    }
}

TEST(RaceChecker, CountedWritesNeedOneReportEachOrOnePerWindowWhereRecordsMerge) {
    struct Case {
        bool merges;
        std::vector<int> windows;  // of the writes to root/p/f
        size_t reported;
        bool fails;
    };
    const Case cases[] = {
        {false, {0, 0}, 2, false}, {false, {0, 0}, 1, true}, {true, {0, 0}, 1, false},
        {true, {0, 1}, 1, true},   {true, {0, 1}, 2, false}, {false, {0}, 0, true},
    };
    for (const Case &c : cases) {
        CheckerFixture fx;
        for (size_t i = 0; i < c.reported; ++i)
            fx.line(CheckerFixture::event("/b/root/p/f", "FSE_CONTENT_MODIFIED"), 0);
        Observation &obs = fx.with_sync(0);
        obs.merges = c.merges;
        for (int w : c.windows) obs.writes.push_back({"root/p/f", 0, w});
        EXPECT_EQ(listed(check(obs)), c.fails ? fault::missed_write : "")
            << "merging " << c.merges << ", " << c.windows.size() << " writes, " << c.reported << " reported";
    }
}

TEST(RaceChecker, AMergedRecordStandsForTheWritesOfOneNameInOneDirectory) {
    // File 5 in directory 2, written at root/p/f; one report of root/p/f.
    struct Case {
        const char *what;
        CountedWrite second;
        bool merges;
        bool fails;
    };
    const Case cases[] = {
        {"its directory renamed between the writes", {"root/q/f", 2, 0, 5, 2}, true, false},
        {"the same, where nothing merges", {"root/q/f", 2, 0, 5, 2}, false, true},
        {"the file itself renamed", {"root/p/g", 2, 0, 5, 2}, true, true},
        {"moved to another directory", {"root/r/f", 2, 0, 5, 3}, true, true},
        {"after a sync", {"root/q/f", 2, 1, 5, 2}, true, true},
    };
    for (const Case &c : cases) {
        CheckerFixture fx;
        fx.line(CheckerFixture::event("/b/root/p/f", "FSE_CONTENT_MODIFIED"), 2);
        Observation &obs = fx.with_sync(0);
        obs.merges = c.merges;
        obs.writes.push_back({"root/p/f", 1, 0, 5, 2});
        obs.writes.push_back(c.second);
        const std::vector<Fault> faults = check(obs);
        EXPECT_EQ(faults.empty(), !c.fails) << c.what << (faults.empty() ? "" : ": " + faults[0].detail);
    }
}

TEST(RaceChecker, AMarkerAtRestMustComeUnderItsOwnDirectory) {
    CheckerFixture missing;
    Observation &a = missing.with_sync(0);
    a.markers.push_back("root/s");
    a.markers.push_back("root/q/zm");
    EXPECT_EQ(listed(check(a)), fault::unwatched_dir);

    CheckerFixture elsewhere;
    elsewhere.line(CheckerFixture::event("/b/root/p/zm", "FSE_CREATE_FILE"), 7);
    Observation &b = elsewhere.with_sync(0);
    b.markers.push_back("root/q/zm");
    // The line itself names a path that never was.
    EXPECT_EQ(listed(check(b)), std::string(fault::phantom) + "," + fault::marker_misplaced);
}

// root/p holding f and root/k holding h, then: 1 mkdir root/a, 2 rename
// root/p -> root/a/p (into a directory the monitor may not have listed yet:
// unseen), 3 append to root/a/p/f, 4 append to root/k/h, 5 sync (the
// monitor has caught up), 6 create root/a/p/g, 7 rename root/k -> out/k
// (unseen: out of the tree), 8 create out/k/j, 9 rename out/k -> root/k
// (unseen: the root is told a directory came, but only a listing can tell
// which), 10 create root/k/i, 11 rename root/a -> root/c (seen), 12 append
// to root/c/p/g, 13 sync, 14 mkdir root/b, 15 rename root/c/p -> root/b/p
// (unseen), 16 rename root/b/p -> root/p3 (unseen: from a directory that
// may not be watched yet, so that nothing pairs with the root's notice),
// 17 append to root/p3/g, 18 sync, 19 create root/p3/w.
CheckerFixture marks_fixture() {
    return CheckerFixture({{OpKind::mkdir, "root/p", ""},
                           {OpKind::create, "root/p/f", ""},
                           {OpKind::mkdir, "root/k", ""},
                           {OpKind::create, "root/k/h", ""},
                           {OpKind::sync, "root/s", ""}},
                          {{OpKind::mkdir, "root/a", ""},
                           {OpKind::rename, "root/p", "root/a/p"},
                           {OpKind::append, "root/a/p/f", ""},
                           {OpKind::append, "root/k/h", ""},
                           {OpKind::sync, "root/s5", ""},
                           {OpKind::create, "root/a/p/g", ""},
                           {OpKind::rename, "root/k", "out/k"},
                           {OpKind::create, "out/k/j", ""},
                           {OpKind::rename, "out/k", "root/k"},
                           {OpKind::create, "root/k/i", ""},
                           {OpKind::rename, "root/a", "root/c"},
                           {OpKind::append, "root/c/p/g", ""},
                           {OpKind::sync, "root/s13", ""},
                           {OpKind::mkdir, "root/b", ""},
                           {OpKind::rename, "root/c/p", "root/b/p"},
                           {OpKind::rename, "root/b/p", "root/p3"},
                           {OpKind::append, "root/p3/g", ""},
                           {OpKind::sync, "root/s18", ""},
                           {OpKind::create, "root/p3/w", ""}});
}

struct MarkCase {
    const char *what;
    std::string line;
    int read_at;
    const char *fault;  // "" when the mark is owed
    bool sees_every_move = false;
};

TEST(RaceChecker, AMarkIsOwedOnlyWhereAnUnseenMoveLeftThePlaceUntold) {
    using F = CheckerFixture;
    const std::string needless = fault::needless_mark;
    const MarkCase cases[] = {
        {"written in a directory moved into one not listed yet",
         F::marked("/b/root/a/p/f", "FSE_CONTENT_MODIFIED"), 3, ""},
        {"the same, at its place before the move", F::marked("/b/root/p/f", "FSE_CONTENT_MODIFIED"), 3, ""},
        {"the same, as a member",
         R"({"filename":"/b/root/a/p/f","place_known":false,"type":"FSE_CONTENT_MODIFIED"})", 3, ""},
        {"the same where every move is seen (fanotify)", F::marked("/b/root/a/p/f", "FSE_CONTENT_MODIFIED"),
         3, fault::needless_mark, true},
        {"written where nothing moved", F::marked("/b/root/k/h", "FSE_CONTENT_MODIFIED"), 4,
         fault::needless_mark},
        {"the same, as a member",
         R"({"filename":"/b/root/k/h","place_known":false,"type":"FSE_CONTENT_MODIFIED"})", 4,
         fault::needless_mark},
        {"made after the monitor caught up", F::marked("/b/root/a/p/g", "FSE_CREATE_FILE"), 6,
         fault::needless_mark},
        {"the unseen move itself, from a known place", F::marked("/b/root/p", "FSE_RENAME"), 2,
         fault::needless_mark},
        {"made in a directory moved out, at its place last known",
         F::marked("/b/root/k/j", "FSE_CREATE_FILE"), 9, ""},
        {"made after it came back, which only a listing tells", F::marked("/b/root/k/i", "FSE_CREATE_FILE"),
         10, ""},
        {"written after it left a directory not listed yet for a watched one",
         F::marked("/b/root/p3/g", "FSE_CONTENT_MODIFIED"), 17, ""},
        {"made after the sync that followed", F::marked("/b/root/p3/w", "FSE_CREATE_FILE"), 19,
         fault::needless_mark},
        {"written after a move the root told", F::marked("/b/root/c/p/g", "FSE_CONTENT_MODIFIED"), 12,
         fault::needless_mark},
        {"an entry never made", F::marked("/b/root/a/p/zz", "FSE_DELETE"), 12, fault::needless_mark},
        {"marked in a directory never in the tree", F::marked("/b/root/zz/f", "FSE_CONTENT_MODIFIED"), 3,
         fault::marked_phantom},
        {"unmarked, components repeating", F::event("/b/root/a/p/a/p/f", "FSE_CONTENT_MODIFIED"), 3,
         fault::phantom},
    };
    for (const MarkCase &c : cases) {
        CheckerFixture fx = marks_fixture();
        fx.line(c.line, c.read_at);
        Observation &obs = fx.with_sync(0);
        obs.strict_marks = true;
        obs.sees_every_move = c.sees_every_move;
        const Verdict v = judge(obs);
        EXPECT_EQ(listed(v.faults), c.fault) << c.what << (v.faults.empty() ? "" : ": " + v.faults[0].detail);
        EXPECT_EQ(v.marked, c.line.find("place_known") != std::string::npos ? 1u : 0u) << c.what;
        EXPECT_EQ(v.events, 2u) << c.what;  // the sync marker's line, and the case's
    }
}

TEST(RaceChecker, ANeedlessMarkIsListedButIsAFaultOnlyWhenStrict) {
    for (const bool strict : {false, true}) {
        CheckerFixture fx = marks_fixture();
        fx.line(CheckerFixture::marked("/b/root/k/h", "FSE_CONTENT_MODIFIED"), 4);
        fx.line(CheckerFixture::marked("/b/root/a/p/f", "FSE_CONTENT_MODIFIED"), 4);
        Observation &obs = fx.with_sync(0);
        obs.strict_marks = strict;
        const Verdict v = judge(obs);
        EXPECT_EQ(v.marked, 2u);
        ASSERT_EQ(v.needless.size(), 1u) << "strict " << strict;
        EXPECT_NE(v.needless[0].detail.find("root/k/h"), std::string::npos) << v.needless[0].detail;
        EXPECT_EQ(listed(v.faults), strict ? fault::needless_mark : "");
    }
}

// ---------------------------------------------------------------------------
// The real monitor

class RaceRun : public ::testing::TestWithParam<std::string> {};

void minimise_one(const Settings &s, const std::string &kind, uint64_t seed, const RunOptions &opt) {
    const Plan plan = plan_of(s, seed);
    const Reduction red = minimise(plan, opt, kind, 300, s.tries, std::chrono::seconds(300));
    const RunReport again = run_until(Plan{plan.setup, red.ops}, opt, kind, 2 * s.tries);
    const std::string title = "minimised for " + kind + ": seed " + std::to_string(seed) + ", backend " +
                              opt.backend + ", " + std::to_string(red.ops.size()) + " of " +
                              std::to_string(plan.ops.size()) + " ops, " + std::to_string(red.runs) +
                              " runs" + (again.has(kind) ? "" : " (its last run did not show it)");
    const std::string text = format_report(again, title, 8);
    std::cout << text << "\n";
    keep(s, "minimised-" + opt.backend + "-" + kind + ".txt", text + all_lines(again));
}

void minimise_kinds(const Settings &s, const Summary &summary, const RunOptions &opt) {
    if (s.minimise != "1") {
        const auto it = summary.by_kind().find(s.minimise);
        minimise_one(s, s.minimise, it != summary.by_kind().end() ? it->second[0] : s.seeds[0], opt);
        return;
    }
    for (const auto &[kind, seeds] : summary.by_kind()) minimise_one(s, kind, seeds[0], opt);
}

TEST_P(RaceRun, TheReportMatchesWhatTheWorkloadDid) {
    const Settings s = settings();
    if (!s.soak && s.enforce != "1" && s.enforce != GetParam())
        GTEST_SKIP() << "runs when TRAWLET_RACE_ENFORCE is 1 or the backend's name (the CI seeds), or with "
                        "TRAWLET_RACE_SEEDS=1-200 (a soak)";
    if (GetParam() == "fanotify" && geteuid() != 0) GTEST_SKIP() << "fanotify needs root";
    const RunOptions opt{binary(), GetParam(), s.sync_limit, s.user, s.stalls, s.strict};
    Summary summary;
    for (const uint64_t seed : s.seeds) {
        const RunReport r = run_plan(plan_of(s, seed), opt);
        if (r.skipped) GTEST_SKIP() << r.skip_reason;
        const bool first = summary.add(seed, r);
        const std::string title = "seed " + std::to_string(seed) + ", backend " + GetParam();
        if (r.faults.empty()) {
            if (s.soak)
                std::cout << title << ": ok; " << mark_rate(r.marked, r.events) << ", " << r.needless.size()
                          << " needless" << std::endl;
            continue;
        }
        const std::string text = format_report(r, title) +
                                 "replay: TRAWLET_RACE_SEEDS=" + std::to_string(seed) + " " + self() +
                                 " --gtest_filter='*/" + GetParam() + "'\n";
        keep(s, "seed-" + std::to_string(seed) + "-" + GetParam() + ".txt", text + all_lines(r));
        if (!s.soak || first)
            ADD_FAILURE() << text;
        else
            ADD_FAILURE() << title << ": " << kinds_of(r);
    }
    std::cout << summary.text(GetParam());
    keep(s, "summary-" + GetParam() + ".txt", summary.text(GetParam()));
    if (!s.minimise.empty()) minimise_kinds(s, summary, opt);
}

INSTANTIATE_TEST_SUITE_P(Backends, RaceRun, ::testing::Values("inotify", "fanotify"),
                         [](const ::testing::TestParamInfo<std::string> &p) { return p.param; });

}  // namespace
