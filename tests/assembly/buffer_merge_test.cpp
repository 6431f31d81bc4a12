/*
 * Checks the merging of a buffer image into a destination image of the same size, in 8-bit and
 * 16-bit samples, for the blend and paste modes. Labelling first turns the alpha samples of the
 * overlap into distances: 255 minus a label is the number of steps from the part that only one
 * image covers. The merge then takes or weights colours by those labels and leaves the result in
 * the destination, opaque where either image covers. Both calls change the images they are given,
 * so a test that looks at labels and at merged pixels separately builds a second pair. Feathered
 * weights carry a random factor, so colours are checked against ranges, or std::srand is called
 * first and pixels are compared exactly.
 */
#include "kvfilters/assembly/buffer_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "assembly/merge_fixture.h"
#include "kvfilters/core/threads.h"
#include "support/service_capture.h"

namespace kv {
namespace {

using test::Colour;
using test::kFull;
using test::kScale;
using test::RgbaImage;
using test::ServiceRecorder;

// All three samples differ between the two colours, and red moves the opposite way to green and
// blue, so a wrong share shows up in each sample.
constexpr Colour kOld = {200, 10, 50};  // buffer: the panorama so far
constexpr Colour kNew = {100, 30, 90};  // destination: the new image

// Holds no state; it only carries the sample type, so each typed test runs once for 8-bit and once
// for 16-bit samples. Labels count down from 254 in both, only full scale differs.
template <typename T>
class BufferMerge : public ::testing::Test {};
using SampleTypes = ::testing::Types<uint8_t, uint16_t>;
TYPED_TEST_SUITE(BufferMerge, SampleTypes);

// Expected colour sample c of a pixel that is (1 - t) new and t old, for a
// buffer share t.
template <typename T>
double mix(int c, double t) {
    const int32_t oldSample[3] = {kOld.r, kOld.g, kOld.b};
    const int32_t newSample[3] = {kNew.r, kNew.g, kNew.b};
    // Runs from the new sample at t = 0 to the old one at t = 1: red at t = 0.25 is 100 + 0.25 *
    // 100 = 125, times the scale of the sample type. The result is not rounded, which is why the
    // callers allow half a step.
    return kScale<T> * (newSample[c] + t * (oldSample[c] - newSample[c]));
}

// The buffer share of a pixel lies in [0.9 w, w] (the random factor) up to
// rounding.
template <typename T>
void expectShare(RgbaImage<T>& image, int32_t x, int32_t y, double w) {
    for (int c = 0; c < 3; ++c) {
        // Red grows with the buffer share while green and blue shrink, so either end can be the
        // larger one and min and max must sort them. For w = 0.5, red lies in 145-150 and green in
        // 20-21 before scaling.
        const double a = mix<T>(c, 0.9 * w);
        const double b = mix<T>(c, w);
        EXPECT_GE(image.colour(x, y, c), std::min(a, b) - 0.5) << "x " << x << " c " << c;
        EXPECT_LE(image.colour(x, y, c), std::max(a, b) + 0.5) << "x " << x << " c " << c;
    }
}

// Exact comparison, for pixels taken whole from one image or mixed without the random factor.
// Pixels inside a feather need expectShare instead.
template <typename T>
void expectColour(RgbaImage<T>& image, int32_t x, int32_t y, Colour colour) {
    EXPECT_EQ(image.colour(x, y, 0), colour.r * kScale<T>) << "x " << x << " y " << y;
    EXPECT_EQ(image.colour(x, y, 1), colour.g * kScale<T>) << "x " << x << " y " << y;
    EXPECT_EQ(image.colour(x, y, 2), colour.b * kScale<T>) << "x " << x << " y " << y;
}

TYPED_TEST(BufferMerge, BlendLabelsMeasureDistanceFromEachOnlyPart) {
    using T = TypeParam;
    // 8 x 4: the buffer covers columns 0-4, the new image 3-7; overlap 3-4.
    RgbaImage<T> dest(8, 4), buf(8, 4);
    buf.cover(0, 4, kOld);
    dest.cover(3, 7, kNew);
    // The buffer comes first here, but labelForPaste and mergeBuffer take the destination first.
    // Column 3 touches the buffer-only column 2 and gets 254, column 4 is one step further and
    // gets 253; destination labels run the other way from column 5. Pixels that one image alone
    // covers keep their full alpha.
    labelForBlend(&buf.record, &dest.record, 0);
    const int32_t full = kFull<T>;
    const int32_t bufferLabel[8] = {full, full, full, 254, 253, 0, 0, 0};
    const int32_t destLabel[8] = {0, 0, 0, 253, 254, full, full, full};
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 8; ++x) {
            EXPECT_EQ(buf.alpha(x, y), bufferLabel[x]) << x << "," << y;
            EXPECT_EQ(dest.alpha(x, y), destLabel[x]) << x << "," << y;
        }
}

TYPED_TEST(BufferMerge, BlendLabelsSpreadInFourNeighbourSteps) {
    using T = TypeParam;
    // The buffer covers all of 6 x 6, the new image all but (0, 0): buffer
    // labels count 4-neighbour steps from that corner; no destination-only
    // part, so destination labels stay 1.
    RgbaImage<T> dest(6, 6), buf(6, 6);
    buf.cover(0, 5, kOld);
    dest.cover(0, 5, kNew);
    // Alpha 0 makes the corner buffer-only, the single source from which the buffer's labels
    // spread.
    dest.paint(0, 0, 0, {0, 0, 0});
    labelForBlend(&buf.record, &dest.record, 0);
    EXPECT_EQ(buf.alpha(0, 0), kFull<T>);
    EXPECT_EQ(dest.alpha(0, 0), 0);
    for (int32_t y = 0; y < 6; ++y)
        for (int32_t x = 0; x < 6; ++x) {
            if (x + y == 0) continue;
            // The far corner (5, 5) is 10 steps away and gets 245. If a diagonal move counted as
            // one step it would get 250.
            EXPECT_EQ(buf.alpha(x, y), 255 - (x + y)) << x << "," << y;
            EXPECT_EQ(dest.alpha(x, y), 1) << x << "," << y;
        }
}

// Blend with feather 0 on 8 x 4 images: where the seam falls. 'O' old
// (buffer), 'N' new (destination), 'H' half of each (equal distances).
struct SeamCase {
    int32_t bufferLast;  // buffer covers columns 0 .. bufferLast
    int32_t destFirst;   // the new image covers destFirst .. 7
    const char* expected;
};

TYPED_TEST(BufferMerge, BlendWithoutFeatherPutsTheSeamMidway) {
    using T = TypeParam;
    // clang-format off
    const SeamCase cases[] = {
        {4, 3, "OOOONNNN"},  // overlap 3-4: distances (1, 2) and (2, 1)
        {5, 3, "OOOOHNNN"},  // overlap 3-5: column 4 lies at distance 2 from both
        {5, 1, "OOOHNNNN"},  // overlap 1-5: column 3 at distance 3 from both
    };
    // clang-format on
    for (const SeamCase& c : cases) {
        RgbaImage<T> dest(8, 4), buf(8, 4);
        buf.cover(0, c.bufferLast, kOld);
        dest.cover(c.destFirst, 7, kNew);
        // Without a feather the nearer image is taken whole, so the colours can be compared
        // exactly.
        ASSERT_EQ(mergeBuffer(&dest.record, &buf.record, 0, 0, kMergeBlend), 0);
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 8; ++x) {
                EXPECT_EQ(dest.alpha(x, y), kFull<T>);
                const char e = c.expected[x];
                if (e == 'O') expectColour(dest, x, y, kOld);
                if (e == 'N') expectColour(dest, x, y, kNew);
                // The plain averages (200 + 100) / 2, (10 + 30) / 2 and (50 + 90) / 2. Equal
                // distances without a feather weigh exactly 0.5, with no random factor.
                if (e == 'H') expectColour(dest, x, y, {150, 20, 70});
            }
    }
}

