// End-to-end test of the shipped TLS drop-in (docs/examples/
// rsyslog-trawlet-tls.conf): Debian's rsyslogd, in the foreground in a
// scratch directory, runs it as shipped but for the paths, the collector's
// address and the certificates, which a certificate authority of the test's
// own signed; a second rsyslogd is the collector, listening with TLS only
// on a port of loopback the kernel chose. Every record must arrive as
// trawlet wrote it (the long ones too), in order, and valid against the
// schema; and a collector whose certificate names another host gets none.
#include <glob.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "envelope_records.h"
#include "file_waits.h"
#include "numbered.h"
#include "run.h"
#include "schema_check.h"

using namespace e2e;

namespace {

std::string rsyslogd() { return find_program({"/usr/sbin/rsyslogd", "/sbin/rsyslogd"}); }
std::string openssl() { return find_program({"/usr/bin/openssl", "/bin/openssl"}); }

// rsyslog's TLS driver (rsyslog-gnutls), in the directory of its modules.
bool gtls_driver_installed() {
    for (const char *pattern : {"/usr/lib/*/rsyslog/lmnsd_gtls.so", "/usr/lib/rsyslog/lmnsd_gtls.so"}) {
        glob_t found{};
        const bool any = glob(pattern, 0, nullptr, &found) == 0;
        globfree(&found);
        if (any) return true;
    }
    return false;
}

// Waits until done() holds; false after limit.
bool wait_for(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

size_t line_count(const std::string &path) {
    size_t n = 0;
    for (const char c : read_file(path)) n += c == '\n' ? 1 : 0;
    return n;
}

// The records of written that are not in arrived, by seq, type and size.
std::string missing_records(const std::string &written, const std::string &arrived) {
    std::set<long long> seen;
    for (const Record &r : records(arrived)) seen.insert(r.seq);
    std::string missing;
    for (const Record &r : records(written))
        if (seen.count(r.seq) == 0)
            missing += (missing.empty() ? "missing: " : ", ") + std::to_string(r.seq) + " " + r.type +
                       " of " + std::to_string(r.line.size()) + " bytes";
    return missing;
}

// Replaces the one place where text has from by to; false when from is not
// there, or is there more than once.
bool replace_once(std::string &text, const std::string &from, const std::string &to) {
    const size_t at = text.find(from);
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) return false;
    text.replace(at, from.size(), to);
    return true;
}

// A certificate authority made for the test, in dir, and the certificates it
// signs: NAME.pem and NAME-key.pem for the host NAME.test (its common name
// and its DNS name), good for a TLS server and client alike.
class TestAuthority {
public:
    explicit TestAuthority(std::string dir) : dir_(std::move(dir)) {}

    ::testing::AssertionResult make() {
        return openssl_ok({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-keyout", key("ca"), "-out", cert("ca"), "-days", "2", "-subj",
                           "/CN=trawlet test authority"});
    }
    ::testing::AssertionResult issue(const std::string &name) {
        const std::string request = dir_ + "/" + name + ".csr", extensions = dir_ + "/" + name + ".ext";
        write_file(extensions,
                   "subjectAltName=DNS:" + host(name) + "\nextendedKeyUsage=serverAuth,clientAuth\n");
        if (auto made =
                openssl_ok({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                            "-keyout", key(name), "-out", request, "-subj", "/CN=" + host(name)});
            !made)
            return made;
        return openssl_ok({"x509", "-req", "-in", request, "-CA", cert("ca"), "-CAkey", key("ca"),
                           "-set_serial", std::to_string(++serial_), "-days", "2", "-extfile", extensions,
                           "-out", cert(name)});
    }
    static std::string host(const std::string &name) { return name + ".test"; }
    std::string cert(const std::string &name) const { return dir_ + "/" + name + ".pem"; }
    std::string key(const std::string &name) const { return dir_ + "/" + name + "-key.pem"; }

private:
    ::testing::AssertionResult openssl_ok(const std::vector<std::string> &args) const {
        const Outcome o = run_program({openssl()}, args);
        if (o.status == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "openssl " << args[0] << ": status " << o.status << ": " << o.err;
    }
    std::string dir_;
    int serial_ = 0;
};

class RsyslogTls : public testing::Test {
protected:
    void SetUp() override {
        program_ = rsyslogd();
        if (program_.empty())
            GTEST_SKIP() << "rsyslog is not installed (apt-get install rsyslog rsyslog-gnutls)";
        if (!gtls_driver_installed())
            GTEST_SKIP() << "rsyslog's TLS driver is not installed (apt-get install rsyslog-gnutls)";
        if (openssl().empty()) GTEST_SKIP() << "openssl is not installed (apt-get install openssl)";
        make_dirs(scratch_ / "sender");
        make_dirs(scratch_ / "collector");
        ASSERT_TRUE(ca_.make());
        for (const char *name : {"collector", "sender", "impostor"}) ASSERT_TRUE(ca_.issue(name));
    }

