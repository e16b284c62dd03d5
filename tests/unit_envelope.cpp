// The records of --envelope: the members every event gets, and the lifecycle
// records the notices of a run make, numbered with the events in one
// sequence.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "envelope.h"
#include "frontend.h"
#include "json_check.h"
#include "run_notice.h"
#include "trawlet.h"

namespace {

// The record with its time, run id, host, pid and chain digest made fixed:
// "T", "R", "H", 1, "P".
std::string fixed(std::string record, const std::string &host) {
    // A time is replaced when it has 27 characters: 10 for the date, T, 8 for the clock, a dot, 6
    // digits and Z. One of another length stays in the record and fails the comparison.
    record = std::regex_replace(record, std::regex("\"ts\":\"[0-9T:.Z-]{27}\""), "\"ts\":\"T\"");
    // The digest covers the time and the run id, so it differs on each run. Its value is checked
    // on the raw record, before this replaces it.
    record = std::regex_replace(record, std::regex("\"prev\":\"[0-9a-f]{64}\""), "\"prev\":\"P\"");
    record = std::regex_replace(record, std::regex("\"run\":\"[0-9a-f]{32}\""), "\"run\":\"R\"");
    // Only this process's own pid is replaced, so a record with another one fails. The comma at
    // the end keeps pid 12 from matching the beginning of 123.
    record =
        std::regex_replace(record, std::regex("\"pid\":" + std::to_string(getpid()) + ","), "\"pid\":1,");
    // The host is looked for as plain text and not as a regex, in which the dots of a name like
    // a.b would match any character.
    const std::string h = "\"host\":\"" + host + "\"";
    for (size_t at; (at = record.find(h)) != std::string::npos;)
        record.replace(at, h.size(), "\"host\":\"H\"");
    return record;
}

std::string host() {
    // The buffer is zeroed and its last byte kept from gethostname, so that a name cut to fit
    // still ends in a NUL.
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

TEST(Envelope, LifecycleAndEventsInOneSequence) {
    firstnode = true;
    FileMonitor fm{};
    fm.backend = fmb_inotify;
    fm.root = "/w";
    fm.envelope = true;
    fm.jsonStream = true;
    fm.running = 1;
    // Arrays, because argv needs writable char pointers. The 0xff makes one option invalid UTF-8,
    // and the record then has options_raw with the bytes of both options, the well-formed one too.
    // The program's own name is in neither list.
    char arg0[] = "trawlet", arg1[] = "--envelope", arg2[] = "/w\xff";
    char *argv[] = {arg0, arg1, arg2, nullptr};

    testing::internal::CaptureStdout();
    // The counts belong to the process, and tests run earlier may have raised them, so the two
    // events sent below are checked as a difference.
    const RunCounts before = run_counts();
    envelope_start(&fm, 3, argv);
    // The path is split after \xff because c is a hex digit: in one literal it would become part
    // of the escape.
    notice_unwatched(
        "/w/lo\xff"
        "cked",
        EACCES);
    notice_ready(4);
    envelope_ready(&fm);  // told already: not twice
    FileMonitorEvent ev{};
    ev.file = "/w/a";
    ev.type = FSE_CREATE_FILE;
    ev.kind = FSK_CREATE;
    ev.owner_known = true;  // root's: 0 is written
    callback(&fm, &ev);
    // The three numbers become rescanned, created and deleted. In the next call each is -1 and its
    // member is left out of the record. Both calls count towards the "lost":2 of the stop record.
    notice_lost("queue_overflow", 9, 3, 2);
    notice_lost("moved_too_fast", -1, -1, -1, 0, "/w/b");
    // A reason given here takes the place of the strerror text that the first unwatched path gets;
    // the errno is written in both cases.
    notice_unwatched("/w/deep", ENOSPC, "the watch limit");
    // Neither the owner nor the kind is set, so the record has no uid or gid and its kind is null.
    FileMonitorEvent unknown_owner{};
    unknown_owner.file = "/w/b";
    unknown_owner.type = FSE_DELETE;
    callback(&fm, &unknown_owner);
    // Of the three calls that end the run only one TRAWLET_STOP may come out, with the reason
    // given first.
    notice_stopping("root_gone");
    notice_stopping("later");
    envelope_stop(nullptr);
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    // The notices above reach the envelope without being handed fm. Later tests send notices in
    // the same process, and those must not reach this run, whose fm is a local of this test.
    run_notice_forget_listeners();

    const std::string env = "\"v\":3,\"ts\":\"T\",\"seq\":";
    const std::string origin = ",\"host\":\"H\",\"run\":\"R\",\"backend\":\"inotify\"";
    // Kept apart from origin because an event has its uid, gid, pid_from and kind between the
    // backend and "prev". In both sorts of record "prev" stands right before "type", which the
    // chain check below relies on.
    const std::string who = origin + ",\"prev\":\"P\"";
    // The stop record holds the totals of the process, so they are read here and not written as
    // numbers. No event comes between that record and this line.
    const std::string seen = std::to_string(run_counts().seen),
                      reported = std::to_string(run_counts().reported);
    EXPECT_EQ(run_counts().seen - before.seen, 2u);
    const std::vector<std::string> expected = {
        "{" + env + "1" + who +
            ",\"type\":\"TRAWLET_START\",\"version\":\"1.8.4\",\"root\":\"/w\",\"pid\":1,"
            "\"options\":[\"--envelope\",\"/w\xef\xbf\xbd\"],"
            "\"options_raw\":[[45,45,101,110,118,101,108,111,112,101],[47,119,255]],\"chain\":\"sha256\"}",
        "{" + env + "2" + who +
            ",\"type\":\"TRAWLET_UNWATCHED\",\"path\":\"/w/lo\xef\xbf\xbd"
            "cked\","
            "\"path_raw\":[47,119,47,108,111,255,99,107,101,100],\"reason\":\"" +
            strerror(EACCES) + "\",\"errno\":" + std::to_string(EACCES) + "}",
        "{" + env + "3" + who + ",\"type\":\"TRAWLET_READY\",\"watches\":4}",
        "{\"filename\":\"/w/a\",\"ts\":\"T\",\"v\":3,\"seq\":4" + origin +
            ",\"uid\":0,\"gid\":0,\"pid_from\":\"none\",\"kind\":\"create\",\"prev\":\"P\",\"type\":\"FSE_"
            "CREATE_FILE\"}",
        "{" + env + "5" + who +
            ",\"type\":\"TRAWLET_LOST\",\"cause\":\"queue_overflow\",\"rescanned\":9,\"created\":3,"
            "\"deleted\":2}",
        "{" + env + "6" + who + ",\"type\":\"TRAWLET_LOST\",\"cause\":\"moved_too_fast\",\"path\":\"/w/b\"}",
        "{" + env + "7" + who +
            ",\"type\":\"TRAWLET_UNWATCHED\",\"path\":\"/w/deep\",\"reason\":\"the watch limit\"," +
            "\"errno\":" + std::to_string(ENOSPC) + "}",
        // Always "kind" in the envelope: null where no event of the kernel's
        // stands behind it.
        "{\"filename\":\"/w/b\",\"ts\":\"T\",\"v\":3,\"seq\":8" + origin +
            ",\"pid_from\":\"none\",\"kind\":null,\"prev\":\"P\",\"type\":\"FSE_DELETE\"}",
        "{" + env + "9" + who + ",\"type\":\"TRAWLET_STOP\",\"reason\":\"root_gone\",\"seen\":" + seen +
            ",\"reported\":" + reported + ",\"lost\":2}",
    };
    std::vector<std::string> got;
    size_t start = 0;
    // The chain: the first record's "prev" is the digest of the label and the
    // run id, each next one's the digest of the line before, newline included.
    std::string prev = hex_digest(sha256(std::string("trawlet-chain\0", 14) + envelope_run_id()));
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string record = out.substr(start, nl - start);
        EXPECT_TRUE(tst::valid_json(record));
        // The raw record is searched, since fixed() would turn the digest into P.
        EXPECT_NE(record.find("\"prev\":\"" + prev + "\",\"type\":"), std::string::npos) << record;
        prev = hex_digest(sha256(out.substr(start, nl + 1 - start)));
        got.push_back(fixed(record, host()));
    }
    EXPECT_EQ(start, out.size()) << "a record without its line end";
    EXPECT_EQ(got, expected);
}

// fanotify's READY counts the filesystems it marked; a mount it cannot mark
// comes before it, with a reason that names the filesystem's type, which is
// a name from outside (a FUSE subtype) and keeps its bytes.
TEST(Envelope, FanotifyReadyCountsTheFilesystemsMarked) {
    // jsonStream stays false here, and the lifecycle records are still expected one to a line.
    FileMonitor fm{};
    fm.backend = fmb_fanotify;
    fm.root = "/w";
    fm.envelope = true;
    fm.running = 1;
    char arg0[] = "trawlet";
    char *argv[] = {arg0, nullptr};
    testing::internal::CaptureStdout();
    envelope_start(&fm, 1, argv);
    notice_unwatched("/w/m", EACCES, "fanotify cannot mark its filesystem (fuse.\xff)");
    // The -1 leaves out "watches", and the 3 is written as "filesystems". The envelope_ready after
    // it adds no second record, hence three in all.
    notice_ready(-1, 3);
    envelope_ready(&fm);
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    run_notice_forget_listeners();
    const std::vector<std::string> got = [&out] {
        std::vector<std::string> v;
        for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
            v.push_back(fixed(out.substr(at, nl - at), host()));
        return v;
    }();
    // An assertion that ends the test, because got[1] and got[2] are read below.
    ASSERT_EQ(got.size(), 3u) << out;
    const std::string who = ",\"host\":\"H\",\"run\":\"R\",\"backend\":\"fanotify\",\"prev\":\"P\"";
    EXPECT_EQ(
        got[1],
        "{\"v\":3,\"ts\":\"T\",\"seq\":2" + who +
            ",\"type\":\"TRAWLET_UNWATCHED\",\"path\":\"/w/m\",\"reason\":\"fanotify cannot mark "
            "its filesystem (fuse.\xef\xbf\xbd)\",\"reason_raw\":[102,97,110,111,116,105,102,121,32,99,97,"
            "110,110,111,116,32,109,97,114,107,32,105,116,115,32,102,105,108,101,115,121,115,116,101,"
            "109,32,40,102,117,115,101,46,255,41],\"errno\":" +
            std::to_string(EACCES) + "}");
    EXPECT_EQ(got[2],
              "{\"v\":3,\"ts\":\"T\",\"seq\":3" + who + ",\"type\":\"TRAWLET_READY\",\"filesystems\":3}");
}

TEST(Envelope, RunIdsAreNewEachStart) {
    FileMonitor fm{};
    fm.backend = fmb_fanotify;
    fm.envelope = true;
    char arg0[] = "trawlet";
    char *argv[] = {arg0, nullptr};
    testing::internal::CaptureStdout();
    envelope_start(&fm, 1, argv);
    // Copied before the second start, which makes a new id.
    const std::string first = envelope_run_id();
    envelope_start(&fm, 1, argv);
    const std::string second = envelope_run_id();
    const std::string out = testing::internal::GetCapturedStdout();
    run_notice_forget_listeners();
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}"))) << first;
    EXPECT_NE(first, second);
    // Without a path the root is the working directory.
    char *cwd = get_current_dir_name();
    EXPECT_NE(out.find("\"backend\":\"fanotify\",\"prev\":\""), std::string::npos) << out;
    EXPECT_NE(out.find("\",\"type\":\"TRAWLET_START\""), std::string::npos) << out;
    // The directory is compared without escaping, so the tests have to run in one whose path JSON
    // leaves as it is.
    EXPECT_NE(out.find(std::string("\"root\":\"") + cwd + "\""), std::string::npos) << out;
    // get_current_dir_name allocates its result with malloc, and the caller frees it.
    free(cwd);
}

}  // namespace
