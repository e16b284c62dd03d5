#include "backend/inotify/directory_places.h"

#include <algorithm>
#include <cstdio>

#include "backend/inotify/history_full.h"
#include "common/path.h"

bool DirectoryPlaces::date(int wd, int node, uint64_t position, bool marked, bool named, std::string &full,
                           std::string *file) const {
    // Through the adoptions above it: the path before the moves a walk got
    // ahead of.
    const bool lost = moves_.date_path(node, full, file, [this](int n) { return detached(n); });
    if (!named) return true;
    // Queued in a directory that left for a place unknown, or that was
    // elsewhere before a move of it no notification told, or before it came
    // back from a place unknown to where a walk found it.
    if (lost || marked || moves_.before_unseen_move(wd) || position < arrived_at(wd)) {
        place_before_away(node, position, full, file);
        return false;
    }
    // A record released late: the renames followed since are undone.
    if (renames_.empty()) return true;
    const bool same = file != nullptr && *file == full;
    const bool known = renames_.date(position, full);
    if (same) *file = full;
    return known;
}

bool DirectoryPlaces::hold(const inotify_event *ie, uint64_t position) {
    if (held_.keep(ie, position)) return true;
    tell_history_full(held_full_, "events in directories that seemed to leave the tree");
    return false;
}

void DirectoryPlaces::renamed(uint64_t position, const std::string &from, const std::string &to,
                              bool waiting) {
    if (holding() || waiting) renames_.add(position, from, to);
}

void DirectoryPlaces::settle(Teller &teller, bool final, int told, bool waiting) {
    if (!away_.empty()) {
        // What the walks that found them left queued comes before their
        // arrival: read it into the backlog to look through.
        stream_.spill(true);
        for (const Away &a : away_) note_left_while_away(a, false);
        away_.clear();
    }
    std::vector<int> gone;
    for (auto it = left_.begin(); it != left_.end();) {
        const bool back = !detached(it->node);
        if (!back && !final) {
            ++it;
            continue;
        }
        if (back) {
            const std::string now = reg_.path(it->node);
            teller.returned(*it, now, !(it->told && it->node == told));
            // What is held back, or waits, names it where it is now.
            renamed(it->position, it->file, now, waiting);
        } else {
            gone.push_back(it->node);
            teller.lost(*it);
        }
        it = left_.erase(it);
    }
    release_held(teller, gone);
    for (const int node : gone)
        if (detached_.erase(node) != 0 && reg_.live(node)) teller.unwatch(node);
}

// What was held back: of a directory back in the tree, released; of one in
// gone, told at its place last known, marked; of one still unsettled, kept.
void DirectoryPlaces::release_held(Teller &teller, const std::vector<int> &gone) {
    if (const size_t dropped = held_.take_dropped())
        fprintf(stderr, "Warning: %zu events in directories that seemed to leave the tree were lost\n",
                dropped);
    if (held_.empty()) return;
    for (const HeldBack::Record &r : held_.take()) {
        const inotify_event *ie = r.event();
        const int top = detached_top(ie->wd);
        if (top == WatchRegistry::none)
            // Before it came where it was found, marked.
            teller.release(r, r.position < arrived_at(ie->wd));
        else if (std::find(gone.begin(), gone.end(), top) != gone.end())
            teller.unknown_place(ie);
        else
            held_.keep(ie, r.position);
    }
    if (held_.empty()) held_full_ = false;
    released_ = true;
}

void DirectoryPlaces::released_done() {
    if (!released_ || !held_.empty()) return;
    released_ = false;
    renames_.clear();
    // The returned directories whose notifications from before their
    // arrival have all been handled.
    const uint64_t handled = moves_.handling();
    std::erase_if(returned_, [handled](const auto &r) { return r.second <= handled; });
    std::erase_if(left_while_away_, [handled](const auto &l) { return l.second.until <= handled; });
}

void DirectoryPlaces::moved_in(uint32_t cookie, int parent, std::string_view name) {
    // Past the bound a moved-from released late is told as moved out as
    // before: its directory is then unwatched, or detached and lost, and
    // what it queued told marked.
    if (moved_in_.size() >= max_moved_in) return;
    moved_in_[cookie] = MovedIn{parent, std::string(name)};
}

bool DirectoryPlaces::take_moved_in(uint32_t cookie, int &parent, std::string &name) {
    const auto it = moved_in_.find(cookie);
    if (it == moved_in_.end()) return false;
    parent = it->second.parent;
    name = std::move(it->second.name);
    moved_in_.erase(it);
    return reg_.live(parent);
}

void DirectoryPlaces::caught_up() {
    // Held back records are all settled at the catch-up: none is to come.
    if (held_.empty()) moved_in_.clear();
}

void DirectoryPlaces::detach(int node, const std::string &path) {
    if (!reg_.live(node)) return;
    reg_.move(node, WatchRegistry::none, path);
    detached_.insert(node);
}

