// Conventions and edge cases of the projection functions, and golden values
// worked out by hand from the formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "geometry/projection_fixture.h"
#include "kvfilters/geometry/projections.h"
#include "support/service_capture.h"

namespace kv {
namespace {

using std::numbers::pi;
using test::kDeg;
using test::PanoFixture;

constexpr double kD = 600.0;

struct Case {
    const char* name;
    CoordFunc function;
    double x, y;  // input, in units of d
    int32_t result;
    double outX, outY;  // expected output, in units of d
};

// Blocks: RadiusBlock d = 600 for the radius functions; for the mirror
// functions R = 2d and a row offset of 0. Values from the formulas by hand:
// atan(1) = pi/4, tan(45) = 1, cos(45) = 1/sqrt2, log(sqrt2 + 1) = 0.881373587,
// log(tan 63 deg)/0.8 = 0.842844347, atanh(0.5) = 0.549306144.
// clang-format off
const Case kRadiusCases[] = {
    // y grows downwards: a point below the centre has a positive latitude.
    {"rectilinear (d, d)",         rectilinearToEquirect,   1.0, 1.0,  1, pi / 4, std::atan(1.0 / std::sqrt(2.0))},
    {"equirect (45, 45)",          equirectToRectilinear,   pi / 4, pi / 4, 1, 1.0, std::sqrt(2.0)},
    {"equirect lon 100: behind",   equirectToRectilinear,   100 * kDeg, 0.0, 0, -5.671281819617711, 0.0},
    {"equirect (0, 45) down",      equirectToEquidistant,   0.0, pi / 4, 1, 0.0, pi / 4},
    {"equirect (90, 0) right",     equirectToEquidistant,   pi / 2, 0.0, 1, pi / 2, 0.0},
    {"equirect centre",            equirectToEquidistant,   0.0, 0.0,  1, 0.0, 0.0},
    {"equidistant centre",         equidistantToEquirect,   0.0, 0.0,  1, 0.0, 0.0},
    {"equidistant 45 right",       equidistantToRectilinear, pi / 4, 0.0, 1, 1.0, 0.0},
    {"equidistant 95: far away",   equidistantToRectilinear, 0.0, 95 * kDeg, 1, 0.0, 1.6e16 * 95 * kDeg},
    {"equidistant 120: far away",  equidistantToRectilinear, -2 * pi / 3, 0.0, 1, -1.6e16 * 2 * pi / 3, 0.0},
    {"equidistant centre rect",    equidistantToRectilinear, 0.0, 0.0, 1, 0.0, 0.0},
    {"cylindrical (0, d)",         cylindricalToEquirect,   0.3, 1.0,  1, 0.3, pi / 4},
    {"cylindrical (45, 0) rect",   cylindricalToRectilinear, pi / 4, 0.5, 1, 1.0, 0.5 * std::sqrt(2.0)},
    {"cylindrical axis",           cylindricalToEquidistant, 0.0, 0.0, 1, 0.0, 0.0},
    {"equisolid 90",               equidistantToEquisolid,  pi / 2, 0.0, 1, std::sqrt(2.0), 0.0},
    {"equisolid beyond 2d",        equisolidToEquidistant,  0.0, 2.1,  0, 0.0, 0.0},
    {"orthographic 30",            equidistantToOrthographic, 0.0, -pi / 6, 1, 0.0, -0.5},
    {"orthographic beyond d",      orthographicToEquidistant, 1.01, 0.0, 0, 0.0, 0.0},
    // Beyond 90 degrees the sine would fold the back hemisphere onto the disc
    // (100 degrees would land on the 80-degree ring).
    {"orthographic 90: the rim",   equidistantToOrthographic, 0.0, pi / 2, 1, 0.0, 1.0},
    {"orthographic 100: behind",   equidistantToOrthographic, 100 * kDeg, 0.0, 0, 0.0, 0.0},
    {"equisolid 180: the rim",     equidistantToEquisolid,  -pi, 0.0,  1, -2.0, 0.0},
    {"equisolid beyond the antipode", equidistantToEquisolid, 0.0, 3.3, 0, 0.0, 0.0},
    // Beyond pi * d an equidistant point is no direction: the sine of rho
    // would fold it back onto the sphere.
    {"equidistant beyond the antipode", equidistantToEquirect, 2.5, 2.5, 0, 0.0, 0.0},
    {"equidistant 180 cylindrical", equidistantToCylindrical, 3.3, 0.0, 0, 0.0, 0.0},
    // Stereographic fisheye r' = 2d tan(r / 2d): 90 degrees at 2d.
    {"stereographic fisheye 90",   equidistantToStereographic, 0.0, pi / 2, 1, 0.0, 2.0},
    {"stereographic fisheye 2d",   stereographicToEquidistant, -2.0, 0.0, 1, -pi / 2, 0.0},
    {"stereographic fisheye antipode", equidistantToStereographic, pi, 0.0, 0, 0.0, 0.0},
    // Convex mirror picture: 2d sin(r / 2d), mirror-reversed.
    {"convex mirror 90",           equidistantToConvexMirror, pi / 2, 0.0, 1, -std::sqrt(2.0), 0.0},
    {"convex mirror 180",          equidistantToConvexMirror, 0.0, -pi, 1, 0.0, -2.0},
    {"convex mirror back",         convexMirrorToEquidistant, std::sqrt(2.0), 0.0, 1, -pi / 2, 0.0},
    {"convex mirror beyond 2d",    convexMirrorToEquidistant, 0.0, 2.01, 0, 0.0, 0.0},
    {"stereographic 90",           equirectToStereographic, pi / 2, 0.0, 1, 2.0, 0.0},
    {"stereographic centre",       stereographicToEquirect, 0.0, 0.0,  1, 0.0, 0.0},
    {"stereographic pole (a = 0)", stereographicToEquirect, 0.0, 2.0,  0, 0.0, pi / 2},
    {"lambert azimuthal 90",       equirectToLambertAzimuthal, pi / 2, 0.0, 1, std::sqrt(2.0), 0.0},
    {"lambert azimuthal antipode", equirectToLambertAzimuthal, pi, 0.0, 0, 2.0, 0.0},
    {"lambert azimuthal centre",   lambertAzimuthalToEquirect, 0.0, 0.0, 1, 0.0, 0.0},
    {"lambert azimuthal off map",  lambertAzimuthalToEquirect, 3.2, 0.0, 0, 0.0, 0.0},
    {"lambert azimuthal beyond disc", lambertAzimuthalToEquirect, 2.0, 1.0, 0, 0.0, 0.0},
    {"mercator 45",                equirectToMercator,      0.2, pi / 4, 1, 0.2, 0.881373587019543},
    {"miller 45",                  equirectToMiller,        0.2, pi / 4, 1, 0.2, 0.842844347033521},
    {"lambert cylindrical 30",     equirectToLambertCylindrical, 0.2, pi / 6, 1, 0.2, 0.5},
    {"lambert cylindrical beyond", lambertCylindricalToEquirect, 0.2, 1.5, 0, 0.0, 0.0},
    // Architectural: Miller for negative latitudes, Lambert for the rest.
    {"architectural -45",          equirectToArchitectural, 0.0, -pi / 4, 1, 0.0, -0.842844347033521},
    {"architectural +30",          equirectToArchitectural, 0.0, pi / 6, 1, 0.0, 0.5},
    {"transverse mercator (0, 45)", equirectToTransverseMercator, 0.0, pi / 4, 1, 0.0, pi / 4},
    {"transverse mercator (30, 0)", equirectToTransverseMercator, pi / 6, 0.0, 1, 0.549306144334055, 0.0},
    {"transverse mercator |y| > pi", transverseMercatorToEquirect, 0.5, 3.2, 0, 0.0, 0.0},
    {"sinusoidal (90, 60)",        equirectToSinusoidal,    pi / 2, pi / 3, 1, pi / 4, pi / 3},
    {"sinusoidal left of the edge", sinusoidalToEquirect,   -3.2, 0.0, 0, -3.2, 0.0},
    {"sinusoidal edge at 60",      sinusoidalToEquirect,    pi / 2, pi / 3, 1, pi, pi / 3},
    // Panini: tan(tan 60 deg) = tan(1.7320508) = -6.147533160; the
    // equirectangular Panini keeps tan 60 deg = 1.7320508.
    {"panini 60",                  equirectToPanini,        0.0, pi / 3, 1, 0.0, -6.147533160296622},
    {"equirect panini 60",         equirectToEquirectPanini, 0.0, pi / 3, 1, 0.0, std::sqrt(3.0)},
    {"panini 90 (x = 2 tan 45)",   equirectToPanini,        pi / 2, 0.0, 1, 2.0, 0.0},
    // Vertical fisheye: the horizon is the circle of radius d pi/2.
    {"cylindrical horizon > vertical", cylindricalToFisheyeVertical, 0.0, 0.0, 1, pi / 2, 0.0},
};
// clang-format on

TEST(ProjectionEdges, RadiusFunctionsTable) {
    RadiusBlock block{kD};
    for (const Case& c : kRadiusCases) {
        SCOPED_TRACE(c.name);
        double x = NAN, y = NAN;
        EXPECT_EQ(c.function(c.x * kD, c.y * kD, &x, &y, &block), c.result);
        const double tolX = 1e-9 * std::max(kD, std::fabs(c.outX * kD));
        const double tolY = 1e-9 * std::max(kD, std::fabs(c.outY * kD));
        EXPECT_NEAR(x, c.outX * kD, tolX);
        EXPECT_NEAR(y, c.outY * kD, tolY);
    }
}

TEST(ProjectionEdges, EquidistantToRectilinearSendsNinetyDegreesFarAway) {
    RadiusBlock unit{1.0};
    double x, y;
    EXPECT_EQ(equidistantToRectilinear(0.0, pi / 2, &x, &y, &unit), 1);
    EXPECT_EQ(x, 0.0);
    EXPECT_EQ(y, 1.6e16 * (pi / 2));
}

TEST(ProjectionEdges, RectilinearFoldsLatitudesBeyondThePole) {
    RadiusBlock block{kD};
    double x1, y1, x2, y2;
    // 100 degrees down from longitude -170 is 80 degrees down at longitude 10.
    const int32_t r1 = equirectToRectilinear(-170 * kDeg * kD, 100 * kDeg * kD, &x1, &y1, &block);
    const int32_t r2 = equirectToRectilinear(10 * kDeg * kD, 80 * kDeg * kD, &x2, &y2, &block);
    EXPECT_EQ(r1, 1);
    EXPECT_EQ(r2, 1);
    EXPECT_NEAR(x1, x2, 1e-9 * kD);
    EXPECT_NEAR(y1, y2, 1e-9 * kD);
    // d tan 10, d / (tan 10 cos 10)
    EXPECT_NEAR(x2, 0.17632698070846498 * kD, 1e-9 * kD);
    EXPECT_NEAR(y2, 5.758770483143634 * kD, 1e-9 * kD);
}

TEST(ProjectionEdges, PaniniUndoesItselfOnlyBelowArctanHalfPi) {
    RadiusBlock block{kD};
    double x, y, bx, by;
    equirectToPanini(0.0, 57.0 * kDeg * kD, &x, &y, &block);
    paniniToEquirect(x, y, &bx, &by, &block);
    EXPECT_NEAR(by, 57.0 * kDeg * kD, 1e-9 * kD);
    equirectToPanini(0.0, 60.0 * kDeg * kD, &x, &y, &block);
    paniniToEquirect(x, y, &bx, &by, &block);
    EXPECT_LT(by, 0.0);  // the double tangent has wrapped round
}

TEST(ProjectionEdges, MirrorFunctions) {
    // d = 600, mirror radius R = 1000, offsets 0. A mirror shows the direction
    // alpha off its axis at R sin(alpha/2): 90 degrees at R/sqrt2.
    RadiusPair pair{kD, 1000.0};
    RadiusTriple triple{kD, 1000.0, 0.0};
    double x, y;
    EXPECT_EQ(mirrorToEquidistant(0.0, 1000.0 / std::sqrt(2.0), &x, &y, &pair), 1);
    EXPECT_NEAR(x, 0.0, 1e-9);
    EXPECT_NEAR(y, kD * pi / 2, 1e-9 * kD);
    EXPECT_EQ(mirrorToEquidistant(1000.0, 1.0, &x, &y, &pair), 0);  // outside the disc
    EXPECT_EQ(x, 0.0);
    EXPECT_EQ(y, 0.0);
    // The horizon of a cylinder lands on the same circle.
    EXPECT_EQ(cylindricalToMirror(0.0, 0.0, &x, &y, &pair), 1);
    EXPECT_NEAR(x, 1000.0 / std::sqrt(2.0), 1e-9 * kD);
    EXPECT_NEAR(y, 0.0, 1e-9);
    // From the vertical fisheye's horizon (radius d pi/2) the mirror's x is flipped.
    EXPECT_EQ(fisheyeVerticalToMirror(kD * pi / 2, 0.0, &x, &y, &pair), 1);
    EXPECT_NEAR(x, -1000.0 / std::sqrt(2.0), 1e-9 * kD);
    // The opposite pole (radius d pi) is the mirror's rim; beyond it the sine
    // would fold back inside, so there is no point.
    EXPECT_EQ(fisheyeVerticalToMirror(0.0, kD * pi, &x, &y, &pair), 1);
    EXPECT_NEAR(y, 1000.0, 1e-9 * kD);
    EXPECT_EQ(fisheyeVerticalToMirror(kD * 3.2, 0.0, &x, &y, &pair), 0);
    // e = R sin(-(y + p2) / (2q)) with q = d pi/2: at y = -q, e = R sin(1/2).
    EXPECT_EQ(equirectToMirror(0.0, -kD * pi / 2, &x, &y, &triple), 1);
    EXPECT_NEAR(x, -1000.0 * std::sin(0.5), 1e-9 * kD);
    EXPECT_NEAR(y, 0.0, 1e-9);
    // fisheye vertical (-r, 0) -> longitude 0, row r - p1
    RadiusPair offset{kD, 100.0};
    EXPECT_EQ(fisheyeVerticalToEquirect(-300.0, 0.0, &x, &y, &offset), 1);
    EXPECT_NEAR(x, 0.0, 1e-12);
    EXPECT_NEAR(y, 200.0, 1e-9);
    // equirectangular (0, -p1) is the centre of the vertical fisheye
    EXPECT_EQ(equirectToFisheyeVertical(0.0, -100.0, &x, &y, &offset), 1);
    EXPECT_NEAR(x, 0.0, 1e-12);
    EXPECT_NEAR(y, 0.0, 1e-12);
}

TEST(ProjectionEdges, YawWrapsInclusively) {
    YawBlock turn{1000.0, 300.0};
    double x, y;
    EXPECT_EQ(yawEquirect(900.0, 42.0, &x, &y, &turn), 1);
    EXPECT_EQ(x, -800.0);
    EXPECT_EQ(y, 42.0);
    YawBlock still{1000.0, 0.0};
    EXPECT_EQ(yawEquirect(-1000.0, 0.0, &x, &y, &still), 1);
    EXPECT_EQ(x, -1000.0);
    EXPECT_EQ(yawEquirect(1000.0, 0.0, &x, &y, &still), 1);
    EXPECT_EQ(x, 1000.0);
    // Far-off points wrap without looping for ever; infinities and a sphere
    // without extent have no image.
    EXPECT_EQ(yawEquirect(1e15 + 500.0, 0.0, &x, &y, &still), 1);
    EXPECT_GE(x, -1000.0);
    EXPECT_LE(x, 1000.0);
    EXPECT_EQ(yawEquirect(INFINITY, 0.0, &x, &y, &still), 0);
    YawBlock flat{0.0, 0.0};
    EXPECT_EQ(yawEquirect(5.0, 0.0, &x, &y, &flat), 0);
}

TEST(ProjectionEdges, RotationMatrixOrdersAndRotateSphere) {
    // Mz(90) = [0 1 0; -1 0 0; 0 0 1], Mx(90) = [1 0 0; 0 0 1; 0 -1 0] by hand:
    // Mz Mx = [0 0 1; -1 0 0; 0 -1 0] and Mx Mz = [0 1 0; 0 0 1; 1 0 0].
    const double expectedOrder1[3][3] = {{0, 0, 1}, {-1, 0, 0}, {0, -1, 0}};
    const double expectedOrder0[3][3] = {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}};
    double m1[3][3], m0[3][3];
    rotationMatrix(pi / 2, 0.0, pi / 2, m1, 1);
    rotationMatrix(pi / 2, 0.0, pi / 2, m0, 0);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            EXPECT_NEAR(m1[i][j], expectedOrder1[i][j], 1e-15) << i << j;
            EXPECT_NEAR(m0[i][j], expectedOrder0[i][j], 1e-15) << i << j;
        }
    }
    double v[3] = {1.0, 2.0, 3.0};
    matrixTimesVector(m1, v);
    EXPECT_NEAR(v[0], 3.0, 1e-15);
    EXPECT_NEAR(v[1], -1.0, 1e-15);
    EXPECT_NEAR(v[2], -2.0, 1e-15);
    // My(b) alone: [cos b 0 -sin b; 0 1 0; sin b 0 cos b]
    double my[3][3];
    rotationMatrix(0.0, pi / 6, 0.0, my, 1);
    EXPECT_NEAR(my[0][2], -0.5, 1e-15);
    EXPECT_NEAR(my[2][0], 0.5, 1e-15);

    double d = kD;
    double identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    RotationBlock still{identity, &d};
    double x, y;
    EXPECT_EQ(rotateSphere(123.0, -45.0, &x, &y, &still), 1);
    EXPECT_NEAR(x, 123.0, 1e-9 * kD);
    EXPECT_NEAR(y, -45.0, 1e-9 * kD);
    double mx[3][3];
    rotationMatrix(10 * kDeg, 0.0, 0.0, mx, 1);
    RotationBlock pitch{mx, &d};
    EXPECT_EQ(rotateSphere(0.0, 0.0, &x, &y, &pitch), 1);
    EXPECT_NEAR(x, 0.0, 1e-12);
    EXPECT_NEAR(y, -0.17453292519943295 * kD, 1e-9 * kD);
}

