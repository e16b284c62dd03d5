#include "verify.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "chain_digest.h"
#include "chain_line.h"
#include "envelope_key.h"
#include "escape.h"

namespace report {

namespace {

// The bytes of a line kept to read its members: a record is a few hundred
// bytes. Longer lines are hashed whole all the same.
constexpr size_t max_line = 1 << 20;

// Digests are random: their first bytes make a hash.
struct DigestHash {
    size_t operator()(const Sha256Digest &d) const {
        size_t h;
        memcpy(&h, d.data(), sizeof h);
        return h;
    }
};

struct Place {
    uint32_t file = 0;
    uint64_t line = 0;  // from 1
};

// A line that is a record of a chain.
struct Entry {
    Place at;
    uint32_t run = 0;
    uint64_t seq = 0;
    Sha256Digest prev{};
    Sha256Digest digest{};    // of the line's bytes, its newline included
    bool stop = false;        // TRAWLET_STOP
    int64_t junk_after = -1;  // the first line after it in its file, before the next record, that is none
};

// A line that is no record of a chain.
struct Junk {
    Place at;
    std::string why;
    bool unended = false;  // the file's last line, without a newline
};

struct File {
    std::string name;
    int64_t junk_head = -1;  // the first line that is no record, before the file's first record
    int64_t last_entry = -1;
    bool first_seen = false;  // a record was read from it
};

struct Run {
    std::string id;
    std::string chain;  // what its TRAWLET_START says: "sha256", "hmac-sha256", "" without one
    std::vector<uint32_t> entries;
};

struct Logs {
    std::vector<File> files;
    std::vector<Entry> entries;
    std::vector<Junk> junk;
    std::vector<Run> runs;
    std::unordered_map<std::string, uint32_t> run_of;
    // The first line of the first file, for a log without any record.
    std::string first_why;
};

// Takes the lines of one file: each is hashed as it comes, and its
// beginning kept to be read.
class FileReader {
public:
    FileReader(Logs &logs, uint32_t file, ChainDigest &digest) : logs_(logs), file_(file), digest_(digest) {}

    void take(std::string_view bytes);
    void end();

private:
    void start_line();
    void end_line(bool newline);
    void add_junk(std::string why, bool unended);