// Blend feathering across the seam of a 40 x 1 strip: the buffer covers
// columns 0-24, the new image 15-39. In the overlap dB = x - 14 and
// dD = 25 - x, so w = 0.5 + (39 - 2x) / (2f).
struct FeatherCase {
    int32_t feather;
    int32_t x;
    // With feather 10, x = 15 has dB = 1 and dD = 10, so 0.5 + 9 / 20 = 0.95. With feather 2, x =
    // 18 has dB = 4 and dD = 7, so 0.5 + 3 / 4 = 1.25, which is past 1 and means the buffer's
    // pixel unchanged.
    double share;  // buffer share before the random factor; 1 old, 0 new
};

TYPED_TEST(BufferMerge, BlendFeathersAcrossTheSeam) {
    using T = TypeParam;
    // clang-format off
    const FeatherCase cases[] = {
        {10,  0, 1.0}, {10, 14, 1.0},
        {10, 15, 0.95}, {10, 16, 0.85}, {10, 17, 0.75}, {10, 18, 0.65}, {10, 19, 0.55},
        {10, 20, 0.45}, {10, 21, 0.35}, {10, 22, 0.25}, {10, 23, 0.15}, {10, 24, 0.05},
        {10, 25, 0.0}, {10, 39, 0.0},
        { 2, 18, 1.0}, { 2, 19, 0.75}, { 2, 20, 0.25}, { 2, 21, 0.0},
    };
    // clang-format on
    for (const FeatherCase& c : cases) {
        RgbaImage<T> dest(40, 1), buf(40, 1);
        buf.cover(0, 24, kOld);
        dest.cover(15, 39, kNew);
        ASSERT_EQ(mergeBuffer(&dest.record, &buf.record, c.feather, 0, kMergeBlend), 0);
        SCOPED_TRACE("feather " + std::to_string(c.feather) + " x " + std::to_string(c.x));
        // Shares of 1 and 0 stand for pixels taken whole, which the random factor does not touch.
        // Comparing doubles with == works because the table holds these exact literals.
        if (c.share == 1.0)
            expectColour(dest, c.x, 0, kOld);
        else if (c.share == 0.0)
            expectColour(dest, c.x, 0, kNew);
        else
            expectShare(dest, c.x, 0, c.share);
        EXPECT_EQ(dest.alpha(c.x, 0), kFull<T>);
    }
}

