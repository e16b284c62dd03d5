// End-to-end tests of where the report may and may not go: a full
// filesystem at the start ends the run, a file someone else made is never
// adopted, and a report opened with a standard descriptor closed does not
// take that descriptor's place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "file_waits.h"
#include "monitor_helpers.h"
#include "run.h"

using namespace e2e;
using tst::wait_exists;
using tst::wait_file;

namespace {

// A tmpfs of 64 KiB mounted on a temporary directory and filled to the last
// block; unmounted when the test ends.
class FullTmpfs {
public:
    FullTmpfs() {
        if (mount("trawlet-full", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") !=
            0)
            return;
        mounted_ = true;
        const int fd = open((dir_ / "pad").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string block(4096, 'x');
        while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
        }
        full_ = errno == ENOSPC;
        if (fd >= 0) close(fd);
    }
    ~FullTmpfs() {
        if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
    }
    FullTmpfs(const FullTmpfs &) = delete;
    FullTmpfs &operator=(const FullTmpfs &) = delete;
    bool full() const { return mounted_ && full_; }
    std::string path(const std::string &name) const { return dir_ / name; }

private:
    TempDir dir_;
    bool mounted_ = false;
    bool full_ = false;
};

using Clock = std::chrono::steady_clock;

void close_stderr() { close(STDERR_FILENO); }

void close_all_standard() {
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
}

}  // namespace

// A report that cannot be written from its first record on ends the run at
// once with status 1 and the reason, whatever wrote first: the envelope's
// TRAWLET_START, a JSON array's opening, the first event. A run that went
// on would report nothing, forever, and look healthy to its supervisor.
TEST(OutputFile, FullFilesystemAtTheStartEndsTheRun) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    struct Case {
        std::vector<std::string> format;
        bool needs_event;  // nothing is written before the first event
    };
    const Case cases[] = {
        {{"--envelope"}, false},
        {{"--envelope", "-B", "inotify", "-t"}, false},
        {{"-j"}, false},  // its "[" goes out before the first wait
        {{"-J"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format[0]);
        FullTmpfs disk;
        ASSERT_TRUE(disk.full()) << "no full tmpfs: " << strerror(errno);
        TempDir dir;
        std::vector<std::string> args = c.format;
        for (const std::string &a : {std::string("-o"), disk.path("out"), dir.path()}) args.push_back(a);
        Monitor m(args);
        if (c.needs_event) {
            ASSERT_TRUE(m.wait_watches(1));
            write_file(dir / "f", "x");
        }
        const Outcome o = m.stop(0, 20s);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "Cannot write the report: No space left on device\n");
        EXPECT_EQ(read_file(disk.path("out")), "");
    }
}

// A file made by another user where the monitor will write (a sticky
// directory such as /tmp), or one another user may write, is refused with
// the reason and left as it was; the monitor's own file is appended to.
TEST(OutputFile, APlantedFileIsNeverAdopted) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a file of another user";
    TempDir dir, sticky;
    ASSERT_EQ(chmod(sticky.path().c_str(), 01777), 0);
    const uid_t nobody = 65534;
    struct Case {
        const char *name;
        uid_t owner;
        mode_t mode;
        std::string why;  // empty: appended to
    };
    const Case cases[] = {
        {"planted", nobody, 0666, "it belongs to another user"},
        {"private", nobody, 0600, "it belongs to another user"},
        {"shared", 0, 0666, "its group or other users may write it"},
        {"group", 0, 0660, "its group or other users may write it"},
        {"own", 0, 0640, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string f = sticky / c.name;
        write_file(f, "planted\n");
        ASSERT_EQ(chown(f.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(f.c_str(), c.mode), 0);
        Monitor m({"-n", "-o", f, dir.path()});
        if (c.why.empty()) {
            ASSERT_TRUE(m.wait_watches(1));
            write_file(dir / "x", "x");
            ASSERT_TRUE(wait_file(f, "FSE_CLOSE_WRITABLE"));
            m.stop(SIGINT);
            continue;
        }
        const Outcome o = m.stop(0, 20s);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "Cannot open the output file " + f + ": " + c.why + "\n");
        EXPECT_EQ(read_file(f), "planted\n");
    }
}

// Started with standard error (or all three standard descriptors) closed,
// the monitor opens /dev/null in their place first: the output file is
// another descriptor, and a warning (here the one for a root that is gone)
// never lands among the records.
TEST(OutputFile, ClosedStandardDescriptorsDoNotTakeTheReport) {
    struct Case {
        const char *what;
        void (*prepare)();
    };
    const Case cases[] = {{"standard error closed", close_stderr}, {"all three closed", close_all_standard}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir top, out;
        const std::string root = top / "root", report = out / "events.json";
        make_dirs(root);
        Monitor m({"--envelope", "-o", report, root}, c.prepare);
        ASSERT_TRUE(wait_file(report, "\"type\":\"TRAWLET_READY\""));
        ASSERT_EQ(rmdir(root.c_str()), 0);
        const Outcome o = m.stop(0, 20s);
        EXPECT_EQ(o.status, 0);
        const std::vector<std::string> records = lines(read_file(report));
        ASSERT_EQ(records.size(), 3u) << read_file(report);
        for (const std::string &r : records) EXPECT_EQ(r.rfind("{\"v\":3,", 0), 0u) << r;
        EXPECT_NE(records.back().find("\"reason\":\"root_gone\""), std::string::npos) << records.back();
    }
}
