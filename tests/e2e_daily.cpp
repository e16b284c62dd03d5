// End-to-end tests of the options of daily use: --format beside inotifywait
// on the same events, its escaping and its errors at start; -0 read back by
// xargs -0; -q keeping only what must be said; the ready line; the kernel's
// kind in -J (--kind), in the envelope and in --stats (--kind).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"
#include "monitor_helpers.h"
#include "report_lines.h"
#include "run.h"

using namespace e2e;

namespace {

// The lines of out that are not about a directory: both monitors report
// the listings of the other's walk, and only inotifywait a directory's
// opening and reading.
std::vector<std::string> file_lines(const std::string &out) {
    std::vector<std::string> kept;
    for (const std::string &l : lines(out))
        if (l.find("ISDIR") == std::string::npos) kept.push_back(l);
    return kept;
}

// One file's life, touched in every way inotify tells of a file: created,
// written, read, its attributes changed, written once more, removed; and one
// more file to end it, whose deletion both monitors' output waits for.
void file_life(const TempDir &dir) {
    write_file(dir / "a", "one");
    (void)read_file(dir / "a");
    must(chmod((dir / "a").c_str(), 0600) == 0, "chmod");
    const int fd = open((dir / "a").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    must(fd >= 0, "open");
    must(write(fd, "two", 3) == 3, "write");
    close(fd);
    must(unlink((dir / "a").c_str()) == 0, "unlink");
    write_file(dir / "end", "");
    must(unlink((dir / "end").c_str()) == 0, "unlink");
}

}  // namespace

// The same events give the same %w%f %e lines as inotifywait's: the
// directory with its slash, the name, and the events in its words and
// order (CLOSE_WRITE,CLOSE).
TEST(Format, SameLinesAsInotifywaitForTheSameEvents) {
    const std::string inotifywait = find_program({"/usr/bin/inotifywait", "/bin/inotifywait"});
    if (inotifywait.empty()) GTEST_SKIP() << "inotifywait (inotify-tools) is not installed";
    TempDir dir;
    Monitor m({"--format", "%w%f %e", dir.path()});
    ASSERT_TRUE(started(m, 1));
    Monitor peer(Program{inotifywait}, {"-m", "-r", "--format", "%w%f %e", dir.path()});
    ASSERT_TRUE(peer.wait_err("Watches established.")) << peer.err();
    ASSERT_TRUE(m.wait_idle());
    file_life(dir);
    const std::string last = dir / "end DELETE\n";
    ASSERT_TRUE(m.wait_out(last)) << m.out();
    ASSERT_TRUE(peer.wait_out(last)) << peer.out();
    ASSERT_TRUE(m.wait_idle());
    const std::vector<std::string> ours = file_lines(m.out());
    EXPECT_EQ(ours, file_lines(peer.out()));
    // Not an empty comparison: the whole life is there.
    EXPECT_EQ(ours.size(), 16u) << m.out();
    EXPECT_EQ(ours.at(3), dir / "a CLOSE_WRITE,CLOSE");
}

// This monitor's own directives on events of its own: a rename on one line
// with its new path, a hostile name escaped as the text report escapes it,
// %% and the type.
TEST(Format, OwnDirectivesAndEscapedNames) {
    TempDir dir;
    Monitor m({"--format", "%e|%w|%f|%r|%t|%%", dir.path()});
    ASSERT_TRUE(started(m, 1));
    write_file(dir / "x", "");
    must(rename((dir / "x").c_str(), (dir / "new\nline\x1b[2J").c_str()) == 0, "rename");
    const std::string want =
        "MOVED_FROM,MOVED_TO|" + dir.path() + "/|x|" + dir.path() + "/new\\nline\\x1b[2J|FSE_RENAME|%\n";
    ASSERT_TRUE(m.wait_out(want)) << m.out();
    EXPECT_EQ(m.stop(SIGINT).err, "");
}

// What cannot run is said at the start, naming what is wrong, and nothing
// is watched.
TEST(Format, RefusedAtStart) {
    TempDir dir;
    const struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--format", "%w%f %y"}, "Unknown --format directive: %y\n"},
        {{"--format", "100%"}, "Unknown --format directive: %\n"},
        {{"--format", "%Q"}, "Unknown --format directive: %Q\n"},
        {{"--format", "%w", "-J"}, "--format does not go with -j, -J, --envelope or --stats\n"},
        {{"--format", "%w", "--stats"}, "--format does not go with -j, -J, --envelope or --stats\n"},
        {{"-0", "--envelope"}, "-0 does not go with -j, -J, --envelope or --stats\n"},
        {{"--timefmt", "%H"}, "--timefmt requires --format\n"},
        {{"--format", "%T %f"}, "--format's %T requires --timefmt\n"},
        {{"--kind"}, "--kind requires -j, -J or --stats\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(dir.path());
        const Outcome o = run(args);
        EXPECT_EQ(o.status, 1) << c.err;
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
    }
}

// -0: each record ends with a NUL, so xargs -0 takes each path whole,
// spaces and quotes included; the text report's lines end so as well.
TEST(Nul, ReadBackByXargs) {
    TempDir dir;
    TempDir scratch;
    const std::vector<std::string> names = {"with space", "quote'd", "dq\"x"};
    const std::string records = scratch / "records";
    {
        Monitor m({"-0", "--format", "%w%f", "-e", "create_file", dir.path()}, StdoutTo{records});
        ASSERT_TRUE(started(m, 1));
        for (const std::string &n : names) write_file(dir / n, "");
        ASSERT_TRUE(m.wait_idle());
        m.stop(SIGINT);
    }
    ASSERT_EQ(sh("xargs -0 -n1 printf '[%s]\\n' < '" + records + "' > '" + scratch / "args" + "'"), 0);
    std::string want;
    for (const std::string &n : names) {
        want += '[';
        want += dir / n;
        want += "]\n";
    }
    EXPECT_EQ(read_file(scratch / "args"), want);
    EXPECT_EQ(read_file(records).find('\n'), std::string::npos);

    Monitor text({"-n", "-0", "-e", "delete", dir.path()});
    ASSERT_TRUE(started(text, 1));
    must(unlink((dir / names[0]).c_str()) == 0, "unlink");
    const std::string one = line("FSE_DELETE", dir / names[0]);
    ASSERT_TRUE(text.wait_out(one.substr(0, one.size() - 1) + '\0')) << text.out();
    EXPECT_EQ(text.out().find('\n'), std::string::npos);
}

// -q: no STAT line from the search of /proc and no "ignored event" for each
// directory removed, nor the ready line; the stop (the root taken away) is
// still said. Without -q all of them are.
TEST(Quiet, KeepsOnlyWhatMustBeSaid) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a directory of another user's";
    constexpr uid_t nobody = 65534;
    // A process of the directory owner's: the inotify backend searches /proc
    // for one.
    const tst::ChildProcess other("quiet-owner", nobody, nobody);
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "-q" : "without -q");
        TempDir top;
        const std::string root = top / "root";
        make_dirs(root + "/a/b");
        make_dirs(root + "/c");
        must(chown(root.c_str(), nobody, nobody) == 0, "chown");
        std::vector<std::string> args = {"-n"};
        if (quiet) args.push_back("-q");
        args.push_back(root);
        Monitor m(args);
        ASSERT_TRUE(started(m, 4));
        write_file(root + "/f", "");  // owned by nobody's directory: a search of /proc
        ASSERT_TRUE(m.wait_out(root + "/f\n"));
        ASSERT_EQ(sh("rm -rf '" + root + "'"), 0);
        ASSERT_TRUE(m.wait_err("Warning: the watched path is gone\n")) << m.err();
        const Outcome o = m.stop(SIGINT);
        if (quiet) {
            EXPECT_EQ(o.err, "Warning: the watched path is gone\n");
            continue;
        }
        EXPECT_NE(o.err.find("STAT 65534 /proc/"), std::string::npos) << o.err;
        EXPECT_GE(count(o.err, "Warning: ignored event\n"), 3u) << o.err;
    }
}

