// The Fourier filter: its channel loaders and store, the kernel, the window
// and the smoothing worked by hand; the three modes against models computed
// here (direct circular convolution, cosines through the resize); deblurring a
// known blur; captions, percentages, messages and what every way out releases.
#include "kvfilters/filters/fourier_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "kvfilters/io/psd.h"
#include "kvfilters/core/services.h"
#include "kvfilters/engine/gamma.h"
#include "support/service_capture.h"
#include "support/test_env.h"
#include "support/test_image.h"

namespace kv {
namespace {

using test::ServiceRecorder;
using test::TestImage;

// The struct is zeroed as a whole first, so any field that setCorrectDefaults leaves alone is 0
// and not stack garbage. The mode goes in last because the defaults must not overwrite it.
CorrectPrefs fourierPrefs(int32_t mode) {
    CorrectPrefs c;
    std::memset(&c, 0, sizeof c);
    setCorrectDefaults(&c);
    c.fourier = 1;
    c.fourier_mode = mode;
    return c;
}

// The request holds pointers to the two records, so both images must outlive it. With the default
// gamma of 1.0 a sample s decodes to (s / top) ^ 1 * top = s, which lets most tests compare with
// plain sample arithmetic.
TransformRequest requestFor(TestImage& source, TestImage& destination, double gamma = 1.0) {
    TransformRequest r = test::toolRequest(&source.record, &destination.record, 0, 0, 1);
    r.gamma = gamma;
    return r;
}

// Sample 0 of a pixel is alpha where there is one, and the colours follow at 1 to 3. The result
// also serves as a yes/no test for alpha further down.
int32_t firstColour(const TestImage& image) {
    return hasAlpha(*image.layout()) ? 1 : 0;
}

// Colour sample c of (x, y).
double colour(const TestImage& image, int32_t x, int32_t y, int32_t c) {
    return image.sample(x, y, firstColour(image) + c);
}

void setColour(TestImage& image, int32_t x, int32_t y, int32_t c, double v) {
    image.setSample(x, y, firstColour(image) + c, v);
}

// A smooth picture with some detail, every channel different, in 8-bit units
// (times 257 for 16-bit images); alpha follows its own pattern.
double pictureValue(int32_t x, int32_t y, int32_t c) {
    // The value stays within 128 +- 85, so 43 to 213, and 213 * 257 = 54741 still fits 16 bits:
    // nothing is clipped. The integer divisions make blocks of 4 x 3 pixels whose brightness jumps
    // by 50 at their edges. The peak also lies between a third of the level count and the level
    // count, the range in which storeChannel does not rescale.
    return 128 + 60 * std::sin(0.21 * x + 0.5 * c) * std::cos(0.17 * y - 0.3 * c) +
           25 * ((x / 4 + y / 3 + c) % 2 == 0 ? 1 : -1);
}

void fillPicture(TestImage& image) {
    const double unit = image.layout()->bytesPerSample == 2 ? 257.0 : 1.0;
    for (int32_t y = 0; y < image.record.height; ++y)
        for (int32_t x = 0; x < image.record.width; ++x) {
            for (int32_t c = 0; c < 3; ++c)
                setColour(image, x, y, c, std::floor(pictureValue(x, y, c) * unit));
            // Alpha takes the values 0, 50, 100, 150 and 200 (times unit), changing from pixel to
            // pixel, so an alpha sample copied from a neighbouring column or row shows up.
            if (firstColour(image)) image.setSample(x, y, 0, ((x * 7 + y * 3) % 5) * 50 * unit);
        }
}

// A point spread image of size x size whose sample c at (i, j) is kernel(i, j).
void fillKernel(TestImage& psf, const std::function<double(int32_t, int32_t)>& kernel) {
    for (int32_t j = 0; j < psf.record.height; ++j)
        for (int32_t i = 0; i < psf.record.width; ++i)
            for (int32_t c = 0; c < 3; ++c) setColour(psf, i, j, c, kernel(i, j));
}

// Circular convolution of colour channel c of image with the kernel of psf
// that psfArray(+1) builds (its outer ring left out, the rest normalised), at
// (x, y), in the image's sample units.
double convolvedAt(const TestImage& image, const TestImage& psf, int32_t c, int32_t x, int32_t y) {
    const int32_t W = image.record.width, H = image.record.height;
    // Half the extent that enters, limited by the image. A kernel 7 wide gives h = 3 and the loop
    // below runs from -2 to 2, that is, columns 1 to 5 of 0 to 6.
    const int32_t h = std::min(W, psf.record.width) / 2, v = std::min(H, psf.record.height) / 2;
    const int32_t cx = psf.record.width / 2, cy = psf.record.height / 2;
    double sum = 0, weight = 0;
    for (int32_t j = -v + 1; j < v; ++j)
        for (int32_t i = -h + 1; i < h; ++i) {
            const double k = colour(psf, cx + i, cy + j, c);
            // In C++ the remainder of a negative number is negative, hence the second step: x = 0,
            // i = 2, W = 30 gives -2, then 28, the column that wraps in from the right edge.
            const int32_t sx = ((x - i) % W + W) % W, sy = ((y - j) % H + H) % H;
            sum += k * colour(image, sx, sy, c);
            weight += k;
        }
    // Dividing by the weight makes the kernel's own scale irrelevant. The inner part must not add
    // up to 0, which holds for the kernels passed here.
    return sum / weight;
}

struct Outcome {
    int32_t success;
    std::vector<std::string> messages;
    std::vector<std::pair<int32_t, std::string>> progress;
    std::string err;
};

// The recorder has to exist before the call and stay alive through it, since it collects the
// messages and progress reports. Stderr is captured for the same span, and the capture must be
// ended before another run starts. A cancelAt of 1 or more names the report that is answered with
// a cancel; -1 lets the call run to its end.
Outcome run(const std::function<void()>& call, int cancelAt = -1) {
    ServiceRecorder services;
    services.cancelAt = cancelAt;
    testing::internal::CaptureStderr();
    call();
    Outcome o;
    o.err = testing::internal::GetCapturedStderr();
    o.messages = services.messages;
    o.progress = services.progress;
    return o;
}

// Alpha is left out. Both images need the same size, because b is read at the coordinates of a,
// and the border must leave at least one pixel or the mean is 0 / 0.
double rmsDifference(const TestImage& a, const TestImage& b, int32_t border = 0) {
    double sum = 0;
    int64_t count = 0;
    for (int32_t y = border; y < a.record.height - border; ++y)
        for (int32_t x = border; x < a.record.width - border; ++x)
            for (int32_t c = 0; c < 3; ++c) {
                const double d = colour(a, x, y, c) - colour(b, x, y, c);
                sum += d * d;
                ++count;
            }
    return std::sqrt(sum / double(count));
}

// ---------------------------------------------------------------------------
// Channels in and out.

TEST(FourierChannels, LoadReadsTheColourSampleThroughTheGammaTable) {
    for (const int32_t bits : {24, 32, 48, 64}) {
        SCOPED_TRACE(bits);
        TestImage image(3, 2, bits);
        fillPicture(image);
        // Prefilled with -1, a value the loader cannot produce here, so an entry that it skips is
        // noticed.
        std::vector<double> re(6, -1), im(6, -1);
        GammaTables tables;
        // The tables go in empty and come back filled: the loader sets them up on its own for the
        // gamma and sample size it meets.
        ASSERT_EQ(loadChannel(&image.record, re.data(), im.data(), 2, 2.2, &tables), 0);
        EXPECT_FALSE(tables.empty());
        const double top = image.layout()->bytesPerSample == 2 ? 65535 : 255;
        for (int32_t y = 0; y < 2; ++y)
            for (int32_t x = 0; x < 3; ++x) {
                const double s = colour(image, x, y, 2);
                // The decoded value keeps the scale of the samples instead of 0 to 1. An 8-bit
                // sample of 128 at gamma 2.2 becomes (128 / 255) ^ 2.2 * 255, about 56.0. The
                // tolerance is relative to the full range, so it suits both sample sizes.
                EXPECT_NEAR(re[y * 3 + x], std::pow(s / top, 2.2) * top, 1e-9 * top);
                EXPECT_EQ(im[y * 3 + x], 0.0);
            }
    }
}

TEST(FourierChannels, DifferenceIsRawSamples) {
    TestImage s(2, 2, 32), n(2, 2, 32);
    fillPicture(s);
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 2; ++x) setColour(n, x, y, 1, 10 * x + 100 * y);
    // The imaginary part starts at 5 to prove that the loader clears it. The real part may well be
    // negative, as it is a signed difference and no gamma table takes part.
    std::vector<double> re(4), im(4, 5);
    loadDifference(&s.record, &n.record, re.data(), im.data(), 1);
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 2; ++x) {
            EXPECT_EQ(re[y * 2 + x], colour(s, x, y, 1) - (10 * x + 100 * y));
            EXPECT_EQ(im[y * 2 + x], 0.0);
        }
}

