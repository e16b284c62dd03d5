// The event sink's pieces: the filters, the -f rule, the clock and the text
// and JSON report formats.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "frontend.h"
#include "report_capture.h"
#include "trawlet.h"
#include "util.h"

namespace {

// Fixture for the tests that write events. The writers read two globals, colorful and firstnode,
// so each test starts from known values: no colours, so that expected text holds no escape codes,
// and firstnode true, so that the first object of a JSON array gets no comma before it.
class Report : public testing::Test {
protected:
    void SetUp() override {
        colorful = false;
        firstnode = true;
    }
    // Leaves both globals true, which is not the state SetUp made: a test outside this fixture
    // must not inherit colours switched off, or a firstnode that an array test has turned false.
    void TearDown() override {
        colorful = true;
        firstnode = true;
    }

    // Gives back the exact bytes written for one event, so separators and line ends are compared
    // too. Calls are not independent in array mode: firstnode carries over from one to the next.
    static std::string write(const FileMonitor &fm, const FileMonitorEvent &ev) {
        return tst::report_of(fm, ev);
    }
    // Every other field keeps its initial value, so no filter and no -f are set and only the
    // output form differs from the text default.
    static FileMonitor json_array() {
        FileMonitor fm{};
        fm.json = true;
        return fm;
    }
    static FileMonitor json_stream() {
        FileMonitor fm{};
        fm.jsonStream = true;
        return fm;
    }
    // Only the pointer is kept, so the text must outlive the event. What is not set here counts as
    // not known: the JSON form leaves those members out, while the text form prints pid 0 and an
    // empty name.
    static FileMonitorEvent event(const char *file, int type = FSE_CREATE_FILE) {
        FileMonitorEvent ev{};
        ev.file = file;
        ev.type = type;
        return ev;
    }
};

// ---------------------------------------------------------------- JSON

TEST_F(Report, JsonEveryMemberInOrder) {
    // Every number set here is different, so two members swapped in the output could not still
    // match the expected string.
    FileMonitorEvent ev = event("/w/a", FSE_RENAME);
    ev.pid = 12;
    ev.uid = 1000;
    ev.gid = 1001;
    ev.inode = 77;
    ev.tstamp = 5;
    ev.dev_major = 8;
    ev.dev_minor = 1;
    ev.mode = 33188;
    ev.ppid = 3;
    ev.proc = "bash";
    ev.event = "ev";
    ev.newfile = "/w/b";

    // The written time cannot be predicted, so it is bracketed by a reading before the write and
    // one after it.
    const uint64_t before = __sys_now();
    std::string out = write(json_array(), ev);
    const uint64_t after = __sys_now();

    // "time" is the clock at the moment of writing, not taken from the event.
    const std::string key = "\"time\":";
    const size_t at = out.find(key);
    // A fatal check, since the offsets below are computed from this position and would be
    // meaningless with npos.
    ASSERT_NE(at, std::string::npos) << out;
    const size_t comma = out.find(',', at);
    ASSERT_NE(comma, std::string::npos);
    // The digits run from the end of the key to the next comma. With the key found at 10 and the
    // comma at 20, the 7 bytes of the key end at 17 and 3 digits are read.
    const uint64_t t = std::stoull(out.substr(at + key.size(), comma - at - key.size()));
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    // Once checked, the changing digits give way to a single T, so the rest of the object can be
    // compared as one fixed string.
    out.replace(at + key.size(), comma - at - key.size(), 1, 'T');

    EXPECT_EQ(out,
              "{\"filename\":\"/w/a\",\"pid\":12,\"uid\":1000,\"gid\":1001,\"inode\":77,\"time\":T,"
              "\"timestamp\":5,\"dev\":{\"major\":8,\"minor\":1},\"mode\":33188,\"ppid\":3,"
              "\"proc\":\"bash\",\"event\":\"ev\",\"newfile\":\"/w/"
              "b\",\"pid_from\":\"none\",\"type\":\"FSE_RENAME\"}");
}

// Each case starts from the same bare event and changes a few fields, so the difference from the
// first expected object shows which fields make a member appear. No case sets tstamp and none
// prints a time, so whole objects can be compared without masking.
TEST_F(Report, JsonMemberConditions) {
    struct Case {
        const char *what;
        FileMonitorEvent ev;
        const char *out;
    };
    // Builds the base event and hands it to the change by reference. The uid and gid stay 0 unless
    // a case sets them, which is what the cases with only one of the two depend on.
    auto ev = [](auto &&change) {
        FileMonitorEvent e{};
        e.file = "/f";
        e.type = FSE_DELETE;
        change(e);
        return e;
    };
    // The uid and gid are written as a pair, and only when both are non-zero: uid 5 with gid 0
    // prints neither. The dev object depends on the inode alone: inode 9 brings it even as 0 and
    // 0, while device 8 and 1 without an inode prints nothing. Null and empty texts are left out
    // alike, except filename, which is written even when empty. A negative pid is written, so only
    // 0 means no process.
    const Case cases[] = {
        {"nothing known", ev([](FileMonitorEvent &) {}),
         "{\"filename\":\"/f\",\"pid_from\":\"none\",\"type\":\"FSE_DELETE\"}"},
        {"uid without gid", ev([](FileMonitorEvent &e) { e.uid = 5; }),
         "{\"filename\":\"/f\",\"pid_from\":\"none\",\"type\":\"FSE_DELETE\"}"},
        {"gid without uid (root)", ev([](FileMonitorEvent &e) { e.gid = 5; }),
         "{\"filename\":\"/f\",\"pid_from\":\"none\",\"type\":\"FSE_DELETE\"}"},
        {"uid and gid", ev([](FileMonitorEvent &e) { e.uid = 5, e.gid = 6; }),
         "{\"filename\":\"/f\",\"uid\":5,\"gid\":6,\"pid_from\":\"none\",\"type\":\"FSE_DELETE\"}"},
        {"device numbers without inode", ev([](FileMonitorEvent &e) { e.dev_major = 8, e.dev_minor = 1; }),
         "{\"filename\":\"/f\",\"pid_from\":\"none\",\"type\":\"FSE_DELETE\"}"},
        {"inode brings dev", ev([](FileMonitorEvent &e) { e.inode = 9; }),
         "{\"filename\":\"/"
         "f\",\"inode\":9,\"dev\":{\"major\":0,\"minor\":0},\"pid_from\":\"none\",\"type\":\"FSE_DELETE\"}"},
        {"negative pid", ev([](FileMonitorEvent &e) { e.pid = -4; }),
         "{\"filename\":\"/f\",\"pid\":-4,\"pid_from\":\"none\",\"type\":\"FSE_DELETE\"}"},
        {"empty texts", ev([](FileMonitorEvent &e) { e.proc = "", e.event = "", e.newfile = ""; }),
         "{\"filename\":\"/f\",\"pid_from\":\"none\",\"type\":\"FSE_DELETE\"}"},
        {"texts of escaped bytes only",
         ev([](FileMonitorEvent &e) { e.proc = "\t", e.event = "\x7f", e.newfile = "\xc3\xa9"; }),
         "{\"filename\":\"/f\",\"proc\":\"\\t\",\"event\":\"\\u007f\",\"newfile\":\"\xc3\xa9\","
         "\"pid_from\":\"none\",\"type\":\"FSE_DELETE\"}"},
        {"texts are escaped", ev([](FileMonitorEvent &e) { e.file = "/a\"b\\c\n\xc3\xa9", e.proc = "x\"y"; }),
         "{\"filename\":\"/"
         "a\\\"b\\\\c\\n\xc3\xa9\",\"proc\":\"x\\\"y\",\"pid_from\":\"none\",\"type\":\"FSE_DELETE\"}"},
        // Each raw member follows its own string, and only where bytes were replaced.
        {"raw bytes of every text", ev([](FileMonitorEvent &e) {
             // Each bad byte becomes the three bytes of U+FFFD in the string, and the raw list
             // then holds the whole text, not just the bad byte: "p" followed by 0xfe gives
             // 112,254. That way the real name can be rebuilt.
             e.file = "/\xff", e.pid = 2, e.proc = "p\xfe", e.event = "\x80", e.newfile = "/n\xc0";
         }),
         "{\"filename\":\"/\xef\xbf\xbd\",\"filename_raw\":[47,255],\"pid\":2,"
         "\"proc\":\"p\xef\xbf\xbd\",\"proc_raw\":[112,254],\"event\":\"\xef\xbf\xbd\",\"event_raw\":[128],"
         "\"newfile\":\"/"
         "n\xef\xbf\xbd\",\"newfile_raw\":[47,110,192],\"pid_from\":\"none\",\"type\":\"FSE_DELETE\"}"},
        {"raw bytes of one text", ev([](FileMonitorEvent &e) { e.proc = "ok", e.newfile = "/n\xc0"; }),
         "{\"filename\":\"/f\",\"proc\":\"ok\",\"newfile\":\"/n\xef\xbf\xbd\",\"newfile_raw\":[47,110,192],"
         "\"pid_from\":\"none\",\"type\":\"FSE_DELETE\"}"},
        {"no type", ev([](FileMonitorEvent &e) { e.type = -1; }),
         "{\"filename\":\"/f\",\"pid_from\":\"none\",\"type\":\"\"}"},
        {"empty file", ev([](FileMonitorEvent &e) { e.file = ""; }),
         "{\"filename\":\"\",\"pid_from\":\"none\",\"type\":\"FSE_DELETE\"}"},
    };
    for (const auto &c : cases) {
        // Each object is compared as the first of an array. Without this reset, every case after
        // the first would begin with a comma.
        firstnode = true;
        EXPECT_EQ(write(json_array(), c.ev), c.out) << c.what;
    }
}

// The comma goes before each object except the first, as the writer cannot know which event is the
// last. The brackets of the array are not written with the events, so none are expected here.
TEST_F(Report, JsonArraySeparators) {
    const FileMonitor fm = json_array();
    std::string all;
    // The three writes share firstnode: it is true for /a, which gets no comma, and false for /b
    // and /c, which do.
    for (const char *f : {"/a", "/b", "/c"}) all += write(fm, event(f));
    EXPECT_EQ(all,
              "{\"filename\":\"/a\",\"pid_from\":\"none\",\"type\":\"FSE_CREATE_FILE\"},"
              "{\"filename\":\"/b\",\"pid_from\":\"none\",\"type\":\"FSE_CREATE_FILE\"},"
              "{\"filename\":\"/c\",\"pid_from\":\"none\",\"type\":\"FSE_CREATE_FILE\"}");
    // The flag stays false after an array has been started, so whatever begins another one has to
    // set it again.
    EXPECT_FALSE(firstnode);
}

// Each object ends in a newline and stands alone, so a reader can take the stream line by line
// without waiting for its end.
TEST_F(Report, JsonStreamOneObjectPerLine) {
    FileMonitor fm = json_stream();
    std::string all;
    firstnode = false;  // stream mode never writes a separator
    for (const char *f : {"/a", "/b"}) all += write(fm, event(f));
    fm.json = true;  // -J wins over -j
    all += write(fm, event("/c"));
    EXPECT_EQ(all,
              "{\"filename\":\"/a\",\"pid_from\":\"none\",\"type\":\"FSE_CREATE_FILE\"}\n"
              "{\"filename\":\"/b\",\"pid_from\":\"none\",\"type\":\"FSE_CREATE_FILE\"}\n"
              "{\"filename\":\"/c\",\"pid_from\":\"none\",\"type\":\"FSE_CREATE_FILE\"}\n");
}

// ---------------------------------------------------------------- text

TEST_F(Report, TextLines) {
    struct Case {
        const char *what;
        FileMonitorEvent ev;
        const char *out;
    };
    // The uid and gid are set in every case although no expected line shows them: the text form
    // carries only the type, the pid, the process name and the path.
    auto ev = [](int type, const char *file, const char *newfile, int pid, const char *proc) {
        FileMonitorEvent e{};
        e.type = type;
        e.file = file;
        e.newfile = newfile;
        e.pid = pid;
        e.proc = proc;
        e.uid = 1000;
        e.gid = 1000;
        return e;
    };
    // Four fields parted by tabs, all present even when nothing is known: a missing process gives
    // 0 and an empty pair of quotes, and type -1 gives an empty first field. Only a rename shows a
    // second path, with "?" when there is none.
    const Case cases[] = {
        {"plain", ev(FSE_CONTENT_MODIFIED, "/w/a", nullptr, 12, "bash"),
         "FSE_CONTENT_MODIFIED\t12\t\"bash\"\t/w/a\n"},
        {"no process", ev(FSE_OPEN, "/w/a", nullptr, 0, nullptr), "FSE_OPEN\t0\t\"\"\t/w/a\n"},
        {"rename", ev(FSE_RENAME, "/w/a", "/w/b", 12, "mv"), "FSE_RENAME\t12\t\"mv\"\t/w/a -> /w/b\n"},
        {"rename without a new path", ev(FSE_RENAME, "/w/a", nullptr, 0, nullptr),
         "FSE_RENAME\t0\t\"\"\t/w/a -> ?\n"},
        {"newfile of another type is not shown", ev(FSE_DELETE, "/w/a", "/w/b", 0, nullptr),
         "FSE_DELETE\t0\t\"\"\t/w/a\n"},
        {"no type", ev(-1, "fd(3)", nullptr, 0, nullptr), "\t0\t\"\"\tfd(3)\n"},
        {"quote and UTF-8 as they are", ev(FSE_CREATE_FILE, "/w/\"caf\xc3\xa9\"", nullptr, 0, nullptr),
         "FSE_CREATE_FILE\t0\t\"\"\t/w/\"caf\xc3\xa9\"\n"},
    };
    // With neither JSON flag set, the monitor selects the text form.
    for (const auto &c : cases) EXPECT_EQ(write(FileMonitor{}, c.ev), c.out) << c.what;
}

TEST_F(Report, TextColours) {
    // SetUp has switched colours off, so they are switched on here; TearDown runs even when a
    // check fails.
    colorful = true;
    struct Case {
        int type;
        const char *out;
    };
    // The reset code follows the type name whether or not a colour came before it, so FSE_CLOSE
    // and the empty name of -1 have a reset with nothing to undo. The process name has the same
    // colour for every type, inside the quotes.
    const Case cases[] = {
        {FSE_CREATE_FILE, "\x1b[35mFSE_CREATE_FILE\x1b[0m\t7\t\"\x1b[35msh\x1b[0m\"\t/a\n"},
        {FSE_DELETE, "\x1b[31mFSE_DELETE\x1b[0m\t7\t\"\x1b[35msh\x1b[0m\"\t/a\n"},
        {FSE_CLOSE, "FSE_CLOSE\x1b[0m\t7\t\"\x1b[35msh\x1b[0m\"\t/a\n"},  // a name without a colour
        {-1, "\x1b[0m\t7\t\"\x1b[35msh\x1b[0m\"\t/a\n"},
        {FSE_RENAME, "\x1b[32mFSE_RENAME\x1b[0m\t7\t\"\x1b[35msh\x1b[0m\"\t/a -> ?\n"},
    };
    for (const auto &c : cases) {
        FileMonitorEvent ev = event("/a", c.type);
        ev.pid = 7;
        ev.proc = "sh";
        EXPECT_EQ(write(FileMonitor{}, ev), c.out) << c.type;
    }
    // Colours never reach JSON.
    FileMonitorEvent ev = event("/a");
    // The flag colorful is still true at this point, so the plain object below shows that the JSON
    // form does not look at it.
    ev.proc = "sh";
    EXPECT_EQ(write(json_stream(), ev),
              "{\"filename\":\"/a\",\"proc\":\"sh\",\"pid_from\":\"none\",\"type\":\"FSE_CREATE_FILE\"}\n");
}

// A file name may hold any byte but "/" and NUL, so a raw newline or tab would break the one line
// per event and its tab-parted fields.
TEST_F(Report, TextEscapesFileNewfileAndProc) {
    struct Case {
        const char *raw;
        const char *escaped;
    };
    // The backslash is doubled so that a name holding a real backslash and "n" stays different
    // from one holding a newline. Valid UTF-8 and double quotes pass unchanged. Bytes 0xc2 0x9b
    // are valid UTF-8 too, but encode the control U+009B, so both are written as hex.
    const Case cases[] = {
        {"a\\b", "a\\\\b"},
        {"\t\n\r", "\\t\\n\\r"},
        {"\x01\x1b[31m\x1f", "\\x01\\x1b[31m\\x1f"},  // lower-case hex
        {"\x7f", "\\x7f"},
        {"x\nFSE_DELETE\t0\t\"\"\t/etc/passwd", "x\\nFSE_DELETE\\t0\\t\"\"\\t/etc/passwd"},  // no forged line
        {"caf\xc3\xa9 \"q\" ~", "caf\xc3\xa9 \"q\" ~"},
        {"\x80\xff", "\\x80\\xff"},    // not UTF-8
        {"\xc2\x9bm", "\\xc2\\x9bm"},  // a C1 control
    };
    for (const auto &c : cases) {
        // A rename is used because it is the type whose line shows newfile, so one event puts the
        // same text through all three places.
        FileMonitorEvent ev = event(c.raw, FSE_RENAME);
        ev.newfile = c.raw;
        ev.proc = c.raw;
        const std::string e = c.escaped;
        EXPECT_EQ(write(FileMonitor{}, ev), "FSE_RENAME\t0\t\"" + e + "\"\t" + e + " -> " + e + "\n")
            << c.escaped;
    }
}

// The sink: the filters see the full path, the report the short one.
TEST_F(Report, CallbackFiltersThenShortens) {
    FileMonitor fm{};
    // The root holds for one of the two paths below only, so one event is reported and the other
    // dropped.
    fm.root = "/data";
    fm.fileonly = true;
    const char *inside = "/data/a/b.txt";
    const char *outside = "/other/b.txt";
    FileMonitorEvent in = event(inside);
    FileMonitorEvent out = event(outside);
    testing::internal::CaptureStdout();
    // Both calls return false, though only the first event is written, so the result does not tell
    // whether an event passed.
    const bool r1 = callback(&fm, &in);
    const bool r2 = callback(&fm, &out);
    // Pushes what stdio still holds to the captured descriptor before the text is read back.
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "FSE_CREATE_FILE\t0\t\"\"\tb.txt\n");
    EXPECT_FALSE(r1);
    EXPECT_FALSE(r2);
    // "/data/a/" is 8 bytes long, so the pointer now stands at "b.txt". Had it moved before the
    // filters ran, the root "/data" would no longer match and the event would be lost. The dropped
    // event keeps its full path.
    EXPECT_EQ(in.file, inside + 8);
    EXPECT_EQ(out.file, outside);
}

