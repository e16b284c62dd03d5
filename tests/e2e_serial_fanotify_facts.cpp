// End-to-end tests of what the fanotify backend tells of each event's
// process beyond its name: its true parent, its executable, its command line
// and its cgroup, also for a process that ends at once after its write. The
// cgroup test makes a cgroup v2 directory of its own (under the cgroup2
// mount, wherever /proc/self/mountinfo puts it), which changes the system's
// cgroup tree: these run in the serial suite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cpu_burners.h"
#include "fanotify_fixture.h"
#include "file_waits.h"
#include "numbered.h"
#include "run.h"

using namespace e2e;
using namespace e2e::fan;

namespace {

std::string real(const std::string &path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? buf : path;
}

// The JSON lines of the output about path.
std::vector<std::string> lines_of(const std::string &out, const std::string &path) {
    std::vector<std::string> found;
    for (const std::string &l : lines(out))
        if (l.rfind("{\"filename\":\"" + path + "\",", 0) == 0) found.push_back(l);
    return found;
}

// Runs sh -c command as a child of the test (argv[0] "sh", as a shell
// started by name has it) and waits for it: its exit status.
int run_sh(const std::string &command) {
    const pid_t p = fork();
    if (p == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = -1;
    return waitpid(p, &status, 0) == p ? status : -1;
}

// Runs argv in a new process whose parent is a process of its own that
// ends first: the parent's pid, which /proc no longer names as the parent
// by the time the program runs. The program starts once the parent is gone
// and the test waits for it to end.
pid_t run_orphaned(const std::vector<std::string> &argv, pid_t &parent) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return -1;
    parent = fork();
    if (parent == 0) {
        const pid_t child = fork();
        if (child == 0) {
            close(ready[1]);
            // The parent ended: its end of the pipe is closed.
            char c;
            while (read(ready[0], &c, 1) > 0) {
            }
            std::vector<char *> args;
            for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(argv[0].c_str(), args.data());
            _exit(127);
        }
        _exit(child > 0 ? 0 : 1);
    }
    close(ready[0]);
    close(ready[1]);
    int status = 0;
    waitpid(parent, &status, 0);
    return parent;
}

// Where the cgroup v2 hierarchy is mounted, or empty.
std::string cgroup2_mount() {
    std::ifstream f("/proc/self/mountinfo");
    std::string l;
    while (std::getline(f, l)) {
        const size_t dash = l.find(" - ");
        if (dash == std::string::npos || l.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
        std::istringstream fields(l);
        std::string id, parent, dev, root, point;
        fields >> id >> parent >> dev >> root >> point;
        if (root == "/") return point;
    }
    return "";
}

// A cgroup v2 directory of the test's own, removed at the end (once its
// processes ended).
class OwnCgroup {
public:
    OwnCgroup() {
        const std::string mount = cgroup2_mount();
        if (mount.empty()) return;
        // Under this process's own cgroup, where a container lets it make one.
        const std::string under = own_cgroup() == "/" ? "" : own_cgroup();
        name_ = under + "/trawlet-facts-" + std::to_string(getpid());
        dir_ = mount + name_;
        procs_ = dir_ + "/cgroup.procs";
        if (mkdir(dir_.c_str(), 0755) != 0) dir_.clear();
    }
    ~OwnCgroup() {
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    OwnCgroup(const OwnCgroup &) = delete;
    OwnCgroup &operator=(const OwnCgroup &) = delete;
    bool made() const { return !dir_.empty(); }
    // Its path as /proc/PID/cgroup names it.
    const std::string &name() const { return name_; }
    // Moves the calling process into it ("0" is the writer itself): in a
    // child just forked, with nothing to allocate.
    bool enter() const {
        const int fd = open(procs_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool ok = write(fd, "0", 1) == 1;
        close(fd);
        return ok;
    }

private:
    std::string name_, dir_, procs_;
};

class FanotifyFacts : public FanotifyTest {};

}  // namespace

// A shell that writes one file and ends, whose parent ended before it ran:
// each record names it, its executable, its command line and the parent that
// forked it (which /proc had stopped naming by the time it ran).
TEST_F(FanotifyFacts, AShortLivedChildGivesItsExeCommandLineAndTrueParent) {
    auto m = start({"-J"});
    const std::string f = tree_ / "short";
    pid_t parent = 0;
    ASSERT_GT(run_orphaned({"/bin/sh", "-c", "echo x > " + f}, parent), 0);
    size_t at = 0;
    const std::string chunk = until(*m, at, "\"type\":\"FSE_CLOSE_WRITABLE\"}\n");
    const std::vector<std::string> records = lines_of(chunk, f);
    ASSERT_EQ(records.size(), 4U) << chunk;
    // Its name and parent always. What it runs is read from /proc at its
    // exec: a process that ends amid that read gives the rest as not known
    // (null), never as another's.
    const std::string who =
        ",\"ppid\":" + std::to_string(parent) + ",\"proc\":\"sh\",\"pid_from\":\"kernel\",";
    const std::string exe = "\"exe\":\"" + real("/bin/sh") + "\",";
    const std::string cmdline = "\"cmdline\":[\"/bin/sh\",\"-c\",\"echo x > " + f + "\"],";
    const std::string cgroup = "\"cgroup\":\"" + own_cgroup() + "\",";
    size_t whole = 0;
    for (const std::string &r : records) {
        const size_t from = r.find(who);
        ASSERT_NE(from, std::string::npos) << r;
        std::string_view rest = std::string_view(r).substr(from + who.size());
        bool all = true;
        for (const std::string &member : {exe, cmdline, cgroup}) {
            const std::string unknown = member.substr(0, member.find(':') + 1) + "null,";
            const bool known = rest.substr(0, member.size()) == member;
            ASSERT_TRUE(known || rest.substr(0, unknown.size()) == unknown) << member << " in " << r;
            rest.remove_prefix(known ? member.size() : unknown.size());
            all = all && known;
        }
        whole += all ? 1 : 0;
    }
    std::printf("# %zu of %zu records with every fact of the process\n", whole, records.size());
    EXPECT_EQ(m->stop(SIGINT).status, 0);
}

// -p PID -c under fanotify: the events of PID and of the children it forked,
// by their true parent, and nothing of another process.
TEST_F(FanotifyFacts, DashCPicksTheChildsEvents) {
    int go[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    const std::string own = tree_ / "own", child = tree_ / "child", other = tree_ / "other";
    const std::string command = "echo x > " + child;
    const pid_t p = fork();
    if (p == 0) {
        close(go[1]);
        char c;
        while (read(go[0], &c, 1) > 0) {
        }
        const int fd = open(own.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
        const pid_t c2 = fork();
        if (c2 == 0) {
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(c2, &status, 0);
        _exit(0);
    }
    close(go[0]);
    auto m = start({"-J", "-p", std::to_string(p), "-c"});
    create(other);
    close(go[1]);
    int status = 0;
    waitpid(p, &status, 0);
    // The records come in order: once the child's last one is there, the
    // other file's, made before, were read.
    size_t mine = 0;
    const std::string chunk = until(*m, mine, child + "\",");
    until(*m, mine, "FSE_CLOSE_WRITABLE\"}\n");
    const std::string out = m->out();
    EXPECT_FALSE(lines_of(out, own).empty()) << out;
    EXPECT_FALSE(lines_of(out, child).empty()) << chunk;
    EXPECT_TRUE(lines_of(out, other).empty()) << out;
    for (const std::string &r : lines_of(out, child))
        EXPECT_NE(r.find(",\"ppid\":" + std::to_string(p) + ","), std::string::npos) << r;
    EXPECT_EQ(m->stop(SIGINT).status, 0);
}

// A writer in a cgroup of the test's own, one that ran before the monitor
// and lives on, and one that ends at once: every record names the cgroup.
TEST_F(FanotifyFacts, EveryRecordOfAWriterInACgroupNamesIt) {
    const OwnCgroup group;
    if (!group.made()) GTEST_SKIP() << "no cgroup v2 directory can be made here";
    const std::string long_file = tree_ / "long", short_file = tree_ / "short";
    // go: the long-lived writer writes; done: it ends, once its records
    // were read.
    int go[2], done[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
    const pid_t writer = fork();
    if (writer == 0) {
        close(go[1]);
        close(done[1]);
        if (!group.enter()) _exit(1);
        char c;
        while (read(go[0], &c, 1) > 0) {
        }
        for (int i = 0; i < 3; ++i) {
            const int fd = open(long_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd < 0 || write(fd, "x\n", 2) != 2) _exit(1);
            close(fd);
        }
        while (read(done[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    close(go[0]);
    close(done[0]);
    auto m = start({"-J"});
    close(go[1]);
    size_t at = 0;
    until(*m, at, long_file + "\",");
    until(*m, at, "FSE_CLOSE_WRITABLE\"}\n");
    close(done[1]);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_EQ(status, 0);
    const std::string command = "echo x > " + short_file;
    const pid_t brief = fork();
    if (brief == 0) {
        if (!group.enter()) _exit(1);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_EQ(waitpid(brief, &status, 0), brief);
    ASSERT_EQ(status, 0);
    until(*m, at, short_file + "\",");
    until(*m, at, "FSE_CLOSE_WRITABLE\"}\n");
    const std::string out = m->out();
    const std::string named = ",\"cgroup\":\"" + group.name() + "\",";
    for (const std::string &f : {long_file, short_file}) {
        const std::vector<std::string> records = lines_of(out, f);
        EXPECT_GE(records.size(), 4U) << f << "\n" << out;
        for (const std::string &r : records) EXPECT_NE(r.find(named), std::string::npos) << r;
    }
    EXPECT_EQ(m->stop(SIGINT).status, 0);
}

// A command line of hostile bytes comes out escaped, each argument whole:
// a newline, a quote, an escape byte and bytes that are not UTF-8 (given
// back in "cmdline_raw"); the text report is the same as ever. Five shells
// one after another, each alive until its records are read and each making
// a file just before its exec: every record of each shell's own write gives
// its command line (what is read of a process at a record it made as it
// began its exec is not kept in place of the read at the exec's end).
TEST_F(FanotifyFacts, AHostileCommandLineComesOutEscaped) {
    auto m = start({"-J"});
    size_t at = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::string f = tree_ / tst::numbered("hostile", attempt);
        const std::string before = tree_ / tst::numbered("before", attempt);
        const std::string command = "echo x > " + f + "; read _";
        int hold[2];
        ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
        const pid_t p = fork();
        if (p == 0) {
            dup2(hold[0], 0);
            // A file made just before the exec, as a redirection is: its
            // records ask who the child is while it execs.
            const int fd = open(before.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) close(fd);
            execl("/bin/sh", "sh", "-c", command.c_str(), "a\nb", "q\"q", "\x1b[31m", "\xff\xfe",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        close(hold[0]);
        // The records come in order: the other file's are all before.
        until(*m, at, f + "\",");
        until(*m, at, "\"type\":\"FSE_CLOSE_WRITABLE\"}\n");
        close(hold[1]);
        int status = 0;
        ASSERT_EQ(waitpid(p, &status, 0), p);
        const std::vector<std::string> records = lines_of(m->out(), f);
        ASSERT_FALSE(records.empty()) << m->out();
        const std::string want =
            "\"cmdline\":[\"sh\",\"-c\",\"echo x > " + f +
            "; read _\",\"a\\nb\",\"q\\\"q\",\"\\u001b[31m\",\"\xef\xbf\xbd\xef\xbf\xbd\"],"
            "\"cmdline_raw\":[[115,104],[45,99],[";
        for (const std::string &r : records) {
            EXPECT_NE(r.find(want), std::string::npos) << r;
            EXPECT_NE(r.find("],[97,10,98],[113,34,113],[27,91,51,49,109],[255,254]],\"cgroup\":"),
                      std::string::npos)
                << r;
        }
    }
    EXPECT_EQ(m->stop(SIGINT).status, 0);
}

namespace {

// The member key of a JSON line: a string's text, else the raw value ("null"
// or a number); empty when there is none.
std::string member(const std::string &line, const std::string &key) {
    const std::string k = "\"" + key + "\":";
    const size_t at = line.find(k);
    if (at == std::string::npos) return "";
    const size_t from = at + k.size();
    if (line[from] == '"') return line.substr(from + 1, line.find('"', from + 1) - from - 1);
    return line.substr(from, line.find_first_of(",}", from) - from);
}

// One image of a process: its name, executable and command line as the
// records give them.
struct Image {
    std::string name, exe, cmdline;
};

// How many of the records give image's facts; false (with why) when one
// gives any of another's. Each fact is image's or null, and a record with
// no name gives none.
bool only_its_own(const std::vector<std::string> &records, const Image &image, size_t &named,
                  std::string &why) {
    for (const std::string &r : records) {
        const std::string proc = member(r, "proc"), exe = member(r, "exe");
        const bool cmdline_null = r.find("\"cmdline\":null,") != std::string::npos;
        const bool cmdline_its = r.find("\"cmdline\":" + image.cmdline + ",") != std::string::npos;
        if ((!proc.empty() && proc != image.name) || (exe != "null" && exe != image.exe) ||
            (!cmdline_null && !cmdline_its) || (proc.empty() && exe != "null")) {
            why = r;
            return false;
        }
        named += proc.empty() ? 0 : 1;
    }
    return true;
}

}  // namespace

// A shell that writes, then runs touch in its place, which writes too
// (sh -c 'echo x > F; exec touch G'), over and over with every core busy:
// each record gives its own image's name, executable and command line, or
// null where the two cannot be told apart, never the other's, however late
// the records are read. Every other shell runs a program between its write
// and its exec: the events of that program let the monitor note where its
// queue stood between the two images, and the shell's records are named.
TEST_F(FanotifyFacts, AProcessThatExecsAgainGivesEachImageItsOwnFacts) {
    auto m = start({"-J"});
    const std::string sh = real("/bin/sh"), touch = real("/usr/bin/touch");
    size_t at = 0, named_sh = 0, named_touch = 0, records = 0;
    {
        const tst::CpuBurners burners;
        for (int i = 0; i < 20; ++i) {
            const std::string first = tree_ / tst::numbered("first", i);
            const std::string second = tree_ / tst::numbered("second", i);
            const std::string between = i % 2 == 0 ? "" : "/bin/true; ";
            const std::string command =
                "echo x > " + first + "; " + between + "exec /usr/bin/touch " + second;
            ASSERT_EQ(run_sh(command), 0);
            until(*m, at, second + "\",");
            until(*m, at, "\"type\":\"FSE_CLOSE_WRITABLE\"}\n");
            const std::string out = m->out();
            const std::vector<std::string> of_sh = lines_of(out, first), of_touch = lines_of(out, second);
            ASSERT_FALSE(of_sh.empty()) << out;
            ASSERT_FALSE(of_touch.empty()) << out;
            std::string why;
            EXPECT_TRUE(only_its_own(of_sh, {"sh", sh, "[\"sh\",\"-c\",\"" + command + "\"]"}, named_sh, why))
                << why;
            EXPECT_TRUE(only_its_own(of_touch, {"touch", touch, "[\"/usr/bin/touch\",\"" + second + "\"]"},
                                     named_touch, why))
                << why;
            records += of_sh.size() + of_touch.size();
        }
    }
    std::printf("# %zu records: %zu named sh, %zu named touch\n", records, named_sh, named_touch);
    // Each image is named where its records lie clear of the other's exec.
    EXPECT_GE(named_sh, 10U);
    EXPECT_GT(named_touch, 0U);
    EXPECT_EQ(m->stop(SIGINT).status, 0);
}

// --stats under fanotify: after the table, the events by command, with the
// pids that ran it, and by cgroup.
TEST_F(FanotifyFacts, StatsGroupByCommandAndCgroup) {
    auto m = start({"--stats"});
    const std::string f = tree_ / "counted";
    // The shell stays until its records are read, so that what it runs is
    // read while it runs, however slow the machine.
    const std::string command = "echo x > " + f + "; read _ || :";
    int hold[2];
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    const pid_t p = fork();
    if (p == 0) {
        dup2(hold[0], 0);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(hold[0]);
    const bool written = tst::wait_file(f, "x\n");  // its records are queued
    if (written) {
        EXPECT_TRUE(m->wait_idle());
    }
    close(hold[1]);
    int status = -1;
    ASSERT_EQ(waitpid(p, &status, 0), p);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(written);
    const Outcome o = m->stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    const size_t commands = o.out.find("# by command\n"), cgroups = o.out.find("# by cgroup\n");
    ASSERT_NE(commands, std::string::npos) << o.out;
    ASSERT_NE(cgroups, std::string::npos) << o.out;
    // Created, opened, written and closed by sh, in this process's cgroup.
    EXPECT_NE(o.out.find("\n4\t1\t0\t0\t0\t1\t0\t1\t0\t1\t0\tsh\t" + std::to_string(p) + "\n", commands),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("\t" + own_cgroup() + "\n", cgroups), std::string::npos) << o.out;
}
