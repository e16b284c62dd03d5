#include "backend/inotify/moves_ahead.h"

#include <algorithm>

#include "backend/inotify/history_full.h"
#include "common/path.h"

void MovesAhead::adopted(int node, int old_parent, std::string old_name, uint64_t unsure_until) {
    if (adopted_.size() >= max_entries || ahead_.size() >= max_entries) {
        tell_history_full(full_, "directories found ahead of their moves");
        unkept_ = true;
        return;
    }
    adopted_.push_back(
        Adopted{node, reg_.path(node), old_parent, std::move(old_name), unsure_until, stream_.horizon()});
    ahead_.push_back(Ahead{node, stream_.horizon()});
}

// Every IN_MOVE_SELF a walk counted has been handled by now, and the last
// moves kept are older than anything a walk can still find held back.
void MovesAhead::drop_adoptions() {
    adopted_.clear();
    ahead_.clear();
    self_moved_.clear();
    full_ = false;
    unkept_ = false;
}

int MovesAhead::take(int parent, std::string_view name, uint64_t &unsure_until) {
    unsure_until = 0;
    const auto it = std::find_if(adopted_.begin(), adopted_.end(), [&](const Adopted &a) {
        return a.old_parent == parent && a.old_name == name;
    });
    if (it == adopted_.end()) return WatchRegistry::none;
    const Adopted a = *it;
    adopted_.erase(it);
    // The walk found it where it is after every move up to its horizon: a
    // move after this one that only one half told went by a place the
    // registry never had, and what it queued until then was there.
    unsure_until = std::max(a.unsure_until, last_half_told_move(a.node, a.horizon));
    // Still there, and still the same directory.
    return reg_.path(a.node) == a.path ? a.node : WatchRegistry::none;
}

void MovesAhead::on_its_way(int node, int parent, std::string_view name) {
    if (!reg_.live(node) || !reg_.live(parent)) return;
    if (adopted_.size() >= max_entries) {
        tell_history_full(full_, "directories found ahead of their moves");
        unkept_ = true;
        return;
    }
    adopted_.push_back(Adopted{node, reg_.path(node), parent, std::string(name), 0, stream_.horizon()});
}

uint64_t MovesAhead::last_half_told_move(int node, uint64_t horizon) const {
    uint64_t last = 0;
    bool own = true;       // the next IN_MOVE_SELF of node ends the move being handled
    bool lone_to = false;  // a directory's moved-to with no moved-from of it came right before
    bool astray = false;   // node came, by such a move, to a place the registry never had
    uint32_t from_cookie = 0;
    bool after_from = false;
    stream_.for_each_read(handling_ + 1, [&](const inotify_event *ie, uint64_t position) {
        if (position >= horizon) return false;
        if ((ie->mask & IN_MOVE_SELF) && reg_.node_of(ie->wd) == node) {
            // From there on, every move of it left from a place unknown.
            astray = astray || (!own && lone_to);
            if (astray) last = position;
            own = false;
        }
        const bool dir_move = is_dir_move(ie->mask);
        lone_to = dir_move ? (ie->mask & IN_MOVED_TO) && !(after_from && ie->cookie == from_cookie)
                           : lone_to && after_dir_move(true, *ie);
        after_from = dir_move && (ie->mask & IN_MOVED_FROM);
        if (after_from) from_cookie = ie->cookie;
        return true;
    });
    return last;
}

const MovesAhead::Adopted *MovesAhead::adopted_above(int node) const {
    for (size_t steps = 0; node != WatchRegistry::none && steps <= reg_.size(); ++steps) {
        // The oldest adoption of a directory is the first of its moves still
        // to be read.
        for (const Adopted &a : adopted_)
            if (a.node == node && reg_.live(node)) return &a;
        node = reg_.parent(node);
    }
    return nullptr;
}

bool MovesAhead::path_before(int node, std::string &out, size_t depth, const IsDetached &detached) const {
    const Adopted *a = depth <= adopted_.size() ? adopted_above(node) : nullptr;
    if (a == nullptr) {
        out = reg_.path(node);
        return false;
    }
    // The place it was found in may itself have moved ahead of the stream.
    bool lost = !reg_.live(a->old_parent) || detached(a->old_parent);
    if (reg_.live(a->old_parent))
        lost = path_before(a->old_parent, out, depth + 1, detached) || lost;
    else
        out.clear();
    path::push(out, a->old_name);
    // What lies between the adopted directory and node kept its names.
    const std::string now = reg_.path(a->node);
    out += std::string_view(reg_.path(node)).substr(now.size());
    return lost;
}

