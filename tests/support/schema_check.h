// Records of --envelope checked against docs/trawlet-event.schema.json by
// Debian's JSON Schema validator (python3-jsonschema), run through
// tests/validate_records.py with Debian's python3: never a shell, never PATH.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run.h"

namespace e2e {

inline std::string source_path(const std::string &rel) { return std::string(TRAWLET_SOURCE_DIR) + "/" + rel; }

inline std::string schema_path() { return source_path("docs/trawlet-event.schema.json"); }

inline std::string python3() { return find_program({"/usr/bin/python3", "/bin/python3"}); }

// Why records cannot be validated on this machine; empty when they can.
inline std::string schema_validator_missing() {
    const std::string python = python3();
    if (python.empty()) return "no /usr/bin/python3 (apt-get install python3)";
    const Outcome o = run_program({python}, {"-c", "import jsonschema"});
    if (o.status != 0) return "no JSON Schema validator for python3 (apt-get install python3-jsonschema)";
    return {};
}

// Every line of every file is a record valid under the schema.
inline ::testing::AssertionResult valid_records(const std::vector<std::string> &files) {
    std::vector<std::string> args{source_path("tests/validate_records.py"), schema_path()};
    args.insert(args.end(), files.begin(), files.end());
    const Outcome o = run_program({python3()}, args, std::chrono::seconds(60));
    if (o.status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "validator status " << o.status << ":\n" << o.out << o.err;
}

}  // namespace e2e
