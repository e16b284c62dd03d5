/*
 * Drives one plan against a live monitor process and judges what the monitor printed. A Run builds
 * the tree, starts the child, makes markers until one is reported, then does the operations one by
 * one, keeping the tree, the model and a log in step and tagging each output line with the
 * operation count at which it was read. A sync creates a file and waits for its line, which proves
 * that the monitor has caught up. After the workload the monitor is checked at rest, then
 * interrupted, and judge compares the log with the lines. run_until and minimise repeat whole
 * runs, since timing decides some faults.
 */
#include "runner.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "monitor_process.h"

namespace race {

using namespace std::chrono_literals;

bool RunReport::has(const std::string &kind) const {
    return std::any_of(faults.begin(), faults.end(), [&](const Fault &f) { return f.kind == kind; });
}

bool RunReport::environment() const { return has(fault::environment); }

namespace {

using Clock = std::chrono::steady_clock;

// Stops the monitor at random moments, for 1 to 20 ms, 1 to 30 ms apart,
// until it is destroyed.
class RandomStalls {
public:
    explicit RandomStalls(MonitorProcess &mon) : mon_(mon), thread_([this] { loop(); }) {}
    // Setting stop_ under the mutex keeps the notify from falling between the waiter's test and
    // its sleep. After the join nothing here touches the monitor any more, and a stop in progress
    // has been resumed by loop().
    ~RandomStalls() {
        {
            const std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    RandomStalls(const RandomStalls &) = delete;
    RandomStalls &operator=(const RandomStalls &) = delete;

private:
    // Waits for d or the end; false at the end.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> lock(m_);
        // wait_for returns the predicate's value, so true means stop_ is set; a stop_ set before
        // the call ends the pause at once.
        return !cv_.wait_for(lock, d, [this] { return stop_; });
    }
    void loop() {
        std::mt19937 rng(std::random_device{}());
        auto ms = [&](int lo, int hi) {
            return std::chrono::milliseconds(std::uniform_int_distribution<int>(lo, hi)(rng));
        };
        while (pause(ms(1, 30))) {
            if (!mon_.stall()) return;
            // The answer is kept until after the resume, so that an end during the pause doesn't
            // leave the monitor stopped. When stall() fails there is nothing to resume.
            const bool more = pause(ms(1, 20));
            mon_.resume();
            if (!more) return;
        }
    }

    MonitorProcess &mon_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    // Declared last: the thread starts in the constructor and uses the mutex, the condition
    // variable and stop_ at once, so they must be initialised before it.
    std::thread thread_;
};

class Run {
public:
    Run(const Plan &plan, const RunOptions &options) : options_(options) {
        report_.setup = plan.setup;
        // A scratch model brought to the state after setup, from which replayable picks the
        // operations that can be done. model_ itself stays empty until start() really does the
        // setup.
        Model check;
        for (const Op &op : plan.setup) check.apply(op, 0);
        report_.ops = replayable(plan.ops, check);
        obs_.base = base_.path();
        // obs_ holds a pointer to the history of model_, which must therefore outlive it; a Run is
        // used in place, not moved.
        obs_.history = &model_.history();
        obs_.merges = options.backend == "fanotify";
        obs_.sees_every_move = options.backend == "fanotify";
        obs_.strict_marks = options.strict_marks;
        obs_.workload_pid = getpid();
    }

    // Good for one call, since the report is moved out. A failed start still goes through finish()
    // once the monitor exists, so that its output and end are reported too; a setup error throws
    // before there is a monitor.
    RunReport go() {
        if (start()) {
            workload();
            if (!cut_) at_rest();
        }
        if (mon_) finish();
        return std::move(report_);
    }

private:
    void fail(const char *kind, const std::string &detail) { report_.faults.push_back({kind, detail}); }

    // The model and the workload's log take an operation done at time.
    void apply(const Op &op, int time) {
        // Time 0 is the setup and the ready markers; workload operations count from 1. The model
        // and the log must take the same operations in the same order, so changes to the tree go
        // through here.
        model_.apply(op, time);
        obs_.log.push_back({time, op});
    }

