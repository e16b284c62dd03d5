// End-to-end tests of timestamps (-t) and the output file (-o): the time
// each event was read, in text and JSON; the report appended to a file
// created 0640, never through a link, reopened on SIGHUP with nothing lost
// or split across the rotation, and never reporting its own writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "file_maker.h"
#include "file_waits.h"
#include "json_check.h"
#include "monitor_helpers.h"
#include "report_lines.h"
#include "run.h"

using namespace e2e;
using tst::wait_exists;
using tst::wait_file;

namespace {

using Clock = std::chrono::steady_clock;

// The wall clock as -t writes it.
std::string now_rfc3339() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm utc{};
    gmtime_r(&tv.tv_sec, &utc);
    char text[40];
    const size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    snprintf(text + n, sizeof text - n, ".%06ldZ", static_cast<long>(tv.tv_usec));
    return text;
}

const std::regex rfc3339("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z");

}  // namespace

// ---------------------------------------------------------------------------
// -t

// Each line begins with the time it was read and a tab; the rest is the line
// without -t. The times lie between the test's clock before the write and
// after the report, and never go back.
TEST(Timestamps, TextLinesBeginWithTheTimeAndATab) {
    TempDir dir;
    Monitor m({"-n", "-t", dir.path()});
    ASSERT_TRUE(ready(m, 1));
    const std::string before = now_rfc3339();
    write_file(dir / "f", "x");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", dir / "f")));
    const std::string after = now_rfc3339();
    const Outcome o = m.stop(SIGINT);
    std::string rest, last = before;
    for (const std::string &l : lines(o.out)) {
        ASSERT_GT(l.size(), 28u) << l;
        const std::string ts = l.substr(0, 27);
        EXPECT_TRUE(std::regex_match(ts, rfc3339)) << l;
        EXPECT_EQ(l[27], '\t') << l;
        EXPECT_LE(last, ts);  // the same width: text order is time order
        EXPECT_LE(ts, after);
        last = ts;
        rest += l.substr(28) + "\n";
    }
    EXPECT_EQ(rest, new_file_lines(dir / "f"));
}

// In JSON, "ts" comes right after "filename", in the array and the stream.
TEST(Timestamps, JsonTsRightAfterFilename) {
    for (const char *format : {"-j", "-J"}) {
        SCOPED_TRACE(format);
        TempDir dir;
        Monitor m({format, "-t", dir.path()});
        ASSERT_TRUE(ready(m, 1));
        write_file(dir / "f", "x");
        ASSERT_TRUE(m.wait_out("FSE_CLOSE_WRITABLE"));
        const Outcome o = m.stop(SIGINT);
        EXPECT_TRUE(tst::valid_json(std::string(format) == "-j" ? o.out : lines(o.out).front())) << o.out;
        const std::string plain = std::regex_replace(o.out, std::regex(",\"ts\":\"[^\"]{27}\""), "");
        const std::vector<std::string> objects = json_new_file(dir / "f");
        EXPECT_EQ(plain, std::string(format) == "-j" ? "[" + objects[0] + "," + objects[1] + "," +
                                                           objects[2] + "," + objects[3] + "]\n"
                                                     : json_stream(objects));
        EXPECT_EQ(
            std::regex_replace(o.out, std::regex("\\{\"filename\":\"[^\"]*\",\"ts\":\"[^\"]{27}\""), ""),
            std::regex_replace(plain, std::regex("\\{\"filename\":\"[^\"]*\""), ""));
    }
}

// ---------------------------------------------------------------------------
// -o

TEST(OutputFile, CreatedWith0640AndAppendedTo) {
    TempDir dir, out;
    const std::string f = out / "events.log";
    write_file(out / "old.log", "kept\n", 0600);
    for (const std::string &target : {f, out / "old.log"}) {
        SCOPED_TRACE(target);
        const mode_t mask = umask(077);  // the new file's mode does not come from the umask
        Monitor m({"-n", "-o", target, dir.path()});
        umask(mask);
        ASSERT_TRUE(ready(m, 1));
        const std::string made = dir / (target == f ? "new" : "old");
        write_file(made, "x");
        ASSERT_TRUE(m.wait_idle());
        const Outcome o = m.stop(SIGINT);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "");
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, target == f ? 0640u : 0600u);
        EXPECT_EQ(read_file(target), (target == f ? "" : "kept\n") + new_file_lines(made));
    }
}

