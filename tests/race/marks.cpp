/*
 * Replays the workload's log once through a Model and builds two records: for each entry, the
 * moments something reportable happened to it and the directories that held it then; for each
 * directory, the windows of time in which it was adrift. owed() joins the two, asking whether a
 * fitting moment fell in a window of one of its holders. The constructor does the whole replay, so
 * the queries just read finished tables.
 */
#include "marks.h"

#include <algorithm>

namespace race {

namespace {

// These types are matched against an entry's writes, those of create_type() against its starts.
bool write_type(const std::string &type) {
    return type == "FSE_CONTENT_MODIFIED" || type == "FSE_CLOSE_WRITABLE" || type == "FSE_OPEN";
}

bool create_type(const std::string &type) { return type == "FSE_CREATE_FILE" || type == "FSE_CREATE_DIR"; }

// Turns the id-to-path map round, so that holders() can find a directory's id by its path.
std::map<std::string, int> by_path(const std::map<int, std::string> &places) {
    std::map<std::string, int> m;
    for (const auto &[id, path] : places) m[path] = id;
    return m;
}

// The directories that hold path, beneath the three top ones.
std::vector<int> holders(const std::map<std::string, int> &paths, const std::string &path) {
    // The nearest directory comes first. A path without a slash ends the walk and is not included.
    std::vector<int> ids;
    for (std::string up = parent_of(path); up.find('/') != std::string::npos; up = parent_of(up)) {
        const auto it = paths.find(up);
        if (it != paths.end()) ids.push_back(it->second);
    }
    return ids;
}

}  // namespace

MarkOracle::MarkOracle(const std::vector<Logged> &log, bool sees_every_move) { replay(log, sees_every_move); }

void MarkOracle::replay(const std::vector<Logged> &log, bool sees_every_move) {
    Model model;
    // Directories that came into the tree before the last sync are watched:
    // those of the setup (time 0) from the start.
    int settled = 1;
    for (const Logged &l : log) {
        // Done before the sync's own changes are noted. As a window excludes its end, what happens
        // at the sync's time is no longer adrift.
        if (l.op.kind == OpKind::sync && l.time > 0) {
            for (const auto &[id, from] : open_) windows_[id].push_back({from, l.time});
            open_.clear();
        }
        // An operation the model finds invalid changes nothing and leaves no moments.
        if (!model.valid(l.op)) continue;
        // Must come before apply(): it looks up the directory at its old path and judges the
        // parents as they were before the move.
        track_move(model, l, sees_every_move, settled);
        const std::map<int, std::string> before = model.places();
        model.apply(l.op, l.time);
        note_changes(before, model.places(), l);
        if (l.op.kind == OpKind::sync && l.time > 0) settled = l.time;
    }
    // A window no sync or seen move has closed lasts to the end.
    for (const auto &[id, from] : open_) windows_[id].push_back({from, forever});
    open_.clear();
}

void MarkOracle::track_move(const Model &before, const Logged &l, bool sees_every_move, int settled) {
    if (l.op.kind != OpKind::rename) return;
    // Windows belong to directories, so a moved file opens none.
    const Entry *moved = before.find(l.op.path);
    if (moved == nullptr || moved->kind != Kind::dir) return;
    // Told by a pair of notifications, each queued in a directory watched
    // for sure: the monitor knows which directory went where.
    auto watched = [&](const std::string &dir) {
        const Entry *e = before.find(dir);
        return is_under(dir, "root") && e != nullptr && e->arrival < settled;
    };
    // The arrival must be strictly earlier than the last sync: with settled at 50, a parent that
    // came at 40 counts as watched, one that came at 50 does not.
    const bool seen = sees_every_move || (watched(parent_of(l.op.path)) && watched(parent_of(l.op.to)));
    const auto open = open_.find(moved->id);
    // A second unseen move keeps the first start, as the directory has been adrift since then. A
    // seen move with no window open changes nothing.
    if (seen && open != open_.end()) {
        windows_[moved->id].push_back({open->second, l.time});
        open_.erase(open);
    } else if (!seen && open == open_.end()) {
        open_[moved->id] = l.time;
    }
}

// Comparing the places before and after also catches everything beneath a moved directory, whose
// path changes though no operation names it. A departure is noted with the old holders, an arrival
// with the new ones.
void MarkOracle::note_changes(const std::map<int, std::string> &before,
                              const std::map<int, std::string> &after, const Logged &l) {
    const std::map<std::string, int> old_paths = by_path(before);
    const std::map<std::string, int> new_paths = by_path(after);
    for (const auto &[id, path] : before) {
        const auto now = after.find(id);
        if (now != after.end() && now->second == path) continue;
        candidates_[id].ends.push_back({l.time, holders(old_paths, path)});
    }
    for (const auto &[id, path] : after) {
        const auto then = before.find(id);
        if (then != before.end() && then->second == path) continue;
        // A name can belong to several entries over time, so each id is kept, once.
        std::vector<int> &named = ids_[base_name(path)];
        if (std::find(named.begin(), named.end(), id) == named.end()) named.push_back(id);
        candidates_[id].starts.push_back({l.time, holders(new_paths, path)});
    }
    // A create therefore leaves both a start and a write. The entry is looked up after the
    // operation, when a new file has its place.
    const OpKind k = l.op.kind;
    if (k != OpKind::create && k != OpKind::append && k != OpKind::sync) return;
    const auto it = new_paths.find(l.op.path);
    if (it != new_paths.end())
        candidates_[it->second].writes.push_back({l.time, holders(new_paths, l.op.path)});
}

// The start is included and the end is not: a window from 40 to 55 covers 40 to 54.
bool MarkOracle::adrift(int id, int time) const {
    const auto it = windows_.find(id);
    if (it == windows_.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const Window &w) { return w.from <= time && time < w.to; });
}

// One adrift holder at any level is enough, and a moment exactly at until still counts.
bool MarkOracle::any_adrift(const std::vector<Moment> &moments, int until) const {
    return std::any_of(moments.begin(), moments.end(), [&](const Moment &m) {
        return m.time <= until &&
               std::any_of(m.holders.begin(), m.holders.end(), [&](int id) { return adrift(id, m.time); });
    });
}

bool MarkOracle::owed(const std::string &name, const std::string &type, int until) const {
    const auto ids = ids_.find(name);
    if (ids == ids_.end()) return false;
    // A rename, or a type no operation makes alone: any of them.
    const bool other = !write_type(type) && !create_type(type) && type != "FSE_DELETE";
    // So FSE_OPEN looks at writes alone and FSE_DELETE at ends alone, while a type in none of the
    // groups looks at all three.
    const bool writes = other || write_type(type);
    const bool starts = other || create_type(type);
    const bool ends = other || type == "FSE_DELETE";
    // A report is matched by name alone, so any entry that ever had the name can justify it.
    for (const int id : ids->second) {
        const auto c = candidates_.find(id);
        if (c == candidates_.end()) continue;
        if ((writes && any_adrift(c->second.writes, until)) ||
            (starts && any_adrift(c->second.starts, until)) || (ends && any_adrift(c->second.ends, until)))
            return true;
    }
    return false;
}

}  // namespace race
