/*
 * Checks the values that setImageDefaults and setCorrectDefaults write, and the layouts that
 * findPixelLayout returns for a pixel size. The defaults tests first fill the structure with a
 * marker byte, so a field that was not written still shows the marker, and so do bytes that must
 * be left alone.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "kvfilters/core/image_record.h"
#include "kvfilters/core/pixel_layout.h"

namespace kv {
namespace {

TEST(ImageRecord, DefaultsFillCorrectionAndMetadata) {
    ImageRecord image;
    std::memset(static_cast<void*>(&image), 0xAB, sizeof image);
    setImageDefaults(&image);
    const CorrectPrefs& c = image.correction;
    EXPECT_EQ(c.magic, 20);
    for (const auto& channel : c.radial_params) {
        EXPECT_EQ(channel[0], 1.0);
        EXPECT_EQ(channel[1], 0.0);
        EXPECT_EQ(channel[2], 0.0);
        EXPECT_EQ(channel[3], 0.0);
        EXPECT_EQ(channel[4], 1000.0);
    }
    EXPECT_EQ(c.tilt_scale, 1.0);
    EXPECT_EQ(c.frame_width, 100);
    EXPECT_EQ(c.frame_height, 100);
    EXPECT_EQ(c.fourier_mode, 1);
    EXPECT_EQ(c.fourier_noise, 2);
    EXPECT_EQ(c.filter_factor, 1.0);
    EXPECT_EQ(c.psf_name[0], 0);
    EXPECT_EQ(image.data, nullptr);
    EXPECT_EQ(image.name[0], 0);
    EXPECT_EQ(image.selection.right, 0);
    EXPECT_EQ(image.metadata.xResolution, 150.0f);
    EXPECT_EQ(image.metadata.resolutionUnit, 2);
    EXPECT_EQ(image.metadata.reserved2, 1);
    EXPECT_EQ(image.metadata.compression, 32946);
    EXPECT_EQ(image.metadata.iccProfile, nullptr);
    // The last four cached projection values are left as they were.
    unsigned char expected[sizeof(double)];
    std::memset(expected, 0xAB, sizeof expected);
    // Compared as raw bytes, because the marker is a bit pattern and not a meaningful double.
    EXPECT_EQ(std::memcmp(&image.precomputedValue[9], expected, sizeof expected), 0);
    EXPECT_EQ(image.precomputedValue[5], 0.0);
}

TEST(ImageRecord, CorrectDefaultsLeavePadding) {
    CorrectPrefs c;
    std::memset(static_cast<void*>(&c), 0x5A, sizeof c);
    setCorrectDefaults(&c);
    // Four untouched marker bytes; the field after it shows that the call did write.
    EXPECT_EQ(c.pad0, 0x5A5A5A5A);
    EXPECT_EQ(c.vertical, 0);
}

TEST(PixelLayout, SixtyFourBitPixelsCarryAlphaFirst) {
    const PixelLayout* layout = findPixelLayout(64);
    ASSERT_NE(layout, nullptr);
    // A 2 x 1 image: 16 bytes a row; alpha is bytes 0-1, red 2-3.
    EXPECT_EQ(layout->bytesPerPixel * 2, 16);
    // The offset is where the colour samples begin, past the two alpha bytes; it is 0 for 96 bits.
    EXPECT_EQ(layout->alphaOffset, 2);
    // An unknown pixel size gives null, so callers must test the result before using it.
    EXPECT_EQ(findPixelLayout(16), nullptr);
    EXPECT_EQ(findPixelLayout(96)->alphaOffset, 0);
}

}  // namespace
}  // namespace kv
