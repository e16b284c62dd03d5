// Unit tests of ActorHistory (which process made a fanotify record, from the
// process events and the record's place in the queue) and of the parsers of
// the kernel's process events and task statistics, fed hand-made messages.
#include <gtest/gtest.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/taskstats.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "backend/fanotify/actor_history.h"
#include "backend/fanotify/proc_connector.h"
#include "backend/fanotify/task_exits.h"

namespace {

ProcIdentity who(const std::string &name, int32_t ppid, int32_t uid = 0) {
    ProcIdentity w;
    w.name = name;
    w.ppid = ppid;
    w.uid = uid;
    w.named = true;
    return w;
}

// The name found for the record at position of pid, "?" when not known,
// "read" when it is to be read now, "-" when the history never heard of pid.
std::string name_at(const ActorHistory &h, int32_t pid, uint64_t position) {
    const ProcIdentity *w = nullptr;
    switch (h.lookup(pid, position, w)) {
        case ActorHistory::Found::known: return w->name;
        case ActorHistory::Found::unread: return "read";
        case ActorHistory::Found::unknown: return "?";
        case ActorHistory::Found::none: return "-";
    }
    return "";
}

// Who a process was read as from /proc, the image read marked by mark.
ProcIdentity read_as(const std::string &name, int32_t ppid, uint64_t mark) {
    ProcIdentity w = who(name, ppid);
    w.image = mark;
    return w;
}

// A shell (pid 10) that forks pid 20, which runs touch and exits; the
// queue stood at 100 before the fork (time 1000), after it and after the
// exec (each event wakes the listener, which notes where the queue stands),
// and at 200 after the exit (time 3000).
ActorHistory touch_run() {
    ActorHistory h;
    h.adopt(10, who("sh", 1));
    h.snapshot(900, 950, 100);
    EXPECT_TRUE(h.fork(10, 20, 1000));
    h.snapshot(1010, 1020, 100);
    h.exec(20, 1100, read_as("touch", 10, 7000));
    h.snapshot(1110, 1120, 100);
    h.exit(20, 2000);
    h.snapshot(3000, 3050, 200);
    return h;
}

}  // namespace

// The records a process made while it ran, read after it ended, carry its
// exec'd name and parent; its pid was never heard of before.
TEST(ActorHistory, AProcessGoneBeforeTheReadKeepsItsName) {
    const ActorHistory h = touch_run();
    const ProcIdentity *w = nullptr;
    ASSERT_EQ(h.lookup(20, 150, w), ActorHistory::Found::known);
    EXPECT_EQ(w->name, "touch");
    EXPECT_EQ(w->ppid, 10);
    EXPECT_EQ(name_at(h, 99, 150), "-");
}

// The pid handed out again: each record goes to the process whose stretch
// of the queue holds it, and one that two processes could have made (no
// snapshot between the exit and the fork) to neither.
TEST(ActorHistory, AReusedPidIsToldApartOnlyAcrossASnapshot) {
    struct Case {
        const char *what;
        uint64_t fork_at;  // the second process's fork
        uint64_t position;
        const char *name;
    };
    const Case cases[] = {
        {"first's record, second forked after the snapshot", 4000, 150, "touch"},
        {"second's record", 4000, 250, "cp"},
        {"a record at the snapshot itself is the second's", 4000, 200, "cp"},
        {"forked before the snapshot: either could have made it", 2500, 150, "?"},
        {"forked before the snapshot, past the first's stretch", 2500, 250, "cp"},
    };
    for (const Case &c : cases) {
        ActorHistory h = touch_run();
        // The listener notes the queue as it wakes to the fork (when that
        // came after the last snapshot) and once it took in the exec.
        const bool after = c.fork_at > 3050;
        h.fork(10, 20, c.fork_at);
        if (after) h.snapshot(c.fork_at + 10, c.fork_at + 20, 200);
        h.exec(20, c.fork_at + 100, read_as("cp", 10, 8000));
        const uint64_t next = std::max<uint64_t>(c.fork_at, 3050) + 110;
        h.snapshot(next, next + 10, 200);
        EXPECT_EQ(name_at(h, 20, c.position), c.name) << c.what;
    }
}