    // Whom the monitor runs as: the harness itself, or the user asked for
    // (inotify only), to whom the base directory is opened (the modes of
    // everything made in it let it read them).
    std::optional<Credentials> monitor_user() {
        if (options_.user.empty() || options_.backend != "inotify") return std::nullopt;
        std::optional<Credentials> as = credentials_of(options_.user);
        if (!as) throw std::runtime_error("no user " + options_.user);
        // mkdtemp makes the directory with mode 0700, which another user could not even pass
        // through to reach root.
        chmod(base_.path().c_str(), 0755);
        return as;
    }

    bool start() {
        for (const char *top : {"root", "out", "outside"}) mkdir((base_.path() + "/" + top).c_str(), 0755);
        // Done before the monitor exists, so the setup itself gives no events; the monitor has to
        // find this tree by its own scan.
        for (const Op &op : report_.setup) {
            const std::string failed = execute(base_.path(), op);
            if (!failed.empty()) throw std::runtime_error("setup: " + failed);
            apply(op, 0);
        }
        std::vector<std::string> args = {"-J"};
        // The default backend is started without -B, so an inotify run also covers the choice made
        // when none is named.
        if (options_.backend != "inotify") args.insert(args.end(), {"-B", options_.backend});
        args.push_back(base_.path() + "/root");
        const std::optional<Credentials> as = monitor_user();
        mon_ = std::make_unique<MonitorProcess>(options_.binary, args, as);
        if (!ready()) return false;
        // Ready, so long past its exec: it runs as the user asked for.
        if (as && mon_->euid() != static_cast<long>(as->uid)) {
            fail(fault::harness, "the monitor runs as uid " + std::to_string(mon_->euid()) + ", not " +
                                     std::to_string(as->uid));
            return false;
        }
        return true;
    }

    // Every directory watched (inotify) or the filesystem marked
    // (fanotify), then one marker reported: from then on everything done is
    // seen.
    bool ready() {
        const size_t dirs = model_.all(Kind::dir, "root").size();
        // One deadline for both phases: time spent waiting for watches is taken from the time left
        // for markers.
        const auto deadline = Clock::now() + options_.sync_limit;
        const bool inotify = options_.backend == "inotify";
        while ((inotify ? mon_->inotify_watches() < dirs : mon_->fanotify_marks() == 0) && mon_->alive() &&
               Clock::now() < deadline)
            absorb(0, 5ms);
        // A marker made before the monitor was listening may never be reported, so each try makes
        // a new file instead of waiting longer for the old one. The default limit of 10 s leaves
        // room for some 33 tries of 300 ms.
        for (int n = 0; Clock::now() < deadline && mon_->alive(); ++n) {
            const Op marker{OpKind::sync, "root/ready" + std::to_string(n), ""};
            execute(base_.path(), marker);
            apply(marker, 0);
            // Listed with the setup so that the printed account shows every file made before the
            // first operation.
            report_.setup.push_back(marker);
            if (wait_for(marker.path, 0, 300ms)) {
                // Directories of the setup have arrival 0, and 0 < 1 makes them settled from the
                // first operation on.
                settled_before_ = 1;
                return true;
            }
        }
        absorb(0, 100ms);
        if (!mon_->alive() && options_.backend != "inotify" && mon_->status() == 1) {
            // The backend cannot run here (no privilege, an old kernel).
            report_.skipped = true;
            report_.skip_reason = options_.backend + " could not start: " + mon_->err();
        } else {
            stuck("a ready marker");
        }
        return false;
    }

    // The size of obs_.lines doubles as the read position in the monitor's lines: with 40 copied
    // and 3 new, indices 40 to 42 are taken. forget_lines() must therefore not be called during a
    // run. The time kept is when the line was read, which can be later than when it was written.
    void absorb(int time, std::chrono::milliseconds wait = 0ms) {
        mon_->pump(wait);
        const std::vector<std::string> &lines = mon_->lines();
        while (obs_.lines.size() < lines.size()) {
            const std::string &l = lines[obs_.lines.size()];
            obs_.lines.push_back({l, time, parse_json_line(l)});
        }
    }

