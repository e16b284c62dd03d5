// End-to-end tests of the fanotify backend: the real binary with -B fanotify
// on temporary trees, compared line by line with what it must report. The
// kernel names the actor of every event, so the expected pid and process
// name are those of this test process or of a child it starts.
//
// The monitor is ready once its fanotify descriptor holds the filesystem
// mark (its /proc fdinfo shows it): everything done after that is queued.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "envelope_records.h"
#include "fanotify_fixture.h"
#include "report_lines.h"
#include "run.h"
#include "schema_check.h"

using namespace e2e;
using namespace e2e::fan;

namespace {

using tst::ChildProcess;

// More file actions with exactly one system call each for opening, one
// write or read, and closing, as create.
void append(const std::string &path, const std::string &content) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
}
void slurp(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    char buf[4096];
    ASSERT_GT(read(fd, buf, sizeof buf), 0);
    close(fd);
}
void list(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir << ": " << strerror(errno);
    while (readdir(d) != nullptr) {
    }
    closedir(d);
}

// Waits until the output holds a line of type for path, whoever the actor.
bool wait_any_actor(Monitor &m, const std::string &type, const std::string &path,
                    std::chrono::milliseconds limit = 15s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        for (const std::string &l : lines(m.out()))
            if (l.rfind(type + "\t", 0) == 0 && l.ends_with("\t" + path)) return true;
        if (Clock::now() >= deadline) return false;
        m.settle(5ms, 20ms);
    }
}

// The time in the report's encoding: seconds << 20 | microseconds.
uint64_t now_encoded() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return (static_cast<uint64_t>(tv.tv_sec) << 20) | static_cast<uint64_t>(tv.tv_usec);
}

