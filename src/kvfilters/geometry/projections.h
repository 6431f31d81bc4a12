// Projection functions: conversions between the image and panorama
// projections and the equidistant sphere representation, the sphere
// rotations, the plane homography of the perspective tool, and their support
// functions and set-ups.
//
// Every coordinate function has the signature of kv::CoordFunc: it reads the
// point (x, y) in pixels from the centre of its plane (x to the right, y
// downwards), writes the same direction in another projection and returns 1
// when that point has an image there, 0 when it has none. A function named
// aToB is placed where the destination side of a stack is in projection a.
//
// Scale: one sphere radius d in pixels. An equirectangular point (x, y) is
// longitude x/d and latitude y/d (radians, latitude positive downwards). An
// equidistant point at distance r from the origin lies r/d radians from the
// viewing axis, in the direction of (x, y).
//
// Points outside a function's domain: functions whose formula takes an arc
// sine (equisolid, orthographic, mirror, Lambert cylindrical and azimuthal,
// architectural, Albers inverses) return 0 with (0, 0) there instead of
// handing on not-a-number. Other degenerate points follow floating-point
// rules (an infinity is a point far outside any image); the resampling engine
// treats not-a-number and infinite coordinates as outside the source.
//
// Coordinate functions keep no state, allocate nothing and report nothing.
// The only writes are the set-ups' (prepareAlbers, albersHalfWidth,
// prepareTwoPlane, prepareThreePlane), which cache values in the panorama's
// ImageRecord and must have run before points are mapped concurrently.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvfilters/core/image_record.h"
#include "kvfilters/core/transform_stack.h"