// The mark of a place not known for sure, and the direction of a rename with
// one side outside the tree, through the sink (-f applied as it is there):
// in text the mark follows every path shown but never "?", and a move in is
// told the way it went; in JSON the paths are the real ones and members of
// their own tell the rest.
TEST_F(Report, PlaceMarkAndDirectionInTextAndJson) {
    // One event and the two outputs expected for it. The parts common to all cases are left out
    // here and put around them in the loop below.
    struct Case {
        const char *what;
        int type;
        const char *file, *newfile;
        bool unknown;
        int8_t moved;
        bool fileonly;
        const char *text, *json;  // the path part of the line; the members after "filename"
    };
    const int8_t within = FSE_MOVED_WITHIN, out = FSE_MOVED_OUT, in = FSE_MOVED_IN;
    // For a move in, file is the new place in the tree and newfile the old one outside it. The
    // text form therefore swaps them, giving "/o/a -> /w/a", and the JSON form calls the outside
    // path oldfile. With -f, "/w/d/a" becomes "a" while "/o/a" stays whole. A path ending in a
    // slash shortens to nothing, and the mark is still written after it.
    const Case cases[] = {
        {"plain, marked", FSE_DELETE, "/w/d/a", nullptr, true, within, false, "/w/d/a (unknown)",
         "\"/w/d/a\",\"place_known\":false,\"pid_from\":\"none\",\"type\":\"FSE_DELETE\""},
        {"plain, marked, -f", FSE_DELETE, "/w/d/a", nullptr, true, within, true, "a (unknown)",
         "\"a\",\"place_known\":false,\"pid_from\":\"none\",\"type\":\"FSE_DELETE\""},
        {"plain, marked, ends in a slash, -f", FSE_DELETE, "/w/d/", nullptr, true, within, true, " (unknown)",
         "\"\",\"place_known\":false,\"pid_from\":\"none\",\"type\":\"FSE_DELETE\""},
        {"marked, escaped", FSE_DELETE, "/w/\n\xc3", nullptr, true, within, false, "/w/\\n\\xc3 (unknown)",
         "\"/w/\\n\xef\xbf\xbd\",\"filename_raw\":[47,119,47,10,195],\"place_known\":false,"
         "\"pid_from\":\"none\",\"type\":\"FSE_DELETE\""},
        {"rename within, marked", FSE_RENAME, "/w/a", "/w/b", true, within, false,
         "/w/a (unknown) -> /w/b (unknown)",
         "\"/w/a\",\"newfile\":\"/w/b\",\"place_known\":false,\"pid_from\":\"none\",\"type\":\"FSE_RENAME\""},
        {"rename within, new path unknown", FSE_RENAME, "/w/a", nullptr, false, within, false, "/w/a -> ?",
         "\"/w/a\",\"pid_from\":\"none\",\"type\":\"FSE_RENAME\""},
        {"moved out", FSE_RENAME, "/w/a", nullptr, false, out, false, "/w/a -> ?",
         "\"/w/a\",\"moved\":\"out\",\"pid_from\":\"none\",\"type\":\"FSE_RENAME\""},
        {"moved out, to a known place", FSE_RENAME, "/w/a", "/o/a", false, out, false, "/w/a -> /o/a",
         "\"/w/a\",\"newfile\":\"/o/a\",\"moved\":\"out\",\"pid_from\":\"none\",\"type\":\"FSE_RENAME\""},
        {"moved out, marked, -f", FSE_RENAME, "/w/d/a", nullptr, true, out, true, "a (unknown) -> ?",
         "\"a\",\"moved\":\"out\",\"place_known\":false,\"pid_from\":\"none\",\"type\":\"FSE_RENAME\""},
        {"moved in", FSE_RENAME, "/w/a", nullptr, false, in, false, "? -> /w/a",
         "\"/w/a\",\"moved\":\"in\",\"pid_from\":\"none\",\"type\":\"FSE_RENAME\""},
        {"moved in, from a known place", FSE_RENAME, "/w/a", "/o/a", false, in, false, "/o/a -> /w/a",
         "\"/w/a\",\"oldfile\":\"/o/a\",\"moved\":\"in\",\"pid_from\":\"none\",\"type\":\"FSE_RENAME\""},
        {"moved in, marked, -f", FSE_RENAME, "/w/d/a", nullptr, true, in, true, "? -> a (unknown)",
         "\"a\",\"moved\":\"in\",\"place_known\":false,\"pid_from\":\"none\",\"type\":\"FSE_RENAME\""},
        // As in any rename, -f shortens the path in the tree only.
        {"moved in, from a known place, -f", FSE_RENAME, "/w/d/a", "/o/a", false, in, true, "/o/a -> a",
         "\"a\",\"oldfile\":\"/o/a\",\"moved\":\"in\",\"pid_from\":\"none\",\"type\":\"FSE_RENAME\""},
        {"a direction on what is no rename says nothing", FSE_DELETE, "/w/a", nullptr, false, in, false,
         "/w/a", "\"/w/a\",\"pid_from\":\"none\",\"type\":\"FSE_DELETE\""},
    };
    for (const Case &c : cases) {
        // Both forms are checked for every case, with the event built anew each time: under -f the
        // sink moves the file pointer, so a used event would start from the short name.
        for (const bool json : {false, true}) {
            FileMonitor fm{};
            fm.fileonly = c.fileonly;
            // The stream form is used rather than the array, so no comma depends on firstnode and
            // each object ends in a newline.
            fm.jsonStream = json;
            FileMonitorEvent ev = event(c.file, c.type);
            ev.newfile = c.newfile;
            ev.place_unknown = c.unknown;
            ev.moved = c.moved;
            testing::internal::CaptureStdout();
            callback(&fm, &ev);
            fflush(stdout);
            // Puts the fixed parts around the expected one. A move in as text becomes FSE_RENAME,
            // 0, an empty quoted name and then "? -> /w/a", parted by tabs.
            const std::string want = json ? std::string("{\"filename\":") + c.json + "}\n"
                                          : std::string(fm_typestr(c.type)) + "\t0\t\"\"\t" + c.text + "\n";
            EXPECT_EQ(testing::internal::GetCapturedStdout(), want)
                << c.what << (json ? " (JSON)" : " (text)");
        }
    }
}

