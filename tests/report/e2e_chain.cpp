// End-to-end tests of the chain of --envelope records and of its check,
// trawlet-report --verify: a real run rotated twice checks as one from its
// files in any order; each way of breaking a real log is found and named at
// its record; a keyed run checks with its key only, and a forgery with a
// plain chain recomputed does not; the key files the monitor refuses; and
// input no monitor wrote.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "envelope_records.h"
#include "file_waits.h"
#include "monitor_helpers.h"
#include "numbered.h"
#include "run.h"

using namespace e2e;
using tst::wait_exists;
using tst::wait_file;

namespace {

Outcome verify(const std::vector<std::string> &args) {
    std::vector<std::string> all = {"--verify"};
    all.insert(all.end(), args.begin(), args.end());
    return run_program(Program{TRAWLET_REPORT_BIN}, all);
}

// A real run into out/events.json: files made in dir one after the other,
// the log rotated (moved to events.json.N, SIGHUP) after each of the
// first `rotations` files. The files in the order written; the last is
// events.json.
std::vector<std::string> real_run(const TempDir &dir, const TempDir &out, int files, int rotations,
                                  const std::vector<std::string> &more = {}) {
    const std::string log = out / "events.json";
    std::vector<std::string> args = {"--envelope", "-o", log};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(dir.path());
    Monitor m(args);
    EXPECT_TRUE(ready(m, 1));
    std::vector<std::string> written;
    for (int i = 0; i < files; ++i) {
        const std::string f = dir / tst::numbered("f", i);
        write_file(f, "x");
        EXPECT_TRUE(wait_file(log, "{\"filename\":\"" + f + "\"")) << f;
        EXPECT_TRUE(m.wait_idle());
        if (i >= rotations) continue;
        const std::string moved = log + "." + std::to_string(i + 1);
        EXPECT_EQ(rename(log.c_str(), moved.c_str()), 0);
        EXPECT_EQ(kill(m.pid(), SIGHUP), 0);
        EXPECT_TRUE(wait_exists(log));
        written.push_back(moved);
    }
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.err, "");
    written.push_back(log);
    return written;
}

// The lines of a file, each with its newline.
std::vector<std::string> file_lines(const std::string &path) {
    std::vector<std::string> v;
    for (const std::string &l : lines(read_file(path))) v.push_back(l + "\n");
    return v;
}

std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (const std::string &l : v) s += l;
    return s;
}

std::string run_of(const std::string &path) { return records(read_file(path)).front().text("run"); }

// The log rewritten as a forger without the key would: one byte edited,
// "chain" said plain, and every "prev" computed anew with SHA-256.
std::string forged(const std::vector<std::string> &original) {
    std::vector<std::string> v = original;
    const size_t at = v[6].find("/f1\"");
    v[6].replace(at, 3, "/f9");
    const size_t chain = v[0].find("\"chain\":\"hmac-sha256\"");
    if (chain != std::string::npos) v[0].replace(chain, 21, "\"chain\":\"sha256\"");
    std::string prev =
        hex_digest(sha256(std::string("trawlet-chain\0", 14) + records(v[0]).front().text("run")));
    for (std::string &l : v) {
        const size_t p = l.find("\"prev\":\"") + 8;
        l.replace(p, 64, prev);
        prev = hex_digest(sha256(l));
    }
    return joined(v);
}

const std::string plain = "chained with sha256 (no key: anyone can rewrite it)";

}  // namespace

// Two rotations: three files, which check as one run whatever their order
// on the command line, and each of which alone does not.
TEST(Chain, ARunRotatedTwiceVerifiesAsOne) {
    TempDir dir, out;
    const std::vector<std::string> files = real_run(dir, out, 3, 2);
    ASSERT_EQ(files.size(), 3u);
    size_t total = 0;
    for (const std::string &f : files) total += file_lines(f).size();
    // START, READY and the first file's four events in the first file.
    ASSERT_EQ(file_lines(files[0]).size(), 6u);
    const std::string run = run_of(files[0]);
    const std::string intact = "intact: run " + run + ": seq 1 to " + std::to_string(total) +
                               ", TRAWLET_START to TRAWLET_STOP, in 3 files, " + plain + "\n";
    for (const std::vector<std::string> &order :
         {files, std::vector<std::string>{files[2], files[0], files[1]},
          std::vector<std::string>{files[1], files[2], files[0]}}) {
        const Outcome o = verify(order);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, intact);
        EXPECT_EQ(o.err, "");
    }
    // The middle file left out: its records are missing, between the two.
    const Outcome gap = verify({files[2], files[0]});
    EXPECT_EQ(gap.status, 1);
    EXPECT_EQ(gap.out, "broken: run " + run + ": seq 7 to 10: missing: seq 6 (" + files[0] +
                           ":6) is followed by seq 11 (" + files[2] + ":1)\n");
    // The first left out: the run's start is missing.
    EXPECT_EQ(verify({files[1], files[2]}).out,
              "broken: run " + run + ": seq 1 to 6: missing: the run's first record in the files is seq 7 (" +
                  files[1] + ":1)\n");
}

