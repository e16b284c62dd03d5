// Closes of the monitor's own directory listings, expected per watch. Listing
// a directory makes the kernel queue an open, reads and a close of it, on its
// own watch and on its parent's (as an entry). The open and the reads of a
// directory are never reported; the close is, so the monitor notes each close
// its listings will cause and drops it when it comes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class ExpectedCloses {
public:
    // One more close expected on watch wd: of the watched directory itself
    // when name is empty, else of its entry name. listed_at: the stream's
    // horizon when the listing began.
    void expect(int wd, std::string_view name, uint64_t listed_at = 0);
    // True (and one expectation fewer) when a close of name seen on wd was
    // expected.
    bool take(int wd, std::string_view name);
    // True (and one expectation fewer: that of the oldest listing) when a
    // close of entry name on wd is expected of a listing that began at or
    // before position at.
    bool take_listed_before(int wd, std::string_view name, uint64_t at);
    // True (and one expectation fewer: that of the oldest listing) when a
    // close of some entry was expected on wd.
    bool take_any_entry(int wd);
    // The entry name on wd moved, by a rename at stream position at: a
    // listing that began before it closes the directory under its new name
    // on to_wd (nowhere when to_wd is -1: it left). A listing that began
    // after it opened the directory by the name it had then, and closes it
    // under that name.
    void moved(int wd, std::string_view name, uint64_t at, int to_wd, std::string_view to_name);
    // The watch is gone: nothing more is expected on it.
    void forget(int wd) { by_wd_.erase(wd); }
    // Notifications were lost: what was expected may never come.
    void clear() { by_wd_.clear(); }
    bool empty() const { return by_wd_.empty(); }

private:
    struct Closes {
        unsigned own = 0;
        // Per entry, the horizon of each listing whose close is to come.
        std::vector<std::pair<std::string, std::vector<uint64_t>>> children;
    };
    std::unordered_map<int, Closes> by_wd_;
};
