// Times as the logs carry them and as the report prints them. A time is
// microseconds since the epoch, UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace report {

// An RFC 3339 time ("2026-12-19T01:02:03.456789Z", or with an offset such as
// "+02:00"); digits past the microseconds are dropped. Empty for anything
// else.
std::optional<int64_t> parse_rfc3339(std::string_view s);
// The monitor's own encoding: seconds shifted left by 20, or-ed with the
// microseconds. Empty when the low part is not below a million.
std::optional<int64_t> decode_shifted(uint64_t v);

// "2026-12-19 01:02:03" (UTC, whole seconds).
std::string format_seconds(int64_t us);
// "01:02:03.456789" (UTC).
std::string format_clock_us(int64_t us);
// "01:02:03" (UTC).
std::string format_clock(int64_t us);
// "1 h 02 min 03 s", "4.2 s".
std::string format_duration(int64_t us);

// Whole seconds since the epoch, rounded down.
inline int64_t seconds_of(int64_t us) { return us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000); }

}  // namespace report
