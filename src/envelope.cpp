#include "envelope.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "chain_digest.h"
#include "common/fd.h"
#include "envelope_key.h"
#include "escape.h"
#include "frontend.h"
#include "options.h"
#include "run_notice.h"
#include "timestamp.h"

namespace {

// The record format's version, "v" in every record. 2: an event may carry
// "moved", "oldfile" and "place_known", and its paths never carry the
// " (unknown)" mark of the text report. 3: every record carries "prev", the
// chain, and every event "pid_from" and "kind" (and under fanotify "exe",
// "cmdline" and "cgroup").
constexpr std::string_view format_version = "3";

struct Run {
    std::string host;                // as a JSON string, quotes included
    std::string run;                 // the run id
    std::string backend;             // as a JSON string, quotes included
    uint64_t seq = 0;                // the number of the record written last
    uint64_t lost = 0;               // TRAWLET_LOST records
    bool ready = false;              // TRAWLET_READY written
    const char *stopping = nullptr;  // why the backend ended the run
    std::string prev;                // the "prev" of the next record: 64 hex digits
};

Run run;
// The digest of the chain: plain, or keyed by --envelope-key. Kept for the
// whole process: a unit test may start several runs.
ChainDigest chain;

template <typename T>
void append_number(std::string &out, T v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// A name from outside gets, as in events, a member key_raw with its bytes
// when the string cannot give them back.
void append_string_member(std::string &out, const char *key, std::string_view value) {
    out += ",\"";
    out += key;
    out += "\":";
    if (json::append_string(out, value)) return;
    out += ",\"";
    out += key;
    out += "_raw\":";
    json::append_bytes(out, value);
}

void append_number_member(std::string &out, const char *key, long long value) {
    out += ",\"";
    out += key;
    out += "\":";
    append_number(out, value);
}

// 128 bits from the kernel's generator; without it (a kernel before 3.17, a
// seccomp filter), from /dev/urandom; without that, the time and the pid,
// which at least tell runs apart on one host.
std::string new_run_id() {
    unsigned char bytes[16] = {};
    bool got = getrandom(bytes, sizeof bytes, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bytes);
    if (!got) {
        const UniqueFd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
        got = fd && read(fd.get(), bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
    }
    if (!got) {
        const WallTime t = wall_now();
        const uint64_t a = static_cast<uint64_t>(t.sec) << 20 | static_cast<uint64_t>(t.usec);
        const uint64_t b = static_cast<uint64_t>(getpid());
        memcpy(bytes, &a, sizeof a);
        memcpy(bytes + 8, &b, sizeof b);
    }
    static const char hex[] = "0123456789abcdef";
    std::string id;
    for (const unsigned char c : bytes) {
        id += hex[c >> 4];
        id += hex[c & 15];
    }
    return id;
}

std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    std::string s;
    json::append_string(s, name);
    return s;
}

// Where a record stands and comes from: its number in the run, the host, the
// run and the backend.
void append_origin(std::string &out) {
    out += "\"seq\":";
    append_number(out, ++run.seq);
    out += ",\"host\":";
    out += run.host;
    out += ",\"run\":\"";
    out += run.run;
    out += "\",\"backend\":";
    out += run.backend;
}

// A lifecycle record up to its type; the caller appends its members and
// ends it with end_record.
std::string begin_record(const char *type) {
    std::string out = "{\"v\":";
    out += format_version;
    out += ",\"ts\":\"";
    append_rfc3339(out, wall_now());
    out += "\",";
    append_origin(out);
    out += ',';
    append_envelope_prev(out);
    out += "\"type\":\"";
    out += type;
    out += '"';
    return out;
}

void end_record(std::string &out) {
    out += "}\n";
    envelope_chain(out);
    write_record(out);
}

void write_ready(long long watches, long long filesystems = -1) {
    std::string r = begin_record("TRAWLET_READY");
    if (watches >= 0) append_number_member(r, "watches", watches);
    if (filesystems >= 0) append_number_member(r, "filesystems", filesystems);
    end_record(r);
    run.ready = true;
}

void write_lost(const RunNotice &n) {
    ++run.lost;
    std::string r = begin_record("TRAWLET_LOST");
    append_string_member(r, "cause", n.cause != nullptr ? n.cause : "unknown");
    if (n.path != nullptr) append_string_member(r, "path", n.path);
    if (n.watches >= 0) append_number_member(r, "rescanned", n.watches);
    if (n.created >= 0) append_number_member(r, "created", n.created);
    if (n.gone >= 0) append_number_member(r, "deleted", n.gone);
    if (n.error != 0) append_string_member(r, "error", strerror(n.error));
    end_record(r);
}

void write_unwatched(const RunNotice &n) {
    std::string r = begin_record("TRAWLET_UNWATCHED");
    append_string_member(r, "path", n.path != nullptr ? n.path : "");
    append_string_member(r, "reason", n.why != nullptr ? n.why : strerror(n.error));
    if (n.error != 0) append_number_member(r, "errno", n.error);
    end_record(r);
}

void listen(const RunNotice &n) {
    switch (n.kind) {
        case RunNoticeKind::ready: write_ready(n.watches, n.filesystems); return;
        case RunNoticeKind::lost: write_lost(n); return;
        case RunNoticeKind::unwatched: write_unwatched(n); return;
        case RunNoticeKind::stopping:
            if (run.stopping == nullptr) run.stopping = n.cause;
            return;
    }
}

// The command line's arguments, as strings; when one of them cannot give
// back its bytes, options_raw besides: the bytes of every argument, in
// order, so that each one is found at the same index in both.
void append_options(std::string &out, int argc, char **argv) {
    out += ",\"options\":[";
    bool whole = true;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) out += ',';
        whole = json::append_string(out, argv[i]) && whole;
    }
    out += ']';
    if (whole) return;
    out += ",\"options_raw\":[";
    for (int i = 1; i < argc; ++i) {
        if (i > 1) out += ',';
        json::append_bytes(out, argv[i]);
    }
    out += ']';
}