    Logs &logs_;
    uint32_t file_;
    ChainDigest &digest_;
    std::string line_;
    bool cut_ = false;
    bool open_ = false;  // bytes of a line taken, its end not yet
    uint64_t number_ = 0;
};

void FileReader::start_line() {
    line_.clear();
    cut_ = false;
    open_ = true;
    digest_.begin();
}

void FileReader::take(std::string_view bytes) {
    while (!bytes.empty()) {
        if (!open_) start_line();
        const size_t nl = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, nl == std::string_view::npos ? bytes.size() : nl + 1);
        digest_.update(piece);
        const std::string_view text = nl == std::string_view::npos ? piece : piece.substr(0, nl);
        const size_t room = max_line - line_.size();
        if (text.size() > room) cut_ = true;
        line_.append(text.substr(0, std::min(room, text.size())));
        bytes.remove_prefix(piece.size());
        if (nl != std::string_view::npos) end_line(true);
    }
}

void FileReader::end() {
    if (open_) end_line(false);
}

void FileReader::add_junk(std::string why, bool unended) {
    File &f = logs_.files[file_];
    const auto index = static_cast<int64_t>(logs_.junk.size());
    logs_.junk.push_back({{file_, number_}, std::move(why), unended});
    if (logs_.first_why.empty()) logs_.first_why = logs_.junk.back().why;
    if (f.last_entry < 0) {
        if (f.junk_head < 0) f.junk_head = index;
    } else if (Entry &e = logs_.entries[static_cast<size_t>(f.last_entry)]; e.junk_after < 0) {
        e.junk_after = index;
    }
}

void FileReader::end_line(bool newline) {
    open_ = false;
    ++number_;
    const Sha256Digest digest = digest_.finish();
    if (!newline) {
        add_junk("cut short: no newline at its end", true);
        return;
    }
    ChainLine c;
    std::string why;
    if (!parse_chain_line(line_, cut_, c, why)) {
        add_junk(cut_ ? why + "; a line of more than 1 MiB" : why, false);
        return;
    }
    auto [it, made] = logs_.run_of.try_emplace(c.run, static_cast<uint32_t>(logs_.runs.size()));
    if (made) logs_.runs.push_back({c.run, {}, {}});
    Run &run = logs_.runs[it->second];
    if (c.type == "TRAWLET_START" && run.chain.empty()) run.chain = c.chain.empty() ? "?" : c.chain;
    File &f = logs_.files[file_];
    f.last_entry = static_cast<int64_t>(logs_.entries.size());
    f.first_seen = true;
    run.entries.push_back(static_cast<uint32_t>(logs_.entries.size()));
    logs_.entries.push_back({{file_, number_}, it->second, c.seq, c.prev, digest, c.type == "TRAWLET_STOP"});
}

// Reads every file; false (said on err) when one cannot be read.
bool read_logs(const std::vector<std::string> &names, ChainDigest &digest, Logs &logs, FILE *err) {
    std::vector<char> buffer(1 << 16);
    for (const std::string &name : names) {
        const auto index = static_cast<uint32_t>(logs.files.size());
        logs.files.push_back({name});
        FILE *in = fopen(name.c_str(), "re");
        if (in == nullptr) {
            fprintf(err, "Cannot open %s: %s\n", escaped(name).c_str(), strerror(errno));
            return false;
        }
        FileReader reader(logs, index, digest);
        size_t n;
        while ((n = fread(buffer.data(), 1, buffer.size(), in)) != 0) reader.take({buffer.data(), n});
        const bool failed = ferror(in) != 0;
        const int error = errno;
        fclose(in);
        if (failed) {
            fprintf(err, "Cannot read %s: %s\n", escaped(name).c_str(), strerror(error));
            return false;
        }
        reader.end();
    }
    return true;
}

// The check of one run.
class RunCheck {
public:
    RunCheck(const Logs &logs, const Run &run, ChainDigest &digest)
        : logs_(logs), run_(run), start_(digest.start(run.id)) {}

    // The first break, or nothing when the chain holds from the run's
    // start to its stop (or to its last record: see last()).
    std::optional<std::string> check();
    const Entry *last() const { return last_; }
    const Entry *first() const { return order_.empty() ? nullptr : &entry(order_.front()); }
    size_t files() const;
    // True when some record of the run chains to another, or to its start.
    bool any_link() const;

private:
    const Entry &entry(uint32_t i) const { return logs_.entries[i]; }
    std::string where(const Entry &e) const;
    std::string where(const Junk &j) const;
    std::string seq_where(const Entry &e) const {
        return "seq " + std::to_string(e.seq) + " (" + where(e) + ")";
    }
    const Junk *junk_between(const Entry *p, const Entry &r) const;
    bool links(const Entry *p, const Entry &r) const { return r.prev == (p != nullptr ? p->digest : start_); }
    size_t group_end(size_t i) const;
    std::optional<size_t> choose(size_t i, size_t j, const Entry *p) const;
    std::string failed_gap(const Entry &r, const Entry *p, uint64_t next) const;
    std::string failed_link(size_t i, size_t j, const Entry *p, uint64_t next) const;
    std::optional<std::string> walk();
    std::optional<std::pair<uint64_t, std::string>> out_of_order() const;

