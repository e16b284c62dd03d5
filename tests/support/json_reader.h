// The one strict JSON reader of the tests (RFC 8259): one value, optionally
// surrounded by white space, with well-formed UTF-8 (RFC 3629), no raw
// control byte in a string, complete escapes, surrogate escapes only in
// pairs, numbers in the grammar's form and no name twice in one object.
// Reports are outside input made text: they must be valid JSON whatever the
// names in them, so nothing beyond the grammar is let through. Free of
// GoogleTest, so that the fuzz targets read with it too (json_check.h holds
// the assertion for tests).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tst {

// One value read, with what lies beneath it.
struct JsonValue {
    enum class Kind { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    std::string text;               // a string's bytes (escapes decoded); a number's or literal's spelling
    std::vector<JsonValue> items;   // an array's values, or an object's member values
    std::vector<std::string> keys;  // an object's member names, in the order written (items[i] is keys[i]'s)
    size_t begin = 0, end = 0;      // where the value lies in the text read, as [begin, end)

    // The value of the member name of an object; null when there is none.
    const JsonValue *member(std::string_view name) const;
};

// Reads text, which must be one JSON value, into out: "" when it is one, and
// otherwise why not, with the byte offset where it went wrong (out then
// holds what was read up to there).
std::string read_json(std::string_view text, JsonValue &out);
// The same without keeping the value: "" when text is one JSON value.
std::string json_error(std::string_view text);

// A line of the monitor's JSON stream (-J), read as one object: its members
// of string value, decoded, and the others (numbers, the "dev" object, the
// "_raw" byte arrays) by name with their text as written.
struct JsonObject {
    std::map<std::string, std::string> strings;
    std::map<std::string, std::string> others;

    bool has(const std::string &name) const { return strings.count(name) != 0 || others.count(name) != 0; }
    // The string member name, "" when there is none.
    std::string get(const std::string &name) const {
        const auto it = strings.find(name);
        return it == strings.end() ? std::string() : it->second;
    }
};

// The object on line, or nothing when the line is not exactly one object.
std::optional<JsonObject> parse_json_line(std::string_view line);

}  // namespace tst
