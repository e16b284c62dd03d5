// The chunked vector: elements keep their place as it grows past chunks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/chunked_vector.h"
#include "numbered.h"

namespace {

TEST(ChunkedVector, ElementsStayWhereTheyAreAcrossChunks) {
    ChunkedVector<std::string, 4> v;
    std::vector<const std::string *> where;
    for (int i = 0; i < 11; ++i) {
        v.emplace_back() = tst::numbered("e", i);
        where.push_back(&v[static_cast<size_t>(i)]);
    }
    ASSERT_EQ(v.size(), 11u);
    for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(&v[i], where[i]) << i;
        EXPECT_EQ(v[i], tst::numbered("e", static_cast<long long>(i)));
    }
    v.clear();
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(v.emplace_back(), "");  // a new chunk: value-initialised
}

}  // namespace
