#include "kvfilters/engine/resample_aa.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kvfilters/core/threads.h"
#include "kvfilters/engine/aa_kernels.h"
#include "kvfilters/engine/gamma.h"
#include "kvfilters/engine/interpolators.h"
#include "kvfilters/engine/resample.h"
#include "kvfilters/engine/resample_aa_search.h"
#include "kvfilters/engine/resample_common.h"
#include "kvfilters/geometry/corrections.h"
#include "support/call_count.h"
#include "support/service_capture.h"
#include "support/test_image.h"

namespace kv {
namespace {

using Captured = test::ServiceRecorder;
using test::TestImage;

constexpr int32_t kBox = 8;
constexpr int32_t kTriangle = 9;

// x' = a x + b y + c, y' = d x + e y + f in centred pixels; counts calls.
struct Affine {
    double a = 1, b = 0, c = 0, d = 0, e = 1, f = 0;
    test::CallCount calls;

    // The inverse mapping.
    Affine inverse() const {
        const double det = a * e - b * d;
        Affine i;
        i.a = e / det;
        i.b = -b / det;
        i.d = -d / det;
        i.e = a / det;
        i.c = -(i.a * c + i.b * f);
        i.f = -(i.d * c + i.e * f);
        return i;
    }
};
int32_t affine(double x, double y, double* ox, double* oy, void* p) {
    const auto* m = static_cast<const Affine*>(p);
    ++m->calls;
    *ox = m->a * x + m->b * y + m->c;
    *oy = m->d * x + m->e * y + m->f;
    return 1;
}

Affine scaling(double sx, double sy) {
    Affine m;
    m.a = sx;
    m.e = sy;
    return m;
}

Affine shift(double dx, double dy) {
    Affine m;
    m.c = dx;
    m.f = dy;
    return m;
}

Affine rotation(double degrees, double scale) {
    const double r = degrees * std::numbers::pi / 180.0;
    Affine m;
    m.a = scale * std::cos(r);
    m.b = -scale * std::sin(r);
    m.d = scale * std::sin(r);
    m.e = scale * std::cos(r);
    return m;
}

// One run of the anti-aliased engine with `forward` as the step (destination
// to source) and its inverse.
struct AARunner {
    Affine forward;
    Affine backward;
    explicit AARunner(const Affine& f) : forward(f), backward(f.inverse()) {}