TEST(ProjectionEdges, PerspectivePlaneKeepsTheCentreAndRefusesWhatIsBehind) {
    // The perspective tool's offsets: v = R (0, 0, d), ox = d v0/v2, oy = d v1/v2.
    double d = 500.0;
    double m[3][3];
    rotationMatrix(15 * kDeg, 10 * kDeg, 5 * kDeg, m, 1);
    double v[3] = {0.0, 0.0, d};
    matrixTimesVector(m, v);
    double ox = d * v[0] / v[2], oy = d * v[1] / v[2];
    PlaneBlock block{m, &d, &ox, &oy};
    double x, y;
    EXPECT_EQ(perspectivePlane(0.0, 0.0, &x, &y, &block), 1);
    EXPECT_NEAR(x, 0.0, 1e-9 * d);
    EXPECT_NEAR(y, 0.0, 1e-9 * d);

    double identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double zero = 0.0;
    PlaneBlock flat{identity, &d, &zero, &zero};
    EXPECT_EQ(perspectivePlane(30.0, -20.0, &x, &y, &flat), 1);
    EXPECT_DOUBLE_EQ(x, 30.0);
    EXPECT_DOUBLE_EQ(y, -20.0);
    // Turned by 90 degrees about the vertical axis (My(90): C = -u), the right
    // half of the picture looks behind the source plane.
    double side[3][3];
    rotationMatrix(0.0, pi / 2, 0.0, side, 1);
    PlaneBlock turned{side, &d, &zero, &zero};
    EXPECT_EQ(perspectivePlane(100.0, 0.0, &x, &y, &turned), 0);
    EXPECT_EQ(perspectivePlane(-100.0, 0.0, &x, &y, &turned), 1);
}

