// Plane projections: the two- and three-plane panoramas (23, 24) with their
// set-ups, and the turned plane of the perspective tool.
#include <cmath>

#include "kvfilters/geometry/projection_detail.h"
#include "kvfilters/geometry/projections.h"

namespace kv {

namespace {

using detail::kPi;
using detail::noPoint;

// 89 degrees: how far beyond a plane's axis a direction still maps onto it.
constexpr double kPlaneReach = 1.5533430342749535;

// Default and clamped plane angle of a panorama, written back into it.
double planeAngle(ImageRecord* pano, double upper) {
    // With a count of 0, whatever formatParam[0] holds is ignored and replaced by the default.
    if (pano->formatParamCount == 0) {
        pano->formatParamCount = 1;
        pano->formatParam[0] = 45.0;
    }
    if (pano->formatParam[0] < 1.0) pano->formatParam[0] = 1.0;
    // The upper bound depends on the layout: 179 degrees for two planes, 120 for three.
    if (pano->formatParam[0] > upper) pano->formatParam[0] = upper;
    return pano->formatParam[0];
}

// rectilinear plane turned by offset radians -> equirectangular
int32_t planeToEquirect(double u, double y, double offset, double d, double* outX, double* outY) {
    *outX = d * std::atan2(u, d) + d * offset;
    *outY = d * std::atan2(y, std::sqrt(d * d + u * u));
    return 1;
}

// equirectangular -> plane, shifted by offset pixels on the panorama
int32_t equirectToPlane(double u, double y, double offset, double d, double* outX, double* outY) {
    // equirectToRectilinear reads its radius through the params pointer, so d is wrapped in a
    // local block that only has to live for this call.
    RadiusBlock radius{d};
    // The returned flag is not consulted: the callers have already kept u/d within 90 degrees of
    // the plane's axis.
    equirectToRectilinear(u, y, outX, outY, &radius);
    *outX += offset;
    return 1;
}

}  // namespace

// Must run before the two-plane conversions, which read the distance, a and e stored here. fov is
// in radians.
int32_t prepareTwoPlane(double width, double fov, TransformParams* params) {
    ImageRecord* pano = params->pano;
    if (!pano) return 0;
    const double angle = planeAngle(pano, 179.0);
    pano->precomputedCount = 2;
    // Half the angle between the planes, in radians: their axes point to longitudes -a and +a.
    const double a = angle * kPi / 360.0;
    // Half the width is the stretch from the seam to the plane's axis, d*tan(a), plus that from
    // the axis to the edge, d*tan(fov/2 - a). Width 1000, fov 120 degrees and angle 45 give d of
    // about 423 and e of about 175.
    const double d = width / (2.0 * (std::tan(fov / 2.0 - a) + std::tan(a)));
    params->distance = d;
    pano->precomputedValue[0] = a;
    pano->precomputedValue[1] = d * std::tan(a);
    // The fields above are written even when this reports failure.
    return d > 0.0 && std::isfinite(d) ? 1 : 0;
}

int32_t twoPlaneToEquirect(double x, double y, double* outX, double* outY, void* params) {
    const auto* tp = static_cast<const TransformParams*>(params);
    const double d = tp->distance;
    const double a = tp->pano->precomputedValue[0];
    const double e = tp->pano->precomputedValue[1];
    // The arc tangent of 57 is about 89 degrees, so this limit nearly matches kPlaneReach in the
    // opposite direction.
    if (std::fabs(x) > 57.0 * d + e) return noPoint(outX, outY);
    if (x < 0.0) return planeToEquirect(x + e, y, -a, d, outX, outY);
    // Subtracting e measures x from the right plane's axis. At the seam x = 0 this gives -a + a =
    // 0, the same longitude the left plane approaches, so the picture is continuous.
    return planeToEquirect(x - e, y, a, d, outX, outY);
}

int32_t equirectToTwoPlane(double x, double y, double* outX, double* outY, void* params) {
    const auto* tp = static_cast<const TransformParams*>(params);
    const double d = tp->distance;
    const double a = tp->pano->precomputedValue[0];
    const double e = tp->pano->precomputedValue[1];
    if (std::fabs(x / d) > a + kPlaneReach) return noPoint(outX, outY);
    // The longitude is taken relative to the left plane's axis before projecting, and the pixel
    // offset -e is added afterwards; projecting first would bend the wrong plane.
    if (x < 0.0) return equirectToPlane(x + d * a, y, -e, d, outX, outY);
    return equirectToPlane(x - d * a, y, e, d, outX, outY);
}

int32_t prepareThreePlane(double width, double fov, TransformParams* params) {
    ImageRecord* pano = params->pano;
    if (!pano) return 0;
    const double angle = planeAngle(pano, 120.0);
    pano->precomputedCount = 2;
    // Unlike in the two-plane set-up, a is the whole angle between neighbouring planes, the middle
    // one facing longitude 0.
    const double a = angle * kPi / 180.0;
    // Half the width holds half the middle plane, the side plane's equal inner part and its outer
    // part. Width 1000, fov 150 degrees and angle 45 give d of about 356 and e of about 147.
    const double d = width / (2.0 * std::tan(fov / 2.0 - a) + 4.0 * std::tan(a / 2.0));
    params->distance = d;
    pano->precomputedValue[0] = a;
    pano->precomputedValue[1] = d * std::tan(a / 2.0);
    return d > 0.0 && std::isfinite(d) ? 1 : 0;
}

int32_t threePlaneToEquirect(double x, double y, double* outX, double* outY, void* params) {
    const auto* tp = static_cast<const TransformParams*>(params);
    const double d = tp->distance;
    const double a = tp->pano->precomputedValue[0];
    const double e = tp->pano->precomputedValue[1];
    if (std::fabs(x) > 2.0 * e + 57.0 * d) return noPoint(outX, outY);
    // The seams lie at -e and e, the side planes' axes at -2e and 2e. At x = e both neighbours
    // give longitude a/2.
    if (x < -e) return planeToEquirect(x + 2.0 * e, y, -a, d, outX, outY);
    if (x < e) return planeToEquirect(x, y, 0.0, d, outX, outY);
    return planeToEquirect(x - 2.0 * e, y, a, d, outX, outY);
}

int32_t equirectToThreePlane(double x, double y, double* outX, double* outY, void* params) {
    const auto* tp = static_cast<const TransformParams*>(params);
    const double d = tp->distance;
    const double a = tp->pano->precomputedValue[0];
    const double e = tp->pano->precomputedValue[1];
    if (std::fabs(x / d) > a + kPlaneReach) return noPoint(outX, outY);
    // On the panorama the seams are at longitudes -a/2 and a/2, which project to the same -e and
    // e.
    if (x < -d * a / 2.0) return equirectToPlane(x + d * a, y, -2.0 * e, d, outX, outY);
    if (x < d * a / 2.0) return equirectToPlane(x, y, 0.0, d, outX, outY);
    return equirectToPlane(x - d * a, y, 2.0 * e, d, outX, outY);
}

int32_t perspectivePlane(double x, double y, double* outX, double* outY, void* params) {
    const auto* p = static_cast<const PlaneBlock*>(params);
    const double(*m)[3] = p->matrix;
    const double d = *p->distance;
    const double u = x + *p->xOffset;
    const double v = y + *p->yOffset;
    // The point (u, v, d) is multiplied as a row vector, so each sum runs down a column; swapping
    // the indices would apply the transposed matrix. With an identity matrix bigC is d and the
    // output is (u, v).
    const double bigA = u * m[0][0] + v * m[1][0] + d * m[2][0];
    const double bigB = u * m[0][1] + v * m[1][1] + d * m[2][1];
    const double bigC = u * m[0][2] + v * m[1][2] + d * m[2][2];
    *outX = d * bigA / bigC;
    *outY = d * bigB / bigC;
    // A direction behind the source plane would otherwise land, mirrored
    // through the centre, on the picture.
    return bigC > 0.0 ? 1 : 0;
}

}  // namespace kv
