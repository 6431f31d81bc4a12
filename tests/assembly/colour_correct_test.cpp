#include "kvfilters/assembly/colour_correct.h"

#include <gtest/gtest.h>

#include <cmath>

#include "assembly/merge_fixture.h"

namespace kv {
namespace {

using test::kFull;
using test::kScale;
using test::RgbaImage;

constexpr int32_t kWidth = 12;
constexpr int32_t kHeight = 10;

// A destination sample that varies over the image (even, 20 ... 86 in 8-bit
// units) and the buffer as gain * destination + offset, both fully opaque.
// The smoothing window is symmetric, so a linear ramp smooths to itself and
// the fit recovers gain and offset exactly.
int32_t ramp(int32_t x, int32_t y, int c) {
    return 20 + 4 * x + 2 * y + 2 * c;
}

template <typename T>
void fillPair(RgbaImage<T>& dest, RgbaImage<T>& buf, double gain, double offset) {
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            T* d = dest.at(x, y);
            T* b = buf.at(x, y);
            d[0] = b[0] = static_cast<T>(kFull<T>);
            for (int c = 0; c < 3; ++c) {
                const int32_t v = ramp(x, y, c) * kScale<T>;
                d[c + 1] = static_cast<T>(v);
                b[c + 1] = static_cast<T>(std::lround(gain * v + offset * kScale<T>));
            }
        }
}

template <typename T>
class ColourCorrect : public ::testing::Test {};
using SampleTypes = ::testing::Types<uint8_t, uint16_t>;
TYPED_TEST_SUITE(ColourCorrect, SampleTypes);

TYPED_TEST(ColourCorrect, FitRecoversGainAndOffset) {
    using T = TypeParam;
    struct Line {
        double gain, offset;  // offset in 8-bit units
    };
    // The first row: the buffer is the destination darkened by half.
    for (const Line& line : {Line{0.5, 0}, Line{0.5, 10}, Line{1.0, 20}, Line{2.0, -30}}) {
        RgbaImage<T> dest(kWidth, kHeight), buf(kWidth, kHeight);
        fillPair(dest, buf, line.gain, line.offset);
        ColourMap maps[3];
        fitColourMap(&dest.record, &buf.record, maps);
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(maps[c].a, line.gain, 1e-12) << c;
            EXPECT_NEAR(maps[c].b, line.offset * kScale<T>, 1e-8) << c;
        }
    }
}

TYPED_TEST(ColourCorrect, FitSkipsWindowsThatMeetTransparency) {
    using T = TypeParam;
    RgbaImage<T> dest(kWidth, kHeight), buf(kWidth, kHeight);
    fillPair(dest, buf, 0.5, 10);
    // A transparent buffer pixel with colours that break the line: every
    // window holding it gives no pair, so the fit stays exact.
    buf.paint(6, 5, 0, {255, 0, 255});
    ColourMap maps[3];
    fitColourMap(&dest.record, &buf.record, maps);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(maps[c].a, 0.5, 1e-12);
        EXPECT_NEAR(maps[c].b, 10.0 * kScale<T>, 1e-8);
    }
    // The transparent pixel keeps its samples when the buffer is corrected.
    colourCorrect(&dest.record, &buf.record, 2);
    EXPECT_EQ(buf.alpha(6, 5), 0);
    EXPECT_EQ(buf.colour(6, 5, 0), 255 * kScale<T>);
    EXPECT_EQ(buf.colour(6, 5, 1), 0);
    EXPECT_EQ(buf.colour(7, 5, 0), dest.colour(7, 5, 0));
}

TYPED_TEST(ColourCorrect, FitWithoutPairsOrSpreadIsTheIdentity) {
    using T = TypeParam;
    // 4 x 4 has no pixel two pixels from every edge; 5 x 5 one pair only,
    // whose denominator is 0.
    for (int32_t size : {4, 5}) {
        RgbaImage<T> dest(size, size), buf(size, size);
        dest.cover(0, size - 1, {100, 100, 100});
        buf.cover(0, size - 1, {50, 50, 50});
        ColourMap maps[3];
        fitColourMap(&dest.record, &buf.record, maps);
        for (const ColourMap& m : maps) {
            EXPECT_EQ(m.a, 1.0) << size;
            EXPECT_EQ(m.b, 0.0) << size;
        }
    }
    // A flat destination channel (all red 100) has no line; the others fit.
    RgbaImage<T> dest(kWidth, kHeight), buf(kWidth, kHeight);
    fillPair(dest, buf, 0.5, 10);
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) dest.at(x, y)[1] = static_cast<T>(100 * kScale<T>);
    ColourMap maps[3];
    fitColourMap(&dest.record, &buf.record, maps);
    EXPECT_EQ(maps[0].a, 1.0);
    EXPECT_EQ(maps[0].b, 0.0);
    EXPECT_NEAR(maps[1].a, 0.5, 1e-12);
    EXPECT_NEAR(maps[2].a, 0.5, 1e-12);
}

