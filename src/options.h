// The command line: the table of options, the usage text, and the strict
// reading of the values options take.
#pragma once

#include <cstdint>
#include <optional>

#include "trawlet.h"

// Reads the options in order into fm, so that the first one that ends the
// program wins. Yields the exit status when one does; optind is then left
// at the first operand.
std::optional<int> parse_options(int argc, char **argv, FileMonitor &fm);

// The version -v prints.
const char *program_version();

// A whole decimal number in [min, max]: digits only, no sign, no blanks, no
// trailing text. Empty when the text is anything else.
std::optional<int64_t> whole_number(const char *text, int64_t min, int64_t max);

// A size in bytes: a whole number as whole_number reads it, optionally
// followed by K, M, G or T (or k, m, g, t: powers of 1024). Empty when the
// text is anything else, or the size does not fit in 63 bits.
std::optional<uint64_t> size_value(const char *text);

// The range of the values: an alarm of at most a year, and a process id the
// kernel can hand out (its compile-time ceiling; 0 means no filter).
constexpr int64_t max_alarm_seconds = 365LL * 24 * 60 * 60;
constexpr int64_t max_process_id = 4194304;
