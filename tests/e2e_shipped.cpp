// The shipped set-up, run together as given on a tree for a minute: the
// unit's command (its root set as `systemctl edit` would), the logrotate
// file rotating the log (its postrotate doing what the unit's ExecReload
// does), and the rsyslog drop-in tailing the log and forwarding it over TCP
// (to a listener of the test's instead of logs.example.net), with tail -F
// reading the log too. The log lies in the watched tree, as /var/log does
// under /: it must hold only real events, every record must reach the
// collector, and nothing the monitor or the log's readers do to the log may
// come back as a flood of records.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "envelope_records.h"
#include "monitor_helpers.h"
#include "run.h"
#include "schema_check.h"

using namespace e2e;

namespace {

using Clock = std::chrono::steady_clock;

bool wait_for(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

void replace_all(std::string &text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The value of the first line of a unit file that begins with key=.
std::string unit_value(const std::string &unit, const std::string &key) {
    for (const std::string &l : lines(unit))
        if (l.rfind(key + "=", 0) == 0) return l.substr(key.size() + 1);
    return {};
}

std::vector<std::string> words(const std::string &command) {
    std::vector<std::string> out;
    std::string w;
    for (const char c : command + ' ') {
        if (c != ' ') {
            w += c;
        } else if (!w.empty()) {
            out.push_back(w);
            w.clear();
        }
    }
    return out;
}

// A TCP collector on the loopback: whatever is sent to its port, kept in
// the order it came.
class Collector {
public:
    Collector() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            throw std::runtime_error("cannot listen on the loopback");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Collector() {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    Collector(const Collector &) = delete;
    Collector &operator=(const Collector &) = delete;

    int port() const { return port_; }
    std::string received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    void serve() {
        while (!stop_) {
            const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            timeval tv{0, 100000};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buf[65536];
            for (;;) {
                const ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n > 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    received_.append(buf, static_cast<size_t>(n));
                } else if (n == 0 || stop_ || (errno != EAGAIN && errno != EINTR)) {
                    break;
                }
            }
            close(c);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string received_;
    std::thread thread_;
};

// What a user's tree sees, at a steady pace: each round creates, writes,
// renames and deletes files, and makes and removes a directory.
class Workload {
public:
    explicit Workload(std::string dir) : dir_(std::move(dir)), thread_([this] { run(); }) {}
    ~Workload() { stop(); }
    Workload(const Workload &) = delete;
    Workload &operator=(const Workload &) = delete;
    int stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return rounds_;
    }
    int rounds() const { return rounds_; }

private:
    void run() {
        for (int i = 0; !stop_; ++i) {
            const std::string f = dir_ + "/f" + std::to_string(i), g = dir_ + "/g" + std::to_string(i);
            const std::string d = dir_ + "/d" + std::to_string(i);
            write_file(f, "x");
            rename(f.c_str(), g.c_str());
            mkdir(d.c_str(), 0755);
            rmdir(d.c_str());
            if (i % 2 == 1) unlink(g.c_str());
            rounds_ = i + 1;
            std::this_thread::sleep_for(20ms);
        }
    }
    std::string dir_;
    std::atomic<bool> stop_{false};
    std::atomic<int> rounds_{0};
    std::thread thread_;
};

// True when path is one of the workload's: dir followed by f, g or d and a
// number.
bool workload_file(const std::string &path, const std::string &dir) {
    if (path.size() < dir.size() + 2 || path.compare(0, dir.size(), dir) != 0) return false;
    const std::string name = path.substr(dir.size());
    return (name[0] == 'f' || name[0] == 'g' || name[0] == 'd') &&
           name.find_first_not_of("0123456789", 1) == std::string::npos;
}

// The rotated logs, oldest first, then the log itself: decompressed.
std::string whole_log(const std::string &log) {
    std::string all;
    const std::string zcat = find_program({"/usr/bin/zcat", "/bin/zcat"});
    for (int n = 20; n >= 1; --n) {
        const std::string plain = log + "." + std::to_string(n), gz = plain + ".gz";
        if (exists(gz)) all += run_program({zcat}, {gz}).out;
        if (exists(plain)) all += read_file(plain);
    }
    return all + read_file(log);
}

class ShippedSetUp : public testing::Test {
protected:
    void SetUp() override {
        rsyslogd_ = find_program({"/usr/sbin/rsyslogd", "/sbin/rsyslogd"});
        logrotate_ = find_program({"/usr/sbin/logrotate", "/sbin/logrotate"});
        tail_ = find_program({"/usr/bin/tail", "/bin/tail"});
        if (rsyslogd_.empty() || logrotate_.empty() || tail_.empty())
            GTEST_SKIP() << "rsyslog, logrotate or tail is not installed (apt-get install rsyslog logrotate)";
        if (geteuid() != 0) GTEST_SKIP() << "the shipped unit runs as root";
        make_dirs(scratch_ / "work");
        make_dirs(tree_ / "srv");
        make_dirs(tree_ / "var/log");
        mkdir(log_dir().c_str(), 0750);  // the unit's LogsDirectory
    }
    std::string log_dir() const { return tree_ / "var/log/trawlet"; }
    std::string log() const { return log_dir() + "/events.json"; }

    // The unit's ExecStart with the tree as TRAWLET_ROOT and this build's
    // binary and log path.
    std::vector<std::string> unit_command() const {
        std::string command =
            unit_value(read_file(source_path("docs/examples/trawlet.service")), "ExecStart");
        replace_all(command, "${TRAWLET_ROOT}", tree_.path());
        replace_all(command, "/var/log/trawlet/events.json", log());
        std::vector<std::string> w = words(command);
        EXPECT_EQ(w.front(), "/usr/bin/trawlet");
        w.erase(w.begin());
        return w;
    }
    // The logrotate file for this log; its postrotate does what the unit's
    // ExecReload does, for the monitor's pid.
    std::string logrotate_config(pid_t pid) const {
        std::string conf = read_file(source_path("docs/examples/trawlet.logrotate"));
        std::string reload =
            unit_value(read_file(source_path("docs/examples/trawlet.service")), "ExecReload");
        replace_all(reload, "$MAINPID", std::to_string(pid));
        replace_all(conf, "/var/log/trawlet/events.json", log());
        replace_all(conf, "systemctl reload trawlet.service", reload);
        return conf;
    }
    // The drop-in, forwarding to the collector, under a main configuration
    // as its comments ask for.
    std::string rsyslog_config(int port) const {
        std::string dropin = read_file(source_path("docs/examples/rsyslog-trawlet.conf"));
        replace_all(dropin, "/var/log/trawlet/events.json", log());
        replace_all(dropin, "logs.example.net", "127.0.0.1");
        replace_all(dropin, "Port=\"514\"", "Port=\"" + std::to_string(port) + "\"");
        // Else it would forward elsewhere, and the test wait for nothing.
        EXPECT_NE(dropin.find("Port=\"" + std::to_string(port) + "\""), std::string::npos) << dropin;
        write_file(scratch_ / "trawlet.conf", dropin);
        return "global(workDirectory=\"" + (scratch_ / "work") +
               "\" maxMessageSize=\"64k\")\ninclude(file=\"" + (scratch_ / "trawlet.conf") + "\")\n";
    }

    std::string rsyslogd_, logrotate_, tail_;
    TempDir tree_, scratch_;
};

}  // namespace

TEST_F(ShippedSetUp, AMinuteOfWorkWithRotationsAndReadersLogsOnlyRealEvents) {
    Collector collector;
    write_file(scratch_ / "rsyslog.conf", rsyslog_config(collector.port()));
    Monitor m(unit_command());
    ASSERT_TRUE(
        wait_for([&] { return read_file(log()).find("\"TRAWLET_READY\"") != std::string::npos; }, 20s))
        << m.err();
    Monitor rs(Program{rsyslogd_}, {"-n", "-f", scratch_ / "rsyslog.conf", "-i", scratch_ / "rsyslogd.pid"});
    Monitor tail(Program{tail_}, {"-n", "+1", "-F", log()});
    write_file(scratch_ / "logrotate.conf", logrotate_config(m.pid()));
    chmod((scratch_ / "logrotate.conf").c_str(), 0644);

    Workload work(tree_ / "srv");
    constexpr int rotations = 4;
    for (int r = 1; r <= rotations; ++r) {
        // A quarter of the minute, then a rotation as logrotate's daily run
        // makes it.
        const int before = work.rounds();
        ASSERT_TRUE(wait_for([&] { return work.rounds() >= before + 700; }, 60s));
        const Outcome o = run_program(
            {logrotate_}, {"-f", "-s", scratch_ / "logrotate.state", scratch_ / "logrotate.conf"});
        ASSERT_EQ(o.status, 0) << o.out << o.err;
        ASSERT_TRUE(wait_for([&] { return exists(log()); }, 20s)) << "the log was not made anew; " << m.err();
    }
    const int rounds = work.stop();
    // The unit's KillSignal.
    const Outcome end = m.stop(SIGTERM);
    EXPECT_EQ(end.status, 0);
    // A directory removed while watched says so, as ever; nothing else.
    for (const std::string &l : lines(end.err)) EXPECT_EQ(l, "Warning: ignored event") << end.err;

    const std::string written = whole_log(log());
    const std::vector<Record> all = records(written);
    ASSERT_TRUE(one_run_without_gaps(all));
    // Each round's file: its creation, open, write, close, rename; every
    // record is of the workload's tree or of the log's directory.
    const std::string workload = tree_.path() + "/srv/";
    const std::string in_logs = "\"filename\":\"" + log_dir() + "/";
    size_t closes = 0, of_logs = 0;
    std::map<std::string, size_t> log_records;
    std::string trail;  // the records of the log's directory, in order
    for (const Record &rec : all) {
        if (rec.type.rfind("TRAWLET_", 0) == 0) continue;
        if (rec.line.find(in_logs) != std::string::npos) {
            ++of_logs;
            const std::string what = rec.type + " " + rec.text("filename").substr(log_dir().size());
            ++log_records[what];
            trail += std::to_string(rec.seq) + " " + what + "\n";
            continue;
        }
        // The workload's directory itself may be listed (seen once in CI:
        // a close of it after reading, by a process not known).
        if (rec.text("filename") + "/" == workload && rec.type == "FSE_CLOSE") continue;
        EXPECT_TRUE(workload_file(rec.text("filename"), workload)) << rec.line;
        closes += rec.type == "FSE_CLOSE_WRITABLE" ? 1 : 0;
    }
    EXPECT_EQ(closes, static_cast<size_t>(rounds));
    // What logrotate and gzip do to the rotated logs is real and is
    // reported; nothing of the log being written or read is.
    std::string seen;
    for (const auto &[what, n] : log_records) seen += what + " x" + std::to_string(n) + "\n";
    seen += "in order:\n" + trail;
    // Most are gzip's reads of a rotated log (FSE_STAT_CHANGED), one a
    // buffer: they grow with the log's size, which each record's "prev"
    // made a fifth larger.
    EXPECT_LE(of_logs, static_cast<size_t>(rotations) * 50) << seen;
    // The log is written by the monitor alone, and read by the readers
    // while the monitor writes it. But the kernel names a file by its new
    // name before it queues the rename's notifications: a write or read of
    // the log in that instant, under the rotated name, is reported (a few
    // records at a rotation, at most).
    size_t rotated_writes = 0;
    for (const auto &[what, n] : log_records) {
        EXPECT_EQ(what.find(" /events.json", what.size() - 13), std::string::npos) << seen;
        if (what == "FSE_CONTENT_MODIFIED /events.json.1") rotated_writes = n;
    }
    EXPECT_LE(rotated_writes, static_cast<size_t>(rotations)) << seen;

    // Everything reached the collector, in order.
    ASSERT_TRUE(wait_for([&] { return collector.received().size() >= written.size(); }, 60s))
        << collector.received().size() << " of " << written.size()
        << " bytes forwarded; rsyslogd: " << rs.err();
    rs.stop(SIGTERM);
    EXPECT_EQ(collector.received(), written);
}
