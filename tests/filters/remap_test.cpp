/*
 * Checks the remap tool in two layers: planRemap, which turns a projection pair, an image size and
 * two fields of view into a message, a step, a size and a parameter block, and remap, which
 * carries out such a plan on image records. One table of cases feeds the plan, message and partner
 * tests, so a new row is exercised by those loops too. The run tests use small images to follow
 * the destination's pixels through success, failure, cancellation and refusal. A round trip
 * through two projections compares pixel values with a known function.
 */
#include "kvfilters/filters/remap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "kvfilters/core/remap_prefs.h"
#include "kvfilters/geometry/projections.h"
#include "support/service_capture.h"
#include "support/test_env.h"
#include "support/test_image.h"

namespace kv {
namespace {

using test::emptyRecord;
using test::getSample;
using test::putSample;
using test::ServiceRecorder;
using test::TestImage;
using test::toolRequest;

// NaN can mark an unchecked value because no real expectation equals it. It has to be detected
// with std::isnan, since NaN compares unequal even to itself.
constexpr double kUnchecked = std::numeric_limits<double>::quiet_NaN();
// The messages are compared as whole strings, so a change of wording or punctuation in the tool
// has to be repeated here.
constexpr const char* kSame = "Same Mapping!";
constexpr const char* kFov = "Wrong FOV: Must be smaller than 180 degrees";
constexpr const char* kVfov = "Wrong VFOV: Must be smaller than 180 degrees";
constexpr const char* kNotYet = "Sorry, not yet available";
constexpr const char* kPerspective = "Use tool perspective.";

// The defaults go in first and the four arguments over them, so preferences that a test does not
// name keep their default values.
RemapPrefs prefs(int32_t from, int32_t to, double hfov, double vfov) {
    RemapPrefs o;
    setRemapDefaults(&o);
    o.from = from;
    o.to = to;
    o.hfov = hfov;
    o.vfov = vfov;
    return o;
}

// One row of the plan table. A message means refusal: the step is then null and the sizes are not
// compared. Example: 0 to 1 at 1000 x 500 with hfov 90 has d = 1000 / (2 tan 45°) = 500, and the
// width is (int)(500 pi/2 + 0.5) = (int)785.9 = 785, while the height stays 500.
struct RemapCase {
    int32_t from, to, width, height;
    double hfov, vfov;
    const char* message;  // null: no message
    CoordFunc step;       // null with no message: nothing to convert
    int64_t destWidth, destHeight;
    double p1, p2;  // block values; NaN = not checked
};

// Sizes and block values worked out from the formulas of each pair, with
// inputs chosen so that a missing or extra rounding term changes the result.
// clang-format off
const RemapCase kCases[] = {
    // Checks in their order.
    {0, 0, 1000, 500,   0, 60, "Parameter Error", nullptr, 0, 0, kUnchecked, kUnchecked},
    {4, 6, 1000, 500,  -5, 60, "Parameter Error", nullptr, 0, 0, kUnchecked, kUnchecked},
    {9, 9, 1000, 500, std::numeric_limits<double>::quiet_NaN(), 60, "Parameter Error", nullptr, 0, 0, kUnchecked, kUnchecked},
    {0, 0, 1000, 500, 180, 60, kFov, nullptr, 0, 0, kUnchecked, kUnchecked},
    {0, 7, 1000, 500, 200, 60, kFov, nullptr, 0, 0, kUnchecked, kUnchecked},
    {0, 3, 1000, 500, 180, 60, kFov, nullptr, 0, 0, kUnchecked, kUnchecked},
    {6, 6, 1000, 500, 180, 180, "Fisheye lens processing limited to fov <= 179", nullptr, 0, 0, kUnchecked, kUnchecked},
    {5, 1, 1000, 500, 180, 180, "Fisheye lens processing limited to fov <= 179", nullptr, 0, 0, kUnchecked, kUnchecked},
    {6, 6, 1000, 500, 180, 179, kSame, nullptr, 0, 0, kUnchecked, kUnchecked},
    {5, 1, 1000, 500, 90, 179, nullptr, cylindricalToFisheyeVertical, 6283, 229177, kUnchecked, kUnchecked},
    // Normal source, d = W / (2 tan(F/2)).
    {0, 1, 1000, 500, 90, 60, nullptr, cylindricalToRectilinear, 785, 500, kUnchecked, kUnchecked},
    {0, 4, 1000, 500, 90, 60, nullptr, equirectToRectilinear, 785, 464, kUnchecked, kUnchecked},
    {0, 5, 1000, 500, 90, 60, "Use Fisheye Horizontal and Perspective", nullptr, 0, 0, kUnchecked, kUnchecked},
    {0, 6, 1000, 500, 90, 60, nullptr, equidistantToRectilinear, 785, 464, kUnchecked, kUnchecked},
    {0, 7, 1000, 500, 90, 60, kNotYet, nullptr, 0, 0, kUnchecked, kUnchecked},
    // Cylindrical source, d = W / F.
    {1, 0, 1000, 500, 100, 70, nullptr, rectilinearToCylindrical, 1366, 500, kUnchecked, kUnchecked},
    {1, 0, 1000, 500, 180, 70, kFov, nullptr, 0, 0, kUnchecked, kUnchecked},
    {1, 1, 1000, 500, 100, 70, kSame, nullptr, 0, 0, kUnchecked, kUnchecked},
    {1, 4,  900, 600, 120, 50, nullptr, equirectToCylindrical, 900, 523, kUnchecked, kUnchecked},
    {1, 5, 1000, 500, 100, 70, kNotYet, nullptr, 0, 0, kUnchecked, kUnchecked},
    {1, 6, 1000, 500, 100, 70, nullptr, equidistantToCylindrical, 1000, 1000, kUnchecked, kUnchecked},
    {1, 7, 1000, 500, 100, 70, kNotYet, nullptr, 0, 0, kUnchecked, kUnchecked},
    // Equirectangular source.
    {4, 0,  640, 480,  70, 45, nullptr, rectilinearToEquirect, 733, 516, kUnchecked, kUnchecked},
    {4, 0, 3600, 1800, 90, 60, nullptr, rectilinearToEquirect, 4583, 1898, kUnchecked, kUnchecked},
    {4, 0, 3600, 1800, 360, 60, kFov, nullptr, 0, 0, kUnchecked, kUnchecked},
    {4, 0,  100, 400,  90, 60, kFov, nullptr, 0, 0, kUnchecked, kUnchecked},
    {4, 1,  640, 480,  70, 45, nullptr, cylindricalToEquirect, 640, 516, kUnchecked, kUnchecked},
    {4, 1,  100, 400,  90, 60, kVfov, nullptr, 0, 0, kUnchecked, kUnchecked},
    {4, 4, 3600, 1800, 360, 60, kSame, nullptr, 0, 0, kUnchecked, kUnchecked},
    {4, 5, 3600, 1800, 360, 60, nullptr, fisheyeVerticalToEquirect, 3600, 3600, 900, kUnchecked},
    {4, 5, 1000, 501, 360, 60, nullptr, fisheyeVerticalToEquirect, 1002, 1002, 250, kUnchecked},
    {4, 6, 3600, 1800, 360, 60, nullptr, equidistantToEquirect, 3600, 3600, kUnchecked, kUnchecked},
    {4, 7, 3600, 1800, 360, 60, kNotYet, nullptr, 0, 0, kUnchecked, kUnchecked},
    // Vertical fisheye source.
    {5, 0, 1000, 500, 90, 60, kNotYet, nullptr, 0, 0, kUnchecked, kUnchecked},
    {5, 1, 1000, 500, 90, 60, nullptr, cylindricalToFisheyeVertical, 6283, 1154, kUnchecked, kUnchecked},
    {5, 1, 1000, 500, 90, 180, kVfov, nullptr, 0, 0, kUnchecked, kUnchecked},
    {5, 4, 1000, 1000, 360, 60, nullptr, equirectToFisheyeVertical, 1570, 785, 392, kUnchecked},
    {5, 4, 1000, 500, 100, 70, nullptr, equirectToFisheyeVertical, 5654, 785, 392, kUnchecked},
    {5, 5, 1000, 500, 90, 60, kSame, nullptr, 0, 0, kUnchecked, kUnchecked},
    {5, 6, 1000, 500, 90, 60, kPerspective, nullptr, 0, 0, kUnchecked, kUnchecked},
    {5, 7, 1000, 500, 90, 60, nullptr, mirrorToEquidistant, 1000, 500, 1306.5629648764, kUnchecked},
    // Horizontal fisheye source.
    {6, 0,  640, 480,  70, 45, nullptr, rectilinearToEquidistant, 734, 517, kUnchecked, kUnchecked},
    {6, 0, 1000, 500, 180, 60, kFov, nullptr, 0, 0, kUnchecked, kUnchecked},
    {6, 0,  100, 400,  90, 60, kFov, nullptr, 0, 0, kUnchecked, kUnchecked},
    {6, 1,  640, 480,  70, 45, nullptr, cylindricalToEquidistant, 640, 517, kUnchecked, kUnchecked},
    {6, 1,  100, 400,  90, 60, kVfov, nullptr, 0, 0, kUnchecked, kUnchecked},
    {6, 4, 1000, 500, 90, 60, nullptr, equirectToEquidistant, 1000, 500, kUnchecked, kUnchecked},
    {6, 5, 1000, 500, 90, 60, kPerspective, nullptr, 0, 0, kUnchecked, kUnchecked},
    {6, 6, 1000, 500, 90, 60, kSame, nullptr, 0, 0, kUnchecked, kUnchecked},
    {6, 7, 1000, 500, 90, 60, kNotYet, nullptr, 0, 0, kUnchecked, kUnchecked},
    // Convex mirror source, R = W / (2 sin(F/4)).
    {7, 0, 1000, 500, 100, 70, kNotYet, nullptr, 0, 0, kUnchecked, kUnchecked},
    {7, 1, 1000, 500, 100, 70, nullptr, cylindricalToMirror, 5654, 1260, 1183.1007915762, kUnchecked},
    {7, 1, 1000, 500, 100, 185, kVfov, nullptr, 0, 0, kUnchecked, kUnchecked},
    {7, 4, 1000, 500, 100, 70, nullptr, equirectToMirror, 5654, 785, 1183.1007915762, 392.5},
    {7, 5, 1000, 500, 100, 70, nullptr, fisheyeVerticalToMirror, 1000, 500, 1183.1007915762, kUnchecked},
    {7, 6, 1000, 500, 100, 70, kNotYet, nullptr, 0, 0, kUnchecked, kUnchecked},
    {7, 7, 1000, 500, 100, 70, kSame, nullptr, 0, 0, kUnchecked, kUnchecked},
    // Projections the tool does not offer: nothing, silently.
    {2, 0, 1000, 500, 90, 60, nullptr, nullptr, 0, 0, kUnchecked, kUnchecked},
    {0, 3, 1000, 500, 90, 60, nullptr, nullptr, 0, 0, kUnchecked, kUnchecked},
    {4, 2, 1000, 500, 90, 60, nullptr, nullptr, 0, 0, kUnchecked, kUnchecked},
    // A vertical field of view below 0 gives a height that cannot be had.
    {5, 1, 1000, 500, 90, -60, nullptr, cylindricalToFisheyeVertical, 6283, -1, kUnchecked, kUnchecked},
};
// clang-format on

std::string describe(const RemapCase& c) {
    // This text names the failing row, as the loops over the table run many rows inside one test.
    // The angles are printed because several rows share a pair and a size and differ only there.
    return std::to_string(c.from) + "->" + std::to_string(c.to) + " " + std::to_string(c.width) +
           "x" + std::to_string(c.height) + " hfov " + std::to_string(c.hfov) + " vfov " +
           std::to_string(c.vfov);
}

// Each row is planned from fresh preferences and a fresh plan, so no result can leak from one row
// into the next.
TEST(RemapPlan, FollowsTheTableOfPairs) {
    for (const RemapCase& c : kCases) {
        SCOPED_TRACE(describe(c));
        const RemapPrefs o = prefs(c.from, c.to, c.hfov, c.vfov);
        RemapPlan plan;
        planRemap(&o, c.width, c.height, &plan);
        // EXPECT_STREQ tells a null pointer from an empty string, so a plan without a message has
        // to hold "" and a null in the table is turned into that first.
        EXPECT_STREQ(plan.message, c.message ? c.message : "");
        // Compared before the early exit below: a refused pair must also leave the step null, or a
        // caller that looks only at the step would run it.
        EXPECT_EQ(plan.step, c.step);
        // The zeros in the size columns of refused rows are fillers, not expectations. Silent rows
        // without a step do go on, and there 0 x 0 is really checked.
        if (c.message) continue;
        EXPECT_EQ(plan.width, c.destWidth);
        EXPECT_EQ(plan.height, c.destHeight);
        // The guard is needed because EXPECT_NEAR fails whenever one side is NaN.
        if (!std::isnan(c.p1)) {
            EXPECT_NEAR(plan.block.p1, c.p1, 1e-9);
        }
        // Only the 7 to 4 row sets this value. It expects 392.5, half of the height 785 with its
        // fraction, whereas the 5 to 4 rows expect 392 in p1 for the same height.
        if (!std::isnan(c.p2)) {
            EXPECT_NEAR(plan.block.p2, c.p2, 1e-9);
        }
    }
}

// Guards the table itself: a projection added to kRemapProjections fails here until it has a row
// for each pairing with the others and with itself. Rows for numbers outside that list are allowed
// and do not count.
TEST(RemapPlan, TableCoversEveryPairOfTheSixProjections) {
    for (const RemapProjection& from : kRemapProjections) {
        for (const RemapProjection& to : kRemapProjections) {
            bool found = false;
            for (const RemapCase& c : kCases)
                found = found || (c.from == from.number && c.to == to.number);
            EXPECT_TRUE(found) << from.name << " -> " << to.name;
        }
    }
}

// The two formulas give clearly different radii. For 1000 pixels over 90 degrees the normal source
// has 1000 / (2 tan 45°) = 500, while width over angle would give 1000 / (pi/2) = 636.6.
TEST(RemapPlan, SphereRadiusIsFocalLengthForNormalAndWidthOverFovOtherwise) {
    RemapPlan plan;
    RemapPrefs o = prefs(0, 1, 90, 60);
    planRemap(&o, 1000, 500, &plan);
    EXPECT_NEAR(plan.block.distance, 500.0, 1e-9);
    // 360 degrees are 2 pi, so the radius is 1000 / 6.2832 = 159.155. The plan object is used a
    // second time, so planRemap must overwrite the earlier distance.
    o = prefs(5, 4, 360, 60);
    planRemap(&o, 1000, 1000, &plan);
    EXPECT_NEAR(plan.block.distance, 159.15494309189535, 1e-9);
}

// Every run of the table reports exactly the planned message, or none; the
// caller's 1 x 1 destination keeps the engine's work small.
class RemapRun : public test::InTempFolder {};

// Runs the same rows through the whole tool, which shows that remap passes on the planner's
// message once and adds none of its own.
TEST_F(RemapRun, ReportsThePlannedMessageOnly) {
    for (const RemapCase& c : kCases) {
        SCOPED_TRACE(describe(c));
        ImageRecord source = emptyRecord(c.width, c.height);
        TestImage destination(1, 1, 24);
        // With a caller's destination the planned size is not allocated. That matters for rows
        // such as 5 to 1, whose plan is 6283 x 229177 pixels.
        TransformRequest request =
            toolRequest(&source, &destination.record, 6, kModeCallerDestination);
        const RemapPrefs o = prefs(c.from, c.to, c.hfov, c.vfov);
        // Must exist before remap runs, and is made anew in each round so that messages of earlier
        // rows are not counted.
        ServiceRecorder captured;
        remap(&request, &o);
        // Comparing whole vectors also catches a message that is reported twice or an extra one
        // after the expected text.
        const std::vector<std::string> expected =
            c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{};
        EXPECT_EQ(captured.messages, expected);
        // The conditional covers the whole "or": success is 0 for a refused pair and for a silent
        // one without a step. The row with vfov -60 expects 1, because its planned height of -1 is
        // not used when the caller supplies the image.
        EXPECT_EQ(request.success, c.message || !c.step ? 0 : 1);
        EXPECT_EQ(destination.record.width, 1);
        EXPECT_NE(destination.record.data, nullptr);
    }
}

// Without the caller-destination mode the tool sets up the record and its pixels itself, starting
// from the source's properties.
TEST_F(RemapRun, AppliesThePlannedSizeToACopyOfTheSource) {
    TestImage source(100, 50, 24);
    std::strcpy(source.record.name, "photo");
    // A selection that is not zero in the source makes the checks at the end meaningful, since a
    // plain copy of the record would carry these numbers over.
    source.record.selection = PixelRect{5, 45, 10, 90};
    TestImage destination;
    TransformRequest request = toolRequest(&source.record, &destination.record);
    const RemapPrefs o = prefs(0, 1, 90, 60);  // d = 50: (int)(50 pi/2 + 0.5) = 79
    ServiceRecorder captured;
    remap(&request, &o);
    EXPECT_TRUE(captured.messages.empty());
    // Stops the test on failure, as the record would then have no pixels or sizes worth comparing.
    ASSERT_EQ(request.success, 1);
    const ImageRecord& d = destination.record;
    EXPECT_EQ(d.width, 79);
    EXPECT_EQ(d.height, 50);
    // Rows are packed without padding: 79 * 3 = 237 bytes, not rounded up to a multiple of four.
    EXPECT_EQ(d.bytesPerLine, 79 * 3);
    EXPECT_EQ(d.dataSize, 79 * 3 * 50);
    EXPECT_EQ(d.bitsPerPixel, 24);
    EXPECT_STREQ(d.name, "photo");
    ASSERT_NE(d.data, nullptr);
    // Copying the record also copies its data handle, so the tool has to replace it with a block
    // of its own. Otherwise source and result would share pixels.
    EXPECT_NE(d.data, source.record.data);
    EXPECT_EQ(d.selection.bottom, 0);  // the new block holds the whole image
    EXPECT_EQ(d.selection.right, 0);
}

// The plan asks for 79 x 50, but the caller's 3 x 2 image is filled as it is. The handle is
// remembered to show that neither run swaps or releases the block.
TEST_F(RemapRun, CallerDestinationKeepsItsSizeAndPixelsOnFailure) {
    TestImage source(100, 50, 24);
    TestImage destination(3, 2, 24);
    const Handle block = destination.record.data;
    const RemapPrefs o = prefs(0, 1, 90, 60);

    TransformRequest ok =
        toolRequest(&source.record, &destination.record, 6, kModeCallerDestination);
    remap(&ok, &o);
    EXPECT_EQ(ok.success, 1);
    EXPECT_EQ(destination.record.width, 3);
    EXPECT_EQ(destination.record.height, 2);
    EXPECT_EQ(destination.record.data, block);

    // Interpolator -1 gets past the planning of a valid pair and fails only in the run, so this
    // reaches the clean-up after a plan was accepted.
    TransformRequest bad =
        toolRequest(&source.record, &destination.record, -1, kModeCallerDestination);
    // Created after the good run, so the list holds only what the failing run reports.
    ServiceRecorder captured;
    remap(&bad, &o);
    EXPECT_EQ(bad.success, 0);
    EXPECT_EQ(captured.messages, std::vector<std::string>{"Invalid Interpolator selected"});
    EXPECT_EQ(destination.record.data, block);
    (*block)[0] = 7;  // still ours to write
}

// When the tool made the destination pixels itself, a failed run must leave the handle null, so
// that the caller neither uses nor frees a stale block. Three ways to end without an image are
// tried, each in its own scope with its own recorder.
TEST_F(RemapRun, FailedRunReleasesTheDestinationPixels) {
    TestImage source(100, 50, 24);
    const RemapPrefs o = prefs(0, 1, 90, 60);
    {
        TestImage destination;
        TransformRequest request = toolRequest(&source.record, &destination.record, -1);
        ServiceRecorder captured;
        remap(&request, &o);
        EXPECT_EQ(request.success, 0);
        EXPECT_EQ(captured.messages, std::vector<std::string>{"Invalid Interpolator selected"});
        EXPECT_EQ(destination.record.data, nullptr);
    }
    {
        TestImage destination;
        // The progress mode is requested so that the handler is asked at all and gets the chance
        // to cancel.
        TransformRequest request =
            toolRequest(&source.record, &destination.record, 6, kModeShowProgress);
        // Answering 0 cancels. Only command 1 gets that answer, so the other commands cannot be
        // what stops the run.
        ServiceRecorder captured([](int32_t command, const char*) { return command == 1 ? 0 : 1; });
        remap(&request, &o);  // cancelled at the first progress report
        EXPECT_EQ(request.success, 0);
        // A cancelled run fails without a message, since the user asked for it.
        EXPECT_TRUE(captured.messages.empty());
        EXPECT_EQ(destination.record.data, nullptr);
    }
    {
        // 2 to 0 has no step: a 0 x 0 destination, success 0, no message.
        TestImage destination;
        TransformRequest request = toolRequest(&source.record, &destination.record);
        const RemapPrefs none = prefs(2, 0, 90, 60);
        ServiceRecorder captured;
        remap(&request, &none);
        EXPECT_EQ(request.success, 0);
        EXPECT_TRUE(captured.messages.empty());
        EXPECT_EQ(destination.record.data, nullptr);
    }
}

// A negative vertical field of view is not refused by the planner, unlike a negative horizontal
// one, which gives "Parameter Error". It comes out as a height of -1 and is reported only when the
// destination is to be allocated.
TEST_F(RemapRun, SizeThatCannotBeHadIsNotEnoughMemory) {
    TestImage source(100, 50, 24);
    TestImage destination;
    TransformRequest request = toolRequest(&source.record, &destination.record);
    const RemapPrefs o = prefs(5, 1, 90, -60);
    ServiceRecorder captured;
    remap(&request, &o);
    EXPECT_EQ(request.success, 0);
    EXPECT_EQ(captured.messages, std::vector<std::string>{"Not enough Memory."});
    EXPECT_EQ(destination.record.data, nullptr);
}

TEST_F(RemapRun, RefusedPairLeavesTheDestinationUntouched) {
    TestImage source(100, 50, 24);
    TestImage destination;
    // An arbitrary mark: if the tool prepared the record before looking at the pair, this width
    // would be overwritten.
    destination.record.width = 12345;
    TransformRequest request = toolRequest(&source.record, &destination.record);
    const RemapPrefs o = prefs(6, 5, 90, 60);
    ServiceRecorder captured;
    remap(&request, &o);
    EXPECT_EQ(captured.messages, std::vector<std::string>{kPerspective});
    EXPECT_EQ(destination.record.width, 12345);
    EXPECT_EQ(destination.record.data, nullptr);
}

// A normal source of nearly 180 degrees has a focal length near 0: 1000 /
// (2 tan 89.995) = 0.0436 pixels, so the cylinder (int)(0.0436 pi + 0.5) is
// 0 pixels wide. The tool says so instead of succeeding with no image.
TEST_F(RemapRun, EmptyResultIsRefused) {
    TestImage source(1000, 500, 24);
    TestImage destination;
    TransformRequest request = toolRequest(&source.record, &destination.record);
    // 179.99 is just under the limit of 180 degrees, so the pair is accepted and the size itself
    // has to be checked.
    const RemapPrefs o = prefs(0, 1, 179.99, 60);
    ServiceRecorder captured;
    remap(&request, &o);
    EXPECT_EQ(request.success, 0);
    // A cylinder keeps the height of a normal source, so only the width falls to 0 and the text
    // names 500 as the other side.
    EXPECT_EQ(captured.messages,
              std::vector<std::string>{"The result would be empty (0 x 500 pixels)"});
    EXPECT_EQ(destination.record.data, nullptr);
}

// The pairs the tool converts: those with a step in the table, 19 of the 30
// pairs of different projections; the others carry their refusal.
TEST(RemapPlan, ConvertiblePairs) {
    // Lists the pairs of different projections that are refused. There are 11, and 36 pairs less 6
    // identical ones less these 11 leave the 19 counted below.
    struct Refused {
        int32_t from, to;
        const char* message;
    };
    // clang-format off
    const Refused refused[] = {
        {0, 5, "Use Fisheye Horizontal and Perspective"}, {0, 7, kNotYet},
        {1, 5, kNotYet}, {1, 7, kNotYet}, {4, 7, kNotYet},
        {5, 0, kNotYet}, {5, 6, kPerspective}, {6, 5, kPerspective}, {6, 7, kNotYet},
        {7, 0, kNotYet}, {7, 6, kNotYet},
    };
    // clang-format on
    int32_t converts = 0;
    for (const RemapProjection& from : kRemapProjections) {
        for (const RemapProjection& to : kRemapProjections) {
            SCOPED_TRACE(std::string(from.name) + " -> " + to.name);
            // Starts with a text that is no valid reason, so a convertible pair passes only if the
            // function empties the string.
            std::string why = "x";
            // No angles are passed, so the answer is about the pair alone. A pair that converts
            // here can still be refused by planRemap for its field of view.
            const bool yes = remapConverts(from.number, to.number, &why);
            // From here on null means "converts". The loop below replaces it for the pairs listed
            // as refused.
            const char* expected = from.number == to.number ? kSame : nullptr;
            for (const Refused& r : refused)
                if (r.from == from.number && r.to == to.number) expected = r.message;
            EXPECT_EQ(yes, expected == nullptr);
            EXPECT_EQ(why, expected ? expected : "");
            converts += yes ? 1 : 0;
        }
    }
    EXPECT_EQ(converts, 19);
    std::string why = "x";
    // A projection that is not offered gives false with an empty reason, so callers must go by the
    // return value and not by the text.
    EXPECT_FALSE(remapConverts(2, 0, &why));
    EXPECT_EQ(why, "");
}

// Each partner undoes its step over a grid of directions within about 50
// degrees of the axis; steps without a partner are their own stand-in.
TEST(RemapPartner, UndoesItsStep) {
    // One block serves a step and its partner, as they are inverses only for the same parameters.
    // At the grid's edge 180 / 200 = 0.9, which is about 52 degrees when read as radians.
    RadiusBlock block{200.0};
    int partnered = 0;
    for (const RemapCase& c : kCases) {
        if (!c.step) continue;
        const CoordFunc partner = remapPartner(c.step);
        RemapPlan plan;
        const RemapPrefs o = prefs(c.from, c.to, c.hfov, c.vfov);
        planRemap(&o, c.width, c.height, &plan);
        // The plan's inverse is never null for a pair with a step: without a partner it holds the
        // step itself, which does not undo anything. Such rows leave the loop after this check.
        EXPECT_EQ(plan.inverse, partner ? partner : c.step) << describe(c);
        if (!partner) continue;
        ++partnered;
        // The relation has to hold both ways, so looking up the partner of a partner leads back to
        // the start.
        EXPECT_EQ(remapPartner(partner), c.step);
        // 13 x 13 points in steps of 30. They include 0,0, where a radial formula could divide by
        // a zero radius.
        for (double x = -180.0; x <= 180.0; x += 30.0) {
            for (double y = -180.0; y <= 180.0; y += 30.0) {
                double mx, my, bx, by;
                // The outputs are not initialised, so the test stops unless the step returns 1 and
                // has filled them.
                ASSERT_EQ(c.step(x, y, &mx, &my, &block), 1) << describe(c) << " " << x << "," << y;
                ASSERT_EQ(partner(mx, my, &bx, &by, &block), 1) << describe(c);
                EXPECT_NEAR(bx, x, 1e-9) << describe(c) << " at " << x << "," << y;
                EXPECT_NEAR(by, y, 1e-9) << describe(c) << " at " << x << "," << y;
            }
        }
    }
    // Rows are counted, not different steps, and the table repeats some pairs with other sizes.
    // That is why this is a lower bound.
    EXPECT_GE(partnered, 12);  // both directions of the six pairs occur in the table
}

TEST(RemapProjections, NamesAndNumbers) {
    // clang-format off
    const struct { const char* name; int32_t number; const char* label; } kExpected[] = {
        {"normal", 0, "Normal"}, {"cylindrical", 1, "QTVR-Panoramic"}, {"qtvr", 1, "QTVR-Panoramic"},
        {"equirect", 4, "PSphere"}, {"psphere", 4, "PSphere"}, {"fisheye-h", 6, "Fisheye Hor."},
        {"fisheye-v", 5, "Fisheye Vert."}, {"mirror", 7, "Convex Mirror"},
    };
    // clang-format on
    for (const auto& e : kExpected) {
        const RemapProjection* p = findRemapProjection(e.name);
        ASSERT_NE(p, nullptr) << e.name;
        EXPECT_EQ(p->number, e.number);
        EXPECT_STREQ(p->label, e.label);
        // Compares addresses, so a lookup by number has to find the very same entry. As
        // "cylindrical" and "qtvr" are both held to the entry for number 1, they are two names of
        // one projection.
        EXPECT_EQ(findRemapProjection(e.number), p);
    }
    // Names are matched with their case, and a label is not accepted in place of a name.
    EXPECT_EQ(findRemapProjection("Normal"), nullptr);
    EXPECT_EQ(findRemapProjection(3), nullptr);
}

// A smooth function of the direction, sampled at pixel centres.
float smooth(double longitude, double latitude) {
    // Values stay between 0.2 and 0.8. The phase of 0.3 makes the pattern uneven about longitude
    // 0, so a picture mirrored left to right would not match.
    return static_cast<float>(0.5 +
                              0.3 * std::sin(2.0 * longitude + 0.3) * std::cos(3.0 * latitude));
}

// Needs a 96-bit image, three floats of 4 bytes per pixel. The centre lies at width / 2 - 0.5, for
// 180 columns at 89.5, halfway between columns 89 and 90, and d is in pixels per radian.
void fillEquirect(TestImage& image, double d) {
    const ImageRecord& r = image.record;
    for (int32_t row = 0; row < r.height; ++row)
        for (int32_t col = 0; col < r.width; ++col)
            putSample(
                image.pixel(col, row) + 4, 4,  // green, say; all three alike
                smooth((col - (r.width / 2.0 - 0.5)) / d, (row - (r.height / 2.0 - 0.5)) / d));
    // The second sample has been written for the whole image by now, so it can be copied to the
    // first and third.
    for (int32_t row = 0; row < r.height; ++row)
        for (int32_t col = 0; col < r.width; ++col) {
            std::memcpy(image.pixel(col, row), image.pixel(col, row) + 4, 4);
            std::memcpy(image.pixel(col, row) + 8, image.pixel(col, row) + 4, 4);
        }
}

// Equirectangular 180 x 90 spanning 90 degrees, to a normal picture and back
// with spline36: where the normal picture covers the sphere, the result is the
// smooth function again.
TEST_F(RemapRun, EquirectToNormalAndBackKeepsTheImage) {
    constexpr double kPi = std::numbers::pi;
    TestImage sphere(180, 90, 96);
    // 180 pixels over pi/2 give d = 114.59 pixels per radian, or half a degree per pixel.
    const double d = 180.0 / (kPi / 2.0);
    fillEquirect(sphere, d);

    TestImage normal;
    TransformRequest there = toolRequest(&sphere.record, &normal.record, 2);
    RemapPrefs o = prefs(4, 0, 90, 60);
    remap(&there, &o);
    ASSERT_EQ(there.success, 1);
    ASSERT_EQ(normal.record.width, 229);  // (int)(2d tan 45°)
    // The 90 rows span 45 degrees, so the height is 2d tan 22.5° = 94.93, cut down to 94 and not
    // rounded.
    ASSERT_EQ(normal.record.height, 94);

    // The normal picture's field of view that gives it the same focal length d.
    TestImage back;
    TransformRequest again = toolRequest(&normal.record, &back.record, 2);
    // The picture is 229 pixels wide instead of 229.18, so its true field of view is about 89.95
    // degrees. Passing 90 would give d = 114.5 and a slightly scaled result.
    o = prefs(0, 4, 2.0 * std::atan(229.0 / (2.0 * d)) * 180.0 / kPi, 60);
    remap(&again, &o);
    ASSERT_EQ(again.success, 1);
    const ImageRecord& r = back.record;
    ASSERT_EQ(r.width, 180);
    // One row fewer than the original 90, because the height was cut on the way. The vertical
    // centre is therefore taken from this image: 89 / 2 - 0.5 = 44.
    ASSERT_EQ(r.height, 89);

    int compared = 0;
    double worst = 0.0;
    for (int32_t row = 0; row < r.height; ++row) {
        for (int32_t col = 0; col < r.width; ++col) {
            const double lon = (col - (r.width / 2.0 - 0.5)) / d;
            const double lat = (row - (r.height / 2.0 - 0.5)) / d;
            // A normal picture covers less latitude towards its sides. Its half height of 47
            // pixels reaches 22.3 degrees in the middle but only about 17.9 at longitude 38, so 17
            // keeps the compared area inside the picture with a few pixels to spare.
            if (std::fabs(lon) > 38.0 * kPi / 180.0 || std::fabs(lat) > 17.0 * kPi / 180.0)
                continue;
            const unsigned char* p = *r.data + row * r.bytesPerLine + col * 12;
            for (int s = 0; s < 3; ++s)
                worst = std::max(worst, std::fabs(getSample(p + 4 * s, 4) - smooth(lon, lat)));
            ++compared;
        }
    }
    // Makes sure the area was not skipped: at half a degree per pixel it holds about 152 columns
    // and 69 rows, some 10,000 pixels.
    EXPECT_GT(compared, 8000);
    EXPECT_LT(worst, 1e-4);
}

}  // namespace
}  // namespace kv