// Each break of a real log, named at its record: lines 1 to 15 are START,
// READY, the four events of each of three files, and STOP, seq 1 to 15.
TEST(Chain, EachBreakIsNamedAtItsRecord) {
    TempDir dir, out;
    const std::string log = real_run(dir, out, 3, 0).back();
    const std::vector<std::string> good = file_lines(log);
    ASSERT_EQ(good.size(), 15u);
    const std::string run = run_of(log);
    const std::string bad = out / "bad.json";
    auto at = [&](int line) { return bad + ":" + std::to_string(line); };
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        std::string out;
    };
    std::vector<std::string> edited = good, edited_prev = good, renumbered = good, removed = good,
                             swapped = good, copied = good, junk = good, after = good, cut = good,
                             unended = good;
    edited[6].replace(edited[6].find("/f1\""), 3, "/f9");  // one byte
    char &digit = edited_prev[6][edited_prev[6].find("\"prev\":\"") + 20];
    digit = digit == '0' ? '1' : '0';
    renumbered[6].replace(renumbered[6].find("\"seq\":7,"), 8, "\"seq\":70,");
    removed.erase(removed.begin() + 6);
    std::swap(swapped[6], swapped[7]);
    copied.insert(copied.begin() + 9, good[4]);
    junk.insert(junk.begin() + 9, "hello\n");
    std::string late = good[13];
    late.replace(late.find("\"seq\":14"), 8, "\"seq\":16");
    after.push_back(late);
    cut.pop_back();
    unended.back().resize(unended.back().size() - 10);
    const std::string r = "broken: run " + run + ": ";
    const Case cases[] = {
        {"one byte edited", edited,
         r + "seq 7 (" + at(7) + "): edited: its bytes are not those seq 8 (" + at(8) + ") chains to\n"},
        {"its prev edited", edited_prev,
         r + "seq 7 (" + at(7) + "): edited: its \"prev\" is not the digest of seq 6 (" + at(6) + ")\n"},
        {"its seq edited", renumbered,
         r + "seq 70 (" + at(7) + "): edited: its \"seq\" (its \"prev\" shows it follows seq 6 (" + at(6) +
             "))\n"},
        {"a record removed", removed,
         r + "seq 7: missing: seq 6 (" + at(6) + ") is followed by seq 8 (" + at(7) + ")\n"},
        {"two records swapped", swapped,
         r + "seq 8 (" + at(7) + "): out of order: it stands before seq 7 (" + at(8) + ")\n"},
        {"a record added, a copy", copied,
         r + "seq 5 (" + at(10) +
             "): added: a second record numbered 5, off the chain (the one on it: " + at(5) + ")\n"},
        {"a line added", junk,
         r + at(10) + ": added: no record (not JSON), between seq 9 (" + at(9) + ") and seq 10 (" + at(11) +
             ")\n"},
        {"a record added after the stop", after,
         r + "seq 16 (" + at(16) + "): added: after the run's TRAWLET_STOP, seq 15 (" + at(15) + ")\n"},
        {"the stop removed", cut,
         "incomplete: run " + run +
             ": the chain holds from seq 1 to 14, but no TRAWLET_STOP ends it: the records after seq 14 were "
             "not written (the run goes on, was killed, or its report failed) or were removed\n"},
        {"the last line cut short", unended,
         r + at(15) +
             ": cut short: the last line has no newline (a write that did not complete, or the file was "
             "cut)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(bad, joined(c.lines));
        const Outcome o = verify({bad});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, "");
    }
}

