// Every forward/inverse pair of projection functions undoes itself over a grid
// of points across its domain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "geometry/projection_fixture.h"
#include "kvfilters/geometry/projections.h"

namespace kv {
namespace {

using test::kDeg;
using test::PanoFixture;

constexpr double kD = 600.0;  // sphere radius of every block, pixels

// Which parameter blocks a row runs with.
enum class Blocks {
    Radius,         // RadiusBlock d both ways
    AlbersDefault,  // Albers, no parallels given (0 and -60)
    AlbersNorth,    // Albers, parallels 20 and 50
    AlbersSouth,    // Albers, parallels -30 and -70 (n < 0 in latitudes growing downwards)
    TwoPlane,       // two-plane, 45 degrees
    ThreePlane,     // three-plane, 45 degrees
    Yaw,            // yaw by +s, back by -s
    Rotation,       // Mx(-pitch) Mz(-roll), back by Mz(roll) Mx(pitch)
};

// One row of the table. Both functions share one signature, so a pair may name the same function
// twice (yaw, rotateSphere); the parameter block then decides the direction. The limits span a
// rectangle, so for radial functions the corners reach further than either limit. With 60 and 60
// the outermost grid point is 54.5 degrees on each axis and 77.1 from the centre, still below the
// 90 where the orthographic and rectilinear forms stop being invertible.
struct Pair {
    const char* name;
    CoordFunc forward;
    CoordFunc inverse;
    Blocks blocks;
    // Domain of the forward function's input, in degrees of arc (x, y over d).
    double xMax, yMax;
};

// clang-format off
const Pair kPairs[] = {
    {"equirect>rectilinear",    equirectToRectilinear,    rectilinearToEquirect,    Blocks::Radius, 85, 85},
    {"equirect>cylindrical",    equirectToCylindrical,    cylindricalToEquirect,    Blocks::Radius, 179, 85},
    {"cylindrical>rectilinear", cylindricalToRectilinear, rectilinearToCylindrical, Blocks::Radius, 85, 150},
    {"equirect>equidistant",    equirectToEquidistant,    equidistantToEquirect,    Blocks::Radius, 175, 89},
    {"equidistant>rectilinear", equidistantToRectilinear, rectilinearToEquidistant, Blocks::Radius, 60, 60},
    {"equidistant>cylindrical", equidistantToCylindrical, cylindricalToEquidistant, Blocks::Radius, 120, 60},
    {"equidistant>equisolid",   equidistantToEquisolid,   equisolidToEquidistant,   Blocks::Radius, 120, 120},
    {"equidistant>orthographic", equidistantToOrthographic, orthographicToEquidistant, Blocks::Radius, 60, 60},
    {"equidistant>stereographic", equidistantToStereographic, stereographicToEquidistant, Blocks::Radius, 120, 120},
    {"equidistant>convexMirror", equidistantToConvexMirror, convexMirrorToEquidistant, Blocks::Radius, 120, 120},
    {"equirect>stereographic",  equirectToStereographic,  stereographicToEquirect,  Blocks::Radius, 170, 85},
    {"equirect>lambertAzimuthal", equirectToLambertAzimuthal, lambertAzimuthalToEquirect, Blocks::Radius, 170, 85},
    {"equirect>mercator",       equirectToMercator,       mercatorToEquirect,       Blocks::Radius, 179, 85},
    {"equirect>transverseMercator", equirectToTransverseMercator, transverseMercatorToEquirect, Blocks::Radius, 170, 80},
    {"equirect>lambertCylindrical", equirectToLambertCylindrical, lambertCylindricalToEquirect, Blocks::Radius, 179, 89},
    {"equirect>miller",         equirectToMiller,         millerToEquirect,         Blocks::Radius, 179, 89},
    {"equirect>architectural",  equirectToArchitectural,  architecturalToEquirect,  Blocks::Radius, 179, 89},
    {"equirect>sinusoidal",     equirectToSinusoidal,     sinusoidalToEquirect,     Blocks::Radius, 179, 85},
    {"equirect>panini",         equirectToPanini,         paniniToEquirect,         Blocks::Radius, 170, 55},
    {"equirect>equirectPanini", equirectToEquirectPanini, equirectPaniniToEquirect, Blocks::Radius, 170, 85},
    {"equirect>albers(default)", equirectToAlbers,        albersToEquirect,         Blocks::AlbersDefault, 179, 89},
    {"equirect>albers(20,50)",  equirectToAlbers,         albersToEquirect,         Blocks::AlbersNorth, 179, 89},
    {"equirect>albers(-30,-70)", equirectToAlbers,        albersToEquirect,         Blocks::AlbersSouth, 179, 89},
    {"equirect>twoPlane",       equirectToTwoPlane,       twoPlaneToEquirect,       Blocks::TwoPlane, 100, 80},
    {"equirect>threePlane",     equirectToThreePlane,     threePlaneToEquirect,     Blocks::ThreePlane, 125, 80},
    {"yaw",                     yawEquirect,              yawEquirect,              Blocks::Yaw, 179, 89},
    {"rotateSphere",            rotateSphere,             rotateSphere,             Blocks::Rotation, 100, 100},
};
// clang-format on

// Owns every block a row may need.
struct BlockSet {
    RadiusBlock radius{kD};
    PanoFixture albersDefault{17, {}};
    PanoFixture albersNorth{17, {20.0, 50.0}};
    PanoFixture albersSouth{17, {-30.0, -70.0}};
    PanoFixture twoPlane{23, {45.0}};
    PanoFixture threePlane{24, {45.0}};
    // The first value is half a turn in pixels, 600 * pi = 1885, and the second is the shift, 0.3
    // radians or 180 pixels. The extent must be the same in both yaw blocks, or a wrapped point
    // would not come back to where it started.
    YawBlock yawForward{kD * std::numbers::pi, 0.3 * kD};
    YawBlock yawBack{kD * std::numbers::pi, -0.3 * kD};
    double forwardMatrix[3][3];
    double inverseMatrix[3][3];
    double distance = kD;
    // Takes the matrix and the address of distance from this same object, before the constructor
    // body has filled the matrix. A copied BlockSet would still refer to the members of its
    // source, so keep one instance and pass it by pointer.
    RotationBlock rotationForward{forwardMatrix, &distance};
    RotationBlock rotationBack{inverseMatrix, &distance};