std::string working_directory() {
    char *cwd = realpath(".", nullptr);
    std::string s = cwd != nullptr ? cwd : ".";
    free(cwd);
    return s;
}

}  // namespace

void envelope_start(const FileMonitor *fm, int argc, char **argv) {
    run = Run{};
    run.host = host_name();
    run.run = new_run_id();
    json::append_string(run.backend, fm->backend.name != nullptr ? fm->backend.name : "");
    run.prev = hex_digest(chain.start(run.run));
    run_notice_listen(listen);
    std::string r = begin_record("TRAWLET_START");
    append_string_member(r, "version", program_version());
    append_string_member(r, "root", fm->root != nullptr ? std::string(fm->root) : working_directory());
    append_number_member(r, "pid", getpid());
    append_options(r, argc, argv);
    append_string_member(r, "chain", chain.name());
    end_record(r);
}

void envelope_ready(const FileMonitor *fm) {
    if (!run.ready && fm->running != 0) write_ready(-1);
}

std::string envelope_record_head(const char *type) { return begin_record(type); }

void envelope_stop(const char *reason) {
    if (reason == nullptr) reason = run.stopping != nullptr ? run.stopping : "backend_ended";
    std::string r = begin_record("TRAWLET_STOP");
    append_string_member(r, "reason", reason);
    const RunCounts &c = run_counts();
    append_number_member(r, "seen", static_cast<long long>(c.seen));
    append_number_member(r, "reported", static_cast<long long>(c.reported));
    append_number_member(r, "lost", static_cast<long long>(run.lost));
    end_record(r);
}

void append_envelope(std::string &out) {
    out += "\"v\":";
    out += format_version;
    out += ',';
    append_origin(out);
    out += ',';
}

void append_envelope_prev(std::string &out) {
    out += "\"prev\":\"";
    out += run.prev;
    out += "\",";
}

void envelope_chain(std::string_view record) { run.prev = hex_digest(chain.of(record)); }

void envelope_chain_begin() { chain.begin(); }

void envelope_chain_piece(std::string_view piece) { chain.update(piece); }

void envelope_chain_end() { run.prev = hex_digest(chain.finish()); }

const char *&envelope_key_file() {
    static const char *file = nullptr;
    return file;
}

bool envelope_key_use(const char *path) {
    KeyFile k = read_key_file(path);
    if (k.why != nullptr) {
        fprintf(stderr, "Cannot use the key file %s: %s\n", escaped(path).c_str(), k.why);
        return false;
    }
    chain = ChainDigest(k.key);
    explicit_bzero(k.key.data(), k.key.size());
    return true;
}

const std::string &envelope_run_id() { return run.run; }