// ---------------------------------------------------------------- filters

TEST(EventFilter, ProcessRootBackupAndName) {
    // The first fields are the monitor's settings and the later ones the event's. A pid of 0 or a
    // null text among the settings means that the filter is not set.
    struct Case {
        const char *what;
        int32_t fm_pid, fm_child;
        const char *root, *link, *proc_filter;
        int32_t pid, ppid;
        const char *file, *proc;
        bool passes;
    };
    // Unset and empty differ: a null link drops nothing, while an empty one drops even "fd(3)".
    // The root compares bytes, so "/data" lets "/database/x" through, whereas the backup directory
    // "/bk" drops "/bk/x" but not "/bkx". Unknown values differ too: under -p an event with pid 0
    // fails, but under -P one without a process name passes.
    const Case cases[] = {
        {"no filter", 0, 0, nullptr, nullptr, nullptr, 0, 0, "fd(3)", nullptr, true},
        // -p and -c
        {"-p: same pid", 1234, 0, nullptr, nullptr, nullptr, 1234, 0, "/a", nullptr, true},
        {"-p: no process", 1234, 0, nullptr, nullptr, nullptr, 0, 0, "/a", nullptr, false},
        {"-p: child without -c", 1234, 0, nullptr, nullptr, nullptr, 99, 1234, "/a", nullptr, false},
        {"-p -c: child", 1234, 1, nullptr, nullptr, nullptr, 99, 1234, "/a", nullptr, true},
        {"-p -c: itself", 1234, 1, nullptr, nullptr, nullptr, 1234, 1, "/a", nullptr, true},
        {"-p -c: unrelated", 1234, 1, nullptr, nullptr, nullptr, 99, 98, "/a", nullptr, false},
        // root: a byte prefix
        {"root: inside", 0, 0, "/data", nullptr, nullptr, 0, 0, "/data/x", nullptr, true},
        {"root: itself", 0, 0, "/data", nullptr, nullptr, 0, 0, "/data", nullptr, true},
        {"root: sibling with the prefix", 0, 0, "/data", nullptr, nullptr, 0, 0, "/database/x", nullptr,
         true},
        {"root: outside", 0, 0, "/data", nullptr, nullptr, 0, 0, "/dat", nullptr, false},
        {"root: pseudo-path", 0, 0, "/data", nullptr, nullptr, 0, 0, "fd(3)", nullptr, false},
        // backup directory: whole components of the text as typed
        {"backup: inside", 0, 0, nullptr, "/bk", nullptr, 0, 0, "/bk/x", nullptr, false},
        {"backup: itself", 0, 0, nullptr, "/bk", nullptr, 0, 0, "/bk", nullptr, false},
        {"backup: typed with a slash", 0, 0, nullptr, "/bk/", nullptr, 0, 0, "/bk/x", nullptr, false},
        {"backup: prefix", 0, 0, nullptr, "/bk", nullptr, 0, 0, "/bkx", nullptr, true},
        {"backup: beside, with a suffix", 0, 0, nullptr, "/bk", nullptr, 0, 0, "/bk.txt", nullptr, true},
        {"backup: beside, a directory", 0, 0, nullptr, "/bk", nullptr, 0, 0, "/bkold/f", nullptr, true},
        {"backup: elsewhere", 0, 0, nullptr, "/bk", nullptr, 0, 0, "/data/x", nullptr, true},
        {"backup: empty text drops all", 0, 0, nullptr, "", nullptr, 0, 0, "/data/x", nullptr, false},
        {"backup: empty text, pseudo-path", 0, 0, nullptr, "", nullptr, 0, 0, "fd(3)", nullptr, false},
        // -P: substring, case-sensitive
        {"-P: substring", 0, 0, nullptr, nullptr, "sh", 0, 0, "/a", "bash", true},
        {"-P: whole", 0, 0, nullptr, nullptr, "sh", 0, 0, "/a", "sh", true},
        {"-P: other case", 0, 0, nullptr, nullptr, "sh", 0, 0, "/a", "Shell", false},
        {"-P: no process name", 0, 0, nullptr, nullptr, "sh", 0, 0, "/a", nullptr, true},
        {"-P: empty filter", 0, 0, nullptr, nullptr, "", 0, 0, "/a", "bash", true},
        // every filter must pass
        {"all pass", 1234, 0, "/data", "/bk", "sh", 1234, 0, "/data/x", "bash", true},
        {"name fails last", 1234, 0, "/data", "/bk", "zsh", 1234, 0, "/data/x", "bash", false},
    };
    for (const auto &c : cases) {
        // A new monitor and event for every case, so that no filter of an earlier case stays set.
        FileMonitor fm{};
        fm.pid = c.fm_pid;
        fm.child = c.fm_child;
        fm.root = c.root;
        fm.link = c.link;
        fm.proc = c.proc_filter;
        FileMonitorEvent ev{};
        ev.pid = c.pid;
        ev.ppid = c.ppid;
        ev.file = c.file;
        ev.proc = c.proc;
        EXPECT_EQ(event_passes(&fm, &ev), c.passes) << c.what;
    }
}

