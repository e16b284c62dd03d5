/*
 * Turns log times into microseconds since the epoch and back into text. Parsing walks one cursor
 * through the string: each helper takes its piece and moves the cursor on, and the first that
 * fails ends the parse. The date then becomes a day count, from which the UTC offset is taken off.
 * Formatting goes the other way, through one split into calendar and clock fields that the date
 * and clock formatters share.
 */
#include "time_text.h"

#include <cstdio>

namespace report {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // The year is taken to begin in March, so January and February belong to the year before and a
    // leap day falls at the year's end.
    y -= m <= 2 ? 1 : 0;
    // Division truncates toward zero, so a negative year is shifted first to round down: -1 gives
    // era -1, not 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day count of 1970-01-01 from 0000-03-01: that date gives era 4 and doe 135080,
    // and 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
    int64_t y;
    unsigned m, d;
};

// The inverse of days_from_civil, through the same 400-year eras of 146097 days and years that
// begin in March.
Civil civil_from_days(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out leap days before dividing: day 1460, the leap day that ends the
    // fourth year, gives 1459 / 365 = 3, where 1460 / 365 would give 4.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// Reads n digits at s[at]; advances at.
std::optional<unsigned> digits(std::string_view s, size_t &at, size_t n) {
    // On failure at stays where it was, since it moves only once all n digits are read.
    if (at + n > s.size()) return std::nullopt;
    unsigned v = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = s[at + i];
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    at += n;
    return v;
}

bool expect(std::string_view s, size_t &at, char c) {
    if (at >= s.size() || s[at] != c) return false;
    ++at;
    return true;
}

// ".456789": the microseconds of a fraction of any length.
int64_t fraction_us(std::string_view s, size_t &at) {
    int64_t us = 0;
    int64_t scale = 100000;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
        us += (s[at] - '0') * scale;
        // After six digits scale is 0, so further digits are consumed but add nothing; ".5" gives
        // 500000.
        scale /= 10;
        ++at;
    }
    return us;
}

// "Z", "+02:00", "-05:30": the offset in seconds east of UTC.
std::optional<int64_t> offset_seconds(std::string_view s, size_t &at) {
    if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
        ++at;
        return 0;
    }
    if (at >= s.size() || (s[at] != '+' && s[at] != '-')) return std::nullopt;
    const int sign = s[at++] == '+' ? 1 : -1;
    const auto h = digits(s, at, 2);
    if (!h || !expect(s, at, ':')) return std::nullopt;
    const auto m = digits(s, at, 2);
    if (!m || *h > 23 || *m > 59) return std::nullopt;
    return sign * static_cast<int64_t>(*h * 3600 + *m * 60);
}

}  // namespace

std::optional<int64_t> parse_rfc3339(std::string_view s) {
    size_t at = 0;
    const auto y = digits(s, at, 4);
    if (!y || !expect(s, at, '-')) return std::nullopt;
    const auto mo = digits(s, at, 2);
    if (!mo || !expect(s, at, '-')) return std::nullopt;
    const auto d = digits(s, at, 2);
    if (!d || at >= s.size() || (s[at] != 'T' && s[at] != 't' && s[at] != ' ')) return std::nullopt;
    ++at;
    const auto h = digits(s, at, 2);
    if (!h || !expect(s, at, ':')) return std::nullopt;
    const auto mi = digits(s, at, 2);
    if (!mi || !expect(s, at, ':')) return std::nullopt;
    const auto sec = digits(s, at, 2);
    if (!sec) return std::nullopt;
    // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
    if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
    int64_t us = 0;
    if (at < s.size() && s[at] == '.') {
        ++at;
        if (at >= s.size() || s[at] < '0' || s[at] > '9') return std::nullopt;
        us = fraction_us(s, at);
    }
    const auto offset = offset_seconds(s, at);
    // The offset is required, and nothing may follow it.
    if (!offset || at != s.size()) return std::nullopt;
    const int64_t days = days_from_civil(*y, *mo, *d);
    // Local time is ahead of UTC by the offset, so it is subtracted: 01:00 at +02:00 is 23:00 UTC
    // the day before.
    const int64_t seconds = days * 86400 + *h * 3600 + *mi * 60 + *sec - *offset;
    return seconds * 1000000 + us;
}

std::optional<int64_t> decode_shifted(uint64_t v) {
    // The low 20 bits can hold up to 1048575, hence the check; 5 << 20 | 250000 decodes to
    // 5250000.
    const uint64_t us = v & 0xfffff;
    if (us >= 1000000) return std::nullopt;
    return static_cast<int64_t>(v >> 20) * 1000000 + static_cast<int64_t>(us);
}

namespace {

struct Split {
    Civil date;
    unsigned h, m, s;
    unsigned us;
};

Split split(int64_t us) {
    const int64_t secs = seconds_of(us);
    // seconds_of rounds down, so the remainder is 0 to 999999 even before 1970: -1 gives second -1
    // and 999999.
    const auto frac = static_cast<unsigned>(us - secs * 1000000);
    int64_t days = secs / 86400;
    int64_t rest = secs % 86400;
    // The remainder of a negative time is negative, so a day is borrowed: second -1 becomes
    // 23:59:59 of day -1.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    return {civil_from_days(days), static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest / 60 % 60),
            static_cast<unsigned>(rest % 60), frac};
}

}  // namespace

std::string format_seconds(int64_t us) {
    const Split t = split(us);
    char buf[64];
    snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(t.date.y), t.date.m,
             t.date.d, t.h, t.m, t.s);
    return buf;
}

std::string format_clock_us(int64_t us) {
    const Split t = split(us);
    char buf[32];
    snprintf(buf, sizeof buf, "%02u:%02u:%02u.%06u", t.h, t.m, t.s, t.us);
    return buf;
}

std::string format_clock(int64_t us) {
    const Split t = split(us);
    char buf[32];
    snprintf(buf, sizeof buf, "%02u:%02u:%02u", t.h, t.m, t.s);
    return buf;
}

std::string format_duration(int64_t us) {
    char buf[64];
    if (us < 60 * 1000000LL) {
        snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(us) / 1e6);
        return buf;
    }
    // Rounded before the form is chosen, so 3599.5 s prints as "1 h 00 min 00 s", not as 60
    // minutes.
    const int64_t s = (us + 500000) / 1000000;
    if (s < 3600) {
        snprintf(buf, sizeof buf, "%lld min %02lld s", static_cast<long long>(s / 60),
                 static_cast<long long>(s % 60));
    } else {
        snprintf(buf, sizeof buf, "%lld h %02lld min %02lld s", static_cast<long long>(s / 3600),
                 static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    }
    return buf;
}

}  // namespace report