TEST(ProjectionEdges, AtanhClamped) {
    struct Row {
        double x, expected;
    };
    // clang-format off
    const Row rows[] = {
        {1.0, 1e300}, {-1.0, -1e300}, {1.5, 0.0}, {-7.0, 0.0}, {1e-20, 1e-20}, {-1e-20, -1e-20},
        {0.0, 0.0}, {0.5, 0.5493061443340548}, {-0.5, -0.5493061443340548},
        {0.3, 0.30951960420311175}, {-0.9, -1.4722194895832204}, {1e-10, 1e-10},
    };
    // clang-format on
    for (const Row& r : rows) {
        EXPECT_NEAR(atanhClamped(r.x), r.expected, 1e-14 * std::max(1e-6, std::fabs(r.expected)))
            << r.x;
    }
}

TEST(ProjectionEdges, AlbersSetUp) {
    // Defaults: parallels 0 and -60, so phi1 = 0, phi2 = +60 degrees; by hand
    // n = sqrt3/4 = 0.4330127, C = 1, rho0 = 1/n = 2.3094011, and the offset
    // over the outline's nine points is the middle of -0.8452995 and 2.1328207.
    PanoFixture none(17, {});
    ASSERT_EQ(prepareAlbers(&none.pano), 1);
    EXPECT_EQ(none.pano.formatParamCount, 2);
    EXPECT_EQ(none.pano.formatParam[0], 0.0);
    EXPECT_EQ(none.pano.formatParam[1], -60.0);
    EXPECT_EQ(none.pano.precomputedCount, 10);
    const double* v = none.pano.precomputedValue;
    const double n = std::sqrt(3.0) / 4.0;
    const double expected[10] = {0.0,   pi / 3, 0.0,  n, 1.0, 1.0 / n, 0.6437606030587885,
                                 n * n, 2 * n,  2 * n};
    for (int i = 0; i < 10; ++i) EXPECT_NEAR(v[i], expected[i], 1e-12) << i;

    none.params.distance = kD;
    double x, y;
    EXPECT_EQ(equirectToAlbers(0.0, 0.0, &x, &y, &none.params), 1);
    EXPECT_NEAR(x, 0.0, 1e-9);
    EXPECT_NEAR(y, -0.6437606030587885 * kD, 1e-9 * kD);

    // Half width at radius 1: L = pi (clamped), x' at (pi, -pi/2) =
    // sqrt(1 + sqrt3/2)/n * sin(n pi) = 3.0851005.
    double w = 0.0;
    EXPECT_EQ(albersHalfWidth(&w, &none.params), 1);
    EXPECT_NEAR(w, 3.0851005144476287, 1e-12);
    EXPECT_EQ(none.params.distance, 1.0);

    // One parallel is used twice; 0 twice is a flat map of half width pi.
    PanoFixture one(17, {0.0});
    EXPECT_EQ(albersHalfWidth(&w, &one.params), 0);
    EXPECT_EQ(w, pi);
    EXPECT_EQ(one.pano.formatParamCount, 2);
    EXPECT_EQ(one.pano.formatParam[1], 0.0);
    PanoFixture opposite(17, {30.0, -30.0});
    EXPECT_EQ(albersHalfWidth(&w, &opposite.params), 0);
    EXPECT_EQ(w, pi);

    // A prepared record is not prepared again; a negative count means failure.
    none.pano.precomputedValue[5] = 99.0;
    EXPECT_EQ(prepareAlbers(&none.pano), 1);
    EXPECT_EQ(none.pano.precomputedValue[5], 99.0);
    PanoFixture failed(17, {10.0, 20.0});
    failed.pano.precomputedCount = -1;
    failed.params.distance = kD;
    x = 7.0;
    EXPECT_EQ(equirectToAlbers(0.0, 0.0, &x, &y, &failed.params), 0);
    EXPECT_EQ(x, 7.0);  // untouched
    EXPECT_EQ(albersToEquirect(1.0, 1.0, &x, &y, &failed.params), 0);
    EXPECT_EQ(x, 0.0);
    EXPECT_EQ(albersHalfWidth(&w, &failed.params), 0);
    EXPECT_EQ(w, 0.0);
}

