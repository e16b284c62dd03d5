// A reader for the lines of the monitor's JSON stream (-J): one object per
// line. It checks the whole line is one well-formed JSON object and keeps
// its members of string value; the others (numbers, the "dev" object, the
// "_raw" byte arrays) are checked and remembered by name, with their text.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace race {

struct JsonObject {
    std::map<std::string, std::string> strings;
    std::map<std::string, std::string> others;  // by name, as written

    bool has(const std::string &name) const { return strings.count(name) != 0 || others.count(name) != 0; }
    std::string get(const std::string &name) const {
        const auto it = strings.find(name);
        return it == strings.end() ? std::string() : it->second;
    }
};

// The object on line, or nothing when the line is not exactly one object.
std::optional<JsonObject> parse_json_line(const std::string &line);

}  // namespace race