    // A collector with the certificate issued to name that takes TLS alone,
    // from a client whose certificate the authority signed for the sender
    // (from any client, for the impostor), and writes each message as it
    // came, with the line end it lost, to received. Returns the port it
    // listens on, "" when it did not start.
    std::string start_collector(const std::string &name, const std::string &received) {
        const std::string clients = name == "impostor"
                                        ? "streamDriver.authMode=\"anon\""
                                        : "streamDriver.authMode=\"x509/name\" permittedPeer=[\"" +
                                              TestAuthority::host("sender") + "\"]";
        const std::string dir = scratch_ / "collector", port_file = dir + "/port";
        write_file(dir + "/rsyslog.conf",
                   "global(workDirectory=\"" + dir + "\" maxMessageSize=\"64k\"\n" +
                       "       defaultNetstreamDriver=\"gtls\" defaultNetstreamDriverCAFile=\"" +
                       ca_.cert("ca") + "\"\n       defaultNetstreamDriverCertFile=\"" + ca_.cert(name) +
                       "\" defaultNetstreamDriverKeyFile=\"" + ca_.key(name) +
                       "\")\n"
                       "module(load=\"imtcp\" streamDriver.name=\"gtls\" streamDriver.mode=\"1\" " +
                       clients +
                       ")\n"
                       "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n"
                       "ruleset(name=\"collect\") {\n"
                       "    action(type=\"omfile\" file=\"" +
                       received +
                       "\" template=\"raw\")\n"
                       "}\n"
                       "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"0\" listenPortFileName=\"" +
                       port_file + "\" ruleset=\"collect\")\n");
        collector_ = std::make_unique<Monitor>(
            Program{program_},
            std::vector<std::string>{"-n", "-f", dir + "/rsyslog.conf", "-i", dir + "/rsyslogd.pid"});
        // The number alone, written at once when the listener is up.
        std::string port;
        wait_for([&] { return !(port = read_file(port_file)).empty(); }, 10s);
        return port;
    }

    // The shipped drop-in as it is but for the file it tails, the collector
    // it forwards to and the certificates, under a main configuration that
    // sets the work directory and the message size it asks for. Every text
    // replaced must be in the file once.
    ::testing::AssertionResult start_sender(const std::string &events, const std::string &port) {
        const std::string dir = scratch_ / "sender";
        std::string dropin = read_file(source_path("docs/examples/rsyslog-trawlet-tls.conf"));
        const std::vector<std::pair<std::string, std::string>> replaced = {
            {"File=\"/var/log/trawlet/events.json\"", "File=\"" + events + "\""},
            {"Target=\"logs.example.net\" Port=\"6514\"", "Target=\"127.0.0.1\" Port=\"" + port + "\""},
            {"StreamDriverPermittedPeers=\"logs.example.net\"",
             "StreamDriverPermittedPeers=\"" + TestAuthority::host("collector") + "\""},
            {"/etc/rsyslog.d/trawlet-tls/ca.pem", ca_.cert("ca")},
            {"/etc/rsyslog.d/trawlet-tls/cert.pem", ca_.cert("sender")},
            {"/etc/rsyslog.d/trawlet-tls/key.pem", ca_.key("sender")},
        };
        for (const auto &[from, to] : replaced)
            if (!replace_once(dropin, from, to))
                return ::testing::AssertionFailure()
                       << "the shipped drop-in does not hold " << from << " once";
        write_file(dir + "/trawlet.conf", dropin);
        write_file(dir + "/rsyslog.conf", "global(workDirectory=\"" + dir +
                                              "\" maxMessageSize=\"64k\")\ninclude(file=\"" + dir +
                                              "/trawlet.conf\")\n");
        sender_ = std::make_unique<Monitor>(
            Program{program_},
            std::vector<std::string>{"-n", "-f", dir + "/rsyslog.conf", "-i", dir + "/rsyslogd.pid"});
        return ::testing::AssertionSuccess();
    }