// Two processes on one pid that are the same to tell (name, parent, user)
// give that answer wherever the record lies.
TEST(ActorHistory, TheSameAnswerOfBothHolds) {
    ActorHistory h;
    h.adopt(10, who("sh", 1));
    h.snapshot(900, 950, 100);
    h.fork(10, 20, 1000);
    h.exit(20, 2000);
    h.fork(10, 20, 2500);  // no snapshot between: either could have made it
    h.snapshot(3000, 3050, 200);
    EXPECT_EQ(name_at(h, 20, 150), "sh");
}

// A child is its parent until it execs; a name it sets itself holds from
// then on, and its records from before keep the name they were made under;
// after an exec it is to be read while it runs, and once it ended unnamed it
// is not named, rather than given its parent's name.
TEST(ActorHistory, ForkExecAndRename) {
    ActorHistory h;
    h.adopt(10, who("bash", 1));
    h.snapshot(50, 60, 0);
    EXPECT_TRUE(h.fork(10, 20, 100));
    EXPECT_EQ(name_at(h, 20, 0), "bash");
    h.snapshot(110, 120, 10);
    // A fork's copy that names itself is that name from its fork on, as
    // at its first exec.
    h.renamed(20, 150, "worker");
    h.snapshot(160, 170, 20);
    EXPECT_EQ(name_at(h, 20, 5), "worker");
    EXPECT_EQ(name_at(h, 20, 25), "worker");
    // A process that ran its program and names itself is a new generation.
    h.renamed(10, 150, "bash-renamed");
    h.snapshot(175, 180, 28);
    EXPECT_EQ(name_at(h, 10, 5), "bash");  // made before the rename
    EXPECT_EQ(name_at(h, 10, 25), "?");    // either side of it
    EXPECT_EQ(name_at(h, 10, 29), "bash-renamed");
    h.snapshot(190, 195, 30);
    h.exec(20, 200, ProcIdentity{});
    h.snapshot(210, 220, 40);
    EXPECT_EQ(name_at(h, 20, 45), "read");  // running: read now, not the parent's
    EXPECT_EQ(name_at(h, 20, 25), "worker");
    EXPECT_TRUE(h.unnamed(20));
    h.fork(20, 21, 250);
    h.exec(21, 260, ProcIdentity{});
    h.exit(21, 270);
    EXPECT_EQ(name_at(h, 21, 45), "?");
    h.named(20, who("make", 77));
    const ProcIdentity *w = nullptr;
    ASSERT_EQ(h.lookup(20, 45, w), ActorHistory::Found::known);
    EXPECT_EQ(w->ppid, 10);             // the fork's parent, not the one read later
    EXPECT_FALSE(h.fork(55, 21, 300));  // parent not known: the child must be read
}

// A process that execs again (sh -c 'echo > f; exec prog'): each image's
// records give what was read of that image. What was read of an image holds
// only when the next image read shows another mark: a read that shows the
// same mark, or none, or a next image that could not be read, may have been
// made as the next exec ran, and is not told; nor are the images before it
// that were told apart by it.
TEST(ActorHistory, EachImageKeepsOnlyWhatWasReadOfIt) {
    struct Case {
        const char *what;
        uint64_t first, second, third;  // the mark each exec's read showed; 0: not read
        const char *at_first, *at_second, *at_third;
    };
    constexpr uint64_t none = ProcIdentity::unmarked;
    const Case cases[] = {
        {"three images, each read as itself", 1, 2, 3, "sh", "env", "touch"},
        {"the first read showed the second image", 2, 2, 3, "?", "env", "touch"},
        {"the second image could not be read", 1, 0, 3, "?", "?", "touch"},
        {"the first read showed no mark", none, 2, 3, "?", "env", "touch"},
        {"the second read showed the third image: the first is unchecked", 1, 3, 3, "?", "?", "touch"},
        {"the last image ended before its read: nothing checks those before", 1, 2, 0, "?", "?", "?"},
    };
    for (const Case &c : cases) {
        ActorHistory h;
        h.adopt(10, who("make", 1));
        h.snapshot(900, 950, 100);
        h.fork(10, 20, 1000);
        h.snapshot(1010, 1020, 110);
        const auto exec = [&h](uint64_t t, const char *name, uint64_t mark) {
            h.exec(20, t, mark == 0 ? ProcIdentity{} : read_as(name, 10, mark));
        };
        exec(1100, "sh", c.first);
        h.snapshot(1110, 1120, 120);
        h.snapshot(1500, 1510, 200);
        exec(1600, "env", c.second);
        h.snapshot(1610, 1620, 210);
        h.snapshot(2000, 2010, 300);
        exec(2100, "touch", c.third);
        h.snapshot(2110, 2120, 310);
        h.exit(20, 2500);
        h.snapshot(2600, 2610, 400);
        EXPECT_EQ(name_at(h, 20, 150), c.at_first) << c.what;
        EXPECT_EQ(name_at(h, 20, 250), c.at_second) << c.what;
        EXPECT_EQ(name_at(h, 20, 350), c.at_third) << c.what;
    }
}

