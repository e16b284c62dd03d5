// The JSON reader the tests use on reports: it must refuse every way a
// writer can go wrong, or a test of hostile names could pass on bad output;
// and what it reads must be what was written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_check.h"
#include "json_reader.h"

namespace {

using tst::json_error;
using tst::JsonValue;

// The verdict of read_json, which keeps what it reads: the same as
// json_error's, which keeps nothing.
std::string read_error(const std::string &text) {
    JsonValue v;
    return tst::read_json(text, v);
}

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
    for (const std::string &t : valid) {
        EXPECT_EQ(json_error(t), "") << testing::PrintToString(t);
        EXPECT_EQ(read_error(t), "") << testing::PrintToString(t);
    }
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
    for (const auto &c : cases) {
        EXPECT_EQ(json_error(c.text), c.error) << testing::PrintToString(c.text);
        EXPECT_EQ(read_error(c.text), c.error) << testing::PrintToString(c.text);
    }
}

TEST(JsonCheck, AssertionShowsTheText) {
    const testing::AssertionResult r = tst::valid_json("[1,]");
    ASSERT_FALSE(r);
    EXPECT_EQ(std::string(r.message()), "byte 3: expected a value in \"[1,]\"");
    EXPECT_TRUE(tst::valid_json("[1]"));
}

// What is kept: kinds, members in their order, strings decoded, the
// spelling of numbers and literals, and where each value lies.
TEST(JsonRead, KeepsWhatWasWritten) {
    const std::string text = R"( {"z":[1,-2.5e3,true,null],"a":"x\u00e9\ud83d\ude00\n","m":{}} )";
    JsonValue v;
    ASSERT_EQ(tst::read_json(text, v), "");
    ASSERT_EQ(v.kind, JsonValue::Kind::object);
    EXPECT_EQ(v.keys, (std::vector<std::string>{"z", "a", "m"}));
    EXPECT_EQ(text.substr(v.begin, v.end - v.begin), text.substr(1, text.size() - 2));

    const JsonValue *z = v.member("z");
    ASSERT_NE(z, nullptr);
    ASSERT_EQ(z->kind, JsonValue::Kind::array);
    ASSERT_EQ(z->items.size(), 4u);
    const JsonValue::Kind kinds[] = {JsonValue::Kind::number, JsonValue::Kind::number,
                                     JsonValue::Kind::boolean, JsonValue::Kind::null};
    const char *spellings[] = {"1", "-2.5e3", "true", "null"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(z->items[i].kind, kinds[i]) << i;
        EXPECT_EQ(z->items[i].text, spellings[i]) << i;
        EXPECT_EQ(text.substr(z->items[i].begin, z->items[i].end - z->items[i].begin), spellings[i]) << i;
    }
    EXPECT_EQ(text.substr(z->begin, z->end - z->begin), "[1,-2.5e3,true,null]");

    const JsonValue *a = v.member("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->kind, JsonValue::Kind::string);
    EXPECT_EQ(a->text, "x\xc3\xa9\xf0\x9f\x98\x80\n");
    const JsonValue *m = v.member("m");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->kind, JsonValue::Kind::object);
    EXPECT_TRUE(m->keys.empty());
    EXPECT_EQ(v.member("missing"), nullptr);
    EXPECT_EQ(z->member("z"), nullptr);  // an array has no members
}

// A line of the JSON stream: its string members decoded, the others as
// written; anything but exactly one object is no line at all.
TEST(JsonRead, StreamLine) {
    const auto o = tst::parse_json_line(
        R"({"filename":"/w/a\"b","pid":12,"dev":{"major":8, "minor":1},"filename_raw":[47,255],"type":"FSE_RENAME"} )");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->get("filename"), "/w/a\"b");
    EXPECT_EQ(o->get("type"), "FSE_RENAME");
    EXPECT_EQ(o->others.at("pid"), "12");
    EXPECT_EQ(o->others.at("dev"), R"({"major":8, "minor":1})");
    EXPECT_EQ(o->others.at("filename_raw"), "[47,255]");
    EXPECT_TRUE(o->has("pid"));
    EXPECT_TRUE(o->has("filename"));
    EXPECT_FALSE(o->has("newfile"));
    EXPECT_EQ(o->get("pid"), "") << "not a string member";

    for (const char *bad : {"", "[]", "\"text\"", "12", "{\"a\":1} {}", "{\"a\":1,\"a\":2}",
                            "{\"a\":\"\x80\"}", "{\"a\":01}", "{\"a\":1"})
        EXPECT_FALSE(tst::parse_json_line(bad)) << testing::PrintToString(std::string(bad));
}

}  // namespace
