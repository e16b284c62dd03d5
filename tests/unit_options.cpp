// Strict reading of the numbers options take.
#include <gtest/gtest.h>

#include "options.h"

namespace {

// Runs two option parsers over tables of text and expected result. A refusal is std::nullopt, so
// it can't be mistaken for an accepted 0. whole_number gets its bounds from the caller; size_value
// gets the text alone.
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
        // A failed EXPECT_EQ prints the expression c.text, not the string in it; the trace tells
        // which row failed.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(whole_number(c.text, 1, max_alarm_seconds), c.value);
    }
    // Both bounds are inclusive: 0 passes with a minimum of 0, though the table refuses it with 1.
    EXPECT_EQ(whole_number("0", 0, max_process_id), 0);
    EXPECT_EQ(whole_number("4194304", 0, max_process_id), 4194304);
    EXPECT_EQ(whole_number("4194305", 0, max_process_id), std::nullopt);
    // Null gives no value, not 0, which this range would allow.
    EXPECT_EQ(whole_number(nullptr, 0, 1), std::nullopt);
}

}  // namespace

namespace {

TEST(SizeValue, TakesBytesOrABinarySuffix) {
    struct Case {
        const char *text;
        std::optional<uint64_t> value;
    };
    // The limit applies after scaling: 8388607T is (2^23 - 1) * 2^40, just under 2^63, while
    // 8388608T is exactly 2^63.
    const Case cases[] = {
        {"0", 0},
        {"512", 512},
        {"1K", 1024},
        {"1k", 1024},
        {"64M", 64ULL << 20},
        {"17G", 17ULL << 30},
        {"2T", 2ULL << 40},
        {"8388607T", 8388607ULL << 40},  // the most that fits in 63 bits
        {"8388608T", std::nullopt},
        {"", std::nullopt},
        {"K", std::nullopt},  // no number
        {"1KB", std::nullopt},
        {"1.5G", std::nullopt},
        {"-1", std::nullopt},
        {" 1M", std::nullopt},
        {"1 M", std::nullopt},
        {"1P", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(size_value(c.text), c.value);
    }
    EXPECT_EQ(size_value(nullptr), std::nullopt);
}

}  // namespace