// Without a root the report shows entry names: the backup directory is
// matched on the whole path the backend gave beside them.
TEST(EventFilter, BackupDirectoryOnTheWholePath) {
    FileMonitor fm{};
    // The directory is relative, as it was typed, and is compared with a path that begins the same
    // way.
    fm.link = "./bk";
    FileMonitorEvent ev{};
    ev.file = "x";
    // The match starts at the front of the path: "./bk/x" is dropped, while "./sub/bk" passes
    // although its last component has the same name.
    for (const auto &[whole, passes] : {std::pair{"./bk/x", false}, {"./bkx/x", true}, {"./sub/bk", true}}) {
        // The short name "x" stays the same for all three, so only the whole path can make the
        // results differ.
        ev.full_file = whole;
        EXPECT_EQ(event_passes(&fm, &ev), passes) << whole;
    }
}

TEST(FileOnly, LastComponent) {
    struct Case {
        const char *in;
        const char *out;
    };
    // The name starts after the last slash, unless that slash is the first byte, in which case the
    // path stays whole. So "/" is kept, while "//" has its last slash at index 1 and becomes
    // empty, as does any path that ends in a slash here.
    const Case cases[] =
        {
            {"/data/a/b.txt", "b.txt"},
            {"b.txt", "b.txt"},
            {"fd(3)", "fd(3)"},
            {"/b.txt", "/b.txt"},  // its only "/" is the first byte
            {"/data/a/", ""},
            {"a/b", "b"},
            {"/", "/"},
            {"//", ""},
            {"", ""},
        };
    for (const auto &c : cases) {
        FileMonitorEvent ev{};
        ev.file = c.in;
        apply_fileonly(&ev);
        // Compares the text; the check after it compares the address. "/data/a/b.txt" has 13 bytes
        // and "b.txt" 5, so the pointer must have moved by 8.
        EXPECT_STREQ(ev.file, c.out) << c.in;
        // The event's own pointer moves: no copy.
        EXPECT_EQ(ev.file, c.in + (strlen(c.in) - strlen(c.out))) << c.in;
    }
}

// The value packs two numbers: microseconds in the low 20 bits and seconds above them. For
// example, 5 seconds and 250000 microseconds give 5 * 1048576 + 250000 = 5492880.
TEST(SysNow, SecondsAndMicroseconds) {
    const time_t t0 = time(nullptr);
    const uint64_t v = __sys_now();
    const time_t t1 = time(nullptr);
    // Twenty bits can hold up to 1048575, so this checks that the low part is a real count of
    // microseconds and never carries into the seconds.
    EXPECT_LT(v & 0xFFFFF, 1000000u);
    const auto secs = static_cast<time_t>(v >> 20);
    // One second of slack on either side, as time() and the clock read here need not step to the
    // next second at the same instant.
    EXPECT_GE(secs, t0 - 1);
    EXPECT_LE(secs, t1 + 1);
    // With the seconds in the high bits, packed values order as the times do, so a later reading
    // must not be smaller.
    EXPECT_LE(v, __sys_now());
}

}  // namespace