    // Waits until the creation of path (relative) is reported after the
    // line at from; records it as a sync point made at time.
    bool wait_for(const std::string &path, int time, std::chrono::milliseconds limit) {
        const std::string abs = base_.path() + "/" + path;
        const auto deadline = Clock::now() + limit;
        // Starts behind the last marker found and keeps its place across waits, so a line is not
        // scanned twice within a call. A failed wait leaves scan_from_ alone, and the next call
        // looks at the same lines again.
        for (size_t i = scan_from_;;) {
            for (; i < obs_.lines.size(); ++i) {
                const auto &j = obs_.lines[i].json;
                if (!j || j->get("filename") != abs || j->get("type") != "FSE_CREATE_FILE") continue;
                obs_.syncs.push_back({time, i});
                scan_from_ = i + 1;
                return true;
            }
            // Tested only after the lines at hand were scanned, so a marker brought by the last
            // absorb still counts even when the limit has just passed.
            if (Clock::now() >= deadline || !mon_->alive() || runaway()) return false;
            absorb(time, 10ms);
        }
    }

    // Far past its bound on memory: no reason to wait on it any longer.
    bool runaway() {
        const long rss = mon_->rss_kib();
        report_.max_rss_kib = std::max(report_.max_rss_kib, rss);
        // 8 * 65536 KiB is 512 MiB. The peak is stored first, so finish() reports the excess even
        // if no later sample is taken.
        return rss > 8 * max_rss_kib;
    }

    // Reads /proc, so it must run while the monitor lives: after each sync that succeeds, and in
    // finish() before the interrupt.
    void sample() {
        if (!mon_->alive()) return;
        report_.max_rss_kib = std::max(report_.max_rss_kib, mon_->rss_kib());
        report_.max_fds = std::max(report_.max_fds, mon_->fd_count());
    }

    void resume() {
        // Stops nest in MonitorProcess, so a resume without a stall of our own would undo one made
        // by RandomStalls. stalled_ pairs each workload stall with exactly one resume.
        if (!stalled_) return;
        mon_->resume();
        stalled_ = false;
    }

    // A sync marker not reported in time: why.
    void stuck(const std::string &marker) {
        // alive() also records the exit status, which is what allows status() to be dereferenced
        // in this branch.
        if (!mon_->alive()) {
            fail(fault::ended_early, "the monitor ended with status " + std::to_string(*mon_->status()) +
                                         " before " + marker + " was reported");
            return;
        }
        const long before = mon_->cpu_ticks();
        std::this_thread::sleep_for(500ms);
        const long used = mon_->cpu_ticks() - before;
        const long hz = sysconf(_SC_CLK_TCK);
        // With 100 ticks a second, half a second is 50 ticks and the test passes from 40 on (40 *
        // 10 >= 100 * 4). Below that the monitor is not spinning, and the marker counts as lost.
        if (used * 10 >= hz * 4)  // at least 80% of the half second
            fail(fault::hang_busy, "the monitor spins (" + std::to_string(used) + " of " +
                                       std::to_string(hz / 2) + " ticks in 0.5 s, VmRSS " +
                                       std::to_string(mon_->rss_kib()) +
                                       " KiB) and reports nothing: " + marker + " never came");
        else
            fail(fault::sync_lost,
                 marker + " was not reported within " + std::to_string(options_.sync_limit.count()) + " ms");
    }

    bool sync(const Op &op, int time) {
        // A stopped monitor could not report the marker, so a stall of the workload ends here at
        // the latest.
        resume();
        const std::string failed = execute(base_.path(), op);
        if (!failed.empty()) throw std::runtime_error(failed);
        apply(op, time);
        if (!wait_for(op.path, time, options_.sync_limit)) {
            stuck(op.path);
            cut_ = true;
            return false;
        }
        // Moved only once the marker is reported: directories that arrived before this time are
        // now known to be settled. The new window_ separates the writes before this sync from
        // those after it.
        settled_before_ = time;
        ++window_;
        sample();
        return true;
    }

