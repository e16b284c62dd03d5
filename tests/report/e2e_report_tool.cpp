// End-to-end tests of trawlet-report: the real program on a real -J log of
// the monitor with bad lines among its records, on the hand-made envelope
// log, from a file and from standard input, and the command lines it
// refuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "monitor_helpers.h"
#include "run.h"

using namespace e2e;

namespace {

// Runs trawlet-report with args, its standard input from in ("" for
// /dev/null), to its end (killed after 20 s).
Outcome run_report(const std::vector<std::string> &args, const std::string &in = "") {
    tst::Launch launch;
    launch.program = TRAWLET_REPORT_BIN;
    launch.args = args;
    if (!in.empty()) launch.in = tst::Stream::to_file(in);
    Monitor report(launch);
    return report.stop(0);
}

bool has(const std::string &page, const std::string &text) { return page.find(text) != std::string::npos; }

// The count in the cell of a table's row for path: the row's text up to its
// path, which ends it.
std::string row_of(const std::string &page, const char *table, const std::string &path) {
    const size_t t = page.find(std::string("<table id=\"") + table + "\"");
    const size_t end = page.find("</table>", t);
    const size_t cell = page.find("<td class=\"path\">" + path + "</td>", t);
    if (t == std::string::npos || cell == std::string::npos || cell > end) return "";
    const size_t row = page.rfind("<tr", cell);
    return page.substr(row, cell - row);
}

}  // namespace

// A real log: the monitor's -J report of a workload, with bad lines among
// its records (as a log that was cut short, edited or concatenated has).
TEST(ReportTool, RealLogWithBadLines) {
    TempDir dir, logs;
    Monitor m({"-J", dir.path()});
    ASSERT_TRUE(ready(m, 1));
    write_file(dir / "a", "x");
    write_file(dir / "b", "y");
    ASSERT_EQ(rename((dir / "a").c_str(), (dir / "c").c_str()), 0);
    ASSERT_EQ(unlink((dir / "b").c_str()), 0);
    ASSERT_TRUE(m.wait_idle());
    const Outcome mon = m.stop(SIGINT);
    std::vector<std::string> records = lines(mon.out);
    ASSERT_EQ(records.size(), 10u) << mon.out;  // two files' lives, the rename, the deletion
    records.insert(records.begin() + 3, "{\"filename\":\"" + (dir / "a") + "\",\"type\":\"FSE_CONT");
    records.insert(records.begin() + 6, "<b>not a record</b>");
    records.push_back("[" + records[0] + "]");
    std::string log;
    for (const std::string &r : records) log += r + "\n";
    write_file(logs / "log", log);

    for (const bool from_stdin : {false, true}) {
        SCOPED_TRACE(from_stdin ? "standard input" : "file");
        const Outcome o = from_stdin ? run_report({"-"}, logs / "log") : run_report({logs / "log"});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "Warning: 3 lines could not be read as records (the page lists the first ones)\n");
        const std::string &page = o.out;
        ASSERT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
        EXPECT_TRUE(has(page,
                        "<span id=\"event-count\">10</span> events and <span id=\"lifecycle-count\">0"
                        "</span> lifecycle records in 13 lines"));
        EXPECT_TRUE(has(page, "<span id=\"bad-total\">3</span>"));
        EXPECT_TRUE(has(page, "<td class=\"n\">4</td><td>not JSON</td>"));
        EXPECT_TRUE(has(page, "<code>&lt;b&gt;not a record&lt;/b&gt;</code>"));
        EXPECT_TRUE(has(page, "a JSON array (a -j report)"));
        EXPECT_TRUE(
            has(page, from_stdin ? "Log: <code>-</code>" : "Log: <code>" + (logs / "log") + "</code>"));
        // inotify's -J carries no time, its owner guess none for root's
        // directories.
        EXPECT_TRUE(has(page, "No record in this log carries a time"));
        EXPECT_TRUE(has(page, "inotify (told by its members: no envelope)</span> (10)"));
        EXPECT_TRUE(has(page, "10 events name no process."));
        EXPECT_TRUE(has(page, "not recorded: a plain -J log carries no loss records"));
        // The file a: created, opened, written, closed, renamed.
        EXPECT_EQ(
            row_of(page, "top-files", dir / "a"),
            "<tr><td class=\"n total\">5</td><td class=\"n\" data-type=\"FSE_CREATE_FILE\">1</td>"
            "<td class=\"n\" data-type=\"FSE_DELETE\">0</td><td class=\"n\" data-type=\"FSE_RENAME\">1</td>"
            "<td class=\"n\" data-type=\"FSE_CONTENT_MODIFIED\">1</td>"
            "<td class=\"n\" data-type=\"FSE_OPEN\">1</td>"
            "<td class=\"n\" data-type=\"FSE_CLOSE_WRITABLE\">1</td>");
        EXPECT_TRUE(has(row_of(page, "top-dirs", dir.path()), "<td class=\"n total\">10</td>"));
        EXPECT_TRUE(has(
            page, "<td class=\"path\">" + (dir / "a") + "</td><td class=\"path\">" + (dir / "c") + "</td>"));
    }
}

