// Fuzz target of the bounds put on an expression before regcomp: for any
// bytes, the walk ends within the expression, and what it lets through
// compiles within libFuzzer's limits (-timeout, -rss_limit_mb): an
// expression that takes regcomp gigabytes or seconds is a finding.
#include <regex.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ere_bounds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // regcomp takes a C string: the expression ends at the first NUL.
    std::string expression(reinterpret_cast<const char *>(data), size);
    expression.resize(expression.find('\0') == std::string::npos ? expression.size() : expression.find('\0'));
    if (!ere::refusal(expression).empty()) return 0;
    for (const int flags : {REG_EXTENDED | REG_NOSUB, REG_EXTENDED | REG_NOSUB | REG_ICASE}) {
        regex_t re;
        if (regcomp(&re, expression.c_str(), flags) == 0) regfree(&re);
    }
    return 0;
}