std::string regex_escape(const std::string &s) {
    static const std::string special = R"(\^$.|?*+()[]{}/)";
    std::string out;
    for (char c : s) {
        if (special.find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

// In the child that becomes the monitor: the kernel has no fanotify_init,
// as an older or stripped-down kernel: a seccomp filter makes the call fail
// with ENOSYS.
void without_fanotify() {
#if defined(__x86_64__)
    constexpr uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    _exit(124);
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fanotify_init, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        _exit(125);
}

// Runs trawlet with args to its end (killed after limit) where the kernel
// has no fanotify_init.
Outcome run_without_fanotify(const std::vector<std::string> &args, std::chrono::milliseconds limit = 20s) {
    Monitor m(args, without_fanotify);
    const Outcome o = m.stop(0, limit);
    if (o.status == 128 + SIGKILL) ADD_FAILURE() << "killed after the time limit";
    return o;
}

// In the child that becomes the monitor: fanotify_init refuses a group with
// an unlimited queue (EPERM), as a kernel may that grants the rest, so that
// the monitor runs with a queue of fs.fanotify.max_queued_events records.
void refuse_unlimited_queue() {
#if defined(__x86_64__)
    constexpr uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    _exit(124);
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fanotify_init, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // The flags, the first argument: their low word on either byte order.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, FAN_UNLIMITED_QUEUE),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        _exit(125);
}

// The init flags of the monitor's fanotify group, as its fdinfo shows them.
unsigned group_flags(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    unsigned flags = 0;
    while (dirent *e = readdir(d)) {
        std::ifstream info(dir + "/" + e->d_name);
        std::string l;
        while (std::getline(info, l))
            if (l.rfind("fanotify flags:", 0) == 0)
                flags = static_cast<unsigned>(std::stoul(l.substr(15), nullptr, 16));
    }
    closedir(d);
    return flags;
}

// The fanotify queue's limit of records for a group of bounded size.
long queue_limit() {
    std::ifstream limit_file("/proc/sys/fs/fanotify/max_queued_events");
    long limit = 0;
    limit_file >> limit;
    return limit;
}

class FanotifyEvents : public FanotifyTest {};
class FanotifyMerged : public FanotifyTest {};
class FanotifyAttribution : public FanotifyTest {};
class FanotifyScope : public FanotifyTest {};
class FanotifyBackup : public FanotifyTest {};
class FanotifyOverflow : public FanotifyTest {};
class FanotifyLifecycle : public FanotifyTest {};

}  // namespace

// Each kind of access, one at a time, with this process as the actor.
TEST_F(FanotifyEvents, EachTypeWithTheRealActor) {
    auto m = start();
    const std::string f = tree_ / "f.txt", d = tree_ / "d", g = tree_ / "d/g.txt";
    size_t at = 0;

    create(f, "hello\n");
    EXPECT_EQ(until(*m, at, line("FSE_CLOSE_WRITABLE", f, me)), new_file_lines(f, me));
    slurp(f);
    EXPECT_EQ(until(*m, at, line("FSE_CLOSE", f, me)),
              line("FSE_OPEN", f, me) + line("FSE_STAT_CHANGED", f, me) + line("FSE_CLOSE", f, me));
    ASSERT_EQ(chmod(f.c_str(), 0600), 0);
    EXPECT_EQ(until(*m, at, line("FSE_STAT_CHANGED", f, me)), line("FSE_STAT_CHANGED", f, me));
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    EXPECT_EQ(until(*m, at, line("FSE_CREATE_DIR", d, me)), line("FSE_CREATE_DIR", d, me));
    // Opening and listing a directory are not reported; closing it is.
    list(d);
    EXPECT_EQ(until(*m, at, line("FSE_CLOSE", d, me)), line("FSE_CLOSE", d, me));
    ASSERT_EQ(rename(f.c_str(), g.c_str()), 0);
    EXPECT_EQ(until(*m, at, rename_line(f, g, me)), rename_line(f, g, me));
    ASSERT_EQ(unlink(g.c_str()), 0);
    EXPECT_EQ(until(*m, at, line("FSE_DELETE", g, me)), line("FSE_DELETE", g, me));
    ASSERT_EQ(rmdir(d.c_str()), 0);
    EXPECT_EQ(until(*m, at, line("FSE_DELETE", d, me)), line("FSE_DELETE", d, me));
    // A directory renamed after its paths were learnt: what happens in it
    // afterwards carries the new path.
    const std::string a = tree_ / "a", b = tree_ / "b";
    ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((a + "/s").c_str(), 0755), 0);
    create(a + "/s/1");
    EXPECT_EQ(until(*m, at, line("FSE_CLOSE_WRITABLE", a + "/s/1", me)),
              line("FSE_CREATE_DIR", a, me) + line("FSE_CREATE_DIR", a + "/s", me) +
                  new_file_lines(a + "/s/1", me));
    ASSERT_EQ(rename(a.c_str(), b.c_str()), 0);
    create(b + "/s/2");
    EXPECT_EQ(until(*m, at, line("FSE_CLOSE_WRITABLE", b + "/s/2", me)),
              rename_line(a, b, me) + new_file_lines(b + "/s/2", me));

    // Nothing else came in between: a last file's report follows at once.
    const std::string mark = tree_ / "mark";
    create(mark);
    EXPECT_EQ(until(*m, at, line("FSE_CLOSE_WRITABLE", mark, me)), new_file_lines(mark, me));
    const Outcome o = m->stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
}

// A new subtree and a write into it right away: nothing is missed, whoever
// the (short-lived) actors are.
TEST_F(FanotifyEvents, NewSubtreeAndImmediateWrite) {
    auto m = start();
    ASSERT_EQ(sh("cd '" + tree_.root() + "' && mkdir -p a/b/c && echo x > a/b/c/f"), 0);
    const std::string f = tree_ / "a/b/c/f";
    EXPECT_TRUE(wait_any_actor(*m, "FSE_CLOSE_WRITABLE", f)) << m->out();
    const Outcome o = m->stop(SIGINT);
    EXPECT_EQ(o.status, 0);

    // The lines that must be there, in this order, by type and path; each
    // names a real actor.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"FSE_CREATE_DIR", tree_ / "a"},
        {"FSE_CREATE_DIR", tree_ / "a/b"},
        {"FSE_CREATE_DIR", tree_ / "a/b/c"},
        {"FSE_CREATE_FILE", f},
        {"FSE_OPEN", f},
        {"FSE_CONTENT_MODIFIED", f},
        {"FSE_CLOSE_WRITABLE", f},
    };
    size_t next = 0;
    for (const std::string &l : lines(o.out)) {
        std::stringstream cols(l);
        std::string type, pid, proc, path;
        std::getline(cols, type, '\t');
        std::getline(cols, pid, '\t');
        std::getline(cols, proc, '\t');
        std::getline(cols, path, '\t');
        EXPECT_NE(pid, "0") << l;
        EXPECT_EQ(path.rfind(tree_.root(), 0), 0u) << l;
        if (next < want.size() && type == want[next].first && path == want[next].second) ++next;
    }
    EXPECT_EQ(next, want.size()) << "missing "
                                 << (next < want.size() ? want[next].first + " " + want[next].second : "")
                                 << " in:\n"
                                 << o.out;
}

