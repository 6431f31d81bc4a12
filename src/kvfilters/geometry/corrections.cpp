#include "kvfilters/geometry/corrections.h"

#include <cmath>
#include <numbers>

#include "kvfilters/geometry/polynomial_roots.h"

namespace kv {

namespace {

constexpr double kBeyondLimitFactor = 1000.0;
constexpr double kNewtonTolerance = 1e-6;
constexpr int kNewtonMaxCorrections = 100;
constexpr double kParallelRay = 1e-15;
constexpr double kNoLimit = 1000.0;

// f(p) = k0 + k1*p + k2*p^2 + k3*p^3: the factor of the radial modes.
double radialFactor(const double k[4], double rho) {
    return ((k[3] * rho + k[2]) * rho + k[1]) * rho + k[0];
}

// Newton's method for h with h*f(h) = rho, starting at h = rho. A vanishing
// derivative is not caught: the resulting infinity or not-a-number ends the
// loop (the test below fails for it) and reaches the caller's output, which
// the engines treat as outside the source.
double sourceRadius(const double k[4], double rho) {
    double h = rho;
    for (int corrections = 0; corrections < kNewtonMaxCorrections; ++corrections) {
        const double g = h * (k[0] + h * (k[1] + h * (k[2] + h * k[3]))) - rho;
        if (!(std::fabs(g) > kNewtonTolerance)) break;
        h -= g / ((((4.0 * k[3] * h + 3.0 * k[2]) * h + 2.0 * k[1]) * h) + k[0]);
    }
    return h;
}

// Distance of the image plane for the tilt: half the width (integer halving)
// over tan(hfov / tiltScale in half-angle radians).
double tiltPlaneDistance(const TransformParams* p) {
    const double halfWidth = static_cast<double>(p->image->width / 2);
    return halfWidth / std::tan(p->image->hfov / p->tiltScale * std::numbers::pi / 360.0);
}

struct Vector3 {
    double x, y, z;
};

double dot(const Vector3& a, const Vector3& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// Direction of an equirectangular point; the viewing axis is -z, up is y.
Vector3 equirectDirection(double x, double y, double d) {
    const double c = std::numbers::pi / 2.0 - y / d;
    const double lambda = x / d;
    return {std::sin(lambda) * std::sin(c), std::cos(c), -std::cos(lambda) * std::sin(c)};
}

// Unit normal of the scene plane n.P = 1 from its yaw (test[0]) and pitch
// (test[1]) in degrees.
Vector3 scenePlaneNormal(const TransformParams* p) {
    const double pitch = std::numbers::pi / 2.0 + p->test[1] * std::numbers::pi / 180.0;
    const double yaw = p->test[0] * std::numbers::pi / 180.0;
    return {std::sin(yaw) * std::sin(pitch), std::cos(pitch), -std::cos(yaw) * std::sin(pitch)};
}

// Writes the equirectangular point of direction P. A zero P (the ray ends on
// the camera) has no direction: 0 and nothing written.
int32_t writeDirection(const Vector3& P, double d, double* outX, double* outY) {
    const double length = std::sqrt(dot(P, P));
    if (!(length > 0.0)) return 0;
    *outX = d * std::atan2(P.x, -P.z);
    *outY = d * std::asin(P.y / length);
    return 1;
}

}  // namespace

int32_t scaleStep(double x, double y, double* outX, double* outY, void* params) {
    const auto* p = static_cast<const ScaleParams*>(params);
    *outX = x * p->scaleX;
    *outY = y * p->scaleY;
    return 1;
}

int32_t horizontalShiftStep(double x, double y, double* outX, double* outY, void* params) {
    *outX = x + static_cast<const ShiftParams*>(params)->shift;
    *outY = y;
    return 1;
}

int32_t verticalShiftStep(double x, double y, double* outX, double* outY, void* params) {
    *outX = x;
    *outY = y + static_cast<const ShiftParams*>(params)->shift;
    return 1;
}

int32_t radialStep(double x, double y, double* outX, double* outY, void* params) {
    const auto* p = static_cast<const RadialParams*>(params);
    const double rho = std::sqrt(x * x + y * y) / p->radialRadius;
    // Written as L > rho so that a not-a-number radius also takes the factor 1000.
    const double f = p->radialLimit > rho ? radialFactor(p->radial, rho) : kBeyondLimitFactor;
    *outX = f * x;
    *outY = f * y;
    return 1;
}

int32_t verticalRadialStep(double x, double y, double* outX, double* outY, void* params) {
    const auto* p = static_cast<const RadialParams*>(params);
    const double rho = std::fabs(y / p->radialRadius);
    *outX = x;
    *outY = radialFactor(p->radial, rho) * y;
    return 1;
}

int32_t horizontalRadialStep(double x, double y, double* outX, double* outY, void* params) {
    const auto* p = static_cast<const RadialParams*>(params);
    const double* k = p->radial;
    const double rho = std::fabs(y / p->radialRadius);
    *outX = x + std::fabs(y) * ((k[3] * rho + k[2]) * rho + k[1]);
    *outY = y;
    return 1;
}

int32_t radialInverse(double x, double y, double* outX, double* outY, void* params) {
    const auto* p = static_cast<const RadialParams*>(params);
    const double rho = std::sqrt(x * x + y * y) / p->radialRadius;
    if (rho == 0.0) {
        *outX = 0.0;
        *outY = 0.0;
        return 1;
    }
    const double scale = sourceRadius(p->radial, rho) / rho;
    *outX = scale * x;
    *outY = scale * y;
    return 1;
}

int32_t verticalRadialInverse(double x, double y, double* outX, double* outY, void* params) {
    const auto* p = static_cast<const RadialParams*>(params);
    const double rho = std::fabs(y) / p->radialRadius;
    *outX = x;
    *outY = rho == 0.0 ? 0.0 : sourceRadius(p->radial, rho) / rho * y;
    return 1;
}

int32_t shearStep(double x, double y, double* outX, double* outY, void* params) {
    const auto* p = static_cast<const ShearParams*>(params);
    *outX = x + y * p->shearX;
    *outY = y + x * p->shearY;
    return 1;
}

int32_t shearInverse(double x, double y, double* outX, double* outY, void* params) {
    const auto* p = static_cast<const ShearParams*>(params);
    const double sourceY = (y - p->shearY * x) / (1.0 - p->shearY * p->shearX);
    *outX = x - sourceY * p->shearX;
    *outY = sourceY;
    return 1;
}

int32_t tiltStep(double x, double y, double* outX, double* outY, void* params) {
    const auto* p = static_cast<const TransformParams*>(params);
    // A hand-built record without its image would otherwise crash here.
    if (!p->image) return 0;
    const double F = tiltPlaneDistance(p);
    const double cz = std::cos(p->tiltZ), sz = std::sin(p->tiltZ);
    const double u = cz * x + sz * y;
    const double v = -sz * x + cz * y;
    const double X = u * std::cos(p->tiltY);
    const double Y = v * std::cos(p->tiltX);
    const double Z = F + u * std::sin(p->tiltY) - v * std::sin(p->tiltX);
    *outX = F * X / Z;
    *outY = F * Y / Z;
    return 1;
}

int32_t tiltInverse(double x, double y, double* outX, double* outY, void* params) {
    const auto* p = static_cast<const TransformParams*>(params);
    if (!p->image) return 0;
    const double F = tiltPlaneDistance(p);
    const double D = F + y * std::tan(p->tiltX) - x * std::tan(p->tiltY);
    const double u = F * x / D / std::cos(p->tiltY);
    const double v = F * y / D / std::cos(p->tiltX);
    const double cz = std::cos(p->tiltZ), sz = std::sin(p->tiltZ);
    *outX = cz * u - sz * v;
    *outY = sz * u + cz * v;
    return 1;
}

int32_t translationStep(double x, double y, double* outX, double* outY, void* params) {
    const auto* p = static_cast<const TransformParams*>(params);
    const Vector3 v = equirectDirection(x, y, p->distance);
    const Vector3 n = scenePlaneNormal(p);
    const double den = -dot(n, v);
    // The negated tests also refuse a not-a-number denominator or hit: such a
    // ray cannot be followed to the plane.
    if (!(std::fabs(den) >= kParallelRay)) return 0;
    const double t = -dot(n, n) / den;
    if (!(t >= 0.0)) return 0;
    const Vector3 P{t * v.x - p->transX, t * v.y - p->transY, t * v.z - p->transZ};
    return writeDirection(P, p->distance, outX, outY);
}

int32_t translationInverse(double x, double y, double* outX, double* outY, void* params) {
    const auto* p = static_cast<const TransformParams*>(params);
    const Vector3 v = equirectDirection(x, y, p->distance);
    const Vector3 n = scenePlaneNormal(p);
    const Vector3 T{p->transX, p->transY, p->transZ};
    const double den = -dot(n, v);
    if (!(std::fabs(den) >= kParallelRay)) return 0;
    const double t = (dot(n, T) - dot(n, n)) / den;
    if (!(t >= 0.0)) return 0;
    const Vector3 P{T.x + t * v.x, T.y + t * v.y, T.z + t * v.z};
    return writeDirection(P, p->distance, outX, outY);
}

// clang-format off
const RadialMode kRadialModes[kRadialModeCount] = {
    {radialStep,           radialInverse},
    {verticalRadialStep,   verticalRadialInverse},
    {horizontalRadialStep, nullptr},
};
// clang-format on

const RadialMode* findRadialMode(int32_t mode) {
    if (mode < 0 || mode >= kRadialModeCount) return nullptr;
    return &kRadialModes[mode];
}

double radiusLimit(const double c[4]) {
    int32_t count = 0;
    double roots[3];
    solveCubic(c, &count, roots);
    double limit = kNoLimit;
    for (int32_t i = 0; i < count; ++i) {
        if (roots[i] > 0.0 && roots[i] < kNoLimit && roots[i] < limit) limit = roots[i];
    }
    return limit;
}

double radiusLimitOfCoefficients(const double radial[4]) {
    const double derivative[4] = {radial[0], 2.0 * radial[1], 3.0 * radial[2], 4.0 * radial[3]};
    return radiusLimit(derivative);
}

}  // namespace kv