// With a key: the run checks with it, not without it; a forgery that
// recomputes a plain chain checks without the key (nothing proves
// otherwise) but not with it. The key is in no output.
TEST(Chain, AKeyedLogChecksWithItsKeyOnly) {
    TempDir dir, out, keys;
    const std::string secret = "correct horse battery staple";
    const std::string key = keys / "key", other = keys / "other";
    write_file(key, secret + "\n", 0600);
    write_file(other, secret, 0400);  // without the newline: another key
    const std::string log = real_run(dir, out, 3, 0, {"--envelope-key", key}).back();
    const std::string text = read_file(log);
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_NE(text.find(",\"chain\":\"hmac-sha256\"}\n"), std::string::npos);
    const std::string run = run_of(log);
    const size_t n = file_lines(log).size();

    Outcome o = verify({"--key", key, log});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "intact: run " + run + ": seq 1 to " + std::to_string(n) +
                         ", TRAWLET_START to TRAWLET_STOP, in 1 file, chained with the key\n");
    EXPECT_EQ(o.err, "");
    o = verify({log});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "needs the key: run " + run +
                         " is chained with a key (hmac-sha256): check it with --key FILE\n");
    // Its first record gone (and with it what the run says of its chain):
    // without the key, nothing chains, which is said.
    const std::string later = out / "later.json";
    std::vector<std::string> rest = file_lines(log);
    rest.erase(rest.begin());
    write_file(later, joined(rest));
    o = verify({later});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "broken: run " + run +
                         ": seq 1: missing: the run's first record in the files is seq 2 (" + later +
                         ":1) (no record of the run is chained with plain SHA-256: if it was written with "
                         "--envelope-key, check it with --key FILE)\n");
    const std::string wrong_key = "broken: run " + run + ": seq 1 (" + log +
                                  ":1): edited: its \"prev\" does not start the chain from the run's id (no "
                                  "record of the run is chained with this key: another key, none, or a chain "
                                  "recomputed without it)\n";
    o = verify({"--key=" + other, log});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, wrong_key);

    const std::string fake = out / "forged.json";
    write_file(fake, forged(file_lines(log)));
    o = verify({fake});
    EXPECT_EQ(o.status, 0);  // a plain chain: anyone can make one
    EXPECT_EQ(o.out, "intact: run " + run + ": seq 1 to " + std::to_string(n) +
                         ", TRAWLET_START to TRAWLET_STOP, in 1 file, " + plain + "\n");
    o = verify({"--key", key, fake});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, std::string(wrong_key).replace(wrong_key.find(log + ":1"), log.size(), fake));
    for (const std::string &said : {o.out, o.err}) EXPECT_EQ(said.find(secret), std::string::npos);
}

// The key files refused, each with its reason, before anything is written:
// no output file is made. The check's --key refuses the same.
TEST(Chain, KeyFilesRefused) {
    TempDir dir, keys;
    const std::string good = keys / "good";
    write_file(good, "k", 0600);
    write_file(keys / "group", "k", 0640);
    write_file(keys / "others", "k", 0604);
    write_file(keys / "group_writes", "k", 0620);
    write_file(keys / "empty", "", 0600);
    write_file(keys / "large", std::string(4097, 'k'), 0600);
    ASSERT_EQ(mkdir((keys / "dir").c_str(), 0700), 0);
    ASSERT_EQ(symlink(good.c_str(), (keys / "link").c_str()), 0);
    struct Case {
        std::string file, why;
    };
    std::vector<Case> cases = {
        {"group", "its group or other users have access to it (chmod 600 it)"},
        {"others", "its group or other users have access to it (chmod 600 it)"},
        {"group_writes", "its group or other users have access to it (chmod 600 it)"},
        {"link", "it is a symbolic link"},
        {"empty", "it is empty"},
        {"large", "it is larger than 4096 bytes"},
        {"dir", "not a regular file"},
        {"missing", "No such file or directory"},
    };
    if (geteuid() == 0) {
        write_file(keys / "theirs", "k", 0600);
        ASSERT_EQ(chown((keys / "theirs").c_str(), 65534, 65534), 0);
        cases.push_back({"theirs", "it belongs to another user"});
    }
    const std::string log = keys / "events.json";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = keys / c.file;
        const Outcome o = run({"--envelope", "--envelope-key", path, "-o", log, dir.path()});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "Cannot use the key file " + path + ": " + c.why + "\n");
        EXPECT_FALSE(wait_exists(log, 0ms));
        const Outcome v = verify({"--key", path, good});
        EXPECT_EQ(v.status, 2);
        EXPECT_EQ(v.out, "");
        EXPECT_EQ(v.err, "Cannot use the key file " + path + ": " + c.why + "\n");
    }
    const Outcome alone = run({"--envelope-key", good, dir.path()});
    EXPECT_EQ(alone.status, 1);
    EXPECT_EQ(alone.err, "--envelope-key requires --envelope\n");
}