    const Logs &logs_;
    const Run &run_;
    Sha256Digest start_;
    std::vector<uint32_t> files_order_;  // the run's records, file by file (files by their lowest seq)
    std::vector<uint32_t> order_;        // the run's records by seq, ties in file order
    const Entry *last_ = nullptr;
    uint64_t break_seq_ = 0;  // the seq the walk's break is at
};

std::string RunCheck::where(const Entry &e) const {
    return escaped(logs_.files[e.at.file].name) + ":" + std::to_string(e.at.line);
}

std::string RunCheck::where(const Junk &j) const {
    return escaped(logs_.files[j.at.file].name) + ":" + std::to_string(j.at.line);
}

size_t RunCheck::files() const {
    std::vector<uint32_t> seen;
    for (const uint32_t i : order_) seen.push_back(entry(i).at.file);
    std::sort(seen.begin(), seen.end());
    return static_cast<size_t>(std::unique(seen.begin(), seen.end()) - seen.begin());
}

bool RunCheck::any_link() const {
    std::unordered_set<Sha256Digest, DigestHash> digests;
    for (const uint32_t i : order_) digests.insert(entry(i).digest);
    for (const uint32_t i : order_)
        if (links(nullptr, entry(i)) || digests.contains(entry(i).prev)) return true;
    return false;
}

// Lines that are no record, between p and r on the chain: after p in its
// file, or at the head of r's file when r is its first record.
const Junk *RunCheck::junk_between(const Entry *p, const Entry &r) const {
    if (p != nullptr && p->junk_after >= 0) return &logs_.junk[static_cast<size_t>(p->junk_after)];
    const File &f = logs_.files[r.at.file];
    if (f.junk_head < 0) return nullptr;
    const Junk &j = logs_.junk[static_cast<size_t>(f.junk_head)];
    return j.at.line < r.at.line ? &j : nullptr;
}

size_t RunCheck::group_end(size_t i) const {
    size_t j = i;
    while (j < order_.size() && entry(order_[j]).seq == entry(order_[i]).seq) ++j;
    return j;
}

// Of the records [i, j) of one number, the one on the chain: it links to p,
// and a record of the next number links to it; else the first that links
// to p.
std::optional<size_t> RunCheck::choose(size_t i, size_t j, const Entry *p) const {
    const size_t k = group_end(j);
    const bool next_follows = j < order_.size() && entry(order_[j]).seq == entry(order_[i]).seq + 1;
    // The digests the next number's records chain to, once: a log of many
    // copies of one record costs no more than their number.
    std::unordered_set<Sha256Digest, DigestHash> followed;
    for (size_t n = j; next_follows && n < k; ++n) followed.insert(entry(order_[n]).prev);
    std::optional<size_t> chosen;
    for (size_t m = i; m < j; ++m) {
        const Entry &r = entry(order_[m]);
        if (!links(p, r)) continue;
        if (!chosen) chosen = m;
        if (!next_follows) break;
        if (followed.contains(r.digest)) return m;
    }
    return chosen;
}

// After p, the next number is not there but r's, which does not link to p:
// a line that was that record, a record renumbered, or records missing.
std::string RunCheck::failed_gap(const Entry &r, const Entry *p, uint64_t next) const {
    if (const Junk *junk = junk_between(p, r); junk != nullptr && r.seq == next + 1)
        return where(*junk) + ": edited: it stands where seq " + std::to_string(next) +
               " was, and is no record now (" + junk->why + ")";
    // The record that follows p by its "prev", numbered elsewhere.
    for (const uint32_t e : order_)
        if (entry(e).seq > r.seq && links(p, entry(e)))
            return seq_where(entry(e)) + ": edited: its \"seq\" (its \"prev\" shows it follows " +
                   (p != nullptr ? seq_where(*p) : std::string("the run's start")) + ")";
    const std::string numbers = r.seq - 1 > next
                                    ? "seq " + std::to_string(next) + " to " + std::to_string(r.seq - 1)
                                    : "seq " + std::to_string(next);
    if (p == nullptr) return numbers + ": missing: the run's first record in the files is " + seq_where(r);
    return numbers + ": missing: " + seq_where(*p) + " is followed by " + seq_where(r);
}

// No record of the group [i, j) links to p: what was done, and to which.
std::string RunCheck::failed_link(size_t i, size_t j, const Entry *p, uint64_t next) const {
    const Entry &r = entry(order_[i]);
    if (r.seq > next) return failed_gap(r, p, next);
    const size_t k = group_end(j);
    for (size_t n = j; n < k; ++n) {
        if (entry(order_[n]).seq != r.seq + 1 || !links(&r, entry(order_[n]))) continue;
        if (p != nullptr)  // r is as written, p is not
            return seq_where(*p) + ": edited: its bytes are not those " + seq_where(r) + " chains to";
        break;
    }
    if (p == nullptr)
        return seq_where(r) + ": edited: its \"prev\" does not start the chain from the run's id";
    if (j == k || entry(order_[j]).seq != r.seq + 1)  // nothing after r tells which of the two changed
        return seq_where(*p) + ", or the \"prev\" of " + seq_where(r) +
               ": edited: the two do not chain, and no record after them tells which";
    return seq_where(r) + ": edited: its \"prev\" is not the digest of " + seq_where(*p);
}

std::optional<std::string> RunCheck::walk() {
    const Entry *p = nullptr;
    uint64_t next = 1;
    for (size_t i = 0; i < order_.size();) {
        const size_t j = group_end(i);
        const Entry &first = entry(order_[i]);
        break_seq_ = first.seq;
        if (p != nullptr && p->stop)
            return seq_where(first) + ": added: after the run's TRAWLET_STOP, " + seq_where(*p);
        const std::optional<size_t> chosen = choose(i, j, p);
        if (!chosen) return failed_link(i, j, p, next);
        const Entry &r = entry(order_[*chosen]);
        if (r.seq != next)
            return seq_where(r) + ": edited: its \"seq\" (its \"prev\" shows it follows " +
                   (p != nullptr ? seq_where(*p) : std::string("the run's start")) + ")";
        if (const Junk *junk = junk_between(p, r))
            return where(*junk) + ": added: no record (" + junk->why + "), between " +
                   (p != nullptr ? seq_where(*p) + " and " : std::string()) + seq_where(r);
        for (size_t m = i; m < j; ++m)
            if (m != *chosen)
                return seq_where(entry(order_[m])) + ": added: a second record numbered " +
                       std::to_string(r.seq) + ", off the chain (the one on it: " + where(r) + ")";
        p = &r;
        next = r.seq + 1;
        i = j;
    }
    last_ = p;
    if (p != nullptr && p->junk_after >= 0) {
        const Junk &junk = logs_.junk[static_cast<size_t>(p->junk_after)];
        break_seq_ = p->seq + 1;
        return where(junk) + (junk.unended
                                  ? ": cut short: the last line has no newline (a write that did not "
                                    "complete, or the file was cut)"
                                  : ": added: no record (" + junk.why + "), after " + seq_where(*p));
    }
    return std::nullopt;
}

// In the files, taken by their lowest seq, a record before one of a lower
// number: the one out of its place, and the seq it is at. Numbers held
// twice are left to the walk.
std::optional<std::pair<uint64_t, std::string>> RunCheck::out_of_order() const {
    std::unordered_map<uint64_t, int> held;
    for (const uint32_t i : files_order_) ++held[entry(i).seq];
    std::vector<const Entry *> once;
    for (const uint32_t i : files_order_)
        if (held[entry(i).seq] == 1) once.push_back(&entry(i));
    for (size_t i = 1; i < once.size(); ++i) {
        const Entry &a = *once[i - 1], &b = *once[i];
        if (b.seq > a.seq) continue;
        // a moved ahead when b still follows what came before a; else b moved back.
        if (i < 2 || b.seq > once[i - 2]->seq)
            return std::make_pair(b.seq, seq_where(a) + ": out of order: it stands before " + seq_where(b));
        return std::make_pair(b.seq, seq_where(b) + ": out of order: it stands after " + seq_where(a));
    }
    return std::nullopt;
}

std::optional<std::string> RunCheck::check() {
    // The files by the lowest seq of the run each holds, then by line.
    std::unordered_map<uint32_t, uint64_t> lowest;
    for (const uint32_t i : run_.entries) {
        auto [it, made] = lowest.try_emplace(entry(i).at.file, entry(i).seq);
        if (!made) it->second = std::min(it->second, entry(i).seq);
    }
    files_order_ = run_.entries;
    std::stable_sort(files_order_.begin(), files_order_.end(), [&](uint32_t a, uint32_t b) {
        const Entry &x = entry(a), &y = entry(b);
        const uint64_t lx = lowest[x.at.file], ly = lowest[y.at.file];
        if (lx != ly) return lx < ly;
        return x.at.file != y.at.file ? x.at.file < y.at.file : x.at.line < y.at.line;
    });
    order_ = files_order_;
    std::stable_sort(order_.begin(), order_.end(),
                     [&](uint32_t a, uint32_t b) { return entry(a).seq < entry(b).seq; });
    std::optional<std::string> broken = walk();
    if (auto misplaced = out_of_order(); misplaced && (!broken || misplaced->first < break_seq_))
        return misplaced->second;
    return broken;
}

// The line said for one run; its status.
int say_run(const Logs &logs, const Run &run, ChainDigest &digest, FILE *out) {
    const std::string id = escaped(run.id);
    if (!digest.keyed() && run.chain == "hmac-sha256") {
        fprintf(out, "needs the key: run %s is chained with a key (hmac-sha256): check it with --key FILE\n",
                id.c_str());
        return verify_unchecked;
    }
    RunCheck c(logs, run, digest);
    if (std::optional<std::string> broken = c.check()) {
        std::string hint;
        if (digest.keyed() && !c.any_link())
            hint =
                " (no record of the run is chained with this key: another key, none, or a chain "
                "recomputed without it)";
        else if (!c.any_link())
            hint =
                " (no record of the run is chained with plain SHA-256: if it was written with "
                "--envelope-key, check it with --key FILE)";
        fprintf(out, "broken: run %s: %s%s\n", id.c_str(), broken->c_str(), hint.c_str());
        return verify_broken;
    }
    const Entry &last = *c.last();
    const std::string span = "seq " + std::to_string(c.first()->seq) + " to " + std::to_string(last.seq);
    if (!last.stop) {
        fprintf(out,
                "incomplete: run %s: the chain holds from %s, but no TRAWLET_STOP ends it: the records after "
                "seq %s were not written (the run goes on, was killed, or its report failed) or were "
                "removed\n",
                id.c_str(), span.c_str(), std::to_string(last.seq).c_str());
        return verify_broken;
    }
    fprintf(out, "intact: run %s: %s, TRAWLET_START to TRAWLET_STOP, in %zu file%s, %s\n", id.c_str(),
            span.c_str(), c.files(), c.files() == 1 ? "" : "s",
            digest.keyed() ? "chained with the key" : "chained with sha256 (no key: anyone can rewrite it)");
    return verify_intact;
}

}  // namespace

