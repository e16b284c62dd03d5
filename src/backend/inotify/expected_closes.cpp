#include "backend/inotify/expected_closes.h"

#include <algorithm>

void ExpectedCloses::expect(int wd, std::string_view name, unsigned count) {
    if (wd < 0 || count == 0) return;
    Closes &c = by_wd_[wd];
    if (name.empty()) {
        c.own += count;
        return;
    }
    const auto it = std::find_if(c.children.begin(), c.children.end(),
                                 [&](const auto &child) { return child.first == name; });
    if (it != c.children.end())
        it->second += count;
    else
        c.children.emplace_back(std::string(name), count);
}

void ExpectedCloses::moved(int wd, std::string_view name, int to_wd, std::string_view to_name) {
    const auto it = by_wd_.find(wd);
    if (it == by_wd_.end() || name.empty()) return;
    Closes &c = it->second;
    const auto child = std::find_if(c.children.begin(), c.children.end(),
                                    [&](const auto &entry) { return entry.first == name; });
    if (child == c.children.end()) return;
    const unsigned count = child->second;
    c.children.erase(child);
    if (c.own == 0 && c.children.empty()) by_wd_.erase(it);
    if (to_wd >= 0 && !to_name.empty()) expect(to_wd, to_name, count);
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
        const auto child = std::find_if(c.children.begin(), c.children.end(),
                                        [&](const auto &entry) { return entry.first == name; });
        taken = child != c.children.end();
        if (taken && --child->second == 0) c.children.erase(child);
    }
    if (c.own == 0 && c.children.empty()) by_wd_.erase(it);
    return taken;
}
