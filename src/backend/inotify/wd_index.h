// The index from watch descriptors to registry nodes: a flat table of
// (wd, node) pairs with open addressing and linear probing, 8 bytes a slot
// and no allocation per entry (a node-based hash map takes about 40 bytes
// an entry, for 100,000 watches about 4 MB).
//
// A slot's place is the wd itself, modulo the table's size (a power of two):
// the kernel hands out watch descriptors in increasing order, so the live
// ones fall in distinct slots, and a lookup is one probe. Any other set of
// wds still finds its entries, in more probes. The table holds at most 7/8
// of its slots: it doubles before that. An erased entry is filled by moving
// back those of its run that belong before it (backward shift), so no
// tombstone is left behind to lengthen later lookups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class WdIndex {
public:
    static constexpr int none = -1;

    // The node registered under wd, or none. wd < 0 is never registered.
    int find(int wd) const {
        if (wd < 0 || count_ == 0) return none;
        for (size_t i = home(wd);; i = next(i)) {
            const Slot &s = slots_[i];
            if (s.wd == wd) return s.node;
            if (s.wd < 0) return none;
        }
    }

    // Registers wd under node unless it is registered already. Returns the
    // node wd is registered under: node when it was not before.
    int try_emplace(int wd, int node) {
        if ((count_ + 1) * 8 > slots_.size() * 7) grow();
        size_t i = home(wd);
        for (; slots_[i].wd >= 0; i = next(i))
            if (slots_[i].wd == wd) return slots_[i].node;
        slots_[i] = Slot{wd, node};
        ++count_;
        return node;
    }

    // Registers wd under node, replacing any earlier registration.
    void assign(int wd, int node) {
        const int was = try_emplace(wd, node);
        if (was == node) return;
        for (size_t i = home(wd);; i = next(i))
            if (slots_[i].wd == wd) {
                slots_[i].node = node;
                return;
            }
    }

    // Forgets wd. False when it was not registered.
    bool erase(int wd) {
        if (wd < 0 || count_ == 0) return false;
        size_t i = home(wd);
        for (; slots_[i].wd != wd; i = next(i))
            if (slots_[i].wd < 0) return false;
        // Moves back each later entry of the run that may live at i: one
        // whose home is not cyclically within (i, j].
        for (size_t j = next(i); slots_[j].wd >= 0; j = next(j)) {
            const size_t h = home(slots_[j].wd);
            const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
            if (stays) continue;
            slots_[i] = slots_[j];
            i = j;
        }
        slots_[i] = Slot{};
        --count_;
        return true;
    }

    size_t size() const { return count_; }
    void clear() {
        slots_.clear();
        slots_.shrink_to_fit();
        count_ = 0;
    }

    // Calls f(wd, node) for every entry, in no order.
    template <typename F>
    void for_each(F &&f) const {
        for (const Slot &s : slots_)
            if (s.wd >= 0) f(s.wd, s.node);
    }

private:
    struct Slot {
        int wd = -1;
        int node = none;
    };

    size_t home(int wd) const { return static_cast<size_t>(static_cast<uint32_t>(wd)) & (slots_.size() - 1); }
    size_t next(size_t i) const { return (i + 1) & (slots_.size() - 1); }

    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
        count_ = 0;
        for (const Slot &s : old)
            if (s.wd >= 0) try_emplace(s.wd, s.node);
    }

    std::vector<Slot> slots_;
    size_t count_ = 0;
};
