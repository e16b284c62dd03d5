// End-to-end tests of the command line and the report formats: the real
// binary, its exact output and exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "json_check.h"
#include "report_lines.h"
#include "run.h"

using namespace e2e;

namespace {

using tst::ChildProcess;
using tst::valid_json;

// An absolute path below a directory that should not exist. Some rows expect it to be refused as
// the watched path. Others put it where it must not be looked at: after -h, as the value of -d, or
// as a second operand.
const std::string bad_path = "/nonexistent/trawlet-cli";
// Ends in its own newline, so a row can use it as the whole of standard error or put it before a
// further message, as the row with two operands and a bad first one does.
const std::string too_many =
    "Warning: Too many arguments passed, capturing events only from the first path.\n";

// -h: the fixed usage text, on standard error.
std::string usage() {
    // The first line carries whatever trawlet_bin() returns, so the expected text follows the
    // binary under test wherever it was built, while the examples at the end keep the literal
    // name. The text is compared byte for byte, so a changed space in the program's help fails the
    // test until it is changed here too.
    return std::string("Usage: ") + trawlet_bin() +
           " [-Jjc] [-a sec] [-b dir] [-B name] [-p pid] [-P proc] [path]\n"
           " -a [sec]  stop monitoring after N seconds (alarm)\n"
           " -b [dir]  backup files to DIR folder (EXPERIMENTAL)\n"
           " -B [name] specify an alternative backend\n"
           " -c        follow children of -p PID\n"
           " -f        show only filename (no path)\n"
           " -h        show this help\n"
           " -j        output in JSON format\n"
           " -J        output in JSON stream format\n"
           " -n        do not use colors\n"
           " -L        list all filemonitor backends\n"
           " -p [pid]  only show events from this pid\n"
           " -P [proc] events only from process name\n"
           " -v        show version\n"
           " [path]    only get events from this path\n"
           "Examples:\n"
           " trawlet /data\n"
           " trawlet -J / | jq -r .filename\n"
           " trawlet -B fanotify /home\n";
}

// --help: every option in one list, on standard output, within 80 columns.
std::string option_list() {
    // Compared whole, like the short text, so an option added to or reworded in the program's list
    // needs the same edit here. The percent signs are literal: the string is only concatenated and
    // never passes through a formatter.
    return std::string("Usage: ") + trawlet_bin() +
           " [option]... [path]\n"
           "Watches the directory tree at path (the working directory when none is\n"
           "given) and reports each file-system event in it.\n"
           "\n"
           "Options:\n"
           " -a, --alarm=SEC            stop monitoring after SEC seconds\n"
           " -b, --backup=DIR           back up touched files into DIR\n"
           " -B, --backend=NAME         use the backend NAME (see -L)\n"
           " -c, --children             also show the children of -p PID\n"
           " -f, --file-only            show only the file name, no directory\n"
           " -h                         show the short usage text, on standard error\n"
           "     --help                 show this list of every option, on standard output\n"
           " -j, --json                 write one JSON array\n"
           " -J, --json-stream          write one JSON object a line\n"
           " -L, --list-backends        list the backends\n"
           " -n, --no-color             do not use colors\n"
           "     --color=WHEN           colours: always, never, or auto (on a terminal)\n"
           " -p, --pid=PID              only events of process PID\n"
           " -P, --process=NAME         only events of processes whose name contains NAME\n"
           "     --no-guess             no guessed process (inotify): pid 0, no name\n"
           " -v, --version              show the version\n"
           " -e, --events=TYPES         only events of the TYPES listed (create,delete,...)\n"
           "     --exclude=REGEX        no events of paths matching REGEX; such directories\n"
           "                            are not watched\n"
           "     --excludei=REGEX       --exclude, ignoring case\n"
           "     --include=REGEX        only events of paths matching REGEX\n"
           "     --includei=REGEX       --include, ignoring case\n"
           " -o, --output=FILE          append the report to FILE (SIGHUP reopens it)\n"
           " -t, --timestamps           begin each event with the time it was read\n"
           "     --envelope             a JSON stream of records for a log pipeline\n"
           "     --envelope-key=FILE    the records' chain is HMAC-SHA-256 keyed by FILE\n"
           "     --format=FMT           write each event as FMT: %w %f %e %T %p %c %u %r %t\n"
           "                            %0 %n %% (see the manual)\n"
           "     --timefmt=FMT          the time of --format's %T, as strftime's FMT, local\n"
           "                            time\n"
           " -0, --null                 end each record with a NUL instead of a newline\n"
           "                            (xargs -0)\n"
           "     --kind                 -j, -J: the kernel's event name in \"kind\"; --stats:\n"
           "                            access, attrib\n"
           " -q, --quiet                on standard error, only errors, losses and the stop\n"
           " -x, --one-file-system      neither watch nor walk a filesystem mounted beneath\n"
           "                            the root\n"
           "     --stats[=dirs]         count events per path (=dirs: per directory), table\n"
           "                            at the end\n"
           "     --stats-top=N          rows of the --stats table (50; 0: all)\n"
           "     --stats-max-bytes=N    bytes the --stats table keeps for names (268435456)\n"
           "     --backup-max=SIZE      back up no file larger than SIZE (64M; K, M, G, T\n"
           "                            suffixes)\n"
           "     --backup-reserve=SIZE  pause backups while less than SIZE is free on DIR's\n"
           "                            file system (5% of it)\n"
           "A long option may be cut to any prefix that names only it: --vers for --version.\n"
           "\n"
           "Examples:\n"
           " trawlet /data\n"
           " trawlet -J ~/src | jq -r .filename\n"
           " trawlet -B fanotify -a 60 -b /var/tmp/seen /home\n";
}

// An id no account of the machine is likely to hold, distinct per test process.
uid_t unused_id() { return 1000000 + static_cast<uid_t>(getpid()); }

// The argument vector as a trace line, each word bracketed.
std::string joined(const std::vector<std::string> &args) {
    // The brackets keep empty words and spaces visible in a failure: {"-a", ""} becomes "trawlet
    // [-a] []".
    std::string line = "trawlet";
    for (const auto &a : args) line += " [" + a + "]";
    return line;
}

// One command line with all that can be seen of its run. Both streams are compared whole, so an
// empty string demands silence on that stream and does not mean "not checked".
struct ExitCase {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

// Runs the rows one after another. The checks are EXPECT and not ASSERT, so a failing row does not
// hide those after it, and the trace tells which command line a failure belongs to.
void check_exits(const std::vector<ExitCase> &cases) {
    for (const auto &c : cases) {
        SCOPED_TRACE(joined(c.args));
        const Outcome o = run(c.args);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
    }
}

}  // namespace

// Rows that name the temporary directory give the program a path it could watch, so the option
// alone is the reason for the refusal. Standard output stays empty even with -j: no "[]" is
// written for a run that never began.
TEST(CliArgs, RefusedCommandLines) {
    TempDir dir;
    // Several values sit at an edge. 4294967297 is 2^32 + 1 and would become 1 if cut to 32 bits;
    // 31536001 is one second more than 365 days; 4194305 is 2^22 + 1. 8388608 is 2^23, so with T
    // read as 2^40 that size is 2^63, one more than a signed 64-bit integer holds. A pid of 0
    // counts as none given, which is why -c still asks for -p.
    check_exits({
        {{"-a", "0"}, 1, "", "Invalid alarm time\n"},
        {{"-a", "-5"}, 1, "", "Invalid alarm time\n"},
        {{"-a", "abc"}, 1, "", "Invalid alarm time\n"},
        {{"-a", ""}, 1, "", "Invalid alarm time\n"},
        {{"--color=sometimes", dir.path()}, 1, "", "Invalid --color: sometimes (always, never or auto)\n"},
        {{"-j", "-a", "0", dir.path()}, 1, "", "Invalid alarm time\n"},
        // Options after one that ends the program are never read.
        {{"-a", "0", "-h"}, 1, "", "Invalid alarm time\n"},
        {{bad_path}, 1, "", "Invalid path\n"},
        {{"-j", bad_path}, 1, "", "Invalid path\n"},
        {{bad_path, dir.path()}, 1, "", too_many + "Invalid path\n"},
        {{"-c"}, 1, "", "-c requires -p\n"},
        {{"-c", "-p", "0"}, 1, "", "-c requires -p\n"},
        // The path is checked first.
        {{"-c", bad_path}, 1, "", "Invalid path\n"},
        // Values are read strictly, as they are met.
        {{"-a", "1x"}, 1, "", "Invalid alarm time\n"},
        {{"-a", "4294967297"}, 1, "", "Invalid alarm time\n"},
        {{"-a", "31536001"}, 1, "", "Invalid alarm time\n"},
        {{"--alarm=+5"}, 1, "", "Invalid alarm time\n"},
        {{"-p", "abc", dir.path()}, 1, "", "Invalid process id: abc\n"},
        {{"-p", "-1"}, 1, "", "Invalid process id: -1\n"},
        {{"-p", "4194305"}, 1, "", "Invalid process id: 4194305\n"},
        {{"-c", "-p", "abc", bad_path}, 1, "", "Invalid process id: abc\n"},
        {{"--pid", "\x1b[2Jx"}, 1, "", "Invalid process id: \\x1b[2Jx\n"},
        {{"-B", "fanotfy", dir.path()}, 1, "", "Unknown backend: fanotfy\nBackends: inotify, fanotify\n"},
        {{"--backend=a\nb"}, 1, "", "Unknown backend: a\\nb\nBackends: inotify, fanotify\n"},
        {{"-B", "inotify", "-B", ""}, 1, "", "Unknown backend: \nBackends: inotify, fanotify\n"},
        {{"--backup-max=1KB"}, 1, "", "Invalid --backup-max: 1KB (a number of bytes, with K, M, G or T)\n"},
        {{"--backup-max=1M", dir.path()}, 1, "", "--backup-max requires -b\n"},
        {{"--backup-max=1M", "--backup-reserve=0", dir.path()}, 1, "", "--backup-reserve requires -b\n"},
        {{"--backup-max="}, 1, "", "Invalid --backup-max:  (a number of bytes, with K, M, G or T)\n"},
        {{"--backup-reserve=-1M"},
         1,
         "",
         "Invalid --backup-reserve: -1M (a number of bytes, with K, M, G or T)\n"},
        {{"--backup-reserve=8388608T"},
         1,
         "",
         "Invalid --backup-reserve: 8388608T (a number of bytes, with K, M, G or T)\n"},
    });
}

// Options that print and exit act as soon as they are met. The pairs given in both orders show it:
// -h before --help gives the short text on standard error, --help before -h the long list on
// standard output, and an invalid alarm or path after -h changes nothing.
TEST(CliArgs, HelpVersionAndBackendList) {
    // Shortened long options work as long as they fit one option: --vers and --he are accepted
    // here. -l gives the same list as -L although neither help text mentions it.
    check_exits({
        {{"-h"}, 0, "", usage()},
        {{"--help"}, 0, option_list(), ""},
        {{"-h", "-a", "0"}, 0, "", usage()},
        {{"-h", bad_path}, 0, "", usage()},
        {{"--help", "-h"}, 0, option_list(), ""},
        {{"-h", "--help"}, 0, "", usage()},
        {{"-v"}, 0, "trawlet 1.8.4\n", ""},
        {{"--version"}, 0, "trawlet 1.8.4\n", ""},
        {{"--vers"}, 0, "trawlet 1.8.4\n", ""},
        {{"--he"}, 0, option_list(), ""},
        {{"--list-backends"}, 0, "inotify\nfanotify\n", ""},
        {{"-v", "-h"}, 0, "trawlet 1.8.4\n", ""},
        {{"-L"}, 0, "inotify\nfanotify\n", ""},
        {{"-l"}, 0, "inotify\nfanotify\n", ""},
    });
}

// Runs that end by their alarm with nothing to report, all at once.
TEST(CliArgs, QuietRunsEndByAlarm) {
    // All the runs share this one directory, and nothing is written to it while they last, so what
    // they print comes from starting and stopping alone.
    TempDir dir;
    const std::string d = dir.path();
    // The empty report tells the formats apart: a JSON array is still "[]\n", while text and the
    // JSON stream print nothing. The rows with both -j and -J expect nothing, so the stream wins
    // in either order.
    const std::vector<ExitCase> cases = {
        {{"-a", "1", d}, 0, "", ""},
        {{"--alarm=1", "--json", d}, 0, "[]\n", ""},
        {{"--alarm", "1", "--json-stream", "--no-color", "--pid=1", "--children", d}, 0, "", ""},
        {{"-j", "-a", "1", d}, 0, "[]\n", ""},
        {{"-j", "-J", "-a", "1", d}, 0, "", ""},
        {{"-J", "-j", "-a", "1", d}, 0, "", ""},
        // -d takes the next word, whatever it looks like.
        {{"-d", "-v", "-a", "1", d}, 0, "", ""},
        {{"-d", bad_path, "-a", "1", d}, 0, "", ""},
        {{"-B", "fanotify", "-B", "inotify", "-a", "1", d}, 0, "", ""},
        {{"-c", "-p", "1", "-a", "1", d}, 0, "", ""},
        {{"-a", "1", d, bad_path}, 0, "", too_many},
        {{"-j", "-a", "1", d, d}, 0, "[]\n", too_many},
    };
    // Held by pointer, so the vector can grow without moving or copying a Monitor whose process is
    // already running.
    std::vector<std::unique_ptr<Monitor>> runs;
    // Every run is started before the first is waited for. The twelve one-second alarms then
    // overlap, where running them in turn would take at least twelve seconds.
    for (const auto &c : cases) runs.push_back(std::make_unique<Monitor>(c.args));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(joined(cases[i].args));
        // No signal is given, so the exit status checked is that of a run ended by its own alarm.
        // The 20 seconds leave room for a loaded machine, with twelve monitors starting together.
        const Outcome o = runs[i]->stop(0, 20s);
        EXPECT_EQ(o.status, cases[i].status);
        EXPECT_EQ(o.out, cases[i].out);
        EXPECT_EQ(o.err, cases[i].err);
    }
}

