// Comparing the names people type with the names of the system's tables.
#pragma once

#include <cctype>
#include <string_view>

namespace kv {

// Whether a and b are the same word, ASCII case ignored.
inline bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace kv