// Records the kernel merged while the monitor was not reading: one event per
// kind, in the order of a file's life, and paths as they were when it
// happened (directories renamed or removed later included).
TEST_F(FanotifyMerged, RecordsSplitInLifeOrderWithPathsOfTheirTime) {
    const std::string k = tree_ / "k", l = tree_ / "l";
    auto m = start();
    size_t at = 0;
    create(k);
    ASSERT_EQ(link(k.c_str(), l.c_str()), 0);
    EXPECT_EQ(until(*m, at, line("FSE_CREATE_FILE", l, me)),
              new_file_lines(k, me) + line("FSE_CREATE_FILE", l, me));

    const std::string f = tree_ / "f", g = tree_ / "g", d = tree_ / "d", e = tree_ / "e", h = tree_ / "h";
    suspend(*m);
    create(f);
    ASSERT_EQ(chmod(f.c_str(), 0640), 0);
    slurp(f);
    create(g);
    ASSERT_EQ(unlink(g.c_str()), 0);
    // The same name linked to the same file again: removed first, then made.
    ASSERT_EQ(unlink(l.c_str()), 0);
    ASSERT_EQ(link(k.c_str(), l.c_str()), 0);
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    create(d + "/a");
    ASSERT_EQ(rename(d.c_str(), e.c_str()), 0);
    create(e + "/b");
    ASSERT_EQ(mkdir(h.c_str(), 0755), 0);
    create(h + "/x");
    ASSERT_EQ(unlink((h + "/x").c_str()), 0);
    ASSERT_EQ(rmdir(h.c_str()), 0);
    resume(*m);

    // h's removal is merged into the record of its creation, which comes
    // before what happened inside it.
    const std::string want = line("FSE_CREATE_FILE", f, me) + line("FSE_OPEN", f, me) +
                             line("FSE_STAT_CHANGED", f, me) + line("FSE_CONTENT_MODIFIED", f, me) +
                             line("FSE_STAT_CHANGED", f, me) + line("FSE_CLOSE_WRITABLE", f, me) +
                             line("FSE_CLOSE", f, me) +                                      //
                             new_file_lines(g, me) + line("FSE_DELETE", g, me) +             //
                             line("FSE_DELETE", l, me) + line("FSE_CREATE_FILE", l, me) +    //
                             line("FSE_CREATE_DIR", d, me) + new_file_lines(d + "/a", me) +  //
                             rename_line(d, e, me) + new_file_lines(e + "/b", me) +          //
                             line("FSE_CREATE_DIR", h, me) + line("FSE_DELETE", h, me) +     //
                             new_file_lines(h + "/x", me) + line("FSE_DELETE", h + "/x", me);
    EXPECT_EQ(until(*m, at, line("FSE_DELETE", h + "/x", me)), want);
    const Outcome o = m->stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.substr(std::min(at, o.out.size())), "");
}

// Directories the monitor never saw before, renamed or removed before their
// records are read: the kernel can only tell where they are now (or nothing),
// so the records of the batch date the paths. A file made and removed in P
// before P became Q is reported under P; a write in a directory removed
// before it is read is reported all the same.
TEST_F(FanotifyMerged, DirectoriesChangedBeforeTheReadKeepThePathsOfTheirTime) {
    const std::string p = tree_ / "p", q = tree_ / "q", gone = tree_ / "gone";
    ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
    auto m = start();
    size_t at = 0;
    suspend(*m);
    create(p + "/tmp");
    ASSERT_EQ(unlink((p + "/tmp").c_str()), 0);
    ASSERT_EQ(rename(p.c_str(), q.c_str()), 0);
    create(gone + "/f");
    ASSERT_EQ(unlink((gone + "/f").c_str()), 0);
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    resume(*m);
    const std::string want = new_file_lines(p + "/tmp", me) + line("FSE_DELETE", p + "/tmp", me) +
                             rename_line(p, q, me) + new_file_lines(gone + "/f", me) +
                             line("FSE_DELETE", gone + "/f", me) + line("FSE_DELETE", gone, me);
    EXPECT_EQ(until(*m, at, line("FSE_DELETE", gone, me)), want);
    const Outcome o = m->stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.substr(std::min(at, o.out.size())), "");
}

