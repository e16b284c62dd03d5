// The JSON checker the tests use on reports: it must refuse every way a
// writer can go wrong, or a test of hostile names could pass on bad output.
#include <gtest/gtest.h>

#include <string>

#include "json_check.h"

namespace {

using tst::json_error;

TEST(JsonCheck, AcceptsValidTexts) {
    const std::string valid[] = {
        "{}",
        "[]",
        "\"\"",
        "0",
        "-0",
        "1.5e+3",
        "-12.25E-2",
        "10e5",
        "true",
        "false",
        "null",
        " \t\r\n{\"a\" : [1, {\"b\":null}, \"c\"]} \n",
        R"("\" \\ \/ \b \f \n \r \t \u00e9 \u00E9 \ud83d\ude00")",
        "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",  // two, three and four bytes
        "\"\x7f\"",                                       // DEL needs no escape
        "{\"a\":1,\"b\":2,\"A\":3}",
        "{\"filename\":\"/w/a\",\"pid\":12,\"dev\":{\"major\":8,\"minor\":1},\"type\":\"FSE_RENAME\"}",
        std::string(500, '[') + std::string(500, ']'),
    };
    for (const std::string &t : valid) EXPECT_EQ(json_error(t), "") << testing::PrintToString(t);
}

TEST(JsonCheck, RefusesInvalidTexts) {
    const struct {
        std::string text;
        const char *error;
    } cases[] = {
        {"", "byte 0: unexpected end"},
        {"  ", "byte 2: unexpected end"},
        {"{", "byte 1: expected a member name"},
        {"[1,]", "byte 3: expected a value"},
        {"[1 2]", "byte 3: expected ',' or ']'"},
        {"{\"a\":1,}", "byte 7: expected a member name"},
        {"{\"a\" 1}", "byte 5: expected ':'"},
        {"{a:1}", "byte 1: expected a member name"},
        {"{\"a\":1 \"b\":2}", "byte 7: expected ',' or '}'"},
        {"{\"a\":1,\"a\":2}", "byte 7: member name repeated"},
        {"{\"a\":1,\"\\u0061\":2}", "byte 7: member name repeated"},  // the same name once decoded
        {"01", "byte 1: text after the value"},
        {"1.", "byte 2: expected a digit after '.'"},
        {".5", "byte 0: expected a value"},
        {"-", "byte 0: expected a value"},
        {"1e", "byte 2: expected a digit in the exponent"},
        {"+1", "byte 0: expected a value"},
        {"NaN", "byte 0: expected a value"},
        {"tru", "byte 0: unknown literal"},
        {"nul", "byte 0: unknown literal"},
        {"\"abc", "byte 4: unterminated string"},
        {"\"a\x01"
         "b\"",
         "byte 2: control byte in a string"},
        {"\"a\tb\"", "byte 2: control byte in a string"},
        {"\"a\nb\"", "byte 2: control byte in a string"},
        {"\"\\x41\"", "byte 2: unknown escape"},
        {"\"\\'\"", "byte 2: unknown escape"},
        {"\"\\", "byte 2: unknown escape"},
        {"\"\\u12\"", "byte 5: expected four hex digits after \\u"},
        {"\"\\u12g4\"", "byte 5: expected four hex digits after \\u"},
        {"\"\\ud800\"", "byte 7: high surrogate without a low one"},
        {"\"\\ud800\\u0041\"", "byte 13: high surrogate without a low one"},
        {"\"\\udc00\"", "byte 7: low surrogate without a high one"},
        {"\"\x80\"", "byte 1: invalid UTF-8"},  // a lone continuation byte
        {"\"\xff\"", "byte 1: invalid UTF-8"},
        {"\"\xc3\"", "byte 1: invalid UTF-8"},              // cut short
        {"\"\xc0\xaf\"", "byte 1: invalid UTF-8"},          // overlong "/"
        {"\"\xe0\x80\xaf\"", "byte 1: invalid UTF-8"},      // overlong in three bytes
        {"\"\xed\xa0\x80\"", "byte 1: invalid UTF-8"},      // a surrogate
        {"\"\xf4\x90\x80\x80\"", "byte 1: invalid UTF-8"},  // above U+10FFFF
        {"\xef\xbb\xbf{}", "byte 0: expected a value"},     // a byte order mark
        {"{\"\xc3\xa9\":\xc3\xa9}", "byte 6: expected a value"},
        {"{} {}", "byte 3: text after the value"},
        {"[1] x", "byte 4: text after the value"},
        {std::string(600, '['), "byte 512: nested too deep"},
    };
    for (const auto &c : cases) EXPECT_EQ(json_error(c.text), c.error) << testing::PrintToString(c.text);
}

TEST(JsonCheck, AssertionShowsTheText) {
    const testing::AssertionResult r = tst::valid_json("[1,]");
    ASSERT_FALSE(r);
    EXPECT_EQ(std::string(r.message()), "byte 3: expected a value in \"[1,]\"");
    EXPECT_TRUE(tst::valid_json("[1]"));
}

}  // namespace
