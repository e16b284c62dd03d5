// End-to-end test of the shipping pipeline: Debian's rsyslogd, in the
// foreground in a scratch directory, tails trawlet's -o file with imfile and
// writes what it reads to a file; every record must arrive whole, in order
// and valid against the schema, across rotations (the file moved away and
// SIGHUP sent while events keep coming). Also: the shipped rsyslog
// configuration and systemd unit are valid for the programs that read them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "envelope_records.h"
#include "file_maker.h"
#include "monitor_helpers.h"
#include "run.h"
#include "schema_check.h"

using namespace e2e;

namespace {

using Clock = std::chrono::steady_clock;

std::string rsyslogd() { return find_program({"/usr/sbin/rsyslogd", "/sbin/rsyslogd"}); }

size_t line_count(const std::string &path) {
    const std::string text = read_file(path);
    size_t n = 0;
    for (const char c : text) n += c == '\n' ? 1 : 0;
    return n;
}

bool wait_for(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// imfile reads the file from its start; omfile writes each message as it
// came, with the line end it lost.
std::string pipeline_config(const TempDir &scratch, const std::string &input, const std::string &output) {
    return "global(workDirectory=\"" + (scratch / "work") +
           "\" maxMessageSize=\"64k\")\n"
           "module(load=\"imfile\")\n"
           "template(name=\"record\" type=\"string\" string=\"%msg%\\n\")\n"
           "ruleset(name=\"trawlet\") {\n"
           "    action(type=\"omfile\" file=\"" +
           output +
           "\" template=\"record\")\n"
           "}\n"
           "input(type=\"imfile\" file=\"" +
           input + "\" tag=\"trawlet\" ruleset=\"trawlet\" freshStartTail=\"off\" reopenOnTruncate=\"on\")\n";
}

class Rsyslog : public testing::Test {
protected:
    void SetUp() override {
        program_ = rsyslogd();
        if (program_.empty()) GTEST_SKIP() << "rsyslog is not installed (apt-get install rsyslog)";
        make_dirs(scratch_ / "work");
    }
    // rsyslogd's check of a configuration: "" when it takes it, else what
    // it said.
    std::string refusal(const std::string &config) const {
        const Outcome o = run_program({program_}, {"-N1", "-f", config});
        return o.status == 0 ? "" : "status " + std::to_string(o.status) + ": " + o.out + o.err;
    }
    std::string program_;
    TempDir scratch_;
};

}  // namespace

TEST_F(Rsyslog, RecordsArriveWholeInOrderAndValidAcrossRotations) {
    TempDir tree;
    const std::string events = scratch_ / "events.json", shipped = scratch_ / "shipped.json";
    const std::string config = scratch_ / "rsyslog.conf";
    write_file(config, pipeline_config(scratch_, events, shipped));
    if (const std::string why = refusal(config); !why.empty())
        GTEST_SKIP() << "rsyslogd cannot run here: " << why;
    Monitor rs(Program{program_}, {"-n", "-f", config, "-i", scratch_ / "rsyslogd.pid"});

    Monitor m({"--envelope", "-o", events, tree.path()});
    ASSERT_TRUE(
        wait_for([&] { return read_file(events).find("\"TRAWLET_READY\"") != std::string::npos; }, 10s))
        << m.err();
    tst::FileMaker maker(tree.path());
    std::vector<std::string> files;
    size_t rotated = 0;  // records in the files moved away so far
    for (int r = 1; r <= 2; ++r) {
        wait_for([&] { return maker.made() >= 300 * r; }, 20s);
        // imfile follows a file made anew once it has read the moved one,
        // and may never see a file that was made and moved away again
        // before then (logrotate's rotations are a day apart): the next
        // rotation waits until records of the new file were shipped.
        ASSERT_TRUE(wait_for([&] { return line_count(shipped) > rotated; }, 30s))
            << line_count(shipped) << " of " << rotated << " records of the rotated files shipped";
        const std::string moved = events + "." + std::to_string(r);
        ASSERT_EQ(rename(events.c_str(), moved.c_str()), 0);
        ASSERT_EQ(kill(m.pid(), SIGHUP), 0);
        ASSERT_TRUE(wait_for([&] { return exists(events); }, 10s));
        files.push_back(moved);
        rotated += line_count(moved);
    }
    const int made = maker.stop();
    files.push_back(events);
    ASSERT_TRUE(m.wait_idle());
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.err, "");