// A directory made and removed again before the read comes as one record, of
// its making: what happened beneath it meanwhile, in a directory the monitor
// never knew that was moved into it, still has the paths of its time; and so
// with one such directory made in another.
TEST_F(FanotifyMerged, WhatDirectoriesMadeAndRemovedBeforeTheReadHeldKeepsItsPaths) {
    const std::string old = tree_ / "old", in = old + "/in", n = tree_ / "n", o = n + "/o";
    ASSERT_EQ(mkdir(old.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    auto m = start();
    size_t at = 0;
    suspend(*m);
    create(in + "/f");
    ASSERT_EQ(unlink((in + "/f").c_str()), 0);
    for (const std::string &d : {n, o}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(rename(old.c_str(), (o + "/old").c_str()), 0);
    for (const std::string &d : {o + "/old/in", o + "/old", o, n}) ASSERT_EQ(rmdir(d.c_str()), 0);
    resume(*m);
    const std::string want = new_file_lines(in + "/f", me) + line("FSE_DELETE", in + "/f", me) +
                             line("FSE_CREATE_DIR", n, me) + line("FSE_DELETE", n, me) +
                             line("FSE_CREATE_DIR", o, me) + line("FSE_DELETE", o, me) +
                             rename_line(old, o + "/old", me) + line("FSE_DELETE", o + "/old/in", me) +
                             line("FSE_DELETE", o + "/old", me);
    EXPECT_EQ(until(*m, at, line("FSE_DELETE", o + "/old", me)), want);
    const Outcome out = m->stop(SIGINT);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out.substr(std::min(at, out.out.size())), "");
}

// A directory moved out, back and out again before the read: the kernel
// merges the third move into the record of the first, so the records leave
// it in the tree. Where it is when the records are read tells it is not, and
// what happens in it from then on is not reported.
TEST_F(FanotifyMerged, ADirectoryMovedOutBackAndOutAgainStaysOutside) {
    const std::string d = tree_ / "d", away = tree_.base() + "/away", g = tree_ / "g";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    auto m = start();
    size_t at = 0;
    suspend(*m);
    ASSERT_EQ(rename(d.c_str(), away.c_str()), 0);
    ASSERT_EQ(rename(away.c_str(), d.c_str()), 0);
    ASSERT_EQ(rename(d.c_str(), away.c_str()), 0);
    resume(*m);
    EXPECT_EQ(until(*m, at, rename_line(away, d, me)), rename_line(d, away, me) + rename_line(away, d, me));
    create(away + "/f");
    create(g);
    EXPECT_EQ(until(*m, at, line("FSE_CLOSE_WRITABLE", g, me)), new_file_lines(g, me));
    const Outcome o = m->stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.substr(std::min(at, o.out.size())), "");
}

// A process that ends before the monitor reads its later records keeps its
// name on them: it was remembered from its first.
TEST_F(FanotifyAttribution, ShortLivedProcessKeepsItsNameOnAllItsEvents) {
    auto m = start();
    size_t at = 0;
    const std::string f1 = tree_ / "first", f2 = tree_ / "second";
    auto child = std::make_unique<ChildProcess>("shortlived");
    const Actor actor{child->pid(), "shortlived"};
    ASSERT_TRUE(child->create(f1));
    EXPECT_EQ(until(*m, at, line("FSE_CLOSE_WRITABLE", f1, actor)), new_file_lines(f1, actor));
    suspend(*m);
    ASSERT_TRUE(child->create(f2));
    child.reset();  // ended and reaped before its records are read
    resume(*m);
    EXPECT_EQ(until(*m, at, line("FSE_CLOSE_WRITABLE", f2, actor)), new_file_lines(f2, actor));
    EXPECT_EQ(m->stop(SIGINT).status, 0);
}

// A child's write carries the child's pid, name and parent.
TEST_F(FanotifyAttribution, ChildCarriesItsPidNameAndParent) {
    ChildProcess child("fanchild");
    auto m = start({"-J"});
    const std::string c = tree_ / "c.txt";
    ASSERT_TRUE(child.create(c));
    size_t at = 0;
    const std::string chunk = until(*m, at, "\"type\":\"FSE_CLOSE_WRITABLE\"}\n");
    const std::string who = "\"pid\":" + std::to_string(child.pid()) + ",";
    const std::string parent = "\"ppid\":" + std::to_string(me.pid) + ",\"proc\":\"fanchild\",";
    const std::vector<std::string> objects = lines(chunk);
    ASSERT_EQ(objects.size(), 4u) << chunk;
    for (const std::string &o : objects) {
        EXPECT_EQ(o.rfind("{\"filename\":\"" + c + "\",", 0), 0u) << o;
        EXPECT_NE(o.find(who), std::string::npos) << o;
        EXPECT_NE(o.find(parent), std::string::npos) << o;
    }
    EXPECT_EQ(m->stop(SIGINT).status, 0);
}

// -p, -c and -P filter on the process the kernel names. In each case the
// child and this process create one file each; the write that must be kept
// comes last, so that its report shows the other one was handled.
TEST_F(FanotifyAttribution, ProcessFiltersSeeTheRealActor) {
    ChildProcess child("fanchild");
    const Actor kid{child.pid(), "fanchild"};
    const std::string parent = std::to_string(me.pid);
    struct Case {
        const char *what;
        std::vector<std::string> options;
        bool child_first;  // the child writes first, else this process
        bool first_kept;   // the first write is reported too
    };
    const Case cases[] = {
        {"-p PARENT -c: the child's write passes", {"-p", parent, "-c"}, true, true},
        {"-p PARENT alone: the child's write is dropped", {"-p", parent}, true, false},
        {"-P on the child's real name: only its write passes", {"-P", "fanchild"}, false, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto m = start(c.options);
        const std::string tag = std::to_string(n++);
        // One new file, by the child or by this process; gives its report.
        const auto write = [&](bool by_child) {
            const std::string f = tree_ / ((by_child ? "c" : "m") + tag);
            if (by_child) {
                EXPECT_TRUE(child.create(f));
            } else {
                create(f);
            }
            return new_file_lines(f, by_child ? kid : me);
        };
        const std::string first = write(c.child_first), last = write(!c.child_first);
        size_t at = 0;
        EXPECT_EQ(until(*m, at, last), (c.first_kept ? first : "") + last);
        EXPECT_EQ(m->stop(SIGINT).status, 0);
    }
}

// A file gone before its records are read has the owner of its directory,
// as the directory is when the records are read: a change of the
// directory's owner queued before them shows.
TEST_F(FanotifyAttribution, GoneFilesHaveTheirDirectorysOwnerOfTheRead) {
    const std::string d = tree_ / "d";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(chown(d.c_str(), 4242, 4242), 0);
    auto m = start({"-J"});
    size_t at = 0;
    for (const int owner : {4242, 4343}) {
        SCOPED_TRACE(owner);
        const std::string f = d + "/f" + std::to_string(owner);
        suspend(*m);
        ASSERT_EQ(chown(d.c_str(), owner, owner), 0);
        create(f);
        ASSERT_EQ(unlink(f.c_str()), 0);
        resume(*m);
        const std::string chunk = until(*m, at, "\"type\":\"FSE_DELETE\"}\n");
        const std::string who =
            "\"uid\":" + std::to_string(owner) + ",\"gid\":" + std::to_string(owner) + ",";
        int objects = 0;
        for (const std::string &o : lines(chunk)) {
            if (o.rfind("{\"filename\":\"" + f + "\",", 0) != 0) continue;
            ++objects;
            EXPECT_NE(o.find(who), std::string::npos) << o;
            EXPECT_EQ(o.find("\"inode\":"), std::string::npos) << o;
        }
        EXPECT_EQ(objects, 5) << chunk;
    }
    EXPECT_EQ(m->stop(SIGINT).status, 0);
}

// A JSON object carries every member a fanotify event fills.
TEST_F(FanotifyAttribution, JsonObjectsCarryEveryMember) {
    const std::string f = tree_ / "owned.txt";
    create(f, "a");
    ASSERT_EQ(chown(f.c_str(), 4242, 4343), 0);
    struct stat st {};
    ASSERT_EQ(lstat(f.c_str(), &st), 0);
    auto m = start({"-J"});
    const uint64_t before = now_encoded();
    append(f, "b");
    size_t at = 0;
    const std::string chunk = until(*m, at, "\"type\":\"FSE_CLOSE_WRITABLE\"}\n");
    const uint64_t after = now_encoded();

    const std::regex modified(
        "\\{\"filename\":\"" + regex_escape(f) + "\",\"pid\":" + std::to_string(me.pid) +
        ",\"uid\":4242,\"gid\":4343,\"inode\":" + std::to_string(st.st_ino) +
        ",\"time\":([0-9]+),\"timestamp\":([0-9]+),\"dev\":\\{\"major\":" + std::to_string(major(st.st_dev)) +
        ",\"minor\":" + std::to_string(minor(st.st_dev)) + "\\},\"mode\":" + std::to_string(st.st_mode) +
        ",\"ppid\":" + std::to_string(getppid()) + ",\"proc\":\"" + regex_escape(me.proc) +
        "\",\"pid_from\":\"kernel\",\"exe\":\"" +
        regex_escape(std::filesystem::read_symlink("/proc/self/exe")) +
        "\",\"cmdline\":\\[\".*\"\\],\"cgroup\":\"" + regex_escape(own_cgroup()) +
        "\",\"type\":\"FSE_CONTENT_MODIFIED\"\\}");
    bool found = false;
    for (const std::string &o : lines(chunk)) {
        std::smatch mt;
        if (!std::regex_match(o, mt, modified)) continue;
        found = true;
        const uint64_t time = std::stoull(mt[1]), stamp = std::stoull(mt[2]);
        // Read after the write, written after it was read.
        EXPECT_LE(before, stamp);
        EXPECT_LE(stamp, time);
        EXPECT_LE(time, after);
    }
    EXPECT_TRUE(found) << chunk;
    EXPECT_EQ(m->stop(SIGINT).status, 0);
}

// The mark sees the whole filesystem; only the root's tree is reported, on a
// component boundary.
TEST_F(FanotifyScope, OnlyTheRootsTreeIsReported) {
    const std::string twin = tree_.base() + "/w2", other = tree_.base() + "/other";
    ASSERT_EQ(mkdir(twin.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    auto m = start();
    create(twin + "/f");
    create(other + "/f");
    create(tree_.base() + "/f");
    ASSERT_EQ(rename((other + "/f").c_str(), (twin + "/g").c_str()), 0);
    ASSERT_EQ(mkdir((twin + "/sub").c_str(), 0755), 0);
    const std::string mark = tree_ / "mark";
    create(mark);
    size_t at = 0;
    EXPECT_EQ(until(*m, at, line("FSE_CLOSE_WRITABLE", mark, me)), new_file_lines(mark, me));
}

// Moves across the root's edge keep both ends, each the way it went.
TEST_F(FanotifyScope, MovesAcrossTheEdge) {
    const std::string outside = tree_.base() + "/outside";
    auto m = start();
    const std::string f = tree_ / "f";
    create(f);
    size_t at = 0;
    EXPECT_EQ(until(*m, at, line("FSE_CLOSE_WRITABLE", f, me)), new_file_lines(f, me));
    ASSERT_EQ(rename(f.c_str(), outside.c_str()), 0);
    EXPECT_EQ(until(*m, at, rename_line(f, outside, me)), rename_line(f, outside, me));
    ASSERT_EQ(rename(outside.c_str(), f.c_str()), 0);
    EXPECT_EQ(until(*m, at, rename_line(outside, f, me)), rename_line(outside, f, me));
}

// The same moves under --envelope: "filename" is the path in the tree, the
// path outside is "newfile" for a move out and "oldfile" for a move in (never
// "newfile", which a reader would take for where it went), "moved" says
// which way, and the records are valid under the schema.
TEST_F(FanotifyScope, MovesAcrossTheEdgeSayTheirDirectionInTheEnvelope) {
    const std::string outside = tree_.base() + "/outside", f = tree_ / "f";
    create(f);
    auto m = start({"--envelope"});
    size_t at = 0;
    ASSERT_EQ(rename(f.c_str(), outside.c_str()), 0);
    ASSERT_EQ(rename(outside.c_str(), f.c_str()), 0);
    const std::string chunk = until(*m, at, "\"moved\":\"in\",\"type\":\"FSE_RENAME\"}\n");
    const Outcome o = m->stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    std::vector<std::string> moves;
    for (const Record &r : records(o.out)) {
        if (r.type != "FSE_RENAME") continue;
        EXPECT_FALSE(r.has("place_known")) << r.line;
        moves.push_back(r.text("moved") + " " + r.text("filename") + " new=" + r.text("newfile") +
                        " old=" + r.text("oldfile"));
    }
    EXPECT_EQ(moves, (std::vector<std::string>{"out " + f + " new=" + outside + " old=",
                                               "in " + f + " new= old=" + outside}))
        << chunk;
    const std::string missing = schema_validator_missing();
    if (!missing.empty()) GTEST_SKIP() << "records not checked against the schema: " << missing;
    const std::string kept = tree_.base() + "/records.json";
    write_file(kept, o.out);
    EXPECT_TRUE(valid_records({kept}));
}

// Directories the monitor knows to lie outside the root, whose records it
// drops unread, moved into the root: what happens in them from then on is
// reported, whether the move and the writes after it are read in a batch of
// their own or in the same batch.
TEST_F(FanotifyScope, DirectoriesKnownOutsideThenMovedIn) {
    auto m = start();
    size_t at = 0;
    for (const bool one_batch : {false, true}) {
        SCOPED_TRACE(one_batch ? "the move and the write read together"
                               : "the move and the write read apart");
        const std::string tag = one_batch ? "1" : "0";
        const std::string out = tree_.base() + "/out" + tag, in = tree_ / ("in" + tag);
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((out + "/sub").c_str(), 0755), 0);
        // Both directories are seen outside, then known to be.
        create(out + "/a");
        create(out + "/sub/a");
        create(out + "/sub/b");
        const std::string mark = tree_ / ("mark" + tag);
        create(mark);
        EXPECT_EQ(until(*m, at, line("FSE_CLOSE_WRITABLE", mark, me)), new_file_lines(mark, me));
        if (one_batch) suspend(*m);
        ASSERT_EQ(rename(out.c_str(), in.c_str()), 0);
        create(in + "/sub/c");
        create(in + "/d");
        if (one_batch) resume(*m);
        EXPECT_EQ(
            until(*m, at, line("FSE_CLOSE_WRITABLE", in + "/d", me)),
            rename_line(out, in, me) + new_file_lines(in + "/sub/c", me) + new_file_lines(in + "/d", me));
    }
    EXPECT_EQ(m->stop(SIGINT).status, 0);
}

// Whether the monitor's group holds an ignore mark on the inode of dir (its
// fdinfo lists each inode mark as "fanotify ino:HEX sdev:...").
bool ignore_marked(pid_t pid, const std::string &dir) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) return false;
    char ino[64];
    snprintf(ino, sizeof ino, "fanotify ino:%llx ", static_cast<unsigned long long>(st.st_ino));
    const std::string fdinfo = "/proc/" + std::to_string(pid) + "/fdinfo";
    DIR *d = opendir(fdinfo.c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (dirent *e = readdir(d)) {
        std::ifstream info(fdinfo + "/" + e->d_name);
        std::string l;
        while (std::getline(info, l))
            if (l.rfind(ino, 0) == 0 && l.find(" ignored_mask:0 ") == std::string::npos) found = true;
    }
    closedir(d);
    return found;
}

// Writes new files into dir, outside the tree, until the monitor has marked
// it as busy; false when it never does.
bool make_busy(Monitor &m, const std::string &dir) {
    const auto deadline = Clock::now() + 20s;
    for (int n = 0; Clock::now() < deadline; ++n) {
        if (ignore_marked(m.pid(), dir)) return true;
        create(dir + "/f" + std::to_string(n));
        if (n % 8 == 7) m.settle(5ms, 10ms);
    }
    return false;
}

// A directory outside the tree that became busy is ignored by the kernel
// (an ignore mark on it): moved into the tree, it stays ignored until the
// monitor reads the move. Then its mark is taken away, the window is said
// (on standard error, and as TRAWLET_LOST under --envelope), and what is
// done in it from then on is reported.
TEST_F(FanotifyScope, ABusyDirectoryOutsideIsIgnoredUntilItsMoveInIsReadAndThatIsSaid) {
    for (const bool envelope : {false, true}) {
        SCOPED_TRACE(envelope ? "--envelope" : "text");
        const std::string tag = envelope ? "1" : "0";
        const std::string busy = tree_.base() + "/busy" + tag, in = tree_ / ("busy" + tag);
        ASSERT_EQ(mkdir(busy.c_str(), 0755), 0);
        auto m = envelope ? start({"--envelope"}) : start();
        ASSERT_TRUE(make_busy(*m, busy)) << m->err();
        size_t at = 0;
        // Renames are never ignored: a file moved from the marked directory
        // into the tree arrives.
        if (!envelope) {
            const std::string from = busy + "/f0", to = tree_ / "f0";
            ASSERT_EQ(rename(from.c_str(), to.c_str()), 0);
            EXPECT_EQ(until(*m, at, rename_line(from, to, me)), rename_line(from, to, me));
        }
        // Moved in while the monitor waits: what is done in it before the
        // move is read is ignored.
        suspend(*m);
        ASSERT_EQ(rename(busy.c_str(), in.c_str()), 0);
        create(in + "/early");
        resume(*m);
        const std::string warning = "Warning: events in " + in +
                                    " may have been missed: it was ignored outside the tree until its move "
                                    "into it was read\n";
        ASSERT_TRUE(m->wait_err(warning, 15s)) << m->err();
        EXPECT_FALSE(ignore_marked(m->pid(), in));
        const std::string late = in + "/late";
        create(late);
        if (!envelope) {
            const std::string chunk = until(*m, at, line("FSE_CLOSE_WRITABLE", late, me));
            EXPECT_TRUE(chunk.starts_with(rename_line(busy, in, me))) << chunk;
            EXPECT_TRUE(chunk.ends_with(new_file_lines(late, me))) << chunk;
            EXPECT_EQ(m->stop(SIGINT).status, 0);
            continue;
        }
        until(*m, at, "\"filename\":\"" + late + "\"");
        until(*m, at, "\"type\":\"FSE_CLOSE_WRITABLE\"}\n");
        const Outcome o = m->stop(SIGINT);
        EXPECT_EQ(o.status, 0);
        std::vector<std::string> seen;
        for (const Record &r : records(o.out)) {
            if (r.type == "TRAWLET_LOST") seen.push_back("lost " + r.text("cause") + " " + r.text("path"));
            if (r.type == "FSE_RENAME") seen.push_back("rename " + r.text("filename"));
            if (r.type == "FSE_CLOSE_WRITABLE" && r.text("filename") == late) seen.push_back("late");
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"rename " + in, "lost moved_too_fast " + in, "late"}))
            << o.out;
        const std::string missing = schema_validator_missing();
        if (!missing.empty()) GTEST_SKIP() << "records not checked against the schema: " << missing;
        const std::string kept = tree_.base() + "/records.json";
        write_file(kept, o.out);
        EXPECT_TRUE(valid_records({kept}));
    }
}

