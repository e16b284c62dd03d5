#include "aggregate.h"

#include <algorithm>

#include "common/path.h"
#include "time_text.h"

namespace report {

namespace {

// The most distinct lifecycle types counted by name; others count as one.
constexpr size_t most_lifecycle_types = 64;
// The runs whose sequence numbers are followed.
constexpr size_t most_runs_followed = 10000;
// The start of an unparsable line kept to be shown.
constexpr size_t bad_text_bytes = 200;
// What an entry of a map or list costs besides its own size and its texts'
// bytes: the map's node and bucket, the allocator's headers.
constexpr size_t entry_cost = 64;

// The bytes an entry of type T holding texts of n bytes is charged.
template <typename T>
constexpr size_t cost_of(size_t n) {
    return sizeof(T) + n + entry_cost;
}

size_t cmdline_cost(const std::vector<std::string> &args) {
    size_t n = 0;
    for (const std::string &arg : args) n += arg.size() + sizeof(std::string);
    return n;
}

bool marked(std::string_view type) {
    return type == "TRAWLET_LOST" || type == "TRAWLET_STOP" || type == "TRAWLET_START";
}

// The backend as the header lists it: named by the envelope, or told by the
// members only the fanotify backend writes.
std::string_view backend_label(const Record &r) {
    if (!r.backend.empty()) return r.backend;
    return r.fanotify_members ? "fanotify (told by its members: no envelope)"
                              : "inotify (told by its members: no envelope)";
}

}  // namespace

bool ByteBudget::take(size_t bytes) {
    if (bytes > left_) {
        ++refused_;
        return false;
    }
    left_ -= bytes;
    return true;
}

void NameList::add(std::string_view name) {
    for (auto &[n, count] : names_) {
        if (n == name) {
            ++count;
            return;
        }
    }
    if (names_.size() >= most_ || !budget_->take(cost_of<std::pair<std::string, uint64_t>>(name.size()))) {
        ++more_;
        return;
    }
    names_.emplace_back(std::string(name), 1);
}

Aggregate::Aggregate(const Limits &limits)
    : limits_(limits),
      text_(limits.text_bytes),
      files_(limits.paths, limits.path_bytes),
      dirs_(limits.paths, limits.path_bytes),
      timeline_(limits.timeline_buckets),
      hosts_(limits.names, text_),
      runs_(limits.names, text_),
      backends_(limits.names, text_),
      dir_timelines_(limits.dir_timelines, limits.dir_timeline_cells) {}

void Aggregate::add_line(std::string_view line, uint64_t line_no, bool too_long) {
    ++lines_;
    if (too_long) {
        bad(line, "longer than a record can be", line_no);
        return;
    }
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;  // blank
    if (!parse_record(line, scratch_, why_)) {
        bad(line, why_, line_no);
        return;
    }
    add(scratch_, line_no);
}

void Aggregate::bad(std::string_view line, std::string why, uint64_t line_no) {
    ++bad_total_;
    if (bad_shown_.size() >= limits_.bad_shown) return;
    bad_shown_.push_back({line_no, std::move(why), std::string(line.substr(0, bad_text_bytes))});
}

void Aggregate::add(const Record &r, uint64_t line_no) {
    add_envelope(r);
    if (r.time_us) {
        first_us_ = std::min(first_us_.value_or(*r.time_us), *r.time_us);
        last_us_ = std::max(last_us_.value_or(*r.time_us), *r.time_us);
    }
    if (r.kind == Record::Kind::lifecycle)
        add_lifecycle(r, line_no);
    else
        add_event(r, line_no);
}

// Hosts, runs and the gaps in each run's sequence numbers.
void Aggregate::add_envelope(const Record &r) {
    if (!r.host.empty()) hosts_.add(r.host);
    if (!r.run.empty()) runs_.add(r.run);
    if (!r.seq) return;
    ++sequenced_;
    const auto it = last_seq_.find(r.run);
    if (it == last_seq_.end()) {
        // A run's first record in the log: what came before it is not here to
        // be missed, unless the run started with it.
        if (last_seq_.size() < most_runs_followed && text_.take(cost_of<uint64_t>(r.run.size())))
            last_seq_.emplace(r.run, *r.seq);
        else
            ++runs_not_followed_;
        return;
    }
    if (*r.seq > it->second + 1) {
        seq_missing_ += *r.seq - it->second - 1;
        if (r.time_us)
            mark({0, r.time_us, "seq gap",
                  std::to_string(*r.seq - it->second - 1) + " numbers missing before " +
                      std::to_string(*r.seq),
                  r.run});
    } else if (*r.seq <= it->second) {
        ++seq_backwards_;
    }
    it->second = std::max(it->second, *r.seq);
}

void Aggregate::add_event(const Record &r, uint64_t line_no) {
    const size_t column = *r.column;
    backends_.add(backend_label(r));
    files_.add(r.file, column);
    dirs_.add(path::parent(r.file), column);
    if (r.time_us) {
        timeline_.add(*r.time_us, column);
        dir_timelines_.add(path::parent(r.file), seconds_of(*r.time_us));
    } else {
        ++untimed_;
    }
    add_process(r, column);
    add_cgroup(r, column);
    const bool rename = r.type == "FSE_RENAME";
    if (!rename && r.type != "FSE_DELETE") return;
    ++changes_total_;
    const bool in = rename && r.moved == Record::Moved::in;
    const std::string &from = in ? r.oldfile : r.file;
    const std::string &to = in ? r.file : r.newfile;
    if (changes_.size() < limits_.changes &&
        text_.take(cost_of<Change>(from.size() + to.size() + r.proc.size())))
        changes_.push_back({line_no, r.time_us, rename, from, to, r.proc, r.pid, r.moved, r.place_unknown});
}

// The entry of the record's process, made on its first event; null past the
// bounds. A process is its pid, its name and how the monitor knew it:
// "g1234/bash", "k77/cat". Its executable, command line and cgroup are the
// first known: a record that lacks them (of an older monitor, or of a
// process gone before it was asked) is still the same process.
Process *Aggregate::process_of(const Record &r) {
    const bool guess = r.process_is_guess();
    process_key_.clear();
    process_key_ += guess ? 'g' : 'k';
    process_key_ += std::to_string(r.pid);
    process_key_ += '/';
    process_key_ += r.proc;
    if (const auto it = processes_.find(process_key_); it != processes_.end()) return &it->second;
    size_t texts = process_key_.size() + r.proc.size() + r.exe.size() + r.cgroup.size();
    texts += cmdline_cost(r.cmdline);
    if (processes_.size() >= limits_.processes ||
        !text_.take(cost_of<std::pair<std::string, Process>>(texts))) {
        ++processes_past_cap_;
        return nullptr;
    }
    Process p;
    p.pid = r.pid;
    p.name = r.proc;
    p.guess = guess;
    p.exe = r.exe;
    p.cmdline = r.cmdline;
    p.cmdline_cut = r.cmdline_cut;
    p.cgroup = r.cgroup;
    return &processes_.emplace(process_key_, std::move(p)).first->second;
}

void Aggregate::add_process(const Record &r, size_t column) {
    if ((r.pid == 0 && r.proc.empty()) || r.pid_from == Record::PidFrom::none) {
        ++no_process_;
        return;
    }
    Process *found = process_of(r);
    if (found == nullptr) return;
    Process &p = *found;
    p.counts.add(column);
    if (r.ppid != 0) p.ppid = r.ppid;
    // What was not known at its first event, once known (a process that
    // moves to another cgroup keeps its first).
    if (p.exe.empty() && !r.exe.empty() && text_.take(r.exe.size())) p.exe = r.exe;
    if (p.cgroup.empty() && !r.cgroup.empty() && text_.take(r.cgroup.size())) p.cgroup = r.cgroup;
    if (p.cmdline.empty() && !r.cmdline.empty() && text_.take(cmdline_cost(r.cmdline))) {
        p.cmdline = r.cmdline;
        p.cmdline_cut = r.cmdline_cut;
    }
    if (const auto f = p.files.find(r.file); f != p.files.end()) {
        ++f->second;
    } else if (process_files_ < limits_.process_files && text_.take(cost_of<uint64_t>(r.file.size()))) {
        p.files.emplace(r.file, 1);
        ++process_files_;
    } else {
        ++p.files_past_cap;
    }
}

void Aggregate::add_cgroup(const Record &r, size_t column) {
    if (!r.has_cgroup) return;
    has_cgroups_ = true;
    if (r.cgroup.empty()) {
        ++no_cgroup_;
        return;
    }
    auto it = cgroups_.find(r.cgroup);
    if (it == cgroups_.end()) {
        if (cgroups_.size() >= limits_.cgroups ||
            !text_.take(cost_of<std::pair<std::string, stats::Counts>>(r.cgroup.size()))) {
            ++cgroups_past_cap_;
            return;
        }
        it = cgroups_.emplace(r.cgroup, stats::Counts{}).first;
    }
    it->second.add(column);
}

void Aggregate::add_lifecycle(const Record &r, uint64_t line_no) {
    ++lifecycle_total_;
    if (lifecycle_counts_.count(r.type) != 0 ||
        (lifecycle_counts_.size() < most_lifecycle_types && text_.take(cost_of<uint64_t>(r.type.size()))))
        ++lifecycle_counts_[r.type];
    else
        ++lifecycle_counts_["TRAWLET_(other types)"];
    if (lifecycle_.size() < limits_.lifecycle &&
        text_.take(cost_of<Lifecycle>(r.type.size() + r.detail.size() + r.run.size())))
        lifecycle_.push_back({line_no, r.time_us, r.type, r.detail, r.run});
    if (marked(r.type) && r.time_us) mark({line_no, r.time_us, r.type, r.detail, r.run});
}

// A loss, a start or a stop on the timeline, while the markers' bounds allow.
void Aggregate::mark(Lifecycle m) {
    if (markers_.size() < limits_.markers &&
        text_.take(cost_of<Lifecycle>(m.type.size() + m.detail.size() + m.run.size())))
        markers_.push_back(std::move(m));
    else
        ++markers_past_cap_;
}

uint64_t Aggregate::count_of(const char *type) const {
    const auto it = lifecycle_counts_.find(type);
    return it != lifecycle_counts_.end() ? it->second : 0;
}

}  // namespace report
