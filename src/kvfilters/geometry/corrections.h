// Lens and plane corrections: image scale, radial lens distortion in three
// modes, shifts of the optical centre, shear, tilt of the sensor plane and
// translation of the camera, each a coordinate function (kv::CoordFunc) with
// its inverse, and the radius limit of the radial polynomial.
//
// Points are pixels relative to the plane's centre, x to the right, y down.
// Every function is pure, allocates nothing and returns 1 unless its comment
// says otherwise. Functions that do not check their denominators (the radial
// inverses, shear, tilt) return 1 with infinite or not-a-number outputs for
// degenerate parameters; the engines treat such coordinates as outside.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvfilters/core/transform_stack.h"

namespace kv {

// ---------------------------------------------------------------------------
// Parameter blocks. Each has the layout of a group of consecutive
// TransformParams fields, so a step can point either into a TransformParams or
// at one of these blocks (tools that build their stacks by hand).

// Read by scaleStep; group starting at TransformParams::scaleX.
struct ScaleParams {
    double scaleX;
    double scaleY;
};

// Read by shearStep and shearInverse; group starting at TransformParams::shearX.
// shearX is the shear of x by y (shear_x / image height), shearY that of y by x
// (shear_y / image width).
struct ShearParams {
    double shearX;
    double shearY;
};

// Read by the radial steps and their inverses; group starting at
// TransformParams::radial. radial[0..3] = k0..k3, the coefficients of r, r^2,
// r^3, r^4 of r_src = k3*p^4 + k2*p^3 + k1*p^2 + k0*p with p = r / radialRadius;
// radialRadius in pixels (> 0); radialLimit is the normalised radius from which
// radialStep gives up (see radiusLimit).
struct RadialParams {
    double radial[4];
    double radialRadius;
    double radialLimit;
};

// Read by horizontalShiftStep (TransformParams::horizontalShift) and
// verticalShiftStep (TransformParams::verticalShift): one shift in pixels.
struct ShiftParams {
    double shift;
};

// clang-format off
static_assert(sizeof(ScaleParams) ==
              offsetof(TransformParams, shearX) - offsetof(TransformParams, scaleX));
static_assert(offsetof(ScaleParams, scaleY) ==
              offsetof(TransformParams, scaleY) - offsetof(TransformParams, scaleX));
static_assert(offsetof(ShearParams, shearY) ==
              offsetof(TransformParams, shearY) - offsetof(TransformParams, shearX));
static_assert(sizeof(ShearParams) == 2 * sizeof(double));
static_assert(offsetof(RadialParams, radialRadius) ==
              offsetof(TransformParams, radialRadius) - offsetof(TransformParams, radial));
static_assert(offsetof(RadialParams, radialLimit) ==
              offsetof(TransformParams, radialLimit) - offsetof(TransformParams, radial));
static_assert(sizeof(RadialParams) ==
              offsetof(TransformParams, matrix) - offsetof(TransformParams, radial));
static_assert(sizeof(ShiftParams) == sizeof(TransformParams::horizontalShift));
static_assert(sizeof(ShiftParams) == sizeof(TransformParams::verticalShift));
// clang-format on

// ---------------------------------------------------------------------------
// Coordinate functions. params is the block named in each comment; it is read
// only and not owned.

// Scale (pixels -> pixels), ScaleParams: x' = x*scaleX, y' = y*scaleY.
int32_t scaleStep(double x, double y, double* outX, double* outY, void* params);

// Horizontal shift (pixels -> pixels), ShiftParams: x' = x + shift. Its own
// inverse with the negated shift.
int32_t horizontalShiftStep(double x, double y, double* outX, double* outY, void* params);

// Vertical shift (pixels -> pixels), ShiftParams: y' = y + shift (positive
// moves down). Its own inverse with the negated shift.
int32_t verticalShiftStep(double x, double y, double* outX, double* outY, void* params);

// Radial mode 0, destination -> source (pixels), RadialParams: multiplies the
// point by f(p) = k0 + k1*p + k2*p^2 + k3*p^3, p = |(x, y)| / radialRadius.
// Points with p >= radialLimit get the factor 1000 and land far outside.
int32_t radialStep(double x, double y, double* outX, double* outY, void* params);

// Radial mode 1, destination -> source (pixels), RadialParams: y' = f(|y|/R)*y,
// x' = x; no limit.
int32_t verticalRadialStep(double x, double y, double* outX, double* outY, void* params);

// Radial mode 2, destination -> source (pixels), RadialParams:
// x' = x + |y|*(k1 + k2*p + k3*p^2) with p = |y|/R, y' = y; k0 and the limit
// play no part. This mode has no inverse.
int32_t horizontalRadialStep(double x, double y, double* outX, double* outY, void* params);

// Inverse of radialStep, source -> destination (pixels), RadialParams: finds by
// Newton's method (at most 100 corrections, |residual| <= 1e-6 in normalised
// units) the normalised radius h whose image is p and scales the point by h/p.
// (0, 0) maps to (0, 0). The limit is not applied.
int32_t radialInverse(double x, double y, double* outX, double* outY, void* params);

// Inverse of verticalRadialStep, source -> destination (pixels), RadialParams:
// the same iteration on p = |y|/R; x' = x, y' = (h/p)*y, and y' = 0 for y = 0.
int32_t verticalRadialInverse(double x, double y, double* outX, double* outY, void* params);

// Shear (pixels -> pixels), ShearParams: x' = x + y*shearX, y' = y + x*shearY.
int32_t shearStep(double x, double y, double* outX, double* outY, void* params);

// Inverse of shearStep (pixels -> pixels), ShearParams; exact whenever
// shearX*shearY != 1.
int32_t shearInverse(double x, double y, double* outX, double* outY, void* params);

// Tilt of the sensor plane (pixels -> pixels), the whole TransformParams:
// tiltX, tiltY, tiltZ (radians), tiltScale (non-zero) and image (its width and
// hfov in degrees fix the plane distance F = (width div 2) /
// tan(hfov / tiltScale * pi/360)). Turns by tiltZ about the view axis, then
// projects the plane tilted by tiltX and tiltY centrally onto the plane at F.
// Returns 0 without writing the outputs when image is null.
int32_t tiltStep(double x, double y, double* outX, double* outY, void* params);

// Exact inverse of tiltStep for points in front of the camera (the tilted
// plane's depth Z > 0); same parameters; returns 0 when image is null.
int32_t tiltInverse(double x, double y, double* outX, double* outY, void* params);

// Translation of the camera, equirectangular (pixels, radius distance) ->
// equirectangular (pixels, radius distance), the whole TransformParams:
// distance, transX..transZ (camera position in units of the scene plane's
// distance from the panorama centre), test[0] (yaw of the plane's normal,
// degrees), test[1] (its pitch, degrees). Maps a direction seen from the
// panorama's centre to the direction in which the camera sees the same point
// of the scene plane. Returns 0 without writing the outputs when the ray is
// parallel to the plane (|n.v| < 1e-15), meets it behind the centre, cannot be
// followed (not-a-number hit parameter) or ends on the camera itself.
int32_t translationStep(double x, double y, double* outX, double* outY, void* params);

// Inverse of translationStep, equirectangular -> equirectangular (pixels,
// radius distance), same parameters: a direction seen from the camera to the
// direction from the centre; returns 0 in the same cases (ray seen from the
// camera).
int32_t translationInverse(double x, double y, double* outX, double* outY, void* params);

// ---------------------------------------------------------------------------
// The radial modes of correction_mode bits 0-1, one entry per mode number:
// 0 radial, 1 vertical, 2 horizontal. inverse is null for mode 2.
struct RadialMode {
    CoordFunc forward;
    CoordFunc inverse;
};

inline constexpr int32_t kRadialModeCount = 3;
extern const RadialMode kRadialModes[kRadialModeCount];

// The entry of mode 0, 1 or 2; null for any other number (no radial step).
const RadialMode* findRadialMode(int32_t mode);

// ---------------------------------------------------------------------------
// Radius limit of the radial polynomial.

// The smallest real root of c[0] + c[1]*x + c[2]*x^2 + c[3]*x^3 (solveCubic)
// that lies strictly between 0 and 1000, or 1000 when there is none. Callers
// pass the derivative of the radial polynomial, c = (k0, 2*k1, 3*k2, 4*k3).
double radiusLimit(const double c[4]);

// radiusLimit of the derivative of the radial polynomial with coefficients
// radial[0..3] = k0..k3: the normalised radius at which r_src first turns back.
double radiusLimitOfCoefficients(const double radial[4]);

}  // namespace kv