int verify_logs(const std::vector<std::string> &files, const char *key_file, FILE *out, FILE *err) {
    ChainDigest digest;
    if (key_file != nullptr) {
        KeyFile k = read_key_file(key_file);
        if (k.why != nullptr) {
            fprintf(err, "Cannot use the key file %s: %s\n", escaped(key_file).c_str(), k.why);
            return verify_unchecked;
        }
        digest = ChainDigest(k.key);
        explicit_bzero(k.key.data(), k.key.size());
    }
    Logs logs;
    if (!read_logs(files, digest, logs, err)) return verify_unchecked;
    if (logs.runs.empty()) {
        const std::string why = logs.first_why.empty() ? "no line" : "the first line: " + logs.first_why;
        fprintf(out, "nothing to check: no record of an --envelope chain (%s)\n", why.c_str());
        return verify_unchecked;
    }
    int status = verify_intact;
    for (const Run &run : logs.runs) status = std::max(status, say_run(logs, run, digest, out));
    for (const File &f : logs.files) {
        if (f.first_seen) continue;
        fprintf(out, "broken: %s: no record of a run (line 1: %s)\n", escaped(f.name).c_str(),
                f.junk_head >= 0 ? logs.junk[static_cast<size_t>(f.junk_head)].why.c_str() : "an empty file");
        status = std::max(status, verify_broken);
    }
    return status;
}

}  // namespace report
