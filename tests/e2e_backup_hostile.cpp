// End-to-end tests of the backup step against a local user who writes in the
// watched tree or in a shared backup directory, while the monitor runs as
// root: nothing that user plants or swaps may make the monitor copy what
// lies outside the tree, write anywhere but into the backup directory it
// was given, write through an entry of the user's, or hand the user another
// file's contents.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "backup_helpers.h"
#include "monitor_helpers.h"
#include "report_lines.h"
#include "run.h"

using namespace e2e;

namespace {

// Creates path with mode (through the umask) and content: one open, one
// write, one close.
bool create(const std::string &path, const std::string &content, mode_t mode = 0644) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return false;
    const bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return close(fd) == 0 && written;
}

// True when who cannot open path for reading.
bool unreadable_by(const RunAs &who, const std::string &path) {
    return as_user(who, [&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC) < 0 && errno == EACCES; });
}

// A temporary directory that the writer may pass through, holding the watched
// tree, the backup directory and a directory only root may enter (the
// vault), with a file only root may read.
struct Site {
    TempDir top;
    std::string tree = top / "tree";
    std::string bk = top / "bk";
    std::string vault = top / "vault";
    const std::string secret = "root-only contents\n";
    Site() {
        chmod(top.path().c_str(), 0755);
        make_dirs(tree);
        make_dirs(bk);
        make_dirs(vault);
        chmod(vault.c_str(), 0700);
        tst::write_file(vault + "/secret.txt", secret, 0600);
    }
};

bool all_lines_are(const std::string &text, const std::vector<std::string> &allowed) {
    for (const std::string &l : lines(text))
        if (std::find(allowed.begin(), allowed.end(), l) == allowed.end()) return false;
    return true;
}

