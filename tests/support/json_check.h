// The assertion that a text is one strict JSON value (see json_reader.h).
// Reports are outside input made text: they must be valid JSON whatever the
// names in them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json_reader.h"

namespace tst {

// For EXPECT_TRUE: the failure names the error and shows the text.
inline ::testing::AssertionResult valid_json(std::string_view text) {
    const std::string why = json_error(text);
    if (why.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << why << " in " << ::testing::PrintToString(std::string(text));
}

}  // namespace tst
