// What /proc/PID/stat says of a process, and the fanotify backend's memory
// of the processes behind its records.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <string>

#include "backend/fanotify/process_names.h"
#include "common/proc_stat.h"

namespace {

// The fields of a stat line after the name, up to the start time (20th).
std::string stat_line(const std::string &name, int ppid, unsigned long start) {
    return "123 (" + name + ") S " + std::to_string(ppid) + " 1 1 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 " +
           std::to_string(start) + " 1000 10 rest\n";
}

TEST(ProcStat, ParsesNameParentAndStartTime) {
    struct Case {
        std::string text;
        bool ok;
        std::string name;
        int ppid;
        uint64_t start;
    };
    const Case cases[] = {
        {stat_line("cat", 7, 99), true, "cat", 7, 99},
        {stat_line("a) S 1 (b", 8, 5), true, "a) S 1 (b", 8, 5},  // the name ends at the last ")"
        {stat_line("two words", 9, 6), true, "two words", 9, 6},
        {stat_line("", 1, 1), true, "", 1, 1},
        {"123 (cut) S 1 1", false, "", 0, 0},  // no start time
        {"123 cat S 1", false, "", 0, 0},
        {"123 (x) S notanumber 1 1 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 5 1", false, "", 0, 0},
        {"123 (x) S 1 1 1 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 5\n", true, "x", 1, 5},  // last field
    };
    for (const Case &c : cases) {
        ProcStat p;
        EXPECT_EQ(parse_proc_stat(c.text, p), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(p.name, c.name) << c.text;
        EXPECT_EQ(p.ppid, c.ppid) << c.text;
        EXPECT_EQ(p.start_time, c.start) << c.text;
    }
}

// The fields that tell where a process stands in an exec: state, memory
// mapped, where its code and its stack begin; 0 where the line ends
// before them.
TEST(ProcStat, ParsesWhereItsMemoryBegins) {
    struct Case {
        const char *what, *text;
        char state;
        uint64_t vsize, code, stack;
    };
    const Case cases[] = {
        {"running, set up",
         "5 (sh) R 1 5 5 0 -1 4194304 14 0 0 0 0 0 0 0 20 0 1 0 77 524288 3 18446744073709551615 4096 8192 "
         "140731941344560 0 0\n",
         'R', 524288, 4096, 140731941344560},
        {"amid an exec: memory, no code yet",
         "5 (sh) R 1 5 5 0 -1 4194304 14 0 0 0 0 0 0 0 20 0 1 0 77 4096 0 18446744073709551615 0 0 0 0 0\n",
         'R', 4096, 0, 0},
        {"a zombie",
         "5 (sh) Z 1 5 5 0 -1 4227084 14 0 0 0 0 0 0 0 20 0 1 0 77 0 0 18446744073709551615 0 0 0\n", 'Z', 0,
         0, 0},
        {"the line ends at the start time", "5 (sh) S 1 1 1 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 5\n", 'S',
         0, 0, 0},
    };
    for (const Case &c : cases) {
        ProcStat p;
        ASSERT_TRUE(parse_proc_stat(c.text, p)) << c.what;
        EXPECT_EQ(p.state, c.state) << c.what;
        EXPECT_EQ(p.vsize, c.vsize) << c.what;
        EXPECT_EQ(p.start_code, c.code) << c.what;
        EXPECT_EQ(p.start_stack, c.stack) << c.what;
    }
}

TEST(ProcStat, ReadsItsOwnProcess) {
    ProcStat me;
    ASSERT_TRUE(read_proc_stat(getpid(), me));
    EXPECT_EQ(me.ppid, getppid());
    EXPECT_GT(me.start_time, 0u);
    EXPECT_FALSE(read_proc_stat(0, me));
}

// A fake /proc: what each pid shows now; a pid missing has ended.
std::map<int32_t, ProcStat> fake_proc;
int reads = 0;
bool fake_read(int32_t pid, ProcStat &out) {
    ++reads;
    const auto it = fake_proc.find(pid);
    if (it == fake_proc.end()) return false;
    out = it->second;
    return true;
}

class ProcessNamesTest : public testing::Test {
protected:
    void SetUp() override {
        fake_proc.clear();
        reads = 0;
    }
    static std::string name_of(ProcessNames &names, int32_t pid, uint64_t batch) {
        const ProcStat *p = names.lookup(pid, batch);
        return p == nullptr ? "<none>" : p->name;
    }
};

TEST_F(ProcessNamesTest, AnEndedProcessKeepsItsNameOnLaterRecords) {
    ProcessNames names(fake_read);
    fake_proc[10] = ProcStat{"cat", 1, 500};
    EXPECT_EQ(name_of(names, 10, 1), "cat");
    fake_proc.erase(10);  // cat has ended; its other records are read now
    EXPECT_EQ(name_of(names, 10, 2), "cat");
    EXPECT_EQ(name_of(names, 10, 3), "cat");
    EXPECT_EQ(name_of(names, 11, 3), "<none>");  // never seen alive
}

TEST_F(ProcessNamesTest, APidGivenToANewProcessShowsTheNewOne) {
    ProcessNames names(fake_read);
    fake_proc[10] = ProcStat{"cat", 1, 500};
    EXPECT_EQ(name_of(names, 10, 1), "cat");
    fake_proc[10] = ProcStat{"sh", 2, 900};
    const ProcStat *p = names.lookup(10, 2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->name, "sh");
    EXPECT_EQ(p->ppid, 2);
}

TEST_F(ProcessNamesTest, ProcIsReadOncePerPidAndBatch) {
    ProcessNames names(fake_read);
    fake_proc[10] = ProcStat{"cat", 1, 500};
    for (int i = 0; i < 5; ++i) names.lookup(10, 7);
    EXPECT_EQ(reads, 1);
    names.lookup(10, 8);
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(names.lookup(0, 8), nullptr);
    EXPECT_EQ(names.lookup(-1, 8), nullptr);
}

// Beyond its size the memory drops the processes that have ended, and keeps
// those that live.
TEST_F(ProcessNamesTest, FullMemoryForgetsTheEndedFirst) {
    ProcessNames names(fake_read);
    fake_proc[1] = ProcStat{"init", 0, 1};
    names.lookup(1, 1);
    for (int32_t pid = 2; pid <= static_cast<int32_t>(ProcessNames::max_entries); ++pid) {
        fake_proc[pid] = ProcStat{"p", 1, 2};
        names.lookup(pid, 1);
        fake_proc.erase(pid);
    }
    fake_proc[100000] = ProcStat{"new", 1, 3};
    EXPECT_EQ(name_of(names, 100000, 2), "new");
    fake_proc.erase(1);
    fake_proc.erase(100000);
    EXPECT_EQ(name_of(names, 1, 3), "init");    // kept: it lived at the sweep
    EXPECT_EQ(name_of(names, 2, 3), "<none>");  // forgotten: it had ended
}

}  // namespace
