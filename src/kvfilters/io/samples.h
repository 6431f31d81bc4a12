// Samples as image files hold them: the full scale of each sample type, and
// colour stored multiplied by alpha (associated alpha) divided out again.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace kv::io {

// 255, 65535 or 1.0 (float).
template <class T>
constexpr double fullScale() {
    if constexpr (std::is_same_v<T, uint8_t>)
        return 255.0;
    else if constexpr (std::is_same_v<T, uint16_t>)
        return 65535.0;
    else
        return 1.0;
}

// Colour c stored multiplied by alpha a, unassociated: c / a of full scale,
// rounded and clamped for integers; 0 where a is 0.
template <class T>
T unassociated(T c, T a) {
    const double alpha = static_cast<double>(a);
    if (!(alpha > 0.0)) return 0;
    const double v = static_cast<double>(c) * fullScale<T>() / alpha;
    if constexpr (std::is_floating_point_v<T>)
        return static_cast<T>(v);
    else
        return static_cast<T>(std::min(v, fullScale<T>()) + 0.5);
}

}  // namespace kv::io