TEST(ProjectionEdges, AlbersUnusableWidthIsReported) {
    test::MessageRecorder log;
    PanoFixture broken(17, {NAN, 10.0});
    double w = 5.0;
    EXPECT_EQ(albersHalfWidth(&w, &broken.params), 0);
    EXPECT_EQ(w, 0.0);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0], "false in alberts equal area distance 1");
}

TEST(ProjectionEdges, AlbersOffTheMap) {
    PanoFixture albers(17, {20.0, 50.0});
    albers.params.distance = kD;
    double x = 1.0, y = 1.0;
    // Far below the map the arc sine has no value.
    EXPECT_EQ(albersToEquirect(0.0, 50.0 * kD, &x, &y, &albers.params), 0);
    EXPECT_EQ(x, 0.0);
    EXPECT_EQ(y, 0.0);
    // Beyond the cone's apex the longitude passes half a turn.
    x = y = 1.0;
    EXPECT_EQ(albersToEquirect(0.0, -10.0 * kD, &x, &y, &albers.params), 0);
    EXPECT_EQ(x, 0.0);
    EXPECT_EQ(y, 0.0);
}

TEST(ProjectionEdges, PlaneSetUps) {
    struct Row {
        int32_t format;
        int32_t count;
        double angle, used;
    };
    const Row rows[] = {{23, 1, 200.0, 179.0}, {23, 1, 0.5, 1.0},  {23, 0, 0.0, 45.0},
                        {24, 1, 150.0, 120.0}, {24, 0, 0.0, 45.0}, {24, 1, 60.0, 60.0}};
    for (const Row& r : rows) {
        PanoFixture f(r.format, {});
        f.pano.formatParamCount = r.count;
        f.pano.formatParam[0] = r.angle;
        const double width = 3000.0, fov = 170.0 * kDeg;
        ASSERT_EQ((r.format == 23 ? prepareTwoPlane : prepareThreePlane)(width, fov, &f.params), 1);
        EXPECT_EQ(f.pano.formatParamCount, 1);
        EXPECT_EQ(f.pano.formatParam[0], r.used);
        EXPECT_EQ(f.pano.precomputedCount, 2);
        const double d = f.params.distance;
        const double* v = f.pano.precomputedValue;
        if (r.format == 23) {
            const double a = r.used * pi / 360.0;
            EXPECT_NEAR(d, width / (2.0 * (std::tan(fov / 2 - a) + std::tan(a))), 1e-9 * d);
            EXPECT_DOUBLE_EQ(v[0], a);
            EXPECT_DOUBLE_EQ(v[1], d * std::tan(a));
        } else {
            const double a = r.used * pi / 180.0;
            EXPECT_NEAR(d, width / (2.0 * std::tan(fov / 2 - a) + 4.0 * std::tan(a / 2)), 1e-9 * d);
            EXPECT_DOUBLE_EQ(v[0], a);
            EXPECT_DOUBLE_EQ(v[1], d * std::tan(a / 2));
        }
    }
    TransformParams orphan{};
    EXPECT_EQ(prepareTwoPlane(1000.0, 1.0, &orphan), 0);
    // Planes 1 degree apart cannot reach 110 degrees to either side.
    PanoFixture narrow(23, {1.0});
    EXPECT_EQ(prepareTwoPlane(3000.0, 220.0 * kDeg, &narrow.params), 0);
    EXPECT_LT(narrow.params.distance, 0.0);
}