TEST(FourierChannels, StoreScalesByTheLargestValue) {
    // The largest value of the channel decides. Above the level count, or above 0 but below a
    // third of it, the whole channel is scaled until that value lands on the level count; in
    // between it stays as it is. For 16 bits the lower limit is 65536 / 3 = 21845.3, so 20000 is
    // scaled by 3.2768 and 30000 is kept. Values below 0 end as 0 and the level count itself is
    // clipped to the highest sample.
    struct Case {
        int32_t bits;
        std::vector<double> values;    // the channel, 4 x 1
        std::vector<double> expected;  // samples after gamma 1.0
    };
    // clang-format off
    const Case cases[] = {
        // largest 200: no scaling (rounded to the nearest sample)
        {24, {200, 100, 50.4, -3},      {200, 100, 50, 0}},
        // largest 400: x 256/400 = 0.64; 400 -> 256 -> full scale
        {24, {400, 200, 100, 25},       {255, 128, 64, 16}},
        // largest 50: x 256/50 = 5.12
        {24, {50, 25, 10, 0},           {255, 128, 51, 0}},
        // 256/3 = 85.33: 86 stays, 85 is scaled
        {24, {86, 43, 0, 0},            {86, 43, 0, 0}},
        {24, {85, 0, 0, 0},             {255, 0, 0, 0}},
        // nothing above 0: no scaling, all 0
        {24, {0, -5, 0, -1},            {0, 0, 0, 0}},
        // 16 bits: the level count 65536 in place of 256
        {48, {131072, 65536, 1000, 0},  {65535, 32768, 500, 0}},
        {48, {20000, 10000, 0, 0},      {65535, 32768, 0, 0}},
        {48, {30000, 300, 0, 0},        {30000, 300, 0, 0}},
    };
    // clang-format on
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::PrintToString(k.values));
        TestImage d(4, 1, k.bits);
        // A known byte pattern in the destination lets the check below see that only the requested
        // channel was written.
        d.fill(0x11);
        // A new set for each case, because storeChannel releases the tables it is given, as the
        // two checks after the call confirm.
        auto tables = setupGamma(1.0, d.layout()->bytesPerSample);
        ASSERT_TRUE(tables.has_value());
        storeChannel(&d.record, k.values.data(), 0, &*tables);
        EXPECT_TRUE(tables->empty());  // released
        EXPECT_EQ(liveGammaTables(), 0);
        for (int32_t x = 0; x < 4; ++x) {
            EXPECT_EQ(colour(d, x, 0, 0), k.expected[x]) << x;
            // the other channels stay
            EXPECT_EQ(colour(d, x, 0, 1), d.layout()->bytesPerSample == 2 ? 0x1111 : 0x11);
        }
    }
}