TYPED_TEST(BufferMerge, BlendWithBufferCoveringAllGrowsLabelsFromTheNewBorder) {
    using T = TypeParam;
    // 300 x 1: the buffer covers everything, the new image columns 1-299.
    RgbaImage<T> dest(300, 1), buf(300, 1);
    buf.cover(0, 299, kOld);
    dest.cover(1, 299, kNew);
    labelForBlend(&buf.record, &dest.record, 0);
    for (int32_t x = 1; x < 300; ++x) {
        // Labels fall by one a step, from 254 at x = 1 to 2 at x = 253. Farther pixels keep 1, the
        // value every overlap pixel starts with.
        EXPECT_EQ(buf.alpha(x, 0), x <= 253 ? 255 - x : 1) << x;
        // The new image has no part of its own here, so nothing starts the destination's labels.
        EXPECT_EQ(dest.alpha(x, 0), 1) << x;
    }

    // A fresh pair is needed because labelling has replaced the alpha samples that tell which
    // image covers a pixel.
    RgbaImage<T> dest2(300, 1), buf2(300, 1);
    buf2.cover(0, 299, kOld);
    dest2.cover(1, 299, kNew);
    ASSERT_EQ(mergeBuffer(&dest2.record, &buf2.record, 10, 0, kMergeBlend), 0);
    // dD = 254: up to 243 steps the buffer, 244-253 weighted, unreached new.
    for (int32_t x : {0, 1, 100, 243}) expectColour(dest2, x, 0, kOld);
    // At x = 244 the distances differ by exactly the feather: 0.5 + (254 - 244) / 20 = 1.0, but
    // the random factor still applies. At x = 243 they differ by 11 and the buffer's colour comes
    // through exactly.
    expectShare(dest2, 244, 0, 1.0);
    expectShare(dest2, 249, 0, 0.75);
    expectShare(dest2, 253, 0, 0.55);
    // Both labels are 1 here, so both distances count as 254. That tie gives the new image whole,
    // not an even mix.
    for (int32_t x : {254, 299}) expectColour(dest2, x, 0, kNew);
}

TYPED_TEST(BufferMerge, PasteKeepsTheNewImageAndFeathersItsBorder) {
    using T = TypeParam;
    // 30 x 1: the buffer covers everything, the new image columns 5-29; the
    // distance from the new image's border is d = x - 4.
    RgbaImage<T> dest(30, 1), buf(30, 1);
    buf.cover(0, 29, kOld);
    dest.cover(5, 29, kNew);
    // Feather 10 means 10 passes after the first step, so labels reach 11 steps: 244 at x = 15,
    // and 1 from x = 16 on. Paste makes no destination labels.
    labelForPaste(&dest.record, &buf.record, 0, 10);
    for (int32_t x = 5; x < 30; ++x) {
        EXPECT_EQ(buf.alpha(x, 0), x - 4 <= 11 ? 255 - (x - 4) : 1) << x;
        EXPECT_EQ(dest.alpha(x, 0), kFull<T>) << x;
    }

    RgbaImage<T> dest2(30, 1), buf2(30, 1);
    buf2.cover(0, 29, kOld);
    dest2.cover(5, 29, kNew);
    ASSERT_EQ(mergeBuffer(&dest2.record, &buf2.record, 10, 0, kMergePaste), 0);
    for (int32_t x = 0; x < 5; ++x) expectColour(dest2, x, 0, kOld);
    // Weight of the new image d / 10: the buffer's share is 1 - that.
    for (int32_t x = 5; x <= 14; ++x) {
        // In paste mode the random factor scales the weight of the new image, not that of the
        // buffer, so the buffer's share lies between 1 - w and 1 - 0.9 w. At x = 9, d = 5 and w =
        // 0.5, which allows a share of 0.5 to 0.55.
        const double w = (x - 4) / 10.0;
        for (int c = 0; c < 3; ++c) {
            const double a = mix<T>(c, 1.0 - w);
            const double b = mix<T>(c, 1.0 - 0.9 * w);
            EXPECT_GE(dest2.colour(x, 0, c), std::min(a, b) - 0.5) << x;
            EXPECT_LE(dest2.colour(x, 0, c), std::max(a, b) + 0.5) << x;
        }
    }
    // From d = 11 on the pixel is past the feather and must be the new image exactly.
    for (int32_t x = 15; x < 30; ++x) expectColour(dest2, x, 0, kNew);
    for (int32_t x = 0; x < 30; ++x) EXPECT_EQ(dest2.alpha(x, 0), kFull<T>);
}

TYPED_TEST(BufferMerge, PasteWithoutFeatherKeepsEveryOverlapPixel) {
    using T = TypeParam;
    RgbaImage<T> dest(8, 4), buf(8, 4);
    buf.cover(0, 7, kOld);
    dest.cover(3, 7, kNew);
    ASSERT_EQ(mergeBuffer(&dest.record, &buf.record, 0, 0, kMergePaste), 0);
    // Only the step beside the buffer-only part is labelled; nothing spreads.
    for (int32_t y = 0; y < 4; ++y) {
        // Read after the merge, which leaves its labels in the buffer's alpha. Column 3 counts as
        // 1 step from the border and column 4, still at 1, as 254; both are more than feather 0,
        // so both take the new image.
        EXPECT_EQ(buf.alpha(3, y), 254);
        EXPECT_EQ(buf.alpha(4, y), 1);
        for (int32_t x = 0; x < 8; ++x) {
            expectColour(dest, x, y, x < 3 ? kOld : kNew);
            EXPECT_EQ(dest.alpha(x, y), kFull<T>);
        }
    }
}