// Waits until the report holds a line of type for path, whoever the actor.
bool wait_line(Monitor &m, const std::string &type, const std::string &path) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    for (;;) {
        for (const std::string &l : lines(m.out()))
            if (l.rfind(type + "\t", 0) == 0 && l.ends_with("\t" + path)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        m.settle(5ms, 20ms);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// A directory of the tree swapped for a link to the vault while the monitor
// is behind: the events it then handles name paths that lead through the
// link, and no copy may follow it. Both backends: each hands the step a path
// built from what it knew.

class LinkOnTheWay : public ::testing::TestWithParam<const char *> {};

TEST_P(LinkOnTheWay, NoByteFromOutsideTheTreeReachesTheBackups) {
    const std::string backend = GetParam();
    Site s;
    if (backend == "fanotify")
        if (const std::string why = fanotify_refusal(s.top.path()); !why.empty()) GTEST_SKIP() << why;
    const std::string u = s.tree + "/u", d = u + "/d";
    make_dirs(d);
    ASSERT_TRUE(give_to(u, writer) && give_to(d, writer));

    Monitor m({"-n", "-B", backend, "-b", s.bk, s.tree});
    ASSERT_TRUE(monitor_ready(m, backend, 3));
    ASSERT_TRUE(suspend(m));
    const bool swapped = as_user(writer, [&] {
        return create(d + "/secret.txt", "the user's own\n") &&
               rename(d.c_str(), (u + "/d.old").c_str()) == 0 && symlink(s.vault.c_str(), d.c_str()) == 0;
    });
    resume(m);
    ASSERT_TRUE(swapped) << strerror(errno);
    ASSERT_TRUE(wait_line(m, "FSE_CREATE_FILE", d)) << m.out() << m.err();
    m.settle();
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_FALSE(some_file_holds(s.bk, s.secret)) << "a backup holds the vault's file";
    EXPECT_NE(o.err.find("[I] Symbolic links not copied\n"), std::string::npos) << o.err;
    EXPECT_TRUE(all_lines_are(o.err, {"[I] Symbolic links not copied", "[I] Directories not copied"}))
        << o.err;
}

INSTANTIATE_TEST_SUITE_P(Backends, LinkOnTheWay, ::testing::Values("inotify", "fanotify"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param);
                         });

// ---------------------------------------------------------------------------
// A shared backup directory (mode 1777) where the writer planted, under the
// future backup names of two root-only files, a hard link to a file of its
// own and a file of its own that anyone may write: both stay as they were,
// and each backup is root's, with its source's contents and mode.

TEST(BackupShared, PlantedEntriesAreNeverWrittenThrough) {
    Site s;
    ASSERT_EQ(chmod(s.bk.c_str(), 01777), 0);
    const std::string r = s.tree + "/r.txt", t = s.tree + "/t.txt";
    tst::write_file(r, "r: " + s.secret, 0600);
    tst::write_file(t, "t: " + s.secret, 0600);
    const std::string pub = s.top / "pub", mine = pub + "/mine";
    make_dirs(pub);
    ASSERT_TRUE(give_to(pub, writer));
    const std::string r_backup = s.bk + "/" + escaped_backup_name(r);
    const std::string t_backup = s.bk + "/" + escaped_backup_name(t);
    ASSERT_TRUE(as_user(writer, [&] {
        return create(mine, "the user's own\n") && link(mine.c_str(), r_backup.c_str()) == 0 &&
               create(t_backup, "planted\n") && chmod(t_backup.c_str(), 0666) == 0;
    }));
    // The planted file itself, whatever becomes of its name.
    const int planted = open(t_backup.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(planted, 0);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{planted};

    Monitor m({"-n", "-b", s.bk, s.tree});
    ASSERT_TRUE(ready(m, 1));
    ASSERT_EQ(utimensat(AT_FDCWD, r.c_str(), nullptr, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, t.c_str(), nullptr, 0), 0);
    ASSERT_TRUE(m.wait_out(line("FSE_STAT_CHANGED", t)));
    ASSERT_TRUE(m.wait_idle());
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, line("FSE_STAT_CHANGED", r) + line("FSE_STAT_CHANGED", t));
    EXPECT_EQ(o.err, "");

    EXPECT_EQ(tst::read_file(mine), "the user's own\n");
    struct stat st {};
    ASSERT_EQ(fstat(planted, &st), 0);
    EXPECT_EQ(st.st_uid, writer.uid);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    char buf[64] = {};
    EXPECT_EQ(pread(planted, buf, sizeof buf - 1, 0), 8);
    EXPECT_STREQ(buf, "planted\n");

    EXPECT_EQ(names_in(s.bk), (std::vector<std::string>{escaped_backup_name(r), escaped_backup_name(t)}));
    const std::vector<std::pair<std::string, std::string>> backups = {{r_backup, "r: " + s.secret},
                                                                      {t_backup, "t: " + s.secret}};
    for (const auto &[backup, contents] : backups) {
        EXPECT_EQ(tst::read_file(backup), contents) << backup;
        ASSERT_EQ(lstat(backup.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << backup;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << backup;
        EXPECT_EQ(st.st_nlink, 1u) << backup;
        EXPECT_TRUE(unreadable_by(writer, backup)) << backup;
    }
}

// ---------------------------------------------------------------------------
// The backup directory's parent belongs to the writer, who renames the
// directory away after the start and puts a link to the vault in its place:
// the copies still go where the directory went, and nothing into the vault.

TEST(BackupDirSwapped, CopiesStayInTheDirectoryOpenedAtTheStart) {
    Site s;
    const std::string pub = s.top / "pub", bk = pub + "/bk", away = pub + "/away";
    make_dirs(bk);
    ASSERT_TRUE(give_to(pub, writer));
    Monitor m({"-n", "-b", bk, s.tree});
    ASSERT_TRUE(ready(m, 1));
    ASSERT_TRUE(as_user(writer, [&] {
        return rename(bk.c_str(), away.c_str()) == 0 && symlink(s.vault.c_str(), bk.c_str()) == 0;
    }));

    const std::string f = s.tree + "/f";
    tst::write_file(f, "payload\n");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", f)));
    ASSERT_TRUE(m.wait_idle());
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, new_file_lines(f));
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(names_in(s.vault), std::vector<std::string>{"secret.txt"});
    EXPECT_EQ(names_in(away), std::vector<std::string>{escaped_backup_name(f)});
    EXPECT_EQ(tst::read_file(away + "/" + escaped_backup_name(f)), "payload\n");
}

// ---------------------------------------------------------------------------
// Names and modes: t/u/s (the writer's) and t/u_s (root's, 0600) share the
// plain name ..._t_u_s; each gets a backup of its own, with its own contents
// and mode, and the writer cannot read root's.

// The writer of this test: a user that no other test runs a process as, so
// that no process of another test, running beside it, is named as the
// owner's.
constexpr RunAs lone_writer{4244, 4244};

TEST(BackupNames, PathsThatShareThePlainNameKeepTheirOwnBackups) {
    Site s;
    const std::string u = s.tree + "/u", users = u + "/s", roots = s.tree + "/u_s";
    make_dirs(u);
    ASSERT_TRUE(give_to(u, lone_writer));
    ASSERT_EQ(escaped_backup_name(users).size() + 2, escaped_backup_name(roots).size());
    // Made before the start: no process of the writer's is left to be named
    // in the report (the monitor names a process of the directory's owner).
    ASSERT_TRUE(as_user(lone_writer, [&] { return create(users, "the user's file\n", 0644); }));
    ASSERT_TRUE(create(roots, "root's file\n", 0600));
    Monitor m({"-n", "-b", s.bk, s.tree});
    ASSERT_TRUE(ready(m, 2));
    ASSERT_EQ(utimensat(AT_FDCWD, users.c_str(), nullptr, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, roots.c_str(), nullptr, 0), 0);
    ASSERT_TRUE(m.wait_out(line("FSE_STAT_CHANGED", roots)));
    ASSERT_TRUE(m.wait_idle());
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, line("FSE_STAT_CHANGED", users) + line("FSE_STAT_CHANGED", roots));
    EXPECT_EQ(o.err, "");

    const std::string users_backup = s.bk + "/" + escaped_backup_name(users);
    const std::string roots_backup = s.bk + "/" + escaped_backup_name(roots);
    // ("%" sorts before "_".)
    EXPECT_EQ(names_in(s.bk),
              (std::vector<std::string>{escaped_backup_name(roots), escaped_backup_name(users)}));
    EXPECT_EQ(tst::read_file(users_backup), "the user's file\n");
    EXPECT_EQ(mode_of(users_backup), 0644u);
    EXPECT_EQ(tst::read_file(roots_backup), "root's file\n");
    EXPECT_EQ(mode_of(roots_backup), 0600u);
    EXPECT_TRUE(unreadable_by(lone_writer, roots_backup));
}

// A file made private after its first backup: the next backup is private too.
TEST(BackupNames, TheBackupTakesTheModeTheSourceHasNow) {
    Site s;
    const std::string f = s.tree + "/f";
    Monitor m({"-n", "-b", s.bk, s.tree});
    ASSERT_TRUE(ready(m, 1));
    ASSERT_TRUE(create(f, "soon private\n", 0644));
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", f)));
    ASSERT_TRUE(m.wait_idle());
    const std::string backup = s.bk + "/" + escaped_backup_name(f);
    EXPECT_EQ(mode_of(backup), 0644u);
    ASSERT_EQ(chmod(f.c_str(), 0600), 0);
    ASSERT_TRUE(m.wait_out(line("FSE_STAT_CHANGED", f)));
    ASSERT_TRUE(m.wait_idle());
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, new_file_lines(f) + line("FSE_STAT_CHANGED", f));
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(mode_of(backup), 0600u);
    EXPECT_TRUE(unreadable_by(writer, backup));
}
