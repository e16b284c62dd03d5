// The time -t and --envelope write, and where it goes in each report format.
#include <gtest/gtest.h>

#include <string>

#include "common/path.h"
#include "frontend.h"
#include "report_capture.h"
#include "timestamp.h"
#include "trawlet.h"

namespace {

std::string rfc3339(WallTime t) {
    std::string s;
    append_rfc3339(s, t);
    return s;
}

TEST(Timestamps, Rfc3339UtcWithMicroseconds) {
    struct Case {
        WallTime t;
        const char *text;
    };
    // Microseconds are padded to six digits, so 5 becomes .000005. Row order matters: one second
    // with differing microseconds, then the next second, then the first again, so text carried
    // over from an earlier call would show as a wrong time.
    const Case cases[] = {
        {{0, 0}, "1970-01-01T00:00:00.000000Z"},
        {{1797642123, 456789}, "2026-12-19T01:02:03.456789Z"},
        {{1797642123, 5}, "2026-12-19T01:02:03.000005Z"},
        {{1797642124, 999999}, "2026-12-19T01:02:04.999999Z"},  // the next second, then back
        {{1797642123, 0}, "2026-12-19T01:02:03.000000Z"},
        {{951782400, 1}, "2000-02-29T00:00:00.000001Z"},
        {{4102444799, 0}, "2099-12-31T23:59:59.000000Z"},
    };
    for (const Case &c : cases) EXPECT_EQ(rfc3339(c.t), c.text) << c.t.sec;
}

TEST(Timestamps, ReadTimeIsTheBackendsTstampOrTheBatchRead) {
    FileMonitorEvent ev{};
    ev.tstamp = encode_time(1797642123, 456789);
    const WallTime dated = event_read_time(&ev);
    EXPECT_EQ(dated.sec, 1797642123);
    EXPECT_EQ(dated.usec, 456789);

    // A zero tstamp means the event carries no time of its own, so event_read_time falls back to
    // the moment note_batch_read recorded, which is why that call comes first.
    ev.tstamp = 0;
    note_batch_read();
    const WallTime read = event_read_time(&ev);
    const WallTime later = wall_now();
    // The two clock readings may fall either side of a second boundary, so a difference of one is
    // allowed.
    EXPECT_LE(later.sec - read.sec, 1);
    // The same for every event until the next batch, however long it takes.
    const WallTime again = event_read_time(&ev);
    EXPECT_EQ(again.sec, read.sec);
    EXPECT_EQ(again.usec, read.usec);
}

class TimestampReport : public testing::Test {
protected:
    void SetUp() override {
        // colorful and firstnode are globals that outlast a test, so TearDown sets both to true
        // again.
        colorful = false;
        firstnode = true;
        fm_.timestamps = true;
        ev_.file = "/w/a";
        ev_.type = FSE_DELETE;
        ev_.pid = 7;
        ev_.tstamp = encode_time(1797642123, 456789);
    }
    void TearDown() override {
        colorful = true;
        firstnode = true;
    }
    FileMonitor fm_{};
    FileMonitorEvent ev_{};
};

TEST_F(TimestampReport, TextLineBeginsWithTheTimeAndATab) {
    EXPECT_EQ(tst::report_of(fm_, ev_), "2026-12-19T01:02:03.456789Z\tFSE_DELETE\t7\t\"\"\t/w/a\n");
    colorful = true;  // outside the colours
    EXPECT_EQ(tst::report_of(fm_, ev_),
              "2026-12-19T01:02:03.456789Z\t\x1b[31mFSE_DELETE\x1b[0m\t7\t\"\x1b[35m\x1b[0m\"\t/w/a\n");
}

TEST_F(TimestampReport, JsonTsRightAfterFilename) {
    fm_.jsonStream = true;
    // A lone 0xff is not valid UTF-8, so filename gets U+FFFD (bytes ef bf bd) while filename_raw
    // keeps the real bytes 47, 119, 47, 255.
    ev_.file = "/w/\xff";
    const std::string out = tst::report_of(fm_, ev_);
    // "time" and "timestamp" stay as they are: the time of writing, and the
    // backend's own value.
    const std::string head =
        "{\"filename\":\"/w/\xef\xbf\xbd\",\"filename_raw\":[47,119,47,255],"
        "\"ts\":\"2026-12-19T01:02:03.456789Z\",\"pid\":7,\"time\":";
    // The value of "time" differs from run to run, so the text before it is compared exactly and
    // the tail is searched for separately.
    ASSERT_EQ(out.substr(0, head.size()), head) << out;
    EXPECT_NE(out.find(",\"timestamp\":" + std::to_string(ev_.tstamp) +
                       ",\"pid_from\":\"none\",\"type\":\"FSE_DELETE\"}\n"),
              std::string::npos)
        << out;
    fm_.timestamps = false;
    EXPECT_EQ(tst::report_of(fm_, ev_).find("\"ts\""), std::string::npos);
}

}  // namespace