TEST(FourierKernel, CentralPartMirroredAndNormalised) {
    // P 5 x 5 with sample c at (i, j) = 1 + i + 5 j + c; W x H = 8 x 6:
    // h = v = 2, centre (2, 2), entries for -1 <= x, y <= 1.
    TestImage psf(5, 5, 24);
    // Every sample has its own value, so a shifted, transposed or wrongly mirrored kernel cannot
    // pass by chance. Adding c also tells the channels apart.
    for (int32_t j = 0; j < 5; ++j)
        for (int32_t i = 0; i < 5; ++i)
            for (int32_t c = 0; c < 3; ++c) setColour(psf, i, j, c, 1 + i + 5 * j + c);
    for (const int32_t direction : {1, -1}) {
        SCOPED_TRACE(direction);
        // The arrays have the image's 8 x 6 entries, not the kernel's. The 9 in each must be
        // overwritten everywhere, with 0 where the kernel does not reach.
        std::vector<double> re(48, 9), im(48, 9);
        ASSERT_EQ(psfArray(8, 6, &psf.record, re.data(), im.data(), 1, direction), 0);
        // For channel 1 the centre value is 1 + 2 + 10 + 1 = 14, and the nine values average to
        // it, so the sum is 126.
        double sum = 0;  // of the central 3 x 3 of channel 1
        for (int32_t j = 1; j <= 3; ++j)
            for (int32_t i = 1; i <= 3; ++i) sum += 1 + i + 5 * j + 1;
        for (int32_t y = 0; y < 6; ++y)
            for (int32_t x = 0; x < 8; ++x) {
                // The kernel's centre sits at entry (0, 0) and negative offsets wrap to the far
                // end: column 7 of 8 stands for dx = -1. This layout keeps the convolved image
                // from being shifted.
                const int32_t dx = x < 4 ? x : x - 8, dy = y < 3 ? y : y - 6;
                double expected = 0;
                if (std::abs(dx) <= 1 && std::abs(dy) <= 1) {
                    // Direction -1 reads the kernel turned by 180 degrees about its centre. Entry
                    // (1, 0) is 15 / 126 with +1 (column 3) and 13 / 126 with -1 (column 1).
                    const int32_t i = 2 + direction * dx, j = 2 + direction * dy;
                    expected = (1 + i + 5 * j + 1) / sum;
                }
                EXPECT_DOUBLE_EQ(re[y * 8 + x], expected) << x << "," << y;
                EXPECT_EQ(im[y * 8 + x], 0.0);
            }
    }
}

TEST(FourierKernel, LargerThanTheImageOnlyItsCentreEnters) {
    // 9 x 9 on a 4 x 4 array: h = v = 2, so the 3 x 3 around (4, 4).
    TestImage psf(9, 9, 48);
    fillKernel(psf, [](int32_t i, int32_t j) { return (i == 4 && j == 4) ? 3000 : 1000 + i; });
    std::vector<double> re(16), im(16);
    ASSERT_EQ(psfArray(4, 4, &psf.record, re.data(), im.data(), 0, 1), 0);
    // Columns 3 and 5 count three times each, column 4 twice beside the bright centre: 3000 + 3009
    // + 3015 + 2008 = 11032.
    const double sum = 3000 + 3 * 1003 + 3 * 1005 + 2 * 1004;
    EXPECT_DOUBLE_EQ(re[0], 3000 / sum);
    EXPECT_DOUBLE_EQ(re[1], 1005 / sum);          // x = +1: column 5
    EXPECT_DOUBLE_EQ(re[3], 1003 / sum);          // x = -1 wraps to the row's end
    EXPECT_DOUBLE_EQ(re[3 * 4 + 3], 1003 / sum);  // (-1, -1)
    // Offset 2 equals h and v, where the kernel's entries already end, so these stay 0 although
    // the point spread image has bright pixels there.
    EXPECT_EQ(re[2], 0.0);
    EXPECT_EQ(re[2 * 4], 0.0);
}

TEST(FourierKernel, NothingInsideTheBorderIsRefused) {
    // For 1 x 1 the half extents are 0 and no pixel enters, however bright it is. For 3 x 3 only
    // the middle pixel enters, so the bright ring around it does not help.
    TestImage single(1, 1, 24);
    single.fill(255);
    TestImage ring(3, 3, 24);
    ring.fill(200);
    setColour(ring, 1, 1, 0, 0);
    std::vector<double> re(16), im(16);
    EXPECT_EQ(psfArray(4, 4, &single.record, re.data(), im.data(), 0, 1), -1);
    EXPECT_EQ(psfArray(4, 4, &ring.record, re.data(), im.data(), 0, 1), -1);
    // Channel 1 still has 200 in the middle. The sum is judged for each channel by itself, and one
    // dark channel does not spoil the others.
    EXPECT_EQ(psfArray(4, 4, &ring.record, re.data(), im.data(), 1, 1), 0);
}

