// End-to-end tests of the monitor's own output in the watched tree, under
// both backends: whatever happens to the file (a reader that reads it
// without pause, a rename, the deletion, a rotation, standard output sent
// into the tree), none of its events is reported. The report holds exactly
// the events of the files the test makes, and nothing more comes once the
// work has ended: the test makes a marker, waits for its events, makes a
// second and finds nothing between the two.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "fanotify_fixture.h"
#include "file_waits.h"
#include "log_reader.h"
#include "monitor_helpers.h"
#include "report_lines.h"
#include "run.h"

using namespace e2e;
using tst::wait_exists;
using tst::wait_file;

namespace {

using Clock = std::chrono::steady_clock;

// What happens to the report's file.
enum class Fate { read, renamed, deleted, rotated, standard_output };

// A tree with the report's directory log/ in it, the monitor on it, a
// reader of the report, what befalls the file, and the files the test makes.
struct Case {
    std::string root;
    bool fanotify = false;
    Actor who;  // of the test's own files, as the backend names it
};

// A file made with one open, one write and one close.
void make(const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, "x\n", 2), 2);
    close(fd);
}

std::unique_ptr<Monitor> start(const Case &c, const std::string &log, bool to_stdout) {
    std::vector<std::string> args{"-n"};
    if (c.fanotify) args.insert(args.end(), {"-B", "fanotify"});
    if (!to_stdout) args.insert(args.end(), {"-o", log});
    args.push_back(c.root);
    auto m = to_stdout ? std::make_unique<Monitor>(args, StdoutTo{log}) : std::make_unique<Monitor>(args);
    if (c.fanotify)
        fan::wait_marked(*m);
    else
        EXPECT_TRUE(ready(*m, 2));
    return m;
}

// Runs the case: the monitor, a reader of its report, the fate, one file
// made, then two markers. The report (where the monitor writes it at the
// end) holds exactly their events.
void run_case(const Case &c, Fate fate) {
    const std::string log = c.root + "/log/events.log";
    const std::string moved = c.root + "/log/events.log.1";
    ASSERT_EQ(mkdir((c.root + "/log").c_str(), 0755), 0);
    auto m = start(c, log, fate == Fate::standard_output);
    ASSERT_TRUE(wait_exists(log));
    auto reader = std::make_unique<tst::LogReader>(log);
    std::string err;
    switch (fate) {
        case Fate::read:
        case Fate::standard_output: break;
        case Fate::renamed: ASSERT_EQ(rename(log.c_str(), moved.c_str()), 0); break;
        case Fate::deleted:
            ASSERT_EQ(unlink(log.c_str()), 0);
            ASSERT_TRUE(wait_exists(log));
            err = "Warning: the output file " + log + " was deleted: made anew\n";
            break;
        case Fate::rotated:
            // The reader goes on with the new file, as one that follows the
            // name does. The old file is the monitor's until it lets go of
            // it; a read of it after that would be reported: the reader
            // ends first, so that none can come late.
            reader.reset();
            ASSERT_EQ(rename(log.c_str(), moved.c_str()), 0);
            ASSERT_EQ(kill(m->pid(), SIGHUP), 0);
            ASSERT_TRUE(wait_exists(log));
            reader = std::make_unique<tst::LogReader>(log);
            break;
    }
    // Where the report goes from here on.
    const std::string report = fate == Fate::renamed ? moved : log;
    std::string expected;
    for (const char *name : {"f", "marker1", "marker2"}) {
        make(c.root + "/" + name);
        expected += new_file_lines(c.root + "/" + name, c.who);
        ASSERT_TRUE(wait_file(report, line("FSE_CLOSE_WRITABLE", c.root + "/" + name, c.who)))
            << read_file(report).substr(0, 2000);
    }
    EXPECT_EQ(read_file(report), expected);
    const Outcome o = m->stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, err);
    EXPECT_EQ(read_file(report), expected);
    // Read only now: once the monitor let go of it, the old file is a file
    // like any other, and a read of it an event.
    if (fate == Fate::rotated) {
        EXPECT_EQ(read_file(moved), "");
    }
}

class OwnOutputFanotify : public fan::FanotifyTest {
protected:
    void run(Fate fate) { run_case(Case{tree_.root(), true, fan::me}, fate); }
};

void run_inotify(Fate fate) {
    TempDir dir;
    run_case(Case{dir.path(), false, {}}, fate);
}

}  // namespace

TEST(OwnOutput, ReadWithoutPause) { run_inotify(Fate::read); }
TEST(OwnOutput, Renamed) { run_inotify(Fate::renamed); }
TEST(OwnOutput, DeletedIsMadeAnew) { run_inotify(Fate::deleted); }
TEST(OwnOutput, RotatedWhileRead) { run_inotify(Fate::rotated); }
TEST(OwnOutput, StandardOutputInTheTreeWhileRead) { run_inotify(Fate::standard_output); }

TEST_F(OwnOutputFanotify, ReadWithoutPauseFanotify) { run(Fate::read); }
TEST_F(OwnOutputFanotify, RenamedFanotify) { run(Fate::renamed); }
TEST_F(OwnOutputFanotify, DeletedIsMadeAnewFanotify) { run(Fate::deleted); }
TEST_F(OwnOutputFanotify, RotatedWhileReadFanotify) { run(Fate::rotated); }
TEST_F(OwnOutputFanotify, StandardOutputInTheTreeWhileReadFanotify) { run(Fate::standard_output); }

// Deleted where no backend sees it (outside the tree) while the monitor
// waits: the file is made anew before the next record, which is not lost in
// the deleted one.
TEST(OwnOutput, DeletedOutOfSightIsMadeAnewBeforeTheNextRecord) {
    TempDir dir, out;
    const std::string log = out / "events.log";
    Monitor m({"-n", "-o", log, dir.path()});
    ASSERT_TRUE(ready(m, 1));
    ASSERT_TRUE(m.wait_idle());
    ASSERT_EQ(unlink(log.c_str()), 0);
    make(dir / "f");
    ASSERT_TRUE(wait_file(log, line("FSE_CLOSE_WRITABLE", dir / "f")));
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.err, "Warning: the output file " + log + " was deleted: made anew\n");
    EXPECT_EQ(read_file(log), new_file_lines(dir / "f"));
}
