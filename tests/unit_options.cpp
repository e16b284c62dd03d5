// Strict reading of the numbers options take.
#include <gtest/gtest.h>

#include "options.h"

namespace {

TEST(WholeNumber, AcceptsOnlyPlainDecimalsInRange) {
    struct Case {
        const char *text;
        std::optional<int64_t> value;
    };
    const Case cases[] = {
        {"1", 1},
        {"007", 7},
        {"31536000", 31536000},
        {"31536001", std::nullopt},  // above the maximum
        {"0", std::nullopt},         // below the minimum
        {"", std::nullopt},
        {"5x", std::nullopt},
        {"x5", std::nullopt},
        {" 5", std::nullopt},
        {"+5", std::nullopt},
        {"-5", std::nullopt},
        {"4294967297", std::nullopt},               // would wrap to 1 in 32 bits
        {"99999999999999999999999", std::nullopt},  // would overflow 64 bits
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(whole_number(c.text, 1, max_alarm_seconds), c.value);
    }
    EXPECT_EQ(whole_number("0", 0, max_process_id), 0);
    EXPECT_EQ(whole_number("4194304", 0, max_process_id), 4194304);
    EXPECT_EQ(whole_number("4194305", 0, max_process_id), std::nullopt);
    EXPECT_EQ(whole_number(nullptr, 0, 1), std::nullopt);
}

}  // namespace
