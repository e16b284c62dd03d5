// End-to-end test of who the fanotify backend names: some 2,000 processes
// that live a few milliseconds each (sh -c, cp, mv, touch, tar, rm) make,
// write, rename, archive and delete files in the tree while every core is
// busy, and the pids they get are handed out again and again, on a tmpfs of
// the test's own. Each event of one of them must carry its name and its
// parent, or say it cannot (at most 1 in 100, when a pid went to the next
// process within the monitor's reach); a name of another process would be a
// lie. fatrace watches the same run, for comparison.
//
// The pids are reused by setting the system's last pid (ns_last_pid) before
// each process is started, so that the kernel hands out the same 32 pids
// in turn, each given to a new process some 30 processes after the last one
// that held it ended. (A pid namespace would not do: the monitor sees the
// pids of its own namespace, which its children's namespace does not
// reuse.) That moves where the whole system's next pids come from: this runs
// alone. TRAWLET_ACTOR_PROCESSES sets how many processes run (2,000 by
// default, some 15 seconds).
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cpu_burners.h"
#include "fanotify_fixture.h"
#include "numbered.h"
#include "process_spawn.h"
#include "run.h"

using namespace e2e;
using namespace e2e::fan;

namespace {

// How many pids the workload's processes take in turn: each is handed out
// again some 30 processes after the last one that held it ended.
constexpr pid_t pool_size = 32;

// One process of the workload: the job it served and what it ran.
struct Spawned {
    int job;
    pid_t pid;
    std::string name;
};

// Starts argv[0] in dir with the next pid after last (when last > 0) and
// waits for its end; its pid, or -1.
pid_t run_in(const std::string &dir, const std::vector<std::string> &argv, pid_t last) {
    if (last > 0) {
        std::ofstream f("/proc/sys/kernel/ns_last_pid");
        f << last;
    }
    tst::Launch launch;
    launch.program = argv[0];
    launch.args.assign(argv.begin() + 1, argv.end());
    launch.cwd = dir;
    launch.out = tst::Stream::to_fd(STDOUT_FILENO);
    launch.err = tst::Stream::to_fd(STDERR_FILENO);
    pid_t pid = -1;
    try {
        pid = tst::spawn(launch).pid;
    } catch (const std::exception &) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? pid : -1;
}

// The six processes of job i, each on the job's own files p<i>.*.
std::vector<std::pair<std::string, std::vector<std::string>>> job_commands(int i) {
    const std::string p = tst::numbered("p", i) + ".";
    return {
        {"sh", {"/bin/sh", "-c", "echo x > " + p + "a"}},
        {"cp", {"/usr/bin/cp", p + "a", p + "b"}},
        {"mv", {"/usr/bin/mv", p + "b", p + "c"}},
        {"touch", {"/usr/bin/touch", p + "d"}},
        {"tar", {"/usr/bin/tar", "cf", p + "t", p + "c", p + "d"}},
        {"rm", {"/usr/bin/rm", p + "a", p + "c", p + "d", p + "t"}},
    };
}

// The job whose files path names: the number after the last "/p", or -1.
int job_of(const std::string &path) {
    const size_t at = path.rfind("/p");
    if (at == std::string::npos) return -1;
    char *end = nullptr;
    const long job = strtol(path.c_str() + at + 2, &end, 10);
    return end != path.c_str() + at + 2 && *end == '.' ? static_cast<int>(job) : -1;
}

// What one tool said of the workload's events.
struct Tally {
    size_t events = 0, named = 0, unnamed = 0, wrong = 0, parent_missing = 0, wrong_parent = 0;
    // The executable, where the record gives one: none of another program.
    size_t exe_known = 0, wrong_exe = 0;
    std::vector<std::string> wrongs;
    void wrong_one(const std::string &line) {
        ++wrong;
        if (wrongs.size() < 10) wrongs.push_back(line);
    }
};

// The names of the processes of job on pid (two, when a pid another process
// took came round twice within the job), or null when it ran none there.
using Names = std::map<std::pair<int, pid_t>, std::set<std::string>>;
const std::set<std::string> *expected(const Names &by, int job, pid_t pid) {
    const auto it = by.find({job, pid});
    return it == by.end() ? nullptr : &it->second;
}

std::string member(const std::string &line, const std::string &key) {
    const std::string k = "\"" + key + "\":";
    const size_t at = line.find(k);
    if (at == std::string::npos) return "";
    size_t from = at + k.size();
    if (line[from] == '"') {
        const size_t end = line.find('"', from + 1);
        return line.substr(from + 1, end - from - 1);
    }
    size_t end = line.find_first_of(",}", from);
    return line.substr(from, end - from);
}

// The executable each command of the workload runs, by its name.
std::map<std::string, std::string> programs() {
    std::map<std::string, std::string> by_name;
    for (auto &[name, argv] : job_commands(0)) {
        char buf[PATH_MAX];
        by_name[name] = realpath(argv[0].c_str(), buf) != nullptr ? buf : argv[0];
    }
    return by_name;
}

// The executable of a record is that of the program its name says (the
// name is checked on its own).
void tally_exe(Tally &t, const std::string &l, const std::string &proc) {
    static const std::map<std::string, std::string> by_name = programs();
    if (l.find("\"exe\":null,") != std::string::npos) return;
    ++t.exe_known;
    const auto it = by_name.find(proc);
    if (it == by_name.end() || member(l, "exe") != it->second) ++t.wrong_exe;
}

// The monitor's JSON lines: name and parent of every event of a job's file.
Tally tally_monitor(const std::string &text, const Names &by, pid_t parent) {
    Tally t;
    for (const std::string &l : lines(text)) {
        const int job = job_of(member(l, "filename"));
        if (job < 0) continue;
        ++t.events;
        const std::set<std::string> *want =
            expected(by, job, static_cast<pid_t>(atoi(member(l, "pid").c_str())));
        const std::string proc = member(l, "proc"), ppid = member(l, "ppid");
        if (want == nullptr || (!proc.empty() && want->count(proc) == 0))
            t.wrong_one(l);
        else if (proc.empty())
            ++t.unnamed;
        else
            ++t.named;
        if (!proc.empty()) tally_exe(t, l, proc);
        if (ppid.empty())
            ++t.parent_missing;
        else if (atoi(ppid.c_str()) != parent)
            ++t.wrong_parent;
    }
    return t;
}

// fatrace's lines, "NAME(PID): TYPES PATH".
Tally tally_fatrace(const std::string &text, const Names &by) {
    Tally t;
    for (const std::string &l : lines(text)) {
        const size_t open = l.find('('), close = l.find("): ");
        if (open == std::string::npos || close == std::string::npos) continue;
        const int job = job_of(l.substr(l.rfind(' ') + 1));
        if (job < 0) continue;
        ++t.events;
        const std::string name = l.substr(0, open);
        const std::set<std::string> *want = expected(by, job, static_cast<pid_t>(atoi(l.c_str() + open + 1)));
        if (want != nullptr && want->count(name) != 0)
            ++t.named;
        else if (name == "unknown")
            ++t.unnamed;
        else
            t.wrong_one(l);
    }
    return t;
}

bool wait_any_mark(pid_t pid) {
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        const std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo";
        if (DIR *d = opendir(dir.c_str())) {
            bool found = false;
            while (dirent *e = readdir(d)) {
                std::ifstream info(dir + "/" + e->d_name);
                std::string l;
                while (std::getline(info, l))
                    if (l.rfind("fanotify ", 0) == 0) found = true;
            }
            closedir(d);
            if (found) return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// A tmpfs of the test's own, so that the monitor's mark sees the workload
// alone and not what the rest of the machine does meanwhile.
class OwnTmpfs {
public:
    explicit OwnTmpfs(const std::string &dir) : dir_(dir) {
        mkdir(dir_.c_str(), 0755);
        mounted_ = mount("trawlet-actors", dir_.c_str(), "tmpfs", 0, "size=64m") == 0;
        if (mounted_) mkdir((dir_ + "/w").c_str(), 0755);
    }
    ~OwnTmpfs() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    OwnTmpfs(const OwnTmpfs &) = delete;
    OwnTmpfs &operator=(const OwnTmpfs &) = delete;
    bool mounted() const { return mounted_; }
    std::string root() const { return dir_ + "/w"; }

private:
    std::string dir_;
    bool mounted_ = false;
};

class FanotifyActors : public FanotifyTest {};

}  // namespace

TEST_F(FanotifyActors, ShortLivedProcessesOnReusedPidsAreNamedTrulyUnderLoad) {
    const char *env = getenv("TRAWLET_ACTOR_PROCESSES");
    const int processes = env != nullptr && atoi(env) > 0 ? atoi(env) : 2000;
    const std::string out = tree_.base() + "/monitor.json", fat_out = tree_.base() + "/fatrace.txt";
    const OwnTmpfs fs(tree_.base() + "/fs");
    ASSERT_TRUE(fs.mounted()) << strerror(errno);
    const std::string root = fs.root();
    Monitor m({"-J", "-B", "fanotify", root}, StdoutTo{out});
    ASSERT_TRUE(wait_marked(m));
    const std::string fatrace = find_program({"/usr/sbin/fatrace", "/usr/bin/fatrace"});
    std::unique_ptr<Monitor> fat;
    if (!fatrace.empty()) {
        fat =
            std::make_unique<Monitor>(Program{fatrace}, std::vector<std::string>{"-c", "-o", fat_out}, root);
        ASSERT_TRUE(wait_any_mark(fat->pid()));
    }

    // pool_size pids, handed out in turn.
    pid_t pool = 0;
    {
        std::ifstream f("/proc/sys/kernel/ns_last_pid");
        f >> pool;
    }
    pool += 1000;
    std::vector<Spawned> spawned;
    Names by;
    std::map<pid_t, int> holders;
    {
        const tst::CpuBurners burners;
        for (int job = 0; static_cast<int>(spawned.size()) < processes; ++job) {
            for (auto &[name, argv] : job_commands(job)) {
                const pid_t last = pool + static_cast<pid_t>(spawned.size() % pool_size) - 1;
                const pid_t pid = run_in(root, argv, last);
                ASSERT_GT(pid, 0) << argv[0] << " failed in job " << job;
                spawned.push_back({job, pid, name});
                by[{job, pid}].insert(name);
                ++holders[pid];
            }
        }
    }
    size_t reused = 0;
    for (const auto &[pid, n] : holders)
        if (n > 1) reused += static_cast<size_t>(n);
    // The last record of the run, once it is reported, follows every other.
    const std::string done = root + "/done";
    ASSERT_GT(run_in(root, {"/usr/bin/touch", done}, 0), 0);
    const auto deadline = Clock::now() + 60s;
    while (read_file(out).find(done) == std::string::npos && Clock::now() < deadline) m.settle(20ms, 50ms);
    EXPECT_EQ(m.stop(SIGINT).status, 0) << m.err();
    if (fat) fat->stop(SIGINT);

    const Tally mine = tally_monitor(read_file(out), by, getpid());
    printf("%zu processes, %zu of them on a pid another one had in the run\n", spawned.size(), reused);
    printf(
        "trawlet -B fanotify: %zu events, %zu named, %zu not named, %zu named wrongly; parent: %zu missing, "
        "%zu wrong\n",
        mine.events, mine.named, mine.unnamed, mine.wrong, mine.parent_missing, mine.wrong_parent);
    printf("trawlet -B fanotify: executable given on %zu events, %zu of them wrong\n", mine.exe_known,
           mine.wrong_exe);
    if (fat) {
        const Tally theirs = tally_fatrace(read_file(fat_out), by);
        printf("fatrace: %zu events, %zu named, %zu unknown, %zu named wrongly\n", theirs.events,
               theirs.named, theirs.unnamed, theirs.wrong);
    }
    EXPECT_GT(reused, spawned.size() / 2);
    // Every process makes events: -a, -b, -c, -d and -t each come and go.
    EXPECT_GE(mine.events, spawned.size());
    EXPECT_EQ(mine.wrong, 0U) << testing::PrintToString(mine.wrongs);
    EXPECT_EQ(mine.wrong_parent, 0U);
    EXPECT_EQ(mine.wrong_exe, 0U);
    // A process is not named when its pid went to the next one before the
    // monitor saw where its queue stood (a few milliseconds under this load):
    // said, not guessed, and seldom.
    EXPECT_LE(mine.unnamed * 100, mine.events);
    EXPECT_EQ(mine.parent_missing, mine.unnamed);
    EXPECT_EQ(m.err(), "");
}