// A record made between the last snapshot before an exec again and the
// first after it could be of either image: it is not told. A child's first
// exec is who it is from its fork.
TEST(ActorHistory, ARecordEitherImageCouldHaveMadeIsNotTold) {
    ActorHistory h;
    h.adopt(10, who("make", 1));
    h.snapshot(900, 950, 100);
    h.fork(10, 20, 1000);
    h.exec(20, 1100, read_as("sh", 10, 1));
    h.snapshot(1110, 1120, 150);
    h.exec(20, 1600, read_as("touch", 10, 2));
    h.snapshot(1610, 1620, 200);
    EXPECT_EQ(name_at(h, 20, 120), "sh");
    EXPECT_EQ(name_at(h, 20, 160), "?");  // sh or touch
    EXPECT_EQ(name_at(h, 20, 210), "touch");
}

// Events lost: no record made before the next snapshot is told, and what
// the history held is gone; records after it are told again.
TEST(ActorHistory, AfterALossOnlyRecordsPastTheNextSnapshotAreTold) {
    ActorHistory h = touch_run();
    h.lost(3500);
    EXPECT_EQ(name_at(h, 20, 150), "?");
    h.snapshot(3600, 3650, 300);
    EXPECT_EQ(name_at(h, 20, 150), "?");
    EXPECT_EQ(name_at(h, 20, 350), "-");
    EXPECT_TRUE(h.fork(10, 30, 4000) == false);  // the shell was forgotten too
    h.named(30, who("ls", 10));
    EXPECT_EQ(name_at(h, 30, 350), "ls");
}

// Once every record below an ended process's bound was handled, it is
// forgotten; not before.
TEST(ActorHistory, EndedProcessesAreForgottenOnceTheirRecordsAreHandled) {
    ActorHistory h = touch_run();
    const size_t all = h.generations();
    h.handled(199);
    EXPECT_EQ(h.generations(), all);
    EXPECT_EQ(name_at(h, 20, 150), "touch");
    h.handled(200);
    EXPECT_EQ(h.generations(), all - 1);
    EXPECT_EQ(name_at(h, 20, 150), "-");
    EXPECT_EQ(name_at(h, 10, 150), "sh");  // alive: kept
}

// An exit with no snapshot after it yet leaves the process's stretch open.
TEST(ActorHistory, AnExitNotYetBoundedStaysACandidate) {
    ActorHistory h;
    h.adopt(10, who("sh", 1));
    h.fork(10, 20, 1000);
    h.exec(20, 1100, who("rm", 10));
    h.exit(20, 2000);
    h.snapshot(1500, 1600, 50);  // before the exit: bounds nothing
    h.handled(1000);
    EXPECT_EQ(name_at(h, 20, 900), "rm");
}

namespace {

// One connector message with event e, as the kernel lays it out.
std::vector<unsigned char> proc_message(const proc_event &e) {
    std::vector<unsigned char> m(NLMSG_SPACE(sizeof(cn_msg) + sizeof e), 0);
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof(cn_msg) + sizeof e));
    cn_msg c{};
    c.id.idx = CN_IDX_PROC;
    c.id.val = CN_VAL_PROC;
    c.len = sizeof e;
    memcpy(m.data(), &h, sizeof h);
    memcpy(m.data() + NLMSG_HDRLEN, &c, sizeof c);
    memcpy(m.data() + NLMSG_HDRLEN + sizeof c, &e, sizeof e);
    return m;
}

}  // namespace