TYPED_TEST(BufferMerge, SeparateImagesGiveTheirUnion) {
    using T = TypeParam;
    // No pixel lies in both images, so there is nothing to weight: both modes must give the same
    // picture, and the feather of 10 has no effect.
    for (int32_t mode : {kMergeBlend, kMergePaste}) {
        RgbaImage<T> dest(8, 4), buf(8, 4);
        buf.cover(0, 2, kOld);
        dest.cover(5, 7, kNew);
        ASSERT_EQ(mergeBuffer(&dest.record, &buf.record, 10, 0, mode), 0);
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 8; ++x) {
                const bool covered = x <= 2 || x >= 5;
                EXPECT_EQ(dest.alpha(x, y), covered ? kFull<T> : 0) << x << " mode " << mode;
                if (x <= 2) expectColour(dest, x, y, kOld);
                if (x >= 5) expectColour(dest, x, y, kNew);
                if (!covered) expectColour(dest, x, y, {0, 0, 0});
            }
    }
}

TYPED_TEST(BufferMerge, PartialAlphaBecomesAnOpaqueMask) {
    using T = TypeParam;
    // Neither 0 nor full scale: such a pixel counts as covered, and the merge raises its alpha to
    // full while keeping its colour.
    const int32_t half = kFull<T> / 2;
    for (int32_t mode : {kMergeBlend, kMergePaste}) {
        RgbaImage<T> dest(4, 1), buf(4, 1);
        dest.paint(0, 0, half, kNew);  // new only, partly transparent
        buf.paint(1, 0, half, kOld);   // old only, partly transparent
        ASSERT_EQ(mergeBuffer(&dest.record, &buf.record, 10, 0, mode), 0);
        EXPECT_EQ(dest.alpha(0, 0), kFull<T>);
        expectColour(dest, 0, 0, kNew);
        EXPECT_EQ(dest.alpha(1, 0), kFull<T>);
        expectColour(dest, 1, 0, kOld);
        EXPECT_EQ(dest.alpha(2, 0), 0);
        EXPECT_EQ(dest.alpha(3, 0), 0);
    }
}

TYPED_TEST(BufferMerge, PasteOverPartlyTransparentBorderTakesTheBuffer) {
    using T = TypeParam;
    // A full-scale buffer label beside a partly transparent new pixel gives
    // d = 255 - full scale <= 0; the buffer's colour is taken for every feather.
    for (int32_t feather : {0, 10}) {
        RgbaImage<T> dest(3, 1), buf(3, 1);
        buf.cover(0, 2, kOld);
        // Only full alpha in both images makes an overlap pixel, so column 1 is not reset to 1 and
        // its buffer alpha stays full. Column 2 is reset, but its neighbour is not buffer-only, so
        // its label stays 1, d is 254 and the new image wins.
        dest.paint(1, 0, kFull<T> / 2, kNew);
        dest.paint(2, 0, kFull<T>, kNew);
        ASSERT_EQ(mergeBuffer(&dest.record, &buf.record, feather, 0, kMergePaste), 0);
        expectColour(dest, 1, 0, kOld);
        EXPECT_EQ(dest.alpha(1, 0), kFull<T>);
        expectColour(dest, 2, 0, kNew);
    }
}

// Progress: the percentages (200 + 100 (p - 1)) / 255 before passes 5, 10, ...
TYPED_TEST(BufferMerge, LabellingReportsProgressBeforeEveryFifthPass) {
    using T = TypeParam;
    struct ProgressCase {
        int32_t mode;
        int32_t feather;
        std::vector<std::string> reports;  // command 1 texts
    };
    std::vector<std::string> blendReports;
    // The division is in integers, so the text is rounded down. Blend runs through its passes even
    // when an 8 x 4 image is fully labelled early on, hence 50 reports up to p = 250.
    for (int32_t p = 5; p <= 250; p += 5)
        blendReports.push_back(std::to_string((100 * p + 100) / 255));
    ASSERT_EQ(blendReports.front(), "2");  // (200 + 400) / 255
    ASSERT_EQ(blendReports[1], "4");       // (200 + 900) / 255
    ASSERT_EQ(blendReports.back(), "98");  // (200 + 24900) / 255
    // Paste makes as many passes as its feather: 10 gives reports before passes 5 and 10, while 4
    // and 0 end before the fifth.
    const ProgressCase cases[] = {
        {kMergeBlend, 10, blendReports},
        {kMergePaste, 10, {"2", "4"}},
        {kMergePaste, 4, {}},
        {kMergePaste, 0, {}},
    };
    for (const ProgressCase& c : cases) {
        RgbaImage<T> dest(8, 4), buf(8, 4);
        buf.cover(0, 4, kOld);
        dest.cover(3, 7, kNew);
        // Created anew for each case, so the counts below do not include reports of the case
        // before.
        ServiceRecorder recorder;
        ASSERT_EQ(mergeBuffer(&dest.record, &buf.record, c.feather, 1, c.mode), 0);
        // The two extra entries are command 0, which opens the display with its title, and command
        // 2, which closes it.
        ASSERT_EQ(recorder.progress.size(), c.reports.size() + 2);
        EXPECT_EQ(recorder.progress.front().first, 0);
        EXPECT_EQ(recorder.progress.front().second, "Merging Images");
        for (std::size_t i = 0; i < c.reports.size(); ++i) {
            EXPECT_EQ(recorder.progress[i + 1].first, 1);
            EXPECT_EQ(recorder.progress[i + 1].second, c.reports[i]);
        }
        EXPECT_EQ(recorder.progress.back().first, 2);
        EXPECT_TRUE(recorder.messages.empty());
    }
    RgbaImage<T> dest(8, 4), buf(8, 4);
    buf.cover(0, 4, kOld);
    dest.cover(3, 7, kNew);
    ServiceRecorder quiet;
    // The fourth argument turns progress on or off; with 0 not even the opening and closing
    // commands may be sent.
    ASSERT_EQ(mergeBuffer(&dest.record, &buf.record, 10, 0, kMergeBlend), 0);
    EXPECT_TRUE(quiet.progress.empty());
}