TEST(FourierWindow, FadesTheEdgesTowardsMidGrey) {
    std::vector<double> re(100 * 100, 200.0);
    // The fourth argument, a, sets the width of the fade: a pixel keeps exp(-a / d) of its
    // deviation from mid grey, d being the distance to the nearest edge. At d = 0 nothing is kept,
    // which gives the 127 along all four sides.
    windowFunction(re.data(), 100, 100, 10.0);
    for (int32_t k = 0; k < 100; ++k) {
        EXPECT_EQ(re[k], 127);             // top row
        EXPECT_EQ(re[99 * 100 + k], 127);  // bottom row
        EXPECT_EQ(re[k * 100], 127);       // left column
        EXPECT_EQ(re[k * 100 + 99], 127);  // right column
    }
    // 10 pixels from the edges: exp(-1) of the deviation stays.
    const double at10 = std::floor(73 * std::exp(-1.0) + 127 + 0.5);
    // The deviation is 200 - 127 = 73, of which 26.9 remains, giving 154. The other coordinate is
    // 50 in these checks, so the nearer edge alone sets the result.
    EXPECT_EQ(re[50 * 100 + 10], at10);
    EXPECT_EQ(re[10 * 100 + 50], at10);
    EXPECT_EQ(re[50 * 100 + 89], at10);  // dx = 100 - 89 - 1 = 10
    // At (50, 50) the nearest edge is 100 - 50 - 1 = 49 pixels away. The factor is 0.815 and the
    // result 187, so with this a even the middle does not get its 200 back.
    EXPECT_EQ(re[50 * 100 + 50], std::floor(73 * std::exp(-10.0 / 49) + 127 + 0.5));

    std::vector<double> wide = {0, 70000, 30000, 65535, 40000, 1e6};  // 3 x 2, all on the border
    // The last argument is the highest sample value, from which the mid grey follows: 32767 here,
    // 127 for the default used above.
    windowFunction(wide.data(), 3, 2, 1.0, 65535.0);
    for (double v : wide) EXPECT_EQ(v, 32767);
    std::vector<double> clamp(5 * 5, 300.0);
    windowFunction(clamp.data(), 5, 5, 0.0);  // a = 0: factors 1 inside
    // With a factor of 1 the 300 would pass unchanged, so this shows the limit at the highest
    // sample. The border is mid grey even for a = 0.
    EXPECT_EQ(clamp[12], 255);
    EXPECT_EQ(clamp[0], 127);
}

TEST(FourierSmooth, WeightedNeighbourhoodInsideTheBorder) {
    for (const int32_t bits : {24, 32, 48, 64}) {
        SCOPED_TRACE(bits);
        TestImage s(4, 3, bits), out(4, 3, bits);
        fillPicture(s);
        // A pattern unlike the picture, so border pixels and alpha that were not copied from the
        // source would be noticed.
        out.fill(0x5A);
        smoothImage(&out.record, &s.record);
        const double top = s.layout()->bytesPerSample == 2 ? 65535 : 255;
        // The weights add up to 4 * 0.1 + 4 * 0.3 + 1.0 = 2.6, the divisor below, so an even area
        // keeps its brightness.
        const double w[3][3] = {{0.1, 0.3, 0.1}, {0.3, 1.0, 0.3}, {0.1, 0.3, 0.1}};
        for (int32_t y = 0; y < 3; ++y)
            for (int32_t x = 0; x < 4; ++x) {
                if (firstColour(s)) {
                    EXPECT_EQ(out.sample(x, y, 0), s.sample(x, y, 0));
                }
                for (int32_t c = 0; c < 3; ++c) {
                    double expected = colour(s, x, y, c);
                    // Only pixels with all eight neighbours are smoothed, in a 4 x 3 image just
                    // (1, 1) and (2, 1). The others must equal the source.
                    if (x > 0 && x < 3 && y == 1) {
                        double sum = 0;
                        for (int32_t j = -1; j <= 1; ++j)
                            for (int32_t i = -1; i <= 1; ++i)
                                sum += w[j + 1][i + 1] * colour(s, x + i, y + j, c);
                        expected = std::min(top, std::floor(sum / 2.6 + 0.5));
                    }
                    EXPECT_EQ(colour(out, x, y, c), expected) << x << "," << y << " c" << c;
                }
            }
    }
}

// ---------------------------------------------------------------------------
// Convolution.

TEST(FourierConvolution, SingleBrightPixelKeepsTheImage) {
    for (const int32_t bits : {24, 32, 48, 64}) {
        SCOPED_TRACE(bits);
        TestImage s(24, 18, bits), d(24, 18, bits);
        fillPicture(s);
        TestImage psf(5, 5, 24);
        // A single pixel in the centre is normalised to 1 at entry (0, 0), and its transform is 1
        // at every frequency. Whatever changes would therefore come from loading, transforming or
        // storing.
        fillKernel(psf, [](int32_t i, int32_t j) { return i == 2 && j == 2 ? 255 : 0; });
        TransformRequest r = requestFor(s, d);
        const Outcome o = run([&] { convolutionFilter(&r, &psf.record); });
        EXPECT_EQ(r.success, 1);
        EXPECT_TRUE(o.messages.empty());
        // Comparing the bytes covers alpha as well as the colours.
        EXPECT_EQ(std::memcmp(d.bytes(), s.bytes(), size_t(s.record.dataSize)), 0);
    }
}

TEST(FourierConvolution, WithGammaTheRoundTripStaysWithinOneLevel) {
    TestImage s(20, 16, 24), d(20, 16, 24);
    fillPicture(s);
    TestImage psf(3, 3, 24);
    // Of a 3 x 3 kernel only the centre enters, so this is again a convolution that changes
    // nothing. The one level allowed is for decoding and encoding 8-bit samples at gamma 2.2.
    fillKernel(psf, [](int32_t i, int32_t j) { return i == 1 && j == 1 ? 255 : 0; });
    TransformRequest r = requestFor(s, d, 2.2);
    run([&] { convolutionFilter(&r, &psf.record); });
    ASSERT_EQ(r.success, 1);
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 20; ++x)
            for (int32_t c = 0; c < 3; ++c)
                EXPECT_NEAR(colour(d, x, y, c), colour(s, x, y, c), 1.0);
}