    std::string program_;
    TempDir scratch_;
    TestAuthority ca_{scratch_.path()};
    std::unique_ptr<Monitor> collector_, sender_;
};

}  // namespace

TEST_F(RsyslogTls, RecordsArriveIntactOverTls) {
    TempDir tree;
    const std::string events = scratch_ / "events.json", received = scratch_ / "received.json";
    const std::string port = start_collector("collector", received);
    ASSERT_FALSE(port.empty()) << "the collector did not start: " << collector_->err();
    ASSERT_TRUE(start_sender(events, port));

    Monitor m({"--envelope", "-o", events, tree.path()});
    ASSERT_TRUE(tst::wait_file(events, "\"TRAWLET_READY\"")) << m.err();
    // Fewer records than the action's queue holds in memory (1000): once
    // it holds more, it keeps them on disk and sends on from memory, and a
    // burst arrives out of order (the drop-in says so; seen by hand).
    for (int i = 0; i < 100; ++i) write_file(tree / tst::numbered("f", i), "x");
    // A name of bytes that each take six in a record ("\u0001"), on a path
    // deep enough for a record of more than rsyslog's default 8 KiB.
    std::string deep = tree.path();
    for (int level = 0; level < 12; ++level) {
        deep += "/" + std::string(250, '\x01');
        make_dirs(deep);
    }
    write_file(deep + "/\x1b[2J\xff\n", "x");
    ASSERT_TRUE(m.wait_idle());
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.err, "");

    const std::string written = read_file(events);
    ASSERT_TRUE(wait_for([&] { return line_count(received) >= line_count(events); }, 60s))
        << line_count(received) << " of " << line_count(events) << " records arrived ("
        << missing_records(written, read_file(received)) << "); sender: " << sender_->err()
        << "; collector: " << collector_->err();
    const Outcome s = sender_->stop(SIGTERM);
    const Outcome c = collector_->stop(SIGTERM);
    const std::vector<Record> all = records(read_file(received));
    ASSERT_TRUE(one_run_without_gaps(all)) << "sender: " << s.err << "\ncollector: " << c.err;
    EXPECT_EQ(read_file(received), written);
    EXPECT_GT(all.size(), 400u);

    const std::string missing = schema_validator_missing();
    if (!missing.empty()) GTEST_SKIP() << "records not checked against the schema: " << missing;
    EXPECT_TRUE(valid_records({received}));
}

// The drop-in checks whom it talks to: a collector with a certificate of the
// same authority for another host is refused before any record is sent.
TEST_F(RsyslogTls, ACollectorOfAnotherNameGetsNothing) {
    TempDir tree;
    const std::string events = scratch_ / "events.json", received = scratch_ / "received.json";
    const std::string port = start_collector("impostor", received);
    ASSERT_FALSE(port.empty()) << "the collector did not start: " << collector_->err();
    ASSERT_TRUE(start_sender(events, port));

    Monitor m({"--envelope", "-o", events, tree.path()});
    ASSERT_TRUE(tst::wait_file(events, "\"TRAWLET_READY\"")) << m.err();
    write_file(tree / "f", "x");
    ASSERT_TRUE(sender_->wait_err("peer name not authorized", std::chrono::seconds(30))) << sender_->err();
    EXPECT_NE(sender_->err().find("impostor.test"), std::string::npos) << sender_->err();
    m.stop(SIGINT);
    sender_->stop(SIGTERM);
    collector_->stop(SIGTERM);
    EXPECT_EQ(read_file(received), "");
}