    // Must follow apply(), so that a file just created is found in the model. Each write under
    // root is counted in writes_done, but only one in a settled directory is listed in writes.
    // With the last sync at 10, a write at 13 into a directory that arrived at 12 is not listed,
    // while one into a directory from time 4 is.
    void count_write(const Op &op, int time) {
        if ((op.kind != OpKind::create && op.kind != OpKind::append) || !is_under(op.path, "root")) return;
        ++obs_.writes_done[op.path];
        const Entry *dir = model_.find(parent_of(op.path));
        if (dir == nullptr || dir->arrival >= settled_before_) return;
        const Entry *file = model_.find(op.path);
        obs_.writes.push_back({op.path, time, window_, file != nullptr ? file->id : 0, dir->id});
    }

    bool step(const Op &op, int time) {
        switch (op.kind) {
            case OpKind::stall:
                // A stall while already stalled does nothing, so one resume is enough. Stall and
                // resume take up a time number but are not logged, as they leave the tree
                // unchanged.
                if (!stalled_ && !mon_->stall()) {
                    fail(fault::ended_early, "the monitor could not be stopped: status " +
                                                 std::to_string(mon_->status().value_or(-1)));
                    return false;
                }
                stalled_ = true;
                return true;
            case OpKind::resume: resume(); return true;
            case OpKind::sync: return sync(op, time);
            default: break;
        }
        // The constructor kept only operations that the model allows, so a failure here means that
        // the real tree has drifted from the model and later checks would be meaningless.
        const std::string failed = execute(base_.path(), op);
        if (!failed.empty()) {
            fail(fault::harness, "the model and the tree disagree: " + failed);
            return false;
        }
        apply(op, time);
        count_write(op, time);
        return true;
    }

    void workload() {
        // Local to the workload: its destructor joins the thread on return, so no random stop
        // disturbs the checks at rest or the interrupt.
        std::optional<RandomStalls> stalls;
        if (options_.random_stalls) stalls.emplace(*mon_);
        int time = 0;
        for (const Op &op : report_.ops) {
            ++time;
            if (!step(op, time)) {
                cut_ = true;
                break;
            }
            // Reading without a wait after each operation keeps the times on the lines close to
            // the operations that caused them, and keeps the output from piling up.
            absorb(time);
            ++report_.ops_done;
        }
        // The plan may end, or be cut, inside a stall; the monitor must run again for the checks
        // at rest and to act on SIGINT.
        resume();
        time_ = time;
    }

    bool tail_sync() {
        // The name carries the time the operation gets: after 120 operations this is
        // root/zsync121, done at time 121.
        const Op op{OpKind::sync, "root/zsync" + std::to_string(time_ + 1), ""};
        report_.tail.push_back(op);
        return sync(op, ++time_);
    }

    // Asks for three sightings in a row of the monitor waiting, since a single one may fall
    // between two batches of work. After 3 s it gives up without a fault, and the checks go on
    // with the state as it is.
    void wait_idle() {
        const auto deadline = Clock::now() + 3s;
        int quiet = 0;
        while (quiet < 3 && Clock::now() < deadline) {
            absorb(time_, 20ms);
            quiet = mon_->waiting() ? quiet + 1 : 0;
        }
    }