namespace {

// A terminal for the monitor's standard error, raw (no carriage return is
// added to a line feed), read from its other side.
class Terminal {
public:
    Terminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        must(master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0, "posix_openpt");
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        must(slave_ >= 0, "open the terminal");
        termios t{};
        must(tcgetattr(slave_, &t) == 0, "tcgetattr");
        cfmakeraw(&t);
        must(tcsetattr(slave_, TCSANOW, &t) == 0, "tcsetattr");
    }
    ~Terminal() {
        close(slave_);
        close(master_);
    }
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    int slave() const { return slave_; }
    // What the terminal was shown so far, read until nothing more comes
    // within wait.
    const std::string &shown(std::chrono::milliseconds wait = 100ms) {
        pollfd p{master_, POLLIN, 0};
        char buf[4096];
        while (poll(&p, 1, static_cast<int>(wait.count())) > 0) {
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) break;
            shown_.append(buf, static_cast<size_t>(n));
        }
        return shown_;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string shown_;
};

}  // namespace

// The ready line: once, on standard error, when the start-up walk is done,
// with the watches; in text mode alone, and only on a terminal (a pipe or a
// file gets standard error as it was; JSON's standard error stays as it was
// too: the envelope has its own TRAWLET_READY record).
TEST(Ready, OneLineWithTheWatchesInTextModeOnATerminal) {
    TempDir dir;
    make_wide_tree(dir / "t", 3, 2);  // t, 3 below it, 2 below each: 10 directories
    const struct Case {
        std::vector<std::string> args;
        std::string shown;
    } cases[] = {
        {{"-n"}, "Ready: 10 watches\n"},
        {{"--format", "%f"}, "Ready: 10 watches\n"},
        {{"-J"}, ""},
        {{"--stats"}, ""},
        {{"-n", "-q"}, ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(dir / "t");
        SCOPED_TRACE(args[0] + " " + args[1]);
        Terminal term;
        tst::Launch launch = trawlet_launch(args);
        launch.err = tst::Stream::to_fd(term.slave());
        Monitor m(launch);
        ASSERT_TRUE(started(m, 10));
        m.stop(SIGINT);
        EXPECT_EQ(term.shown(), c.shown);
    }
    // Into a pipe: nothing.
    Monitor piped({"-n", dir / "t"});
    ASSERT_TRUE(started(piped, 10));
    EXPECT_EQ(piped.stop(SIGINT).err, "");
}

// The kernel's kind tells a read from a change of attributes, which the
// type does not: in -J with --kind, in every envelope event, and in --stats
// with --kind. -J without --kind is as it always was.
TEST(Kind, ReadAndAttributeChangeApart) {
    TempDir dir;
    write_file(dir / "f", "x");
    const struct Case {
        std::vector<std::string> args;
        std::vector<std::string> want;  // found in the report, in order
        std::string absent;
    } cases[] = {
        {{"-J", "--kind", "-e", "stat_changed"},
         {"\"kind\":\"access\",\"type\":\"FSE_STAT_CHANGED\"}",
          "\"kind\":\"attrib\",\"type\":\"FSE_STAT_CHANGED\"}"},
         ""},
        {{"-J", "-e", "stat_changed"},
         {"{\"filename\":\"" + (dir / "f") + "\",\"pid_from\":\"none\",\"type\":\"FSE_STAT_CHANGED\"}\n"},
         "kind"},
        {{"--envelope", "-e", "stat_changed"},
         {"\"kind\":\"access\",\"prev\":\"", "\"kind\":\"attrib\",\"prev\":\""},
         ""},
        {{"--stats", "--kind"}, {"\taccess\tattrib\tpath\n", "\t1\t1\t" + (dir / "f") + "\n"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        std::vector<std::string> args = c.args;
        args.push_back(dir.path());
        Monitor m(args);
        ASSERT_TRUE(started(m, 1));
        (void)read_file(dir / "f");
        must(chmod((dir / "f").c_str(), 0640) == 0, "chmod");
        ASSERT_TRUE(m.wait_idle());
        const Outcome o = m.stop(SIGINT);
        size_t at = 0;
        for (const std::string &w : c.want) {
            at = o.out.find(w, at);
            ASSERT_NE(at, std::string::npos) << w << "\n" << o.out;
        }
        if (!c.absent.empty()) {
            EXPECT_EQ(o.out.find(c.absent), std::string::npos) << o.out;
        }
    }
}