    // Completes the blocks that member initialisers alone cannot. It must run before forward() or
    // inverse() hands out a block.
    BlockSet() {
        for (PanoFixture* f : {&albersDefault, &albersNorth, &albersSouth}) {
            // The Albers set-up is given only the panorama record, so the radius is set by hand.
            // The plane set-ups below work out the distance themselves.
            f->params.distance = kD;
            prepareAlbers(&f->pano);
        }
        // The distance follows from the width and the field of view. With planes 45 degrees apart
        // it is 4000 / (2 (tan 77.5 + tan 22.5)), about 406 pixels.
        prepareTwoPlane(4000.0, 200.0 * kDeg, &twoPlane.params);
        // The same width and field of view give another distance here: 4000 / (2 tan 55 + 4 tan
        // 22.5), about 886 pixels.
        prepareThreePlane(4000.0, 200.0 * kDeg, &threePlane.params);
        const double pitch = 20.0 * kDeg, roll = 10.0 * kDeg;
        // The last argument picks the order of the product: 0 gives Mx Mz, 1 gives Mz Mx. Undoing
        // a product needs both the negated angles and the reversed order, so the two calls must
        // differ in both; changing only the signs would leave a residual rotation.
        rotationMatrix(-pitch, 0.0, -roll, forwardMatrix, 0);
        rotationMatrix(pitch, 0.0, roll, inverseMatrix, 1);
    }

