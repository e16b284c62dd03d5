#include "backend/fanotify/batch_history.h"

#include <sys/fanotify.h>

#include <algorithm>

#include "common/path.h"

void BatchHistory::clear() {
    moves_.clear();
    deleted_.clear();
    now_.clear();
    made_.clear();
    size_ = 0;
}

bool BatchHistory::build(const std::vector<FanRecord> &records, const HandlePaths &live, bool extends) {
    if (!extends) now_.clear();
    const size_t answers = now_.size();
    // Extended, the records built last were asked about then: live has not
    // changed since (no record was handled in between), so asking again
    // would find each of them answered or remembered. Only the new ones are.
    const size_t first = extends ? std::min(size_, records.size()) : 0;
    live_ = &live;
    size_ = records.size();
    bool reshaped = false;
    for (size_t t = first; t < records.size(); ++t) {
        const FanRecord &r = records[t];
        // The ends of a directory's rename or deletion are dated by build
        // below, whatever live remembers.
        const bool reshapes = (r.mask & FAN_ONDIR) && (r.mask & (FAN_RENAME | FAN_DELETE));
        reshaped = reshaped || reshapes;
        ask_now(r.dir, reshapes);
        if (r.mask & FAN_RENAME) ask_now(r.new_dir, reshapes);
        // Where a renamed directory is now checks where its records say it
        // went (see FanotifyMonitor::follow_directories).
        if ((r.mask & (FAN_ONDIR | FAN_RENAME)) == (FAN_ONDIR | FAN_RENAME)) ask_now(r.child, true);
    }
    // Extended by records that neither move nor delete a directory, and with
    // no new answer (a directory made and removed in the batch is placed
    // once one is asked about), the moves, deletions and stand-ins learnt
    // last hold as they are: only those records could change them.
    if (extends && !reshaped && now_.size() == answers) return false;
    made_.clear();
    date_reshapes(records);
    // Directories made and removed within the batch, once placed, may date
    // more of its moves and deletions, which may place more of them: rounds
    // go on while they do, a handful at most.
    constexpr int max_rounds = 8;
    for (int round = 0; round < max_rounds && place_made(records); ++round) date_reshapes(records);
    return now_.size() != answers;
}

void BatchHistory::date_reshapes(const std::vector<FanRecord> &records) {
    moves_.clear();
    deleted_.clear();
    for (size_t t = records.size(); t-- > 0;) {
        const FanRecord &r = records[t];
        if (!(r.mask & FAN_ONDIR) || r.name == ".") continue;
        if ((r.mask & FAN_RENAME) && !r.child.empty()) {
            Move m{t, {}, {}};
            // The old place names no directory in namespace t + 1, but the
            // path of its parent is the same in both.
            if (entry_at(r.dir, r.name, t, m.from) && entry_at(r.new_dir, r.new_name, t + 1, m.to))
                moves_.push_back(std::move(m));
        } else if ((r.mask & FAN_DELETE) && !r.child.empty()) {
            Deleted d{t, {}};
            if (entry_at(r.dir, r.name, t, d.path))
                deleted_.insert_or_assign(std::string(r.child), std::move(d));
        }
    }
}

bool BatchHistory::place_made(const std::vector<FanRecord> &records) {
    constexpr uint64_t made_and_removed = FAN_ONDIR | FAN_CREATE | FAN_DELETE;
    bool changed = false;
    for (size_t t = 0; t < records.size(); ++t) {
        const FanRecord &r = records[t];
        if ((r.mask & made_and_removed) != made_and_removed || r.child.empty() || r.name == ".") continue;
        // Only a directory that the batch names as one, and that the kernel
        // could not find, needs a stand-in.
        const auto asked = now_.find(r.child);
        if (asked == now_.end() || !asked->second.path.empty()) continue;
        std::string p;
        if (!entry_at(r.dir, r.name, t, p)) continue;
        forward(p, t);
        const auto it = made_.find(r.child);
        if (it == made_.end()) {
            made_.emplace(std::string(r.child), std::move(p));
            changed = true;
        } else if (it->second != p) {
            it->second = std::move(p);
            changed = true;
        }
    }
    return changed;
}

void BatchHistory::forward(std::string &p, size_t from) const {
    // Earliest first (moves_ is by at, descending).
    for (auto m = moves_.rbegin(); m != moves_.rend(); ++m) {
        if (m->at <= from) continue;
        if (path::is_within(p, m->from)) p.replace(0, m->from.size(), m->to);
    }
}

bool BatchHistory::entry_at(std::string_view dir_key, std::string_view name, size_t at,
                            std::string &out) const {
    if (!resolve_at(dir_key, at, out)) return false;
    path::push(out, name);
    return true;
}

void BatchHistory::ask_now(std::string_view key, bool always) {
    if (key.empty() || live_ == nullptr) return;
    if ((!always && live_->find(key) != nullptr) || now_.contains(key)) return;
    std::string p;
    if (!live_->resolve_live(key, p)) p.clear();
    now_.emplace(std::string(key), Answer{std::move(p), size_});
}

bool BatchHistory::resolve_now(std::string_view key, std::string &out) const {
    if (const auto it = now_.find(key); it != now_.end()) {
        out = it->second.path;
        if (!out.empty()) return true;
        const auto made = made_.find(key);
        if (made == made_.end()) return false;
        out = made->second;
        return true;
    }
    return live_ != nullptr && live_->resolve_live(key, out);
}

const std::string *BatchHistory::answer(std::string_view key) const {
    const auto it = now_.find(key);
    return it == now_.end() || it->second.path.empty() ? nullptr : &it->second.path;
}

bool BatchHistory::placed_after(std::string_view key, size_t at, std::string &out) const {
    const auto it = now_.find(key);
    return it != now_.end() && it->second.records > at && resolve_at(key, at + 1, out);
}

bool BatchHistory::resolve_at(std::string_view key, size_t at, std::string &out) const {
    if (resolve_now(key, out)) {
        rewind(out, size_, at);
        return true;
    }
    const auto it = deleted_.find(key);
    if (it == deleted_.end() || it->second.at < at) return false;
    out = it->second.path;
    rewind(out, it->second.at, at);
    return true;
}

void BatchHistory::rewind(std::string &p, size_t from, size_t to) const {
    // Latest first: each move's paths hold in the namespace just after it.
    for (const Move &m : moves_) {
        if (m.at >= from || m.at < to) continue;
        if (path::is_within(p, m.to)) p.replace(0, m.to.size(), m.from);
    }
}