TYPED_TEST(ColourCorrect, WhichChoosesTheImageToCorrect) {
    using T = TypeParam;
    // The buffer is the destination plus 20: (a, b) = (1, 20). Only the two
    // low bits of which count. Expected offsets from the original destination.
    struct WhichCase {
        int32_t which;
        int32_t destShift, bufShift;
    };
    // clang-format off
    const WhichCase cases[] = {
        {0, 0, 20}, {1, 20, 20}, {2, 0, 0}, {3, 10, 10},
        {4, 0, 20}, {5, 20, 20}, {7, 10, 10},
    };
    // clang-format on
    for (const WhichCase& c : cases) {
        RgbaImage<T> dest(kWidth, kHeight), buf(kWidth, kHeight);
        fillPair(dest, buf, 1.0, 20);
        colourCorrect(&dest.record, &buf.record, c.which);
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
                for (int ch = 0; ch < 3; ++ch) {
                    const int32_t v = ramp(x, y, ch);
                    ASSERT_EQ(dest.colour(x, y, ch), (v + c.destShift) * kScale<T>) << c.which;
                    ASSERT_EQ(buf.colour(x, y, ch), (v + c.bufShift) * kScale<T>) << c.which;
                    ASSERT_EQ(dest.alpha(x, y), kFull<T>);
                }
    }
}

TEST(ColourCorrect, BothWithAGainMeetApproximately) {
    // (a, b) = (0.5, 10): the destination takes (0.75, 5), the buffer the
    // inverse (4/3, -20/3). At x = y = 0 red is 20 in both: 0.75 * 20 + 5 = 20
    // and (20 - 5) / 0.75 = 20. At x = 11, y = 9 red is 82, buffer 51:
    // 0.75 * 82 + 5 = 66.5 -> 67; (51 - 5) / 0.75 = 61.33 -> 61.
    RgbaImage<uint8_t> dest(kWidth, kHeight), buf(kWidth, kHeight);
    fillPair(dest, buf, 0.5, 10);
    colourCorrect(&dest.record, &buf.record, 3);
    EXPECT_EQ(dest.colour(0, 0, 0), 20);
    EXPECT_EQ(buf.colour(0, 0, 0), 20);
    EXPECT_EQ(dest.colour(11, 9, 0), 67);
    EXPECT_EQ(buf.colour(11, 9, 0), 61);
}

TEST(ColourCorrect, GainZeroHasNoInverseAndLeavesTheBuffer) {
    // A flat buffer (red 77) against a varying destination fits a = 0,
    // b = 77 for red: the destination can take it, the buffer has no inverse.
    RgbaImage<uint8_t> dest(kWidth, kHeight), buf(kWidth, kHeight);
    fillPair(dest, buf, 0.5, 10);
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) buf.at(x, y)[1] = 77;
    ColourMap maps[3];
    fitColourMap(&dest.record, &buf.record, maps);
    EXPECT_NEAR(maps[0].a, 0.0, 1e-12);
    EXPECT_NEAR(maps[0].b, 77.0, 1e-9);
    colourCorrect(&dest.record, &buf.record, 2);
    EXPECT_EQ(buf.colour(3, 3, 0), 77);
    EXPECT_EQ(buf.colour(3, 3, 1), dest.colour(3, 3, 1));  // green corrected
    colourCorrect(&dest.record, &buf.record, 1);
    EXPECT_EQ(dest.colour(3, 3, 0), 77);
}

TYPED_TEST(ColourCorrect, ApplyClampsAndRoundsHalfUp) {
    using T = TypeParam;
    const int32_t full = kFull<T>;
    struct ApplyCase {
        int32_t v;
        double a, b;
        int32_t expected;
    };
    // clang-format off
    const ApplyCase cases[] = {
        {10, 1.0, 0.5, 11}, {10, 1.0, 0.49, 10}, {7, 1.5, 0.0, 11}, {9, 0.5, 0.0, 5},
        {10, 1.0, -20.0, 0}, {full - 10, 1.0, 20.0, full}, {full, 1.0, 0.0, full},
        {3, -1.0, 0.0, 0},
    };
    // clang-format on
    for (const ApplyCase& c : cases) {
        RgbaImage<T> image(2, 1);
        image.at(0, 0)[0] = static_cast<T>(full);
        image.at(0, 0)[2] = static_cast<T>(c.v);
        image.at(1, 0)[2] = static_cast<T>(c.v);  // alpha 0: stays
        const ColourMap maps[3] = {{1.0, 0.0}, {c.a, c.b}, {1.0, 0.0}};
        applyColourMap(&image.record, maps);
        EXPECT_EQ(image.colour(0, 0, 1), c.expected) << c.v << " " << c.a << " " << c.b;
        EXPECT_EQ(image.colour(1, 0, 1), c.v);
        EXPECT_EQ(image.alpha(0, 0), full);
    }
}

TEST(ColourCorrect, MismatchedImagesAreLeftAlone) {
    RgbaImage<uint8_t> dest(kWidth, kHeight), buf(kWidth, kHeight);
    fillPair(dest, buf, 0.5, 10);
    const auto destBefore = dest.copy();
    ImageRecord narrow = buf.record;
    narrow.width -= 1;
    colourCorrect(&dest.record, &narrow, 1);
    EXPECT_EQ(dest.copy(), destBefore);
    ColourMap maps[3];
    fitColourMap(&dest.record, &narrow, maps);
    EXPECT_EQ(maps[0].a, 1.0);
    ImageRecord rgb = dest.record;
    rgb.bitsPerPixel = 24;
    const ColourMap half[3] = {{0.5, 0}, {0.5, 0}, {0.5, 0}};
    applyColourMap(&rgb, half);
    EXPECT_EQ(dest.copy(), destBefore);
}

}  // namespace
}  // namespace kv