// What getopt cannot read ends the program before anything is watched: the
// reason in words of the program's own, its bytes escaped, then the usage
// line. An option that would end the program comes too late after it.
TEST(CliArgs, RejectedOptionsEndTheRun) {
    // A real directory, so that nothing but the rejected option can be the reason for the exit.
    TempDir dir;
    const std::string d = dir.path();
    // The same first line as the short usage text, but followed by a pointer to --help in place of
    // the list. It is added to each row's reason below, so the rows hold only what differs.
    const std::string hint = std::string("Usage: ") + trawlet_bin() +
                             " [-Jjc] [-a sec] [-b dir] [-B name] [-p pid] [-P proc] [path]\n"
                             "--help lists every option.\n";
    // Status and standard output are left out because they are the same for every row: 1 and
    // empty.
    struct Case {
        std::vector<std::string> args;
        std::string why;
    };
    // A prefix that fits several options is refused with all candidates named, as --st is with
    // three. An exact name wins over longer ones: --json=yes is faulted for its value, not as
    // ambiguous with --json-stream. A prefix is resolved before its value is judged, so --vers=1
    // is reported as --version. Rows that begin with the path show that options after an operand
    // are still read, and in -jy the good letter before the bad one does not save the run.
    const std::vector<Case> cases = {
        {{"--bogus", d}, "Unknown option: --bogus\n"},
        {{"--alram=60", d}, "Unknown option: --alram=60\n"},
        {{"--exclud=x", d}, "Ambiguous option: --exclud=x (--exclude, --excludei)\n"},
        {{"--j", d}, "Ambiguous option: --j (--json, --json-stream)\n"},
        {{"--st", d}, "Ambiguous option: --st (--stats, --stats-top, --stats-max-bytes)\n"},
        {{"--json=yes", d}, "Option --json takes no value: --json=yes\n"},
        {{"--vers=1"}, "Option --version takes no value: --vers=1\n"},
        {{d, "-o"}, "Option -o needs a value\n"},
        {{d, "--output"}, "Option --output needs a value\n"},
        {{d, "--stats-top"}, "Option --stats-top needs a value\n"},
        {{"-n", d, "-p"}, "Option -p needs a value\n"},
        {{"-y", d}, "Unknown option: -y\n"},
        {{"-jy", d}, "Unknown option: -y\n"},
        {{"-y", "-v"}, "Unknown option: -y\n"},
        {{"-\x1b", d}, "Unknown option: -\\x1b\n"},
        {{"--bo\xffgus\n", d}, "Unknown option: --bo\\xffgus\\n\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(joined(c.args));
        // None of these rows sets an alarm, so if an option were wrongly accepted the monitor
        // could start watching and not end by itself; the limit turns that into a failure.
        const Outcome o = run(c.args, 10s);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.why + hint);
    }
    // Options after one that ends the program are never read, a rejected
    // one included.
    const Outcome help = run({"-h", "--bogus"});
    // Only the status is checked here; the text that -h prints is compared in
    // HelpVersionAndBackendList.
    EXPECT_EQ(help.status, 0);
}