TYPED_TEST(BufferMerge, CancelStopsLabellingAndTheMergeCompletes) {
    using T = TypeParam;
    // The buffer covers all of 300 x 1, the new image columns 1-299. A cancel
    // at the first report leaves passes 1-4 done: labels reach 5 steps.
    RgbaImage<T> dest(300, 1), buf(300, 1);
    buf.cover(0, 299, kOld);
    dest.cover(1, 299, kNew);
    ServiceRecorder recorder;
    // Answering 0 to command 1 asks for the cancel; the other commands get 1, so the opening goes
    // through.
    recorder.answer = [](int32_t command, const char*) { return command == 1 ? 0 : 1; };
    ASSERT_EQ(mergeBuffer(&dest.record, &buf.record, 0, 1, kMergeBlend), 0);
    ASSERT_EQ(recorder.progress.size(), 2u);  // open, then the cancelled report
    EXPECT_EQ(recorder.progress[1].first, 1);
    for (int32_t x = 1; x <= 5; ++x) EXPECT_EQ(buf.alpha(x, 0), 255 - x) << x;
    // Pass 5 would have given column 6 the label 249. Left at 1 it ties with the destination's
    // label, so the new image starts there: a cancel moves the seam from behind column 253 to
    // behind column 5, but leaves no gap.
    EXPECT_EQ(buf.alpha(6, 0), 1);
    for (int32_t x = 0; x <= 5; ++x) expectColour(dest, x, 0, kOld);
    for (int32_t x = 6; x < 300; ++x) expectColour(dest, x, 0, kNew);
    for (int32_t x = 0; x < 300; ++x) EXPECT_EQ(dest.alpha(x, 0), kFull<T>);
}

// The labelling written out plainly, step by step over whole planes, as an
// independent check of the in-place labelling, which visits only where a
// pass's source labels lie.
template <typename T>
void referenceLabels(RgbaImage<T>& buf, RgbaImage<T>& dest, bool blend, int32_t passes) {
    const int32_t w = buf.record.width, h = buf.record.height;
    const int32_t full = kFull<T>;
    // Sample 0 of a pixel is its alpha, which doubles as its label. Returning references lets the
    // steps below write in place.
    auto B = [&](int32_t x, int32_t y) -> T& { return buf.at(x, y)[0]; };
    auto D = [&](int32_t x, int32_t y) -> T& { return dest.at(x, y)[0]; };
    // The bounds start inverted. If no pixel has full alpha in both images they stay so, and the
    // loops of the passes do nothing.
    int32_t x0 = w, x1 = -1, y0 = h, y1 = -1;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            if (B(x, y) == full && D(x, y) == full) {
                // The start label is 1 rather than 0, because the steps below read 0 as not
                // covered. In paste mode the destination keeps its alpha.
                B(x, y) = 1;
                if (blend) D(x, y) = 1;
                x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y),
                y1 = std::max(y1, y);
            }
    const int32_t dx[4] = {-1, 1, 0, 0}, dy[4] = {0, 0, -1, 1};
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int n = 0; n < 4; ++n) {
                const int32_t qx = x + dx[n], qy = y + dy[n];
                if (qx < 0 || qx >= w || qy < 0 || qy >= h) continue;
                // A buffer-only pixel gives 254 to neighbours that hold 1, so a partly transparent
                // neighbour is passed over unless its alpha happens to be 1. Replacing 1 by 254
                // never changes whether a sample is zero, so the order of the visits does not
                // matter.
                if (B(x, y) != 0 && D(x, y) == 0 && D(qx, qy) != 0 && B(qx, qy) == 1)
                    B(qx, qy) = 254;
                if (blend && B(x, y) == 0 && D(x, y) != 0 && B(qx, qy) != 0 && D(qx, qy) == 1)
                    D(qx, qy) = 254;
            }
    for (int32_t pass = 1; pass <= passes; ++pass) {
        // Pass 1 hands out 253 and pass 252 hands out 2. Pass 253 would hand out 1 but finds no
        // label from 1 to 0 to replace, so blending reaches at most 253 steps.
        const int32_t k = 254 - pass;
        for (int32_t y = y0; y <= y1; ++y)
            for (int32_t x = x0; x <= x1; ++x)
                for (int n = 0; n < 4; ++n) {
                    const int32_t qx = x + dx[n], qy = y + dy[n];
                    // Passes stay inside the bounding box of the overlap, while the first step
                    // above looks at the whole plane.
                    if (qx < x0 || qx > x1 || qy < y0 || qy > y1) continue;
                    // Only label k + 1 spreads and only k is written, so a pixel labelled in this
                    // pass cannot spread in it, whatever the scan order. The limit k - 1 protects
                    // nearer labels: at k = 250, values 1 to 249 are raised and 250 upwards stay.
                    // Testing D for nonzero keeps labels out of the buffer-only part.
                    if (B(x, y) == k + 1 && D(qx, qy) != 0 && B(qx, qy) >= 1 && B(qx, qy) <= k - 1)
                        B(qx, qy) = static_cast<T>(k);
                }
        if (!blend) continue;
        for (int32_t y = y0; y <= y1; ++y)
            for (int32_t x = x0; x <= x1; ++x)
                for (int n = 0; n < 4; ++n) {
                    const int32_t qx = x + dx[n], qy = y + dy[n];
                    if (qx < x0 || qx > x1 || qy < y0 || qy > y1) continue;
                    // The buffer's labels of this pass are already written, but here only their
                    // being nonzero counts, so the two halves of a pass do not disturb each other.
                    if (D(x, y) == k + 1 && B(qx, qy) != 0 && D(qx, qy) >= 1 && D(qx, qy) <= k - 1)
                        D(qx, qy) = static_cast<T>(k);
                }
    }
}

