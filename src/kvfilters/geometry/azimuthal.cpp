// Azimuthal projections: the equidistant sphere representation and its
// conversions, the equisolid, orthographic and stereographic fisheyes,
// stereographic and Lambert azimuthal equal area panoramas.
#include <cmath>

#include "kvfilters/geometry/projection_detail.h"
#include "kvfilters/geometry/projections.h"

namespace kv {

using detail::beyondAntipode;
using detail::kPi;
using detail::noPoint;
using detail::polarOut;
using detail::radiusOf;

int32_t equirectToEquidistant(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    double lambda, c;
    detail::poleAngles(x, y, d, &lambda, &c);
    // p0, p1 and p2 form a unit vector with p2 along the viewing axis. Its angle from that axis,
    // times d, is the radius in the equidistant image; atan2 covers the full range up to 180
    // degrees.
    const double p0 = std::sin(lambda) * std::sin(c);
    const double p1 = std::cos(c);
    const double p2 = std::cos(lambda) * std::sin(c);
    const double rho = std::sqrt(p0 * p0 + p1 * p1);
    // The factor k divides by rho, so an exact zero needs its own exit.
    if (rho == 0.0) {
        *outX = 0.0;
        *outY = 0.0;
        return 1;
    }
    const double k = std::atan2(rho, p2) * d / rho;
    *outX = p0 * k;
    *outY = p1 * k;
    return 1;
}

int32_t equidistantToEquirect(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    const double r = std::sqrt(x * x + y * y);
    const double rho = r / d;
    // Beyond the antipode the sine would fold the sphere over once more.
    if (beyondAntipode(rho)) return noPoint(outX, outY);
    // Scales x and y so that (s x, s y, cos rho) is a unit vector; 1 / d is the limit at the
    // centre. With d = 100, the point (50, 0) has rho = 0.5 and comes out at x = 50 again, as the
    // horizontal axis is unchanged.
    const double s = rho == 0.0 ? 1.0 / d : std::sin(rho) / r;
    const double bigX = s * x;
    const double c = std::cos(rho);
    *outX = d * std::atan2(bigX, c);
    *outY = d * std::atan(s * y / std::sqrt(c * c + bigX * bigX));
    return 1;
}

int32_t equidistantToRectilinear(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    const double rho = std::sqrt(x * x + y * y) / d;
    double s;
    // Unlike the conversions that report no point, this one returns 1 and keeps the direction:
    // with d = 100, x = 200 becomes 3.2e18.
    if (rho >= kPi / 2.0) {
        s = 1.6e16;  // at or beyond 90 degrees: far outside any image
    } else if (rho == 0.0) {
        s = 1.0;
    } else {
        s = std::tan(rho) / rho;
    }
    *outX = s * x;
    *outY = s * y;
    return 1;
}

int32_t rectilinearToEquidistant(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    const double rho = std::sqrt(x * x + y * y) / d;
    // The arctangent stays below 90 degrees, so the whole plane lands within a radius of pi / 2 *
    // d: with d = 100, x = 100 gives about 78.5. At the centre the ratio tends to 1.
    const double s = rho == 0.0 ? 1.0 : std::atan(rho) / rho;
    *outX = s * x;
    *outY = s * y;
    return 1;
}

int32_t equidistantToCylindrical(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    const double r = std::sqrt(x * x + y * y);
    const double rho = r / d;
    if (beyondAntipode(rho)) return noPoint(outX, outY);
    // Same unit vector as in equidistantToEquirect, but y becomes the tangent of the latitude
    // instead of the latitude itself: with d = 100, (0, 50) gives about 54.6.
    const double s = rho == 0.0 ? 1.0 / d : std::sin(rho) / r;
    const double bigX = s * x;
    const double c = std::cos(rho);
    *outX = d * std::atan2(bigX, c);
    *outY = s * d * y / std::sqrt(c * c + bigX * bigX);
    return 1;
}

int32_t cylindricalToEquidistant(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    const double a = x / d;
    // The direction is kept scaled by d, as (d sin a, y, d cos a). atan2 needs only the ratio of
    // its arguments, so no normalising is required.
    const double bigX = d * std::sin(a);
    const double rho = std::sqrt(bigX * bigX + y * y);
    if (rho == 0.0) {
        *outX = 0.0;
        *outY = 0.0;
        return 1;
    }
    const double k = std::atan2(rho, d * std::cos(a)) * d / rho;
    *outX = bigX * k;
    *outY = y * k;
    return 1;
}

int32_t equisolidToEquidistant(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    // q is the sine of half the angle from the axis, so the full sphere fills a disc of radius 2
    // d. With d = 100, a radius of 100 gives q = 0.5 and a new radius of about 104.7.
    const double q = std::sqrt(x * x + y * y) / (2.0 * d);
    // Written as a negation so that a NaN is turned away too, instead of reaching the arcsine.
    if (!(q <= 1.0)) return noPoint(outX, outY);  // beyond the fisheye's full sphere
    polarOut(x, y, 2.0 * d * std::asin(q), outX, outY);
    return 1;
}

int32_t equidistantToEquisolid(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    const double r = std::sqrt(x * x + y * y);
    // Beyond the antipode the sine would fold back towards the centre.
    if (beyondAntipode(r / d)) return noPoint(outX, outY);
    polarOut(x, y, 2.0 * d * std::sin(r / (2.0 * d)), outX, outY);
    return 1;
}

int32_t orthographicToEquidistant(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    // q is the sine of the whole angle, so the disc of radius d covers 90 degrees: with d = 100
    // its rim moves out to about 157.1.
    const double q = std::sqrt(x * x + y * y) / d;
    if (!(q <= 1.0)) return noPoint(outX, outY);  // beyond the fisheye's hemisphere
    polarOut(x, y, d * std::asin(q), outX, outY);
    return 1;
}

int32_t equidistantToOrthographic(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    const double r = std::sqrt(x * x + y * y);
    // Beyond 90 degrees the sine folds the back hemisphere onto the disc.
    if (!(r <= kPi / 2.0 * d)) return noPoint(outX, outY);
    polarOut(x, y, d * std::sin(r / d), outX, outY);
    return 1;
}

int32_t stereographicToEquidistant(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    // The arctangent stays below 90 degrees, so the new radius cannot pass pi * d and no input
    // radius needs turning away. With d = 100, a radius of 200 gives about 157.1.
    polarOut(x, y, 2.0 * d * std::atan(std::sqrt(x * x + y * y) / (2.0 * d)), outX, outY);
    return 1;
}

int32_t equidistantToStereographic(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    const double r = std::sqrt(x * x + y * y);
    // The antipode lies at infinity; beyond it the tangent changes sign.
    if (!(r < kPi * d)) return noPoint(outX, outY);
    polarOut(x, y, 2.0 * d * std::tan(r / (2.0 * d)), outX, outY);
    return 1;
}

int32_t stereographicToEquirect(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    const double a = x / d;
    const double b = y / d;
    const double rho = std::sqrt(a * a + b * b);
    // c is the angle from the centre, from rho = 2 tan(c / 2).
    const double c = 2.0 * std::atan(rho / 2.0);
    *outX = 0.0;
    // The centre is the direction straight ahead; it has an image like every
    // point around it.
    if (rho <= 1e-10) {
        *outY = 0.0;
        return 1;
    }
    *outY = d * std::asin(std::sin(c) * b / rho);
    // Straight above or below the centre at 90 degrees lies a pole, where the longitude is
    // undefined. With d = 100, (0, 200) leaves x at 0 and y at about 157.1, and returns 0.
    if (std::fabs(std::cos(c)) < 1e-10 && std::fabs(a) < 1e-10) return 0;
    *outX = d * std::atan2(std::sin(c) * a, std::cos(c) * rho);
    return 1;
}

int32_t equirectToStereographic(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    const double lambda = x / d;
    const double phi = y / d;
    // The denominator is 1 plus the cosine of the angle from the centre, so k grows from d at the
    // centre to 2 d at 90 degrees: with d = 100, longitude 90 degrees on the horizon lands at x =
    // 200.
    const double k = 2.0 * d / (std::cos(lambda) * std::cos(phi) + 1.0);
    *outX = k * std::cos(phi) * std::sin(lambda);
    *outY = k * std::sin(phi);
    return 1;
}

int32_t lambertAzimuthalToEquirect(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    const double a = x / d;
    const double b = y / d;
    if (std::fabs(a) > kPi || std::fabs(b) > kPi) return noPoint(outX, outY);
    const double rho = std::hypot(a, b);
    if (rho <= 1e-10) {
        *outX = 0.0;
        *outY = 0.0;
        return 1;
    }
    if (!(rho <= 2.0)) return noPoint(outX, outY);  // outside the disc of the whole sphere
    // Inverts rho = 2 sin(c / 2), which is why rho may not exceed 2. With d = 100, (100, 0) has
    // rho = 1, c of about 1.047 and x of about 104.7.
    const double c = 2.0 * std::asin(rho / 2.0);
    *outY = d * std::asin(std::sin(c) * b / rho);
    *outX = std::fabs(std::cos(c) * rho) <= 1e-10
                ? 0.0
                : d * std::atan2(std::sin(c) * a, std::cos(c) * rho);
    return 1;
}

int32_t equirectToLambertAzimuthal(double x, double y, double* outX, double* outY, void* params) {
    const double d = radiusOf(params);
    const double lambda = x / d;
    const double phi = y / d;
    const double k = std::cos(lambda) * std::cos(phi) + 1.0;
    // k reaches 0 at the antipode, which this projection spreads over the whole rim. One rim point
    // is written and 0 returned, and the division below is avoided.
    if (std::fabs(k) <= 1e-10) {
        *outX = 2.0 * d;
        *outY = 0.0;
        return 0;
    }
    // s is 1 at the centre, where k = 2, and grows to the square root of 2 at 90 degrees: with d =
    // 100 that point lies at a radius of about 141.4.
    const double s = std::sqrt(2.0 / k);
    *outX = d * s * std::cos(phi) * std::sin(lambda);
    *outY = d * s * std::sin(phi);
    return 1;
}

}  // namespace kv