// A write of the report that fails (a full filesystem) ends the run: the
// records before it are whole and chained, the one whose write failed is
// the file's last line, cut short (or, when nothing of it fit, the run has
// no end), and nothing comes after it. The check names exactly that.
TEST(Chain, AFailedWriteEndsTheChainWhereItFailed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
    TempDir dir, out;
    ASSERT_EQ(mount("tmpfs", out.path().c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{out.path()};
    const std::string log = out / "events.json";
    Monitor m({"--envelope", "-o", log, dir.path()});
    ASSERT_TRUE(ready(m, 1));
    for (int i = 0; i < 200 && m.err().empty(); ++i) {
        write_file(dir / tst::numbered("f", i), "x");
        m.wait_err("Cannot write", 10ms);
    }
    ASSERT_TRUE(m.wait_err("Cannot write the report: No space left on device\n"));
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Cannot write the report: No space left on device\n");
    const std::string text = read_file(log);
    ASSERT_FALSE(text.empty());
    const std::vector<std::string> whole = lines(text.substr(0, text.rfind('\n') + 1));
    const std::string run = run_of(log);
    const Outcome c = verify({log});
    EXPECT_EQ(c.status, 1);
    if (text.back() != '\n')
        EXPECT_EQ(c.out,
                  "broken: run " + run + ": " + log + ":" + std::to_string(whole.size() + 1) +
                      ": cut short: the last line has no newline (a write that did not complete, or the "
                      "file was cut)\n");
    else
        EXPECT_EQ(
            c.out,
            "incomplete: run " + run + ": the chain holds from seq 1 to " + std::to_string(whole.size()) +
                ", but no TRAWLET_STOP ends it: the records after seq " + std::to_string(whole.size()) +
                " were not written (the run goes on, was killed, or its report failed) or were removed\n");
}

// A record longer than the 1 MiB the check reads of a line: the --stats
// table of thousands of long names, written in pieces. It is read from its
// beginning and hashed whole, and the run checks as intact.
TEST(Chain, ARecordOfSeveralMiBChecks) {
    TempDir dir, out;
    const std::string log = out / "events.json";
    Monitor m({"--envelope", "--stats", "--stats-top=0", "-o", log, dir.path()});
    ASSERT_TRUE(ready(m, 1));
    const std::string name(150, 'n');
    for (int i = 0; i < 8000; ++i) write_file(dir / (name + std::to_string(i)), "");
    ASSERT_TRUE(m.wait_idle(60s));
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.err, "");
    const std::vector<std::string> v = file_lines(log);
    ASSERT_EQ(v.size(), 4u);  // START, READY, STATS, STOP
    ASSERT_GT(v[2].size(), size_t{2} << 20);
    const Outcome c = verify({log});
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "intact: run " + run_of(log) +
                         ": seq 1 to 4, TRAWLET_START to TRAWLET_STOP, in 1 file, " + plain + "\n");
    // One byte of its end edited: the last record, which follows it, no
    // longer chains to it; with nothing after that one, either may be the
    // one changed.
    std::vector<std::string> edited = v;
    edited[2][edited[2].size() - 3] = edited[2][edited[2].size() - 3] == '0' ? '1' : '0';
    write_file(log, joined(edited));
    EXPECT_EQ(verify({log}).out,
              "broken: run " + run_of(log) + ": seq 3 (" + log + ":3), or the \"prev\" of seq 4 (" + log +
                  ":4): edited: the two do not chain, and no record after them tells which\n");
}

// Input no monitor wrote: a line of 2 MiB, a file name with control bytes,
// a -J log, a directory. Said, escaped, never a crash.
TEST(Chain, HostileInputIsSaid) {
    TempDir dir, out;
    const std::string log = real_run(dir, out, 1, 0).back();
    std::vector<std::string> v = file_lines(log);
    ASSERT_EQ(v.size(), 7u);
    const std::string run = run_of(log);
    const std::string odd = out / "we\x1b[31mird\nname";
    v.insert(v.begin() + 3, std::string(2 << 20, 'x') + "\n");
    write_file(odd, joined(v));
    const std::string shown = out / "we\\x1b[31mird\\nname";
    Outcome o = verify({odd});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "broken: run " + run + ": " + shown +
                         ":4: added: no record (not JSON; a line of more than 1 MiB), between seq 3 (" +
                         shown + ":3) and seq 4 (" + shown + ":5)\n");

    const std::string stream = out / "stream.json";
    write_file(stream, "{\"filename\":\"/a\",\"type\":\"FSE_DELETE\"}\n");
    o = verify({stream});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out,
              "nothing to check: no record of an --envelope chain (the first line: no \"run\", \"seq\" or "
              "\"type\": not a record of an --envelope log)\n");
    o = verify({log, out.path()});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Cannot read " + out.path() + ": Is a directory\n");
    o = verify({});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err.substr(0, 22), "--verify needs a log\nU");
}