// Options that would leave the monitor running blind are refused before it
// starts, each with why: a backup directory that holds the tree (every event
// would be the backup directory's, and dropped), an exclude that matches
// every path, an expression regcomp would take gigabytes to compile, a
// report inside the backup directory (a copy could replace it).
TEST(CliArgs, BlindingOptionsAreRefused) {
    // The tree and the backup directory are siblings, so bk is a valid backup directory for root.
    // The rows that pair it with -o are therefore refused for the place of the report alone.
    TempDir top;
    const std::string root = top / "tree", bk = top / "bk";
    make_dirs(root);
    make_dirs(bk);
    // One byte more than the 1024 that the expected message names as the limit.
    const std::string long_ere(1025, 'a');
    // Needed beside the arguments because some rows use relative names, whose meaning depends on
    // the directory the monitor starts in.
    struct Case {
        std::vector<std::string> args;
        std::string cwd;  // "" for the test's own
        std::string err;
    };
    // The containment check works on resolved paths, while the message repeats the directory as it
    // was typed: ".", ".." and tree/../tree are all found to hold root. Rows without an operand
    // watch the working directory, and the message then gives its absolute path. In
    // (a{1,32}){1,33} each count is below 255, but 32 times 33 makes 1056 elements, above 1024;
    // the doubled {1,32767} is already refused for its count.
    const std::vector<Case> cases = {
        {{"-b", "", root}, "", "Invalid backup directory: the name is empty\n"},
        {{"--backup=", root}, "", "Invalid backup directory: the name is empty\n"},
        {{"-b", "/", root}, "", "Invalid backup directory /: the watched path " + root + " lies within it\n"},
        {{"-b", root, root},
         "",
         "Invalid backup directory " + root + ": the watched path " + root + " lies within it\n"},
        {{"-b", top.path(), root},
         "",
         "Invalid backup directory " + top.path() + ": the watched path " + root + " lies within it\n"},
        {{"-b", "."}, root, "Invalid backup directory .: the watched path " + root + " lies within it\n"},
        {{"-b", ".."}, root, "Invalid backup directory ..: the watched path " + root + " lies within it\n"},
        {{"-b", top / "tree/../tree", root},
         "",
         "Invalid backup directory " + (top / "tree/../tree") + ": the watched path " + root +
             " lies within it\n"},
        {{"--exclude=", root}, "", "Invalid --exclude: an empty expression matches every path\n"},
        {{"--excludei=", root}, "", "Invalid --excludei: an empty expression matches every path\n"},
        {{"--exclude=a{1,32767}{1,32767}", root},
         "",
         "Invalid regular expression a{1,32767}{1,32767}: a repetition count above 255\n"},
        {{"--include=x{256}", root}, "", "Invalid regular expression x{256}: a repetition count above 255\n"},
        {{"--excludei=(a{1,32}){1,33}", root},
         "",
         "Invalid regular expression (a{1,32}){1,33}: more than 1024 elements once its repetitions are "
         "written out\n"},
        {{"--exclude=" + long_ere, root},
         "",
         "Invalid regular expression " + long_ere + ": longer than 1024 bytes\n"},
        {{"-b", bk, "-o", bk + "/report.json", root},
         "",
         "Cannot open the output file " + (bk + "/report.json") + ": it lies in the backup directory " + bk +
             "\n"},
        {{"-b", bk, "-o", "report.json", root},
         bk,
         "Cannot open the output file report.json: it lies in the backup directory " + bk + "\n"},
    };
    // Each row is started through Monitor instead of run() so that it can be given a working
    // directory. No signal is sent: the refusal itself has to end the program.
    for (const auto &c : cases) {
        SCOPED_TRACE(joined(c.args) + " in " + c.cwd);
        Monitor m(c.args, c.cwd);
        const Outcome o = m.stop(0, 10s);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.err);
    }
    // No report was made where it was refused.
    EXPECT_FALSE(std::filesystem::exists(bk + "/report.json"));
    // What is not blinding runs: an empty include matches every path, and
    // so reports what would be reported without it; a backup directory
    // inside the tree is left out of the report.
    make_dirs(root + "/inside");
    // Two watches are expected, for root and for the backup directory inside it. The write must
    // wait until both exist, since inotify reports only what happens after a watch is added.
    Monitor m({"-n", "--include=", "-b", root + "/inside", root});
    ASSERT_TRUE(m.wait_watches(2));
    write_file(root + "/f", "x");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", root + "/f")));
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
}

