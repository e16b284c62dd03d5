// End-to-end test of the fanotify backend on a pid the kernel hands out
// again. The test makes the kernel give the pid of a process that ended to
// the next one, by setting the namespace's last pid (ns_last_pid). That
// setting moves where the whole system's next pids come from, so that any
// process or thread made meanwhile may take the pid of one that just ended:
// this runs alone, or another test's short-lived process could have its pid
// taken before the monitor reads its records.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <string>

#include "child_process.h"
#include "fanotify_fixture.h"
#include "report_lines.h"
#include "run.h"

using namespace e2e;
using namespace e2e::fan;

namespace {

using tst::ChildProcess;

class FanotifyPidReuse : public FanotifyTest {};

}  // namespace

// A pid given to a new process after the first one that had it ended: the
// new one's events carry its own name (or none), never the remembered one. The kernel
// hands out the pid after ns_last_pid next, so the second process is made
// to get the first one's pid (other processes forking meanwhile may take
// it: a few tries).
TEST_F(FanotifyPidReuse, APidReusedNamesItsNewProcess) {
    auto m = start();
    size_t at = 0;
    const std::string f1 = tree_ / "by-first", f2 = tree_ / "by-second";
    auto first = std::make_unique<ChildProcess>("firstholder");
    const pid_t pid = first->pid();
    ASSERT_TRUE(first->create(f1));
    EXPECT_EQ(until(*m, at, line("FSE_CLOSE_WRITABLE", f1, {pid, "firstholder"})),
              new_file_lines(f1, {pid, "firstholder"}));
    first.reset();  // ended and reaped: the pid is free
    std::unique_ptr<ChildProcess> second;
    for (int attempt = 0; attempt < 50 && second == nullptr; ++attempt) {
        {
            std::ofstream last("/proc/sys/kernel/ns_last_pid");
            last << pid - 1;
        }
        auto child = std::make_unique<ChildProcess>("secondholder");
        if (child->pid() == pid) second = std::move(child);
    }
    if (second == nullptr) GTEST_SKIP() << "pid " << pid << " was taken by another process each time";
    ASSERT_TRUE(second->create(f2));
    // The new process's name, or none where the monitor could not tell
    // which of the two held the pid when the record was made (the pid
    // changed hands before the monitor noted where its queue stood): never
    // the name of the first.
    std::string got;
    for (size_t i = 0; i < new_file_types.size(); ++i) got += until(*m, at, "\t" + f2 + "\n");
    EXPECT_EQ(got.find("firstholder"), std::string::npos) << got;
    const bool named = got == new_file_lines(f2, {pid, "secondholder"});
    EXPECT_TRUE(named || got == new_file_lines(f2, {pid, ""})) << got;
    EXPECT_EQ(m->stop(SIGINT).status, 0);
}
