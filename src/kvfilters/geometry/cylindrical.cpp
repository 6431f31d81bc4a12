// Equirectangular, rectilinear and cylindrical conversions, and the
// cylindrical map projections (Mercator, transverse Mercator, Lambert
// cylindrical equal area, Miller, architectural).
#include <cmath>

#include "kvfilters/geometry/projection_detail.h"
#include "kvfilters/geometry/projections.h"

namespace kv {

namespace {

using detail::kPi;
using detail::radiusOf;

// Latitude phi in radians to map height in radius units. The factor 0.4 keeps the tangent's
// argument short of pi/2 at the poles, so the map ends at a finite height: phi = 90 degrees gives
// ln(tan(81 degrees)) / 0.8, about 2.303.
double millerForward(double phi) {
    return std::log(std::tan(0.4 * phi + kPi / 4.0)) / 0.8;
}
// Takes any b without a range check; beyond about 2.303 the latitude passes 90 degrees,
// approaching 112.5.
double millerInverse(double b) {
    return 1.25 * std::atan(std::sinh(b * 4.0 / 5.0));
}

}  // namespace

int32_t rectilinearToEquirect(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    *outX = d * std::atan2(x, d);
    *outY = d * std::atan2(y, std::sqrt(d * d + x * x));
    return 1;
}

// The outputs are written even when the result is 0, because the tangent also gives a value for
// directions behind the plane.
int32_t equirectToRectilinear(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    double lambda, c;
    detail::poleAngles(x, y, d, &lambda, &c);
    *outX = d * std::tan(lambda);
    *outY = d / (std::tan(c) * std::cos(lambda));
    while (lambda <= -kPi) lambda += 2.0 * kPi;
    while (lambda > kPi) lambda -= 2.0 * kPi;
    // Lambda has just been wrapped into (-pi, pi], so one comparison decides whether the direction
    // is in front: 300 degrees becomes -60 and passes, 200 becomes -160 and fails.
    return (lambda >= -kPi / 2.0 && lambda <= kPi / 2.0) ? 1 : 0;
}

int32_t cylindricalToEquirect(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    *outX = x;
    *outY = d * std::atan(y / d);
    return 1;
}

int32_t equirectToCylindrical(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    *outX = x;
    *outY = d * std::tan(y / d);
    return 1;
}

// At azimuth x/d the ray to the flat plane is 1/cos(x/d) times as long as the cylinder's radius,
// so y grows by that factor; at 60 degrees it doubles.
int32_t cylindricalToRectilinear(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    *outX = d * std::tan(x / d);
    *outY = y / std::cos(x / d);
    return 1;
}

int32_t rectilinearToCylindrical(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    const double t = std::atan(x / d);
    *outX = d * t;
    *outY = y * std::cos(t);
    return 1;
}

int32_t mercatorToEquirect(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    *outX = x;
    *outY = d * std::atan(std::sinh(y / d));
    return 1;
}

// The logarithm equals asinh(tan(phi)), which undoes the atan(sinh()) of mercatorToEquirect. Phi =
// 45 degrees gives about 0.881*d, and the height grows without bound towards the poles.
int32_t equirectToMercator(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    const double phi = y / d;
    *outX = x;
    *outY = d * std::log(1.0 / std::cos(phi) + std::tan(phi));
    return 1;
}

int32_t transverseMercatorToEquirect(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    const double a = x / d;
    const double b = y / d;
    // One turn of b covers the sphere, so larger values would repeat it. Between 90 and 180
    // degrees the cosine is negative and atan2 moves the point to the far side: a = 0, b = 120
    // degrees gives longitude 180, latitude 60.
    if (std::fabs(b) > kPi) return detail::noPoint(outX, outY);
    *outX = d * std::atan2(std::sinh(a), std::cos(b));
    *outY = d * std::asin(std::sin(b) / std::cosh(a));
    return 1;
}

int32_t equirectToTransverseMercator(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    const double lambda = x / d;
    const double phi = y / d;
    *outX = d * atanhClamped(std::sin(lambda) * std::cos(phi));
    *outY = d * std::atan2(std::tan(phi), std::cos(lambda));
    // Both outputs are already written when an infinite outX turns the result into 0.
    return std::isinf(*outX) ? 0 : 1;
}

int32_t lambertCylindricalToEquirect(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    const double b = y / d;
    // Beyond the map's top and bottom edges the arc sine has no value.
    if (!(std::fabs(b) <= 1.0)) return detail::noPoint(outX, outY);
    *outX = x;
    *outY = d * std::asin(b);
    return 1;
}

int32_t equirectToLambertCylindrical(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    *outX = x;
    *outY = d * std::sin(y / d);
    return 1;
}

int32_t millerToEquirect(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    *outX = x;
    *outY = d * millerInverse(y / d);
    return 1;
}

int32_t equirectToMiller(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    *outX = x;
    *outY = d * millerForward(y / d);
    return 1;
}

// Negative y, the upper half, follows Miller and the rest Lambert. Both curves pass through zero
// with slope 1 there, so the halves join without a kink.
int32_t architecturalToEquirect(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    if (y / d < 0.0) {
        *outX = x;
        *outY = d * millerInverse(y / d);
        return 1;
    }
    // Only this half has an edge: y > d is rejected by the Lambert function.
    return lambertCylindricalToEquirect(x, y, outX, outY, params);
}

// Uses the same split by sign as the inverse. The halves differ in height: phi = -90 degrees gives
// about -2.303*d, phi = +90 degrees gives d.
int32_t equirectToArchitectural(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    const double phi = y / d;
    *outX = x;
    *outY = phi < 0.0 ? d * millerForward(phi) : d * std::sin(phi);
    return 1;
}

}  // namespace kv