TEST(ReportTool, EnvelopeLog) {
    TempDir out;
    const Outcome o =
        run_report({"-o", out / "page.html", "--top=1", std::string(FIXTURES) + "/envelope.log"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Warning: 7 lines could not be read as records (the page lists the first ones)\n");
    const std::string page = read_file(out / "page.html");
    struct stat st {};
    ASSERT_EQ(stat((out / "page.html").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_TRUE(has(page, "<dd id=\"hosts\"><span class=\"name\">pixel-7</span> (15)</dd>"));
    EXPECT_TRUE(has(page,
                    "<span class=\"name\">0123456789abcdef0123456789abcdef</span> (10), "
                    "<span class=\"name\">fedcba98765432100123456789abcdef</span> (5)"));
    EXPECT_TRUE(has(page,
                    "<dd id=\"losses\" class=\"losses some\">1 TRAWLET_LOST records, 3 sequence numbers "
                    "missing</dd>"));
    EXPECT_TRUE(has(page,
                    "<span id=\"span-start\">2026-12-19 10:00:00</span> to <span id=\"span-end\">"
                    "2026-12-19 10:05:02</span> UTC (5 min 02 s)"));
    EXPECT_TRUE(has(page, "inotify</span> (5), <span class=\"name\">fanotify</span> (2)"));
    // --top=1: the busiest file alone, of five.
    EXPECT_TRUE(has(page, "The 1 busiest of 4 files."));
    // bash, the owner guess: its command's row, and its pid inside, with no
    // parent known; the other commands behind "and 2 more".
    EXPECT_TRUE(has(page,
                    "<td class=\"name\">bash</td><td class=\"path exe\">&mdash;</td><td class=\"n "
                    "pids\">1</td><td>owner guess</td>"));
    EXPECT_TRUE(has(page,
                    "<tr data-guess=\"1\"><td class=\"n pid\">1234</td><td class=\"ppid\">&mdash;</td><td "
                    "class=\"known\">owner guess</td>"));
    EXPECT_TRUE(has(page, "The 1 busiest of 3 commands (3 processes)"));
    EXPECT_TRUE(has(page, "<summary>and 2 more commands</summary>"));
    EXPECT_TRUE(has(page, "<td>TRAWLET_UNWATCHED</td>"));
    EXPECT_TRUE(has(page, "path=/data/secret reason=Permission denied"));
    EXPECT_TRUE(has(page, "<g class=\"mark lost\" data-type=\"TRAWLET_LOST\">"));
    EXPECT_TRUE(has(page, "<g class=\"mark stop\" data-type=\"TRAWLET_STOP\">"));
}

// A lifecycle line holding a 100,000-deep array, among real records: the
// program ends normally, the line is counted as unparsable with its reason,
// and the records around it are read.
TEST(ReportTool, ADeeplyNestedLineIsUnparsable) {
    TempDir dir;
    const std::string event = "{\"filename\":\"/w/a\",\"type\":\"FSE_DELETE\"}\n";
    write_file(dir / "log", event + "{\"type\":\"TRAWLET_STOP\",\"reason\":" + std::string(100000, '[') +
                                std::string(100000, ']') + "}\n" + event);
    const Outcome o = run_report({dir / "log"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "Warning: 1 lines could not be read as records (the page lists the first ones)\n");
    EXPECT_TRUE(has(o.out, "<a href=\"#unparsable\" id=\"bad-count\">1</a>"));
    EXPECT_TRUE(has(o.out, "<tr><td class=\"n\">2</td><td>nested deeper than 64 levels</td>")) << o.out;
    EXPECT_TRUE(
        has(o.out, "<span id=\"event-count\">2</span> events and <span id=\"lifecycle-count\">0</span>"));
}

TEST(ReportTool, RefusedCommandLines) {
    TempDir dir;
    write_file(dir / "log", "");
    write_file(dir / "target", "keep");
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        std::string err;  // its start
    } cases[] = {
        {{}, "Usage: trawlet-report"},
        {{"a", "b"}, "Usage: trawlet-report"},
        {{"/nonexistent/log"}, "Cannot open /nonexistent/log: No such file or directory\n"},
        {{"--top=x", dir / "log"}, "Invalid --top: x\n"},
        {{"--max-paths=", dir / "log"}, "Invalid --max-paths: \n"},
        // Never written through a link.
        {{"-o", dir / "link", dir / "log"},
         "Cannot open the output file " + (dir / "link") + ": not a regular file\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
        const Outcome o = run_report(c.args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err.substr(0, c.err.size()), c.err);
    }
    EXPECT_EQ(read_file(dir / "target"), "keep");
    const Outcome help = run_report({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: trawlet-report", 0), 0u);
}

// The page never goes into a file someone else made where it is written (a
// sticky directory such as /tmp): that is refused, and the file left as it
// was. The user's own file is replaced by a new one, 0640: what another
// name of it (a hard link) holds stays as it was.
TEST(ReportTool, APlantedOutputFileIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a file of another user";
    TempDir dir, sticky;
    ASSERT_EQ(chmod(sticky.path().c_str(), 01777), 0);
    write_file(dir / "log", "");
    const std::string planted = sticky / "page.html", own = sticky / "own.html";
    for (const std::string &f : {planted, own}) write_file(f, "before\n");
    ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
    ASSERT_EQ(link(own.c_str(), (dir / "other-name").c_str()), 0);

    const Outcome refused = run_report({"-o", planted, dir / "log"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Cannot open the output file " + planted + ": it belongs to another user\n");
    EXPECT_EQ(read_file(planted), "before\n");

    const Outcome replaced = run_report({"-o", own, dir / "log"});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_TRUE(has(read_file(own), "<html")) << read_file(own).substr(0, 100);
    EXPECT_EQ(read_file(dir / "other-name"), "before\n");
    struct stat st {};
    ASSERT_EQ(stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Nothing is left of the page's temporary name.
    const std::filesystem::directory_iterator listing(sticky.path());
    EXPECT_EQ(std::distance(begin(listing), end(listing)), 2);
}