// A file watched on its own lies in a directory outside its root: every
// write to it is reported, after the directory is known as much as before.
TEST_F(FanotifyScope, AFileWatchedOnItsOwnReportsEveryWrite) {
    const std::string f = tree_ / "alone";
    create(f);
    auto m = start({}, f);
    size_t at = 0;
    for (const char *text : {"one\n", "two\n", "three\n"}) {
        SCOPED_TRACE(text);
        append(f, text);
        EXPECT_EQ(until(*m, at, line("FSE_CLOSE_WRITABLE", f, me)), line("FSE_OPEN", f, me) +
                                                                        line("FSE_CONTENT_MODIFIED", f, me) +
                                                                        line("FSE_CLOSE_WRITABLE", f, me));
    }
    EXPECT_EQ(m->stop(SIGINT).status, 0);
}

// The root "/" keeps every event; here only one process's are let through.
TEST_F(FanotifyScope, RootOfTheSystemKeepsEverything) {
    ChildProcess child("fanroot");
    auto m = start({"-p", std::to_string(child.pid())}, "/");
    const std::string c = tree_ / "c";
    ASSERT_TRUE(child.create(c));
    size_t at = 0;
    const std::string last = line("FSE_CLOSE_WRITABLE", c, {child.pid(), "fanroot"});
    EXPECT_EQ(until(*m, at, last), new_file_lines(c, {child.pid(), "fanroot"}));
    EXPECT_EQ(m->stop(SIGINT).status, 0);
}

