// The root as it is: a file given as the path is watched itself, a root that
// goes away ends the run, and a root that cannot be watched fails the start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "child_process.h"
#include "run.h"

using namespace e2e;

namespace {

namespace fs = std::filesystem;

std::string text_line(const std::string &type, const std::string &path) {
    return type + "\t0\t\"\"\t" + path + "\n";
}

void append(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "a");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
}

TEST(RootFile, ItsOwnEventsAreReportedUnderItsPath) {
    TempDir dir;
    const std::string f = dir / "notes.txt";
    write_file(f, "first\n");
    Monitor m({"-n", f});
    ASSERT_TRUE(m.wait_watches(1)) << m.err();
    append(f, "second\n");
    ASSERT_TRUE(m.wait_out(text_line("FSE_CLOSE_WRITABLE", f))) << m.out() << m.err();
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, text_line("FSE_OPEN", f) + text_line("FSE_CONTENT_MODIFIED", f) +
                         text_line("FSE_CLOSE_WRITABLE", f));
    EXPECT_EQ(o.err, "");
}

// Without a root argument the report shows the file's name alone, as for
// any other notification.
TEST(RootFile, FileOnlyShowsTheName) {
    TempDir dir;
    const std::string f = dir / "notes.txt";
    write_file(f, "first\n");
    Monitor m({"-n", "-f", f});
    ASSERT_TRUE(m.wait_watches(1)) << m.err();
    append(f, "second\n");
    ASSERT_TRUE(m.wait_out(text_line("FSE_CLOSE_WRITABLE", "notes.txt"))) << m.out() << m.err();
    EXPECT_EQ(m.stop(SIGINT).status, 0);
}

// With fanotify the kernel names the writer: its pid and name lead the line.
TEST(RootFile, FanotifyReportsItsOwnEventsUnderItsPath) {
    TempDir dir;
    const std::string f = dir / "notes.txt";
    write_file(f, "first\n");
    Monitor m({"-n", "-B", "fanotify", f});
    // fanotify has no watches to wait for: the first event of the file
    // shows the mark is in place.
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
        append(f, "x\n");
        seen = m.wait_out("\t" + f + "\n", 50ms);
    }
    ASSERT_TRUE(seen) << m.err();
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    for (const std::string &l : lines(o.out)) EXPECT_TRUE(l.ends_with("\t" + f)) << l;
}

// However the root goes, the run ends by itself with the warning, its JSON
// array closed and status 0.
TEST(RootGone, DeletedMovedAwayOrFileRemovedEndsTheRunOfInotifyAndFanotify) {
    struct Case {
        const char *what;
        bool file;
        bool move;
        const char *err;  // each watch the kernel removes is warned about
    };
    const Case cases[] = {
        {"directory deleted", false, false, "Warning: ignored event\nWarning: the watched path is gone\n"},
        {"directory moved away", false, true, "Warning: the watched path is gone\n"},
        {"file deleted", true, false, "Warning: the watched path is gone\n"},
    };
    for (const Case &c : cases) {
        for (const bool fan : {false, true}) {
            TempDir dir;
            const std::string root = dir / "root";
            if (c.file) {
                write_file(root, "x\n");
            } else {
                ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
                ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
            }
            std::vector<std::string> args = {"-j", root};
            if (fan) args = {"-j", "-B", "fanotify", root};
            Monitor m(args);
            if (fan) {
                // Ready once it reports the creation of a marker in the tree's
                // directory (for a file root: the root itself, touched).
                const std::string probe = c.file ? root : root + "/probe";
                bool ready = false;
                for (int i = 0; i < 200 && !ready; ++i) {
                    write_file(probe, "p");
                    ready = m.wait_out(probe, 50ms);
                }
                ASSERT_TRUE(ready) << c.what << ": " << m.err();
            } else {
                ASSERT_TRUE(m.wait_watches(c.file ? 1 : 2)) << c.what << ": " << m.err();
            }
            if (c.move)
                fs::rename(root, dir / "elsewhere");
            else
                fs::remove_all(root);
            const Outcome o = m.stop(0, 10s);  // no signal: it must end by itself
            const std::string what = std::string(c.what) + (fan ? ", fanotify" : ", inotify");
            EXPECT_EQ(o.status, 0) << what;
            // fanotify removes no watches: it says only that the root is gone.
            EXPECT_EQ(o.err, fan ? "Warning: the watched path is gone\n" : c.err) << what;
            ASSERT_FALSE(o.out.empty()) << what;
            EXPECT_EQ(o.out.front(), '[') << what;
            EXPECT_EQ(o.out.substr(o.out.size() - 2), "]\n") << what << ": " << o.out;
        }
    }
}

}  // namespace

namespace {

// As a user who may not read them: a root that cannot be watched fails the
// start; a directory in the tree that cannot be watched is said once, and the
// rest of the tree is watched.
constexpr RunAs nobody{65534, 65534};

TEST(Unreadable, RootFailsTheStart) {
    TempDir dir;  // root's, mode 0700
    Monitor m({"-j", dir.path()}, nobody);
    const Outcome o = m.stop(0, 10s);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "[]\n");
    EXPECT_EQ(o.err, "Cannot watch " + dir.path() + ": Permission denied\n");
}

TEST(Unreadable, SubdirectoryIsSaidAndTheRestIsWatched) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string locked = dir / "locked", open = dir / "open";
    ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
    Monitor m({"-n", dir.path()}, nobody);
    ASSERT_TRUE(m.wait_watches(2)) << m.err();
    ASSERT_TRUE(m.wait_err("\n"));
    write_file(open + "/f", "x");
    ASSERT_TRUE(m.wait_out(text_line("FSE_CLOSE_WRITABLE", open + "/f"))) << m.out();
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "Warning: cannot watch " + locked + ": Permission denied\n");
    EXPECT_EQ(m.watches(), 0u);
}

}  // namespace
