// Reading the records of an --envelope stream in end-to-end tests: the
// members the checks need, taken from each line by pattern (the lines are
// checked as JSON, and against the schema, apart).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run.h"

namespace e2e {

struct Record {
    std::string line;
    std::string type;
    long long seq = -1;

    // The text of a string member (its escapes as written), or of a number
    // member; "" when missing. Read by hand, not by a regular expression:
    // tests read tens of thousands of records, also under the sanitizers.
    std::string text(const std::string &key) const {
        const std::string k = "\"" + key + "\":";
        size_t at = line.find(k);
        while (at != std::string::npos && at > 0 && line[at - 1] != '{' && line[at - 1] != ',')
            at = line.find(k, at + 1);
        if (at == std::string::npos) return {};
        size_t v = at + k.size(), end = v;
        if (v < line.size() && line[v] == '"') {
            for (end = v + 1; end < line.size() && line[end] != '"'; ++end)
                if (line[end] == '\\') ++end;
            return end < line.size() ? line.substr(v + 1, end - v - 1) : std::string();
        }
        if (end < line.size() && line[end] == '-') ++end;
        while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
        return end > v && line[end - 1] != '-' ? line.substr(v, end - v) : std::string();
    }
    bool has(const std::string &key) const { return line.find("\"" + key + "\":") != std::string::npos; }
};

inline std::vector<Record> records(const std::string &out) {
    std::vector<Record> all;
    for (const std::string &l : lines(out)) {
        Record r{l, {}, -1};
        r.type = r.text("type");
        const std::string seq = r.text("seq");
        if (!seq.empty()) r.seq = std::stoll(seq);
        all.push_back(std::move(r));
    }
    return all;
}

// The records number 1, 2, 3 ... in order, all of one run and host, and the
// stream begins with TRAWLET_START and ends with TRAWLET_STOP.
inline ::testing::AssertionResult one_run_without_gaps(const std::vector<Record> &all) {
    if (all.empty()) return ::testing::AssertionFailure() << "no record";
    for (size_t i = 0; i < all.size(); ++i) {
        const Record &r = all[i];
        if (r.seq != static_cast<long long>(i + 1))
            return ::testing::AssertionFailure()
                   << "record " << i + 1 << " has seq " << r.seq << ": " << r.line;
        if (r.text("run") != all[0].text("run") || r.text("host") != all[0].text("host") ||
            r.text("v") != "3")
            return ::testing::AssertionFailure() << "another run, host or version: " << r.line;
    }
    if (all.front().type != "TRAWLET_START" || all.back().type != "TRAWLET_STOP")
        return ::testing::AssertionFailure()
               << "begins with " << all.front().type << ", ends with " << all.back().type;
    return ::testing::AssertionSuccess();
}

// The first record of type, or null.
inline const Record *first_of(const std::vector<Record> &all, const std::string &type) {
    for (const Record &r : all)
        if (r.type == type) return &r;
    return nullptr;
}

}  // namespace e2e
