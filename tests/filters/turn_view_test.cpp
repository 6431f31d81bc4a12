/*
 * Runs the perspective tool on small images whose samples tell where they came from, so results
 * can be checked pixel by pixel without reference pictures. fillIndexed writes each pixel's own
 * column and row, perspective resamples with nearest neighbour, and sourceOf reads the origin back
 * from the destination. A fisheye test uses bilinear sampling instead and reads a position between
 * two columns. The remaining tests cover refusals and what becomes of a destination made by the
 * tool or supplied by the caller.
 */
#include "kvfilters/filters/turn_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kvfilters/core/turn_view_prefs.h"
#include "support/service_capture.h"
#include "support/test_env.h"
#include "support/test_image.h"

namespace kv {
namespace {

using test::getSample;
using test::putSample;
using test::ServiceRecorder;
using test::TestImage;
using test::toolRequest;

class PerspectiveRun : public test::InTempFolder {};

// The turn fields and rotate keep their defaults, which the tests that expect a plain centred crop
// rely on.
PerspectivePrefs prefs(int32_t format, double hfov, int32_t width, int32_t height) {
    PerspectivePrefs o;
    setPerspectiveDefaults(&o);
    o.format = format;
    o.hfov = hfov;
    o.width = width;
    o.height = height;
    return o;
}

// 16-bit RGB source whose pixel (c, r) holds c, r and c + 100 r + 1 in its
// three samples, so that a nearest-neighbour result names its source pixel.
void fillIndexed(TestImage& image) {
    // The + 1 keeps the third sample above zero even at (0, 0), which is how sourceOf tells a
    // copied pixel from a cleared one. Pixel (2, 3) holds 2, 3 and 303.
    for (int32_t r = 0; r < image.record.height; ++r) {
        for (int32_t c = 0; c < image.record.width; ++c) {
            unsigned char* p = image.pixel(c, r);
            putSample(p, 2, c);
            putSample(p + 2, 2, r);
            putSample(p + 4, 2, c + 100 * r + 1);
        }
    }
}

// The source pixel that destination pixel (c, r) took, or (-1, -1) when it was cleared.
std::pair<int, int> sourceOf(const ImageRecord& d, int32_t c, int32_t r) {
    // Works only on 6-byte pixels and nearest neighbour results; a filter that mixes neighbours
    // would leave samples that name no single pixel.
    const unsigned char* p = *d.data + r * d.bytesPerLine + c * 6;
    if (getSample(p + 4, 2) == 0) return {-1, -1};
    return {static_cast<int>(getSample(p, 2)), static_cast<int>(getSample(p + 2, 2))};
}

// A 5 x 3 crop from the middle of 9 x 7 leaves (9 - 5) / 2 = 2 columns and (7 - 3) / 2 = 2 rows on
// each side, hence c + 2 and r + 2. Half a turn mirrors this about the centre: (0, 0) takes (6,
// 4), while (2, 1) still takes (4, 3).
struct Turn {
    const char* what;
    int32_t format;
    double turnX, turnY, rotate;
    // When 1, turnX and turnY are a point in the source; (4.5, 3.5) is the middle of 9 x 7 and so
    // means no turn.
    int32_t turnByPoint;
    // destination (c, r) of a 5 x 3 destination from a 9 x 7 source -> source pixel
    std::pair<int, int> (*expected)(int c, int r);
};

// clang-format off
const Turn kExact[] = {
    {"normal, no turn: centred crop",   0, 0, 0, 0,   0, [](int c, int r) { return std::pair{c + 2, r + 2}; }},
    {"normal, point at the centre",     0, 4.5, 3.5, 0, 1, [](int c, int r) { return std::pair{c + 2, r + 2}; }},
    {"fisheye, no turn: centred crop",  6, 0, 0, 0,   0, [](int c, int r) { return std::pair{c + 2, r + 2}; }},
    {"normal, rotated half a turn",     0, 0, 0, 180, 0, [](int c, int r) { return std::pair{6 - c, 4 - r}; }},
};
// clang-format on

TEST_F(PerspectiveRun, ExactTurnsWithNearestNeighbour) {
    TestImage source(9, 7, 48);
    fillIndexed(source);
    for (const Turn& t : kExact) {
        SCOPED_TRACE(t.what);
        PerspectivePrefs o = prefs(t.format, 60, 5, 3);
        o.turnX = t.turnX;
        o.turnY = t.turnY;
        o.rotate = t.rotate;
        o.turnByPoint = t.turnByPoint;
        TestImage destination;
        TransformRequest request = toolRequest(&source.record, &destination.record, 6);
        ServiceRecorder captured;
        perspective(&request, &o);
        ASSERT_EQ(request.success, 1);
        EXPECT_TRUE(captured.messages.empty());
        ASSERT_EQ(destination.record.width, 5);
        ASSERT_EQ(destination.record.height, 3);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 5; ++c)
                EXPECT_EQ(sourceOf(destination.record, c, r), t.expected(c, r)) << c << "," << r;
    }
}

// The square maps onto itself about pixel (3, 3), so none of it is cleared. Destination (0, 0)
// takes source (6, 0), which fixes the direction of the turn as well as its angle.
TEST_F(PerspectiveRun, RotationByAQuarterTurnsTheSquare) {
    TestImage source(7, 7, 48);
    fillIndexed(source);
    PerspectivePrefs o = prefs(0, 60, 7, 7);
    o.rotate = 90;
    TestImage destination;
    TransformRequest request = toolRequest(&source.record, &destination.record, 6);
    perspective(&request, &o);
    ASSERT_EQ(request.success, 1);
    // Destination (x, y) from the centre samples source (-y, x).
    for (int r = 0; r < 7; ++r)
        for (int c = 0; c < 7; ++c)
            EXPECT_EQ(sourceOf(destination.record, c, r), (std::pair{3 - (r - 3), 3 + (c - 3)}));
}

// The source starts 2 columns and 2 rows inside the larger destination, so (4, 3) shows (2, 1).
// The corners would need (-2, -2) and (6, 4), both outside 5 x 3.
TEST_F(PerspectiveRun, FrameAroundASmallSourceIsCleared) {
    TestImage source(5, 3, 48);
    fillIndexed(source);
    const PerspectivePrefs o = prefs(0, 60, 9, 7);
    TestImage destination;
    TransformRequest request = toolRequest(&source.record, &destination.record, 6);
    perspective(&request, &o);
    ASSERT_EQ(request.success, 1);
    EXPECT_EQ(sourceOf(destination.record, 4, 3), (std::pair{2, 1}));
    EXPECT_EQ(sourceOf(destination.record, 0, 0), (std::pair{-1, -1}));
    EXPECT_EQ(sourceOf(destination.record, 8, 6), (std::pair{-1, -1}));
}

// Odd sizes put both centres on a pixel, (10, 7) and (20, 15), and a turn leaves that pair fixed.
// The plain crop offset of (10, 8) must no longer hold at the corners.
TEST_F(PerspectiveRun, YawKeepsTheCentrePixel) {
    TestImage source(41, 31, 48);
    fillIndexed(source);
    PerspectivePrefs o = prefs(0, 60, 21, 15);
    o.turnX = 10;
    TestImage destination;
    TransformRequest request = toolRequest(&source.record, &destination.record, 6);
    perspective(&request, &o);
    ASSERT_EQ(request.success, 1);
    EXPECT_EQ(sourceOf(destination.record, 10, 7), (std::pair{20, 15}));
    // Away from the centre the plane is tilted: the corners no longer show the crop.
    EXPECT_NE(sourceOf(destination.record, 0, 0), (std::pair{10, 8}));
    EXPECT_NE(sourceOf(destination.record, 0, 14), (std::pair{10, 22}));
}

// Fisheye 1800 wide spanning 180 degrees: 10 pixels per degree; turning to
// (1400, H/2) is a yaw of 50 degrees and the destination's centre samples that
// point, halfway between columns 1399 and 1400.
TEST_F(PerspectiveRun, FisheyeTurnsToTheChosenPoint) {
    TestImage source(1800, 3, 96);
    for (int32_t c = 0; c < 1800; ++c)
        for (int32_t r = 0; r < 3; ++r)
            for (int s = 0; s < 3; ++s) putSample(source.pixel(c, r) + 4 * s, 4, c);
    PerspectivePrefs o = prefs(6, 180, 3, 3);
    o.turnByPoint = 1;
    o.turnX = 1400;
    // Half of 3 rows, so the turn is sideways only.
    o.turnY = 1.5;
    TestImage destination;
    TransformRequest request = toolRequest(&source.record, &destination.record, 5);  // bilinear
    perspective(&request, &o);
    ASSERT_EQ(request.success, 1);
    const ImageRecord& d = destination.record;
    const unsigned char* centre = *d.data + 1 * d.bytesPerLine + 1 * 12;
    // Position 1400 is the edge between pixels 1399 and 1400, so bilinear gives the mean of their
    // values, 1399.5.
    EXPECT_NEAR(getSample(centre, 4), 1399.5, 1e-3);
    // One destination pixel to the right lies one equidistant pixel further on.
    EXPECT_NEAR(getSample(centre + 12, 4), 1400.5, 1e-2);
}

// One request that must fail. Format 3 with hfov 0 ends without a message, so the format is looked
// at before the field of view. An hfov of 180 is refused for format 0 but works for format 6, as
// the fisheye test shows.
struct Refusal {
    const char* what;
    PerspectivePrefs options;
    int32_t interpolator;
    const char* message;  // null: none
};

// clang-format off
const Refusal kRefusals[] = {
    {"width 0",             prefs(0, 60, 0, 3),   6, "Zero Destination Image Size"},
    {"height below 0",      prefs(6, 60, 5, -1),  6, "Zero Destination Image Size"},
    {"normal hfov 180",     prefs(0, 180, 5, 3),  6, "HFOV must be smaller than 180 degrees"},
    {"normal hfov 0",       prefs(0, 0, 5, 3),    6, "Parameter Error"},
    {"fisheye hfov < 0",    prefs(6, -10, 5, 3),  6, "Parameter Error"},
    {"format 3",            prefs(3, 60, 5, 3),   6, nullptr},
    {"format 3, hfov 0",    prefs(3, 0, 5, 3),    6, nullptr},
    {"anti-aliased",        prefs(0, 60, 5, 3),   8, "Invalid Interpolator selected"},
    {"fisheye anti-aliased", prefs(6, 180, 5, 3), 23, "Invalid Interpolator selected"},
};
// clang-format on

TEST_F(PerspectiveRun, RefusalsReleaseTheDestinationUnlessTheCallerSuppliedIt) {
    TestImage source(9, 7, 24);
    for (const Refusal& f : kRefusals) {
        SCOPED_TRACE(f.what);
        {
            // A destination made by the tool: if a block was allocated before the refusal, it must
            // be gone afterwards.
            TestImage destination;
            TransformRequest request =
                toolRequest(&source.record, &destination.record, f.interpolator);
            ServiceRecorder captured;
            perspective(&request, &f.options);
            EXPECT_EQ(request.success, 0);
            const std::vector<std::string> expected =
                f.message ? std::vector<std::string>{f.message} : std::vector<std::string>{};
            EXPECT_EQ(captured.messages, expected);
            EXPECT_EQ(destination.record.data, nullptr);
        }
        {
            // The same request on a caller's block, which must keep its handle and its width of 2
            // although the options ask for another size.
            TestImage destination(2, 2, 24);
            const Handle block = destination.record.data;
            TransformRequest request = toolRequest(&source.record, &destination.record,
                                                   f.interpolator, kModeCallerDestination);
            ServiceRecorder captured;
            perspective(&request, &f.options);
            EXPECT_EQ(request.success, 0);
            EXPECT_EQ(destination.record.data, block);
            EXPECT_EQ(destination.record.width, 2);
        }
    }
}

TEST_F(PerspectiveRun, ZeroSizeIsRefusedBeforeTheDestinationIsTouched) {
    TestImage source(9, 7, 24);
    TestImage destination;
    // A marker that preparing the record would overwrite. One zero side is enough for the refusal,
    // as the height is 300.
    destination.record.width = 4321;
    const PerspectivePrefs o = prefs(0, 60, 0, 300);
    TransformRequest request = toolRequest(&source.record, &destination.record);
    ServiceRecorder captured;
    perspective(&request, &o);
    EXPECT_EQ(captured.messages, std::vector<std::string>{"Zero Destination Image Size"});
    EXPECT_EQ(destination.record.width, 4321);  // not prepared
    EXPECT_EQ(destination.record.data, nullptr);
}

// The 500 x 300 in the options must not affect the geometry either. The centre (2, 1) of the real
// 5 x 3 shows (4, 3), the middle of the source; centring on 500 x 300 would place that pixel far
// outside it.
TEST_F(PerspectiveRun, CallerDestinationKeepsItsSize) {
    TestImage source(9, 7, 48);
    fillIndexed(source);
    TestImage destination(5, 3, 48);
    const PerspectivePrefs o = prefs(0, 60, 500, 300);
    TransformRequest request =
        toolRequest(&source.record, &destination.record, 6, kModeCallerDestination);
    perspective(&request, &o);
    ASSERT_EQ(request.success, 1);
    EXPECT_EQ(destination.record.width, 5);
    EXPECT_EQ(sourceOf(destination.record, 2, 1), (std::pair{4, 3}));
}

}  // namespace
}  // namespace kv