    // Returns an untyped pointer, so the compiler cannot check that a row's functions match its
    // block. A wrong Blocks value in the table would make a function read the wrong structure.
    void* forward(Blocks b) {
        switch (b) {
            case Blocks::Radius:
                return &radius;
            case Blocks::AlbersDefault:
                return &albersDefault.params;
            case Blocks::AlbersNorth:
                return &albersNorth.params;
            case Blocks::AlbersSouth:
                return &albersSouth.params;
            case Blocks::TwoPlane:
                return &twoPlane.params;
            case Blocks::ThreePlane:
                return &threePlane.params;
            case Blocks::Yaw:
                return &yawForward;
            case Blocks::Rotation:
                return &rotationForward;
        }
        // Reached only for a value outside the enumeration. A new enumerator needs its own case
        // above.
        return nullptr;
    }
    // Set-ups that serve both directions fall through to forward(). A new kind whose way back
    // needs other parameters must get its own branch here.
    void* inverse(Blocks b) {
        if (b == Blocks::Yaw) return &yawBack;
        if (b == Blocks::Rotation) return &rotationBack;
        return forward(b);
    }
    // The sphere radius the row's points are scaled by.
    double radiusOf(Blocks b) {
        // The plane blocks carry the distance computed by their set-up, not kD. Scaling their
        // points by 600 would shift the angles: 600 pixels is 1 radian at kD but about 1.48
        // radians at a distance of 406.
        if (b == Blocks::TwoPlane) return twoPlane.params.distance;
        if (b == Blocks::ThreePlane) return threePlane.params.distance;
        return kD;
    }
};

// Sends each grid point through the forward function, feeds the result to the inverse and compares
// with the start. A refused point ends the whole test at once, while an excessive error only fails
// its row and lets the later pairs run.
TEST(ProjectionRoundTrip, EveryPairUndoesItselfOverItsDomain) {
    auto blocks = std::make_unique<BlockSet>();
    constexpr int kSteps = 11;  // odd: the grid holds the centre
    for (const Pair& pair : kPairs) {
        SCOPED_TRACE(pair.name);
        const double d = blocks->radiusOf(pair.blocks);
        double worst = 0.0;
        for (int i = 0; i < kSteps; ++i) {
            for (int j = 0; j < kSteps; ++j) {
                // Samples the middle of each of the 11 cells, so the limits themselves are never
                // reached. The factor runs from -10/11 through 0 at i = 5 to 10/11, and a limit of
                // 85 degrees gives points out to 77.3. Multiplying by kDeg and d turns degrees
                // into pixels of arc.
                const double x = (-1.0 + 2.0 * (i + 0.5) / kSteps) * pair.xMax * kDeg * d;
                const double y = (-1.0 + 2.0 * (j + 0.5) / kSteps) * pair.yMax * kDeg * d;
                double mx = NAN, my = NAN, bx = NAN, by = NAN;
                ASSERT_EQ(pair.forward(x, y, &mx, &my, blocks->forward(pair.blocks)), 1)
                    << "at (" << x << ", " << y << ")";
                ASSERT_EQ(pair.inverse(mx, my, &bx, &by, blocks->inverse(pair.blocks)), 1)
                    << "at (" << x << ", " << y << ") via (" << mx << ", " << my << ")";
                // Keeps the largest error of either coordinate over the row's grid, in pixels.
                worst = std::max({worst, std::fabs(bx - x), std::fabs(by - y)});
            }
        }
        // The tolerance grows with the radius, so every row is held to the same angle of 1e-9
        // radians; at d = 600 that is 6e-7 pixels.
        EXPECT_LE(worst, 1e-9 * d);
        // Dividing by d gives the error in radians, which makes rows with different radii
        // comparable.
        std::printf("%-28s %.3g\n", pair.name, worst / d);
    }
}

}  // namespace
}  // namespace kv
