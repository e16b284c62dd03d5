// The daily-use pieces of the report: --format's line, the kernel's kind in
// its two spellings (the JSON member, %e), the -0 and --kind switches of the
// report, and the ready line's words.
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "backend/fanotify/fanotify_split.h"
#include "backend/inotify/translator.h"
#include "event_kind.h"
#include "frontend.h"
#include "line_format.h"
#include "output_control.h"
#include "report_capture.h"
#include "trawlet.h"

namespace {

FileMonitorEvent event(const char *file, int type, uint32_t kind) {
    FileMonitorEvent ev{};
    ev.file = file;
    ev.type = type;
    ev.kind = kind;
    return ev;
}

std::string line_of(const char *format, const FileMonitorEvent &ev, const char *timefmt = nullptr) {
    LineFormat f;
    std::string bad;
    EXPECT_TRUE(f.parse(format, bad)) << format << ": " << bad;
    std::string out;
    f.append(out, &ev, timefmt);
    return out;
}

TEST(LineFormat, UnknownDirectivesAreNamed) {
    struct Case {
        const char *format;
        const char *bad;
    } cases[] = {
        {"%w%f %y", "%y"},
        {"trailing %", "%"},
        {"%", "%"},
        {"%Ze%q", "%q"},
    };
    for (const Case &c : cases) {
        LineFormat f;
        std::string bad;
        EXPECT_FALSE(f.parse(c.format, bad)) << c.format;
        EXPECT_EQ(bad, c.bad) << c.format;
    }
}

TEST(LineFormat, DirectivesOfOneEvent) {
    FileMonitorEvent ev = event("/w/d/a", FSE_CLOSE_WRITABLE, FSK_CLOSE_WRITE);
    ev.pid = 42;
    ev.proc = "cc1";
    ev.uid = 1000;
    struct Case {
        const char *format;
        std::string want;
    } cases[] = {
        {"%w%f %e", "/w/d/a CLOSE_WRITE,CLOSE"},
        {"%w|%f", "/w/d/|a"},
        {"%:e", "CLOSE_WRITE:CLOSE"},  // %Xe: the events separated by X
        {"%p %c %u %t", "42 cc1 1000 FSE_CLOSE_WRITABLE"},
        {"100%% %r.", "100% ."},  // %r: only a rename has a new path
        {"%f%0%n", std::string("a\0\n", 3)},
        {"plain", "plain"},
        {"", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(line_of(c.format, ev), c.want) << c.format;
}

// %C: the cgroup only where the backend read the process's facts, escaped;
// nothing for a guessed process or a cgroup not known.
TEST(LineFormat, CgroupOnlyWhereTheProcessIsKnown) {
    FileMonitorEvent ev = event("/w/a", FSE_OPEN, FSK_OPEN);
    ev.cgroup = "/system.slice/x\n\x1b.service";
    EXPECT_EQ(line_of("[%C]", ev), "[]");
    ev.actor_facts = true;
    ev.cgroup = "/system.slice/x\n\x1b.service";
    EXPECT_EQ(line_of("[%C]", ev), "[/system.slice/x\\n\\x1b.service]");
    ev.cgroup = nullptr;
    EXPECT_EQ(line_of("[%C]", ev), "[]");
}

TEST(LineFormat, PathsAsTheTextReportShowsThem) {
    struct Case {
        const char *file;
        const char *newfile;
        int8_t moved;
        bool place_unknown;
        uint32_t kind;
        std::string want;
    } cases[] = {
        // Escaped: a name cannot end the line or send a control.
        {"/w/a\nb\x1b[2J", nullptr, FSE_MOVED_WITHIN, false, FSK_CREATE, "/w/|a\\nb\\x1b[2J|CREATE|"},
        {"/w/tab\there/x", nullptr, FSE_MOVED_WITHIN, false, FSK_CREATE, "/w/tab\\there/|x|CREATE|"},
        // An entry name alone (no root given, or -f): no directory part.
        {"a", nullptr, FSE_MOVED_WITHIN, false, FSK_CREATE, "|a|CREATE|"},
        {"/a", nullptr, FSE_MOVED_WITHIN, false, FSK_CREATE, "/|a|CREATE|"},
        // A rename's new path; one moved in came to %w%f.
        {"/w/a", "/w/b", FSE_MOVED_WITHIN, false, FSK_MOVED_FROM | FSK_MOVED_TO,
         "/w/|a|MOVED_FROM,MOVED_TO|/w/b"},
        {"/w/a", "/elsewhere/a", FSE_MOVED_OUT, false, FSK_MOVED_FROM, "/w/|a|MOVED_FROM|/elsewhere/a"},
        {"/w/a", "/elsewhere/a", FSE_MOVED_IN, false, FSK_MOVED_TO, "/w/|a|MOVED_TO|"},
        // The mark of a place not known for sure, after each path.
        {"/w/a", "/w/b", FSE_MOVED_WITHIN, true, FSK_MOVED_FROM | FSK_MOVED_TO,
         "/w/|a (unknown)|MOVED_FROM,MOVED_TO|/w/b (unknown)"},
        // What a walk found: no event of the kernel's stands behind it.
        {"/w/d", nullptr, FSE_MOVED_WITHIN, false, 0, "/w/|d||"},
    };
    for (const Case &c : cases) {
        FileMonitorEvent ev = event(c.file, c.newfile != nullptr ? FSE_RENAME : FSE_CREATE_FILE, c.kind);
        ev.newfile = c.newfile;
        ev.moved = c.moved;
        ev.place_unknown = c.place_unknown;
        EXPECT_EQ(line_of("%w|%f|%e|%r", ev), c.want) << c.file;
    }
}

TEST(LineFormat, TimeInLocalTime) {
    const char *tz = getenv("TZ");
    const std::string saved = tz != nullptr ? tz : "";
    setenv("TZ", "UTC-2", 1);  // two hours east of UTC
    tzset();
    FileMonitorEvent ev = event("/w/a", FSE_OPEN, FSK_OPEN);
    ev.tstamp = (uint64_t{86400 + 3600} << 20) | 5;  // 1970-01-02 01:00:00 UTC
    EXPECT_EQ(line_of("%T %f", ev, "%Y-%m-%d %H:%M:%S"), "1970-01-02 03:00:00 a");
    EXPECT_EQ(line_of("[%T]", ev, ""), "[]");
    if (tz != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(EventKind, JsonMemberAndEvents) {
    struct Case {
        uint32_t kind;
        const char *member;
        const char *events;
    } cases[] = {
        {0, "\"kind\":null,", ""},
        {FSK_ACCESS, "\"kind\":\"access\",", "ACCESS"},
        {FSK_ATTRIB, "\"kind\":\"attrib\",", "ATTRIB"},
        {FSK_CLOSE_NOWRITE | FSK_ISDIR, "\"kind\":\"close_nowrite\",", "CLOSE_NOWRITE,CLOSE,ISDIR"},
        {FSK_CREATE | FSK_ISDIR, "\"kind\":\"create\",", "CREATE,ISDIR"},
        {FSK_MOVED_FROM | FSK_MOVED_TO, "\"kind\":\"moved_from|moved_to\",", "MOVED_FROM,MOVED_TO"},
        {FSK_DELETE_SELF, "\"kind\":\"delete_self\",", "DELETE_SELF"},
        {FSK_MOVE_SELF, "\"kind\":\"move_self\",", "MOVE_SELF"},
        {FSK_MODIFY | FSK_CLOSE_WRITE, "\"kind\":\"modify|close_write\",", "MODIFY,CLOSE_WRITE,CLOSE"},
        {FSK_UNMOUNT, "\"kind\":\"unmount\",", "UNMOUNT"},
    };
    for (const Case &c : cases) {
        std::string member, events;
        append_kind_member(member, c.kind);
        append_kind_events(events, c.kind, ',');
        EXPECT_EQ(member, c.member) << c.kind;
        EXPECT_EQ(events, c.events) << c.kind;
    }
}

TEST(EventKind, FromTheKernelsMasks) {
    EXPECT_EQ(kind_of_mask(IN_ACCESS), uint32_t{FSK_ACCESS});
    EXPECT_EQ(kind_of_mask(IN_ATTRIB | IN_ISDIR), uint32_t{FSK_ATTRIB | FSK_ISDIR});
    EXPECT_EQ(kind_of_mask(IN_IGNORED), 0U);
    EXPECT_EQ(kind_of_mask(IN_UNMOUNT), uint32_t{FSK_UNMOUNT});
    // fanotify merges bits into one record: each event it is split into
    // has the bit it comes of.
    std::vector<uint32_t> kinds;
    const std::vector<int> types = split_record(FAN_ACCESS | FAN_ATTRIB | FAN_CLOSE_NOWRITE, false, &kinds);
    EXPECT_EQ(types, (std::vector<int>{FSE_STAT_CHANGED, FSE_STAT_CHANGED, FSE_CLOSE}));
    EXPECT_EQ(kinds, (std::vector<uint32_t>{FSK_ACCESS, FSK_ATTRIB, FSK_CLOSE_NOWRITE}));
    kinds.clear();
    split_record(FAN_CREATE | FAN_ONDIR, false, &kinds);
    EXPECT_EQ(kinds, (std::vector<uint32_t>{FSK_CREATE | FSK_ISDIR}));
    EXPECT_EQ(rename_kind(FAN_RENAME), uint32_t{FSK_MOVED_FROM | FSK_MOVED_TO});
}

class DailyReport : public testing::Test {
protected:
    void TearDown() override { output_control() = OutputControl{}; }
};

// -0 ends a text line and a --format line with a NUL; --kind adds "kind" to
// -J's records, which the envelope always carries.
TEST_F(DailyReport, NulEndAndKindMember) {
    colorful = false;
    const FileMonitorEvent ev = event("/w/a", FSE_STAT_CHANGED, FSK_ATTRIB);
    FileMonitor text{};
    output_control().nul = true;
    EXPECT_EQ(tst::report_of(text, ev), std::string("FSE_STAT_CHANGED\t0\t\"\"\t/w/a\0", 27));
    std::string bad;
    ASSERT_TRUE(output_control().line.parse("%w%f", bad));
    output_control().format = "%w%f";
    EXPECT_EQ(tst::report_of(text, ev), std::string("/w/a\0", 5));
    output_control() = OutputControl{};
    FileMonitor stream{};
    stream.jsonStream = true;
    EXPECT_EQ(tst::report_of(stream, ev),
              "{\"filename\":\"/w/a\",\"pid_from\":\"none\",\"type\":\"FSE_STAT_CHANGED\"}\n");
    output_control().kind = true;
    EXPECT_EQ(
        tst::report_of(stream, ev),
        "{\"filename\":\"/w/a\",\"pid_from\":\"none\",\"kind\":\"attrib\",\"type\":\"FSE_STAT_CHANGED\"}\n");
    colorful = true;
}

TEST(ReadyLine, Words) {
    EXPECT_EQ(ready_line(12, -1), "Ready: 12 watches\n");
    EXPECT_EQ(ready_line(1, -1), "Ready: 1 watch\n");
    EXPECT_EQ(ready_line(-1, 2), "Ready: 2 filesystem marks\n");
    EXPECT_EQ(ready_line(-1, 1), "Ready: 1 filesystem mark\n");
}

}  // namespace