    TransformRequest run(TestImage& src, TestImage& dst, int32_t interpolator, uint32_t mode = 0,
                         int32_t channelMode = 0, double gamma = 1.0) {
        TransformRequest r = test::toolRequest(&src.record, &dst.record, interpolator, mode);
        r.gamma = gamma;
        TransformStep step{affine, &forward};
        TransformStep inverse{affine, &backward};
        transformImage(&r, &step, &inverse, channelMode, 1);
        return r;
    }
};

// Switches the rectangles of separable runs off for a scope, so that the
// search serves every pixel.
struct SearchOnly {
    bool previous = detail::aaRectanglesEnabled;
    SearchOnly() { detail::aaRectanglesEnabled = false; }
    ~SearchOnly() { detail::aaRectanglesEnabled = previous; }
};

// A source whose colour samples differ from pixel to pixel, opaque alpha.
void fillPattern(TestImage& image) {
    const PixelLayout& l = *image.layout();
    const int32_t first = hasAlpha(l) ? 1 : 0;
    for (int32_t r = 0; r < image.record.height; ++r)
        for (int32_t c = 0; c < image.record.width; ++c) {
            if (first) image.setSample(c, r, 0, test::fullScale(l.bytesPerSample));
            for (int32_t s = 0; s < 3; ++s) {
                const int32_t k = (c * 37 + r * 91 + s * 53) % 251;
                const double v = l.bytesPerSample == 1   ? k
                                 : l.bytesPerSample == 2 ? k * 257 + c
                                                         : k / 250.0 - 0.1;
                image.setSample(c, r, first + s, v);
            }
        }
}

// ---------------------------------------------------------------------------
// Worked cases

// The box filter with a mapping of every pixel onto itself: only offset 0
// lies within -0.5 <= x < 0.5 both ways, so each destination pixel is its
// source pixel, alpha full scale.
TEST(AAEngine, BoxIdentityCopiesEveryPixelSize) {
    for (int32_t bits : {24, 32, 48, 64, 96, 128}) {
        TestImage src(7, 5, bits), dst(7, 5, bits);
        fillPattern(src);
        if (hasAlpha(*src.layout()))
            for (int32_t c = 0; c < 7; ++c) src.setSample(c, 2, 0, 0);  // transparent row
        AARunner runner(Affine{});
        EXPECT_EQ(runner.run(src, dst, kBox).success, 1) << bits;
        std::vector<unsigned char> expected = src.copy();
        if (hasAlpha(*src.layout()))
            for (int32_t c = 0; c < 7; ++c)
                test::putSample(
                    expected.data() + 2 * src.record.bytesPerLine + c * src.bytesPerPixel(),
                    src.layout()->bytesPerSample, test::fullScale(src.layout()->bytesPerSample));
        EXPECT_EQ(dst.copy(), expected) << bits;
    }
}

// Halving with the triangle filter, 8 x 8 to 4 x 4: destination column c
// lies at c - 1.5, source column p at (p - 3.5) / 2, so the offset is
// (2c + 0.5 - p) / 2 and columns 2c-1 .. 2c+2 weigh 0.25, 0.75, 0.75, 0.25;
// at the edges the missing column is left out and the rest normalised.
TEST(AAEngine, HalvingWithTheTriangleFilter) {
    TestImage src(8, 8, 96), dst(4, 4, 96), grey(8, 8, 24), greyOut(4, 4, 24);
    auto value = [](int32_t c, int32_t r) { return 0.1 * c + 0.013 * r * r; };
    for (int32_t r = 0; r < 8; ++r)
        for (int32_t c = 0; c < 8; ++c)
            for (int32_t s = 0; s < 3; ++s) {
                src.setSample(c, r, s, value(c, r) + s);
                grey.setSample(c, r, s, 20 * c + 3 * r + s);
            }
    AARunner runner(scaling(2.0, 2.0));
    ASSERT_EQ(runner.run(src, dst, kTriangle).success, 1);
    ASSERT_EQ(runner.run(grey, greyOut, kTriangle).success, 1);
    const double taps[4] = {0.25, 0.75, 0.75, 0.25};
    for (int32_t r = 0; r < 4; ++r)
        for (int32_t c = 0; c < 4; ++c)
            for (int32_t s = 0; s < 3; ++s) {
                double sum = 0.0, greySum = 0.0, total = 0.0;
                for (int32_t i = 0; i < 4; ++i)
                    for (int32_t k = 0; k < 4; ++k) {
                        const int32_t px = 2 * c - 1 + i, py = 2 * r - 1 + k;
                        if (px < 0 || px > 7 || py < 0 || py > 7) continue;
                        const double w = taps[k] * taps[i];
                        sum += w * src.sample(px, py, s);
                        greySum += w * (20 * px + 3 * py + s);
                        total += w;
                    }
                EXPECT_NEAR(dst.sample(c, r, s), sum / total, 1e-6) << c << "," << r;
                // 8 bits, gamma 1.0: M v truncated, then rounded to a sample
                // by the 16-times oversampled inverse table.
                const int32_t index = static_cast<int32_t>(16.0 * greySum / total);
                EXPECT_EQ(greyOut.sample(c, r, s), (index + 8) / 16) << c << "," << r;
            }
}

// The same halving on an impulse: destination pixel (1, 1) takes source
// pixel (2, 2) with weight 0.75 x 0.75 of a total 2 x 2.
TEST(AAEngine, HalvingSpreadsAnImpulseOverFourByFour) {
    TestImage src(8, 8, 96), dst(4, 4, 96);
    src.setSample(2, 2, 1, 1.0);
    AARunner runner(scaling(2.0, 2.0));
    ASSERT_EQ(runner.run(src, dst, kTriangle).success, 1);
    EXPECT_EQ(dst.sample(1, 1, 1), 0.5625 / 4.0);
    // Column and row -1 missing: (2, 2) is the last tap of (0, 0).
    EXPECT_EQ(dst.sample(0, 0, 1), static_cast<float>(0.0625 / (1.75 * 1.75)));
    EXPECT_EQ(dst.sample(2, 2, 1), 0.0);
}

// Enlarging 4 x 4 to 12 x 12 with the box filter: offsets are shortened to
// their source-space length, so each destination pixel takes the source
// pixel within half a source pixel of its point, as nearest neighbour would.
TEST(AAEngine, EnlargingWithTheBoxFilterLeavesNoHoles) {
    TestImage src(4, 4, 32), dst(12, 12, 32);
    fillPattern(src);
    AARunner runner(scaling(1.0 / 3.0, 1.0 / 3.0));
    ASSERT_EQ(runner.run(src, dst, kBox).success, 1);
    for (int32_t r = 0; r < 12; ++r)
        for (int32_t c = 0; c < 12; ++c) {
            // point (c - 1) / 3: nearest column round((c - 1) / 3)
            const auto near = [](int32_t i) {
                return static_cast<int32_t>(std::lround((i - 1) / 3.0));
            };
            const unsigned char* expected = src.pixel(near(c), near(r));
            EXPECT_EQ(std::memcmp(dst.pixel(c, r), expected, 4), 0) << c << "," << r;
        }
}

// An equirectangular source wraps: shifted by half a pixel, destination
// column 7 has its point at 7.5 = ws - 0.5 and, with the triangle filter,
// takes columns 7 and 0 half and half. Any other format (and the plain
// engine's wrap flag is not read) takes column 7 alone.
TEST(AAEngine, EquirectangularSourceWrapsAtTheSeam) {
    struct Case {
        int32_t format;
        uint32_t mode;
        int last;   // destination column 7
        int first;  // destination column 0: columns 0 and 1
    };
    for (const Case& c : {Case{4, 0, 150, 125}, Case{0, 0, 100, 125}, Case{0, 0x80, 100, 125}}) {
        TestImage src(8, 4, 24), dst(8, 4, 24);
        src.fill(10);
        for (int32_t r = 0; r < 4; ++r) {
            src.pixel(0, r)[0] = 200;
            src.pixel(1, r)[0] = 50;
            src.pixel(7, r)[0] = 100;
        }
        src.record.format = c.format;
        AARunner runner(shift(0.5, 0.0));
        ASSERT_EQ(runner.run(src, dst, kTriangle, c.mode).success, 1);
        for (int32_t r = 0; r < 4; ++r) {
            EXPECT_EQ(dst.pixel(7, r)[0], c.last) << c.format << " row " << r;
            EXPECT_EQ(dst.pixel(0, r)[0], c.first) << c.format << " row " << r;
        }
    }
}

// The alpha mask: the source pixel at (max(floor x, 0), max(floor y, 0)) with
// alpha exactly 0 clears the destination pixel; any other alpha does not, and
// every window pixel counts, transparent ones included. Shifted by half a
// pixel with the triangle filter, destination column c averages source
// columns c and c + 1.
TEST(AAEngine, AlphaMask) {
    struct Case {
        const char* what;
        int32_t bits;
        double alpha0, alpha1;  // of source columns 0 and 1
        uint32_t mode;
        double shiftX;  // the step's shift
        bool cleared;   // destination column 0
    };
    // clang-format off
    const Case cases[] = {
        {"8 bits, alpha 0 masked",        32,  0,    255,   0x08, 0.5,  true},
        {"8 bits, alpha 1 is not",        32,  1,    0,     0x08, 0.5,  false},
        {"8 bits, no mask flag",          32,  0,    255,   0,    0.5,  false},
        {"16 bits, alpha 0 masked",       64,  0,    65535, 0x08, 0.5,  true},
        {"16 bits, alpha 1 is not",       64,  1,    0,     0x08, 0.5,  false},
        {"float, alpha 0 masked",         128, 0.0,  1.0,   0x08, 0.5,  true},
        {"float, alpha -0 masked",        128, -0.0, 1.0,   0x08, 0.5,  true},
        {"float, tiny alpha is not",      128, 1e-6, 0.0,   0x08, 0.5,  false},
        {"point at x = -0.5 reads col 0", 32,  0,    255,   0x08, -0.5, true},
        {"point at -0.5, col 0 opaque",   32,  255,  0,     0x08, -0.5, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        TestImage src(4, 1, c.bits), dst(4, 1, c.bits);
        const int32_t bps = src.layout()->bytesPerSample;
        const double full = test::fullScale(bps);
        for (int32_t col = 0; col < 4; ++col) {
            src.setSample(col, 0, 0, col == 0 ? c.alpha0 : col == 1 ? c.alpha1 : full);
            src.setSample(col, 0, 1, bps == 4 ? 0.1 * (col + 1) : 20 * (col + 1));
        }
        AARunner runner(shift(c.shiftX, 0.0));
        ASSERT_EQ(runner.run(src, dst, kTriangle, c.mode).success, 1) << c.what;
        if (c.cleared) {
            for (int32_t s = 0; s < 4; ++s) EXPECT_EQ(dst.sample(0, 0, s), 0.0) << c.what;
            continue;
        }
        EXPECT_EQ(dst.sample(0, 0, 0), full) << c.what;
        // shift 0.5: the mean of columns 0 and 1; shift -0.5: columns -1 and 0, of which
        // only 0 lies inside.
        const double expected = c.shiftX > 0 ? (bps == 4 ? 0.15 : 30) : (bps == 4 ? 0.1 : 20);
        EXPECT_NEAR(dst.sample(0, 0, 1), expected, 1e-6) << c.what;
    }
}

// A destination pixel whose search finds no weight is black with full-scale
// alpha: with the box filter and a shift by 2.5, each point lies half way
// between two source pixels, whose offsets of 0.5 both fall outside the
// support. Columns 4 and 5 map outside the source and are cleared.
TEST(AAEngine, SearchWithoutWeightIsBlack) {
    for (int32_t bits : {32, 64, 128}) {
        TestImage src(6, 6, bits), dst(6, 6, bits);
        fillPattern(src);
        dst.fill(0x77);
        AARunner runner(shift(2.5, 0.0));
        ASSERT_EQ(runner.run(src, dst, kBox).success, 1);
        const int32_t bps = src.layout()->bytesPerSample;
        for (int32_t row = 0; row < 6; ++row)
            for (int32_t c = 0; c < 6; ++c) {
                EXPECT_EQ(dst.sample(c, row, 0), c < 4 ? test::fullScale(bps) : 0.0) << bits;
                for (int32_t s = 1; s < 4; ++s) EXPECT_EQ(dst.sample(c, row, s), 0.0) << bits;
            }
    }
}

// Channel mode 2 on 32 bits: pixels inside get their green sample and alpha
// 255, the rest keep their bytes; pixels outside lose only the green sample.
TEST(AAEngine, ChannelModeWritesItsChannelsAndAlpha) {
    TestImage src(4, 1, 32), dst(4, 1, 32);
    fillPattern(src);
    dst.fill(9);
    AARunner runner(shift(1.0, 0.0));  // column 3 maps outside
    ASSERT_EQ(runner.run(src, dst, kBox, 0, 2).success, 1);
    for (int32_t c = 0; c < 3; ++c) {
        const unsigned char expected[4] = {255, 9, src.pixel(c + 1, 0)[2], 9};
        EXPECT_EQ(std::memcmp(dst.pixel(c, 0), expected, 4), 0) << c;
    }
    const unsigned char outside[4] = {9, 9, 0, 9};
    EXPECT_EQ(std::memcmp(dst.pixel(3, 0), outside, 4), 0);
}

// The destination's block holds its selection only; a selection with rows
// but no columns writes nothing and succeeds.
TEST(AAEngine, DestinationSelection) {
    TestImage src(6, 5, 24), dst(6, 5, 24);
    fillPattern(src);
    dst.fill(0xEE);
    dst.record.selection = PixelRect{1, 3, 2, 5};  // rows 1, 2; columns 2 .. 4
    AARunner runner(Affine{});
    ASSERT_EQ(runner.run(src, dst, kBox).success, 1);
    for (int32_t r = 0; r < 2; ++r)
        for (int32_t c = 0; c < 3; ++c)
            EXPECT_EQ(std::memcmp(dst.bytes() + r * dst.record.bytesPerLine + c * 3,
                                  src.pixel(c + 2, r + 1), 3),
                      0)
                << c << "," << r;

    dst.fill(0xEE);
    dst.record.selection = PixelRect{10, 20, 0, 0};
    const std::vector<unsigned char> before = dst.copy();
    EXPECT_EQ(runner.run(src, dst, kBox).success, 1);
    EXPECT_EQ(dst.copy(), before);
}

// Gamma 2.2 averages in linear light: half way between 0 and 200 gives
// 255 (0.5 (200/255)^2.2)^(1/2.2) = 145.9 -> 146; a Lab source keeps 1.0.
TEST(AAEngine, GammaAndLabSources) {
    for (const auto& [dataFormat, expected] : {std::pair{0, 146}, std::pair{1, 100}}) {
        TestImage src(2, 1, 24), dst(2, 1, 24);
        src.pixel(1, 0)[0] = 200;
        src.record.dataFormat = dataFormat;
        AARunner runner(shift(0.5, 0.0));
        ASSERT_EQ(runner.run(src, dst, kTriangle, 0, 0, 2.2).success, 1);
        EXPECT_EQ(dst.bytes()[0], expected) << dataFormat;
        EXPECT_EQ(liveGammaTables(), 0);
    }
}

// ---------------------------------------------------------------------------
// Failures, captions, progress

TEST(AAEngine, MessagesAndFailures) {
    struct Case {
        int32_t bits;
        int32_t interpolator;
        const char* message;
    };
    // clang-format off
    const Case cases[] = {
        {16, 9,  "Unsupported Pixel Size: 16"},
        {8,  9,  "Unsupported Pixel Size: 8"},
        {8,  3,  "Unsupported Pixel Size: 8"},
        {24, 7,  "Invalid Antialiased Interpolator selected"},
        {24, 24, "Invalid Antialiased Interpolator selected"},
        {24, -1, "Invalid Antialiased Interpolator selected"},
    };
    // clang-format on
    for (const Case& c : cases) {
        TestImage src(3, 3, c.bits), dst(3, 3, c.bits);
        dst.fill(0x5A);
        const std::vector<unsigned char> before = dst.copy();
        Affine forward, backward;
        TransformStep step{affine, &forward};
        TransformStep inverse{affine, &backward};
        TransformRequest r = test::toolRequest(&src.record, &dst.record, c.interpolator, 0x10);
        Captured captured;
        resampleImageAA(&r, &step, &inverse, 0, 1);
        EXPECT_EQ(r.success, 0) << c.message;
        EXPECT_EQ(captured.messages, std::vector<std::string>{c.message});
        EXPECT_TRUE(captured.progress.empty()) << c.message;
        EXPECT_EQ(dst.copy(), before) << c.message;
        EXPECT_EQ(forward.calls + backward.calls, 0) << c.message;
        EXPECT_EQ(liveGammaTables(), 0);
    }
}

// The run's buffers include a visited set of one bit per source pixel: a
// source too large for it fails the run before anything is written.
TEST(AAEngine, BuffersThatCannotBeHadFailTheRunUntouched) {
    TestImage src(2, 2, 24), dst(3, 3, 24);
    src.record.width = src.record.height = std::numeric_limits<int32_t>::max();
    dst.fill(0x5A);
    const std::vector<unsigned char> before = dst.copy();
    AARunner runner(Affine{});
    Captured captured;
    EXPECT_EQ(runner.run(src, dst, kBox).success, 0);
    EXPECT_EQ(captured.messages, std::vector<std::string>{"Not enough Memory"});
    EXPECT_EQ(dst.copy(), before);
    EXPECT_EQ(runner.forward.calls + runner.backward.calls, 0);
    EXPECT_EQ(liveGammaTables(), 0);
}

TEST(AAEngine, CaptionsByChannelModeAndDataFormat) {
    struct Case {
        int32_t channelMode, dataFormat;
        const char* caption;
    };
    // clang-format off
    const Case cases[] = {
        {0, 0, "Converting Image #7"}, {0, 1, "Converting Image #7"},
        {1, 0, "Red Channel"},         {1, 1, "Lightness"},
        {2, 0, "Green Channel"},       {2, 1, "Color A"},
        {3, 0, "Blue Channel"},        {3, 1, "Color B"},
        {4, 0, "Red/Grn Channels "},   {4, 1, "Unsupported!!"},
        {5, 0, "Red/Blue Channels "},  {5, 1, "Unsupported!!"},
        {6, 0, "Grn/Blue Channels "},  {6, 1, "Unsupported!!"},
        {7, 0, "Something is wrong here"}, {-1, 1, "Something is wrong here"},
        {0, 2, "Something is wrong here"}, {3, 2, "Something is wrong here"},
    };
    // clang-format on
    for (const Case& c : cases) {
        TestImage src(2, 2, 24), dst(2, 2, 24);
        src.record.dataFormat = c.dataFormat;
        Affine forward, backward;
        TransformStep step{affine, &forward};
        TransformStep inverse{affine, &backward};
        TransformRequest r = test::toolRequest(&src.record, &dst.record, kBox, 0x10);
        Captured captured;
        transformImage(&r, &step, &inverse, c.channelMode, 7);
        EXPECT_EQ(r.success, 1);
        ASSERT_FALSE(captured.progress.empty());
        EXPECT_EQ(captured.progress[0], (std::pair<int32_t, std::string>{0, c.caption}))
            << c.channelMode << " " << c.dataFormat;
    }
}

// Progress as the plain engine makes it: every ceil(hd / 50) rows, r * 100 /
// hd with the flag, command 3 without; the same calls after the caption.
TEST(AAEngine, ProgressMatchesThePlainEngine) {
    for (int32_t height : {7, 120}) {
        for (uint32_t mode : {0x10u, 0u}) {
            std::vector<std::pair<int32_t, std::string>> calls[2];
            for (int32_t interpolator : {6, kBox}) {
                TestImage src(3, height, 24), dst(3, height, 24);
                Captured captured;
                AARunner runner(Affine{});
                ASSERT_EQ(runner.run(src, dst, interpolator, mode).success, 1);
                calls[interpolator == kBox] = captured.progress;
            }
            ASSERT_FALSE(calls[1].empty());
            if (mode) {
                EXPECT_EQ(calls[1].front().second, "Converting Image #1");
                calls[0].erase(calls[0].begin());
                calls[1].erase(calls[1].begin());
            }
            EXPECT_EQ(calls[1], calls[0]) << height << " " << mode;
        }
    }
}

// A cancel at the second report (rows 0 .. 5 report every 3 rows of 120):
// rows before it are written, the rest untouched, success 0, gamma freed.
TEST(AAEngine, CancelKeepsTheRowsWritten) {
    TestImage src(4, 120, 24), dst(4, 120, 24);
    fillPattern(src);
    dst.fill(0xEE);
    Captured captured;
    captured.cancelAt = 2;
    AARunner runner(Affine{});
    EXPECT_EQ(runner.run(src, dst, kBox, 0x10).success, 0);
    EXPECT_EQ(captured.texts(1), (std::vector<std::string>{"1", "4"}));
    const int32_t line = dst.record.bytesPerLine;
    for (int32_t r = 0; r < 120; ++r) {
        if (r < 5)
            EXPECT_EQ(std::memcmp(dst.pixel(0, r), src.pixel(0, r), line), 0) << r;
        else
            EXPECT_EQ(dst.pixel(0, r)[0], 0xEE) << r;
    }
    EXPECT_EQ(liveGammaTables(), 0);
    EXPECT_TRUE(captured.messages.empty());
}

// ---------------------------------------------------------------------------
// The search and its buffers

// Which source pixels the search places through the inverse step: with the
// identity and the box filter, destination pixel (c, r) takes (c, r) and
// then its eight neighbours from the pending list, last pushed first. A
// model of the direct-mapped cache (299993 entries, index (x + 25793 y + 1)
// mod 299993, pixels beyond 16 bits never kept) counts the calls. Source
// 40000 x 2: pixels (x, 0) and (x - 25793, 1) share entries, and columns from
// 32768 on never stay.
TEST(AAEngine, PositionCacheCountsInverseCalls) {
    SearchOnly search;
    const int32_t w = 40000, h = 2;
    TestImage src(w, h, 24), dst(w, h, 24);
    AARunner runner(Affine{});
    ASSERT_EQ(runner.run(src, dst, kBox).success, 1);

    struct Entry {
        int32_t x = -1, y = -1;
    };
    std::vector<Entry> cache(299993);
    long calls = 0;
    auto place = [&](int32_t x, int32_t y) {
        Entry& e = cache[(int64_t(x) + 25793 * int64_t(y) + 1) % 299993];
        if (e.x == x && e.y == y) return;
        ++calls;
        if (x <= 32767 && y <= 32767) e = Entry{x, y};
    };
    const int32_t order[8][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {1, -1},
                                 {1, 0},   {1, 1},  {0, -1}, {0, 1}};
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) {
            place(c, r);
            for (int k = 7; k >= 0; --k) {
                const int32_t x = c + order[k][0], y = r + order[k][1];
                if (x >= 0 && x < w && y >= 0 && y < h) place(x, y);
            }
        }
    EXPECT_GT(calls, long{w} * h);  // collisions and columns beyond 16 bits cost calls
    EXPECT_EQ(runner.backward.calls, calls);
    EXPECT_EQ(runner.forward.calls, long{w} * h);
}

// A search over a million source pixels (a reduction of 1000 x 1000 to one
// pixel with the box filter) needs a pending list far beyond its first room
// of 100000 pixels: the list grows and the pixel is the mean.
TEST(AAEngine, PendingListGrowsForAStrongReduction) {
    SearchOnly search;
    TestImage src(1000, 1000, 96), dst(1, 1, 96);
    for (int32_t r = 0; r < 1000; ++r)
        for (int32_t c = 0; c < 1000; ++c)
            for (int32_t s = 0; s < 3; ++s) src.setSample(c, r, s, s + ((c + r) % 2 ? 0.25 : 0.75));
    AARunner runner(scaling(1000.0, 1000.0));
    ASSERT_EQ(runner.run(src, dst, kBox).success, 1);
    for (int32_t s = 0; s < 3; ++s) EXPECT_NEAR(dst.sample(0, 0, s), s + 0.5, 1e-9);
}

// The engine against a model written here: every source pixel weighed by
// the formula (with its offset shortened where the source offset is the
// shorter), the pixels 8-connected to the seeds through non-zero weights,
// their weighted mean. Float samples, so that no gamma step hides a fault.
struct Model {
    const TestImage& src;
    const AAFilter& filter;
    Affine forward, backward;
    bool wrap;