// -b: every reported file is copied; the copies are the monitor's own
// accesses and report nothing, not even inside the watched tree.
TEST_F(FanotifyBackup, CopiesWithoutFeedingItself) {
    const std::string bk = tree_ / "bk";
    ASSERT_EQ(mkdir(bk.c_str(), 0755), 0);
    auto m = start({"-b", bk});
    const std::string f = tree_ / "f.txt", mark = tree_ / "mark";
    create(f, "payload\n");
    size_t at = 0;
    EXPECT_EQ(until(*m, at, line("FSE_CLOSE_WRITABLE", f, me)), new_file_lines(f, me));
    // Whatever the copies caused was queued before this.
    create(mark);
    EXPECT_EQ(until(*m, at, line("FSE_CLOSE_WRITABLE", mark, me)), new_file_lines(mark, me));
    m->settle();
    const Outcome o = m->stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, new_file_lines(f, me) + new_file_lines(mark, me));
    EXPECT_EQ(o.out.find(bk), std::string::npos);
    EXPECT_EQ(o.err, "");
    std::string copy = f;
    for (char &ch : copy)
        if (ch == '/') ch = '_';
    EXPECT_EQ(read_file(bk + "/" + copy), "payload\n");
}

// A file moved in from outside is copied from where it is now, in the tree,
// not from the place it came from; and a backup directory moved into the
// tree is followed there: what happens in it is not reported.
TEST_F(FanotifyBackup, AMoveInIsCopiedFromTheTreeAndTheBackupDirectoryFollowedIn) {
    const std::string outside = tree_.base() + "/outside", bk = outside + "/bk";
    for (const std::string &d : {outside, bk}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    create(outside + "/in.txt", "payload\n");
    auto m = start({"-b", bk});
    const std::string f = tree_ / "in.txt", moved_bk = tree_ / "bk", mark = tree_ / "mark";
    ASSERT_EQ(rename((outside + "/in.txt").c_str(), f.c_str()), 0);
    size_t at = 0;
    EXPECT_EQ(until(*m, at, rename_line(outside + "/in.txt", f, me)),
              rename_line(outside + "/in.txt", f, me));
    ASSERT_EQ(rename(bk.c_str(), moved_bk.c_str()), 0);
    EXPECT_EQ(until(*m, at, rename_line(bk, moved_bk, me)), rename_line(bk, moved_bk, me));
    create(moved_bk + "/other");
    create(mark);
    EXPECT_EQ(until(*m, at, line("FSE_CLOSE_WRITABLE", mark, me)), new_file_lines(mark, me));
    const Outcome o = m->stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    std::string copy = f;
    for (char &ch : copy)
        if (ch == '/') ch = '_';
    EXPECT_EQ(read_file(moved_bk + "/" + copy), "payload\n") << o.err;
    EXPECT_EQ(o.err, "[I] Directories not copied\n");  // of the directory's own move
}

// A full queue: one warning, and the run goes on. The kernel grants this
// monitor no unlimited queue, so that its queue can fill.
TEST_F(FanotifyOverflow, WarnsOnceAndGoesOn) {
    const long limit = queue_limit();
    if (limit <= 0 || limit > 200000)
        GTEST_SKIP() << "the fanotify queue holds " << limit << " events: too many to fill in a test";
    const std::string moving = tree_.base() + "/moving.";
    create(moving + "0");
    auto m = start({}, "", refuse_unlimited_queue);
    EXPECT_EQ(group_flags(m->pid()) & FAN_UNLIMITED_QUEUE, 0u);
    suspend(*m);
    // One file renamed from name to new name outside the root fills the
    // queue (no two records alike, so none merge), at a pace that other
    // monitors on this filesystem keep up with: only the suspended one falls
    // behind.
    for (long i = 0; i < limit + 1000; ++i) {
        ASSERT_EQ(rename((moving + std::to_string(i)).c_str(), (moving + std::to_string(i + 1)).c_str()), 0);
        if (i % 1000 == 999) std::this_thread::sleep_for(20ms);
    }
    resume(*m);
    EXPECT_TRUE(m->wait_err("\n", 20s)) << m->err();
    const std::string f = tree_ / "after";
    create(f);
    size_t at = 0;
    EXPECT_EQ(until(*m, at, line("FSE_CLOSE_WRITABLE", f, me)), new_file_lines(f, me));
    const Outcome o = m->stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    ASSERT_EQ(lines(o.err).size(), 1u) << o.err;
    EXPECT_EQ(o.err.rfind("Warning: ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("overflow"), std::string::npos) << o.err;
}

// Where the kernel grants it, the queue has no limit: more records than a
// bounded queue holds, queued while the monitor reads nothing, all come
// through, and nothing is said to be lost.
TEST_F(FanotifyOverflow, UnlimitedQueueKeepsEveryRecord) {
    const long limit = queue_limit();
    if (limit <= 0 || limit > 200000)
        GTEST_SKIP() << "the fanotify queue holds " << limit << " events: too many to fill in a test";
    const std::string moving = tree_ / "moving.";
    create(moving + "0");
    auto m = start();
    ASSERT_NE(group_flags(m->pid()) & FAN_UNLIMITED_QUEUE, 0u);
    suspend(*m);
    const long renames = limit + 1000;
    for (long i = 0; i < renames; ++i) {
        ASSERT_EQ(rename((moving + std::to_string(i)).c_str(), (moving + std::to_string(i + 1)).c_str()), 0);
        if (i % 1000 == 999) std::this_thread::sleep_for(20ms);
    }
    resume(*m);
    const std::string last = moving + std::to_string(renames);
    size_t at = 0;
    const std::string got = until(*m, at, rename_line(moving + std::to_string(renames - 1), last, me), 60s);
    const Outcome o = m->stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    // Every rename, in order.
    long seen = 0;
    for (const std::string &l : lines(got))
        if (l + "\n" == rename_line(moving + std::to_string(seen), moving + std::to_string(seen + 1), me))
            ++seen;
    EXPECT_EQ(seen, renames);
}

// -L lists both backends; -B fanotify selects this one: the kernel's
// refusals are reported with their call's name and end the run with 1.
TEST(FanotifyCli, ListsBothBackends) {
    const Outcome o = run({"-L"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "inotify\nfanotify\n");
}

TEST_F(FanotifyLifecycle, RefusalsAreReportedAndFail) {
    {
        SCOPED_TRACE("a filesystem without file handles");
        const Outcome o = run({"-B", "fanotify", "/proc"});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err.rfind("fanotify_mark: ", 0), 0u) << o.err;
        EXPECT_EQ(lines(o.err).size(), 1u) << o.err;
    }
    {
        SCOPED_TRACE("a kernel without fanotify");
        const Outcome o = run_without_fanotify({"-B", "fanotify", tree_.root()});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "fanotify_init: " + std::string(strerror(ENOSYS)) + "\n");
    }
}

TEST_F(FanotifyLifecycle, AlarmEndsTheRun) {
    const auto t0 = Clock::now();
    const Outcome o = run({"-n", "-B", "fanotify", "-a", "1", tree_.root()}, 20s);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_LT(Clock::now() - t0, 15s);
}
