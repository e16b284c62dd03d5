// Names of numbered fixture entries: numbered("f", 12) is "f12".
#pragma once

#include <string>
#include <string_view>

namespace tst {

// Built by appending. "f" + std::to_string(n) inserts at the front of the
// temporary, and g++ 12 at -O2 and above warns about that insert's copy
// (-Wrestrict) where nothing can overlap.
inline std::string numbered(std::string_view stem, long long n) {
    std::string name(stem);
    name += std::to_string(n);
    return name;
}

}  // namespace tst
