#include "backend/inotify/directory_places.h"

#include <algorithm>
#include <cstdio>

bool DirectoryPlaces::date(int wd, int node, uint64_t position, bool marked, bool named, std::string &full,
                           std::string *file) const {
    // Through the adoptions above it: the path before the moves a walk got
    // ahead of.
    const bool lost = watcher_.date_path(node, full, file);
    if (!named) return true;
    // Queued in a directory that left for a place unknown, or that was
    // elsewhere before a move of it no notification told, or before it came
    // back from a place unknown to where a walk found it.
    if (lost || marked || watcher_.moves().before_unseen_move(wd) || position < watcher_.arrived_at(wd))
        return false;
    // A record released late: the renames followed since are undone.
    if (renames_.empty()) return true;
    const bool same = file != nullptr && *file == full;
    const bool known = renames_.date(position, full);
    if (same) *file = full;
    return known;
}

void DirectoryPlaces::renamed(uint64_t position, const std::string &from, const std::string &to,
                              bool waiting) {
    if (holding() || waiting) renames_.add(position, from, to);
}

void DirectoryPlaces::settle(Teller &teller, bool final, int told, bool waiting) {
    std::vector<int> gone;
    for (auto it = left_.begin(); it != left_.end();) {
        const bool back = !watcher_.detached(it->node);
        if (!back && !final) {
            ++it;
            continue;
        }
        if (back) {
            const std::string now = watcher_.registry().path(it->node);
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
    for (const int node : gone) watcher_.drop_detached(node);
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
        const int top = watcher_.detached_top(ie->wd);
        if (top == WatchRegistry::none)
            // Before it came where it was found, marked.
            teller.release(r, r.position < watcher_.arrived_at(ie->wd));
        else if (std::find(gone.begin(), gone.end(), top) != gone.end())
            teller.unknown_place(ie);
        else
            held_.keep(ie, r.position);
    }
    released_ = true;
}

void DirectoryPlaces::released_done() {
    if (!released_ || !held_.empty()) return;
    released_ = false;
    renames_.clear();
    watcher_.forget_returned();
}

void DirectoryPlaces::clear() {
    left_.clear();
    held_.clear();
    renames_.clear();
    released_ = false;
}
