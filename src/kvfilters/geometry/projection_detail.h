// Small helpers shared by the projection files. Internal: not part of the
// library's public headers.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>

namespace kv::detail {

inline constexpr double kPi = std::numbers::pi;

inline double radiusOf(void* params) {
    return *static_cast<const double*>(params);
}

// Longitude lambda = x/d and the angle c from the upper pole, c = pi/2 - y/d,
// with latitudes beyond a pole folded over it (c back into [0, pi], lambda
// half a turn on).
inline void poleAngles(double x, double y, double d, double* lambda, double* c) {
    *lambda = x / d;
    *c = kPi / 2.0 - y / d;
    if (*c < 0.0) {
        *c = -*c;
        *lambda += kPi;
    }
    if (*c > kPi) {
        *lambda += kPi;
        *c = 2.0 * kPi - *c;
    }
}

// Writes radius r' in the direction of (x, y).
inline void polarOut(double x, double y, double radius, double* outX, double* outY) {
    const double theta = std::atan2(y, x);
    *outX = radius * std::cos(theta);
    *outY = radius * std::sin(theta);
}

// An equidistant radius rho (in units of d) beyond the antipode, where a
// formula periodic in rho would fold the sphere over once more; the rounding
// of a point computed right at the antipode is allowed for. Not-a-number is
// beyond too.
inline bool beyondAntipode(double rho) {
    return !(rho <= kPi * (1.0 + 1e-12));
}

inline int32_t noPoint(double* outX, double* outY) {
    *outX = 0.0;
    *outY = 0.0;
    return 0;
}

}  // namespace kv::detail