TYPED_TEST(BufferMerge, LabellingAgreesWithThePlainStepsOnRandomShapes) {
    using T = TypeParam;
    // Blobs of full alpha with ragged, partly transparent rims (values that
    // double as labels in 8-bit images among them), and one long overlap.
    std::mt19937 random(7);
    const int32_t full = kFull<T>;
    // Low values lie in the range that a pass may overwrite, 253 and 254 can act as sources, and
    // full - 1 just misses being overlap.
    const int32_t rim[] = {1, 2, 3, 100, 200, 253, 254, full - 1, full / 2};
    for (int trial = 0; trial < 40; ++trial) {
        // The first few are tall, so that the fronts run over many rows.
        const int32_t w = 8 + static_cast<int32_t>(random() % (trial < 4 ? 8 : 40));
        const int32_t h = trial < 4 ? 300 + static_cast<int32_t>(random() % 400)
                                    : 1 + static_cast<int32_t>(random() % 20);
        RgbaImage<T> buf(w, h), dest(w, h);
        const int32_t bufRight = static_cast<int32_t>(random() % w);
        const int32_t destLeft = static_cast<int32_t>(random() % w);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const int32_t wobble = static_cast<int32_t>(random() % 3) - 1;
                auto alphaFor = [&](bool inside, bool edge) {
                    if (edge && random() % 3 == 0) return rim[random() % std::size(rim)];
                    return inside ? full : 0;
                };
                buf.paint(x, y, alphaFor(x <= bufRight + wobble, std::abs(x - bufRight) <= 1),
                          kOld);
                dest.paint(x, y, alphaFor(x >= destLeft + wobble, std::abs(x - destLeft) <= 1),
                           kNew);
                // A hole inside the overlap is a buffer-only spot, so labels also start from the
                // middle and several fronts meet.
                if (random() % 50 == 0) dest.paint(x, y, 0, kNew);  // holes
            }
        const bool blend = trial % 2 == 0;
        // Runs from -5 to 34 for paste; a negative feather must act like 0 passes, as the clamp
        // for the reference does. Blend takes no feather for its labels.
        const int32_t feather = blend ? 0 : static_cast<int32_t>(random() % 40) - 5;
        RgbaImage<T> refBuf(w, h), refDest(w, h);
        // Copied before the labelling, which overwrites the alpha samples the reference has to
        // start from.
        std::memcpy(*refBuf.record.data, *buf.record.data, buf.record.dataSize);
        std::memcpy(*refDest.record.data, *dest.record.data, dest.record.dataSize);
        if (blend) {
            labelForBlend(&buf.record, &dest.record, 0);
            referenceLabels(refBuf, refDest, true, 253);
        } else {
            labelForPaste(&dest.record, &buf.record, 0, feather);
            referenceLabels(refBuf, refDest, false, std::clamp(feather, 0, 253));
        }
        ASSERT_EQ(buf.copy(), refBuf.copy()) << "trial " << trial;
        ASSERT_EQ(dest.copy(), refDest.copy()) << "trial " << trial;
    }
}

