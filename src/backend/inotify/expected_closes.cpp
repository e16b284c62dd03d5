/*
 * Keeps for each watch a count of closes of the directory itself and, per entry name, the
 * positions of the listings still to close. The two narrower take functions only pick or check an
 * entry, then leave the removal to take. An entry without positions and a watch with nothing left
 * are erased at once, so empty() holds true and min_element gets no empty list.
 */
#include "backend/inotify/expected_closes.h"

#include <algorithm>
#include <string>

namespace {

template <typename Children>
auto find_child(Children &children, std::string_view name) {
    return std::find_if(children.begin(), children.end(), [&](const auto &c) { return c.first == name; });
}

}  // namespace

void ExpectedCloses::expect(int wd, std::string_view name, uint64_t listed_at) {
    // A negative wd is no watch, so no close could come to use up the expectation.
    if (wd < 0) return;
    Closes &c = by_wd_[wd];
    if (name.empty()) {
        ++c.own;
        return;
    }
    const auto it = find_child(c.children, name);
    if (it != c.children.end())
        it->second.push_back(listed_at);
    else
        c.children.emplace_back(std::string(name), std::vector<uint64_t>{listed_at});
}

bool ExpectedCloses::take(int wd, std::string_view name) {
    const auto it = by_wd_.find(wd);
    if (it == by_wd_.end()) return false;
    Closes &c = it->second;
    bool taken = false;
    if (name.empty()) {
        taken = c.own > 0;
        if (taken) --c.own;
    } else {
        const auto child = find_child(c.children, name);
        taken = child != c.children.end();
        if (taken) {
            // The oldest listing's close comes first.
            std::vector<uint64_t> &at = child->second;
            // With listings at 5 and 9, this removes 5 and leaves 9 for the next close of that
            // name.
            at.erase(std::min_element(at.begin(), at.end()));
            if (at.empty()) c.children.erase(child);
        }
    }
    if (c.own == 0 && c.children.empty()) by_wd_.erase(it);
    return taken;
}

bool ExpectedCloses::take_listed_before(int wd, std::string_view name, uint64_t at) {
    const auto it = by_wd_.find(wd);
    if (it == by_wd_.end() || name.empty()) return false;
    const auto child = find_child(it->second.children, name);
    if (child == it->second.children.end()) return false;
    const std::vector<uint64_t> &listed = child->second;
    // With listings at 7 and 9, at 6 takes nothing, while at 7 takes the 7.
    if (*std::min_element(listed.begin(), listed.end()) > at) return false;
    return take(wd, name);
}

bool ExpectedCloses::take_any_entry(int wd) {
    const auto it = by_wd_.find(wd);
    if (it == by_wd_.end() || it->second.children.empty()) return false;
    auto &children = it->second.children;
    const auto oldest = std::min_element(children.begin(), children.end(), [](const auto &a, const auto &b) {
        return *std::min_element(a.second.begin(), a.second.end()) <
               *std::min_element(b.second.begin(), b.second.end());
    });
    // A copy, because take may erase the entry that holds this string.
    const std::string name = oldest->first;
    return take(wd, name);
}

void ExpectedCloses::moved(int wd, std::string_view name, uint64_t at, int to_wd, std::string_view to_name) {
    const auto it = by_wd_.find(wd);
    if (it == by_wd_.end() || name.empty()) return;
    Closes &c = it->second;
    const auto child = find_child(c.children, name);
    if (child == c.children.end()) return;
    std::vector<uint64_t> going;
    std::vector<uint64_t> &listed = child->second;
    for (auto l = listed.begin(); l != listed.end();) {
        // For a rename at 5, a listing at 3 goes along and one at 8 stays under the old name.
        if (*l <= at) {
            going.push_back(*l);
            l = listed.erase(l);
        } else {
            ++l;
        }
    }
    if (listed.empty()) c.children.erase(child);
    if (c.own == 0 && c.children.empty()) by_wd_.erase(it);
    if (to_wd < 0 || to_name.empty()) return;
    // Added only now that it, c and child are done with: expect may insert into the map or this
    // same list and invalidate them.
    for (const uint64_t l : going) expect(to_wd, to_name, l);
}