TEST(FourierConvolution, MatchesTheDirectCircularConvolution) {
    // 7 x 5 kernel (its inner 5 x 3 enters) on a 30 x 22 image, two pixel sizes.
    for (const int32_t bits : {32, 48}) {
        SCOPED_TRACE(bits);
        TestImage s(30, 22, bits), d(30, 22, bits);
        fillPicture(s);
        TestImage psf(7, 5, 24);
        // The kernel rises by 20 across and by 7 down. Without any symmetry, a mirrored or
        // transposed kernel gives results that differ from the direct sum.
        fillKernel(psf, [](int32_t i, int32_t j) { return 10 + 20 * i + 7 * j; });
        TransformRequest r = requestFor(s, d);
        run([&] { convolutionFilter(&r, &psf.record); });
        ASSERT_EQ(r.success, 1);
        for (int32_t y = 0; y < 22; ++y)
            for (int32_t x = 0; x < 30; ++x) {
                // Storing rounds to the nearest sample, which costs up to 0.5; the remaining 0.01
                // is for the floating point error of the transforms.
                for (int32_t c = 0; c < 3; ++c)
                    EXPECT_NEAR(colour(d, x, y, c), convolvedAt(s, psf, c, x, y), 0.51)
                        << x << "," << y << " c" << c;
                if (firstColour(s)) {
                    EXPECT_EQ(d.sample(x, y, 0), s.sample(x, y, 0));
                }
            }
    }
}

// ---------------------------------------------------------------------------
// Wiener filter.

// A kernel whose transform keeps away from 0 (at least 0.2 of its sum), so
// that its reciprocal is well behaved: 0.6 at the centre and 0.1 beside it.
void plusKernel(TestImage& psf) {
    fillKernel(psf, [](int32_t i, int32_t j) {
        // The five values add up to 240 + 4 * 40 = 400, which gives the 0.6 and 0.1. They all lie
        // in the inner 3 x 3, because the outer ring is ignored. The transform is 0.6 + 0.2 cos u
        // + 0.2 cos v and lowest at 0.6 - 0.4 = 0.2.
        return i == 2 && j == 2 ? 240 : (std::abs(i - 2) + std::abs(j - 2) == 1 ? 40 : 0);
    });
}

// The source blurred with the kernel of psf (circularly), rounded to samples.
void blurInto(TestImage& out, const TestImage& s, const TestImage& psf) {
    // out must be a different image from s, since each result reads neighbours that would already
    // be overwritten.
    for (int32_t y = 0; y < s.record.height; ++y)
        for (int32_t x = 0; x < s.record.width; ++x) {
            for (int32_t c = 0; c < 3; ++c)
                setColour(out, x, y, c, std::floor(convolvedAt(s, psf, c, x, y) + 0.5));
            if (firstColour(s)) out.setSample(x, y, 0, s.sample(x, y, 0));
        }
}

TEST(FourierWiener, NoiseImageEqualToTheSourceInvertsTheKernel) {
    // Pn = 0: the filter is 1 / H, which undoes the blur up to the rounding
    // of the blurred samples (amplified at most 5 times by this kernel).
    for (const int32_t bits : {24, 64}) {
        SCOPED_TRACE(bits);
        TestImage original(32, 24, bits), blurred(32, 24, bits), d(32, 24, bits);
        fillPicture(original);
        TestImage psf(5, 5, 24);
        plusKernel(psf);
        blurInto(blurred, original, psf);
        TransformRequest r = requestFor(blurred, d);
        // The blurred image is passed as noise image too. The difference of the two is 0 in every
        // sample, and with it the noise term.
        const Outcome o = run([&] { wienerFilter(&r, &blurred.record, &psf.record, 1.0, 0.0); });
        ASSERT_EQ(r.success, 1);
        EXPECT_TRUE(o.messages.empty());
        const double unit = bits == 64 ? 257 : 1;
        EXPECT_LT(rmsDifference(d, original), 1.0 * unit);
        // Guards the test itself: the blur has to be clearly visible, or restoring it would prove
        // nothing.
        EXPECT_GT(rmsDifference(blurred, original), 5.0 * unit);
        for (int32_t y = 0; y < 24; ++y)
            for (int32_t x = 0; x < 32; ++x) {
                // A blurred sample is off by at most 0.5, the inverse kernel turns that into at
                // most 2.5, and rounding the result adds 0.5: 3.0 in all.
                for (int32_t c = 0; c < 3; ++c)
                    EXPECT_NEAR(colour(d, x, y, c), colour(original, x, y, c), 3.0 * unit);
                if (bits == 64) {
                    EXPECT_EQ(d.sample(x, y, 0), blurred.sample(x, y, 0));
                }
            }
    }
}

// A Gaussian point spread image of 15 x 15, sigma 1.5 pixels, 8-bit.
void gaussianKernel(TestImage& psf) {
    fillKernel(psf, [](int32_t i, int32_t j) {
        // The values round to 0 from a distance of 6 pixels on: 255 * exp(-36 / 4.5) = 0.09. The
        // ring at distance 7 that the filter ignores is therefore black anyway and nothing of the
        // blur is lost.
        const double r2 = (i - 7) * (i - 7) + (j - 7) * (j - 7);
        return std::floor(255 * std::exp(-r2 / (2 * 1.5 * 1.5)) + 0.5);
    });
}

// Smooth shapes with a fine texture (period about 5 pixels) on top.
void fillTexture(TestImage& image) {
    // The values stay within 128 +- 80, so 48 to 208, and are not clipped. The smooth part equals
    // that of pictureValue, but the hard block edges are missing. The scale is that of 8-bit
    // images and alpha is not set.
    for (int32_t y = 0; y < image.record.height; ++y)
        for (int32_t x = 0; x < image.record.width; ++x)
            for (int32_t c = 0; c < 3; ++c)
                setColour(
                    image, x, y, c,
                    std::floor(128 +
                               60 * std::sin(0.21 * x + 0.5 * c) * std::cos(0.17 * y - 0.3 * c) +
                               20 * std::sin(0.9 * x + 0.7 * y) + 0.5));
}