bool DirectoryPlaces::detached(int node) const {
    if (detached_.empty() || node == WatchRegistry::none) return false;
    int top = node;
    for (size_t steps = 0; reg_.parent(top) != WatchRegistry::none && steps <= reg_.size(); ++steps)
        top = reg_.parent(top);
    return detached_.count(top) != 0;
}

int DirectoryPlaces::detached_top(int wd) const {
    if (detached_.empty()) return WatchRegistry::none;
    int top = reg_.node_of(wd);
    if (top == WatchRegistry::none) return WatchRegistry::none;
    for (size_t steps = 0; reg_.parent(top) != WatchRegistry::none && steps <= reg_.size(); ++steps)
        top = reg_.parent(top);
    return detached_.count(top) != 0 ? top : WatchRegistry::none;
}

void DirectoryPlaces::returned(int node, uint64_t position, const std::string &was) {
    if (position == 0) return;
    returned_[node] = position;
    away_.push_back(Away{node, was, position});
    note_left_while_away(away_.back(), true);
}

// A directory beneath top that left it before top arrived where the walk
// found it was never beneath that place: its last place known is the one it
// had before top went away, which the registry gave it until top's records
// are handled. Its leaving is among what top held back, or queued after it
// and before the arrival.
void DirectoryPlaces::note_left_while_away(const Away &a, bool held) {
    const int top = a.top;
    if (!reg_.live(top)) return;
    const std::string now = reg_.path(top);
    auto look = [&](const inotify_event *ie, uint64_t position) {
        if (position >= a.arrival) return false;
        const int node = leaving(ie);
        if (node == WatchRegistry::none || node == top || !reg_.live(node) || !reg_.within(node, top))
            return true;
        const auto [it, fresh] = left_while_away_.try_emplace(node);
        if (fresh) it->second.path = a.was + reg_.path(node).substr(now.size());
        it->second.until = std::max(it->second.until, position);
        return true;
    };
    if (held)
        held_.for_each([&](const HeldBack::Record &r) { return look(r.event(), r.position); });
    else
        stream_.for_each_read(moves_.handling() + 1, look);
}

// The directory a notification tells to leave its place: its own removal or
// move, or its parent's record of either (only that one is held back).
int DirectoryPlaces::leaving(const inotify_event *ie) const {
    if (ie->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) return reg_.node_of(ie->wd);
    if (!(ie->mask & IN_ISDIR) || !(ie->mask & (IN_DELETE | IN_MOVED_FROM))) return WatchRegistry::none;
    const int up = reg_.node_of(ie->wd);
    return up == WatchRegistry::none ? up : reg_.child(up, notification_name(ie));
}

void DirectoryPlaces::place_before_away(int node, uint64_t position, std::string &full,
                                        std::string *file) const {
    if (left_while_away_.empty()) return;
    for (size_t steps = 0; node != WatchRegistry::none && steps <= reg_.size(); ++steps) {
        const auto it = left_while_away_.find(node);
        if (it != left_while_away_.end() && position < it->second.until) {
            const std::string now = reg_.path(node);
            if (!path::is_within(full, now)) return;
            const bool same = file != nullptr && *file == full;
            full.replace(0, now.size(), it->second.path);
            if (same) *file = full;
            return;
        }
        node = reg_.parent(node);
    }
}

uint64_t DirectoryPlaces::arrived_at(int wd) const {
    if (returned_.empty()) return 0;
    // A directory above that came back later than this one did takes this
    // one with it: the latest arrival counts.
    uint64_t latest = 0;
    int node = reg_.node_of(wd);
    for (size_t steps = 0; node != WatchRegistry::none && steps <= reg_.size(); ++steps) {
        // A directory whose moved-from is still to come is at the place of
        // its adoption: what made it unsure comes after that moved-from.
        const auto it = moves_.awaits_moved_from(node) ? returned_.end() : returned_.find(node);
        if (it != returned_.end()) latest = std::max(latest, it->second);
        node = moves_.parent_then(node);
    }
    return latest;
}

void DirectoryPlaces::unsure_until(int node, uint64_t position, const std::string &was) {
    if (position == 0 || !reg_.live(node)) return;
    uint64_t &since = returned_[node];
    since = std::max(since, position);
    // The walk that found it ended long before its moved-from was read.
    note_left_while_away(Away{node, was, position}, false);
}

void DirectoryPlaces::new_registry() {
    moved_in_.clear();
    moves_.clear();
    detached_.clear();
    returned_.clear();
    left_while_away_.clear();
    away_.clear();
    arrival_ = 0;
}

void DirectoryPlaces::clear() {
    left_.clear();
    held_.clear();
    held_full_ = false;
    renames_.clear();
    released_ = false;
    moved_in_.clear();
    new_registry();
}