TEST(ProjectionEdges, PlaneSeamsAndEdges) {
    const double width = 3000.0, fov = 200.0 * kDeg;
    PanoFixture two(23, {45.0});
    prepareTwoPlane(width, fov, &two.params);
    PanoFixture three(24, {45.0});
    prepareThreePlane(width, fov, &three.params);
    double x1, y1, x2, y2;

    // The panorama's edges are at half the field of view.
    for (PanoFixture* f : {&two, &three}) {
        const double d = f->params.distance;
        CoordFunc toEquirect = f == &two ? twoPlaneToEquirect : threePlaneToEquirect;
        EXPECT_EQ(toEquirect(width / 2, 0.0, &x1, &y1, &f->params), 1);
        EXPECT_NEAR(x1, d * fov / 2, 1e-9 * d);
        EXPECT_EQ(toEquirect(-width / 2, 0.0, &x1, &y1, &f->params), 1);
        EXPECT_NEAR(x1, -d * fov / 2, 1e-9 * d);
        EXPECT_EQ(
            toEquirect(57.0 * d + 3.0 * f->pano.precomputedValue[1], 0.0, &x1, &y1, &f->params), 0);
        CoordFunc fromEquirect = f == &two ? equirectToTwoPlane : equirectToThreePlane;
        EXPECT_EQ(fromEquirect((f->pano.precomputedValue[0] + 1.56) * d, 0.0, &x1, &y1, &f->params),
                  0);
        EXPECT_EQ(x1, 0.0);
    }

    // A point on a seam maps to the same direction from either side.
    const double d2 = two.params.distance;
    EXPECT_EQ(twoPlaneToEquirect(0.0, 100.0, &x1, &y1, &two.params), 1);
    EXPECT_EQ(twoPlaneToEquirect(-1e-9, 100.0, &x2, &y2, &two.params), 1);
    EXPECT_NEAR(x1, 0.0, 1e-9 * d2);
    EXPECT_NEAR(x1, x2, 1e-8);
    EXPECT_NEAR(y1, y2, 1e-8);

    const double d3 = three.params.distance;
    const double e = three.pano.precomputedValue[1];
    const double a = three.pano.precomputedValue[0];
    for (double seam : {-e, e}) {
        EXPECT_EQ(threePlaneToEquirect(seam, -80.0, &x1, &y1, &three.params), 1);
        EXPECT_EQ(threePlaneToEquirect(seam - 1e-9, -80.0, &x2, &y2, &three.params), 1);
        EXPECT_NEAR(x1, (seam > 0 ? 1 : -1) * d3 * a / 2, 1e-9 * d3);
        EXPECT_NEAR(x1, x2, 1e-8);
        EXPECT_NEAR(y1, y2, 1e-8);
    }
    // and back: the seam direction lands on the seam.
    EXPECT_EQ(equirectToThreePlane(d3 * a / 2, 0.0, &x1, &y1, &three.params), 1);
    EXPECT_NEAR(x1, e, 1e-9 * d3);
    EXPECT_EQ(equirectToThreePlane(-d3 * a / 2, 0.0, &x1, &y1, &three.params), 1);
    EXPECT_NEAR(x1, -e, 1e-9 * d3);
}

}  // namespace
}  // namespace kv
