/*
 * Checks the error function behind the fitting of image parameters: the project check, the
 * distance measured for each kind of control point, the residual vector built from these
 * distances, and the packing of fitted values into a vector and back. The distance, residual and
 * packing functions work on the project given to setActiveProject, so tests activate a project
 * first and may then edit it in place. Entries per point, damping width and the field-of-view
 * reference are further settings that outlast a call, so tests set them before evaluating.
 * Expected distances are mostly worked out by hand from pixel positions.
 */
#include "kvfilters/script/error_function.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "kvfilters/script/optimizer.h"
#include "kvfilters/script/script_parser.h"
#include "script_fixture.h"

namespace kv {
namespace {

using test::buildProject;
using test::makeImage;
using test::makePoint;
using test::OwnedProject;

// A full sphere spans 360 by 180 degrees, hence a height of half the width.
ImageRecord equirect(int32_t width, double hfov = 360.0) {
    return makeImage(width, width / 2, 4, hfov);
}

// An equirectangular image of the panorama's size and field of view maps each
// pixel onto the same panorama pixel, so positions can be placed directly.
struct FlatProject : OwnedProject {
    // The active project is this object's own member and later edits to it are seen by the
    // distance functions, so the object must stay alive and in place while they are used.
    FlatProject(int32_t width, const std::vector<ControlPoint>& points) {
        buildProject(&project, {equirect(width)}, equirect(width), points);
        setActiveProject(&project);
    }
};

// The checks run on after a failure and the last message wins: with neither points nor variables,
// the points are reported. A zero tilt_scale is the exception, as it ends the check at once.
TEST(CheckProject, ReportsTheLastProblemFound) {
    struct Case {
        const char* what;
        std::function<void(ProjectData*)> change;
        const char* message;  // null: passes
    };
    // NaN has to be refused just like 0, although a plain "hfov <= 0" would let it through,
    // because comparisons with NaN are false.
    const Case cases[] = {
        {"valid", [](ProjectData*) {}, nullptr},
        {"no variables", [](ProjectData* p) { p->variableCount = 0; }, "No Parameters to optimize"},
        {"no points", [](ProjectData* p) { p->pointCount = 0; }, "No Feature Points"},
        {"no points, no variables",
         [](ProjectData* p) {
             p->pointCount = 0;
             p->variableCount = 0;
         },
         "No Feature Points"},
        {"no images", [](ProjectData* p) { p->imageCount = 0; },
         "Invalid Image Number in Control Point Descriptions"},
        {"image width", [](ProjectData* p) { p->images[1].width = 0; },
         "Image width must be positive"},
        {"image height", [](ProjectData* p) { p->images[0].height = -1; },
         "Image height must be positive"},
        {"image hfov", [](ProjectData* p) { p->images[1].hfov = 0; },
         "Field of View must be positive"},
        {"image hfov nan", [](ProjectData* p) { p->images[1].hfov = std::nan(""); },
         "Field of View must be positive"},
        {"rectilinear 180", [](ProjectData* p) { p->images[0].hfov = 180; },
         "Field of View must be smaller than 180 degrees in rectilinear Images"},
        {"image format", [](ProjectData* p) { p->images[2].format = 5; },
         "Unsupported Image Format (must be 0,1,2,3,4,7,8,10,14 or 19)"},
        {"equisolid image", [](ProjectData* p) { p->images[2].format = 21; }, nullptr},
        {"image hfov and pano width",
         [](ProjectData* p) {
             // Two problems at once: the panorama is checked after the images, so its message
             // replaces the one about the field of view.
             p->images[0].hfov = 0;
             p->pano.width = 0;
         },
         "Panorama Width must be positive"},
        {"pano height", [](ProjectData* p) { p->pano.height = 0; },
         "Panorama Height must be positive"},
        {"pano hfov", [](ProjectData* p) { p->pano.hfov = -5; }, "Field of View must be positive"},
        {"rectilinear pano",
         [](ProjectData* p) {
             p->pano.format = 0;
             p->pano.hfov = 200;
         },
         "Field of View must be smaller than 180 degrees in rectilinear Panos"},
        {"orthographic pano", [](ProjectData* p) { p->pano.format = 8; },
         "Unsupported Panorama Format"},
        {"pano 13", [](ProjectData* p) { p->pano.format = 13; }, "Unsupported Panorama Format"},
        {"pano 24", [](ProjectData* p) { p->pano.format = 24; }, nullptr},
        {"point image", [](ProjectData* p) { p->points[0].image[1] = 5; },
         "Invalid Image Number in Control Point Descriptions"},
        {"tilt scale first",
         [](ProjectData* p) {
             // Found before the others and final: the zero panorama width and the image number -1
             // set along with it go unreported.
             p->images[1].correction.tilt_scale = 0;
             p->pano.width = 0;
             p->points[0].image[0] = -1;
         },
         "Image [1] has tilt_scale equal zero [0]\n"},
    };
    for (const Case& c : cases) {
        OwnedProject project;
        buildProject(
            &project.project,
            {makeImage(1000, 800, 0, 50), makeImage(1000, 800, 0, 50), makeImage(1000, 800, 0, 50)},
            equirect(3600), {makePoint(0, 1, 2, 2, 3, 4)});
        // One variable and one point make the base project valid, as the first case confirms, so a
        // failure comes from the case's own change. The project is rebuilt for each case because
        // the change edits it in place.
        project->variableCount = 1;
        c.change(&project.project);
        test::MessageRecorder recorder;
        const int32_t result = checkProject(&project.project);
        EXPECT_EQ(result, c.message ? -1 : 0) << c.what;
        EXPECT_EQ(recorder.messages,
                  c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{})
            << c.what;
    }
}

TEST(SphereDistance, SameDirectionIsZeroAndARightAngleIsAQuarterOfTheWidth) {
    OwnedProject project;
    // Pixel (499.5, 399.5) is the exact centre of a 1000 by 800 image, so the first pair's
    // directions are just the images' yaws, 0 and 90 degrees. The second pair uses an off-centre
    // pixel in two images with the same orientation.
    buildProject(
        &project.project,
        {makeImage(1000, 800, 0, 50), makeImage(1000, 800, 0, 50, 90), makeImage(1000, 800, 0, 50)},
        equirect(3600),
        {makePoint(0, 499.5, 399.5, 1, 499.5, 399.5), makePoint(0, 100, 700, 2, 100, 700)});
    setActiveProject(&project.project);
    double d = -1, c[2];
    EXPECT_EQ(pointDistance(0, &d, c), 0);
    // Angles are expressed in panorama pixels: 3600 pixels cover 360 degrees, so 90 degrees make
    // 900.
    EXPECT_NEAR(d, 900.0, 1e-9);
    EXPECT_NEAR(c[0], -900.0, 1e-9);  // image 0 lies left of image 1
    EXPECT_NEAR(c[1], 0.0, 1e-9);
    EXPECT_NEAR(distanceSquared(0), 900.0 * 900.0, 1e-6);
    EXPECT_EQ(pointDistance(1, &d, c), 0);
    EXPECT_NEAR(d, 0.0, 1e-9);
}

TEST(AxisDistance, VerticalLineAcrossTheSeamOfAFullPanorama) {
    // Centred panorama positions -1990 and 1990 in a 4000-wide 360-degree panorama.
    FlatProject flat(4000, {makePoint(0, 9.5, 1000, 0, 3989.5, 700, 1),
                            makePoint(0, 9.5, 1000, 0, 3989.5, 700, 2)});
    double X = 0, Y = 0;
    panoPosition(&flat->images[0], 9.5, 1000, &X, &Y);
    ASSERT_NEAR(X, -1990.0, 1e-9);
    double d = -1, c[2];
    EXPECT_EQ(pointDistance(0, &d, c), 0);
    // The direct gap is 3980 pixels, but across the seam it is 4000 - 3980 = 20, and the shorter
    // way counts. The 300 pixels of height between the positions do not matter for type 1.
    EXPECT_NEAR(d, 20.0, 1e-9);
    EXPECT_NEAR(c[0], 20.0, 1e-9);
    EXPECT_EQ(c[1], 0.0);
    EXPECT_EQ(pointDistance(1, &d, c), 0);
    EXPECT_NEAR(d, 300.0, 1e-9);  // horizontal line: the vertical distance

    flat->pano.hfov = 359.0;  // only a full turn wraps
    EXPECT_GT(axisDistance(0), 3900.0);
}

// Points that share a type from 3 upwards lie on one straight line, and a point is measured
// together with a partner of the same type, four positions in all.
TEST(LineDistance, CollinearPositionsAndOneMovedOff) {
    FlatProject flat(
        4000, {makePoint(0, 100, 1000, 0, 200, 1000, 3), makePoint(0, 300, 1000, 0, 400, 1000, 3),
               makePoint(0, 100, 500, 0, 200, 600, 4)});
    double d = -1, c[2];
    EXPECT_EQ(pointDistance(0, &d, c), 0);
    EXPECT_NEAR(d, 0.0, 1e-9);
    flat->points[0].y[1] = 1003;
    EXPECT_EQ(pointDistance(0, &d, c), 0);
    // The other three positions stay on the row y = 1000, so the moved one is 3 pixels off their
    // line.
    EXPECT_NEAR(d, 3.0, 1e-9);
    EXPECT_NEAR(std::fabs(c[0]), 3.0, 1e-9);
    EXPECT_NEAR(c[1], 0.0, 1e-9);
    // The partner of point 1 is point 0 (the first other point of its type).
    EXPECT_EQ(pointDistance(1, &d, c), 0);
    EXPECT_NEAR(d, 3.0, 1e-9);
    // A line of one point has no partner.
    d = c[0] = c[1] = 7;
    // The outputs were preset to 7 to show that they are set to zero even when the return value 1
    // says that nothing was measured.
    EXPECT_EQ(pointDistance(2, &d, c), 1);
    EXPECT_EQ(d, 0.0);
    EXPECT_EQ(c[0], 0.0);
    EXPECT_EQ(c[1], 0.0);
    // Four positions on one spot: no line, no distance.
    flat->points[0] = makePoint(0, 5, 5, 0, 5, 5, 3);
    flat->points[1] = makePoint(0, 5, 5, 0, 5, 5, 3);
    EXPECT_EQ(pointDistance(0, &d, c), 0);
    EXPECT_EQ(d, 0.0);
}

TEST(PointDistance, PointsThatCannotBeMeasuredGiveZero) {
    FlatProject flat(3600, {makePoint(0, 1, 1, 3, 2, 2)});
    double d = 7, c[2] = {7, 7};
    // The point names image 3 in a project with a single image. The two calls after it use point
    // numbers outside the list, one beyond its end and one negative.
    EXPECT_EQ(pointDistance(0, &d, c), 1);
    EXPECT_EQ(d, 0.0);
    EXPECT_EQ(pointDistance(1, &d, c), 1);
    EXPECT_EQ(pointDistance(-1, &d, c), 1);
}

// Two points on the equator, 8 and 1 pixels apart horizontally.
struct EquatorPoints : FlatProject {
    // The panorama is 1800 high, so y = 899.5 is its middle row, where the distance on the sphere
    // equals the horizontal pixel difference.
    EquatorPoints()
        : FlatProject(3600, {makePoint(0, 1000, 899.5, 0, 1008, 899.5),
                             makePoint(0, 2000, 899.5, 0, 2001, 899.5)}) {}
    // Strategy and damping width outlive the call, so they are set back to 1 and 0 for the tests
    // that follow. With no variables to unpack, a null vector is passed. The entries start at -1,
    // so one that was not written shows up.
    std::vector<double> evaluate(int32_t perPoint, double sigma, int32_t m) {
        setNperCP(perPoint);
        setRobustErrorWidth(sigma);
        // Takes a new field-of-view reference, so that one left by an earlier test cannot scale
        // these residuals.
        setFirstEvaluation(true);
        std::vector<double> fvec(std::size_t(m), -1.0);
        int32_t flag = 1;
        fcnPano(m, 0, nullptr, fvec.data(), &flag);
        EXPECT_EQ(flag, 1);
        setNperCP(1);
        setRobustErrorWidth(0);
        return fvec;
    }
};

TEST(FcnPano, ResidualsPerStrategyAndHuberDamping) {
    EquatorPoints points;
    struct Case {
        int32_t perPoint;
        double sigma;
        std::vector<double> fvec;
    };
    // One entry per point gives distances, two give signed components. From sigma on, a component
    // r becomes sqrt(2 * sigma * |r| - sigma * sigma): for -8 with sigma 2 that is sqrt(32 - 4) =
    // sqrt(28), and with sigma 1 it is sqrt(16 - 1) = sqrt(15). The -1 stays as it is under sigma
    // 2, being smaller.
    const Case cases[] = {
        {1, 0.0, {8, 1}},
        {1, 2.0, {8, 1}},  // damping belongs to the components
        {2, 0.0, {-8, 0, -1, 0}},
        {2, 2.0, {std::sqrt(28.0), 0, -1, 0}},
        {2, 1.0, {std::sqrt(15.0), 0, 1, 0}},  // |r| = sigma is damped (to itself, sign dropped)
    };
    for (const Case& c : cases) {
        const std::vector<double> fvec =
            points.evaluate(c.perPoint, c.sigma, int32_t(c.fvec.size()));
        ASSERT_EQ(fvec.size(), c.fvec.size());
        for (std::size_t k = 0; k < fvec.size(); ++k)
            EXPECT_NEAR(fvec[k], c.fvec[k], 1e-9) << c.perPoint << " " << c.sigma << " " << k;
    }
}

TEST(FcnPano, EntriesBeyondThePointsGetTheirRootMeanSquare) {
    EquatorPoints points;
    // Five entries for two points leave three to fill. The distances 8 and 1 give sqrt(65 / 2),
    // about 5.7, and filling with this value leaves the root mean square of the whole vector
    // unchanged.
    const std::vector<double> fvec = points.evaluate(1, 0.0, 5);
    const double rms = std::sqrt((64.0 + 1.0) / 2.0);
    EXPECT_NEAR(fvec[2], rms, 1e-9);
    EXPECT_NEAR(fvec[4], rms, 1e-9);
}

TEST(FcnPano, ShrinkingFieldsOfViewArePenalised) {
    OwnedProject project;
    buildProject(&project.project,
                 {makeImage(1000, 800, 0, 50), makeImage(1000, 800, 0, 60, 20),
                  makeImage(1000, 800, 0, 70, 40)},
                 equirect(3600),
                 {makePoint(0, 900, 400, 1, 100, 420), makePoint(1, 950, 300, 2, 120, 330)});
    // Only the fields of view are fitted, so the vectors below hold one angle per image, in image
    // order.
    for (int i = 0; i < 3; ++i) project->optimize[i].hfov = 1;
    project->variableCount = 3;
    setActiveProject(&project.project);
    setNperCP(1);

    // With newReference the evaluation stores its own average field of view as the reference and
    // is therefore not penalised. Without it, the average is compared with the one stored before.
    auto evaluate = [&](std::vector<double> x, bool newReference) {
        if (newReference) setFirstEvaluation(true);
        std::vector<double> fvec(2);
        int32_t flag = 2;
        fcnPano(2, 3, x.data(), fvec.data(), &flag);
        return fvec;
    };
    evaluate({50, 60, 70}, true);
    EXPECT_EQ(initialAvgFov(), 60.0);
    const std::vector<double> narrower = evaluate({30, 40, 50}, false);
    EXPECT_EQ(avgfovFromSAP(), 40.0);
    const std::vector<double> plain = evaluate({30, 40, 50}, true);
    for (int k = 0; k < 2; ++k) {
        EXPECT_GT(plain[k], 1.0);
        // The average fell from 60 to 40 degrees, so the residuals grow by 60 / 40 = 1.5.
        EXPECT_NEAR(narrower[k], 1.5 * plain[k], 1e-9 * plain[k]);
    }

    evaluate({50, 60, 70}, true);
    const std::vector<double> wider = evaluate({70, 80, 90}, false);
    const std::vector<double> widerPlain = evaluate({70, 80, 90}, true);
    // A wider average leaves the residuals untouched, so they can be compared exactly and without
    // a tolerance.
    EXPECT_EQ(wider, widerPlain);
}

TEST(FcnPano, ProgressLinesAndTheUsersStop) {
    OwnedProject project;
    buildProject(&project.project, {equirect(3600)}, equirect(3600), {});
    setActiveProject(&project.project);
    test::InfoRecorder info;
    // The second progress report answers with a stop, which reaches the caller as flag -1; after
    // the first report the flag is still 0.
    info.stopAt = 2;
    setNperCP(2);
    // Two entries make one point under strategy 2, so the reported average is sqrt(3 * 3 + 4 * 4)
    // = 5.
    double fvec[2] = {3, 4};
    // The flag selects the kind of call: -100 opens the progress display, 0 reports an iteration
    // and -99 closes it. The iteration count in the reports starts at 0 after the opening call.
    int32_t flag = -100;
    fcnPano(2, 0, nullptr, fvec, &flag);
    flag = 0;
    fcnPano(2, 0, nullptr, fvec, &flag);
    EXPECT_EQ(flag, 0);
    fcnPano(2, 0, nullptr, fvec, &flag);
    EXPECT_EQ(flag, -1);
    flag = -99;
    fcnPano(2, 0, nullptr, fvec, &flag);
    setNperCP(1);

    char line[200];
    std::snprintf(line, sizeof line,
                  "Strategy 2\nAverage (rms) distance between Controlpoints \nafter %d "
                  "iteration(s): %25.15g units",
                  0, 5.0);
    const std::string first = line;
    std::snprintf(line, sizeof line,
                  "Strategy 2\nAverage (rms) distance between Controlpoints \nafter %d "
                  "iteration(s): %25.15g units",
                  1, 5.0);
    const std::vector<std::pair<int32_t, std::string>> expected = {
        {0, "Optimizing Variables"}, {1, first}, {1, line}, {2, ""}};
    EXPECT_EQ(info.calls, expected);
}

TEST(Variables, PackInVectorOrderAndUnpackCleaned) {
    OwnedProject project;
    ImageRecord first = makeImage(1000, 800, 0, 50, 10, 20, 30);
    first.correction.radial_params[0][3] = 0.01;  // a
    first.correction.radial_params[0][1] = 0.03;  // c
    first.correction.shear_x = 0.5;
    ImageRecord second = makeImage(1000, 800, 0, 60, 40);
    second.correction.tilt_scale = 2.0;
    buildProject(&project.project, {first, second}, equirect(3600), {});
    OptimizeFlags& f0 = project->optimize[0];
    // A flag of 1 gives the field a place in the vector. The order of these assignments does not
    // matter, as the vector follows a fixed order of its own.
    f0.shear_x = f0.c = f0.a = f0.hfov = f0.yaw = 1;
    OptimizeFlags& f1 = project->optimize[1];
    f1.tiltScaleOpt = f1.pitch = 1;
    f1.hfov = 2;  // linked to image 0
    f1.a = 2;
    // Five fitted fields of image 0 and two of image 1; linked fields take no place in the vector.
    project->variableCount = 7;
    setActiveProject(&project.project);

    double x[7];
    ASSERT_EQ(packVariables(x), 0);
    // The radial values are packed at 100 times their size: a = 0.01 becomes 1 and c = 0.03
    // becomes 3.
    const double packed[7] = {10, 50, 1, 3, 0.5, 0, 2};  // yaw hfov a c shear_x | pitch tilt_scale
    for (int k = 0; k < 7; ++k) EXPECT_NEAR(x[k], packed[k], 1e-12) << k;

    // Unpacking turns angles back into the range from -180 to 180, so 190 becomes -170 and -190
    // becomes 170. It drops the sign of the field of view and divides the radial values by 100
    // again.
    const double moved[7] = {190, -40, 1.2, -0.5, 0.25, -190, 0};
    ASSERT_EQ(unpackVariables(moved), 0);
    const ImageRecord& a = project->images[0];
    const ImageRecord& b = project->images[1];
    EXPECT_DOUBLE_EQ(a.yaw, -170.0);
    EXPECT_EQ(a.hfov, 40.0);
    EXPECT_DOUBLE_EQ(a.correction.radial_params[0][3], 0.012);
    EXPECT_DOUBLE_EQ(a.correction.radial_params[0][1], -0.005);
    EXPECT_DOUBLE_EQ(a.correction.radial_params[0][0], 1.0 - (0.012 - 0.005));
    EXPECT_EQ(a.correction.shear_x, 0.25);
    EXPECT_DOUBLE_EQ(b.pitch, 170.0);
    // A tilt scale of 0 is replaced by a small positive one, since checkProject refuses zero.
    EXPECT_EQ(b.correction.tilt_scale, 0.001);
    EXPECT_EQ(b.hfov, 40.0) << "a link copies the value unpacked before it";
    EXPECT_DOUBLE_EQ(b.correction.radial_params[0][3], 0.012);
    // Only a is linked, and this image's own c is 0, so the derived coefficient is 1 - 0.012 and
    // not the value of image 0.
    EXPECT_DOUBLE_EQ(b.correction.radial_params[0][0], 1.0 - 0.012);
    EXPECT_EQ(avgfovFromSAP(), 40.0);

    // Both ends of the angle range are kept: 540 - 360 stays 180 and -540 + 360 stays -180. A
    // negative tilt scale loses its sign.
    const double more[7] = {540, 40, 0, 0, 0, -540, -2};
    unpackVariables(more);
    EXPECT_EQ(project->images[0].yaw, 180.0);
    EXPECT_EQ(project->images[1].pitch, -180.0);
    EXPECT_EQ(project->images[1].correction.tilt_scale, 2.0);

    // Taking 360 away in steps would never end here, because 1e300 - 360 is 1e300 again in double
    // precision, and an infinite angle does not shrink either.
    const double huge[7] = {1e300, 40, 0, 0, 0, -INFINITY, 1};
    unpackVariables(huge);  // returns at once
    EXPECT_TRUE(std::isfinite(project->images[0].yaw));

    project->variableCount = 6;  // one fitted entry more than counted: nothing beyond x
    EXPECT_EQ(packVariables(x), -1);
    EXPECT_EQ(unpackVariables(moved), -1);
}

}  // namespace
}  // namespace kv