    std::string written;
    for (const std::string &f : files) written += read_file(f);
    const size_t total = line_count(events) + line_count(files[0]) + line_count(files[1]);
    ASSERT_TRUE(wait_for([&] { return line_count(shipped) >= total; }, 30s))
        << line_count(shipped) << " of " << total << " records shipped (" << line_count(files[0]) << ", "
        << line_count(files[1]) << " and " << line_count(events) << " in the three files); the last shipped: "
        << (records(read_file(shipped)).empty() ? std::string("none")
                                                : records(read_file(shipped)).back().line)
        << "; rsyslogd: " << rs.err();
    const Outcome r = rs.stop(SIGTERM);
    EXPECT_EQ(read_file(shipped), written) << r.out << r.err;

    const std::vector<Record> all = records(read_file(shipped));
    ASSERT_TRUE(one_run_without_gaps(all));
    size_t closes = 0;
    for (const Record &rec : all) closes += rec.type == "FSE_CLOSE_WRITABLE" ? 1 : 0;
    EXPECT_EQ(closes, static_cast<size_t>(made));
    EXPECT_EQ(all.back().text("reason"), "SIGINT");

    const std::string missing = schema_validator_missing();
    if (!missing.empty()) GTEST_SKIP() << "records not checked against the schema: " << missing;
    EXPECT_TRUE(valid_records({shipped}));
}

// The shipped drop-in, under a main configuration that sets the work
// directory as Debian's does.
TEST_F(Rsyslog, ShippedConfigurationIsValid) {
    const std::string config = scratch_ / "main.conf";
    write_file(config, "global(workDirectory=\"" + (scratch_ / "work") + "\")\ninclude(file=\"" +
                           source_path("docs/examples/rsyslog-trawlet.conf") + "\")\n");
    EXPECT_EQ(refusal(config), "");
}

TEST(SystemdUnit, ShippedUnitIsValid) {
    const std::string analyze = find_program({"/usr/bin/systemd-analyze", "/bin/systemd-analyze"});
    if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
    // The unit names the installed binary: this build's stands in for it.
    TempDir dir;
    std::string unit = read_file(source_path("docs/examples/trawlet.service"));
    const std::string installed = "/usr/bin/trawlet";
    ASSERT_NE(unit.find("ExecStart=" + installed + " --envelope -o /var/log/trawlet/events.json "),
              std::string::npos);
    unit.replace(unit.find(installed), installed.size(), trawlet_bin());
    write_file(dir / "trawlet.service", unit);
    const Outcome o = run_program({analyze}, {"verify", dir / "trawlet.service"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.err, "");
}

// The service is confined: systemd's own rating of its exposure is at most
// 4.0 ("OK"), each exposure left being explained in the unit.
TEST(SystemdUnit, ShippedUnitIsConfined) {
    const std::string analyze = find_program({"/usr/bin/systemd-analyze", "/bin/systemd-analyze"});
    if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
    const Outcome o = run_program({analyze}, {"security", "--offline=true", "--no-pager",
                                              source_path("docs/examples/trawlet.service")});
    const std::string mark = "Overall exposure level for trawlet.service: ";
    const size_t at = o.out.find(mark);
    ASSERT_NE(at, std::string::npos) << o.out << o.err;
    const double exposure = std::stod(o.out.substr(at + mark.size()));
    EXPECT_LE(exposure, 4.0) << o.out;
}