    // The workload is over: the watches match the directories, and a marker
    // in each of them is reported under its path.
    void at_rest() {
        if (!tail_sync()) return;
        wait_idle();
        // Taken once, before the markers: these are files, so the list of directories stays right
        // while they are made.
        const std::vector<std::string> dirs = model_.all(Kind::dir, "root");
        report_.dirs = dirs.size();
        if (options_.backend == "inotify") {
            report_.watches = mon_->inotify_watches();
            if (report_.watches != dirs.size())
                fail(fault::watch_count, std::to_string(report_.watches) + " inotify watches at rest for " +
                                             std::to_string(dirs.size()) + " directories in the tree");
        }
        for (const std::string &d : dirs) {
            const Op op{OpKind::sync, d + "/zmark" + std::to_string(time_ + 1), ""};
            execute(base_.path(), op);
            apply(op, ++time_);
            report_.tail.push_back(op);
            obs_.markers.push_back(op.path);
            absorb(time_);
        }
        // This marker is made after all the others, so waiting for it gives their lines time to
        // come in before the monitor is ended. The result needs no test: sync() has already
        // recorded a fault and set cut_.
        tail_sync();
    }

    // The order matters: sample while the process lives, interrupt it, then absorb the lines that
    // came while it was ending, and only then judge.
    void finish() {
        sample();
        if (!mon_->interrupt(5s))
            fail(fault::sigint, "the monitor did not end within 5 s of SIGINT and was killed");
        else if (mon_->status().value_or(-1) != 0)
            fail(fault::sigint, "status " + std::to_string(mon_->status().value_or(-1)) + " after SIGINT");
        absorb(time_);
        // The bounds differ at the edge: exactly 65536 KiB passes, while 64 descriptors are
        // already a fault.
        if (report_.max_rss_kib > max_rss_kib || report_.max_fds >= max_fds)
            fail(fault::resources, "VmRSS up to " + std::to_string(report_.max_rss_kib) + " KiB, " +
                                       std::to_string(report_.max_fds) + " descriptors");
        // Writes after the monitor got stuck are lost because of it.
        if (cut_) obs_.writes.clear();
        if (!report_.skipped) {
            Verdict v = judge(obs_);
            for (Fault &f : v.faults) report_.faults.push_back(std::move(f));
            report_.events = v.events;
            report_.marked = v.marked;
            report_.needless = std::move(v.needless);
        }
        report_.lines = obs_.lines;
        report_.err = mon_->err();
        // Comes last because it reads the err stored just above and may replace the whole list of
        // faults, those from judge included.
        environment();
    }

    // The inotify limits are the user's, shared with every process of that
    // uid (other soaks run their monitors as the same throwaway user), and
    // another test may lower them for a while: a monitor refused a watch or
    // an instance proves nothing about the monitor. The run says which, with
    // the limits as they are now, in place of faults that follow from it.
    void environment() {
        const bool watches = report_.err.find("fs.inotify.max_user_watches is reached") != std::string::npos;
        // Both texts are required, since either alone could belong to another failure.
        const bool instances = report_.err.find("inotify_init") != std::string::npos &&
                               report_.err.find("Too many open files") != std::string::npos;
        if (!watches && !instances) return;
        const std::string limits = "max_user_watches " + first_line("/proc/sys/fs/inotify/max_user_watches") +
                                   ", max_user_instances " +
                                   first_line("/proc/sys/fs/inotify/max_user_instances") + " now";
        // The old faults are counted while the new list is built, before the assignment drops
        // them: 7 faults become one that says 7 were left out. A run without faults gets this one
        // as well.
        report_.faults = {{fault::environment,
                           std::string(watches ? "the inotify watch limit" : "the inotify instance limit") +
                               " of the monitor's user was reached (" + limits + "; " +
                               std::to_string(report_.faults.size()) +
                               " faults of the run left out): other monitors of that uid, or a test that "
                               "lowered it"}};
    }

    static std::string first_line(const char *file) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        return line.empty() ? "?" : line;
    }

