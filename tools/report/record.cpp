#include "record.h"

#include <nlohmann/json.hpp>

#include "stats.h"
#include "time_text.h"
#include "trawlet.h"

namespace report {

namespace {

using nlohmann::json;

// The members the report reads. Events are read with the parser's event
// interface, straight into the record: a log holds millions of them, and a
// document tree for each would cost most of the time.
enum class Key {
    other,
    type,
    filename,
    filename_raw,
    newfile,
    newfile_raw,
    oldfile,
    oldfile_raw,
    moved,
    place_known,
    v,
    proc,
    proc_raw,
    pid,
    ppid,
    ts,
    timestamp,
    time,
    host,
    run,
    backend,
    seq,
    inode,
    pid_from,
    exe,
    exe_raw,
    cmdline,
    cmdline_cut,
    cgroup,
    cgroup_raw,
};

Key key_of(std::string_view k) {
    static const std::pair<std::string_view, Key> keys[] = {
        {"type", Key::type},
        {"filename", Key::filename},
        {"filename_raw", Key::filename_raw},
        {"newfile", Key::newfile},
        {"newfile_raw", Key::newfile_raw},
        {"oldfile", Key::oldfile},
        {"oldfile_raw", Key::oldfile_raw},
        {"moved", Key::moved},
        {"place_known", Key::place_known},
        {"v", Key::v},
        {"proc", Key::proc},
        {"proc_raw", Key::proc_raw},
        {"pid", Key::pid},
        {"ppid", Key::ppid},
        {"ts", Key::ts},
        {"timestamp", Key::timestamp},
        {"time", Key::time},
        {"host", Key::host},
        {"run", Key::run},
        {"backend", Key::backend},
        {"seq", Key::seq},
        {"inode", Key::inode},
        {"pid_from", Key::pid_from},
        {"exe", Key::exe},
        {"exe_raw", Key::exe_raw},
        {"cmdline", Key::cmdline},
        {"cmdline_cut", Key::cmdline_cut},
        {"cgroup", Key::cgroup},
        {"cgroup_raw", Key::cgroup_raw},
    };
    for (const auto &[name, key] : keys)
        if (name == k) return key;
    return Key::other;
}

// A name's bytes from its "_raw" array: kept while every element is a byte.
struct RawBytes {
    std::string bytes;
    bool seen = false;
    bool valid = true;

    void reset() {
        bytes.clear();
        seen = false;
        valid = true;
    }
};

// The top-level members of one object, by the parser's events.
class RecordReader {
public:
    explicit RecordReader(Record &r) : r_(r) {}

    // What the parser calls.
    bool null() { return value(); }
    bool boolean(bool b);
    bool number_integer(json::number_integer_t v);
    bool number_unsigned(json::number_unsigned_t v);
    bool number_float(json::number_float_t, const json::string_t &) { return number_integer(-1); }
    bool string(json::string_t &s);
    bool binary(json::binary_t &) { return value(); }
    bool start_object(std::size_t);
    bool end_object();
    bool start_array(std::size_t);
    bool end_array();
    bool key(json::string_t &k);
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) { return false; }

    void reset();
    // After a whole object was read: the record, or false and why.
    bool finish(std::string &why);

    bool top_is_array = false;
    bool top_is_object = false;
    bool too_deep = false;

private:
    // Enters an array or an object: false (the parser stops) past max_depth.
    bool enter();
    bool value();
    // A value inside the array being read that is not what it should hold.
    void bad_element();
    void add_argument(std::string &s);
    RawBytes *raw_of(Key k);
    void take_old_mark();

