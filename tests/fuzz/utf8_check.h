// UTF-8 as the fuzz properties check it: written apart from the decoder in
// src/escape.cpp (from the bit patterns, then the limits), so that a fault
// of that decoder does not hide in its own check.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace check {

// The code points of s, or nothing when s is not well-formed UTF-8.
inline std::optional<std::vector<char32_t>> code_points(std::string_view s) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < s.size();) {
        const auto lead = static_cast<unsigned char>(s[i]);
        size_t n;
        char32_t cp;
        char32_t least;  // the smallest value n bytes may carry
        if ((lead & 0x80) == 0) {
            n = 1, cp = lead, least = 0;
        } else if ((lead & 0xe0) == 0xc0) {
            n = 2, cp = lead & 0x1f, least = 0x80;
        } else if ((lead & 0xf0) == 0xe0) {
            n = 3, cp = lead & 0x0f, least = 0x800;
        } else if ((lead & 0xf8) == 0xf0) {
            n = 4, cp = lead & 0x07, least = 0x10000;
        } else {
            return std::nullopt;
        }
        if (s.size() - i < n) return std::nullopt;
        for (size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xc0) != 0x80) return std::nullopt;
            cp = cp << 6 | (c & 0x3f);
        }
        if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
        out.push_back(cp);
        i += n;
    }
    return out;
}

inline bool is_utf8(std::string_view s) { return code_points(s).has_value(); }

}  // namespace check
