/*
 * Checks the coordinate functions for scale, shift, shear, radial, tilt and translation
 * corrections. They take a point, two output addresses and an untyped parameter block, and return
 * 1 on success or 0 on refusal, so one table can hold all kinds. One test compares them with
 * hand-worked values, another sends grid points through forward and inverse in both orders, and
 * the rest cover the mode table, identities, refused input and the radius limit. Parameter blocks
 * are passed by address and must outlive the rows that use them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kvfilters/core/image_record.h"
#include "kvfilters/geometry/corrections.h"

namespace kv {
namespace {

constexpr double kPi = std::numbers::pi;

struct Point {
    double x, y;
};

// A record for the whole-record steps (tilt, translation).
TransformParams wholeRecord(ImageRecord* image) {
    // Value initialisation zeroes the angles and shifts. The tilt scale needs its own start value,
    // because it divides the field of view and zero is not neutral there.
    TransformParams p{};
    p.tiltScale = 1.0;
    // Only the address is kept, so the image must outlive the parameters. Null will do for
    // translation, but tilt refuses it.
    p.image = image;
    return p;
}

ImageRecord imageOf(int32_t width, double hfov) {
    ImageRecord image{};
    image.width = width;
    image.height = width;
    image.hfov = hfov;
    return image;
}

// The radius turns pixels into rho = r / radius, the unit of both the polynomial and the limit.
// The default of 1000 is also what radiusLimit gives when it finds no usable root.
RadialParams radialOf(double k0, double k1, double k2, double k3, double radius,
                      double limit = 1000.0) {
    return {{k0, k1, k2, k3}, radius, limit};
}

// Coefficients from the script's a, b, c, with k0 = 1 - (a + b + c).
RadialParams radialFromScript(double a, double b, double c, double radius) {
    // The order reverses: c goes with the first power, b with the second, a with the third. This
    // k0 makes the factor 1 at rho = 1, so points at the radius stay put. For a = 0.01, b = -0.02,
    // c = 0.005 the sum is -0.005 and k0 is 1.005.
    RadialParams p = radialOf(1.0 - (a + b + c), c, b, a, radius);
    // Must follow the coefficients, since the limit is derived from them and replaces the default.
    p.radialLimit = radiusLimitOfCoefficients(p.radial);
    return p;
}

// ---------------------------------------------------------------------------
// Hand-worked values: signs, y down, the three radial modes, the limit.

struct HandCase {
    const char* what;
    CoordFunc function;
    void* params;
    Point in;
    Point expected;
    double tolerance;
};

TEST(Corrections, HandWorkedValues) {
    ScaleParams scale{2.0, -0.5};
    ShiftParams right{3.5}, up{-2.0};
    RadialParams identity = radialOf(1, 0, 0, 0, 100);
    // A limit of 0.5 at radius 100 is 50 pixels. The point at 40 passes unchanged, and the one at
    // exactly 50 already counts as outside.
    RadialParams limited = radialOf(1, 0, 0, 0, 100, 0.5);
    // (30, 40) lies 50 pixels out, so rho is 0.5 and the factor 1 + 0.1 * 0.5 = 1.05 gives (31.5,
    // 42). The vertical mode takes rho from y alone and leaves x; the horizontal one adds 100 *
    // 0.1 * 0.5 = 5 to x.
    RadialParams k1 = radialOf(1, 0.1, 0, 0, 100);
    RadialParams k1BigK0 = radialOf(5, 0.1, 0, 0, 100);
    RadialParams k2 = radialOf(1, 0, 0.2, 0, 100);
    // Both sums use the input point: x = 10 + 0.1 * 20 = 12 and y = 20 + 0.2 * 10 = 22. Feeding
    // the new x into y would give 22.4.
    ShearParams shear{0.1, 0.2};

    // Tilt: F = 500 both from (1000, hfov 90, scale 1) and (1001, hfov 180, scale 2).
    ImageRecord image1000 = imageOf(1000, 90), image1001 = imageOf(1001, 180);
    TransformParams tiltX = wholeRecord(&image1000);
    // The picture turns about its centre and is projected again from depth F. y = 100 becomes 80
    // at depth 500 - 60 = 440, and 500 * 80 / 440 is 1000 / 11; y = -100 ends at depth 560 and
    // gives -500 / 7.
    tiltX.tiltX = std::asin(0.6);  // sin 0.6, cos 0.8
    TransformParams tiltY = wholeRecord(&image1001);
    // The scale divides the field of view: 180 / 2 is 90 degrees, whose half has tangent 1. F is
    // then half the width, and the expected 500 / 7 needs 1001 to halve to 500, not 500.5.
    tiltY.tiltScale = 2.0;
    tiltY.tiltY = std::asin(0.6);
    TransformParams tiltZ = wholeRecord(&image1000);
    tiltZ.tiltZ = kPi / 2;

    // Translation: scene plane z = -1 ahead, camera moved right by half its distance.
    TransformParams moved = wholeRecord(nullptr);
    // Distance is pixels per radian, so the scene point straight ahead moves to -1000 * atan(0.5),
    // about -463.6 pixels.
    moved.distance = 1000.0;
    moved.transX = 0.5;

    // clang-format off
    const HandCase rows[] = {
        {"scale",                      scaleStep,            &scale,    {3, 4},    {6, -2},      0},
        {"shift right",                horizontalShiftStep,  &right,    {0, 0},    {3.5, 0},     0},
        {"negative vertical shift is up", verticalShiftStep, &up,       {1, 1},    {1, -1},      0},
        {"radial defaults: identity",  radialStep,           &identity, {30, -40}, {30, -40},    0},
        {"radial beyond limit x1000",  radialStep,           &limited,  {60, 0},   {60000, 0},   0},
        {"radial at the limit x1000",  radialStep,           &limited,  {0, -50},  {0, -50000},  0},
        {"radial inside limit",        radialStep,           &limited,  {40, 0},   {40, 0},      0},
        {"radial k1 at rho 0.5",       radialStep,           &k1,       {30, 40},  {31.5, 42},   1e-12},
        {"vertical radial",            verticalRadialStep,   &k1,       {7, 50},   {7, 52.5},    1e-12},
        {"vertical radial, y < 0",     verticalRadialStep,   &k1,       {7, -50},  {7, -52.5},   1e-12},
        {"horizontal radial",          horizontalRadialStep, &k1,       {10, -50}, {15, -50},    1e-12},
        {"horizontal radial ignores k0", horizontalRadialStep, &k1BigK0, {10, -50}, {15, -50},   1e-12},
        {"horizontal radial k2",       horizontalRadialStep, &k2,       {0, 50},   {5, 50},      1e-12},
        {"radial inverse of centre",   radialInverse,        &k1,       {0, 0},    {0, 0},       0},
        {"vertical inverse on y = 0",  verticalRadialInverse, &k1,      {3, 0},    {3, 0},       0},
        {"shear",                      shearStep,            &shear,    {10, 20},  {12, 22},     1e-12},
        {"tiltX, below centre",        tiltStep,             &tiltX,    {0, 100},  {0, 1000.0 / 11}, 1e-9},
        {"tiltX, above centre",        tiltStep,             &tiltX,    {0, -100}, {0, -500.0 / 7},  1e-9},
        {"tiltY, width 1001 and TiS 2", tiltStep,            &tiltY,    {100, 0},  {500.0 / 7, 0},   1e-9},
        {"tiltZ 90 deg: right -> up",  tiltStep,             &tiltZ,    {1, 0},    {0, -1},      1e-12},
        {"camera right: ahead is left", translationStep,     &moved,    {0, 0},    {-1000 * std::atan(0.5), 0}, 1e-9},
    };
    // clang-format on
    for (const HandCase& row : rows) {
        // Not a number fails the comparisons below, so an output that is never written cannot
        // pass.
        Point out{NAN, NAN};
        EXPECT_EQ(row.function(row.in.x, row.in.y, &out.x, &out.y, row.params), 1) << row.what;
        EXPECT_NEAR(out.x, row.expected.x, row.tolerance) << row.what;
        EXPECT_NEAR(out.y, row.expected.y, row.tolerance) << row.what;
    }
}

// ---------------------------------------------------------------------------
// Every forward/inverse pair, both ways round, on a grid.

struct PairCase {
    const char* what;
    CoordFunc forward;
    void* forwardParams;
    CoordFunc inverse;
    void* inverseParams;
    double halfWidth, halfHeight;  // grid extent, pixels
    double relative;               // of max(1, |point|)
    double absolute;               // pixels
};

TEST(Corrections, PairsRoundTripOnGrid) {
    ScaleParams scale{2.0, 0.5}, unscale{0.5, 2.0};
    ShiftParams hShift{3.25}, hBack{-3.25}, vShift{-7.5}, vBack{7.5};
    // The strong pair has determinant 1 - 0.9 * 0.8 = 0.28, so it can still be undone. Merely
    // negating both factors would return 0.28 of the point, an error this case makes plain.
    ShearParams smallShear{0.1, -0.05}, strongShear{0.9, 0.8};
    RadialParams typical = radialFromScript(0.01, -0.02, 0.005, 500);
    // Turns back at rho = 3, that is 1500 pixels. The far corner of the grid is about 721 pixels
    // out, so the pairs stay on the rising branch, where an inverse exists.
    RadialParams barrel = radialFromScript(0, 0, -0.2, 500);
    RadialParams pincushion = radialFromScript(0.05, 0, 0.1, 500);

    ImageRecord image = imageOf(1000, 60);
    TransformParams tilt = wholeRecord(&image);
    tilt.tiltX = 0.1;
    tilt.tiltY = -0.15;
    tilt.tiltZ = 0.3;
    tilt.tiltScale = 1.5;

    TransformParams trans = wholeRecord(nullptr);
    trans.distance = 500.0;
    trans.transX = 0.1;
    trans.transY = -0.05;
    trans.transZ = 0.2;
    trans.test[0] = 10.0;
    trans.test[1] = -5.0;

    const RadialMode& radial = *findRadialMode(0);
    const RadialMode& vertical = *findRadialMode(1);
    // The radial inverses stop once r_src misses by at most 1e-6 (normalised), so a point
    // can be off by 1e-6 * R divided by the slope of r_src, which stays above 0.5 here.
    const double newton = 1e-6 * 500 / 0.5;

    // clang-format off
    const PairCase rows[] = {
        {"scale",             scaleStep,           &scale,       scaleStep,           &unscale,     600, 400, 1e-9, 0},
        {"horizontal shift",  horizontalShiftStep, &hShift,      horizontalShiftStep, &hBack,       600, 400, 1e-9, 0},
        {"vertical shift",    verticalShiftStep,   &vShift,      verticalShiftStep,   &vBack,       600, 400, 1e-9, 0},
        {"small shear",       shearStep,           &smallShear,  shearInverse,        &smallShear,  600, 400, 1e-9, 0},
        {"strong shear",      shearStep,           &strongShear, shearInverse,        &strongShear, 600, 400, 1e-9, 0},
        {"tilt",              tiltStep,            &tilt,        tiltInverse,         &tilt,        500, 500, 1e-9, 0},
        {"translation",       translationStep,     &trans,       translationInverse,  &trans,       400, 300, 1e-9, 0},
        {"radial, typical",   radial.forward,      &typical,     radial.inverse,      &typical,     600, 400, 0, newton},
        {"radial, barrel",    radial.forward,      &barrel,      radial.inverse,      &barrel,      600, 400, 0, newton},
        {"radial, pincushion", radial.forward,     &pincushion,  radial.inverse,      &pincushion,  600, 400, 0, newton},
        {"vertical, typical", vertical.forward,    &typical,     vertical.inverse,    &typical,     600, 400, 0, newton},
        {"vertical, barrel",  vertical.forward,    &barrel,      vertical.inverse,    &barrel,      600, 400, 0, newton},
    };
    // clang-format on
    constexpr int kSteps = 12;
    for (const PairCase& row : rows) {
        for (int i = 0; i <= kSteps; ++i) {
            for (int j = 0; j <= kSteps; ++j) {
                // Thirteen values each way, edge to edge. The offsets keep the grid off the centre
                // and the axes: the middle point is (0.37, -0.21), and the exact centre is left to
                // the hand-worked rows.
                const Point p{row.halfWidth * (2.0 * i / kSteps - 1) + 0.37,
                              row.halfHeight * (2.0 * j / kSteps - 1) - 0.21};
                const double tolerance =
                    row.relative * std::max(1.0, std::hypot(p.x, p.y)) + row.absolute;
                Point mid{}, back{};
                ASSERT_EQ(row.forward(p.x, p.y, &mid.x, &mid.y, row.forwardParams), 1) << row.what;
                ASSERT_EQ(row.inverse(mid.x, mid.y, &back.x, &back.y, row.inverseParams), 1)
                    << row.what;
                EXPECT_NEAR(back.x, p.x, tolerance) << row.what << " at " << p.x << ", " << p.y;
                EXPECT_NEAR(back.y, p.y, tolerance) << row.what << " at " << p.x << ", " << p.y;

                // Here the inverse starts from plain grid points instead of results of the forward
                // step, so it meets different input.
                ASSERT_EQ(row.inverse(p.x, p.y, &mid.x, &mid.y, row.inverseParams), 1) << row.what;
                ASSERT_EQ(row.forward(mid.x, mid.y, &back.x, &back.y, row.forwardParams), 1)
                    << row.what;
                EXPECT_NEAR(back.x, p.x, tolerance) << row.what << " inverse first";
                EXPECT_NEAR(back.y, p.y, tolerance) << row.what << " inverse first";
            }
        }
    }
}

TEST(Corrections, RadialModesTable) {
    for (int32_t mode = 0; mode < kRadialModeCount; ++mode) {
        const RadialMode* entry = findRadialMode(mode);
        ASSERT_NE(entry, nullptr);
        EXPECT_NE(entry->forward, nullptr);
        // A caller has to look for a null inverse before using an entry.
        EXPECT_EQ(entry->inverse == nullptr, mode == 2) << "only the horizontal mode has none";
    }
    EXPECT_EQ(findRadialMode(3), nullptr);
    EXPECT_EQ(findRadialMode(-1), nullptr);
    EXPECT_EQ(findRadialMode(4), nullptr);
}

// ---------------------------------------------------------------------------
// Identities and failures.

TEST(Corrections, ZeroTiltAndZeroTranslationAreIdentities) {
    ImageRecord image = imageOf(800, 70);
    TransformParams p = wholeRecord(&image);
    p.distance = 300.0;
    // 280 pixels at distance 300 is 0.93 radians, below pi / 2, so the rays still meet the plane
    // ahead.
    for (double x = -280; x <= 280; x += 70) {
        for (double y = -280; y <= 280; y += 70) {
            for (CoordFunc f : {tiltStep, tiltInverse, translationStep, translationInverse}) {
                Point out{};
                ASSERT_EQ(f(x, y, &out.x, &out.y, &p), 1);
                EXPECT_NEAR(out.x, x, 1e-9 * 300) << x << ", " << y;
                EXPECT_NEAR(out.y, y, 1e-9 * 300) << x << ", " << y;
            }
        }
    }
}

TEST(Corrections, TranslationRefusesRaysThatMissThePlane) {
    TransformParams p = wholeRecord(nullptr);
    p.distance = 1000.0;
    const double behind = 1000.0 * kPi;        // straight back: the plane z = -1 is ahead
    // Rounding leaves the cosine of this angle near 6e-17 instead of exactly 0, so comparing with
    // zero alone would not be dependable for the parallel rows.
    const double sideways = 1000.0 * kPi / 2;  // parallel to the plane
    struct Miss {
        const char* what;
        CoordFunc function;
        double x, y;
        double transZ;
    };
    const Miss rows[] = {
        {"behind the centre", translationStep, behind, 0.0, 0.0},
        {"parallel, from the centre", translationStep, sideways, 0.0, 0.0},
        {"behind the camera", translationInverse, behind, 0.0, 0.5},
        {"parallel, from the camera", translationInverse, sideways, 0.0, 0.5},
    };
    for (const Miss& row : rows) {
        p.transZ = row.transZ;
        // A marker: finding -7 afterwards shows that a refused call left the outputs alone.
        Point out{-7, -7};
        EXPECT_EQ(row.function(row.x, row.y, &out.x, &out.y, &p), 0) << row.what;
        EXPECT_EQ(out.x, -7) << row.what << ": outputs not written";
        EXPECT_EQ(out.y, -7) << row.what << ": outputs not written";
    }
}

TEST(Corrections, TranslationFailsWhenTheCameraStandsOnTheScenePoint) {
    // Plane y = 1 (normal pitch -90); the pole direction (0, 1, 0) hits it at the camera.
    TransformParams p = wholeRecord(nullptr);
    p.distance = 1.0;
    p.test[1] = -90.0;
    // Puts the camera at (0, 1, 0), the very point the ray hits. The vector between them has
    // length zero and so no direction, which is why the step has to refuse.
    p.transY = 1.0;
    Point out{-7, -7};
    EXPECT_EQ(translationStep(0.0, kPi / 2, &out.x, &out.y, &p), 0);
    EXPECT_EQ(out.x, -7);
}

// The focal length comes from the image's width and field of view, so without an image both
// directions return 0 and write nothing.
TEST(Corrections, TiltWithoutImageFails) {
    TransformParams p = wholeRecord(nullptr);
    for (CoordFunc f : {tiltStep, tiltInverse}) {
        Point out{-7, -7};
        EXPECT_EQ(f(1.0, 2.0, &out.x, &out.y, &p), 0);
        EXPECT_EQ(out.x, -7);
    }
}

TEST(Corrections, RadialInverseWithDegenerateCoefficients) {
    // All-zero polynomial: the Newton step divides by zero; the point comes out as not a
    // number, which the engines take as outside the source.
    RadialParams zero = radialOf(0, 0, 0, 0, 100);
    Point out{};
    // The status is still 1, so a caller can tell the failure from the value alone.
    EXPECT_EQ(radialInverse(30, 40, &out.x, &out.y, &zero), 1);
    EXPECT_FALSE(std::isfinite(out.x));
    EXPECT_EQ(verticalRadialInverse(30, 40, &out.x, &out.y, &zero), 1);
    EXPECT_EQ(out.x, 30);
    EXPECT_FALSE(std::isfinite(out.y));

    // Beyond the fold (r_src = p - p^2/4 never reaches 1.5) the iteration ends after its
    // bounded number of corrections and still answers.
    RadialParams folded = radialOf(1, -0.25, 0, 0, 100);
    // 150 pixels is a target of 1.5, yet the polynomial peaks at 1 for p = 2. Only the status is
    // checked, because no correct point exists.
    EXPECT_EQ(radialInverse(150, 0, &out.x, &out.y, &folded), 1);
}

// ---------------------------------------------------------------------------
// Radius limit.

TEST(Corrections, RadiusLimitTable) {
    struct LimitCase {
        const char* what;
        // Coefficients of the derivative of r_src, lowest power first: c[n] = (n + 1) * k[n]. So
        // k1 = -0.25 gives 1 - 0.5p, which is zero at 2.
        double c[4];
        // The smallest root above 0 and below 1000, or 1000 when there is none. {-6, 11, -6, 1} is
        // (p - 1)(p - 2)(p - 3), hence 1.
        double expected;
    };
    // clang-format off
    const LimitCase rows[] = {
        {"defaults",                 {1, 0, 0, 0},          1000},
        {"k1 = -0.25",               {1, -0.5, 0, 0},       2},
        {"k2 = -1",                  {1, 0, -3, 0},         1 / std::sqrt(3.0)},
        {"smallest of three roots",  {-6, 11, -6, 1},       1},
        {"negative root ignored",    {-1, 0, 1, 0},         1},
        {"roots at or beyond 1000",  {-2000, 1, 0, 0},      1000},
        {"only negative roots",      {2, 3, 1, 0},          1000},
        {"root 0 is not inside",     {0, 0, 0, 0},          1000},
    };
    // clang-format on
    for (const LimitCase& row : rows) {
        EXPECT_NEAR(radiusLimit(row.c), row.expected, 1e-12) << row.what;
    }
    const double k[4] = {1, -0.25, 0, 0};
    EXPECT_NEAR(radiusLimitOfCoefficients(k), 2.0, 1e-12);
}

TEST(Corrections, RadialStepGivesUpAtTheLimitOfItsPolynomial) {
    // Barrel k1 = -0.2 (script c = -0.2): r_src = 1.2 p - 0.2 p^2 turns back at p = 3.
    RadialParams barrel = radialFromScript(0, 0, -0.2, 100);
    // The slope 1.2 - 0.4p is zero at 3, which is 300 pixels at radius 100. The two points below
    // sit one pixel either side of it.
    EXPECT_NEAR(barrel.radialLimit, 3.0, 1e-12);
    Point out{};
    radialStep(299, 0, &out.x, &out.y, &barrel);
    EXPECT_NEAR(out.x, 299 * (1.2 - 0.2 * 2.99), 1e-9);
    radialStep(0, -301, &out.x, &out.y, &barrel);
    // rho 3.01 is past the limit, so the factor is a flat 1000 and the polynomial no longer
    // counts.
    EXPECT_EQ(out.y, -301000);
}

}  // namespace
}  // namespace kv