    Record &r_;
    int depth_ = 0;
    Key key_ = Key::other;
    Key array_ = Key::other;  // the "_raw" array or "cmdline" being read, at depth 2
    RawBytes file_raw_, newfile_raw_, oldfile_raw_, proc_raw_, exe_raw_, cgroup_raw_;
    size_t cmdline_bytes_ = 0;
    bool cmdline_full_ = false;
    std::optional<uint64_t> version_;  // "v"
    bool have_type_ = false, have_file_ = false;
    bool bad_name_ = false;  // a name member that is not a string
    std::string ts_;
    std::optional<uint64_t> timestamp_, time_;
};

void RecordReader::reset() {
    depth_ = 0;
    key_ = array_ = Key::other;
    file_raw_.reset();
    newfile_raw_.reset();
    oldfile_raw_.reset();
    proc_raw_.reset();
    exe_raw_.reset();
    cgroup_raw_.reset();
    cmdline_bytes_ = 0;
    cmdline_full_ = false;
    version_.reset();
    have_type_ = have_file_ = bad_name_ = false;
    top_is_array = top_is_object = too_deep = false;
    ts_.clear();
    timestamp_.reset();
    time_.reset();
    r_.type.clear();
    r_.file.clear();
    r_.newfile.clear();
    r_.oldfile.clear();
    r_.moved = Record::Moved::within;
    r_.place_unknown = false;
    r_.proc.clear();
    r_.host.clear();
    r_.run.clear();
    r_.backend.clear();
    r_.detail.clear();
    r_.pid = r_.ppid = 0;
    r_.pid_from = Record::PidFrom::unsaid;
    r_.exe.clear();
    r_.cmdline.clear();
    r_.cmdline_cut = false;
    r_.cgroup.clear();
    r_.has_cgroup = false;
    r_.seq.reset();
    r_.time_us.reset();
    r_.column.reset();
    r_.fanotify_members = false;
}

RawBytes *RecordReader::raw_of(Key k) {
    switch (k) {
        case Key::filename_raw: return &file_raw_;
        case Key::newfile_raw: return &newfile_raw_;
        case Key::oldfile_raw: return &oldfile_raw_;
        case Key::proc_raw: return &proc_raw_;
        case Key::exe_raw: return &exe_raw_;
        case Key::cgroup_raw: return &cgroup_raw_;
        default: return nullptr;
    }
}

void RecordReader::bad_element() {
    if (RawBytes *raw = raw_of(array_)) raw->valid = false;
    // An argument that is no string: the command line is not what the
    // monitor writes, and is not shown.
    if (array_ == Key::cmdline) {
        cmdline_full_ = true;
        r_.cmdline_cut = true;
    }
}

// One argument of "cmdline", while the bounds allow.
void RecordReader::add_argument(std::string &s) {
    // Past the first argument refused, none is kept: what is kept is the
    // start of the command line.
    if (cmdline_full_ || r_.cmdline.size() >= max_cmdline_args ||
        cmdline_bytes_ + s.size() > max_cmdline_bytes) {
        cmdline_full_ = true;
        r_.cmdline_cut = true;
        return;
    }
    cmdline_bytes_ += s.size();
    r_.cmdline.emplace_back().swap(s);
}

// A value that is not what its member should hold, or one of a member the
// report does not read.
bool RecordReader::value() {
    if (depth_ == 2) bad_element();
    if (depth_ != 1) return true;
    if (key_ == Key::filename || key_ == Key::newfile || key_ == Key::oldfile || key_ == Key::proc)
        bad_name_ = true;
    if (key_ == Key::inode || key_ == Key::timestamp) r_.fanotify_members = true;
    return true;
}

bool RecordReader::number_integer(json::number_integer_t v) {
    if (v >= 0) return number_unsigned(static_cast<json::number_unsigned_t>(v));
    return value();
}

bool RecordReader::number_unsigned(json::number_unsigned_t v) {
    if (depth_ == 2 && array_ != Key::other) {
        RawBytes *raw = raw_of(array_);
        if (raw == nullptr) return value();
        if (v > 255) raw->valid = false;
        raw->bytes += static_cast<char>(v);
        return true;
    }
    if (depth_ != 1) return true;
    switch (key_) {
        case Key::pid: r_.pid = static_cast<int64_t>(v & 0x7fffffff); break;
        case Key::ppid: r_.ppid = static_cast<int64_t>(v & 0x7fffffff); break;
        case Key::seq: r_.seq = v; break;
        case Key::timestamp:
            timestamp_ = v;
            r_.fanotify_members = true;
            break;
        case Key::time: time_ = v; break;
        case Key::inode: r_.fanotify_members = true; break;
        case Key::v: version_ = v; break;
        default: return value();
    }
    return true;
}

bool RecordReader::string(json::string_t &s) {
    if (depth_ == 2 && array_ == Key::cmdline) {
        add_argument(s);
        return true;
    }
    if (depth_ != 1) return value();
    switch (key_) {
        case Key::type:
            r_.type.swap(s);
            have_type_ = true;
            break;
        case Key::filename:
            r_.file.swap(s);
            have_file_ = true;
            break;
        case Key::newfile: r_.newfile.swap(s); break;
        case Key::oldfile: r_.oldfile.swap(s); break;
        case Key::moved:
            if (s == "out") r_.moved = Record::Moved::out;
            if (s == "in") r_.moved = Record::Moved::in;
            break;
        case Key::proc: r_.proc.swap(s); break;
        case Key::ts: ts_.swap(s); break;
        case Key::host: r_.host.swap(s); break;
        case Key::run: r_.run.swap(s); break;
        case Key::backend: r_.backend.swap(s); break;
        case Key::exe: r_.exe.swap(s); break;
        case Key::cgroup: r_.cgroup.swap(s); break;
        case Key::pid_from:
            if (s == "kernel") r_.pid_from = Record::PidFrom::kernel;
            if (s == "owner_guess") r_.pid_from = Record::PidFrom::owner_guess;
            if (s == "none") r_.pid_from = Record::PidFrom::none;
            break;
        default: return value();
    }
    return true;
}

bool RecordReader::boolean(bool b) {
    if (depth_ == 1 && key_ == Key::place_known) {
        r_.place_unknown = !b;
        return true;
    }
    if (depth_ == 1 && key_ == Key::cmdline_cut) {
        r_.cmdline_cut = r_.cmdline_cut || b;
        return true;
    }
    return value();
}

bool RecordReader::enter() {
    if (depth_ >= max_depth) {
        too_deep = true;
        return false;
    }
    ++depth_;
    return true;
}

bool RecordReader::start_object(std::size_t) {
    if (depth_ == 0) top_is_object = true;
    if (depth_ == 1) value();
    if (depth_ == 2) bad_element();
    return enter();
}

bool RecordReader::end_object() {
    --depth_;
    return true;
}

bool RecordReader::start_array(std::size_t) {
    if (depth_ == 0) {
        top_is_array = true;
        return false;  // a -j report, or no record: read no further
    }
    if (depth_ == 1) {
        if (RawBytes *raw = raw_of(key_)) {
            raw->seen = true;
            array_ = key_;
        } else if (key_ == Key::cmdline) {
            array_ = key_;
        } else {
            value();
        }
    } else if (depth_ == 2) {
        bad_element();
    }
    return enter();
}

bool RecordReader::end_array() {
    --depth_;
    if (depth_ == 1) array_ = Key::other;
    return true;
}

bool RecordReader::key(json::string_t &k) {
    if (depth_ != 1) return true;
    key_ = key_of(k);
    if (key_ == Key::cgroup) r_.has_cgroup = true;
    return true;
}

bool RecordReader::finish(std::string &why) {
    if (!have_type_) {
        why = "no \"type\" string";
        return false;
    }
    if (std::optional<int64_t> t = parse_rfc3339(ts_); !ts_.empty() && t)
        r_.time_us = t;
    else if (timestamp_)  // when the event was read, then when it was written
        r_.time_us = decode_shifted(*timestamp_);
    else if (time_)
        r_.time_us = decode_shifted(*time_);
    if (r_.type.rfind("TRAWLET_", 0) == 0) {
        r_.kind = Record::Kind::lifecycle;
        return true;
    }
    if (r_.type.rfind("FSE_", 0) != 0) {
        why = "a \"type\" that is neither an event's nor a lifecycle record's";
        return false;
    }
    if (bad_name_) {
        why = "\"filename\", \"newfile\", \"oldfile\" or \"proc\" is not a string";
        return false;
    }
    if (!have_file_) {
        why = "an event without \"filename\"";
        return false;
    }
    r_.kind = Record::Kind::event;
    r_.column = stats::column_of_name(r_.type);
    if (!r_.column) r_.column = stats::column_of(FSE_UNKNOWN);  // a type without a column
    // The exact bytes, where the JSON string could not carry them.
    if (file_raw_.seen && file_raw_.valid) r_.file.swap(file_raw_.bytes);
    if (newfile_raw_.seen && newfile_raw_.valid) r_.newfile.swap(newfile_raw_.bytes);
    if (oldfile_raw_.seen && oldfile_raw_.valid) r_.oldfile.swap(oldfile_raw_.bytes);
    if (proc_raw_.seen && proc_raw_.valid) r_.proc.swap(proc_raw_.bytes);
    if (exe_raw_.seen && exe_raw_.valid) r_.exe.swap(exe_raw_.bytes);
    if (cgroup_raw_.seen && cgroup_raw_.valid) r_.cgroup.swap(cgroup_raw_.bytes);
    if (version_ == 1u) take_old_mark();
    return true;
}

// Format 1 marked a path whose place was not known inside the path itself,
// as the text report still does; format 2 has "place_known" for it.
void RecordReader::take_old_mark() {
    constexpr std::string_view mark = " (unknown)";
    for (std::string *p : {&r_.file, &r_.newfile}) {
        if (!p->ends_with(mark)) continue;
        p->resize(p->size() - mark.size());
        r_.place_unknown = true;
    }
}

// Members of the envelope: not repeated in a lifecycle record's detail (the
// chain's "prev" is for --verify, not for the page).
bool envelope_member(std::string_view key) {
    for (const char *k : {"v", "ts", "seq", "host", "run", "backend", "uid", "gid", "prev", "type"})
        if (key == k) return true;
    return false;
}

// A lifecycle record's own members, as "key=value" separated by blanks, in
// the order of their keys; bounded. Lifecycle records are few: a document
// tree of each is cheap.
std::string detail_of(std::string_view line) {
    constexpr size_t most = 400;
    const json j = json::parse(line.begin(), line.end(), nullptr, false);
    std::string out;
    if (!j.is_object()) return out;
    for (const auto &[key, value] : j.items()) {
        if (envelope_member(key)) continue;
        if (!out.empty()) out += ' ';
        out += key;
        out += '=';
        out += value.is_string() ? value.get<std::string>()
                                 : value.dump(-1, ' ', false, json::error_handler_t::replace);
        if (out.size() > most) {
            out.resize(most);
            out += "...";
            break;
        }
    }
    return out;
}

}  // namespace

std::string_view Record::backend_name() const {
    if (!backend.empty()) return backend;
    return fanotify_members ? "fanotify" : "inotify";
}

bool parse_record(std::string_view line, Record &rec, std::string &why) {
    RecordReader reader(rec);
    reader.reset();
    const bool parsed = json::sax_parse(line.begin(), line.end(), &reader);
    if (reader.top_is_array) {
        why = "a JSON array (a -j report): trawlet-report reads -J or --envelope logs";
        return false;
    }
    if (reader.too_deep) {
        why = "nested deeper than " + std::to_string(max_depth) + " levels";
        return false;
    }
    if (!parsed) {
        why = "not JSON";
        return false;
    }
    if (!reader.top_is_object) {
        why = "not a JSON object";
        return false;
    }
    if (!reader.finish(why)) return false;
    if (rec.kind == Record::Kind::lifecycle) rec.detail = detail_of(line);
    return true;
}

}  // namespace report
