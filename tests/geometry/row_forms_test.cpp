// Row forms against the step-by-step evaluation: every stack the builders
// make (each image projection they accept in each panorama projection they
// accept, forward and inverse, corrections off and in three sets, each colour
// channel; a million points per pair of projections) maps rows of random
// points through the engines' row mapping (detail::mapRow) as the steps map
// them one point at a time (mapPoint): the same valid flags, and coordinates
// within 1e-9 pixels wherever a point lands near its plane, except where the
// step-by-step evaluation is itself less certain than that. Both instruction
// sets give the same bits, and a point gives the same bits wherever it lies in
// a row, and among any points (mapPoints). Steps without a row form are mapped point by point in
// between, and the rotation runs fused with its neighbours in the builders' stacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "kvfilters/core/transform_stack.h"
#include "kvfilters/engine/resample_common.h"
#include "kvfilters/geometry/corrections.h"
#include "kvfilters/geometry/projection_table.h"
#include "kvfilters/geometry/projections.h"
#include "kvfilters/geometry/row_table.h"
#include "kvfilters/geometry/stack_builders.h"
#include "support/test_image.h"

namespace kv {
namespace {

using detail::mapPoint;
using detail::mapRow;
using detail::PointMap;
using detail::pointMap;

// Points per image projection and panorama projection, spread evenly over the
// 20 stacks of the pair (2 directions x (corrections off + 3 sets x 3
// channels)).
constexpr int64_t kPointsPerPair = 1000000;
constexpr double kTolerance = 1e-9;  // pixels

// Deterministic pseudo-random numbers (a 64-bit LCG).
struct Lcg {
    uint64_t s;
    uint32_t next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(s >> 33);
    }
    double unit() { return next() / 2147483648.0; }  // [0, 1)
    double in(double a, double b) { return a + (b - a) * unit(); }
};

// A field of view the projection accepts: the top of its range, or the middle
// of a range that excludes its top.
double fovIn(const FovRange& range) {
    return range.upToIncluded ? range.upTo : (range.above + range.upTo) / 2.0;
}

std::vector<int32_t> builderImages() {
    std::vector<int32_t> formats;
    for (const ProjectionInfo& info : projectionTable())
        if (info.focalRule != FocalRule::Unsupported && !imageFovRange(info.number).empty())
            formats.push_back(info.number);
    return formats;
}

std::vector<int32_t> builderPanoramas() {
    std::vector<int32_t> formats;
    for (const ProjectionInfo& info : projectionTable())
        if (info.asPanorama != PanoramaUse::No && info.radiusRule != RadiusRule::Unsupported)
            formats.push_back(info.number);
    return formats;
}

// Lens corrections: 0 none; 1 radial (mode 0, per channel), centre shifts per
// channel, shear; 2 vertical radial (mode 1), tilt, a cut frame; 3 horizontal
// radial (mode 2, no inverse), translation.
void setCorrection(ImageRecord* image, int set) {
    CorrectPrefs& k = image->correction;
    if (set == 0) return;
    k.radial = 1;
    for (int c = 0; c < 3; ++c) {
        const double radial[4] = {0.92 + 0.02 * c, 0.03 - 0.01 * c, -0.04, 0.05 + 0.01 * c};
        std::memcpy(k.radial_params[c], radial, sizeof radial);
        k.radial_params[c][4] = radiusLimitOfCoefficients(radial);
    }
    k.correction_mode = set - 1;
    if (set == 1) {
        k.horizontal = k.vertical = 1;
        for (int c = 0; c < 3; ++c) {
            k.horizontal_params[c] = 2.5 - 1.5 * c;
            k.vertical_params[c] = -1.25 + c;
        }
        k.shear = 1;
        k.shear_x = 6.0;
        k.shear_y = -4.0;
    } else if (set == 2) {
        k.tilt = 1;
        k.tilt_x = 6.0;
        k.tilt_y = -4.0;
        k.tilt_z = 3.0;
        k.tilt_scale = 1.0;
        k.cut_frame = 1;
        image->selection = PixelRect{20, 30, image->height - 10, image->width - 40};
    } else {
        k.trans = 1;
        k.trans_x = 0.1;
        k.trans_y = -0.05;
        k.trans_z = 0.2;
        k.test_params[0] = 10.0;
        k.test_params[1] = -20.0;
    }
}

// Orientation per correction set, so that the poles and the seam move about.
void setOrientation(ImageRecord* image, int set) {
    static constexpr double kOrientations[4][3] = {
        {30.0, 10.0, 5.0}, {-150.0, 75.0, -20.0}, {95.0, -40.0, 170.0}, {0.0, 0.0, 0.0}};
    image->yaw = kOrientations[set][0];
    image->pitch = kOrientations[set][1];
    image->roll = kOrientations[set][2];
}

struct Plane {
    double halfWidth, halfHeight;
};

// The step-by-step point with the inputs of every step scaled by 1 + ex and
// 1 + ey: the evaluation under rounding between its steps.
void perturbedPoint(const TransformStep* stack, double x, double y, double ex, double ey,
                    double* outX, double* outY) {
    *outX = 0.0;
    *outY = 0.0;
    for (const TransformStep* step = stack; step->function; ++step) {
        x *= 1.0 + ex;
        y *= 1.0 + ey;
        if (!step->function(x, y, outX, outY, step->params)) return;
        x = *outX;
        y = *outY;
    }
}

// How far the step-by-step evaluation of (x, y) moves when the values between
// its steps move by 64 units in the last place (what a dozen steps of a few
// units each can add up to): some 1e-11 px where it is well conditioned, more
// near a pole or a seam of an intermediate plane or near a tangent's pole.
double spread(const TransformStep* stack, double x, double y, double px, double py) {
    constexpr double e = 0x1p-46;
    double most = 0.0;
    const double patterns[4][2] = {{e, e}, {e, -e}, {-e, e}, {-e, -e}};
    for (const auto& pattern : patterns) {
        double qx = 0.0, qy = 0.0;
        perturbedPoint(stack, x, y, pattern[0], pattern[1], &qx, &qy);
        const double d = std::max(std::fabs(qx - px), std::fabs(qy - py));
        most = std::isnan(d) ? INFINITY : std::max(most, d);
    }
    return most;
}

// Near a plane: on it or within half its size around it.
bool nearPlane(double x, double y, double halfWidth, double halfHeight) {
    return std::fabs(x) <= 2.0 * halfWidth && std::fabs(y) <= 2.0 * halfHeight;
}

bool sameNumber(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

struct Tally {
    int64_t points = 0;
    int64_t near = 0;               // points that land near the destination plane
    double worst = 0.0;             // largest difference within 1e-9 px
    double worstConditioned = 0.0;  // of those above 1e-10 px with a spread below it
    int64_t beyond = 0;             // points beyond 1e-9 px, within the spread
    double worstBeyond = 0.0;       // their largest difference
    double leastSpread = INFINITY;  // and the least spread among them
    int64_t failures = 0;
};

// Rows of random points through the stack: random row, start and length
// (lengths cross the engines' pieces of 256 and leave partial packs). Each
// point must give the step-by-step valid flag. Where the step-by-step point
// lands near the destination plane, its coordinates must be within 1e-9 px of
// the step-by-step ones, or, where the step-by-step evaluation is itself that
// uncertain (its spread beyond a quarter of that), within four times its
// spread. A point that lands far off must land far off too, within a
// millionth of its distance or four times the spread.
void checkStack(const TransformStep* stack, const Plane& from, const Plane& to, int64_t points,
                Lcg& rng, Tally* tally, const std::string& what) {
    const TransformStep step{execStack, const_cast<TransformStep*>(stack)};
    const PointMap map = pointMap(step);
    ASSERT_GT(map.rowSteps, 0) << what;
    std::vector<double> xs(600), ys(600);
    std::vector<unsigned char> valid(600);
    int reported = 0;
    for (int64_t done = 0; done < points;) {
        const int32_t n = 1 + static_cast<int32_t>(rng.next() % 600);
        const double y = rng.in(-1.5 * from.halfHeight, 1.5 * from.halfHeight);
        const double x0 = rng.in(-1.5 * from.halfWidth, 1.5 * from.halfWidth - n);
        mapRow(map, x0, y, n, xs.data(), ys.data(), valid.data());
        for (int32_t j = 0; j < n; ++j) {
            double px = 0.0, py = 0.0;
            const bool ok = mapPoint(map, x0 + j, y, &px, &py) != 0;
            const double rx = xs[j], ry = ys[j];
            bool same = ok == (valid[j] != 0);
            double s = 0.0;
            if (!std::isfinite(px) || !std::isfinite(py) || !std::isfinite(rx) ||
                !std::isfinite(ry)) {
                same = same && sameNumber(rx, px) && sameNumber(ry, py);
            } else if (nearPlane(px, py, to.halfWidth, to.halfHeight)) {
                ++tally->near;
                const double difference = std::max(std::fabs(rx - px), std::fabs(ry - py));
                if (difference <= kTolerance) {
                    tally->worst = std::max(tally->worst, difference);
                    if (difference > kTolerance / 10.0 &&
                        spread(stack, x0 + j, y, px, py) < kTolerance / 10.0)
                        tally->worstConditioned = std::max(tally->worstConditioned, difference);
                } else {
                    s = spread(stack, x0 + j, y, px, py);
                    ++tally->beyond;
                    tally->worstBeyond = std::max(tally->worstBeyond, difference);
                    tally->leastSpread = std::min(tally->leastSpread, s);
                    same = same && s > kTolerance / 4.0 && difference <= 4.0 * s;
                }
            } else {
                const double difference = std::max(std::fabs(rx - px), std::fabs(ry - py));
                same = same && !nearPlane(rx, ry, 0.75 * to.halfWidth, 0.75 * to.halfHeight) &&
                       (difference <= 1e-6 * std::hypot(px, py) ||
                        difference <= 4.0 * spread(stack, x0 + j, y, px, py));
            }
            if (!same) {
                ++tally->failures;
                if (reported++ < 3)
                    ADD_FAILURE() << what << ": (" << x0 + j << ", " << y << ") point " << ok
                                  << " (" << px << ", " << py << "), row " << int(valid[j]) << " ("
                                  << rx << ", " << ry << "), spread "
                                  << spread(stack, x0 + j, y, px, py);
            }
        }
        tally->points += n;
        done += n;
    }
}

// An image of each projection the builders accept in a panorama, with a
// correction set, both stacks for one channel. Not copyable: the stacks point
// into the records.
struct Scene {
    ImageRecord image = test::emptyRecord(640, 480, 0);
    ImageRecord pano = test::emptyRecord(2000, 1000, 0);
    TransformParams fp{}, ip{};
    TransformStep forward[kStackEntries]{}, inverse[kStackEntries]{};

    Scene(int32_t imageFormat, int32_t panoFormat, int set, int32_t channel) {
        image.format = imageFormat;
        image.hfov = fovIn(imageFovRange(imageFormat));
        setOrientation(&image, set);
        setCorrection(&image, set);
        pano.format = panoFormat;
        pano.hfov = fovIn(panoramaFovRange(panoFormat, 0, nullptr));
        SetMakeParams(forward, &fp, &image, &pano, channel);
        frameInvMakeParams(inverse, &ip, &image, &pano, channel);
    }
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    Plane imagePlane() const { return {image.width / 2.0, image.height / 2.0}; }
    Plane panoPlane() const { return {pano.width / 2.0, pano.height / 2.0}; }
};

enum class Direction { Forward, Inverse };

class RowFormsOfBuilderStacks : public testing::TestWithParam<std::tuple<int32_t, Direction>> {};

TEST_P(RowFormsOfBuilderStacks, AgreeWithTheStepsWithinATolerance) {
    const auto [panoFormat, direction] = GetParam();
    const bool forward = direction == Direction::Forward;
    // Each direction of a pair: corrections off, and three sets in three channels.
    const int64_t perStack = kPointsPerPair / 20;
    Tally tally;
    for (int32_t imageFormat : builderImages()) {
        Lcg rng{uint64_t(panoFormat) * 1000003u + uint64_t(imageFormat) * 2u + forward};
        for (int set = 0; set < 4; ++set) {
            for (int32_t channel = 0; channel < (set == 0 ? 1 : 3); ++channel) {
                const Scene scene(imageFormat, panoFormat, set, channel);
                const std::string what =
                    "image " + std::to_string(imageFormat) + " in pano " +
                    std::to_string(panoFormat) + ", corrections " + std::to_string(set) +
                    ", channel " + std::to_string(channel) + (forward ? ", forward" : ", inverse");
                if (forward)
                    checkStack(scene.forward, scene.panoPlane(), scene.imagePlane(), perStack, rng,
                               &tally, what);
                else
                    checkStack(scene.inverse, scene.imagePlane(), scene.panoPlane(), perStack, rng,
                               &tally, what);
            }
        }
    }
    EXPECT_EQ(tally.failures, 0);
    EXPECT_GE(tally.points, int64_t(builderImages().size()) * kPointsPerPair / 2);
    // Where the steps are well conditioned (spread below 1e-10 px), the
    // largest difference of those above 1e-10 px; 0 when there is none.
    std::printf("%lld points, %lld near their plane: worst %.3g px, worst well conditioned %.3g px",
                static_cast<long long>(tally.points), static_cast<long long>(tally.near),
                tally.worst, tally.worstConditioned);
    if (tally.beyond)
        std::printf(
            "; %lld beyond 1e-9 px (worst %.3g px) where the steps' spread is %.3g px "
            "or more",
            static_cast<long long>(tally.beyond), tally.worstBeyond, tally.leastSpread);
    std::printf("\n");
}

INSTANTIATE_TEST_SUITE_P(EveryPanorama, RowFormsOfBuilderStacks,
                         testing::Combine(testing::ValuesIn(builderPanoramas()),
                                          testing::Values(Direction::Forward, Direction::Inverse)),
                         [](const testing::TestParamInfo<std::tuple<int32_t, Direction>>& param) {
                             return "pano" + std::to_string(std::get<0>(param.param)) +
                                    (std::get<1>(param.param) == Direction::Forward ? "_forward"
                                                                                    : "_inverse");
                         });

// ---------------------------------------------------------------------------
// Same bits: on every instruction set, and wherever a point lies in a row.

uint64_t bitsOf(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

RowRun sse2Run(const TransformStep* steps) {
    return geometryRowRun(steps, RowTarget::Sse2);
}
RowRun avxRun(const TransformStep* steps) {
    return geometryRowRun(steps, RowTarget::Avx);
}
RowRun avx512Run(const TransformStep* steps) {
    return geometryRowRun(steps, RowTarget::Avx512);
}

struct MappedRow {
    std::vector<double> x, y;
    std::vector<unsigned char> valid;
};

MappedRow mapWith(const TransformStep* stack, double x0, double y, int32_t n) {
    const TransformStep step{execStack, const_cast<TransformStep*>(stack)};
    const PointMap map = pointMap(step);
    MappedRow row{std::vector<double>(n), std::vector<double>(n), std::vector<unsigned char>(n)};
    mapRow(map, x0, y, n, row.x.data(), row.y.data(), row.valid.data());
    return row;
}

// The row's points from the last to the first, through mapPoints.
MappedRow mapBackwards(const TransformStep* stack, double x0, double y, int32_t n) {
    const TransformStep step{execStack, const_cast<TransformStep*>(stack)};
    const PointMap map = pointMap(step);
    std::vector<double> xs(n), ys(n, y);
    for (int32_t j = 0; j < n; ++j) xs[j] = x0 + (n - 1 - j);
    MappedRow row{std::vector<double>(n), std::vector<double>(n), std::vector<unsigned char>(n)};
    detail::mapPoints(map, xs.data(), ys.data(), n, row.x.data(), row.y.data(), row.valid.data());
    return row;
}

// The bits of point j of a against point k of b.
void expectSameBits(const MappedRow& a, int32_t j, const MappedRow& b, int32_t k,
                    const std::string& what) {
    ASSERT_EQ(a.valid[j], b.valid[k]) << what;
    ASSERT_EQ(bitsOf(a.x[j]), bitsOf(b.x[k])) << what << ": " << a.x[j] << " " << b.x[k];
    ASSERT_EQ(bitsOf(a.y[j]), bitsOf(b.y[k])) << what << ": " << a.y[j] << " " << b.y[k];
}

TEST(RowForms, GiveTheSameBitsOnEveryInstructionSetAndAnywhereInARow) {
    const bool avx = rowTargetAvailable(RowTarget::Avx);
    const bool avx512 = rowTargetAvailable(RowTarget::Avx512);
    ASSERT_TRUE(rowTargetAvailable(RowTarget::Sse2));
    for (int32_t panoFormat : builderPanoramas()) {
        for (int32_t imageFormat : builderImages()) {
            // The three sets of lens corrections, every correction's row form among them.
            for (int set = 1; set <= 3; ++set) {
                const Scene scene(imageFormat, panoFormat, set, 1);
                Lcg rng{uint64_t(panoFormat) * 977u + uint64_t(imageFormat)};
                for (const bool forward : {true, false}) {
                    const TransformStep* stack = forward ? scene.forward : scene.inverse;
                    const Plane from = forward ? scene.panoPlane() : scene.imagePlane();
                    const std::string what = "image " + std::to_string(imageFormat) + " in pano " +
                                             std::to_string(panoFormat) + ", set " +
                                             std::to_string(set) +
                                             (forward ? ", forward" : ", inverse");
                    for (int r = 0; r < 8; ++r) {
                        const int32_t n = 5 + static_cast<int32_t>(rng.next() % 300);
                        const double y = rng.in(-1.2 * from.halfHeight, 1.2 * from.halfHeight);
                        const double x0 = rng.in(-1.2 * from.halfWidth, 1.2 * from.halfWidth - n);
                        setRowFormLookup(sse2Run);
                        const MappedRow base = mapWith(stack, x0, y, n);
                        // One place on in the row, and alone.
                        const MappedRow shifted = mapWith(stack, x0 - 1.0, y, n + 1);
                        for (int32_t j = 0; j < n; ++j)
                            expectSameBits(base, j, shifted, j + 1, what);
                        const int32_t j = static_cast<int32_t>(rng.next() % n);
                        expectSameBits(base, j, mapWith(stack, x0 + j, y, 1), 0, what + ", alone");
                        // As any points, here the row's backwards.
                        const MappedRow backwards = mapBackwards(stack, x0, y, n);
                        for (int32_t k = 0; k < n; ++k)
                            expectSameBits(base, k, backwards, n - 1 - k, what + ", as points");
                        if (avx) {
                            setRowFormLookup(avxRun);
                            const MappedRow wide = mapWith(stack, x0, y, n);
                            for (int32_t k = 0; k < n; ++k)
                                expectSameBits(base, k, wide, k, what + ", AVX");
                        }
                        if (avx512) {
                            setRowFormLookup(avx512Run);
                            const MappedRow wide = mapWith(stack, x0, y, n);
                            for (int32_t k = 0; k < n; ++k)
                                expectSameBits(base, k, wide, k, what + ", AVX-512");
                        }
                    }
                }
            }
        }
    }
    installGeometryRowForms();
}

// ---------------------------------------------------------------------------
// Steps the table does not know.

int32_t piecesSeen = 0;

// A piecewise step of its own in front of a builder's stack, as the morph
// step is: it moves points and refuses some, and keeps a count of its calls.
int32_t piecewiseStep(double x, double y, double* outX, double* outY, void*) {
    ++piecesSeen;
    *outX = x < 0.0 ? x * 1.01 : x - 3.0;
    *outY = y + 0.25 * x;
    return std::fmod(std::fabs(x), 7.0) < 6.0 ? 1 : 0;
}

TEST(RowForms, StepsWithoutARowFormAreMappedPointByPointInBetween) {
    Scene scene(0, 4, 1, 0);
    // The morph step's place: in front, the rest one entry on (here of the
    // inverse stack, whose points all land on the panorama).
    TransformStep stack[kStackEntries + 1]{};
    stack[0] = {piecewiseStep, nullptr};
    for (int k = 0; k < kStackEntries; ++k) stack[k + 1] = scene.inverse[k];
    const TransformStep step{execStack, stack};
    const PointMap map = pointMap(step);
    ASSERT_GT(map.rowSteps, 1);
    EXPECT_EQ(map.rows[0], nullptr);
    EXPECT_NE(map.rows[1], nullptr);

    const int32_t n = 700;
    const double x0 = -350.5, y = 12.5;
    std::vector<double> xs(n), ys(n);
    std::vector<unsigned char> valid(n);
    piecesSeen = 0;
    mapRow(map, x0, y, n, xs.data(), ys.data(), valid.data());
    EXPECT_EQ(piecesSeen, n);  // once per point, as point by point
    int refused = 0;
    for (int32_t j = 0; j < n; ++j) {
        double px = 0.0, py = 0.0;
        const int32_t ok = mapPoint(map, x0 + j, y, &px, &py);
        ASSERT_EQ(valid[j], ok != 0) << j;
        refused += !ok;
        EXPECT_NEAR(xs[j], px, kTolerance) << j;
        EXPECT_NEAR(ys[j], py, kTolerance) << j;
    }
    EXPECT_GT(refused, 0);

    // Longer stacks than a map holds row forms of go point by point.
    TransformStep longStack[detail::kRowFormSteps + 2]{};
    for (int k = 0; k <= detail::kRowFormSteps; ++k) longStack[k] = {scaleStep, &scene.fp};
    const TransformStep longStep{execStack, longStack};
    EXPECT_EQ(pointMap(longStep).rowSteps, 0);
}

// The rotation and its neighbours run as one row form in the builders'
// stacks, and each step alone has its own.
TEST(RowForms, FuseTheRotationWithTheStepsAroundItInTheBuildersStacks) {
    Scene scene(0, 4, 0, 0);  // rectilinear image, equirectangular panorama
    // Forward: yaw, equirect -> equidistant, rotation, equidistant ->
    // rectilinear, scale.
    ASSERT_EQ(scene.forward[1].function, equirectToEquidistant);
    EXPECT_EQ(geometryRowRun(scene.forward + 1).steps, 3);
    EXPECT_EQ(geometryRowRun(scene.forward).steps, 1);
    // Inverse: scale, rectilinear -> equidistant, rotation, equidistant ->
    // equirect, yaw.
    ASSERT_EQ(scene.inverse[1].function, rectilinearToEquidistant);
    EXPECT_EQ(geometryRowRun(scene.inverse + 1).steps, 3);
    // An equidistant fisheye has no image step: the rotation and one side.
    Scene fisheye(3, 4, 0, 0);
    ASSERT_EQ(fisheye.forward[2].function, rotateSphere);
    EXPECT_EQ(geometryRowRun(fisheye.forward + 1).steps, 2);
    EXPECT_EQ(geometryRowRun(fisheye.inverse + 1).steps, 2);
    const TransformStep alone[] = {{rotateSphere, &scene.fp.rotation}, {nullptr, nullptr}};
    EXPECT_EQ(geometryRowRun(alone).steps, 1);
    EXPECT_NE(geometryRowForm(rotateSphere), nullptr);
    EXPECT_EQ(geometryRowForm(translationStep), nullptr);
}

}  // namespace
}  // namespace kv
