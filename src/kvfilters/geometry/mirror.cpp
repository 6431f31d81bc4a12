// Convex mirror and vertical fisheye conversions of the remap tool, and the
// picture of a convex mirror as an image of the stack builders.
#include <cmath>

#include "kvfilters/geometry/projection_detail.h"
#include "kvfilters/geometry/projections.h"

namespace kv {

using detail::kPi;
using detail::noPoint;
using detail::polarOut;

// The distance from the centre, as a fraction q of the disc radius p1, is the sine of half the
// angle from the axis. The rim q = 1 therefore gives 2 * distance * pi/2 = pi * distance, and the
// centre gives 0.
int32_t mirrorToEquidistant(double x, double y, double* outX, double* outY, void* params) {
    const auto* p = static_cast<const RadiusPair*>(params);
    const double q = std::sqrt(x * x + y * y) / p->p1;
    // Written as a negated test so that a not-a-number q is refused too; asin is undefined above
    // 1.
    if (!(q <= 1.0)) return noPoint(outX, outY);  // outside the mirror's disc
    polarOut(x, y, 2.0 * p->distance * std::asin(q), outX, outY);
    return 1;
}

int32_t equirectToMirror(double x, double y, double* outX, double* outY, void* params) {
    const auto* p = static_cast<const RadiusTriple*>(params);
    const double q = p->distance * kPi / 2.0;
    const double a = x / q;
    // The row sets the radius: y = -p2 gives e = 0, the mirror's centre, and y + p2 = -pi * q
    // gives sin(pi/2), the rim at p1.
    const double e = p->p1 * std::sin(-(y + p->p2) / (2.0 * q));
    *outX = -e * std::cos(a);
    *outY = e * std::sin(a);
    return 1;
}

int32_t cylindricalToMirror(double x, double y, double* outX, double* outY, void* params) {
    const auto* p = static_cast<const RadiusPair*>(params);
    const double q = p->distance * kPi / 2.0;
    const double a = -x / q;
    // atan keeps t between 0 and pi/2 for a finite y, so e stays within the mirror's radius; y = 0
    // gives t = pi/4 and e = 0.707 * p1.
    const double t = (std::atan(y / q) + kPi / 2.0) / 2.0;
    const double e = p->p1 * std::sin(t);
    *outX = e * std::cos(a);
    *outY = e * std::sin(a);
    return 1;
}

int32_t fisheyeVerticalToMirror(double x, double y, double* outX, double* outY, void* params) {
    const auto* p = static_cast<const RadiusPair*>(params);
    const double r = std::sqrt(x * x + y * y);
    // Beyond the opposite pole the sine would fold back into the mirror.
    if (detail::beyondAntipode(r / p->distance)) return noPoint(outX, outY);
    // Half the polar angle goes into the sine, so r = pi * distance reaches the rim p1. At r = 0
    // the angle theta does not matter because e is 0.
    const double e = p->p1 * std::sin(r / (2.0 * p->distance));
    const double theta = std::atan2(y, x);
    *outX = -e * std::cos(theta);
    *outY = e * std::sin(theta);
    return 1;
}

int32_t cylindricalToFisheyeVertical(double x, double y, double* outX, double* outY, void* params) {
    const double d = detail::radiusOf(params);
    const double q = d * kPi / 2.0;
    const double a = -x / q;
    // The angle from the pole: y = 0 gives pi/2 and thus the radius d * pi/2, while very large
    // positive y approaches pi * d.
    const double t = std::atan(y / q) + kPi / 2.0;
    *outX = d * t * std::cos(a);
    *outY = d * t * std::sin(a);
    return 1;
}

int32_t equirectToFisheyeVertical(double x, double y, double* outX, double* outY, void* params) {
    const auto* p = static_cast<const RadiusPair*>(params);
    const double a = -x / (p->distance * kPi / 2.0);
    const double rho = (y + p->p1) / (-kPi / 2.0);
    *outX = rho * std::cos(a);
    *outY = rho * std::sin(a);
    return 1;
}

// Negating x puts longitude 0 on the negative x axis; the jump between -pi and pi lies along the
// positive one. The centre lands on row -p1.
int32_t fisheyeVerticalToEquirect(double x, double y, double* outX, double* outY, void* params) {
    const auto* p = static_cast<const RadiusPair*>(params);
    *outX = p->distance * std::atan2(y, -x);
    *outY = std::sqrt(x * x + y * y) - p->p1;
    return 1;
}

int32_t convexMirrorToEquidistant(double x, double y, double* outX, double* outY, void* params) {
    const double d = detail::radiusOf(params);
    // Here the disc's radius is fixed at 2 * d instead of being a parameter.
    const double q = std::sqrt(x * x + y * y) / (2.0 * d);
    if (!(q <= 1.0)) return noPoint(outX, outY);  // outside the mirror's disc
    polarOut(-x, y, 2.0 * d * std::asin(q), outX, outY);
    return 1;
}

int32_t equidistantToConvexMirror(double x, double y, double* outX, double* outY, void* params) {
    const double d = detail::radiusOf(params);
    const double r = std::sqrt(x * x + y * y);
    if (detail::beyondAntipode(r / d)) return noPoint(outX, outY);
    // Undoes convexMirrorToEquidistant, including its flip of x: a mirror radius d becomes 2 * d *
    // asin(0.5) = 1.047 * d there, and 2 * d * sin(0.5236) = d here.
    polarOut(-x, y, 2.0 * d * std::sin(r / (2.0 * d)), outX, outY);
    return 1;
}

}  // namespace kv
