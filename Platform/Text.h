#pragma once
// Small text helpers shared by the platform layer and the code above it.
#include <string_view>

namespace tolva {

// Whether a and b are equal with ASCII letters compared without regard to
// case (header names, host names, cookie attributes).
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace tolva
