// The index from watch descriptors to registry nodes, against a plain map:
// lookups, replacements and erasures, with descriptors that share a slot
// and runs that wrap around the table's end.
#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "backend/inotify/wd_index.h"

namespace {

// Every key of the reference is found with its node, every other key of
// [0, limit) is not, and the sizes agree.
void expect_same(const WdIndex &index, const std::unordered_map<int, int> &ref, int limit) {
    ASSERT_EQ(index.size(), ref.size());
    for (int wd = -1; wd < limit; ++wd) {
        const auto it = ref.find(wd);
        ASSERT_EQ(index.find(wd), it == ref.end() ? WdIndex::none : it->second) << "wd " << wd;
    }
    size_t seen = 0;
    index.for_each([&](int wd, int node) {
        ++seen;
        ASSERT_EQ(ref.at(wd), node);
    });
    ASSERT_EQ(seen, ref.size());
}

TEST(WdIndex, EmptyFindsNothing) {
    WdIndex index;
    EXPECT_EQ(index.find(0), WdIndex::none);
    EXPECT_EQ(index.find(-1), WdIndex::none);
    EXPECT_FALSE(index.erase(3));
    EXPECT_EQ(index.size(), 0u);
}

TEST(WdIndex, TryEmplaceKeepsTheFirstAndAssignReplaces) {
    WdIndex index;
    EXPECT_EQ(index.try_emplace(7, 70), 70);
    EXPECT_EQ(index.try_emplace(7, 71), 70);
    EXPECT_EQ(index.find(7), 70);
    index.assign(7, 72);
    EXPECT_EQ(index.find(7), 72);
    index.assign(8, 80);
    EXPECT_EQ(index.find(8), 80);
    EXPECT_EQ(index.size(), 2u);
    index.clear();
    EXPECT_EQ(index.find(7), WdIndex::none);
    EXPECT_EQ(index.size(), 0u);
}

// The table starts with 64 slots: descriptors 64 apart share one, and those
// near 63 run over the end into the first slots. Erasing from the middle of
// such a run must leave every later entry findable.
TEST(WdIndex, ErasureInsideRunsThatShareASlotOrWrap) {
    const struct {
        const char *what;
        std::vector<int> wds;
        std::vector<int> erased;
    } cases[] = {
        {"one slot, the first erased", {5, 69, 133, 197}, {5}},
        {"one slot, the middle erased", {5, 69, 133, 197}, {69}},
        {"two homes interleaved", {5, 6, 69, 70, 133}, {6, 5}},
        {"a run over the end", {62, 63, 126, 127, 190, 0, 1}, {63, 126}},
        {"a run over the end, its start erased", {63, 127, 191, 0}, {63}},
        {"a run over the end, the rest at home past it", {63, 0, 64}, {63}},
    };
    for (const auto &c : cases) {
        WdIndex index;
        std::unordered_map<int, int> ref;
        for (const int wd : c.wds) {
            index.try_emplace(wd, wd * 10);
            ref[wd] = wd * 10;
        }
        for (const int wd : c.erased) {
            EXPECT_TRUE(index.erase(wd)) << c.what;
            ref.erase(wd);
        }
        SCOPED_TRACE(c.what);
        expect_same(index, ref, 256);
    }
}

// One random operation on both, with what each says of it compared.
void random_step(std::mt19937 &rng, WdIndex &index, std::unordered_map<int, int> &ref) {
    const int wd = static_cast<int>(rng() % 40) * 64 + static_cast<int>(rng() % 3);
    const int node = static_cast<int>(rng() % 1000);
    switch (rng() % 4) {
        case 0: EXPECT_EQ(index.try_emplace(wd, node), ref.try_emplace(wd, node).first->second); break;
        case 1:
            index.assign(wd, node);
            ref[wd] = node;
            break;
        default: EXPECT_EQ(index.erase(wd), ref.erase(wd) == 1) << "wd " << wd; break;
    }
}

// Random registrations, replacements and erasures on few descriptors that
// often share slots, through growth of the table.
TEST(WdIndex, AnySequenceAgreesWithAMap) {
    std::mt19937 rng(20261219);
    WdIndex index;
    std::unordered_map<int, int> ref;
    constexpr int limit = 3000;
    for (int step = 0; step < 40000; ++step) {
        SCOPED_TRACE(step);
        random_step(rng, index, ref);
        if (step % 500 == 0) {
            ASSERT_NO_FATAL_FAILURE(expect_same(index, ref, limit));
        }
    }
    expect_same(index, ref, limit);
}

}  // namespace
