// End-to-end tests of filesystems mounted beneath the root, for both
// backends: a mount made before the start, one made and taken away while the
// monitor runs, and one that cannot be watched. They mount tmpfs and proc
// under temporary directories (root only), always unmounted by a guard, and
// run alone: a mount shows in the mount table of every process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "envelope_records.h"
#include "run.h"
#include "schema_check.h"

using namespace e2e;

namespace {

using Clock = std::chrono::steady_clock;

// A filesystem mounted on a directory for the length of a test: unmounted
// when the guard goes, lazily when it is still busy.
class MountGuard {
public:
    MountGuard(const std::string &fstype, const std::string &point) : point_(point) {
        if (mount(fstype.c_str(), point.c_str(), fstype.c_str(), 0, nullptr) != 0)
            why_ = "mount -t " + fstype + " " + point + ": " + strerror(errno);
    }
    // A bind mount of the directory from on point.
    struct Bind {
        std::string from;
    };
    MountGuard(const Bind &bind, const std::string &point) : point_(point) {
        if (mount(bind.from.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0)
            why_ = "mount --bind " + bind.from + " " + point + ": " + strerror(errno);
    }
    ~MountGuard() { unmount(); }
    MountGuard(const MountGuard &) = delete;
    MountGuard &operator=(const MountGuard &) = delete;

    bool mounted() const { return why_.empty() && !gone_; }
    const std::string &why() const { return why_; }
    // False when even a lazy unmount failed.
    bool unmount() {
        if (!why_.empty() || gone_) return true;
        gone_ = umount2(point_.c_str(), 0) == 0 || umount2(point_.c_str(), MNT_DETACH) == 0;
        return gone_;
    }
    // Takes the mount away at once, even while it is busy (the filesystem
    // lives on until its last user lets go).
    bool detach() {
        if (!why_.empty() || gone_) return true;
        gone_ = umount2(point_.c_str(), MNT_DETACH) == 0;
        return gone_;
    }

private:
    std::string point_, why_;
    bool gone_ = false;
};

// The number of filesystem marks of the monitor's fanotify group.
size_t fan_marks(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo";
    size_t n = 0;
    for (int fd = 0; fd < 64; ++fd) {
        std::ifstream info(dir + "/" + std::to_string(fd));
        for (std::string l; std::getline(info, l);) n += l.rfind("fanotify sdev:", 0) == 0 ? 1 : 0;
    }
    return n;
}

// Waits until count() is want (bounded); false when it never is.
template <typename F>
bool wait_count(Monitor &m, F count, size_t want) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (count() != want) {
        if (Clock::now() >= deadline) return false;
        m.settle(std::chrono::milliseconds(5), std::chrono::milliseconds(10));
    }
    return true;
}

// A text report holds a line of type for path.
bool reported(const std::string &out, const std::string &type, const std::string &path) {
    for (const std::string &l : lines(out))
        if (l.rfind(type + "\t", 0) == 0 && l.ends_with("\t" + path)) return true;
    return false;
}

// A path as the text report shows it: a backslash doubled.
std::string shown(const std::string &path) {
    std::string out;
    for (const char c : path) {
        out += c;
        if (c == '\\') out += c;
    }
    return out;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class Mounts : public ::testing::Test {
public:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    }

    // A monitor of dir_ with backend, once it watches what is there: inotify
    // watches, or fanotify marks, as many as watches says.
    std::unique_ptr<Monitor> start(const std::string &backend, size_t watches,
                                   const std::vector<std::string> &opts = {}) {
        std::vector<std::string> args{"-n", "-B", backend};
        args.insert(args.end(), opts.begin(), opts.end());
        args.push_back(dir_.path());
        auto m = std::make_unique<Monitor>(args);
        if (backend == "fanotify")
            EXPECT_TRUE(wait_count(
                *m, [&m] { return fan_marks(m->pid()); }, watches))
                << fan_marks(m->pid()) << " marks; " << m->err();
        else
            EXPECT_TRUE(m->wait_watches(watches)) << m->err();
        return m;
    }

protected:
    TempDir dir_;
};

// What is made in a tmpfs mounted beneath the root before the start is
// reported with its path, under a mount point whose name the mount table
// escapes (a space, a backslash that looks like an escape itself).
void sees_a_mount_made_before(Mounts &t, const std::string &backend, const std::string &root) {
    const std::string point = root + "/a b\\040c";
    make_dirs(point);
    MountGuard tmp("tmpfs", point);
    ASSERT_TRUE(tmp.mounted()) << tmp.why();
    std::unique_ptr<Monitor> m = t.start(backend, 2);
    write_file(point + "/made", "x");
    make_dirs(point + "/d");
    write_file(point + "/d/deeper", "x");
    const std::string at = shown(point);
    ASSERT_TRUE(m->wait_out(at + "/d/deeper")) << backend << ": " << m->out() << m->err();
    m->settle();
    const Outcome o = m->stop(SIGINT);
    EXPECT_TRUE(reported(o.out, "FSE_CREATE_FILE", at + "/made")) << o.out;
    EXPECT_TRUE(reported(o.out, "FSE_CREATE_DIR", at + "/d")) << o.out;
    EXPECT_TRUE(reported(o.out, "FSE_CREATE_FILE", at + "/d/deeper")) << o.out;
}

TEST_F(Mounts, InotifySeesATmpfsMountedBeneathTheRootBeforeTheStart) {
    sees_a_mount_made_before(*this, "inotify", dir_.path());
}

TEST_F(Mounts, FanotifySeesATmpfsMountedBeneathTheRootBeforeTheStart) {
    sees_a_mount_made_before(*this, "fanotify", dir_.path());
}

// A tmpfs mounted on a watched directory while the monitor runs: what is
// made in it is reported; once it is unmounted, what is made in the
// directory it covered is reported again. The watches stay one per
// directory that can be reached, and the marks one per filesystem beneath
// the root.
void follows_a_mount_while_running(Monitor &m, const std::string &backend, const std::string &root) {
    const bool fan = backend == "fanotify";
    const std::string point = root + "/m";
    auto watched = [&m, fan] { return fan ? fan_marks(m.pid()) : m.watches(); };
    {
        MountGuard tmp("tmpfs", point);
        ASSERT_TRUE(tmp.mounted()) << tmp.why();
        // inotify: the root and the mount's top; sub is covered. The count
        // passes 2 on its way down as the covered watches go: the monitor
        // at rest tells that it is done (a fanotify monitor's marks only
        // grow here, and it is seldom at rest).
        if (!fan) {
            ASSERT_TRUE(m.wait_idle()) << m.err();
        }
        ASSERT_TRUE(wait_count(m, watched, 2)) << backend << ": " << watched() << "; " << m.err();
        write_file(point + "/inside", "x");
        ASSERT_TRUE(m.wait_out(point + "/inside")) << m.out() << m.err();
        m.settle();
        ASSERT_TRUE(tmp.unmount());
    }
    ASSERT_TRUE(wait_count(m, watched, fan ? 1 : 3)) << backend << ": " << watched() << "; " << m.err();
    write_file(point + "/sub/after", "x");
    write_file(point + "/beside", "x");
    ASSERT_TRUE(m.wait_out(point + "/beside")) << m.out() << m.err();
    m.settle();
    EXPECT_EQ(watched(), fan ? 1u : 3u);
    const Outcome o = m.stop(SIGINT);
    EXPECT_TRUE(reported(o.out, "FSE_CREATE_FILE", point + "/inside")) << o.out;
    EXPECT_TRUE(reported(o.out, "FSE_CREATE_FILE", point + "/sub/after")) << o.out;
    EXPECT_TRUE(reported(o.out, "FSE_CREATE_FILE", point + "/beside")) << o.out;
}

TEST_F(Mounts, InotifyFollowsAMountMadeAndTakenAwayWhileRunning) {
    make_dirs(dir_ / "m/sub");
    std::unique_ptr<Monitor> m = start("inotify", 3);
    follows_a_mount_while_running(*m, "inotify", dir_.path());
}

TEST_F(Mounts, FanotifyFollowsAMountMadeAndTakenAwayWhileRunning) {
    make_dirs(dir_ / "m/sub");
    std::unique_ptr<Monitor> m = start("fanotify", 1);
    follows_a_mount_while_running(*m, "fanotify", dir_.path());
}

// A filesystem mounted elsewhere whole, of which one directory is bound
// beneath the root: what happens in that directory is reported by its paths
// beneath the root, whichever way it was reached, and nothing of the rest of
// the filesystem is.
TEST_F(Mounts, FanotifyReportsABindMountOnlyBeneathTheRoot) {
    TempDir outside;
    MountGuard whole("tmpfs", outside.path());
    ASSERT_TRUE(whole.mounted()) << whole.why();
    make_dirs(outside / "srv/in");
    make_dirs(outside / "other");
    make_dirs(dir_ / "b");
    MountGuard bound(MountGuard::Bind{outside / "srv"}, dir_ / "b");
    ASSERT_TRUE(bound.mounted()) << bound.why();
    std::unique_ptr<Monitor> m = start("fanotify", 2, {"-J"});
    write_file(outside / "other/x", "x");
    write_file(outside / "srv/in/y", "x");
    write_file(dir_ / "b/z", "x");
    ASSERT_TRUE(m->wait_out(dir_ / "b/z")) << m->out() << m->err();
    m->settle();
    const Outcome o = m->stop(SIGINT);
    std::string quoted = "\"";
    quoted += dir_ / "b/in/y";
    quoted += '"';
    EXPECT_NE(o.out.find(quoted), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("other"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find(outside.path()), std::string::npos) << o.out;
}

// A lazy unmount of a busy filesystem takes it out of the tree at once, but
// the kernel says nothing (IN_UNMOUNT) until its last user lets go: the
// mount table tells it, and the directory it covered is watched again right
// away, the watches of the filesystem gone with it.
TEST_F(Mounts, InotifyFollowsALazyUnmountOfABusyMount) {
    make_dirs(dir_ / "m/sub");
    std::unique_ptr<Monitor> m = start("inotify", 3);
    auto watches = [&m] { return m->watches(); };
    MountGuard tmp("tmpfs", dir_ / "m");
    ASSERT_TRUE(tmp.mounted()) << tmp.why();
    // The root and the mount's top, once the monitor is at rest (the count
    // passes 2 on its way down as the covered watches go).
    ASSERT_TRUE(m->wait_idle()) << m->err();
    ASSERT_EQ(m->watches(), 2u) << m->err();
    const int busy = open((dir_ / "m").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(busy, 0) << strerror(errno);
    ASSERT_TRUE(tmp.detach());
    // The root, m and m/sub again: 3 only once m/sub is watched.
    EXPECT_TRUE(wait_count(*m, watches, 3)) << m->watches() << "; " << m->err();
    write_file(dir_ / "m/sub/after", "x");
    EXPECT_TRUE(m->wait_out(dir_ / "m/sub/after")) << m->out() << m->err();
    close(busy);
    m->settle();
    EXPECT_EQ(m->watches(), 3u);
    const Outcome o = m->stop(SIGINT);
    EXPECT_TRUE(reported(o.out, "FSE_CREATE_FILE", dir_ / "m/sub/after")) << o.out;
}

// A filesystem mounted on the root itself hides the tree the watches are
// on, and the run goes on watching that: said once, on standard error and as
// a TRAWLET_UNWATCHED record.
TEST_F(Mounts, InotifySaysAMountOverTheRoot) {
    make_dirs(dir_ / "a");
    TempDir logdir;
    const std::string log = logdir / "records.json";
    std::unique_ptr<Monitor> m = start("inotify", 2, {"--envelope", "-o", log});
    {
        MountGuard over("tmpfs", dir_.path());
        ASSERT_TRUE(over.mounted()) << over.why();
        ASSERT_TRUE(m->wait_err("Warning: cannot watch")) << m->err();
        ASSERT_TRUE(m->wait_idle()) << m->err();
    }
    write_file(dir_ / "a/after", "x");
    ASSERT_TRUE(wait_count(
        *m, [&log] { return count_of(read_file(log), "after\""); }, 4))
        << read_file(log);
    const Outcome o = m->stop(SIGINT);
    const std::string why = "a filesystem was mounted on it: only the tree it covers is watched";
    EXPECT_EQ(o.err, "Warning: cannot watch " + dir_.path() + ": " + why + "\n");
    const std::vector<Record> all = records(read_file(log));
    size_t unwatched = 0;
    for (const Record &r : all) {
        if (r.type != "TRAWLET_UNWATCHED") continue;
        ++unwatched;
        EXPECT_EQ(r.text("path"), dir_.path());
        EXPECT_EQ(r.text("reason"), why);
    }
    EXPECT_EQ(unwatched, 1u) << read_file(log);
}

// A proc filesystem has no file handles: fanotify cannot mark it. That is
// said once per mount, on standard error and as one TRAWLET_UNWATCHED
// record before TRAWLET_READY, however much happens in it; a tmpfs beside it
// is marked, and READY counts both filesystems marked. One mounted while the
// monitor runs is said too.
TEST_F(Mounts, FanotifySaysAMountItCannotMarkOnce) {
    // The late one's name is hostile: escaped on standard error, its bytes
    // given back in the record.
    const std::string late_point = dir_ / "q\n\xff";
    for (const std::string &d : {dir_ / "p", dir_ / "t", late_point}) make_dirs(d);
    MountGuard proc("proc", dir_ / "p"), tmp("tmpfs", dir_ / "t");
    ASSERT_TRUE(proc.mounted()) << proc.why();
    ASSERT_TRUE(tmp.mounted()) << tmp.why();
    TempDir logdir;
    const std::string log = logdir / "records.json";
    std::unique_ptr<Monitor> m = start("fanotify", 2, {"--envelope", "-o", log});
    auto count_in_log = [&log](const std::string &what) {
        return [&log, what] { return count_of(read_file(log), what); };
    };
    ASSERT_TRUE(wait_count(*m, count_in_log("TRAWLET_READY"), 1)) << m->err();
    for (int i = 0; i < 20; ++i) (void)read_file(dir_ / "p/self/stat");
    {
        MountGuard late("proc", late_point);
        ASSERT_TRUE(late.mounted()) << late.why();
        ASSERT_TRUE(wait_count(*m, count_in_log("TRAWLET_UNWATCHED"), 2)) << m->err();
        for (int i = 0; i < 20; ++i) (void)read_file(late_point + "/self/stat");
    }
    write_file(dir_ / "t/last", "x");
    ASSERT_TRUE(wait_count(*m, count_in_log("last\""), 4)) << read_file(log);
    const Outcome o = m->stop(SIGINT);

    const std::string why = ": fanotify cannot mark its filesystem (proc): Operation not supported\n";
    EXPECT_EQ(o.err, "Warning: cannot watch " + (dir_ / "p") + why + "Warning: cannot watch " +
                         (dir_ / "q\\n\\xff") + why);
    const std::vector<Record> all = records(read_file(log));
    std::vector<size_t> unwatched;
    size_t ready = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].type == "TRAWLET_READY") ready = i;
        if (all[i].type != "TRAWLET_UNWATCHED") continue;
        unwatched.push_back(i);
        EXPECT_EQ(all[i].text("reason"), "fanotify cannot mark its filesystem (proc)");
        EXPECT_EQ(all[i].text("errno"), std::to_string(EOPNOTSUPP));
    }
    ASSERT_EQ(unwatched.size(), 2u) << read_file(log);
    // The one there at the start before READY, which counts the root's
    // filesystem and the tmpfs; the late one after it, by its bytes.
    EXPECT_LT(unwatched[0], ready);
    EXPECT_GT(unwatched[1], ready);
    EXPECT_EQ(all[ready].text("filesystems"), "2") << all[ready].line;
    EXPECT_EQ(all[unwatched[0]].text("path"), dir_ / "p");
    EXPECT_TRUE(all[unwatched[1]].has("path_raw")) << all[unwatched[1]].line;
    if (const std::string missing = schema_validator_missing(); !missing.empty()) GTEST_SKIP() << missing;
    EXPECT_TRUE(valid_records({log}));
}