TEST(FourierWiener, KernelZerosWithoutNoiseGiveNoNumbers) {
    // Two equal taps side by side: the kernel's transform is exactly 0 at the
    // highest horizontal frequency, and with the noise image equal to the
    // source so is the noise term there. Those frequencies are left out
    // instead of dividing 0 by 0, which would turn the whole image black.
    TestImage original(16, 8, 24), blurred(16, 8, 24), d(16, 8, 24);
    fillTexture(original);
    TestImage psf(5, 3, 24);
    // The taps are at offsets 0 and +1, so the transform across is (1 + exp(-iu)) / 2, which
    // vanishes at u = pi. An image 16 pixels wide has exactly this frequency, as its number 8.
    fillKernel(psf, [](int32_t i, int32_t j) { return j == 1 && (i == 2 || i == 3) ? 100 : 0; });
    blurInto(blurred, original, psf);
    TransformRequest r = requestFor(blurred, d);
    run([&] { wienerFilter(&r, &blurred.record, &psf.record, 1.0, 0.0); });
    ASSERT_EQ(r.success, 1);
    EXPECT_LT(rmsDifference(d, original), rmsDifference(blurred, original));
    // An all-black result would give 0 here.
    EXPECT_GT(colour(d, 5, 3, 0) + colour(d, 9, 4, 1), 0.0);
}

TEST(FourierWiener, RemovingAKnownGaussianBlurBringsTheOriginalBack) {
    // The whole stage as the correct tool runs it: the point spread image from
    // a file, the noise estimated by the internal smoothing, K = 0.01. The
    // blur is circular, so the whole image can be compared. Measured (rms
    // difference to the original, blurred / restored): the textured picture
    // 11.35 / 2.36 (4.8 times closer), the one with hard-edged blocks, whose
    // edges the blur wipes out beyond recovery, 22.51 / 12.49 (1.8 times).
    struct Case {
        const char* name;
        void (*fill)(TestImage&);
        // Set a little below the measured ratios of 4.8 and 1.8, which leaves room for small
        // numeric differences but not for a real loss of quality.
        double factor;  // at least
    };
    const Case cases[] = {{"texture", fillTexture, 4.5}, {"blocks", fillPicture, 1.6}};
    test::TempFolder folder;
    TestImage psf(15, 15, 24);
    gaussianKernel(psf);
    const std::string psfPath = folder.path("psf.psd");
    // The stage takes the point spread image by name from the preferences, so it has to be on disk
    // before the filter runs.
    ASSERT_EQ(writeFlatPSD(&psf.record, psfPath.c_str()), 0);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TestImage original(96, 72, 24), blurred(96, 72, 24), d(96, 72, 24);
        k.fill(original);
        blurInto(blurred, original, psf);
        CorrectPrefs c = fourierPrefs(1);
        std::strcpy(c.psf_name, psfPath.c_str());
        c.fourier_noise = 2;
        c.filter_factor = 0.01;
        TransformRequest r = requestFor(blurred, d);
        const Outcome o = run([&] { fourierFilter(&r, &c); });
        ASSERT_EQ(r.success, 1) << testing::PrintToString(o.messages);
        const double before = rmsDifference(blurred, original);
        const double after = rmsDifference(d, original);
        // The figures go into the test report even when the test passes, so a slow decline can be
        // followed.
        RecordProperty(std::string(k.name) + "_rms_blurred", std::to_string(before));
        RecordProperty(std::string(k.name) + "_rms_restored", std::to_string(after));
        EXPECT_GT(before / after, k.factor) << before << " blurred, " << after << " restored";
    }
}

// ---------------------------------------------------------------------------
// Resize.

// 128 + a cos(2 pi fx x / W) + b cos(2 pi fy y / H) in every channel.
void fillCosines(TestImage& image, std::vector<std::pair<int32_t, double>> xWaves,
                 std::vector<std::pair<int32_t, double>> yWaves) {
    // Frequencies count whole waves across the image, not per pixel. The same list therefore draws
    // the same picture at any size, which is how the expected image of a resize is made.
    const int32_t W = image.record.width, H = image.record.height;
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
            // The amplitudes of a case must add up to less than 127 to stay clear of 0 and 255.
            // The first case has 95, so 33 to 223.
            double v = 128;
            for (const auto& [f, a] : xWaves) v += a * std::cos(2 * std::numbers::pi * f * x / W);
            for (const auto& [f, a] : yWaves) v += a * std::cos(2 * std::numbers::pi * f * y / H);
            for (int32_t c = 0; c < 3; ++c) setColour(image, x, y, c, std::floor(v + 0.5));
        }
}

