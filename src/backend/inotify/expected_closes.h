// Closes of the monitor's own directory listings, expected per watch. Listing
// a directory makes the kernel queue an open, reads and a close of it, on its
// own watch and on its parent's (as an entry). The open and the reads of a
// directory are never reported; the close is, so the monitor notes each close
// its listings will cause and drops it when it comes.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class ExpectedCloses {
public:
    // One more close expected on watch wd: of the watched directory itself
    // when name is empty, else of its entry name.
    void expect(int wd, std::string_view name, unsigned count = 1);
    // True (and one expectation fewer) when a close of name seen on wd was
    // expected.
    bool take(int wd, std::string_view name);
    // The entry name on wd moved: the closes still expected of it come
    // under its new name on to_wd (none when to_wd is -1: it left).
    void moved(int wd, std::string_view name, int to_wd, std::string_view to_name);
    // The watch is gone: nothing more is expected on it.
    void forget(int wd) { by_wd_.erase(wd); }
    // Notifications were lost: what was expected may never come.
    void clear() { by_wd_.clear(); }
    bool empty() const { return by_wd_.empty(); }

private:
    struct Closes {
        unsigned own = 0;
        std::vector<std::pair<std::string, unsigned>> children;
    };
    std::unordered_map<int, Closes> by_wd_;
};