// If -d did not take "anything" as its value, that word would be the first operand and the
// temporary directory a second one. The run would then fail on the path or warn about too many
// arguments, and the exact comparisons at the end would catch either.
TEST(CliArgs, IgnoredWordsLeaveTheInotifyMonitorWatchingThePath) {
    TempDir dir;
    Monitor m({"-d", "anything", "-n", dir.path()});
    ASSERT_TRUE(m.wait_watches(1));
    write_file(dir / "f", "x");
    ASSERT_TRUE(m.wait_out("FSE_CLOSE_WRITABLE"));
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    // The whole output is compared, so an event too many fails the test as well as a missing one.
    EXPECT_EQ(o.out, new_file_lines(dir / "f"));
    EXPECT_EQ(o.err, "");
}

// The order of the writes matters: g is written in the second directory before f in the first.
// Once the last event of f is out, an event of g would already have been reported, so its absence
// from the output shows that the directory is not watched.
TEST(CliArgs, SecondOperandIsNotWatched) {
    TempDir first, second;
    Monitor m({"-n", first.path(), second.path()});
    ASSERT_TRUE(m.wait_watches(1));
    write_file(second / "g", "x");
    write_file(first / "f", "x");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", first / "f")));
    // Also checked by count, since a watch on the second directory would raise it to 2 even if its
    // events were dropped.
    EXPECT_EQ(m.watches(), 1u);
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, new_file_lines(first / "f"));
    EXPECT_EQ(o.err, too_many);
}

