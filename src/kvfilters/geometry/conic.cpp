// Albers conical equal area (projection 17) with its cached set-up.
#include <cmath>

#include "kvfilters/core/services.h"
#include "kvfilters/geometry/projection_detail.h"
#include "kvfilters/geometry/projections.h"

namespace kv {

namespace {

using detail::kPi;
using detail::noPoint;

// Positions of the cached values in precomputedValue.
enum AlbersValue {
    kPhi1 = 0,
    kPhi2 = 1,
    kReferenceLatitude = 2,
    kN = 3,
    kC = 4,
    // Distance of latitude 0 from the cone's apex, for a sphere of radius 1.
    kRho0 = 5,
    // Vertical shift that centres the map, also for a sphere of radius 1.
    kOffset = 6,
    kNSquared = 7,
    kTwoN = 8,
    kTwoNAgain = 9,
};

}  // namespace

// Completes the two standard parallels and fills the cache on the first call. Both conversions and
// albersHalfWidth call it before reading precomputedValue.
int32_t prepareAlbers(ImageRecord* pano) {
    if (pano->formatParamCount == 1) {
        pano->formatParamCount = 2;
        pano->formatParam[1] = pano->formatParam[0];
    } else if (pano->formatParamCount == 0) {
        pano->formatParamCount = 2;
        pano->formatParam[0] = 0.0;
        pano->formatParam[1] = -60.0;
    }
    // A count other than 0 ends the work here, so parallels changed later have no effect until the
    // count is set back to 0. A negative count reports failure.
    if (pano->precomputedCount != 0) return pano->precomputedCount > 0 ? 1 : 0;

    pano->precomputedCount = 10;
    // Latitudes grow downwards here, so the northern parallels are negative.
    const double phi1 = -pano->formatParam[0] * kPi / 180.0;
    const double phi2 = -pano->formatParam[1] * kPi / 180.0;
    const double s1 = std::sin(phi1);
    const double s2 = std::sin(phi2);
    // The default parallels 0 and -60 give s1 = 0 and s2 = 0.866, hence n = 0.433, c = 1 and rho0
    // = 2.309.
    const double n = (s1 + s2) / 2.0;
    const double c = 1.0 + s1 * s2;
    const double rootC = c <= 0.0 ? 0.0 : std::sqrt(c);
    // n is 0 when the parallels mirror each other about the equator. The apex is then infinitely
    // far away, and a huge finite number stands for that distance.
    const double rho0 = n == 0.0 ? 1.7e308 : rootC / n;

    // Centre the map vertically over the corners and middles of its outline.
    bool found = false;
    double least = 0.0, greatest = 0.0;
    const double latitudes[3] = {-kPi / 2.0, 0.0, kPi / 2.0};
    const double longitudes[3] = {-kPi, 0.0, kPi};
    for (double phi : latitudes) {
        for (double lambda : longitudes) {
            const double w = c - 2.0 * n * std::sin(phi);
            // Skips samples without a real radius. With n = 0 none is left, found stays false and
            // the offset is 0.
            if (!(c >= 0.0 && w >= 0.0 && n != 0.0)) continue;
            // Same height as in equirectToAlbers, before the offset and for radius 1. The default
            // parallels give heights from -0.845 to 2.133 and so an offset of 0.644.
            const double yy = (std::sqrt(c) - std::cos(n * lambda) * std::sqrt(w)) / n;
            if (!found || yy < least) least = yy;
            if (!found || yy > greatest) greatest = yy;
            found = true;
        }
    }
    const double offset = found ? least + (greatest - least) / 2.0 : 0.0;

    double* v = pano->precomputedValue;
    v[kPhi1] = phi1;
    v[kPhi2] = phi2;
    v[kReferenceLatitude] = 0.0;
    v[kN] = n;
    v[kC] = c;
    v[kRho0] = rho0;
    v[kOffset] = offset;
    v[kNSquared] = n * n;
    v[kTwoN] = 2.0 * n;
    v[kTwoNAgain] = 2.0 * n;
    return 1;
}

int32_t equirectToAlbers(double x, double y, double* outX, double* outY, void* params) {
    auto* tp = static_cast<TransformParams*>(params);
    if (!prepareAlbers(tp->pano)) return 0;
    const double* v = tp->pano->precomputedValue;
    const double d = tp->distance;
    double lambda = x / d;
    // One turn is enough for longitudes up to 540 degrees either way; 200 degrees becomes -160.
    if (lambda > kPi) lambda -= 2.0 * kPi;
    if (lambda < -kPi) lambda += 2.0 * kPi;
    const double t = v[kN] * lambda;
    // rho takes the sign of n. A negative root argument gives not-a-number, which the test after
    // the outputs catches.
    const double rho = std::sqrt(v[kC] - v[kTwoN] * std::sin(y / d)) / v[kN];
    *outX = d * rho * std::sin(t);
    *outY = d * (v[kRho0] - rho * std::cos(t) - v[kOffset]);
    if (std::isnan(*outX) || std::isnan(*outY)) return noPoint(outX, outY);
    return 1;
}

int32_t albersToEquirect(double x, double y, double* outX, double* outY, void* params) {
    auto* tp = static_cast<TransformParams*>(params);
    if (!prepareAlbers(tp->pano)) return noPoint(outX, outY);
    const double* v = tp->pano->precomputedValue;
    const double d = tp->distance;
    const double n = v[kN];
    const double u = x / d;
    const double q = v[kRho0] - (y / d + v[kOffset]);
    const double rhoSquared = q * q + u * u;
    // With a negative n the radius is negative too, so both atan2 arguments are flipped to recover
    // the angle that equirectToAlbers used.
    const double g = n < 0.0 ? -1.0 : 1.0;
    const double lambda = std::atan2(g * u, g * q) / n;
    // The map is a fan that fills only part of the circle. With n = 0.433 a polar angle of 90
    // degrees would be longitude 208, which lies in the gap.
    if (lambda > kPi || lambda < -kPi) return noPoint(outX, outY);
    *outX = d * lambda;
    *outY = d * std::asin((v[kC] - rhoSquared * v[kNSquared]) / v[kTwoN]);
    // Also catches points whose sine of latitude falls outside -1 to 1, where asin has no value.
    if (std::isnan(*outX) || std::isnan(*outY)) return noPoint(outX, outY);
    return 1;
}

// Finds half the map's width for a sphere of radius 1. It sets params->distance to 1 and leaves it
// so; a caller that needs its own distance must set it again.
int32_t albersHalfWidth(double* width, TransformParams* params) {
    if (!prepareAlbers(params->pano)) {
        *width = 0.0;
        return 0;
    }
    params->distance = 1.0;
    const double* v = params->pano->precomputedValue;
    const double phi1 = v[kPhi1];
    const double phi2 = v[kPhi2];
    // These parallels make n zero, so the conic formulas do not apply. The width is pi although
    // the return value is 0.
    if ((phi1 == 0.0 && phi2 == 0.0) || phi1 == -phi2) {
        *width = kPi;
        return 0;
    }
    // This is the longitude where n * lambda reaches 90 degrees and the sine peaks. Two parallels
    // at 60 degrees give pi / 1.732, about 104 degrees; the default pair gives 208, cut to 180.
    double longitude = std::fabs(kPi / (std::sin(phi1) + std::sin(phi2)));
    if (longitude > kPi) longitude = kPi;
    double x1 = 0.0, y1 = 0.0, x2 = 0.0, y2 = 0.0;
    equirectToAlbers(longitude, -kPi / 2.0, &x1, &y1, params);
    equirectToAlbers(longitude, kPi / 2.0, &x2, &y2, params);
    // Which pole's edge is wider depends on the sign of n, so both are tried. The default
    // parallels give about 3.085 and 0.827.
    const double w = std::fabs(x1) > std::fabs(x2) ? std::fabs(x1) : std::fabs(x2);
    // equirectToAlbers hands a not-a-number result on as 0, so an unusable
    // width shows as one that is not above 0.
    if (!(w > 0.0)) {
        *width = 0.0;
        errorBox("false in alberts equal area distance 1");
        return 0;
    }
    *width = w;
    return 1;
}

}  // namespace kv