TEST(FourierResize, KeepsTheLowFrequenciesInTheCorners) {
    struct Case {
        // Source and destination sizes. The out lists name the waves that survive: those whose
        // frequency is below half of the smaller of the two sizes in that direction. From 60 to 30
        // across, 2 stays and 20 goes.
        int32_t ws, hs, wd, hd;
        std::vector<std::pair<int32_t, double>> xIn, yIn, xOut, yOut;
    };
    // clang-format off
    const Case cases[] = {
        // 200 x 100 -> 100 x 50: columns 0-49 and 150-199, rows 0-24 and 75-99
        // survive; frequency 45 across stays, 60 goes; 20 down stays, 30 goes.
        {200, 100, 100, 50, {{3, 30}, {45, 15}, {60, 20}}, {{20, 20}, {30, 10}},
                            {{3, 30}, {45, 15}},           {{20, 20}}},
        // Twice the size: the new frequencies between the corners are 0.
        {40, 30, 80, 60,    {{3, 40}, {15, 20}}, {{4, 30}}, {{3, 40}, {15, 20}}, {{4, 30}}},
        // Narrower and taller, then wider and lower.
        {60, 20, 30, 40,    {{2, 40}, {20, 15}}, {{3, 30}}, {{2, 40}},           {{3, 30}}},
        {20, 60, 40, 30,    {{3, 40}}, {{2, 30}, {20, 15}}, {{3, 40}},           {{2, 30}}},
    };
    // clang-format on
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.ws << "x" << k.hs << " -> " << k.wd << "x" << k.hd);
        TestImage s(k.ws, k.hs, 24), d(k.wd, k.hd, 24), expected(k.wd, k.hd, 24);
        fillCosines(s, k.xIn, k.yIn);
        fillCosines(expected, k.xOut, k.yOut);
        TransformRequest r = requestFor(s, d);
        const Outcome o = run([&] { resizeFilter(&r); });
        ASSERT_EQ(r.success, 1);
        EXPECT_TRUE(o.messages.empty());
        // Counting the samples that are off gives one failure per case instead of thousands. The
        // tolerance of 1 covers the rounding of the source as well as that of the two images
        // compared.
        int32_t far = 0;
        for (int32_t y = 0; y < k.hd; ++y)
            for (int32_t x = 0; x < k.wd; ++x)
                for (int32_t c = 0; c < 3; ++c)
                    far += std::abs(colour(d, x, y, c) - colour(expected, x, y, c)) > 1.0;
        EXPECT_EQ(far, 0);
    }
}

TEST(FourierResize, SixteenBitsAndAlpha) {
    TestImage s(16, 12, 64), d(8, 6, 64);
    const int32_t W = 16;
    for (int32_t y = 0; y < 12; ++y)
        for (int32_t x = 0; x < W; ++x) {
            // Alpha identifies its pixel, 1000 for each column and 1 for each row, at most 15011.
            // Destination pixel (3, 2) must show 6004, the value at source pixel (6, 4), so alpha
            // is picked and not averaged.
            s.setSample(x, y, 0, 1000 * x + y);
            // Frequency 2 lies below the limit of 4 that a width of 8 sets, so the wave has to
            // survive unchanged.
            for (int32_t c = 0; c < 3; ++c)
                setColour(s, x, y, c, 30000 + 10000 * std::cos(2 * std::numbers::pi * 2 * x / W));
        }
    TransformRequest r = requestFor(s, d);
    run([&] { resizeFilter(&r); });
    ASSERT_EQ(r.success, 1);
    for (int32_t y = 0; y < 6; ++y)
        for (int32_t x = 0; x < 8; ++x) {
            EXPECT_EQ(d.sample(x, y, 0), 1000 * (2 * x) + 2 * y);  // the alpha of the same place
            EXPECT_NEAR(colour(d, x, y, 0),
                        30000 + 10000 * std::cos(2 * std::numbers::pi * 2 * x / 8), 1.0);
        }
}

// ---------------------------------------------------------------------------
// Progress, messages and releases.

std::vector<std::string> percentages(int32_t step, int32_t perChannel, int32_t count) {
    // Within a channel the reports rise by step, and perChannel equals step * count, so the next
    // channel goes on without a gap. For (6, 30, 5) they are 6 to 30, 36 to 60 and 66 to 90; none
    // of the three modes ends at 100.
    std::vector<std::string> out;
    for (int32_t c = 0; c < 3; ++c)
        for (int32_t k = 1; k <= count; ++k)
            out.push_back(std::to_string(perChannel * c + step * k));
    return out;
}

TEST(FourierProgress, CaptionsAndPercentagesOfEveryMode) {
    TestImage s(12, 10, 24), d(12, 10, 24), small(6, 5, 24);
    fillPicture(s);
    TestImage psf(5, 5, 24);
    plusKernel(psf);
    struct Case {
        const char* caption;
        std::function<void(TransformRequest*)> call;
        std::vector<std::string> reports;
    };
    const Case cases[] = {
        {"Convolution Filter", [&](TransformRequest* r) { convolutionFilter(r, &psf.record); },
         percentages(6, 30, 5)},
        {"Wiener Filter",
         [&](TransformRequest* r) { wienerFilter(r, &s.record, &psf.record, 1.0, 2.0); },
         percentages(3, 27, 9)},
        {"Resize Filter",
         [&](TransformRequest* r) {
             // Only this mode accepts a destination of another size, so the request is pointed at
             // the smaller image here.
             r->destination = &small.record;
             resizeFilter(r);
         },
         percentages(8, 32, 4)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.caption);
        TransformRequest r = requestFor(s, d);
        const Outcome o = run([&] { k.call(&r); });
        EXPECT_EQ(r.success, 1);
        ASSERT_FALSE(o.progress.empty());
        // Command 0 opens the display with the caption, 1 reports a percentage and 2 closes it.
        // Opening has to come first and closing last.
        EXPECT_EQ(o.progress.front(), std::make_pair(0, std::string(k.caption)));
        EXPECT_EQ(o.progress.back().first, 2);
        std::vector<std::string> reports;
        for (const auto& [command, text] : o.progress)
            if (command == 1) reports.push_back(text);
        EXPECT_EQ(reports, k.reports);
        EXPECT_EQ(liveGammaTables(), 0);

        // A cancel at any report ends the run without a message; the display
        // is closed and the gamma tables released.
        for (int cancelAt : {1, 2, int(k.reports.size())}) {
            SCOPED_TRACE(cancelAt);
            // A new request for each run, so the success of the run before cannot be taken for
            // this one's.
            TransformRequest again = requestFor(s, d);
            const Outcome c = run([&] { k.call(&again); }, cancelAt);
            EXPECT_EQ(again.success, 0);
            EXPECT_TRUE(c.messages.empty());
            EXPECT_EQ(c.progress.back().first, 2);
            EXPECT_EQ(liveGammaTables(), 0);
        }
    }
}