TEST(OutputFile, NeverThroughALinkNorIntoWhatIsNoFile) {
    TempDir dir, out;
    write_file(out / "target", "");
    ASSERT_EQ(symlink((out / "target").c_str(), (out / "link").c_str()), 0);
    ASSERT_EQ(symlink((out / "nowhere").c_str(), (out / "dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((out / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string path, err;
    };
    const Case cases[] = {
        {out / "link",
         "Cannot open the output file " + (out / "link") + ": Too many levels of symbolic links\n"},
        {out / "dangling",
         "Cannot open the output file " + (out / "dangling") + ": Too many levels of symbolic links\n"},
        {out / "fifo", "Cannot open the output file " + (out / "fifo") + ": not a regular file\n"},
        {out / "missing/f",
         "Cannot open the output file " + (out / "missing/f") + ": No such file or directory\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const Outcome o = run({"-j", "-o", c.path, dir.path()});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");  // not even the array's opening
        EXPECT_EQ(o.err, c.err);
    }
    EXPECT_EQ(read_file(out / "target"), "");
    struct stat st {};
    EXPECT_NE(lstat((out / "nowhere").c_str(), &st), 0);
}

// Wherever the file lies, the monitor's own writes to it are not reported:
// here it lies in the watched tree, and each event it writes modifies it.
TEST(OutputFile, OwnWritesAreNotReportedWhereverItLies) {
    TempDir dir;
    const std::string f = dir / "events.log";
    Monitor m({"-n", "-o", f, dir.path()});
    ASSERT_TRUE(ready(m, 1));
    // Read only once the run has ended: reading it is an access too.
    write_file(dir / "a", "x");
    ASSERT_TRUE(m.wait_idle());
    m.settle(200ms, 1s);
    ASSERT_TRUE(m.wait_idle());
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(read_file(f), new_file_lines(dir / "a"));
}

// A rotation: the file is moved away and SIGHUP sent while a writer makes
// files without pause. Every record is in the old file or the new one,
// whole, once, in order; the run goes on after SIGHUP; under -j each file
// holds an array of its own.
TEST(OutputFile, SighupReopensAndNothingIsLostOrSplit) {
    for (const char *format : {"-J", "-j"}) {
        SCOPED_TRACE(format);
        TempDir dir, out;
        const std::string f = out / "events.json";
        Monitor m({format, "-o", f, dir.path()});
        ASSERT_TRUE(ready(m, 1));
        tst::FileMaker maker(dir.path());
        std::vector<std::string> files;
        for (int r = 1; r <= 3; ++r) {
            while (maker.made() < 200 * r) std::this_thread::sleep_for(1ms);
            // Each file is to hold some of the run, however far behind the
            // monitor is.
            ASSERT_TRUE(wait_file(f, "\"type\":"));
            const std::string moved = out / ("events.json." + std::to_string(r));
            ASSERT_EQ(rename(f.c_str(), moved.c_str()), 0);
            ASSERT_EQ(kill(m.pid(), SIGHUP), 0);
            ASSERT_TRUE(wait_exists(f));
            files.push_back(moved);
        }
        const int made = maker.stop();
        files.push_back(f);
        const std::string last = maker.path(made - 1);
        ASSERT_TRUE(wait_file(
            f, "{\"filename\":\"" + last + "\",\"pid_from\":\"none\",\"type\":\"FSE_CLOSE_WRITABLE\"}"));
        ASSERT_TRUE(m.wait_idle());
        const Outcome o = m.stop(SIGINT);
        EXPECT_EQ(o.err, "");

        std::vector<std::string> objects;
        for (int i = 0; i < made; ++i)
            for (const std::string &obj : json_new_file(dir / numbered("f", i))) objects.push_back(obj);
        std::string all;
        for (const std::string &file : files) {
            const std::string text = read_file(file);
            ASSERT_FALSE(text.empty()) << file;
            EXPECT_EQ(text.back(), '\n') << file;
            EXPECT_TRUE(tst::valid_json(std::string(format) == "-j" ? text : lines(text).back())) << file;
            all += std::string(format) == "-j" ? text.substr(1, text.size() - 3) + "," : text;
        }
        std::string expected;
        for (const std::string &obj : objects)
            expected += std::string(format) == "-j" ? obj + "," : obj + "\n";
        EXPECT_EQ(all, expected);
    }
}

// Started to ignore SIGHUP (nohup), the monitor still reopens the file on
// it: with -o, SIGHUP ends nothing.
TEST(OutputFile, ReopensEvenWhenSighupWasIgnoredFromTheStart) {
    const std::string nohup = find_program({"/usr/bin/nohup", "/bin/nohup"});
    if (nohup.empty()) GTEST_SKIP() << "no nohup";
    TempDir dir, out;
    const std::string f = out / "events.log";
    Monitor m(Program{nohup}, {trawlet_bin(), "-n", "-o", f, dir.path()});
    ASSERT_TRUE(ready(m, 1));
    write_file(dir / "a", "x");
    ASSERT_TRUE(m.wait_idle());
    ASSERT_EQ(rename(f.c_str(), (f + ".1").c_str()), 0);
    ASSERT_EQ(kill(m.pid(), SIGHUP), 0);
    ASSERT_TRUE(wait_exists(f));
    write_file(dir / "b", "x");
    ASSERT_TRUE(m.wait_idle());
    const Outcome o = m.stop(SIGTERM);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(read_file(f + ".1"), new_file_lines(dir / "a"));
    EXPECT_EQ(read_file(f), new_file_lines(dir / "b"));
}

// Without -o, SIGHUP still ends the run.
TEST(OutputFile, WithoutItSighupEndsTheRun) {
    TempDir dir;
    Monitor m({"-j", dir.path()});
    ASSERT_TRUE(ready(m, 1));
    const Outcome o = m.stop(SIGHUP);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "[]\n");
}