// The closing bracket is written only at the end of the run, so the signal has to be handled and
// not just kill the process. Two runs cover both shapes: an array with no element, and one with
// four elements and commas only between them.
TEST(CliSignal, InterruptClosesTheArray) {
    TempDir dir;
    {
        Monitor m({"-j", dir.path()});
        ASSERT_TRUE(m.wait_watches(1));
        const Outcome o = m.stop(SIGINT);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, "[]\n");
        EXPECT_EQ(o.err, "");
    }
    Monitor m({"-j", dir.path()});
    ASSERT_TRUE(m.wait_watches(1));
    write_file(dir / "f", "x");
    const auto objects = json_new_file(dir / "f");
    // Waits for the last of the four objects before the interrupt, so that the array is closed
    // after a complete report and the comparison does not depend on timing.
    ASSERT_TRUE(m.wait_out(objects.back()));
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "[" + objects[0] + "," + objects[1] + "," + objects[2] + "," + objects[3] + "]\n");
    EXPECT_TRUE(valid_json(o.out));
    EXPECT_EQ(o.err, "");
}

TEST(CliReport, StreamAndFileOnly) {
    // The expected text is a function of the directory because each row gets a fresh one, whose
    // path is not known when the table is built. Lambdas without captures convert to the plain
    // function pointer.
    struct Case {
        std::vector<std::string> args;
        std::string (*expected)(const TempDir &);
    };
    // -J followed by -j still gives the stream, and -f cuts the path down to "f" in text and JSON
    // alike.
    const std::vector<Case> cases = {
        {{"-J"}, [](const TempDir &d) { return json_stream(json_new_file(d / "f")); }},
        {{"-J", "-j"}, [](const TempDir &d) { return json_stream(json_new_file(d / "f")); }},
        {{"-n", "-f"}, [](const TempDir &) { return new_file_lines("f"); }},
        {{"-J", "-f"}, [](const TempDir &) { return json_stream(json_new_file("f")); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(joined(c.args));
        TempDir dir;
        auto args = c.args;
        args.push_back(dir.path());
        Monitor m(args);
        ASSERT_TRUE(m.wait_watches(1));
        write_file(dir / "f", "x");
        // The bare event name occurs in the text line and in the JSON object, so one wait serves
        // every row.
        ASSERT_TRUE(m.wait_out("FSE_CLOSE_WRITABLE"));
        const Outcome o = m.stop(SIGINT);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, c.expected(dir));
        EXPECT_EQ(o.err, "");
    }
}

TEST(CliReport, Colours) {
    // The colour choice must not come from the environment of the test run.
    unsetenv("NO_COLOR");
    // The process name is empty, but its colour and reset stay.
    const auto coloured_line = [](const std::string &colour, const std::string &type,
                                  const std::string &path) {
        // The reset after the type is written even when the type has no colour, as for
        // FSE_CLOSE_WRITABLE, which is given an empty colour below.
        return colour + type + "\x1b[0m\t0\t\"\x1b[35m\x1b[0m\"\t" + path + "\n";
    };
    // Takes the directory as a parameter because each row makes its own. In the rename line "/"
    // binds tighter than "+", so both names carry the full path, with the arrow between them.
    const auto coloured = [&](const TempDir &d) {
        return coloured_line("\x1b[35m", "FSE_CREATE_FILE", d / "f") +
               coloured_line("\x1b[32m", "FSE_OPEN", d / "f") +
               coloured_line("\x1b[33m", "FSE_CONTENT_MODIFIED", d / "f") +
               coloured_line("", "FSE_CLOSE_WRITABLE", d / "f") +
               coloured_line("\x1b[32m", "FSE_RENAME", d / "f -> " + d / "g") +
               coloured_line("\x1b[31m", "FSE_DELETE", d / "g");
    };
    const auto plain = [](const TempDir &d) {
        return new_file_lines(d / "f") + rename_line(d / "f", d / "g") + line("FSE_DELETE", d / "g");
    };
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        bool colours;
    };
    // With no option at all the report is coloured even though it goes to a pipe; only
    // --color=auto looks for a terminal. NO_COLOR counts only when it has a value, so "NO_COLOR="
    // leaves the colours on.
    const std::vector<Case> cases = {
        {{}, {}, true},
        {{}, {"NO_COLOR="}, true},
        {{}, {"NO_COLOR=1"}, false},
        {{"-n"}, {}, false},
        // --color: the report here goes to a pipe, no terminal; the last of
        // -n and --color wins, and --color=always wins over NO_COLOR.
        {{"--color=auto"}, {}, false},
        {{"--color=always"}, {}, true},
        {{"--color=never"}, {}, false},
        {{"--color=always"}, {"NO_COLOR=1"}, true},
        {{"-n", "--color=always"}, {}, true},
        {{"--color=always", "-n"}, {}, false},
        {{"--color=always", "--color=auto"}, {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((c.env.empty() ? "" : c.env[0] + " ") + joined(c.args));
        TempDir dir;
        auto args = c.args;
        args.push_back(dir.path());
        Monitor m(args, "", c.env);
        ASSERT_TRUE(m.wait_watches(1));
        // Create, rename and delete bring out six lines with every colour used above, plus the
        // uncoloured type, in a fixed order.
        write_file(dir / "f", "x");
        ASSERT_EQ(rename((dir / "f").c_str(), (dir / "g").c_str()), 0);
        ASSERT_EQ(unlink((dir / "g").c_str()), 0);
        const std::string expected = c.colours ? coloured(dir) : plain(dir);
        // EXPECT and not ASSERT: if the text does not come, the test goes on to stop the monitor
        // and compare the whole output, which shows what was printed instead.
        EXPECT_TRUE(m.wait_out(expected));
        const Outcome o = m.stop(SIGINT);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, expected);
        EXPECT_EQ(o.err, "");
    }
}

// Events of a directory owned by a user with a running process carry its
// pid and name; those of a root-owned one carry none.
TEST(CliReport, ProcessFilters) {
    // One number serves as both user and group id. Starting a process under it, and the chown
    // below, need the test to run with the privilege to do so.
    const uid_t id = unused_id();
    // The monitor attributes the events of a directory owned by id to it.
    ChildProcess impostor("sleep", id, id);
    const std::string pid = std::to_string(impostor.pid());
    const std::string ids = std::to_string(id);
    // Ends in a comma because it is spliced into the middle of each expected JSON object, ahead of
    // further members.
    const std::string members =
        "\"pid\":" + pid + ",\"uid\":" + ids + ",\"gid\":" + ids + ",\"proc\":\"sleep\",";
    // Named and reported are separate because an event with no process name can still be shown:
    // the last four rows turn on exactly that.
    struct Case {
        std::vector<std::string> args;
        bool named;     // the directory belongs to the impostor's user
        bool reported;  // the write shows up
    };
    // The name filter matches any part of the name and minds case: "sle" and "leep" both find
    // "sleep", "Sleep" does not, and an empty filter lets everything through.
    const std::vector<Case> cases = {
        {{"-n"}, true, true},
        {{"-J"}, true, true},
        {{"-n", "-P", "sle"}, true, true},
        {{"-n", "-P", "leep"}, true, true},
        {{"-n", "-P", ""}, true, true},
        {{"-n", "-P", "Sleep"}, true, false},
        {{"-n", "-P", "nosuch"}, true, false},
        {{"-J", "-P", "nosuch"}, true, false},
        {{"-n", "-p", pid}, true, true},
        {{"-J", "-p", pid}, true, true},
        {{"-n", "-p", "1"}, true, false},
        // No process name: the name filter lets it through, a pid filter not.
        {{"-n", "-P", "nosuch"}, false, true},
        {{"-J", "-P", "nosuch"}, false, true},
        {{"-n", "-p", "1"}, false, false},
        {{"-J", "-p", "1"}, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(joined(c.args) + (c.named ? " named" : " unnamed"));
        TempDir dir;
        if (c.named) {
            // Done before the monitor starts, so the directory has its owner by the time events
            // arrive. The test itself writes the file, yet the report names the sleeping process,
            // because the directory's owner decides.
            ASSERT_EQ(chown(dir.path().c_str(), id, id), 0);
        }
        auto args = c.args;
        args.push_back(dir.path());
        Monitor m(args);
        ASSERT_TRUE(m.wait_watches(1));
        write_file(dir / "f", "x");
        if (c.reported) {
            ASSERT_TRUE(m.wait_out("FSE_CLOSE_WRITABLE"));
        } else {
            // A filtered event leaves no line to wait for. Waiting until the monitor is idle makes
            // the empty output mean that the event was read and dropped, not that it was still to
            // come.
            ASSERT_TRUE(m.wait_idle());
        }
        const Outcome o = m.stop(SIGINT);
        EXPECT_EQ(o.status, 0);
        // Stays empty for rows that report nothing. Otherwise the first argument picks the format,
        // so each row has to begin with -n or -J.
        std::string expected;
        if (c.reported && c.args[0] == "-J")
            expected = json_stream(json_new_file(dir / "f", c.named ? members : ""));
        else if (c.reported)
            expected =
                c.named ? new_file_lines(dir / "f", {impostor.pid(), "sleep"}) : new_file_lines(dir / "f");
        EXPECT_EQ(o.out, expected);
    }
}

// A file name is outside input: in text each event stays one line, with the
// backslash and control bytes escaped; in JSON they are escaped as JSON
// escapes them.
TEST(CliReport, HostileFileNames) {
    // The literal is split after \x1b because a hex escape takes in every hex digit that follows,
    // and the d would become part of it. The name mixes newline, tab, escape, quote, backslash,
    // carriage return and DEL with a two-byte UTF-8 letter.
    const std::string name =
        "a\nb\tc\x1b"
        "d\"e\\f\xc3\xa9g\rh\x7f"
        "i";
    // In text the quote and the UTF-8 letter stay as they are, while the backslash is doubled so
    // that a real one cannot be mistaken for the start of an escape.
    const std::string escaped = "a\\nb\\tc\\x1bd\"e\\\\f\xc3\xa9g\\rh\\x7fi";
    {
        TempDir dir;
        Monitor m({"-n", dir.path()});
        ASSERT_TRUE(m.wait_watches(1));
        write_file(dir / name, "x");
        // Renaming puts the name on both sides of the arrow, so both the old and the new one are
        // checked for escaping.
        ASSERT_EQ(rename((dir / name).c_str(), (dir / name + "2").c_str()), 0);
        EXPECT_TRUE(m.wait_out(" -> " + dir / escaped + "2\n"));
        const Outcome o = m.stop(SIGINT);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, new_file_lines(dir / escaped) + rename_line(dir / escaped, dir / escaped + "2"));
    }
    TempDir dir;
    Monitor m({"-J", dir.path()});
    ASSERT_TRUE(m.wait_watches(1));
    write_file(dir / name, "x");
    ASSERT_EQ(rename((dir / name).c_str(), (dir / name + "2").c_str()), 0);
    ASSERT_TRUE(m.wait_out("FSE_RENAME"));
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    // Checked line by line: a raw newline let through from the name would cut an object in two,
    // and neither half would parse.
    for (const auto &l : lines(o.out)) EXPECT_TRUE(valid_json(l));
    const std::string json = "a\\nb\\tc\\u001bd\\\"e\\\\f\xc3\xa9g\\rh\\u007fi";
    auto objects = json_new_file(dir / json);
    objects.push_back(json_rename(dir / json, dir / json + "2"));
    EXPECT_EQ(o.out, json_stream(objects));
}