    const RunOptions options_;
    // Members are destroyed in reverse order: the monitor goes before base_ removes the tree it
    // watches, and obs_ goes before the model it points into.
    BaseDir base_;
    Model model_;
    std::unique_ptr<MonitorProcess> mon_;
    Observation obs_;
    RunReport report_;
    // Index in obs_.lines of the first line after the last marker found.
    size_t scan_from_ = 0;
    // Directories whose arrival is earlier than this time count as settled; see count_write.
    int settled_before_ = 0;
    int window_ = 0;
    int time_ = 0;
    bool stalled_ = false;
    // Set when the workload stops early or a sync fails. It skips the checks at rest and makes
    // finish() drop the listed writes.
    bool cut_ = false;
};

// Indents the first n lines and adds "..." when text remains: "a\nb\nc" with n = 2 gives a, b and
// the dots. A last line without a newline gets one, so what follows starts on its own line.
std::string head_lines(const std::string &text, size_t n) {
    std::string out;
    size_t at = 0;
    for (size_t i = 0; i < n && at < text.size(); ++i) {
        const size_t nl = text.find('\n', at);
        const size_t end = nl == std::string::npos ? text.size() : nl + 1;
        out += "    " + text.substr(at, end - at);
        at = end;
    }
    if (!out.empty() && out.back() != '\n') out += '\n';
    if (at < text.size()) out += "    ...\n";
    return out;
}

}  // namespace

BaseDir::BaseDir() {
    const char *under = getenv("TMPDIR");
    // Not const, because mkdtemp writes the final name over the X's in this buffer. An empty
    // TMPDIR counts as unset.
    std::string tmpl =
        std::string(under != nullptr && *under != '\0' ? under : "/tmp") + "/trawlet-race-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp under " + tmpl);
    // Markers are matched by comparing full paths as text, so links are resolved here once and the
    // same spelling is used everywhere. If that fails the unresolved path is kept, and free()
    // accepts the null.
    char *real = realpath(tmpl.c_str(), nullptr);
    path_ = real != nullptr ? real : tmpl;
    free(real);
}

BaseDir::~BaseDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of a destructor; what could not
    // be removed is left behind silently.
    std::filesystem::remove_all(path_, ec);
}

// The temporary Run lives until the report has been moved out, so the monitor and the tree are
// gone when this returns. Failed setup, an unknown user or a sync file that cannot be made throws,
// and callers must expect that.
RunReport run_plan(const Plan &plan, const RunOptions &options) { return Run(plan, options).go(); }

std::optional<Credentials> credentials_of(const std::string &user) {
    // A number: a throwaway user of that id and group, known to no one, so
    // that no other process shares its inotify limits.
    if (!user.empty() && user.find_first_not_of("0123456789") == std::string::npos) {
        // "61999" gives uid and gid 61999 with no lookup, so an account whose name is all digits
        // cannot be reached by name.
        const auto id = static_cast<uid_t>(std::strtoul(user.c_str(), nullptr, 10));
        return Credentials{id, static_cast<gid_t>(id)};
    }
    passwd pw{};
    passwd *found = nullptr;
    std::vector<char> buf(16384);
    // An unknown name is not an error to getpwnam_r: it returns 0 and leaves found null, so both
    // are tested. The strings in pw point into buf, but only the two ids leave this function.
    if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return Credentials{pw.pw_uid, pw.pw_gid};
}

std::string format_report(const RunReport &r, const std::string &title, size_t max_faults) {
    std::map<std::string, size_t> kinds;
    for (const Fault &f : r.faults) ++kinds[f.kind];
    std::string s = title + ": " + std::to_string(r.faults.size()) + " faults (";
    // The comma is left out after the map's last key, as in "a x2, b x1". With no faults the loop
    // is not entered, so rbegin() is not read on an empty map.
    for (const auto &[kind, n] : kinds)
        s += kind + " x" + std::to_string(n) + (kind == kinds.rbegin()->first ? "" : ", ");
    s += ")\nsetup, before the monitor started, and its ready markers:\n" + describe(r.setup, 0, 0);
    s += "operations (" + std::to_string(r.ops_done) + " of " + std::to_string(r.ops.size()) + " done):\n";
    s += describe(r.ops);
    // Numbering goes on after the workload: with 120 operations the tail starts at 121, the time
    // tail_sync() gave its first marker.
    s += "then at rest:\n" + describe(r.tail, static_cast<int>(r.ops.size()) + 1);
    s += "faults:\n";
    for (size_t i = 0; i < r.faults.size() && i < max_faults; ++i)
        s += "  [" + r.faults[i].kind + "] " + r.faults[i].detail + "\n";
    if (r.faults.size() > max_faults)
        s += "  ... " + std::to_string(r.faults.size() - max_faults) + " more\n";
    s += std::to_string(r.marked) + " of " + std::to_string(r.events) + " event lines marked, " +
         std::to_string(r.needless.size()) + " of them needlessly";
    for (size_t i = 0; i < r.needless.size() && i < 5; ++i)
        s += "\n  [" + r.needless[i].kind + "] " + r.needless[i].detail;
    s += "\n";
    s += std::to_string(r.lines.size()) + " report lines; VmRSS up to " + std::to_string(r.max_rss_kib) +
         " KiB; up to " + std::to_string(r.max_fds) + " descriptors; " + std::to_string(r.watches) +
         " watches for " + std::to_string(r.dirs) + " directories at rest\n";
    s += "monitor standard error:\n" + head_lines(r.err, 20);
    return s;
}