bool MovesAhead::date_path(int node, std::string &full, std::string *file, const IsDetached &detached) const {
    if (node == WatchRegistry::none || full.empty()) return false;
    if (full_) return true;
    if (adopted_.empty()) return false;
    const std::string now = reg_.path(node);
    if (!path::is_within(full, now) || adopted_above(node) == nullptr) return false;
    std::string then;
    const bool lost = path_before(node, then, 0, detached);
    const bool same = file != nullptr && *file == full;
    full.replace(0, now.size(), then);
    if (same) *file = full;
    return lost;
}

void MovesAhead::count_unseen_moves(uint64_t from, bool after_move) {
    if (std::all_of(ahead_.begin(), ahead_.end(), [](const Ahead &a) { return a.counted; })) return;
    // Everything queued up to the walks is read now, to be looked at.
    stream_.spill(true);
    stream_.for_each_read(from, [&](const inotify_event *ie, uint64_t position) {
        if ((ie->mask & IN_MOVE_SELF) && !after_move) {
            const int node = reg_.node_of(ie->wd);
            for (Ahead &a : ahead_)
                if (!a.counted && a.node == node && position < a.horizon) ++a.unseen;
        }
        after_move = after_dir_move(after_move, *ie);
        return true;
    });
    for (Ahead &a : ahead_) a.counted = true;
    std::erase_if(ahead_, [](const Ahead &a) { return a.unseen == 0; });
}

void MovesAhead::moved_self(int wd, uint64_t position, bool after_move) {
    const int node = reg_.node_of(wd);
    if (node == WatchRegistry::none) return;
    if (self_moved_.size() < max_entries || self_moved_.count(node) != 0)
        self_moved_[node] = position;
    else
        tell_history_full(full_, "moves of watched directories");
    if (after_move || ahead_.empty()) return;
    for (Ahead &a : ahead_) {
        if (a.node != node || a.unseen == 0 || position >= a.horizon) continue;
        --a.unseen;
        break;
    }
    std::erase_if(ahead_, [](const Ahead &a) { return a.counted && a.unseen == 0; });
}

const MovesAhead::Adopted *MovesAhead::awaited(int node) const {
    const auto it =
        std::find_if(adopted_.begin(), adopted_.end(), [node](const Adopted &a) { return a.node == node; });
    return it == adopted_.end() ? nullptr : &*it;
}

int MovesAhead::parent_then(int node) const {
    const Adopted *a = awaited(node);
    if (a == nullptr) return reg_.parent(node);
    return reg_.live(a->old_parent) ? a->old_parent : WatchRegistry::none;
}

bool MovesAhead::before_unseen_move(int wd) const {
    if (full_) return true;
    if (ahead_.empty()) return false;
    int node = reg_.node_of(wd);
    for (size_t steps = 0; node != WatchRegistry::none && steps <= reg_.size(); ++steps) {
        // Its unseen moves come after its moved-from, when one is awaited (a
        // move out of its watched parent is told there): they leave unknown
        // only what it queues later.
        if (!awaits_moved_from(node))
            for (const Ahead &a : ahead_)
                if (a.node == node && a.unseen > 0) return true;
        node = parent_then(node);
    }
    return false;
}

// While a directory's adoption waits for its moved-from, what it queues is
// dated to the place the registry had it, a place in a watched directory:
// a move away from there is told by that moved-from, so every move no
// rename told came after it, and after what is dated now.

uint64_t MovesAhead::last_move_before_walk(int node) {
    // Everything queued up to the walk is read now, to be looked at.
    stream_.spill(true);
    // A move may have gone unkept: all up to the walk is unsure.
    if (full_) return stream_.horizon();
    const auto seen = self_moved_.find(node);
    uint64_t last = seen == self_moved_.end() ? 0 : seen->second;
    const uint64_t horizon = stream_.horizon();
    // The walk may be made for the directory's moved-to being handled now:
    // the IN_MOVE_SELF that ends that move is told by it, and what came
    // before it is dated by that move, not left to a place unknown.
    bool own_move = false;
    stream_.for_each_read(handling_, [&](const inotify_event *ie, uint64_t position) {
        if (position >= horizon) return false;
        if (position == handling_) {
            own_move = (ie->mask & IN_MOVED_TO) && is_dir_move(ie->mask);
            return true;
        }
        const bool self = (ie->mask & IN_MOVE_SELF) && reg_.node_of(ie->wd) == node;
        if (self && !own_move) last = position;
        own_move = !self && own_move && after_dir_move(own_move, *ie) && !is_dir_move(ie->mask);
        return true;
    });
    return last;
}

void MovesAhead::clear() {
    adopted_.clear();
    ahead_.clear();
    self_moved_.clear();
    handling_ = 0;
    full_ = false;
    unkept_ = false;
}
