// A strict JSON checker (RFC 8259): one value, optionally surrounded by
// white space, with well-formed UTF-8, complete escapes, paired surrogates,
// numbers in the grammar's form and no name twice in one object. Reports
// are outside input made text: they must be valid JSON whatever the names
// in them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tst {

// Why text is not one JSON value, with the byte offset where it went wrong;
// "" when it is.
std::string json_error(std::string_view text);

// For EXPECT_TRUE: the failure names the error and shows the text.
inline ::testing::AssertionResult valid_json(std::string_view text) {
    const std::string why = json_error(text);
    if (why.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << why << " in " << ::testing::PrintToString(std::string(text));
}

}  // namespace tst