// Runs at least once, even with tries at 0. The run returned need not show the fault, so the
// caller has to ask has(kind).
RunReport run_until(const Plan &plan, const RunOptions &options, const std::string &kind, int tries) {
    RunReport r = run_plan(plan, options);
    for (int t = 1; t < tries && !r.has(kind); ++t) r = run_plan(plan, options);
    return r;
}

Reduction minimise(const Plan &plan, const RunOptions &options, const std::string &kind, int max_runs,
                   int tries, std::chrono::seconds budget) {
    Reduction red{plan.ops, 0};
    const auto deadline = Clock::now() + budget;
    // Checked between runs only; a run under way is finished, so the budget can be passed by the
    // length of one run.
    auto out_of_time = [&] { return red.runs >= max_runs || Clock::now() >= deadline; };
    auto fails = [&](const std::vector<Op> &candidate) {
        // Running out of runs or time counts as not failing, so a candidate is adopted only after
        // a run really showed the fault. What is returned is such a candidate or the plan's own
        // operations, which are not run here first.
        for (int t = 0; t < tries && !out_of_time(); ++t) {
            ++red.runs;
            if (run_plan(Plan{plan.setup, candidate}, options).has(kind)) return true;
        }
        return false;
    };
    // Delta debugging on complements: drop one of n chunks at a time while
    // the fault stays; finer chunks when none can go.
    std::vector<Op> &ops = red.ops;
    size_t n = 2;
    while (ops.size() >= 2 && !out_of_time()) {
        // Rounded up so that n chunks cover everything: 10 operations with n = 4 give chunks of 3,
        // 3, 3 and 1, and the min below handles the short last one.
        const size_t chunk = (ops.size() + n - 1) / n;
        bool reduced = false;
        for (size_t at = 0; at < ops.size() && !out_of_time(); at += chunk) {
            std::vector<Op> rest(ops.begin(), ops.begin() + static_cast<long>(at));
            rest.insert(rest.end(), ops.begin() + static_cast<long>(std::min(at + chunk, ops.size())),
                        ops.end());
            // Dropping a chunk can make later operations impossible, such as a write to a file no
            // longer created. Each candidate is therefore filtered again from a fresh model of the
            // setup, and may shrink by more than the chunk.
            Model m;
            for (const Op &op : plan.setup) m.apply(op, 0);
            rest = replayable(rest, m);
            if (rest.size() < ops.size() && fails(rest)) {
                ops = std::move(rest);
                // One chunk fewer keeps the chunk size about the same: 12 operations in 4 chunks
                // become 9 in 3. The break is needed because ops has changed and the old offsets
                // no longer fit.
                n = std::max<size_t>(n - 1, 2);
                reduced = true;
                break;
            }
        }
        if (reduced) continue;
        // At this point each chunk was a single operation and none could go, so finer chunks are
        // not possible.
        if (n >= ops.size()) break;
        n = std::min(n * 2, ops.size());
    }
    return red;
}

}  // namespace race