    // Destination pixel (c, r) of a wd x hd destination: false when cleared.
    bool pixel(int32_t c, int32_t r, int32_t wd, int32_t hd, double out[3]) const {
        const int32_t ws = src.record.width, hs = src.record.height;
        const double cxs = ws / 2.0 - 0.5, cys = hs / 2.0 - 0.5;
        const double xd = c - (wd / 2.0 - 0.5), yd = r - (hd / 2.0 - 0.5);
        double sx, sy;
        affine(xd, yd, &sx, &sy, const_cast<Affine*>(&forward));
        const double xs = sx + cxs, ys = sy + cys;
        if (!(xs >= -1 && xs < ws && ys >= -1 && ys < hs)) return false;
        const double g = filter.support;
        std::vector<double> weight(std::size_t(ws) * hs);
        for (int32_t py = 0; py < hs; ++py)
            for (int32_t px = 0; px < ws; ++px) {
                double u, v;
                affine(px - cxs, py - cys, &u, &v, const_cast<Affine*>(&backward));
                double ex = xd - u, ey = yd - v, fx = (px - cxs) - sx, fy = (py - cys) - sy;
                if (wrap) {
                    if (fx > ws / 2.0) fx -= ws;
                    if (fx < -ws / 2.0) fx += ws;
                    if (ex > ws / 2.0) ex -= ws;
                    if (ex < -ws / 2.0) ex += ws;
                }
                // As the formula reads: an offset that lands on the edge of
                // the support after shortening counts by its rounding.
                const double dd = std::sqrt(ex * ex + ey * ey), ds = std::sqrt(fx * fx + fy * fy);
                if (ds < dd) {
                    ex *= ds / dd;
                    ey *= ds / dd;
                }
                weight[std::size_t(py) * ws + px] = filter.kernel(ey, g) * filter.kernel(ex, g);
            }
        std::vector<char> reached(weight.size(), 0);
        std::vector<std::pair<int32_t, int32_t>> todo;
        auto reach = [&](int32_t x, int32_t y) {
            if (wrap) x = (x + ws) % ws;
            if (x < 0 || x >= ws || y < 0 || y >= hs) return;
            const std::size_t i = std::size_t(y) * ws + x;
            if (reached[i] || weight[i] == 0.0) return;
            reached[i] = 1;
            todo.emplace_back(x, y);
        };
        const int32_t x0 = int32_t(std::floor(xs)), x1 = int32_t(std::ceil(xs));
        const int32_t y0 = int32_t(std::floor(ys)), y1 = int32_t(std::ceil(ys));
        reach(x0, y0);
        reach(x1, y0);
        reach(x0, y1);
        reach(x1, y1);
        double sums[3] = {0, 0, 0}, total = 0;
        while (!todo.empty()) {
            const auto [x, y] = todo.back();
            todo.pop_back();
            const double w = weight[std::size_t(y) * ws + x];
            for (int32_t s = 0; s < 3; ++s) sums[s] += w * src.sample(x, y, s);
            total += w;
            for (int32_t dy = -1; dy <= 1; ++dy)
                for (int32_t dx = -1; dx <= 1; ++dx) reach(x + dx, y + dy);
        }
        if (total == 0) total = 1;
        for (int32_t s = 0; s < 3; ++s) out[s] = sums[s] / total;
        return true;
    }
};

struct Mapping {
    const char* what;
    Affine forward;
    int32_t wd, hd;
};

std::vector<Mapping> mappings() {
    Affine sheared = scaling(1.7, 1.3);
    sheared.b = 0.4;
    sheared.c = 0.3;
    return {
        {"reduce by 3.2 and 2.1", scaling(3.2, 2.1), 8, 9},
        {"reduce by 3 exactly", scaling(3.0, 3.0), 9, 7},
        {"rotate 20 degrees, reduce 1.8", rotation(20.0, 1.8), 12, 10},
        {"enlarge 2.5", scaling(0.4, 0.4), 30, 22},
        {"reduce x, enlarge y", scaling(2.6, 0.7), 10, 19},
        {"shear", sheared, 15, 12},
    };
}

TEST(AAEngine, EveryFilterAgreesWithTheModel) {
    for (const Mapping& m : mappings())
        for (int32_t number = kPlainInterpolatorCount; number < kInterpolatorCount; ++number)
            for (int32_t format : {0, 4}) {
                TestImage src(23, 17, 96), dst(m.wd, m.hd, 96);
                fillPattern(src);
                src.record.format = format;
                AARunner runner(m.forward);
                ASSERT_EQ(runner.run(src, dst, number).success, 1);
                const Model model{src, *findAAFilter(number), m.forward, m.forward.inverse(),
                                  format == 4};
                int32_t differing = 0;
                for (int32_t r = 0; r < m.hd; ++r)
                    for (int32_t c = 0; c < m.wd; ++c) {
                        double expected[3] = {0, 0, 0};
                        const bool inside = model.pixel(c, r, m.wd, m.hd, expected);
                        for (int32_t s = 0; s < 3; ++s)
                            differing += std::fabs(dst.sample(c, r, s) - expected[s]) > 1e-5;
                        if (!inside) differing += dst.sample(c, r, 0) != 0.0;
                    }
                EXPECT_EQ(differing, 0) << m.what << ", filter " << number << ", format " << format;
            }
}

// Where the steps are separable the engine sums rectangles of source pixels
// instead of searching; it must write the very bytes of the search, for
// every filter, pixel size and kind of mapping (those that are not separable
// or enlarge fall back to the search on their own). With gamma 1.0 and
// weights that are integers times powers of two (scales by powers of two),
// 8- and 16-bit rectangles are summed in integers.
TEST(AAEngine, RectanglesOfSeparableStepsWriteTheBytesOfTheSearch) {
    std::vector<Mapping> all = mappings();
    all.push_back({"reduce by 8", scaling(8.0, 8.0), 4, 3});
    all.push_back({"reduce by 4 and 2", scaling(4.0, 2.0), 7, 10});
    all.push_back({"reduce by 2, shifted by 1/4",
                   [] {
                       Affine m = scaling(2.0, 2.0);
                       m.c = 0.25;
                       m.f = -0.5;
                       return m;
                   }(),
                   12, 9});
    all.push_back({"identity", Affine{}, 23, 17});
    for (const Mapping& m : all)
        for (int32_t number = kPlainInterpolatorCount; number < kInterpolatorCount; ++number)
            for (const auto& [bits, gamma] :
                 {std::pair{24, 2.2}, {128, 2.2}, {24, 1.0}, {48, 1.0}, {64, 1.0}}) {
                TestImage src(23, 17, bits), fast(m.wd, m.hd, bits), narrow(m.wd, m.hd, bits),
                    searched(m.wd, m.hd, bits);
                fillPattern(src);
                AARunner runner(m.forward);
                ASSERT_EQ(runner.run(src, fast, number, 0, 0, gamma).success, 1);
                {
                    const bool wide = detail::aaAvx2Enabled;
                    detail::aaAvx2Enabled = false;
                    ASSERT_EQ(runner.run(src, narrow, number, 0, 0, gamma).success, 1);
                    detail::aaAvx2Enabled = wide;
                }
                {
                    SearchOnly search;
                    ASSERT_EQ(runner.run(src, searched, number, 0, 0, gamma).success, 1);
                }
                const std::string what = std::string(m.what) + ", filter " +
                                         std::to_string(number) + ", " + std::to_string(bits) +
                                         " bits, gamma " + std::to_string(gamma);
                EXPECT_EQ(fast.copy(), searched.copy()) << what;
                EXPECT_EQ(narrow.copy(), searched.copy()) << what;
            }
}

// A run of the engine into a new wd x hd image of the source's pixel size.
struct EngineRun {
    TestImage* src;
    int32_t wd, hd, interpolator;
    double gamma;
    TransformStep step, inverse;
    int32_t channelMode = 0;
    // The bytes written at `threads` threads.
    std::vector<unsigned char> at(int32_t threads) const {
        setThreadCount(threads);
        TestImage dst(wd, hd, src->record.bitsPerPixel);
        TransformRequest r = test::toolRequest(&src->record, &dst.record, interpolator, 0);
        r.gamma = gamma;
        transformImage(&r, &step, &inverse, channelMode, 1);
        setThreadCount(0);
        EXPECT_EQ(r.success, 1);
        return dst.copy();
    }
    // The bytes of the search alone, on one thread.
    std::vector<unsigned char> searched() const {
        SearchOnly search;
        return at(1);
    }
};

// Columns alternating between v and v + 1 (v 100 for 8 bits, 1000 for 16,
// a channel's step more for each channel), opaque alpha: halved with a
// filter symmetric about the point between two columns, every pixel's mean
// lies on the step between two samples.
void fillSteps(TestImage& image) {
    const PixelLayout& l = *image.layout();
    const int32_t first = hasAlpha(l) ? 1 : 0;
    const double low = l.bytesPerSample == 1 ? 100 : 1000;
    for (int32_t r = 0; r < image.record.height; ++r)
        for (int32_t c = 0; c < image.record.width; ++c) {
            if (first) image.setSample(c, r, 0, test::fullScale(l.bytesPerSample));
            for (int32_t ch = 0; ch < 3; ++ch)
                image.setSample(c, r, first + ch, low + ch + (c % 2));
        }
}

// Switches the certified sums of separable runs off for a scope, so that the
// rectangles sum in the search's order.
struct OrderedSumsOnly {
    bool previous = detail::aaCertifiedSumsEnabled;
    OrderedSumsOnly() { detail::aaCertifiedSumsEnabled = false; }
    ~OrderedSumsOnly() { detail::aaCertifiedSumsEnabled = previous; }
};

// The certified sums of the rectangles must write the very bytes of the
// ordered ones, also where the exact mean of a pixel lies on the step
// between two samples, whose side only the rounding of the ordered sums
// decides: columns alternating between v and v + 1, halved with filters
// symmetric about the point between two columns, put every pixel's mean at
// v + 1/2 with gamma 1.0; gamma 2.2, alpha and channel modes take the other
// paths. Scale stacks and separable steps of the bench's kind, 1 and 4
// threads.
TEST(AAEngine, CertifiedSumsWriteTheBytesOfTheOrderedSumsAlsoOnTheSteps) {
    struct Case {
        const char* what;
        int32_t bits;
        double gamma;
        int32_t channelMode;
        bool steps;  // alternating columns; else the pattern
    };
    const Case cases[] = {
        {"8 bits on the steps", 24, 1.0, 0, true},
        {"8 bits with alpha on the steps", 32, 1.0, 0, true},
        {"16 bits on the steps", 48, 1.0, 0, true},
        {"8 bits, gamma 2.2", 24, 2.2, 0, false},
        {"16 bits with alpha, gamma 2.2", 64, 2.2, 0, false},
        {"8 bits, pattern", 24, 1.0, 0, false},
        {"8 bits, green and blue", 32, 1.0, 6, true},
    };
    for (const Case& k : cases)
        for (int32_t number : {11, 14, 18, 19, 20, 21, 22, 23}) {
            TestImage src(302, 66, k.bits);
            if (k.steps)
                fillSteps(src);
            else
                fillPattern(src);
            ScaleParams scale{2.0, 2.0}, unscale{0.5, 0.5};
            const EngineRun run{
                &src,         151, 33, number, k.gamma, {scaleStep, &scale}, {scaleStep, &unscale},
                k.channelMode};
            std::vector<unsigned char> ordered;
            {
                OrderedSumsOnly only;
                ordered = run.at(1);
            }
            EXPECT_EQ(ordered, run.searched()) << k.what << ", filter " << number;
            for (int32_t threads : {1, 4})
                EXPECT_EQ(run.at(threads), ordered)
                    << k.what << ", filter " << number << ", " << threads << " threads";
            if (k.steps && k.channelMode == 0 && k.bits == 24) {
                // The steps are met: means on both sides of v + 1/2 occur.
                const std::vector<unsigned char> bytes = run.at(1);
                bool below = false, above = false;
                for (std::size_t i = 0; i < bytes.size(); i += 3) {
                    below = below || bytes[i] == 100;
                    above = above || bytes[i] == 101;
                }
                EXPECT_TRUE(below && above) << "filter " << number;
            }
        }
}

// The kernels' fast forms keep within their bound of the kernels over the
// whole support (a dense grid, the zeros and ends included), for every
// filter that has one.
template <class K>
double fastFormError() {
    double worst = 0.0;
    const double g = K::kSupport;
    for (int32_t i = -400000; i <= 400000; ++i) {
        const double x = g * i / 400001.0;
        worst = std::max(worst, std::fabs(K::fastWeight(x, g) - K::weight(x, g)));
    }
    for (double x : {0.0, 0.5, 1.0, -1.0, 2.0, -2.0, 2.5, 3.0 - 1e-12, -0.25})
        if (std::fabs(x) < g)
            worst = std::max(worst, std::fabs(K::fastWeight(x, g) - K::weight(x, g)));
    return worst;
}

TEST(AAEngine, FastFormsOfTheKernelsKeepToTheirBound) {
    const double errors[] = {
        fastFormError<detail::AAHanning>(),  fastFormError<detail::AAHamming>(),
        fastFormError<detail::AABlackman>(), fastFormError<detail::AALanczos2>(),
        fastFormError<detail::AALanczos3>(), fastFormError<detail::AABlackmanSinc>()};
    for (double e : errors) {
        EXPECT_LE(e, detail::kFastKernelError);
        EXPECT_LE(e, 1e-15) << "well within the bound";
    }
}

// Searches summed with the fast forms write the very bytes of the searches
// with the kernels, where they prove them and, by falling back to the
// kernels, where they cannot (columns alternating between two levels, halved,
// put every mean on the step between two samples): the filters with fast
// forms, 8 and 16 bits with and without alpha, gamma 1.0 and 2.2.
TEST(AAEngine, FastFormsWriteTheBytesOfTheKernels) {
    for (const int32_t bits : {24, 32, 48}) {
        for (const double gamma : {1.0, 2.2}) {
            for (const bool steps : {false, true}) {
                TestImage src(61, 47, bits);
                if (steps)
                    fillSteps(src);
                else
                    fillPattern(src);
                // A turn, and a halving that the search serves with the
                // rectangles switched off (on the steps, every mean lies on one).
                for (const bool turn : {true, false}) {
                    const Affine forward = turn ? rotation(17.0, 1.7) : rotation(0.0, 2.0);
                    for (const int32_t number : {11, 12, 13, 20, 21, 23}) {
                        AARunner runner(forward);
                        TestImage fast(24, 20, bits), kernels(24, 20, bits);
                        SearchOnly search;
                        ASSERT_EQ(runner.run(src, fast, number, 0, 0, gamma).success, 1);
                        {
                            OrderedSumsOnly only;
                            ASSERT_EQ(runner.run(src, kernels, number, 0, 0, gamma).success, 1);
                        }
                        EXPECT_EQ(fast.copy(), kernels.copy())
                            << bits << " bits, gamma " << gamma << ", filter " << number
                            << (steps ? ", on the steps" : "");
                    }
                }
            }
        }
    }
}

// Stacks of the geometry's scales and shifts are known to be separable: the
// engine places one source row and the first column of the others instead of
// every source pixel, and sums in 16 bits where the sums fit. Wide enough
// sources for whole chunks of samples and their tails, 1 and 3 threads; every
// run writes the bytes of the search.
TEST(AAEngine, ScaleAndShiftStacksWriteTheBytesOfTheSearch) {
    struct Case {
        const char* what;
        double scaleX, scaleY, shiftX, shiftY;
        int32_t ws, hs, wd, hd, bits;
        double gamma;
    };
    const Case cases[] = {
        {"reduce by 8 (16-bit sums)", 8, 8, 0, 0, 331, 97, 41, 12, 24, 1.0},
        {"reduce by 4 and 2, shifted", 4, 2, 0.5, -1, 301, 61, 75, 30, 24, 1.0},
        {"reduce by 2, 16-bit samples", 2, 2, 0, 0.25, 213, 45, 106, 22, 48, 1.0},
        {"reduce by 3, gamma 2.2", 3, 3, 0, 0, 200, 50, 66, 16, 24, 2.2},
        {"reduce by 8, alpha", 8, 8, 1, 0, 250, 40, 31, 5, 32, 1.0},
    };
    for (const Case& k : cases)
        for (int32_t number : {kBox, kTriangle, 14, 21}) {
            TestImage src(k.ws, k.hs, k.bits);
            fillPattern(src);
            ScaleParams scale{k.scaleX, k.scaleY}, unscale{1.0 / k.scaleX, 1.0 / k.scaleY};
            ShiftParams shiftX{k.shiftX}, shiftY{k.shiftY}, backX{-k.shiftX}, backY{-k.shiftY};
            const TransformStep forwardSteps[] = {{horizontalShiftStep, &shiftX},
                                                  {verticalShiftStep, &shiftY},
                                                  {scaleStep, &scale},
                                                  {nullptr, nullptr}};
            const TransformStep inverseSteps[] = {{scaleStep, &unscale},
                                                  {verticalShiftStep, &backY},
                                                  {horizontalShiftStep, &backX},
                                                  {nullptr, nullptr}};
            TransformStep step{execStack, const_cast<TransformStep*>(forwardSteps)};
            TransformStep inverse{execStack, const_cast<TransformStep*>(inverseSteps)};
            ASSERT_TRUE(detail::pointMap(inverse).separable) << k.what;
            const EngineRun run{&src, k.wd, k.hd, number, k.gamma, step, inverse};
            const std::vector<unsigned char> searched = run.searched();
            for (int32_t threads : {1, 3})
                EXPECT_EQ(run.at(threads), searched)
                    << k.what << ", filter " << number << ", " << threads << " threads";
        }
}

// Only stacks made of separable steps count as separable.
TEST(AAEngine, SeparableStacksAreThoseOfScalesAndShifts) {
    ScaleParams scale{2, 3};
    ShiftParams shift{1.5};
    ShearParams shear{};
    shear.shearX = 0.1;
    Affine opaque = scaling(2, 3);
    const struct {
        const char* what;
        std::vector<TransformStep> steps;
        bool separable;
    } cases[] = {
        {"scale", {{scaleStep, &scale}}, true},
        {"scale and shifts",
         {{scaleStep, &scale}, {horizontalShiftStep, &shift}, {verticalShiftStep, &shift}},
         true},
        {"scale and shear", {{scaleStep, &scale}, {shearStep, &shear}}, false},
        {"a function of its own", {{affine, &opaque}}, false},
        {"scale and a function of its own", {{scaleStep, &scale}, {affine, &opaque}}, false},
    };
    for (const auto& k : cases) {
        std::vector<TransformStep> stack = k.steps;
        stack.push_back({nullptr, nullptr});
        const TransformStep step{execStack, stack.data()};
        EXPECT_EQ(detail::pointMap(step).separable, k.separable) << k.what;
    }
}

// The threads of a run share the source rows they place against one reference
// row. A reduction whose inverse step is separable in the rows above the
// centre only (below it every column lies a little further right) makes some
// rows fail against whichever reference comes first: every thread count
// writes the bytes of one thread and of the search alone.
struct SplitInverse {
    Affine inverse;
    double shift;  // added to x where y >= 0
};
int32_t splitInverse(double x, double y, double* ox, double* oy, void* p) {
    const auto* s = static_cast<const SplitInverse*>(p);
    affine(x, y, ox, oy, const_cast<Affine*>(&s->inverse));
    if (y >= 0) *ox += s->shift;
    return 1;
}

TEST(AAEngine, ThreadsSharingPlacedRowsWriteTheBytesOfTheSearch) {
    struct Case {
        int32_t interpolator;
        double shift, gamma;
    };
    const Case cases[] = {{kTriangle, 0.0, 1.0}, {kBox, 0.25, 1.0}, {kTriangle, 0.3, 2.2}};
    for (const Case& k : cases) {
        TestImage src(480, 360, 24);
        fillPattern(src);
        Affine forward = scaling(2.0, 2.0);
        SplitInverse inverse{forward.inverse(), k.shift};
        const EngineRun run{
            &src, 240, 180, k.interpolator, k.gamma, {affine, &forward}, {splitInverse, &inverse}};
        const std::vector<unsigned char> searched = run.searched();
        for (int32_t threads : {1, 2, 7})
            EXPECT_EQ(run.at(threads), searched) << "filter " << k.interpolator << ", shift "
                                                 << k.shift << ", " << threads << " threads";
    }
}

}  // namespace
}  // namespace kv