// The sweeps take some runs of pixels a run at a time from fixed columns on:
// shapes moved right by a few empty columns must merge to the same pixels,
// moved, whatever falls into which run.
TYPED_TEST(BufferMerge, MovedShapesMergeToMovedPixels) {
    using T = TypeParam;
    std::mt19937 random(11);
    const int32_t full = kFull<T>;
    const int32_t rim[] = {1, 2, 100, 253, 254, full - 1};
    auto colour = [&] {
        return Colour{int32_t(random() % 256), int32_t(random() % 256), int32_t(random() % 256)};
    };
    for (int trial = 0; trial < 24; ++trial) {
        const int32_t w = 40 + static_cast<int32_t>(random() % 90);
        const int32_t h = 3 + static_cast<int32_t>(random() % 12);
        // A span of full alpha per row in each, overlapping in the middle,
        // ragged partly transparent ends, and a few holes.
        RgbaImage<T> buf(w, h), dest(w, h);
        for (int side = 0; side < 2; ++side)
            for (int32_t y = 0; y < h; ++y) {
                // The columns are used as they are for the buffer and mirrored for the new image.
                // For w = 40, near is 0-12 and far 20-39, so the buffer's span includes 12-20 and
                // the new image's 19-27: the spans meet in each row.
                const int32_t near = static_cast<int32_t>(random() % (w / 3));
                const int32_t far = w / 2 + static_cast<int32_t>(random() % (w / 2));
                const int32_t x0 = side == 0 ? near : w - 1 - far;
                const int32_t x1 = side == 0 ? far : w - 1 - near;
                RgbaImage<T>& image = side == 0 ? buf : dest;
                for (int32_t x = x0; x <= x1; ++x) {
                    const bool end = x - x0 < 2 || x1 - x < 2;
                    int32_t alpha = full;
                    if (end && random() % 3 == 0) alpha = rim[random() % std::size(rim)];
                    if (random() % 60 == 0) alpha = 0;
                    // Each pixel gets its own colour, so one taken from a wrong column is noticed
                    // even within the same image.
                    image.paint(x, y, alpha, colour());
                }
            }
        const int32_t mode = trial % 2 == 0 ? kMergeBlend : kMergePaste;
        const int32_t feather = static_cast<int32_t>(random() % 12);
        // The merge works on copies, because the moved images below are filled from buf and dest,
        // which must still hold their original alpha.
        RgbaImage<T> expected(w, h), plainBuf(w, h);
        std::memcpy(*expected.record.data, *dest.record.data, dest.record.dataSize);
        std::memcpy(*plainBuf.record.data, *buf.record.data, buf.record.dataSize);
        std::srand(99);
        ASSERT_EQ(mergeBuffer(&expected.record, &plainBuf.record, feather, 0, mode), 0);
        for (const int32_t shift : {1, 7, 15}) {
            SCOPED_TRACE("trial " + std::to_string(trial) + ", moved by " + std::to_string(shift));
            RgbaImage<T> movedBuf(w + shift, h), movedDest(w + shift, h);
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    std::memcpy(movedBuf.at(x + shift, y), buf.at(x, y), 4 * sizeof(T));
                    std::memcpy(movedDest.at(x + shift, y), dest.at(x, y), 4 * sizeof(T));
                }
            // The same seed as for the unmoved merge gives the same factors. The added empty
            // columns must draw none, or the weights after them would differ.
            std::srand(99);
            ASSERT_EQ(mergeBuffer(&movedDest.record, &movedBuf.record, feather, 0, mode), 0);
            for (int32_t y = 0; y < h; ++y) {
                for (int32_t x = 0; x < shift; ++x) ASSERT_EQ(movedDest.alpha(x, y), 0);
                for (int32_t x = 0; x < w; ++x)
                    ASSERT_EQ(
                        std::memcmp(movedDest.at(x + shift, y), expected.at(x, y), 4 * sizeof(T)),
                        0)
                        << "x " << x << " y " << y;
            }
        }
    }
}

TYPED_TEST(BufferMerge, ManyFactorsAreDrawnInRowOrderAtEveryThreadCount) {
    using T = TypeParam;
    // Equal rows: merged whole (enough factors for the rows to draw their
    // own on the pool) they must give what merging them one by one, from the
    // same seed, gives; and leave the generator where that leaves it.
    constexpr int32_t kWidth = 40, kRows = 1700, kFeather = 10;
    for (int32_t mode : {kMergeBlend, kMergePaste}) {
        // Seeded once for all rows, so each one-row merge goes on with the random numbers where
        // the row before stopped.
        std::srand(4321);
        std::vector<T> expected;
        for (int32_t y = 0; y < kRows; ++y) {
            RgbaImage<T> dest(kWidth, 1), buf(kWidth, 1);
            buf.cover(0, 24, kOld);
            dest.cover(15, 39, kNew);
            ASSERT_EQ(mergeBuffer(&dest.record, &buf.record, kFeather, 0, mode), 0);
            expected.insert(expected.end(), dest.at(0, 0), dest.at(0, 0) + 4 * kWidth);
        }
        const int nextAfterRows = std::rand();
        for (int32_t threads : {1, 2, 7}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + ", " + std::to_string(threads) +
                         " threads");
            setThreadCount(threads);
            // As the rows are equal, a step up or down never shortens a distance, and each row
            // gets the labels of a strip on its own. Columns 15-24 lie within the feather, 17000
            // pixels in all.
            RgbaImage<T> dest(kWidth, kRows), buf(kWidth, kRows);
            buf.cover(0, 24, kOld);
            dest.cover(15, 39, kNew);
            std::srand(4321);
            ASSERT_EQ(mergeBuffer(&dest.record, &buf.record, kFeather, 0, mode), 0);
            // Checks that the merge used up as many random numbers as the single rows did, however
            // many threads shared the work.
            EXPECT_EQ(std::rand(), nextAfterRows);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), dest.at(0, 0)));
        }
        // Keeps later tests from inheriting the 7 threads of the last round.
        setThreadCount(0);
    }
}

