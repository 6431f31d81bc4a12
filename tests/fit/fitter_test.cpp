// The fitter against the optimizer (runOptimizer with lmdif) on small
// projects, and against the truth of rigs made with the camera model.
#include "kvfilters/fit/fitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kvfilters/core/general_prefs.h"
#include "kvfilters/core/optimizer_setup.h"
#include "kvfilters/core/threads.h"
#include "kvfilters/script/error_function.h"
#include "kvfilters/script/optimizer.h"
#include "kvfilters/script/script_parser.h"
#include "support/camera_model.h"
#include "support/rig_project.h"
#include "support/service_capture.h"

namespace kv {
namespace {

using test::Camera;
using test::cameraRings;
using test::Direction;
using test::kDeg;
using test::makeRig;
using test::RigProject;

// The remainder lies between -180 and 180, so yaws on either side of the wrap compare as
// neighbours: 359.9999 against 0 gives -0.0001, not 359.9999.
double angleDifference(double a, double b) {
    return std::remainder(a - b, 360.0);
}

// runOptimizer on a copy of the rig's images, the robust width set as a
// script's "m" line sets it; the fitted images.
std::vector<ImageRecord> optimizeWithLmdif(const RigProject& rig, double robustWidth) {
    // The optimizer writes its result into the active project's images, so it runs on a copy;
    // `rig` keeps its start values and the caller can hand the same start to fitProject.
    RigProject copy(rig);
    GeneralPrefs general{};
    char mode[64];
    // 17 significant digits carry a double through text unchanged, so lmdif works with exactly the
    // width that the fitter gets in FitOptions.
    std::snprintf(mode, sizeof mode, "m%.17g", robustWidth);
    EXPECT_EQ(readModeLine(&general, mode), 0);
    test::MessageRecorder messages;
    setActiveProject(&copy.data);
    OptimizerSetup setup{};
    setup.variableCount = copy.data.variableCount;
    setup.pointCount = copy.data.pointCount;
    setup.packVariables = packVariables;
    setup.unpackVariables = unpackVariables;
    setup.fcn = fcnPano;
    EXPECT_EQ(runOptimizer(&setup), 0);
    // `copy` dies with this function, so the global pointer to its data has to be cleared first.
    setActiveProject(nullptr);
    // Nothing here passes `general` to the optimizer, so the width lives in state that outlasts
    // this call. Left set, it would carry over to whatever runs next in the process.
    EXPECT_EQ(readModeLine(&general, ""), 0);  // the width back to 0
    return copy.images;
}

// The largest difference of two images' radial functions over the image, in
// pixels: r_observed = (a q^3 + b q^2 + c q + 1 - (a + b + c)) r, q = r over
// half the shorter side, up to the corner.
double radialDifference(const ImageRecord& f, const ImageRecord& e) {
    // Radii are measured in units of half the shorter side. For 1200 x 900 that half is 450 and
    // the half diagonal 750, so q runs from 0 to 1.667 at the corner.
    const double half = std::min(f.width, f.height) / 2.0;
    const double corner = std::hypot(f.width, f.height) / 2.0 / half;
    double largest = 0.0;
    for (int s = 0; s <= 100; ++s) {
        const double q = corner * s / 100.0;
        auto radius = [q](const ImageRecord& image) {
            // The coefficients stand in ascending order: k[0] is the constant 1 - (a + b + c),
            // then c, b and a. Comparing the resulting radii instead of the coefficients lets a, b
            // and c trade off against each other as long as the image geometry stays the same.
            const double* k = image.correction.radial_params[0];
            return (k[0] + q * (k[1] + q * (k[2] + q * k[3]))) * q;
        };
        largest = std::max(largest, std::fabs(radius(f) - radius(e)) * half);
    }
    return largest;
}

// Angles and hfov within `degrees`; the radial functions within what
// `degrees` is in pixels of the image (or lensPixels when given).
void expectSameImages(const std::vector<ImageRecord>& fitted,
                      const std::vector<ImageRecord>& expected, double degrees,
                      const std::string& trace, double lensPixels = 0.0) {
    // The assertion guards the indexing below. It returns from this helper alone; the calling test
    // runs on, though it is marked as failed.
    ASSERT_EQ(fitted.size(), expected.size());
    for (std::size_t i = 0; i < fitted.size(); ++i) {
        const ImageRecord &f = fitted[i], &e = expected[i];
        SCOPED_TRACE(trace + ", image " + std::to_string(i));
        EXPECT_NEAR(angleDifference(f.yaw, e.yaw), 0.0, degrees);
        EXPECT_NEAR(f.pitch, e.pitch, degrees);
        EXPECT_NEAR(f.roll, e.roll, degrees);
        EXPECT_NEAR(f.hfov, e.hfov, degrees);
        // This converts an angle to pixels at the image's mean scale: 1e-4 degrees in an image
        // 1200 pixels wide with an hfov of 75 is 0.0016 pixels.
        const double pixels = lensPixels > 0.0 ? lensPixels : degrees * e.width / e.hfov;
        EXPECT_LE(radialDifference(f, e), pixels);
    }
}

// Turns the true cameras into image records and compares against those. The lens tolerance is
// fixed at 0.01 pixels, whatever `degrees` is.
void expectTruth(const std::vector<ImageRecord>& fitted, const std::vector<Camera>& truth,
                 double degrees, const std::string& trace) {
    std::vector<ImageRecord> expected;
    for (const Camera& cam : truth) expected.push_back(test::cameraImage(cam));
    expectSameImages(fitted, expected, degrees, trace, 0.01);
}

// Moves every tenth point's second position by 20 to 60 pixels; the points moved.
std::vector<int32_t> spoil(RigProject* rig, uint64_t seed) {
    // The seed fixes the directions and lengths, so a test spoils its rig the same way on every
    // run. Indices 0, 10, 20 and so on are moved, which makes 20 wrong points out of 200; they are
    // returned in ascending order. The moved position is not clamped to the image.
    test::Random random(seed);
    std::vector<int32_t> spoiled;
    for (std::size_t j = 0; j < rig->points.size(); j += 10) {
        const double angle = random.uniform(0, 2 * test::kPi), length = random.uniform(20, 60);
        rig->points[j].x[1] += length * std::cos(angle);
        rig->points[j].y[1] += length * std::sin(angle);
        spoiled.push_back(int32_t(j));
    }
    return spoiled;
}

// One rig with its start and fit settings. Each pitch stands for a full row of perRow cameras, so
// {-20, 20} with 6 per row gives 12 images.
struct EqualityCase {
    const char* name;
    std::vector<double> pitches;
    int32_t perRow;
    int32_t points;
    double noise;
    double startHfov;  // every image's hfov at the start (truth 75)
    bool perImageLens;
    double robustWidth;
    bool spoiled;
};

// Both fitters start from the same perturbed project and are compared with each other, not with
// the truth, which noise and spoiled points keep out of reach.
TEST(FitEqualsTheOptimizer, OnSmallProjects) {
    // clang-format off
    const EqualityCase cases[] = {
        {"a ring of six, one lens, noisy points",    {0},        6, 200, 0.4, 73.0, false, 0.0, false},
        {"hfov starts wide: the shrinking penalty",  {0},        6, 200, 0.4, 78.0, false, 0.0, false},
        {"two rows of six",                           {-20, 20},  6, 300, 0.3, 74.0, false, 0.0, false},
        {"a lens for every image",                    {0},        6, 300, 0.2, 74.0, true,  0.0, false},
        {"robust width 2 with wrong points",          {0},        6, 200, 0.3, 74.0, false, 2.0, true},
    };
    // clang-format on
    for (const EqualityCase& c : cases) {
        SCOPED_TRACE(c.name);
        RigProject rig = makeRig(cameraRings(c.pitches, c.perRow, 75.0, 0.003, -0.01, 0.004),
                                 c.points, 25.0, c.noise, 7);
        if (c.spoiled) spoil(&rig, 3);
        rig.fitPoses("vabc", c.perImageLens);
        rig.perturb(1.5, c.startHfov);
        const std::vector<ImageRecord> lmdif = optimizeWithLmdif(rig, c.robustWidth);
        FitOptions options;
        // The lmdif run takes the project's points as they are. If the fitter dropped outliers
        // here, the two would minimise different sums and could not agree to 1e-4 degrees.
        options.outlierRounds = 0;
        options.robustWidth = c.robustWidth;
        // Lifts the limit above which a fit is refused as unusable, so that points moved by up to
        // 60 pixels still yield a result to compare.
        options.unusableRms = 1e9;
        Expected<FitResult> fit = fitProject(rig.data, options);
        ASSERT_TRUE(fit) << fit.error().message;
        expectSameImages(fit->images, lmdif, 1e-4, c.name);
        // The noise keeps both off the truth, so the equality is the fits'.
        EXPECT_GT(fit->rms, 0.05);
    }
}

// A camera that sees meridians (vertical lines), parallels on the horizon
// (horizontal lines) and great circles (straight lines).
TEST(FitEqualsTheOptimizer, LinePoints) {
    const Camera cam{0, 4.0, -3.0, 65.0, 0.0, -0.012, 0.0, 1200, 900};
    RigProject rig = makeRig({cam}, 0, 0.0);
    // A value-initialised point has both image numbers at 0, the single image of this rig, so each
    // point pairs two positions within one picture. A failed assertion leaves the lambda before
    // the point is added.
    auto add = [&](Direction a, Direction b, int32_t type) {
        ControlPoint p{};
        ASSERT_TRUE(test::sees(cam, a, &p.x[0], &p.y[0]));
        ASSERT_TRUE(test::sees(cam, b, &p.x[1], &p.y[1]));
        p.type = type;
        rig.points.push_back(p);
    };
    for (double lon : {-22.0, -8.0, 6.0, 21.0})
        add({lon * kDeg, -13 * kDeg}, {lon * kDeg, 14 * kDeg}, 1);
    // The horizon is the one parallel that a rectilinear panorama shows as a straight horizontal
    // line, hence latitude 0 at both ends.
    add({-24 * kDeg, 0.0}, {25 * kDeg, 0.0}, 2);
    // A great circle through two directions; two points on it make a line.
    auto onCircle = [](Direction a, Direction b, double t) {
        const double u[3] = {std::sin(a.lon) * std::cos(a.lat), std::sin(a.lat),
                             std::cos(a.lon) * std::cos(a.lat)};
        const double v[3] = {std::sin(b.lon) * std::cos(b.lat), std::sin(b.lat),
                             std::cos(b.lon) * std::cos(b.lat)};
        // A mix of two vectors stays in the plane they span with the origin, so its direction lies
        // on the great circle through both. The mix is shorter than a unit vector between the
        // ends, which is why the latitude below divides by its length.
        const double p[3] = {(1 - t) * u[0] + t * v[0], (1 - t) * u[1] + t * v[1],
                             (1 - t) * u[2] + t * v[2]};
        return Direction{std::atan2(p[0], p[2]), std::asin(p[1] / std::hypot(p[0], p[1], p[2]))};
    };
    // Types from 3 up number the straight lines. The two points of a line share a type, and each
    // line needs its own number or its points would be tied to another line's.
    int32_t type = 3;
    for (const auto& ends :
         {std::pair{Direction{-24 * kDeg, -15 * kDeg}, Direction{24 * kDeg, -16 * kDeg}},
          std::pair{Direction{-23 * kDeg, 14 * kDeg}, Direction{24 * kDeg, 16 * kDeg}},
          std::pair{Direction{-23 * kDeg, -14 * kDeg}, Direction{-21 * kDeg, 15 * kDeg}}}) {
        add(onCircle(ends.first, ends.second, 0.0), onCircle(ends.first, ends.second, 0.6), type);
        add(onCircle(ends.first, ends.second, 0.3), onCircle(ends.first, ends.second, 1.0), type);
        ++type;
    }
    // A rectilinear panorama shows the world's straight lines straight.
    rig.data.pano.format = 0;
    rig.data.pano.width = 2000;
    rig.data.pano.height = 1500;
    rig.data.pano.hfov = 100.0;
    // Yaw stays unfitted because turning about the vertical axis leaves meridians vertical, the
    // horizon horizontal and great circles straight, so these points say nothing about it. The
    // hfov is not fitted either.
    rig.flags[0].pitch = rig.flags[0].roll = rig.flags[0].b = kVariableFitted;
    // Points and flags were changed directly, so refresh() has to come before rig.data is used.
    rig.refresh();
    rig.images[0].pitch = 1.0;
    rig.images[0].roll = 0.0;
    rig.perturb(0.0, 0.0);
    const std::vector<ImageRecord> lmdif = optimizeWithLmdif(rig, 0.0);
    FitOptions options;
    options.outlierRounds = 0;
    Expected<FitResult> fit = fitProject(rig.data, options);
    ASSERT_TRUE(fit) << fit.error().message;
    expectSameImages(fit->images, lmdif, 1e-4, "line points");
    EXPECT_NEAR(fit->images[0].pitch, cam.pitch, 0.01);
    EXPECT_NEAR(fit->images[0].roll, cam.roll, 0.01);
    EXPECT_NEAR(fit->images[0].correction.radial_params[0][2], cam.b, 2e-4);
}

struct TruthCase {
    const char* name;
    std::vector<double> pitches;
    int32_t perRow;
    double hfov, a, b, c;
    int32_t points;
};

TEST(FitRecoversTheTruth, NoiselessRigs) {
    // clang-format off
    const TruthCase cases[] = {
        {"eight around the horizon",        {0},             8, 65.0, 0.002, -0.012, 0.006, 600},
        {"three rows of six",               {-35, 0, 35},    6, 70.0, 0.0,   -0.02,  0.01,  900},
        {"a long lens, barrel distortion",  {-12, 12},       10, 45.0, 0.0,  -0.03,  0.0,   700},
    };
    // clang-format on
    for (const TruthCase& c : cases) {
        SCOPED_TRACE(c.name);
        RigProject rig =
            makeRig(cameraRings(c.pitches, c.perRow, c.hfov, c.a, c.b, c.c), c.points, 50.0);
        rig.fitPoses();
        rig.perturb(2.0, c.hfov - 3.0);
        Expected<FitResult> fit = fitProject(rig.data);
        ASSERT_TRUE(fit) << fit.error().message;
        expectTruth(fit->images, rig.truth, 0.01, c.name);
        EXPECT_LT(fit->rms, 0.01);
        EXPECT_EQ(fit->pointsInUse, rig.data.pointCount);
        // Three angles for every image but one, which holds the panorama in place, plus one shared
        // v, a, b and c: eight images give 3 * 7 + 4 = 25.
        EXPECT_EQ(fit->variables, 3 * (int32_t(rig.images.size()) - 1) + 4);
    }
}

TEST(FitOutlierRounds, TenPercentWrongPointsAreLeftOut) {
    RigProject rig = makeRig(cameraRings({0}, 8, 65.0, 0.002, -0.012, 0.006), 700, 30.0);
    const std::vector<int32_t> spoiled = spoil(&rig, 11);
    rig.fitPoses();
    rig.perturb(2.0, 62.0);

    // A control fit that keeps every point. If it too came within 0.01 degrees of the truth, the
    // success of the second fit would prove nothing about the outlier rounds.
    FitOptions once;
    once.outlierRounds = 0;
    once.unusableRms = 1e9;
    Expected<FitResult> plain = fitProject(rig.data, once);
    ASSERT_TRUE(plain) << plain.error().message;
    double worst = 0;
    // Image 0 is the fixed one, so the search starts at 1. Pitch does not wrap, so a plain
    // difference will do.
    for (std::size_t i = 1; i < rig.truth.size(); ++i)
        worst = std::fmax(worst, std::fabs(plain->images[i].pitch - rig.truth[i].pitch));
    EXPECT_GT(worst, 0.01) << "the wrong points pull a plain fit off";

    Expected<FitResult> fit = fitProject(rig.data);
    ASSERT_TRUE(fit) << fit.error().message;
    expectTruth(fit->images, rig.truth, 0.01, "after the outlier rounds");
    // At least one round has to find the wrong points and another has to fit without them.
    EXPECT_GE(fit->rounds, 2);
    for (int32_t j : spoiled) EXPECT_TRUE(fit->outliers[std::size_t(j)]) << "point " << j;
    // Together with the loop above, this shows that exactly the spoiled points were left out and
    // no good one with them.
    EXPECT_EQ(fit->pointsInUse, rig.data.pointCount - int32_t(spoiled.size()));
    EXPECT_LT(fit->rms, 0.01);
    // Distances are reported for left-out points as well. This one was moved by at least 20
    // pixels, so it must still lie far from its partner after a good fit.
    EXPECT_GT(fit->distances[std::size_t(spoiled[0])], 10.0);
}

// groups holds one number per image: images with the same number from 0 up share a lens, and -1
// gives an image its own. The variables follow from that: two shared lenses make 21 + 8 = 29, and
// one shared lens with four separate ones makes 21 + 20 = 41. Flagging the lens in a single image
// of a group is enough to fit it for the whole group.
struct LensGroupCase {
    const char* name;
    std::vector<int32_t> groups;
    std::vector<int32_t> lensFittedIn;  // images whose OptimizeFlags fit v, a, b, c
    int32_t variables;
};

TEST(FitLensGroups, ImagesOfOneLensShareIt) {
    std::vector<Camera> cameras = cameraRings({0}, 8, 60.0, 0.0, -0.01, 0.0);
    for (std::size_t i = 4; i < 8; ++i) {  // a second camera with another lens
        cameras[i].hfov = 75.0;
        cameras[i].a = 0.004;
        cameras[i].b = -0.02;
        cameras[i].c = 0.008;
    }
    const RigProject made = makeRig(cameras, 700, 30.0);
    // clang-format off
    const LensGroupCase cases[] = {
        {"two groups, the lens fitted in every image", {0, 0, 0, 0, 1, 1, 1, 1},     {0, 1, 2, 3, 4, 5, 6, 7}, 7 * 3 + 2 * 4},
        {"two groups, the lens fitted in one image each", {0, 0, 0, 0, 1, 1, 1, 1},  {0, 4},                   7 * 3 + 2 * 4},
        {"one group, the others each their own",     {0, 0, 0, 0, -1, -1, -1, -1}, {0, 1, 2, 3, 4, 5, 6, 7}, 7 * 3 + 5 * 4},
    };
    // clang-format on
    for (const LensGroupCase& c : cases) {
        SCOPED_TRACE(c.name);
        RigProject rig(made);
        rig.fitPoses("");
        for (int32_t i : c.lensFittedIn) {
            OptimizeFlags& f = rig.flags[std::size_t(i)];
            f.hfov = f.a = f.b = f.c = kVariableFitted;
        }
        rig.refresh();
        // All images start at 66 degrees, between the true 60 and 75, so the two lenses have to
        // move apart in the fit.
        rig.perturb(1.5, 66.0);
        FitOptions options;
        options.lensGroups = c.groups;
        Expected<FitResult> fit = fitProject(rig.data, options);
        ASSERT_TRUE(fit) << fit.error().message;
        EXPECT_EQ(fit->variables, c.variables);
        expectTruth(fit->images, rig.truth, 0.01, c.name);
        for (std::size_t i = 0; i < 8; ++i) {
            const int32_t g = c.groups[i];
            if (g < 0) continue;
            // Group 0 begins at image 0 and group 1 at image 4, and each member is held against
            // that first one.
            const ImageRecord& first = fit->images[g == 0 ? 0 : 4];
            // Exact comparison on purpose: images of one group must carry the very same lens
            // values, not merely close ones.
            EXPECT_EQ(fit->images[i].hfov, first.hfov) << "image " << i;
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(fit->images[i].correction.radial_params[0][k],
                          first.correction.radial_params[0][k]);
        }
    }

    RigProject rig(made);
    rig.fitPoses();
    FitOptions options;
    // A list whose length differs from the image count is refused as invalid, neither padded nor
    // cut.
    options.lensGroups = {0, 0, 1};
    Expected<FitResult> wrong = fitProject(rig.data, options);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code, ErrorCode::invalid);
    EXPECT_EQ(wrong.error().message, "Lens groups: 3 numbers for 8 images");
}

// One cylindrical image that shows 400 degrees, so that its ends overlap:
// points pair the two views of one direction.
RigProject cylinderOf400Degrees() {
    RigProject rig = makeRig({Camera{0, 0, 0, 380.0, 0, 0, 0, 4000, 1000}}, 0, 0.0);
    rig.images[0].format = 1;
    rig.images[0].correction.radial = 0;
    test::Random random(5);
    for (int k = 0; k < 30; ++k) {
        ControlPoint p{};
        p.x[0] = random.uniform(20, 380);
        // The second view of a direction lies a full turn further on. At 400 degrees over 4000
        // pixels that is 3600 pixels, and as x[0] stays below 380, x[1] stays inside the image.
        // The distance fits no hfov but 400, although the image starts at 380.
        p.x[1] = p.x[0] + 4000.0 * 360.0 / 400.0;
        p.y[0] = p.y[1] = random.uniform(50, 950);
        rig.points.push_back(p);
    }
    rig.flags[0].hfov = kVariableFitted;
    rig.refresh();
    return rig;
}

TEST(FitChecks, FailuresNameTheImageAndTheValue) {
    {
        SCOPED_TRACE("a field of view beyond the projection's");
        RigProject rig = cylinderOf400Degrees();
        Expected<FitResult> fit = fitProject(rig.data);
        ASSERT_FALSE(fit);
        EXPECT_EQ(fit.error().code, ErrorCode::failed);
        // rfind with position 0 matches at the very start, so this tests a prefix and leaves
        // further digits after 400 free.
        EXPECT_EQ(fit.error().message.rfind("Image 0: hfov of 400", 0), 0u) << fit.error().message;
        EXPECT_NE(fit.error().message.find("(0 to 360)"), std::string::npos);
    }
    {
        SCOPED_TRACE("a lens that folds back before the corner");
        // With c = -0.45 alone, the observed radius is (1.45 - 0.45 q) q, which peaks at q = 1.45
        // / 0.9 = 1.611. The corner of a 1200 x 900 image lies at q = 1.667, so the curve turns
        // back just before it.
        Camera cam{0, 0, 0, 60.0, 0.0, 0.0, -0.45, 1200, 900};
        RigProject rig = makeRig({cam, Camera{30, 0, 0, 60.0, 0.0, 0.0, -0.45, 1200, 900}}, 0, 0);
        test::Random random(8);
        while (rig.points.size() < 150) {
            // The cameras look 30 degrees apart with an hfov of 60, so these longitudes lie where
            // both see. Directions that either one misses are drawn again until 150 points exist.
            const Direction d{random.uniform(5, 25) * kDeg, random.uniform(-15, 15) * kDeg};
            ControlPoint p{};
            p.image[1] = 1;
            if (test::sees(rig.truth[0], d, &p.x[0], &p.y[0]) &&
                test::sees(rig.truth[1], d, &p.x[1], &p.y[1]))
                rig.points.push_back(p);
        }
        rig.fitPoses("c");
        rig.perturb(0.5);
        Expected<FitResult> fit = fitProject(rig.data);
        ASSERT_FALSE(fit);
        EXPECT_EQ(fit.error().code, ErrorCode::failed);
        EXPECT_NE(fit.error().message.find("folds back inside the image"), std::string::npos)
            << fit.error().message;
        EXPECT_EQ(fit.error().message.rfind("Image 0: lens a 0, b 0, c -0.45", 0), 0u)
            << fit.error().message;
    }
    {
        SCOPED_TRACE("points that no pose can bring together");
        RigProject rig = makeRig(cameraRings({0}, 4, 100.0, 0, 0, 0), 120, 20.0);
        test::Random random(4);
        // Random second positions spoil just the pairs whose second image is 2, so the error has
        // to name that image. The default options include outlier rounds, yet the fit must be
        // refused, not returned with a poor result.
        for (std::size_t j = 0; j < rig.points.size(); ++j)
            if (rig.points[j].image[1] == 2) {
                rig.points[j].x[1] = random.uniform(0, 1200);
                rig.points[j].y[1] = random.uniform(0, 900);
            }
        rig.fitPoses("");
        Expected<FitResult> fit = fitProject(rig.data);
        ASSERT_FALSE(fit);
        EXPECT_EQ(fit.error().code, ErrorCode::failed);
        EXPECT_EQ(fit.error().message.rfind("Image 2: control points ", 0), 0u)
            << fit.error().message;
        EXPECT_NE(fit.error().message.find("the fit is unusable"), std::string::npos);
    }
}

// The three blocks share one rig and strip it further each time, so their order matters.
TEST(FitChecks, ProjectsThatCannotBeFitted) {
    RigProject rig = makeRig(cameraRings({0}, 4, 100.0, 0, 0, 0), 120, 20.0);
    {
        rig.fitPoses("");
        rig.flags[3].hfov = kVariableFitted;
        // Image 3 loses all its points while its angles and hfov are still to be fitted; the error
        // names yaw first.
        rig.points.erase(std::remove_if(rig.points.begin(), rig.points.end(),
                                        [](const ControlPoint& p) {
                                            return p.image[0] == 3 || p.image[1] == 3;
                                        }),
                         rig.points.end());
        rig.refresh();
        Expected<FitResult> fit = fitProject(rig.data);
        ASSERT_FALSE(fit);
        EXPECT_EQ(fit.error().code, ErrorCode::invalid);
        EXPECT_EQ(fit.error().message, "Image 3: no control point ties its yaw");
    }
    {
        // One point against three angles for three images plus a shared hfov, 3 * 3 + 1 = 10
        // variables. A single point also leaves images untied, so the message shows that the count
        // is checked before the ties.
        rig.points.resize(1);
        rig.fitPoses("v");
        Expected<FitResult> fit = fitProject(rig.data);
        ASSERT_FALSE(fit);
        EXPECT_EQ(
            fit.error().message,
            "You have too few control points (1) or too many parameters (10).  Strange values "
            "may result!");
    }
    {
        rig.points.clear();
        rig.refresh();
        Expected<FitResult> fit = fitProject(rig.data);
        ASSERT_FALSE(fit);
        EXPECT_EQ(fit.error().code, ErrorCode::invalid);
        EXPECT_EQ(fit.error().message, "No Feature Points");
    }
}

// Exact comparison with no tolerance, which suits runs that should do the same arithmetic. A NaN
// in any compared value counts as a difference, as NaN is unequal to itself.
bool sameResult(const FitResult& a, const FitResult& b) {
    if (a.images.size() != b.images.size() || a.distances != b.distances) return false;
    for (std::size_t i = 0; i < a.images.size(); ++i)
        if (a.images[i].yaw != b.images[i].yaw || a.images[i].pitch != b.images[i].pitch ||
            a.images[i].roll != b.images[i].roll || a.images[i].hfov != b.images[i].hfov)
            return false;
    return true;
}

TEST(FitThreads, TwoFitsAtOnceGiveWhatEachGivesAlone) {
    RigProject first = makeRig(cameraRings({0}, 8, 65.0, 0.002, -0.012, 0.006), 500, 30.0, 0.3);
    spoil(&first, 2);
    first.fitPoses();
    first.perturb(2.0, 62.0);
    RigProject second =
        makeRig(cameraRings({-20, 20}, 6, 70.0, 0.0, -0.02, 0.01), 600, 45.0, 0.3, 9);
    second.fitPoses();
    second.perturb(1.0, 72.0);

    // These fits, run one after the other, are the reference. Later runs start from the same data,
    // so fitProject must leave the project's start values as they were.
    const Expected<FitResult> aloneFirst = fitProject(first.data);
    const Expected<FitResult> aloneSecond = fitProject(second.data);
    ASSERT_TRUE(aloneFirst && aloneSecond);
    for (int run = 0; run < 3; ++run) {
        // The optionals let each thread construct its own result in place. They are read after
        // both joins, which make the threads' writes visible here.
        std::optional<Expected<FitResult>> a, b;
        std::thread one([&] { a.emplace(fitProject(first.data)); });
        std::thread two([&] { b.emplace(fitProject(second.data)); });
        one.join();
        two.join();
        ASSERT_TRUE(*a && *b);
        EXPECT_TRUE(sameResult(**a, *aloneFirst)) << "run " << run;
        EXPECT_TRUE(sameResult(**b, *aloneSecond)) << "run " << run;
    }
}

TEST(FitSolver, SparseNormalEquationsGiveTheDenseFit) {
    RigProject rig = makeRig(cameraRings({-20, 20}, 6, 70.0, 0.0, -0.02, 0.01), 600, 45.0, 0.3);
    rig.fitPoses();
    // The starts lie on either side of the true 70 degrees.
    for (double startHfov : {67.0, 73.0}) {  // the second with the shrinking penalty
        SCOPED_TRACE(startHfov);
        RigProject start(rig);
        start.perturb(1.0, startHfov);
        FitOptions dense, sparse;
        // A threshold of 0 selects the sparse equations even for a project this small.
        sparse.sparseFrom = 0;
        const Expected<FitResult> a = fitProject(start.data, dense);
        const Expected<FitResult> b = fitProject(start.data, sparse);
        ASSERT_TRUE(a && b);
        // The two solvers round differently, so the results are held to tight tolerances instead
        // of exact equality.
        expectSameImages(b->images, a->images, 1e-7, "sparse", 1e-6);
    }
}

TEST(FitProgress, ReportsEveryIterationAndStopsWhenAsked) {
    RigProject rig = makeRig(cameraRings({0}, 8, 65.0, 0.002, -0.012, 0.006), 400, 30.0);
    spoil(&rig, 5);
    rig.fitPoses();
    rig.perturb(2.0, 62.0);
    std::vector<std::pair<int32_t, double>> reports;
    FitOptions options;
    // Returning true lets the fit go on. The iteration number is ignored here, and reports from
    // all rounds collect in one list.
    options.progress = [&](int32_t round, int32_t, double rms) {
        reports.push_back({round, rms});
        return true;
    };
    Expected<FitResult> fit = fitProject(rig.data, options);
    ASSERT_TRUE(fit) << fit.error().message;
    EXPECT_EQ(int32_t(reports.size()), fit->iterations);
    // Rounds are numbered from 0, so the last report carries rounds - 1.
    EXPECT_EQ(reports.back().first, fit->rounds - 1);
    EXPECT_GT(reports.front().second, 10.0) << "2 degrees off at the start";

    // The callback refuses once the iteration number reaches 2. The fit then ends in an error with
    // code cancelled and hands back no partial result.
    options.progress = [](int32_t, int32_t iteration, double) { return iteration < 2; };
    Expected<FitResult> stopped = fitProject(rig.data, options);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code, ErrorCode::cancelled);
}

TEST(FitThreads, ThreadCountsGiveTheSameFit) {
    RigProject rig = makeRig(cameraRings({-20, 20}, 6, 70.0, 0.0, -0.02, 0.01), 600, 45.0, 0.3);
    rig.fitPoses();
    rig.perturb(1.0, 72.0);
    setThreadCount(1);
    const Expected<FitResult> one = fitProject(rig.data);
    setThreadCount(6);
    const Expected<FitResult> six = fitProject(rig.data);
    // The thread count is process-wide. It is reset before the assertion, which returns at once on
    // failure and would otherwise leave 6 threads set for later tests.
    setThreadCount(0);
    ASSERT_TRUE(one && six);
    // Floating-point sums depend on the order of their terms, so exact equality requires that the
    // work be added up the same way for 1 and 6 threads.
    EXPECT_TRUE(sameResult(*one, *six));
}

}  // namespace
}  // namespace kv
