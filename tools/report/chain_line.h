// One line of an --envelope log as the chain's check reads it: the members
// that place it in its run and on the chain. A line longer than the reader
// keeps is read from its beginning, as far as it goes: the members the check
// needs come before the rest of a record, and the chain covers every byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/sha256.h"

namespace report {

struct ChainLine {
    std::string run;      // "run"
    uint64_t seq = 0;     // "seq"
    Sha256Digest prev{};  // "prev"
    std::string type;     // "type"
    std::string chain;    // "chain" (TRAWLET_START's): "sha256", "hmac-sha256", "" when absent
};

// Reads line into out. cut: line is the beginning of a longer one. False,
// with why set, for a line that is not one JSON object holding a string
// "run", a whole number "seq" above 0, a "prev" of 64 lower-case hex digits
// and a string "type", or that is nested deeper than the report reads.
bool parse_chain_line(std::string_view line, bool cut, ChainLine &out, std::string &why);

}  // namespace report