TEST(BufferMerge, RefusesMismatchedOrUnusableImagesSilently) {
    struct Refusal {
        const char* what;
        // Changes one record or both. Where both change alike, as for 24-bit, the short block and
        // width 0, the two still agree with each other, so comparing them is not enough to refuse
        // the call.
        void (*spoil)(ImageRecord* dest, ImageRecord* buf);
    };
    // clang-format off
    const Refusal refusals[] = {
        {"width",        [](ImageRecord*, ImageRecord* b) { b->width -= 1; }},
        {"height",       [](ImageRecord*, ImageRecord* b) { b->height -= 1; }},
        {"bytesPerLine", [](ImageRecord*, ImageRecord* b) { b->bytesPerLine += 4; }},
        {"dataSize",     [](ImageRecord*, ImageRecord* b) { b->dataSize -= 4; }},
        {"bitsPerPixel", [](ImageRecord*, ImageRecord* b) { b->bitsPerPixel = 64; }},
        {"24-bit",       [](ImageRecord* d, ImageRecord* b) { d->bitsPerPixel = b->bitsPerPixel = 24; }},
        {"48-bit",       [](ImageRecord* d, ImageRecord* b) { d->bitsPerPixel = b->bitsPerPixel = 48; }},
        {"no buffer",    [](ImageRecord*, ImageRecord* b) { b->data = nullptr; }},
        {"no pixels",    [](ImageRecord* d, ImageRecord*) { d->data = nullptr; }},
        {"short block",  [](ImageRecord* d, ImageRecord* b) { d->dataSize = b->dataSize -= 64; }},
        {"empty",        [](ImageRecord* d, ImageRecord* b) { d->width = b->width = 0; }},
    };
    // clang-format on
    for (const Refusal& r : refusals) {
        RgbaImage<uint8_t> dest(8, 4), buf(8, 4);
        buf.cover(0, 4, kOld);
        dest.cover(3, 7, kNew);
        const auto destBefore = dest.copy();
        const auto bufBefore = buf.copy();
        // Copies of the records are spoilt, so the images keep their own and copy() can still read
        // the pixels afterwards.
        ImageRecord d = dest.record;
        ImageRecord b = buf.record;
        r.spoil(&d, &b);
        ServiceRecorder recorder;
        EXPECT_EQ(mergeBuffer(&d, &b, 10, 1, kMergeBlend), -1) << r.what;
        EXPECT_TRUE(recorder.messages.empty()) << r.what;
        // Progress was asked for in the call, so an empty list shows that the refusal comes before
        // the display opens.
        EXPECT_TRUE(recorder.progress.empty()) << r.what;
        EXPECT_EQ(dest.copy(), destBefore) << r.what;
        EXPECT_EQ(buf.copy(), bufBefore) << r.what;
    }
}

TEST(BufferMerge, UnknownModeReportsErrorInFunctionMerge) {
    for (int32_t mode : {2, -1}) {
        RgbaImage<uint16_t> dest(8, 4), buf(8, 4);
        buf.cover(0, 4, kOld);
        dest.cover(3, 7, kNew);
        const auto destBefore = dest.copy();
        ServiceRecorder recorder;
        // The images match here, so it is the mode alone that fails. Unlike a mismatch of the
        // images, this is announced with a message.
        EXPECT_EQ(mergeBuffer(&dest.record, &buf.record, 10, 0, mode), -1);
        ASSERT_EQ(recorder.messages.size(), 1u);
        EXPECT_EQ(recorder.messages[0], "Error in function merge");
        EXPECT_EQ(dest.copy(), destBefore);
    }
}

TEST(BlendWeight, FollowsTheDistancesWithARandomFactor) {
    struct WeightCase {
        int32_t dB, dD, feather;
        // Follows 0.5 + (dD - dB) / (2 feather): for {7, 4, 4} that is 0.5 - 3 / 8 = 0.125, and
        // for {1, 11, 10} it is 0.5 + 10 / 20 = 1.
        double weight;  // before the random factor
    };
    // clang-format off
    const WeightCase cases[] = {
        {5, 5, 10, 0.5}, {1, 11, 10, 1.0}, {11, 1, 10, 0.0}, {3, 5, 4, 0.75},
        {7, 4, 4, 0.125}, {253, 254, 1, 1.0},
    };
    // clang-format on
    for (const WeightCase& c : cases)
        for (int i = 0; i < 20; ++i) {
            const double w = blendWeight(c.dB, c.dD, c.feather);
            // The factor is drawn anew for each call, hence the repeats and the range; 1e-12 only
            // absorbs rounding.
            EXPECT_GE(w, 0.9 * c.weight - 1e-12) << c.dB << " " << c.dD << " " << c.feather;
            EXPECT_LE(w, c.weight + 1e-12) << c.dB << " " << c.dD << " " << c.feather;
        }
}

TEST(BlendWeight, RandomFactorSpansNineTenthsToOne) {
    double lowest = 1.0, highest = 0.0;
    for (int i = 0; i < 4000; ++i) {
        // Equal distances weigh 0.5 before the random factor, so dividing by 0.5 leaves the factor
        // itself.
        const double factor = blendWeight(9, 9, 10) / 0.5;
        lowest = std::min(lowest, factor);
        highest = std::max(highest, factor);
    }
    EXPECT_GE(lowest, 0.9);
    // 0.9 to 0.905 is a twentieth of the factor's range. With evenly spread factors, 4000 draws
    // all missing it is practically impossible, so the check does not fail by chance; the same
    // holds for the upper end.
    EXPECT_LT(lowest, 0.905);
    EXPECT_LE(highest, 1.0);
    EXPECT_GT(highest, 0.995);
}

TEST(BlendWeight, WithoutFeatherTheSeamHasNoWidth) {
    // Repeated because a random factor, if one were applied, would pull some of the results below
    // 0.5.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(blendWeight(7, 7, 0), 0.5);
    EXPECT_EQ(blendWeight(3, 5, 0), 1.0);
    EXPECT_EQ(blendWeight(5, 3, 0), 0.0);
    // A negative feather acts like none.
    EXPECT_EQ(blendWeight(4, 4, -3), 0.5);
}

}  // namespace
}  // namespace kv
