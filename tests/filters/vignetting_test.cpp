/*
 * Checks the correction of light fall-off towards the image edges at three levels: the gain as a
 * formula, its use on images of several sample types, and its place as a stage of the correct
 * tool. Expected pixels are computed here independently, by decoding a sample to linear light,
 * multiplying it by the gain and encoding it again. Further tests hold the result to the same
 * bytes on different thread counts and check which records are refused.
 */
#include "kvfilters/filters/vignetting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "kvfilters/core/threads.h"
#include "kvfilters/filters/correct.h"
#include "support/service_capture.h"
#include "support/test_image.h"

namespace kv {
namespace {

using test::TestImage;

// The sRGB curve, written here from its definition.
double decode(double v) {
    // Expects a value from 0 to 1, so callers divide by full scale first. Near black the curve is
    // a straight line.
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
double encode(double l) {
    // Clamped before encoding, because a gain above 1 can lift light past full scale, which an
    // integer sample cannot hold.
    l = std::min(1.0, std::max(0.0, l));
    return l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
}

// A fall-off of 1 - r^2 over a radius of 2 pixels: the gain at distance d is
// 1 / (1 - d^2 / 4).
VignettingCorrection falloff(LightEncoding encoding = LightEncoding::srgb) {
    // Only k1, the radius and the encoding are set, the rest keeps its defaults. A pixel one step
    // from the centre gets 1 / (1 - 1/4) = 4/3 and a diagonal neighbour 1 / (1 - 2/4) = 2.
    VignettingCorrection v;
    v.k1 = -1.0;
    v.radius = 2.0;
    v.encoding = encoding;
    return v;
}

TEST(Vignetting, GainIsTheInverseOfTheFalloffAndKeptInBounds) {
    const VignettingCorrection v = falloff();
    EXPECT_DOUBLE_EQ(vignettingGain(v, 0, 0), 1.0);
    EXPECT_DOUBLE_EQ(vignettingGain(v, 1, 0), 1.0 / 0.75);
    EXPECT_DOUBLE_EQ(vignettingGain(v, 1, 1), 2.0);
    // At and beyond the radius the model says no light: the gain stops at its bound.
    EXPECT_DOUBLE_EQ(vignettingGain(v, 2, 0), kLargestVignettingGain);
    // Here d^2 is 18 and the model gives 1 - 4.5 = -3.5. A plain inverse would be negative, so the
    // bound has to cover values below zero as well as zero itself.
    EXPECT_DOUBLE_EQ(vignettingGain(v, 3, 3), kLargestVignettingGain);
    VignettingCorrection shifted = v;
    // Distances are measured from the shifted centre, so the point 1,0 now lies on it and has gain
    // 1.
    shifted.centreX = 1.0;
    EXPECT_DOUBLE_EQ(vignettingGain(shifted, 1, 0), 1.0);
}

TEST(Vignetting, RefusesWhatIsNoCorrection) {
    VignettingCorrection v = falloff();
    // The distance is divided by the radius, so 0 cannot be used.
    v.radius = 0;
    EXPECT_FALSE(checkVignetting(v));
    // NaN needs its own case, since a test such as radius <= 0 is false for it.
    v.radius = std::nan("");
    EXPECT_FALSE(checkVignetting(v));
    // Starts again from a valid correction, so that k2 alone can be the reason for the refusal.
    v = falloff();
    v.k2 = INFINITY;
    EXPECT_FALSE(checkVignetting(v));
    // The correction is valid this time, so the refusal comes from the image having no pixels.
    Image empty;
    EXPECT_FALSE(correctVignetting(&empty, falloff()));
}

// A 3 x 3 image: the corner pixels lie sqrt(2) from the centre (gain 2), the
// edge middles 1 (gain 4/3), the centre 0.
TEST(Vignetting, EightAndSixteenBitsInLinearLight) {
    for (SampleType type : {SampleType::u8, SampleType::u16}) {
        Expected<Image> made = Image::make(3, 3, 4, type);
        ASSERT_TRUE(made);
        Image image = std::move(*made);
        const double full = type == SampleType::u8 ? 255 : 65535;
        const double value[3] = {0.2 * full, 0.5 * full, 0.05 * full};
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x)
                for (int s = 0; s < 4; ++s) {
                    // Stored values are whole numbers, for 8 bits 51, 128 and 13. The expected
                    // result below starts from the same rounded values. The fourth sample is
                    // alpha.
                    const double v = s == 3 ? 0.6 * full : std::round(value[s]);
                    if (type == SampleType::u8)
                        image.rowAs<uint8_t>(y)[x * 4 + s] = uint8_t(v);
                    else
                        image.rowAs<uint16_t>(y)[x * 4 + s] = uint16_t(v);
                }
        ASSERT_TRUE(correctVignetting(&image, falloff()));
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x) {
                // Gives 0, 1 or 2 for the nine pixels, and so the gains 1, 4/3 and 2.
                const double d2 = (x - 1) * (x - 1) + (y - 1) * (y - 1);
                const double gain = 1.0 / (1.0 - d2 / 4.0);
                for (int s = 0; s < 4; ++s) {
                    const double got = type == SampleType::u8 ? image.rowAs<uint8_t>(y)[x * 4 + s]
                                                              : image.rowAs<uint16_t>(y)[x * 4 + s];
                    // Within half a step of the exact value, and what reading the
                    // light in steps adds.
                    const double expected =
                        s == 3 ? std::round(0.6 * full)
                               : encode(decode(std::round(value[s]) / full) * gain) * full;
                    SCOPED_TRACE(testing::Message()
                                 << int(type) << " " << x << "," << y << " sample " << s);
                    // Alpha takes no gain: it must come back as it was, while the three colours
                    // follow the curve.
                    EXPECT_NEAR(got, expected, 0.53);
                }
            }
    }
}

TEST(Vignetting, LinearEncodingAndFloatSamplesMultiply) {
    Expected<Image> made = Image::make(3, 1, 3, SampleType::f32);
    ASSERT_TRUE(made);
    Image image = std::move(*made);
    for (int x = 0; x < 3; ++x)
        for (int s = 0; s < 3; ++s) image.rowAs<float>(0)[x * 3 + s] = 0.75f;
    // The correction asks for the sRGB curve, yet float samples are taken as linear and simply
    // multiplied: 0.75 * 4/3 = 1 at the ends, and 0.75 in the middle pixel, which starts at index
    // 3.
    ASSERT_TRUE(correctVignetting(&image, falloff()));
    // Not clamped: light above full scale stays.
    EXPECT_FLOAT_EQ(image.rowAs<float>(0)[0], 0.75f / 0.75f);
    EXPECT_FLOAT_EQ(image.rowAs<float>(0)[3], 0.75f);

    made = Image::make(3, 1, 1, SampleType::u8);
    ASSERT_TRUE(made);
    Image grey = std::move(*made);
    for (int x = 0; x < 3; ++x) grey.rowAs<uint8_t>(0)[x] = 150;
    // With linear encoding the codes themselves are multiplied. Going through the sRGB curve would
    // turn 150 into about 171 instead of 200.
    ASSERT_TRUE(correctVignetting(&grey, falloff(LightEncoding::linear)));
    EXPECT_EQ(grey.rowAs<uint8_t>(0)[0], 200);  // 150 * 4 / 3
    EXPECT_EQ(grey.rowAs<uint8_t>(0)[1], 150);
    EXPECT_EQ(grey.rowAs<uint8_t>(0)[2], 200);
}

// The correct tool's stage on records, alpha first, and its place in the run.
TEST(Vignetting, TheCorrectToolsFirstStage) {
    TestImage source(5, 4, 32);
    for (int32_t r = 0; r < 4; ++r)
        for (int32_t c = 0; c < 5; ++c) {
            // Alpha differs from pixel to pixel, so a value that was changed or taken from a
            // neighbour shows up.
            source.set<uint8_t>(c, r, 0, uint8_t(40 * r + c));  // alpha
            for (int s = 1; s < 4; ++s) source.set<uint8_t>(c, r, s, uint8_t(60 + 20 * s + c));
        }
    VignettingCorrection v = falloff();
    // The corners lie 2.5 pixels from the centre at 2,1.5. A radius of 4 keeps their gain at 1 /
    // (1 - 6.25/16) = 1.64, well clear of the bound.
    v.radius = 4.0;
    CorrectPrefs prefs{};
    setCorrectDefaults(&prefs);
    TestImage alone;
    TransformRequest request = test::toolRequest(&source.record, &alone.record, 2, 0, 1);
    // The stage is passed by address, so v has to live until the call returns.
    correct(&request, &prefs, LensStages{&v});
    ASSERT_EQ(request.success, 1) << "the stage alone is something done";
    ASSERT_EQ(alone.record.width, 5);
    for (int32_t r = 0; r < 4; ++r)
        for (int32_t c = 0; c < 5; ++c) {
            EXPECT_EQ(alone.get<uint8_t>(c, r, 0), source.get<uint8_t>(c, r, 0)) << "alpha kept";
            const double x = c - 2.0, y = r - 1.5;
            const double gain = 1.0 / (1.0 - (x * x + y * y) / 16.0);
            for (int s = 1; s < 4; ++s)
                EXPECT_NEAR(alone.get<uint8_t>(c, r, s),
                            255 * encode(decode(source.get<uint8_t>(c, r, s) / 255.0) * gain),
                            0.53);
        }

    // Before a geometric stage: the same as correcting the corrected copy.
    prefs.radial = 1;
    // All three colours get the same parameters, so the geometric stage treats them alike.
    for (int ch = 0; ch < 3; ++ch) {
        double* k = prefs.radial_params[ch];
        k[0] = 0.98, k[1] = 0.0, k[2] = 0.02, k[3] = 0.0, k[4] = 1000.0;
    }
    TestImage both;
    request = test::toolRequest(&source.record, &both.record, 2, 0, 1);
    correct(&request, &prefs, LensStages{&v});
    ASSERT_EQ(request.success, 1);
    TestImage after;
    // The second route feeds the corrected copy to the radial stage alone. That copy holds rounded
    // 8-bit samples, so equal bytes mean that the combined run hands over the same values between
    // its stages.
    request = test::toolRequest(&alone.record, &after.record, 2, 0, 1);
    correct(&request, &prefs);
    ASSERT_EQ(request.success, 1);
    EXPECT_EQ(both.copy(), after.copy());
}

TEST(Vignetting, SameBytesOnEveryThreadCount) {
    TestImage source(301, 203, 48);
    for (int32_t r = 0; r < 203; ++r)
        for (int32_t c = 0; c < 301; ++c)
            for (int s = 0; s < 3; ++s)
                source.set<uint16_t>(c, r, s, uint16_t((c * 211 + r * 97 + s * 13) % 65536));
    VignettingCorrection v;
    v.k1 = -0.4, v.k2 = 0.1, v.k3 = -0.02, v.radius = 180.0, v.centreX = 3.5;
    std::vector<unsigned char> first;
    // The run with one thread is the reference for the others. 203 rows do not divide evenly by 3
    // or 8, so the threads cannot all get equal shares.
    for (int32_t threads : {1, 3, 8}) {
        setThreadCount(threads);
        TestImage out(301, 203, 48);
        TransformRequest request = test::toolRequest(&source.record, &out.record, 2, 0, 1);
        vignettingPass(&request, v);
        ASSERT_EQ(request.success, 1);
        if (first.empty())
            first = out.copy();
        else
            EXPECT_EQ(out.copy(), first) << threads << " threads";
    }
    // The thread count is a global setting, so it is put back for the tests that follow.
    setThreadCount(0);
}

TEST(Vignetting, PassRefusesMismatchedRecords) {
    test::ServiceRecorder recorder;
    TestImage source(4, 4, 24), smaller(3, 4, 24), grey(4, 4, 8);
    TransformRequest request = test::toolRequest(&source.record, &smaller.record, 2, 0, 1);
    vignettingPass(&request, falloff());
    EXPECT_EQ(request.success, 0);
    // Size and depth match this time, so only the 8-bit pixel format can be the reason. The pass
    // refuses it, although correctVignetting accepts a one-channel image.
    TestImage greyOut(4, 4, 8);
    request = test::toolRequest(&grey.record, &greyOut.record, 2, 0, 1);
    vignettingPass(&request, falloff());
    EXPECT_EQ(request.success, 0);
    // Stops before the list is indexed if a message is absent. One recorder covers both runs, so
    // their order is checked too.
    ASSERT_EQ(recorder.messages.size(), 2u);
    EXPECT_EQ(recorder.messages[0], "Parameter Error");
    EXPECT_EQ(recorder.messages[1], "Unsupported Pixel Size: 8");
}

}  // namespace
}  // namespace kv