// Forks, execs, renames and exits of processes are taken; those of threads,
// and a message cut short, are not; the acknowledgement says its error.
TEST(ProcEvents, ProcessesTakenThreadsAndCutMessagesLeft) {
    std::vector<unsigned char> all;
    const auto add = [&all](const proc_event &e) {
        const std::vector<unsigned char> m = proc_message(e);
        all.insert(all.end(), m.begin(), m.end());
    };
    proc_event e{};
    e.what = proc_event::PROC_EVENT_FORK;
    e.timestamp_ns = 5;
    e.event_data.fork.parent_tgid = 1;
    e.event_data.fork.child_pid = e.event_data.fork.child_tgid = 2;
    add(e);
    e.event_data.fork.child_pid = 3;  // a thread of 2
    add(e);
    e = proc_event{};
    e.what = proc_event::PROC_EVENT_COMM;
    e.event_data.comm.process_pid = e.event_data.comm.process_tgid = 2;
    memcpy(e.event_data.comm.comm, "0123456789abcdef", 16);  // no ending zero
    add(e);
    e = proc_event{};
    e.what = proc_event::PROC_EVENT_EXIT;
    e.event_data.exit.process_pid = e.event_data.exit.process_tgid = 2;
    add(e);
    e = proc_event{};
    e.what = proc_event::PROC_EVENT_NONE;
    e.event_data.ack.err = 0;
    add(e);
    std::vector<ProcEvent> out;
    int ack = -1;
    parse_proc_events(all.data(), all.size() - 1, out, ack);  // the last one cut
    ASSERT_EQ(out.size(), 3U);
    EXPECT_EQ(out[0].kind, ProcEvent::Kind::fork);
    EXPECT_EQ(out[0].pid, 2);
    EXPECT_EQ(out[0].parent, 1);
    EXPECT_EQ(out[0].time_ns, 5U);
    EXPECT_EQ(out[1].kind, ProcEvent::Kind::comm);
    EXPECT_STREQ(out[1].comm, "0123456789abcde");
    EXPECT_EQ(out[2].kind, ProcEvent::Kind::exit);
    EXPECT_EQ(ack, -1);
    out.clear();
    parse_proc_events(all.data(), all.size(), out, ack);
    EXPECT_EQ(ack, 0);
}

namespace {

void put_attr(std::vector<unsigned char> &m, uint16_t type, const void *data, size_t len) {
    nlattr a{};
    a.nla_len = static_cast<uint16_t>(NLA_HDRLEN + len);
    a.nla_type = type;
    const size_t at = m.size();
    m.resize(at + NLA_ALIGN(a.nla_len), 0);
    memcpy(m.data() + at, &a, sizeof a);
    if (len != 0) memcpy(m.data() + at + NLA_HDRLEN, data, len);
}

// One exit message of family for a task with pid and tgid.
std::vector<unsigned char> exit_message(uint16_t family, uint32_t pid, uint32_t tgid, const char *comm) {
    taskstats ts{};
    ts.ac_pid = pid;
    ts.ac_tgid = tgid;
    ts.ac_ppid = 7;
    ts.ac_uid = 1000;
    strncpy(ts.ac_comm, comm, sizeof ts.ac_comm - 1);
    std::vector<unsigned char> inner;
    put_attr(inner, TASKSTATS_TYPE_PID, &pid, sizeof pid);
    put_attr(inner, TASKSTATS_TYPE_STATS, &ts, sizeof ts);
    std::vector<unsigned char> m(NLMSG_HDRLEN + GENL_HDRLEN, 0);
    put_attr(m, TASKSTATS_TYPE_AGGR_PID | NLA_F_NESTED, inner.data(), inner.size());
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(m.size());
    h.nlmsg_type = family;
    memcpy(m.data(), &h, sizeof h);
    return m;
}

}  // namespace

// The exit of a process gives its name, parent and user; a thread's, or a
// message of another family, gives nothing.
TEST(TaskExits, ProcessExitsTakenThreadsLeft) {
    std::vector<unsigned char> all = exit_message(30, 42, 42, "touch");
    const std::vector<unsigned char> thread = exit_message(30, 43, 42, "worker");
    const std::vector<unsigned char> other = exit_message(31, 44, 44, "other");
    all.insert(all.end(), thread.begin(), thread.end());
    all.insert(all.end(), other.begin(), other.end());
    std::vector<TaskExit> out;
    parse_task_exits(all.data(), all.size(), 30, out);
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0].pid, 42);
    EXPECT_EQ(out[0].who, who("touch", 7, 1000));
}