namespace kv {

// ---------------------------------------------------------------------------
// Parameter blocks. Each has the layout of a group of consecutive fields of
// TransformParams, so a builder may point a step at that group instead.

// Radius block: the sphere radius d in pixels.
struct RadiusBlock {
    double distance;
};

// Radius pair: d, then a second value p1 (a mirror radius R or an offset).
struct RadiusPair {
    double distance;
    double p1;
};

// Radius triple: d, p1, p2 (equirectToMirror: d, R, row offset).
struct RadiusTriple {
    double distance;
    double p1;
    double p2;
};

// Yaw block: half a turn h = d * pi in pixels, then the yaw shift s in pixels.
struct YawBlock {
    double halfTurn;
    double yawShift;
};

// Rotation block: a row-major 3 x 3 matrix and the sphere radius, not owned.
struct RotationBlock {
    double (*matrix)[3];
    double* distance;
};

// Plane block: as the rotation block, then the x and y offsets in pixels.
struct PlaneBlock {
    double (*matrix)[3];
    double* distance;
    double* xOffset;
    double* yOffset;
};

// clang-format off
static_assert(offsetof(RadiusPair, p1) == offsetof(TransformParams, horizontalShift) - offsetof(TransformParams, distance));
static_assert(offsetof(RadiusTriple, p2) == offsetof(TransformParams, verticalShift) - offsetof(TransformParams, distance));
static_assert(offsetof(YawBlock, yawShift) == offsetof(TransformParams, yawShift) - offsetof(TransformParams, halfTurn));
static_assert(offsetof(RotationBlock, distance) == offsetof(TransformParams, distancePtr) - offsetof(TransformParams, rotation));
static_assert(sizeof(RadiusBlock) == 8 && sizeof(RadiusPair) == 16 && sizeof(RadiusTriple) == 24);
static_assert(sizeof(YawBlock) == 16 && sizeof(RotationBlock) == 16 && sizeof(PlaneBlock) == 32);
// clang-format on

// ---------------------------------------------------------------------------
// Equirectangular, rectilinear and cylindrical. Block: RadiusBlock.

// rectilinear (pixels) -> equirectangular (pixels, radius d)
int32_t rectilinearToEquirect(double x, double y, double* outX, double* outY, void* params);
// equirectangular -> rectilinear; latitudes beyond a pole are folded over it.
// 0 when the direction lies behind the plane (outputs still written).
int32_t equirectToRectilinear(double x, double y, double* outX, double* outY, void* params);
// cylindrical (pixels) -> equirectangular
int32_t cylindricalToEquirect(double x, double y, double* outX, double* outY, void* params);
// equirectangular -> cylindrical
int32_t equirectToCylindrical(double x, double y, double* outX, double* outY, void* params);
// cylindrical -> rectilinear
int32_t cylindricalToRectilinear(double x, double y, double* outX, double* outY, void* params);
// rectilinear -> cylindrical
int32_t rectilinearToCylindrical(double x, double y, double* outX, double* outY, void* params);

// ---------------------------------------------------------------------------
// Equidistant (sphere) coordinates and the fisheyes. Block: RadiusBlock.

// equirectangular -> equidistant about the viewing axis; the antipode gives
// some point on the circle of radius pi * d.
int32_t equirectToEquidistant(double x, double y, double* outX, double* outY, void* params);
// equidistant -> equirectangular; 0 with (0, 0) beyond the antipode (r > pi * d),
// where the formula would fold the sphere over again
int32_t equidistantToEquirect(double x, double y, double* outX, double* outY, void* params);
// equidistant -> rectilinear; 90 degrees or more off the axis gives 1.6e16
// times the input (far outside any image).
int32_t equidistantToRectilinear(double x, double y, double* outX, double* outY, void* params);
// rectilinear -> equidistant
int32_t rectilinearToEquidistant(double x, double y, double* outX, double* outY, void* params);
// equidistant -> cylindrical; 0 with (0, 0) beyond the antipode
int32_t equidistantToCylindrical(double x, double y, double* outX, double* outY, void* params);
// cylindrical -> equidistant
int32_t cylindricalToEquidistant(double x, double y, double* outX, double* outY, void* params);
// equisolid fisheye -> equidistant; 0 with (0, 0) beyond r = 2d
int32_t equisolidToEquidistant(double x, double y, double* outX, double* outY, void* params);
// equidistant -> equisolid fisheye (r' = 2d sin(r / 2d)); 0 with (0, 0) beyond
// the antipode (r > pi * d)
int32_t equidistantToEquisolid(double x, double y, double* outX, double* outY, void* params);
// orthographic fisheye -> equidistant; 0 with (0, 0) beyond r = d
int32_t orthographicToEquidistant(double x, double y, double* outX, double* outY, void* params);
// equidistant -> orthographic fisheye (r' = d sin(r / d)); 0 with (0, 0) for a
// direction more than 90 degrees off the axis (r > d * pi / 2), which has no
// image on the disc
int32_t equidistantToOrthographic(double x, double y, double* outX, double* outY, void* params);
// stereographic fisheye -> equidistant (r' = 2d atan(r / 2d))
int32_t stereographicToEquidistant(double x, double y, double* outX, double* outY, void* params);
// equidistant -> stereographic fisheye (r' = 2d tan(r / 2d)); 0 with (0, 0) at
// and beyond the antipode (r >= pi * d)
int32_t equidistantToStereographic(double x, double y, double* outX, double* outY, void* params);
// stereographic -> equirectangular; 0 at the poles seen from the side (a = 0,
// 90 degrees off the centre).
int32_t stereographicToEquirect(double x, double y, double* outX, double* outY, void* params);
// equirectangular -> stereographic
int32_t equirectToStereographic(double x, double y, double* outX, double* outY, void* params);
// Lambert azimuthal equal area -> equirectangular; 0 with (0, 0) for
// |x|, |y| > pi * d and outside the map's disc.
int32_t lambertAzimuthalToEquirect(double x, double y, double* outX, double* outY, void* params);
// equirectangular -> Lambert azimuthal; 0 with (2d, 0) at the antipode
int32_t equirectToLambertAzimuthal(double x, double y, double* outX, double* outY, void* params);

// ---------------------------------------------------------------------------
// Cylindrical map projections. Block: RadiusBlock. x is kept as it is.

// Mercator -> equirectangular
int32_t mercatorToEquirect(double x, double y, double* outX, double* outY, void* params);
// equirectangular -> Mercator
int32_t equirectToMercator(double x, double y, double* outX, double* outY, void* params);
// transverse Mercator -> equirectangular; 0 with (0, 0) for |y| > pi * d
int32_t transverseMercatorToEquirect(double x, double y, double* outX, double* outY, void* params);
// equirectangular -> transverse Mercator
int32_t equirectToTransverseMercator(double x, double y, double* outX, double* outY, void* params);
// Lambert cylindrical equal area -> equirectangular; 0 with (0, 0) for |y| > d
int32_t lambertCylindricalToEquirect(double x, double y, double* outX, double* outY, void* params);
// equirectangular -> Lambert cylindrical equal area
int32_t equirectToLambertCylindrical(double x, double y, double* outX, double* outY, void* params);
// Miller cylindrical -> equirectangular
int32_t millerToEquirect(double x, double y, double* outX, double* outY, void* params);
// equirectangular -> Miller cylindrical
int32_t equirectToMiller(double x, double y, double* outX, double* outY, void* params);
// architectural (Miller for negative latitudes, the upper half; Lambert
// cylindrical for the rest) -> equirectangular
int32_t architecturalToEquirect(double x, double y, double* outX, double* outY, void* params);
// equirectangular -> architectural
int32_t equirectToArchitectural(double x, double y, double* outX, double* outY, void* params);

// ---------------------------------------------------------------------------
// Sinusoidal and Panini. Block: RadiusBlock.

// sinusoidal -> equirectangular; 0 beyond the map's edge (outputs written)
int32_t sinusoidalToEquirect(double x, double y, double* outX, double* outY, void* params);
// equirectangular -> sinusoidal
int32_t equirectToSinusoidal(double x, double y, double* outX, double* outY, void* params);
// Panini (projection 19, vertical tangent applied twice) -> equirectangular
int32_t paniniToEquirect(double x, double y, double* outX, double* outY, void* params);
// equirectangular -> Panini (projection 19)
int32_t equirectToPanini(double x, double y, double* outX, double* outY, void* params);
// equirectangular Panini (projection 22) -> equirectangular
int32_t equirectPaniniToEquirect(double x, double y, double* outX, double* outY, void* params);
// equirectangular -> equirectangular Panini (projection 22)
int32_t equirectToEquirectPanini(double x, double y, double* outX, double* outY, void* params);

// ---------------------------------------------------------------------------
// Albers conical equal area (projection 17). Block: the whole TransformParams
// (its pano and distance). The panorama's formatParam[0..1] are the standard
// parallels in degrees; precomputedValue[0..9] caches φ1, φ2, 0, n, C, ρ0,
// the vertical offset, n², 2n, 2n.

// Albers -> equirectangular; 0 with (0, 0) when the set-up fails, beyond
// half a turn, or off the map.
int32_t albersToEquirect(double x, double y, double* outX, double* outY, void* params);
// equirectangular -> Albers; 0 when the set-up fails (outputs untouched) or
// with (0, 0) for not-a-number results.
int32_t equirectToAlbers(double x, double y, double* outX, double* outY, void* params);

// Defaults the parallels (none: 0 and -60; one: used twice) and fills the
// cache on the first call; later calls return at once. 1 when ready.
int32_t prepareAlbers(ImageRecord* pano);
// Half width of the whole Albers map at a sphere radius of 1 into *width. Sets
// params->distance to 1.0. Returns 1 when *width is usable; 0 with pi for
// opposite or both-zero parallels, 0 with 0 when the set-up fails or the width
// is not a number (then after "false in alberts equal area distance 1").
int32_t albersHalfWidth(double* width, TransformParams* params);

// ---------------------------------------------------------------------------
// Two- and three-plane projections (23, 24) and the perspective plane.
// Two/three-plane block: the whole TransformParams (pano and distance). The
// panorama's formatParam[0] is the angle between neighbouring plane axes in
// degrees; precomputedValue[0] the angle a, [1] the plane offset e (pixels).

// two-plane -> equirectangular; 0 with (0, 0) far beyond the planes
int32_t twoPlaneToEquirect(double x, double y, double* outX, double* outY, void* params);
// equirectangular -> two-plane; 0 with (0, 0) beyond 89 degrees off a plane
int32_t equirectToTwoPlane(double x, double y, double* outX, double* outY, void* params);
// three-plane -> equirectangular; 0 with (0, 0) far beyond the planes
int32_t threePlaneToEquirect(double x, double y, double* outX, double* outY, void* params);
// equirectangular -> three-plane; 0 with (0, 0) beyond 89 degrees off a plane
int32_t equirectToThreePlane(double x, double y, double* outX, double* outY, void* params);

// Set-ups, run once by the stack builder before the pixel loop: default the
// angle (45) and clamp it (two-plane 1..179, three-plane 1..120) in params->pano,
// cache a and e, and set params->distance to the sphere radius for a panorama
// of width pixels spanning fov radians. 1 when done; 0 without a panorama, or
// when the planes cannot span fov (the radius then is not positive, though it
// is stored as computed).
int32_t prepareTwoPlane(double width, double fov, TransformParams* params);
int32_t prepareThreePlane(double width, double fov, TransformParams* params);

// rectilinear (pixels) -> rectilinear of a turned plane; block: PlaneBlock.
// 0 when the direction lies behind the source plane (outputs still written).
int32_t perspectivePlane(double x, double y, double* outX, double* outY, void* params);

// ---------------------------------------------------------------------------
// Convex mirror and vertical fisheye (remap tool). A vertical fisheye has a
// pole at its centre and the horizon on the circle of radius d * pi / 2; a
// mirror of radius R shows the direction alpha off its axis at R sin(alpha/2).

// convex mirror -> equidistant; RadiusPair (d, R); 0 with (0, 0) beyond r = R
int32_t mirrorToEquidistant(double x, double y, double* outX, double* outY, void* params);
// equirectangular -> convex mirror; RadiusTriple (d, R, row offset)
int32_t equirectToMirror(double x, double y, double* outX, double* outY, void* params);
// cylindrical -> convex mirror; RadiusPair (d, R)
int32_t cylindricalToMirror(double x, double y, double* outX, double* outY, void* params);
// fisheye vertical -> convex mirror; RadiusPair (d, R); 0 with (0, 0) beyond
// the opposite pole (r > pi * d)
int32_t fisheyeVerticalToMirror(double x, double y, double* outX, double* outY, void* params);
// cylindrical -> fisheye vertical; RadiusBlock
int32_t cylindricalToFisheyeVertical(double x, double y, double* outX, double* outY, void* params);
// equirectangular -> fisheye vertical; RadiusPair (d, row offset)
int32_t equirectToFisheyeVertical(double x, double y, double* outX, double* outY, void* params);
// fisheye vertical -> equirectangular; RadiusPair (d, radius offset)
int32_t fisheyeVerticalToEquirect(double x, double y, double* outX, double* outY, void* params);

// The picture of a convex mirror as an image about its axis (the direction its
// centre shows, back towards the camera); RadiusBlock. The direction alpha off
// the axis lies at 2d sin(alpha / 2), the whole sphere within r = 2d, and the
// picture is mirror-reversed: x is negated against a direct view.
// convex mirror picture -> equidistant; 0 with (0, 0) beyond r = 2d
int32_t convexMirrorToEquidistant(double x, double y, double* outX, double* outY, void* params);
// equidistant -> convex mirror picture; 0 with (0, 0) beyond the antipode
int32_t equidistantToConvexMirror(double x, double y, double* outX, double* outY, void* params);

// ---------------------------------------------------------------------------
// Sphere rotations and support functions.

// equirectangular -> equirectangular turned about the vertical axis; YawBlock.
// x + s is wrapped into [-h, h]. 0 when h is not positive or x + s is not
// finite (outputs written unwrapped).
int32_t yawEquirect(double x, double y, double* outX, double* outY, void* params);
// equidistant -> equidistant turned by the matrix (direction v becomes v * R,
// v as a row vector); RotationBlock.
int32_t rotateSphere(double x, double y, double* outX, double* outY, void* params);

// Fills R from angles in radians with the elementary rotations
//   Mx(a) = [1 0 0; 0 cos a sin a; 0 -sin a cos a]
//   My(b) = [cos b 0 -sin b; 0 1 0; sin b 0 cos b]
//   Mz(c) = [cos c sin c 0; -sin c cos c 0; 0 0 1]
// R = Mz(c) Mx(a) My(b) when order is not 0, R = Mx(a) Mz(c) My(b) when it is.
void rotationMatrix(double a, double b, double c, double matrix[3][3], int32_t order);
// v becomes R v (v as a column vector).
void matrixTimesVector(const double matrix[3][3], double vector[3]);
// Inverse hyperbolic tangent: 0 beyond +-1, +-1e300 at +-1, x itself for
// |x| <= 2^-52.
double atanhClamped(double x);

}  // namespace kv
