/*
 * Checks the radial luminance correction, which changes samples by their squared distance from the
 * image centre, and pixelPass, which visits the pixels and calls a function for each colour
 * sample. The correction is compared with values worked by hand and with a replay of its random
 * dither, so the tests depend on the global std::rand state. pixelPass is tested with tiny sample
 * functions that reveal coordinates or mark written samples. Further tests cover region, alpha,
 * progress, cancelling and refusal, with a recorder catching messages and progress calls.
 */
#include "kvfilters/filters/radial_luminance.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kvfilters/core/pixel_layout.h"
#include "support/service_capture.h"
#include "support/test_image.h"

namespace kv {
namespace {

using test::ServiceRecorder;
using test::TestImage;

// With the default mode 0 there is neither a progress display nor an alpha mask.
TransformRequest requestFor(TestImage& source, TestImage& destination, uint32_t mode = 0) {
    return test::toolRequest(&source.record, &destination.record, 0, mode, 0);
}

// The defaults have to be set first, since the luminance fields are written on top of them. Three
// equal values lead to one pass over all colours, different values to one pass per channel.
CorrectPrefs lumPrefs(double red, double green, double blue) {
    CorrectPrefs prefs{};
    setCorrectDefaults(&prefs);
    prefs.luminance = 1;
    prefs.lum_params[0] = red;
    prefs.lum_params[1] = green;
    prefs.lum_params[2] = blue;
    return prefs;
}

int32_t colourSamples(const PixelLayout& layout) {
    return layout.samplesPerPixel - (hasAlpha(layout) ? 1 : 0);
}

// Worked by hand: f = (int)((min(W, H) / 2)^2) (taken as 1 below 1), centre column
// (int)(W / 2 - 0.5), centre row (int)(H / 2 - 0.5); a sample v becomes
// v + L * ((x^2 + y^2) / f - 1/2). All results stay at or below 142, where the
// dither cannot move an 8-bit result.
struct Fixture {
    int32_t width, height;
    // Used for all three channels. With lum 10, pixel (3, 1) of the 4 x 2 image has x = 2 and y =
    // 1, which gives 50 + 10 * (5 - 0.5) = 95.
    double lum;
    std::vector<double> expected;  // row by row, for v = 50
};

// clang-format off
const Fixture kFixtures[] = {
    // 4 x 2: f = 1, x = -1..2, y = 0..1
    {4, 2, 10, {55, 45, 55, 85,
                65, 55, 65, 95}},
    // 3 x 3: f = (int)2.25 = 2, centred
    {3, 3, 20, {60, 50, 60,
                50, 40, 50,
                60, 50, 60}},
    // 1 x 3: f = (int)0.25 = 0, taken as 1; y = -1..1
    {1, 3, 10, {55, 45, 55}},
};
// clang-format on

TEST(RadialLuminance, HandWorkedFixturesForEveryPixelSize) {
    for (const Fixture& fixture : kFixtures) {
        for (int32_t bits : {8, 24, 32, 48, 64, 96, 128}) {
            SCOPED_TRACE(testing::Message()
                         << fixture.width << "x" << fixture.height << " " << bits << " bpp");
            const PixelLayout& layout = *findPixelLayout(bits);
            // 8-bit units scale to 16-bit by 256 and to float by 1/255.
            const double scale = layout.bytesPerSample == 1   ? 1.0
                                 : layout.bytesPerSample == 2 ? 256.0
                                                              : 1.0 / 255;
            TestImage source(fixture.width, fixture.height, bits);
            TestImage destination(fixture.width, fixture.height, bits);
            const int32_t firstColour = hasAlpha(layout) ? 1 : 0;
            for (int32_t j = 0; j < fixture.height; ++j)
                for (int32_t i = 0; i < fixture.width; ++i) {
                    if (hasAlpha(layout)) {
                        // Each pixel gets its own alpha, so an alpha taken from a neighbour is
                        // noticed. The float values are multiples of 1/8 and therefore exact,
                        // which allows the comparison with EXPECT_EQ below.
                        const double alpha =
                            (i + 4 * j + 1) * (layout.bytesPerSample == 4 ? 0.125 : 7);
                        source.setSample(i, j, 0, alpha);
                    }
                    for (int32_t k = 0; k < colourSamples(layout); ++k)
                        source.setSample(i, j, firstColour + k, 50 * scale);
                }
            TransformRequest request = requestFor(source, destination);
            const CorrectPrefs prefs = lumPrefs(fixture.lum, fixture.lum, fixture.lum);
            radialLuminance(&request, &prefs);
            ASSERT_EQ(request.success, 1);
            for (int32_t j = 0; j < fixture.height; ++j)
                for (int32_t i = 0; i < fixture.width; ++i) {
                    const double expected = fixture.expected[j * fixture.width + i] * scale;
                    // The dither scales by 0.9965 to 1.0035. At 8 bits it moves 142 by at most
                    // 0.497, which rounding removes, so the match is exact. Float results may
                    // differ by the full 0.35 percent. For 16 bits 1 is allowed, which leaves no
                    // room for such a dither: at 95 * 256 = 24320 it could reach 85.
                    const double tolerance = layout.bytesPerSample == 1 ? 0.0
                                             : layout.bytesPerSample == 2
                                                 ? 1.0
                                                 : expected * 0.0035 + 1e-6;
                    for (int32_t k = 0; k < colourSamples(layout); ++k)
                        EXPECT_NEAR(destination.sample(i, j, firstColour + k), expected, tolerance)
                            << "pixel " << i << "," << j << " sample " << k;
                    // Alpha must come through bit for bit, neither corrected nor dithered.
                    if (hasAlpha(layout)) {
                        EXPECT_EQ(destination.sample(i, j, 0), source.sample(i, j, 0));
                    }
                }
        }
    }
}

// The three checks look at samples 0, 1 and 2 in turn, so each channel is covered. 80 and 120 lie
// below the limit of 142 and are exact; the corner lies above it and needs a tolerance.
TEST(RadialLuminance, HundredSquareLosesAtCentreAndGainsTowardsCorners) {
    TestImage source(100, 100, 24);
    TestImage destination(100, 100, 24);
    source.fill(100);
    TransformRequest request = requestFor(source, destination);
    const CorrectPrefs prefs = lumPrefs(40, 40, 40);
    radialLuminance(&request, &prefs);
    ASSERT_EQ(request.success, 1);
    // f = 2500. Column 49, row 49 is the centre: loses L/2 = 20.
    EXPECT_EQ(destination.get<uint8_t>(49, 49, 0), 80);
    // Distance 50 (x = 50, y = 0): gains L/2.
    EXPECT_EQ(destination.get<uint8_t>(99, 49, 1), 120);
    // Top left corner, x = y = -49: gains 40 * (4802 / 2500 - 0.5) = 56.832, dithered.
    EXPECT_NEAR(destination.get<uint8_t>(0, 0, 2), 156.832, 1.0);
}

// One row with a column for each 8-bit value. With L = 0 the distance has no effect, so any
// difference comes from the dither.
TEST(RadialLuminance, ZeroCorrectionOnlyDithers) {
    TestImage source(256, 1, 24);
    TestImage destination(256, 1, 24);
    for (int32_t v = 0; v < 256; ++v)
        for (int32_t k = 0; k < 3; ++k) source.set<uint8_t>(v, 0, k, uint8_t(v));
    TransformRequest request = requestFor(source, destination);
    const CorrectPrefs prefs = lumPrefs(0, 0, 0);
    radialLuminance(&request, &prefs);
    ASSERT_EQ(request.success, 1);
    for (int32_t v = 0; v < 256; ++v)
        for (int32_t k = 0; k < 3; ++k) {
            const int32_t out = destination.get<uint8_t>(v, 0, k);
            // 142 * 1.0035 = 142.497 still rounds to 142, but 143 * 1.0035 = 143.5005 rounds to
            // 144. Even at 255 the shift stays below 0.9, so no value moves by more than 1.
            if (v <= 142) {
                EXPECT_EQ(out, v);
            } else {
                EXPECT_NEAR(out, v, 1);
            }
        }
}

TEST(RadialLuminance, DitherDrawsOneRandomValuePerColourSampleInMemoryOrder) {
    // 3 x 2, 32-bit: f = 1, centre column 1, centre row 0; L = 30 gives k = -30, c = 15.
    TestImage source(3, 2, 32);
    TestImage destination(3, 2, 32);
    // Values run from 40 to 91 and differ between neighbouring samples, so reading the wrong
    // sample changes the result.
    for (int32_t j = 0; j < 2; ++j)
        for (int32_t i = 0; i < 3; ++i)
            for (int32_t k = 0; k < 4; ++k)
                source.set<uint8_t>(i, j, k, uint8_t(40 + 9 * i + 30 * j + k));
    const CorrectPrefs prefs = lumPrefs(30, 30, 30);

    // The filter draws from the global std::rand. Seeding right before the call lets the loop
    // below repeat the same sequence.
    std::srand(12345);
    TransformRequest request = requestFor(source, destination);
    radialLuminance(&request, &prefs);
    ASSERT_EQ(request.success, 1);
    // The draw that follows the pass. The replay must arrive at the same value after its own
    // draws, which shows that the filter took neither more nor fewer.
    const int nextAfterPass = std::rand();

    std::srand(12345);
    // The loops must run row, column, sample like the filter, because each draw belongs to the
    // next colour sample in memory.
    for (int32_t j = 0; j < 2; ++j)
        for (int32_t i = 0; i < 3; ++i) {
            const int32_t x = i - 1, y = j;
            EXPECT_EQ(destination.get<uint8_t>(i, j, 0), source.get<uint8_t>(i, j, 0));
            for (int32_t k = 1; k < 4; ++k) {
                // Reduces a draw to 0..32767 whatever RAND_MAX is: the divisor is 1 for 32767 and
                // 65536 for 2147483647. The unsigned addition avoids an int overflow in the second
                // case.
                const unsigned r = unsigned(std::rand()) / ((unsigned(RAND_MAX) + 1u) / 32768u);
                // r = 0 gives the factor 1.0035 and r = 32767 gives 0.9965.
                const double d = 1.0035 - r * 0.007 / 32767;
                // The correction is subtracted before the dither factor is applied. For sample 1
                // of pixel (0, 0), x = -1 and y = 0: 41 - (-30 + 15) = 56, the same as 41 + 30 *
                // (1 - 0.5).
                double v = (source.get<uint8_t>(i, j, k) - ((x * x + y * y) * -30.0 + 15.0)) * d;
                // Clamp first, then round to nearest by adding 0.5 and truncating.
                v = v < 0 ? 0 : v > 255 ? 255 : int(v + 0.5);
                EXPECT_EQ(destination.get<uint8_t>(i, j, k), v) << i << "," << j << "," << k;
            }
        }
    EXPECT_EQ(std::rand(), nextAfterPass);  // exactly 18 draws, none for alpha

    // The same seed reproduces the result.
    TestImage again(3, 2, 32);
    // The replay has used up the sequence, so the generator is seeded again for the second run.
    std::srand(12345);
    request = requestFor(source, again);
    radialLuminance(&request, &prefs);
    EXPECT_EQ(std::memcmp(*again.record.data, *destination.record.data, 24), 0);
}

TEST(RadialLuminance, DifferentValuesRunOnePassPerChannelWithItsCaption) {
    struct Case {
        int32_t dataFormat;
        double lum[3];
        std::vector<std::string> captions;
    };
    // The captions depend on dataFormat only when the values differ. The third value is 0, yet its
    // channel still gets a pass and a caption.
    const Case cases[] = {
        {0, {10, 20, 0}, {"Red Channel", "Green Channel", "Blue Channel"}},
        {1, {10, 20, 0}, {"Lightness", "Color A", "Color B"}},
        {0, {10, 10, 10}, {"Image Conversion"}},
        {1, {10, 10, 10}, {"Image Conversion"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.captions[0]);
        TestImage source(4, 2, 32);
        TestImage destination(4, 2, 32);
        source.fill(50);
        source.record.dataFormat = c.dataFormat;
        // Row 1 gets alpha values of 200 to 203 while row 0 keeps 50, so the check shows that
        // alpha survives several passes.
        for (int32_t i = 0; i < 4; ++i) source.set<uint8_t>(i, 1, 0, uint8_t(200 + i));
        ServiceRecorder recorder;
        TransformRequest request = requestFor(source, destination, kModeShowProgress);
        const CorrectPrefs prefs = lumPrefs(c.lum[0], c.lum[1], c.lum[2]);
        radialLuminance(&request, &prefs);
        ASSERT_EQ(request.success, 1);
        EXPECT_EQ(recorder.texts(0), c.captions);
        // The closing command 2 comes once for each pass, not once for the whole correction.
        EXPECT_EQ(recorder.texts(2).size(), c.captions.size());
        // By hand on the 4 x 2 fixture: a sample gains L * (x^2 + y^2) - L / 2.
        const int32_t r2[2][4] = {{1, 0, 1, 4}, {2, 1, 2, 5}};
        for (int32_t j = 0; j < 2; ++j)
            for (int32_t i = 0; i < 4; ++i) {
                EXPECT_EQ(destination.get<uint8_t>(i, j, 0), source.get<uint8_t>(i, j, 0));
                // Each channel must carry its own correction after all passes, so a later pass may
                // not overwrite an earlier one. The largest result is 50 + 20 * 5 - 10 = 140,
                // still low enough for the dither to have no effect.
                for (int32_t k = 0; k < 3; ++k)
                    EXPECT_EQ(destination.get<uint8_t>(i, j, k + 1),
                              50 + c.lum[k] * r2[j][i] - c.lum[k] / 2);
            }
    }
}

// Encodes the centred coordinates handed to the sample function.
uint8_t encodeXY(uint8_t, int32_t x, int32_t y, const void*) {
    // x goes into the upper four bits and y into the lower four. Adding 8 keeps them non-negative,
    // so each may run from -8 to 7: x = -1, y = 0 gives 7 * 16 + 8 = 120.
    return uint8_t((x + 8) * 16 + (y + 8));
}
// Returns the sample as it is, so what differs in the destination was done by the pass itself.
uint8_t identity8(uint8_t v, int32_t, int32_t, const void*) {
    return v;
}
// Ignores the source value, so a sample of 200 shows where the function was applied.
uint8_t constant200(uint8_t, int32_t, int32_t, const void*) {
    return 200;
}

TEST(PixelPass, CentreIsTruncatedHalfSizeMinusHalf) {
    struct Case {
        int32_t width, height, centreColumn, centreRow;
    };
    // Even sizes put the centre on the lower of the two middle pixels: 4 gives (int)1.5 = 1 and 6
    // gives (int)2.5 = 2. Odd sizes hit the middle, and a size of 1 gives 0.
    const Case cases[] = {{4, 2, 1, 0}, {5, 3, 2, 1}, {6, 5, 2, 2}, {1, 1, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        TestImage source(c.width, c.height, 8);
        TestImage destination(c.width, c.height, 8);
        TransformRequest request = requestFor(source, destination);
        // The images are 8-bit, so the 16-bit and float functions may be null. Channel 0 selects
        // all colour samples.
        pixelPass(&request, encodeXY, nullptr, nullptr, nullptr, 0);
        ASSERT_EQ(request.success, 1);
        for (int32_t j = 0; j < c.height; ++j)
            for (int32_t i = 0; i < c.width; ++i)
                EXPECT_EQ(destination.get<uint8_t>(i, j, 0),
                          (i - c.centreColumn + 8) * 16 + (j - c.centreRow + 8));
    }
}

TEST(PixelPass, OneChannelKeepsTheOtherDestinationSamplesAndTakesSourceAlpha) {
    TestImage source(2, 2, 32);
    TestImage destination(2, 2, 32);
    for (int32_t j = 0; j < 2; ++j)
        for (int32_t i = 0; i < 2; ++i) source.set<uint8_t>(i, j, 0, uint8_t(10 + i + 2 * j));
    destination.fill(77);
    TransformRequest request = requestFor(source, destination);
    // Channels count from 1. With alpha at sample 0, channel 2 of a 32-bit pixel is sample 2,
    // while samples 1 and 3 must keep their 77.
    pixelPass(&request, constant200, nullptr, nullptr, nullptr, 2);
    ASSERT_EQ(request.success, 1);
    for (int32_t j = 0; j < 2; ++j)
        for (int32_t i = 0; i < 2; ++i) {
            EXPECT_EQ(destination.get<uint8_t>(i, j, 0), 10 + i + 2 * j);
            EXPECT_EQ(destination.get<uint8_t>(i, j, 1), 77);
            EXPECT_EQ(destination.get<uint8_t>(i, j, 2), 200);
            EXPECT_EQ(destination.get<uint8_t>(i, j, 3), 77);
        }
}

TEST(PixelPass, AlphaMaskClearsPixelsWithTransparentSource) {
    for (int32_t bits : {32, 64, 128}) {
        SCOPED_TRACE(bits);
        const PixelLayout& layout = *findPixelLayout(bits);
        const double fullScale = layout.bytesPerSample == 1   ? 255
                                 : layout.bytesPerSample == 2 ? 65535
                                                              : 1.0;
        // The alpha of pixel 0 is not set below; the test relies on a new image holding zeros.
        TestImage source(2, 1, bits);
        for (int32_t k = 1; k < 4; ++k) {
            source.setSample(0, 0, k, 0.4 * fullScale);
            source.setSample(1, 0, k, 0.4 * fullScale);
        }
        source.setSample(1, 0, 0, 0.5 * fullScale);  // pixel 0 is transparent
        const std::vector<unsigned char> zero(size_t(layout.bytesPerPixel), 0);
        // The run without the mask is the counterpart: pixel 0 is transparent there as well, but
        // its colours are kept.
        for (uint32_t mode : {kModeAlphaMask, 0u}) {
            TestImage destination(2, 1, bits);
            destination.fill(0xEE);
            TransformRequest request = requestFor(source, destination, mode);
            const CorrectPrefs prefs = lumPrefs(0, 0, 0);
            radialLuminance(&request, &prefs);
            ASSERT_EQ(request.success, 1);
            // The whole pixel, colours included, has to be zero exactly when the mask is on.
            EXPECT_EQ(std::memcmp(destination.pixel(0, 0), zero.data(), zero.size()) == 0,
                      mode == kModeAlphaMask);
            EXPECT_EQ(destination.sample(1, 0, 0), source.sample(1, 0, 0));
            // Half alpha is enough to keep pixel 1, and its colours are not scaled by it. The
            // tolerance covers the dither and, at 8 bits, one step: 0.004 * 255 = 1.02.
            EXPECT_NEAR(destination.sample(1, 0, 2), source.sample(1, 0, 2), 0.004 * fullScale);
        }
    }
}

// The destination is one column and one row larger than the source. Those extra pixels must be
// cleared, not left at 0xEE.
TEST(PixelPass, PixelsOutsideTheSourceBecomeZero) {
    TestImage source(2, 2, 24);
    TestImage destination(3, 3, 24);
    source.fill(90);
    destination.fill(0xEE);
    TransformRequest request = requestFor(source, destination);
    pixelPass(&request, identity8, nullptr, nullptr, nullptr, 0);
    ASSERT_EQ(request.success, 1);
    for (int32_t j = 0; j < 3; ++j)
        for (int32_t i = 0; i < 3; ++i)
            for (int32_t k = 0; k < 3; ++k)
                EXPECT_EQ(destination.get<uint8_t>(i, j, k), i < 2 && j < 2 ? 90 : 0);
}

TEST(PixelPass, SelectionIsTheRegionAndTheBlockHoldsItOnly) {
    TestImage source(4, 4, 8);
    // The destination record is 4 x 4, its block the 2 x 2 region at (1, 1).
    TestImage destination(2, 2, 8);
    // Changed after construction, so the record describes a 4 x 4 image while the block still
    // holds 2 x 2 pixels. Writing at image coordinates instead of region coordinates would leave
    // the block.
    destination.record.width = 4;
    destination.record.height = 4;
    // The order is top, bottom, left, right with exclusive ends: rows 1 to 2 and columns 1 to 2.
    // Block column i is image column i + 1, and with the centre at 1 the function receives x = i.
    destination.record.selection = PixelRect{1, 3, 1, 3};
    TransformRequest request = requestFor(source, destination);
    pixelPass(&request, encodeXY, nullptr, nullptr, nullptr, 0);
    ASSERT_EQ(request.success, 1);
    // Centre column and row of the 4 x 4 destination: 1.
    for (int32_t j = 0; j < 2; ++j)
        for (int32_t i = 0; i < 2; ++i)
            EXPECT_EQ(destination.get<uint8_t>(i, j, 0), (i + 8) * 16 + (j + 8));

    // Rows but no columns: nothing is written and the pass succeeds.
    destination.fill(0xEE);
    // These rows lie beyond the image, but without columns there is no pixel to process, so this
    // is not an error.
    destination.record.selection = PixelRect{10, 20, 0, 0};
    request = requestFor(source, destination);
    pixelPass(&request, encodeXY, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(request.success, 1);
    EXPECT_EQ(destination.get<uint8_t>(0, 0, 0), 0xEE);
}

TEST(PixelPass, ProgressEveryFiftiethOfTheRowsAndCancel) {
    struct Case {
        int32_t height;
        uint32_t mode;
        // Command 1 with the display on, command 3 with it off.
        int32_t reportCommand;
        size_t reports;
        std::string first, last;
    };
    // The text is the row as a truncated percentage: row 29 of 30 gives 96. With 149 rows the step
    // is rounded up to 3, and rows 2, 5 and so on to 146 make 49 reports, the last being 146 * 100
    // / 149 = 97.
    const Case cases[] = {
        {100, kModeShowProgress, 1, 50, "1", "99"},  // every 2 rows
        {100, 0, 3, 50, "1", "99"},
        {30, kModeShowProgress, 1, 30, "0", "96"},   // every row
        {149, kModeShowProgress, 1, 49, "1", "97"},  // every 3 rows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.height << " rows, mode " << c.mode);
        TestImage source(2, c.height, 24);
        TestImage destination(2, c.height, 24);
        ServiceRecorder recorder;
        TransformRequest request = requestFor(source, destination, c.mode);
        pixelPass(&request, identity8, nullptr, nullptr, nullptr, 0);
        ASSERT_EQ(request.success, 1);
        const auto reports = recorder.texts(c.reportCommand);
        ASSERT_EQ(reports.size(), c.reports);
        EXPECT_EQ(reports.front(), c.first);
        EXPECT_EQ(reports.back(), c.last);
        const bool display = c.mode == kModeShowProgress;
        // The caption of command 0 appears only with the display on, although reports arrive in
        // both modes.
        EXPECT_EQ(recorder.texts(0), display ? std::vector<std::string>{"Image Conversion"}
                                             : std::vector<std::string>{});
        EXPECT_EQ(recorder.texts(2).size(), display ? 1u : 0u);
    }

    // Cancel at the first report (before row 1): row 0 is written, the rest not.
    TestImage source(2, 100, 24);
    TestImage destination(2, 100, 24);
    source.fill(60);
    destination.fill(0xEE);
    ServiceRecorder recorder;
    recorder.cancelAt = 1;
    TransformRequest request = requestFor(source, destination, kModeShowProgress);
    pixelPass(&request, identity8, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(request.success, 0);
    // This is the last sample of row 0, so the row was finished before the cancel. The next check
    // takes the first sample of row 1.
    EXPECT_EQ(destination.get<uint8_t>(1, 0, 2), 60);
    EXPECT_EQ(destination.get<uint8_t>(0, 1, 0), 0xEE);
    // A cancelled pass sends neither the closing command nor a message; success = 0 is the only
    // sign of it.
    EXPECT_TRUE(recorder.texts(2).empty());
    EXPECT_TRUE(recorder.messages.empty());
}

TEST(PixelPass, RefusesWhatItCannotHandle) {
    struct Case {
        const char* name;
        int32_t sourceBits, destinationBits, channel;
        bool withFloatFunction;
        int64_t shortenDestinationBy;
        std::string message;
    };
    // A missing float function counts as an unsupported pixel size, not as a parameter error. Grey
    // has a single colour sample and 24-bit has three, so channels 2 and 4 do not exist there.
    const Case cases[] = {
        {"16 bpp", 16, 16, 0, true, 0, "Unsupported Pixel Size: 16"},
        {"no float function", 96, 96, 0, false, 0, "Unsupported Pixel Size: 96"},
        {"pixel sizes differ", 24, 32, 0, true, 0, "Parameter Error"},
        {"channel 2 of grey", 8, 8, 2, true, 0, "Parameter Error"},
        {"channel 4", 24, 24, 4, true, 0, "Parameter Error"},
        {"block too small", 24, 24, 0, true, 1, "Parameter Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestImage source(4, 4, c.sourceBits);
        TestImage destination(4, 4, c.destinationBits);
        destination.record.dataSize -= c.shortenDestinationBy;
        destination.fill(0xEE);
        ServiceRecorder recorder;
        TransformRequest request = requestFor(source, destination);
        pixelPass(&request, luminance8, luminance16, c.withFloatFunction ? luminanceFloat : nullptr,
                  nullptr, c.channel);
        EXPECT_EQ(request.success, 0);
        EXPECT_EQ(recorder.messages, std::vector<std::string>{c.message});
        // The refusal has to come before the first pixel is written.
        EXPECT_EQ(destination.get<uint8_t>(0, 0, 0), 0xEE);
    }

    // The luminance correction reports the same for its source.
    TestImage source(4, 4, 24);
    // Only the source record changes, so the two pixel sizes differ as well. The expected message
    // names the size 16, so the supported sizes must be checked before the comparison with the
    // destination.
    source.record.bitsPerPixel = 16;
    TestImage destination(4, 4, 24);
    ServiceRecorder recorder;
    TransformRequest request = requestFor(source, destination);
    // Three different values ask for three passes, yet a single message is expected: the
    // correction must not go on to the next channel after a refusal.
    const CorrectPrefs prefs = lumPrefs(1, 2, 3);
    radialLuminance(&request, &prefs);
    EXPECT_EQ(request.success, 0);
    EXPECT_EQ(recorder.messages, std::vector<std::string>{"Unsupported Pixel Size: 16"});
}

}  // namespace
}  // namespace kv