// -x: a tmpfs mounted beneath the root is neither watched nor walked (under
// fanotify, not marked), and is said once on standard error, escaped, with a
// TRAWLET_UNWATCHED notice; so is one mounted while the monitor runs, whose
// covered directory's watch goes. What happens beside them is reported as
// before.
void leaves_out_other_filesystems(Mounts &t, const std::string &backend, const std::string &root) {
    const bool fan = backend == "fanotify";
    const std::string point = root + "/a b\\040c";
    make_dirs(point);
    make_dirs(root + "/plain");
    make_dirs(root + "/later");
    MountGuard tmp("tmpfs", point);
    ASSERT_TRUE(tmp.mounted()) << tmp.why();
    make_dirs(point + "/sub");
    std::unique_ptr<Monitor> m = t.start(backend, fan ? 1 : 3, {"-x"});  // inotify: root, plain, later
    const std::string why = ": another filesystem (-x): neither watched nor walked\n";
    ASSERT_TRUE(m->wait_err("Left out " + shown(point) + why)) << m->err();
    auto watched = [&m, fan] { return fan ? fan_marks(m->pid()) : m->watches(); };
    MountGuard late("tmpfs", root + "/later");
    ASSERT_TRUE(late.mounted()) << late.why();
    ASSERT_TRUE(m->wait_err("Left out " + root + "/later" + why)) << m->err();
    if (!fan) {
        ASSERT_TRUE(m->wait_idle()) << m->err();
    }
    ASSERT_TRUE(wait_count(*m, watched, fan ? 1 : 2)) << backend << ": " << watched() << "; " << m->err();
    write_file(point + "/inside", "x");
    write_file(point + "/sub/deeper", "x");
    write_file(root + "/later/in", "x");
    write_file(root + "/plain/beside", "x");
    ASSERT_TRUE(m->wait_out(root + "/plain/beside")) << m->out() << m->err();
    m->settle();
    const Outcome o = m->stop(SIGINT);
    EXPECT_TRUE(reported(o.out, "FSE_CREATE_FILE", root + "/plain/beside")) << o.out;
    EXPECT_EQ(o.out.find(shown(point) + "/"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find(root + "/later/"), std::string::npos) << o.out;
    EXPECT_EQ(o.err, "Left out " + shown(point) + why + "Left out " + root + "/later" + why);
}

TEST_F(Mounts, InotifyOneFileSystemLeavesOutATmpfsBeneathTheRoot) {
    leaves_out_other_filesystems(*this, "inotify", dir_.path());
}

TEST_F(Mounts, FanotifyOneFileSystemLeavesOutATmpfsBeneathTheRoot) {
    leaves_out_other_filesystems(*this, "fanotify", dir_.path());
}

}  // namespace