TEST(FourierFailures, MessagesOfTheStage) {
    test::TempFolder folder;
    TestImage s(8, 6, 24), d(8, 6, 24);
    fillPicture(s);
    // The valid point spread image is used by the noise cases too, so they get past that stage and
    // fail only for the noise image.
    TestImage psf(5, 5, 24);
    plusKernel(psf);
    const std::string psfPath = folder.path("psf.psd");
    ASSERT_EQ(writeFlatPSD(&psf.record, psfPath.c_str()), 0);
    // One row fewer than the source, which is enough to be refused.
    TestImage other(8, 5, 24);
    const std::string otherPath = folder.path("other.psd");
    ASSERT_EQ(writeFlatPSD(&other.record, otherPath.c_str()), 0);
    TestImage black(3, 3, 24);
    const std::string blackPath = folder.path("black.psd");
    ASSERT_EQ(writeFlatPSD(&black.record, blackPath.c_str()), 0);
    const std::string missing = folder.path("missing.psd");

    struct Case {
        const char* name;
        std::function<void(CorrectPrefs*)> setup;
        std::vector<std::string> messages;
        int32_t success;
    };
    // The parameter is a reference to an array of exactly 260 characters, so a field of another
    // length does not compile. The path must have at most 259 characters, as strcpy does not
    // check.
    const auto with = [](CorrectPrefs* c, char(&field)[260], const std::string& path) {
        std::strcpy(field, path.c_str());
        (void)c;
    };
    // clang-format off
    const Case cases[] = {
        {"add noise", [&](CorrectPrefs* c) { c->fourier_mode = 0; with(c, c->psf_name, psfPath); },
         {}, 1},
        {"no point spread image", [&](CorrectPrefs* c) { c->fourier_mode = 0; with(c, c->psf_name, missing); },
         {"Error Opening Image File", "Error reading Point Spread Image"}, 0},
        {"remove noise, point spread image missing",
         [&](CorrectPrefs* c) { with(c, c->psf_name, missing); },
         {"Error Opening Image File", "Error reading Point Spread Image"}, 0},
        {"external noise image missing", [&](CorrectPrefs* c) {
             // A file that cannot be opened gives two messages, one for the open and one naming
             // the image that was wanted. The list is compared in that order.
             with(c, c->psf_name, psfPath); c->fourier_noise = 3; with(c, c->noise_name, missing); },
         {"Error Opening Image File", "Error reading Filtered Image"}, 0},
        {"external noise image of another size", [&](CorrectPrefs* c) {
             with(c, c->psf_name, psfPath); c->fourier_noise = 3; with(c, c->noise_name, otherPath); },
         {"Filtered Image and Source must have equal Size and Pixel Size"}, 0},
        {"black point spread image", [&](CorrectPrefs* c) { c->fourier_mode = 0; with(c, c->psf_name, blackPath); },
         {"Point Spread Image has no bright pixel inside its border"}, 0},
        {"resize without a size", [&](CorrectPrefs* c) { c->fourier_mode = 4; },
         {"Parameter error: New image dimensions"}, 0},
        {"resize with negative sizes", [&](CorrectPrefs* c) {
             c->fourier_mode = 4; c->resize_width = -3; c->resize_height = -1; },
         {"Parameter error: New image dimensions"}, 0},
        {"mode 2", [&](CorrectPrefs* c) { c->fourier_mode = 2; }, {"Unknown Error"}, 0},
        {"mode 3", [&](CorrectPrefs* c) { c->fourier_mode = 3; }, {"Unknown Error"}, 0},
    };
    // clang-format on
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case starts from new preferences in mode 1, and its setup changes only what it is
        // about. Cases that do not set a mode thus run the noise removal.
        CorrectPrefs c = fourierPrefs(1);
        k.setup(&c);
        TransformRequest r = requestFor(s, d);
        const Outcome o = run([&] { fourierFilter(&r, &c); });
        EXPECT_EQ(r.success, k.success);
        EXPECT_EQ(o.messages, k.messages);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(liveGammaTables(), 0);
    }
}

TEST(FourierFailures, ImagesTheFilterCannotUse) {
    TestImage psf(5, 5, 24);
    plusKernel(psf);
    struct Case {
        const char* name;
        int32_t sourceBits, destinationBits, dw, dh;
        const char* message;
    };
    // The first two are refused for the pixel size itself, although source and destination agree.
    // The other two use supported sizes and fail because the two images do not match.
    const Case cases[] = {
        {"float samples", 96, 96, 6, 4, "Unsupported Pixel Size: 96"},
        {"grey", 8, 8, 6, 4, "Unsupported Pixel Size: 8"},
        {"pixel sizes differ", 24, 32, 6, 4, "Parameter Error"},
        {"destination of another size", 24, 24, 6, 5, "Parameter Error"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TestImage s(6, 4, k.sourceBits), d(k.dw, k.dh, k.destinationBits);
        TransformRequest r = requestFor(s, d);
        const Outcome o = run([&] { convolutionFilter(&r, &psf.record); });
        EXPECT_EQ(r.success, 0);
        // Exactly one message: the first problem found ends the run.
        EXPECT_EQ(o.messages, std::vector<std::string>{k.message});
    }
    TestImage s(6, 4, 24), d(6, 4, 24);
    TransformRequest r = requestFor(s, d);
    // The images themselves would be accepted, so the null destination alone is the reason for the
    // refusal, and it must be reported without being followed.
    r.destination = nullptr;
    EXPECT_EQ(run([&] { convolutionFilter(&r, &psf.record); }).messages,
              std::vector<std::string>{"Parameter Error"});
}

}  // namespace
}  // namespace kv
