// Reaching directories by paths of any length without following a link: a
// directory of the tree swapped for a link, anywhere on the path, makes the
// open or the watch fail instead of leading elsewhere.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/long_path.h"
#include "temp_dir.h"

namespace {

struct Case {
    const char *what;
    std::string path;
    bool reached;
    bool watch_checked;  // add_watch_long gives a short path to the kernel's own lookup, which
                         // follows links before its last component
};

// dir/real/sub, and dir/link -> real; and a chain of directories deep enough
// that its path is longer than PATH_MAX, with a link to its next directory
// halfway down and a link at the bottom.
class NoLinks : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "real/sub").c_str(), 0755), 0);
        ASSERT_EQ(symlink("real", (dir / "link").c_str()), 0);
        ASSERT_NO_FATAL_FAILURE(make_deep());
        ASSERT_GT(deep.size(), static_cast<size_t>(PATH_MAX));
        ASSERT_GT(deep_link.size(), static_cast<size_t>(PATH_MAX));
    }

    // 24 levels of 200-byte names, made by descriptors; deep_link replaces
    // the 13th by a link to it.
    void make_deep() {
        const std::string name(200, 'd');
        deep = dir.path();
        UniqueFd at(open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        for (int i = 0; i < 24; ++i) {
            ASSERT_EQ(mkdirat(at.get(), name.c_str(), 0755), 0);
            if (i == 12) {
                ASSERT_EQ(symlinkat(name.c_str(), at.get(), "deeplink"), 0);
            }
            deep_link += i == 12 ? deep + "/deeplink" : i > 12 ? "/" + name : "";
            at.reset(openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(at);
            deep += "/" + name;
        }
        ASSERT_EQ(symlinkat("..", at.get(), "up"), 0);
        deep_up = deep + "/up";
    }

    std::vector<Case> cases() const;

    tst::TempDir dir;
    std::string deep, deep_link, deep_up;
};

// What went otherwise than the case says, or an empty string.
std::string mismatch(const Case &c, int inotify_fd) {
    UniqueFd f(open_long(c.path, O_RDONLY | O_DIRECTORY));
    if (static_cast<bool>(f) != c.reached)
        return std::string("open of ") + c.what + ": " + (f ? "opened" : strerror(errno));
    const uint32_t mask = IN_ALL_EVENTS | IN_ONLYDIR | IN_DONT_FOLLOW;
    if (c.watch_checked && (add_watch_long(inotify_fd, c.path, mask) >= 0) != c.reached)
        return std::string("watch of ") + c.what;
    if ((add_watch_no_links(inotify_fd, c.path, mask) >= 0) != c.reached)
        return std::string("watch with no link of ") + c.what;
    return {};
}

std::vector<Case> NoLinks::cases() const {
    return {
        {"a directory", dir / "real/sub", true, true},
        {"a link as the last component", dir / "link", false, true},
        {"a link on the way", dir / "link/sub", false, false},
        {"a long path", deep, true, true},
        {"a long path with a link on the way", deep_link, false, true},
        {"a long path ending at a link", deep_up, false, true},
    };
}

TEST_F(NoLinks, OpenAndWatchFollowNoLink) {
    UniqueFd in(inotify_init1(IN_CLOEXEC));
    ASSERT_TRUE(in);
    for (const Case &c : cases()) EXPECT_EQ(mismatch(c, in.get()), "");
}

// Runs check in a child process where openat2 is stopped by a seccomp
// filter; the exit status: the number of its checks that failed (100 and
// 101 when the filter could not be set or did not work).
int without_openat2(const std::function<int()> &check) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            _exit(100);
        if (syscall(SYS_openat2, AT_FDCWD, ".", nullptr, 0) != -1 || errno != ENOSYS) _exit(101);
        _exit(check());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Where the kernel has no openat2 (before 5.6), the path is walked one
// component at a time, to the same effect. A child process is given a
// kernel without it: a seccomp filter makes the call fail with ENOSYS.
TEST_F(NoLinks, WithoutOpenat2TheSameHolds) {
    const std::vector<Case> all = cases();
    const int failed = without_openat2([&] {
        UniqueFd in(inotify_init1(IN_CLOEXEC));
        int wrong_cases = 0;
        for (const Case &c : all) {
            const std::string wrong = mismatch(c, in.get());
            if (!wrong.empty()) fprintf(stderr, "%s\n", wrong.c_str());
            wrong_cases += wrong.empty() ? 0 : 1;
        }
        return wrong_cases;
    });
    // qemu-user refuses seccomp filters: one would see the host's calls.
    if (failed == 100) GTEST_SKIP() << "no seccomp filter can be set here (qemu-user?)";
    EXPECT_EQ(failed, 0) << "101: openat2 still there; else cases that failed";
}

// Beneath a directory: what open_beneath gives for a path relative to it, as
// the errno of its failure (0 when it opened, the type of what it opened in
// *type).
struct BeneathCase {
    const char *what;
    std::string rel;
    int error;
    mode_t type;
};

// The cases that came out otherwise, printed; their number.
int beneath_mismatches(int dir, const std::vector<BeneathCase> &cases) {
    int failed = 0;
    for (const BeneathCase &c : cases) {
        errno = 0;
        UniqueFd f(open_beneath(dir, c.rel, O_PATH | O_NOFOLLOW));
        const int error = f ? 0 : errno;
        struct stat st {};
        const mode_t type = f && fstat(f.get(), &st) == 0 ? st.st_mode & S_IFMT : 0;
        if (error != c.error || type != c.type) {
            fprintf(stderr, "%s: errno %d (%s), type %o\n", c.what, error, strerror(error), type);
            ++failed;
        }
    }
    return failed;
}

TEST_F(NoLinks, BeneathADirectoryNoLinkAndNoWayOut) {
    ASSERT_EQ(symlink("/etc/passwd", (dir / "real/out").c_str()), 0);
    const size_t skip = dir.path().size() + 1;
    const std::vector<BeneathCase> cases = {
        {"a directory", "real/sub", 0, S_IFDIR},
        {"a link as the last component: the link itself", "link", 0, S_IFLNK},
        {"a link out as the last component: the link itself", "real/out", 0, S_IFLNK},
        {"a link on the way", "link/sub", ELOOP, 0},
        {"up and out", "../x", EXDEV, 0},
        {"absolute", "/etc", EXDEV, 0},
        {"a long path", deep.substr(skip), 0, S_IFDIR},
        {"a long path with a link on the way", deep_link.substr(skip), ELOOP, 0},
    };
    UniqueFd at(open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at);
    EXPECT_EQ(beneath_mismatches(at.get(), cases), 0);
    const int failed = without_openat2([&] { return beneath_mismatches(at.get(), cases); });
    if (failed == 100) GTEST_SKIP() << "no seccomp filter can be set here (qemu-user?)";
    EXPECT_EQ(failed, 0) << "without openat2; 101: openat2 still there";
}

// stat follows links, as stat(2) does, whatever the length.
TEST_F(NoLinks, StatFollowsLinks) {
    struct stat st {};
    EXPECT_EQ(stat_long(dir / "link/sub", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(stat_long(deep_link, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
