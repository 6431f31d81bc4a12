/*
 * Checks how image files are recognised, read and written as TIFF, PNG, JPEG and PSD, and how rows
 * are converted between file order and the record's order, where alpha comes first. Most tests
 * write an image made in memory to a temporary folder, read it back and compare the samples.
 * Layouts for the reader alone are built with libtiff, libpng or byte by byte. Refusals are judged
 * by the recorded messages and by what is left in the folder. Layered PSD, JPEG quality,
 * background, size limits and progress handler outlast a call, so a test that changes one puts it
 * back.
 */
#include "kvfilters/image_io.h"

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "cli_test_support.h"
#include "kvfilters/pixel_rows.h"

namespace kv::cli {
namespace {

using test::makeFixture;
using test::MessageRecorder;
using test::TempFolder;

// Copies the whole block, so comparing two results is a byte for byte check that works for any
// sample size, float included.
std::vector<unsigned char> pixelBytes(const LoadedImage& image) {
    return {image.pixels(), image.pixels() + image.record.dataSize};
}

// Extensions are compared without regard to case, and only the file name counts: in dir.png/x the
// dot belongs to the folder, so the format is unknown.
TEST(ImageFormat, ByExtensionAndByMagic) {
    EXPECT_EQ(formatFromExtension("a/b.TIF"), FileFormat::tiff);
    EXPECT_EQ(formatFromExtension("x.tiff"), FileFormat::tiff);
    EXPECT_EQ(formatFromExtension("x.Png"), FileFormat::png);
    EXPECT_EQ(formatFromExtension("x.jpeg"), FileFormat::jpeg);
    EXPECT_EQ(formatFromExtension("x.JPG"), FileFormat::jpeg);
    EXPECT_EQ(formatFromExtension("x.bmp"), FileFormat::unknown);
    EXPECT_EQ(formatFromExtension("dir.png/x"), FileFormat::unknown);
    const unsigned char png[8] = {0x89, 'P', 'N', 'G', 13, 10, 26, 10};
    const unsigned char jpeg[3] = {0xff, 0xd8, 0xff};
    // The number 42 follows the byte order mark, low byte first after II and high byte first after
    // MM. BigTIFF has 43 in its place.
    const unsigned char tiffLE[4] = {'I', 'I', 42, 0}, tiffBE[4] = {'M', 'M', 0, 42};
    // The character * has the code 42, so this text agrees with a TIFF header in three bytes, and
    // only the fourth, which should be 0, tells them apart.
    const unsigned char bigTiff[4] = {'I', 'I', 43, 0}, text[4] = {'I', 'I', '*', '*'};
    EXPECT_EQ(formatFromMagic(png, 8), FileFormat::png);
    // One byte short of the full signature is not enough for PNG.
    EXPECT_EQ(formatFromMagic(png, 7), FileFormat::unknown);
    EXPECT_EQ(formatFromMagic(jpeg, 3), FileFormat::jpeg);
    EXPECT_EQ(formatFromMagic(tiffLE, 4), FileFormat::tiff);
    EXPECT_EQ(formatFromMagic(tiffBE, 4), FileFormat::tiff);
    EXPECT_EQ(formatFromMagic(bigTiff, 4), FileFormat::tiff);
    EXPECT_EQ(formatFromMagic(text, 4), FileFormat::unknown);
}

TEST(PixelRows, FileOrderToRecordOrder) {
    // RGBA -> ARGB.
    const uint8_t rgba[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t out[8] = {};
    // As the cases here use it, the layout gives the colour samples, the samples stored for each
    // pixel, whether the extra one is alpha, and whether the colours are already multiplied by it.
    // The last argument counts pixels, not samples.
    fileToRecordRow(rgba, FileRowLayout{3, 4, true, false}, out, 2);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{4, 1, 2, 3, 8, 5, 6, 7}));
    // Grey -> RGB; grey + alpha -> AGGG; RGB + an extra sample that is no alpha.
    const uint16_t grey[2] = {300, 60000};
    // A single grey value is repeated for red, green and blue, so two pixels grow from two samples
    // to six.
    uint16_t rgb[6] = {};
    fileToRecordRow(grey, FileRowLayout{1, 1, false, false}, rgb, 2);
    EXPECT_EQ(std::vector<uint16_t>(rgb, rgb + 6),
              (std::vector<uint16_t>{300, 300, 300, 60000, 60000, 60000}));
    const uint16_t greyAlpha[2] = {500, 7};
    uint16_t argb[4] = {};
    fileToRecordRow(greyAlpha, FileRowLayout{1, 2, true, false}, argb, 1);
    EXPECT_EQ(std::vector<uint16_t>(argb, argb + 4), (std::vector<uint16_t>{7, 500, 500, 500}));
    const uint8_t rgbx[4] = {9, 8, 7, 200};
    uint8_t three[3] = {};
    // With the alpha flag off, the fourth sample is stepped over and the output stays at three
    // samples a pixel.
    fileToRecordRow(rgbx, FileRowLayout{3, 4, false, false}, three, 1);
    EXPECT_EQ(std::vector<uint8_t>(three, three + 3), (std::vector<uint8_t>{9, 8, 7}));
    // Associated alpha is divided out: 64 under alpha 128 is 64 * 255 / 128 = 127.5 -> 128;
    // under alpha 0 the colour is 0.
    const uint8_t premultiplied[8] = {64, 32, 128, 128, 10, 20, 30, 0};
    // The other samples of the first pixel: 32 * 255 / 128 = 63.75 becomes 64, and 128 * 255 / 128
    // is 255. In the second pixel, alpha 0 must not lead to a division.
    fileToRecordRow(premultiplied, FileRowLayout{3, 4, true, true}, out, 2);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8),
              (std::vector<uint8_t>{128, 128, 64, 255, 0, 0, 0, 0}));
}

TEST(PixelRows, RecordOrderToFileOrderWithSampleConversion) {
    const uint16_t argb[4] = {65535, 0, 32768, 65535};
    uint8_t rgba[4] = {};
    // The first flag says that the record begins each pixel with alpha, the second that the file
    // row is to have it too, at the end. The sample types of the two pointers choose the
    // conversion, here 16 to 8 bits.
    recordToFileRow(argb, true, true, rgba, 1);
    // 32768 / 257 = 127.5 rounds to 128.
    EXPECT_EQ(std::vector<uint8_t>(rgba, rgba + 4), (std::vector<uint8_t>{0, 128, 255, 255}));
    uint8_t rgb[3] = {};
    // The same record without alpha in the file: the first sample is skipped, not written as a
    // colour.
    recordToFileRow(argb, true, false, rgb, 1);
    EXPECT_EQ(std::vector<uint8_t>(rgb, rgb + 3), (std::vector<uint8_t>{0, 128, 255}));
    // Float clamps to 0..1: -0.5 -> 0, 0.5 -> 32768 (32767.5 rounded), 2 -> 65535, NaN -> 0.
    const float floats[4] = {-0.5f, 0.5f, 2.0f, 0.0f};
    const float nan[3] = {std::nanf(""), 1.0f, 0.0f};
    uint16_t wide[3] = {};
    // Starting at the second float makes the pixel 0.5, 2 and 0, so rounding, the upper clamp and
    // an exact zero are covered by one call.
    recordToFileRow(floats + 1, false, false, wide, 1);
    EXPECT_EQ(std::vector<uint16_t>(wide, wide + 3), (std::vector<uint16_t>{32768, 65535, 0}));
    // The pixel now starts with -0.5. Only that sample is checked, since the others were covered
    // by the call before.
    recordToFileRow(floats, false, false, wide, 1);
    EXPECT_EQ(wide[0], 0);
    recordToFileRow(nan, false, false, wide, 1);
    EXPECT_EQ(wide[0], 0);
    // The sample after the NaN is still converted normally.
    EXPECT_EQ(wide[1], 65535);
}

// The extension chooses the writer and the bits choose the record: 24, 48 and 96 are RGB with
// 8-bit, 16-bit and float samples, while 32, 64 and 128 have alpha as well.
struct RoundTrip {
    const char* extension;
    int32_t bitsPerPixel;
};

class ExactRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// The fixture is 3 x 2 pixels. Rows carry no padding, so at 24 bits a line has 9 bytes and the
// block 18, and at 128 bits they have 48 and 96. Comparing whole blocks therefore compares samples
// and nothing else.
TEST_P(ExactRoundTrip, KeepsEverySampleAndAlphaFirst) {
    TempFolder folder;
    const std::string path = folder.path(std::string("fixture.") + GetParam().extension);
    // The expected bytes come from the fixture in memory, not from a second read, so an error
    // shared by two reads cannot hide.
    LoadedImage fixture = makeFixture(GetParam().bitsPerPixel);
    ASSERT_EQ(writeImage(path.c_str(), &fixture.record), 0);
    LoadedImage back;
    ASSERT_EQ(readImage(path.c_str(), &back), 0);
    EXPECT_EQ(back.record.width, 3);
    EXPECT_EQ(back.record.height, 2);
    EXPECT_EQ(back.record.bitsPerPixel, GetParam().bitsPerPixel);
    EXPECT_EQ(back.record.bytesPerLine, 3 * GetParam().bitsPerPixel / 8);
    EXPECT_EQ(back.record.dataSize, 2 * back.record.bytesPerLine);
    EXPECT_EQ(back.record.correction.magic, 20);  // setImageDefaults ran
    EXPECT_STREQ(back.record.name, path.c_str());
    EXPECT_EQ(pixelBytes(back), pixelBytes(fixture));
    // Only the image itself may remain, with no temporary file of the writer beside it.
    EXPECT_EQ(folder.entries().size(), 1u);
}

// These are the pairs that keep their samples exactly. JPEG is missing because it is lossy, and
// PNG and PSD end at 64 bits because neither keeps float samples; tests of their own cover these.
// Some extensions are in capitals to show that the choice of format ignores case.
INSTANTIATE_TEST_SUITE_P(
    TiffPngPsd, ExactRoundTrip,
    ::testing::Values(RoundTrip{"tif", 24}, RoundTrip{"tif", 32}, RoundTrip{"TIFF", 48},
                      RoundTrip{"tif", 64}, RoundTrip{"tif", 96}, RoundTrip{"tif", 128},
                      RoundTrip{"png", 24}, RoundTrip{"png", 32}, RoundTrip{"PNG", 48},
                      RoundTrip{"png", 64}, RoundTrip{"psd", 24}, RoundTrip{"psd", 32},
                      RoundTrip{"PSD", 48}, RoundTrip{"psd", 64}),
    [](const auto& param) {
        // Gives names such as tif_24. googletest wants them unique and made of letters, digits and
        // underscores only.
        return std::string(param.param.extension) + "_" + std::to_string(param.param.bitsPerPixel);
    });

TEST(ImageRoundTrip, LayeredPsdReadsBackByItsLayer) {
    for (const int32_t bits : {24, 32, 48, 64}) {
        SCOPED_TRACE(bits);
        TempFolder folder;
        const std::string path = folder.path("layer.psd");
        LoadedImage fixture = makeFixture(bits);
        // The setting stays on until it is changed, so it is turned off right after the write and
        // before the ASSERT. A failed ASSERT returns from the test at once and would otherwise
        // leave later PSD files layered.
        setLayeredPsd(true);
        const int written = writeImage(path.c_str(), &fixture.record);
        setLayeredPsd(false);
        ASSERT_EQ(written, 0);
        // Finding the layer's name in the raw bytes shows that a layered file was written. A flat
        // one would pass the comparison below as well.
        EXPECT_NE(test::readFile(path).find("L01"), std::string::npos);
        // The composite of a layered file is white; the pixels come from layer
        // "L01", its mask as alpha, colour kept under transparent pixels.
        LoadedImage back;
        ASSERT_EQ(readImage(path.c_str(), &back), 0);
        EXPECT_EQ(back.record.bitsPerPixel, bits);
        EXPECT_EQ(pixelBytes(back), pixelBytes(fixture));
    }
}

TEST(ImageRoundTrip, LayeredPsdKeepsTheBlackBorderItCutAway) {
    // The layered writer stores only the rectangle of non-zero pixels.
    LoadedImage image;
    // The pixels not set below have to be zero, as the test is about a black border.
    ASSERT_EQ(allocatePixels(&image, 5, 4, 24), 0);
    // Pixel (2, 1), green, at byte 22; the next line sets pixel (3, 2), red, at byte 39. The
    // rectangle around them is columns 2 to 3 and rows 1 to 2, so 2 x 2 of the 5 x 4 pixels are
    // stored, and the reader must put them back at the right offset.
    image.pixels()[(1 * 5 + 2) * 3 + 1] = 90;
    image.pixels()[(2 * 5 + 3) * 3 + 0] = 7;
    TempFolder folder;
    const std::string path = folder.path("cut.psd");
    setLayeredPsd(true);
    const int written = writeImage(path.c_str(), &image.record);
    setLayeredPsd(false);
    ASSERT_EQ(written, 0);
    LoadedImage back;
    ASSERT_EQ(readImage(path.c_str(), &back), 0);
    EXPECT_EQ(back.record.bitsPerPixel, 24);
    EXPECT_EQ(pixelBytes(back), pixelBytes(image));
}

TEST(ImageRoundTrip, LargePngsKeepEverySample) {
    // Large enough that the image data is deflated in bands on several
    // threads; content that picks each zlib strategy.
    const struct {
        int32_t width, height, bits;
        bool noisy;
    } cases[] = {{1800, 1700, 24, true},
                 {1800, 1700, 24, false},
                 {1100, 1000, 64, true},
                 {1000, 1000, 48, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " x " << c.bits
                                        << (c.noisy ? " noisy" : " smooth"));
        LoadedImage image;
        ASSERT_EQ(allocatePixels(&image, c.width, c.height, c.bits), 0);
        // A fixed seed makes the noise the same in each run, so a failure can be repeated.
        uint32_t seed = 7;
        const std::size_t count = static_cast<std::size_t>(image.record.dataSize);
        for (std::size_t i = 0; i < count; ++i) {
            // The unsigned arithmetic wraps at 32 bits by design, which the language defines.
            seed = seed * 1664525u + 1013904223u;
            // The noisy content is a ramp from 0 to 199 that moves on every 7 bytes, plus the top
            // three bits of the seed, 0 to 7, so at most 206. The other holds one value for 3000
            // bytes and flips the bits of 0x55 in 31 of every 61 bytes, which gives long repeats.
            // The cast keeps its low eight bits.
            image.pixels()[i] = static_cast<unsigned char>(
                c.noisy ? (i / 7 % 200) + (seed >> 29) : (i / 3000) ^ (i % 61 < 30 ? 0 : 0x55));
        }
        TempFolder folder;
        const std::string path = folder.path("large.png");
        ASSERT_EQ(writeImage(path.c_str(), &image.record), 0);
        LoadedImage back;
        ASSERT_EQ(readImage(path.c_str(), &back), 0);
        EXPECT_EQ(back.record.bitsPerPixel, c.bits);
        // A plain bool keeps a failure short, where EXPECT_EQ would print the contents of vectors
        // with millions of bytes.
        EXPECT_TRUE(pixelBytes(back) == pixelBytes(image));
    }
}

TEST(ImageRoundTrip, PsdRefusesFloatAndLeavesNothing) {
    TempFolder folder;
    // Must exist before the write, since it collects the messages sent while it lives.
    MessageRecorder log;
    LoadedImage fixture = makeFixture(96);
    const std::string path = folder.path("float.psd");
    EXPECT_EQ(writeImage(path.c_str(), &fixture.record), -1);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0], "cannot write '" + path +
                                   "': PSD files hold 8- and 16-bit samples; write TIFF for float");
    // The refusal must not leave even an empty or partial file behind.
    EXPECT_TRUE(folder.entries().empty());
}

TEST(ImageRoundTrip, PngStoresFloatAsSixteenBits) {
    TempFolder folder;
    const std::string path = folder.path("float.png");
    LoadedImage fixture = makeFixture(128);
    ASSERT_EQ(writeImage(path.c_str(), &fixture.record), 0);
    LoadedImage back;
    ASSERT_EQ(readImage(path.c_str(), &back), 0);
    // Checked with ASSERT because the samples are read as uint16_t below. With four samples a
    // pixel, pixel n starts at p[4 * n].
    ASSERT_EQ(back.record.bitsPerPixel, 64);
    const auto* p = reinterpret_cast<const uint16_t*>(back.pixels());
    // Pixel 0: alpha 1.0 -> 65535, red 0.05 * 65535 = 3276.75 -> 3277.
    EXPECT_EQ(p[0], 65535);
    EXPECT_EQ(p[1], 3277);
    // Pixel 4: transparent, its blue 0.05 + 0.6 + 0.02 = 0.67 -> 43908.45 -> 43908.
    EXPECT_EQ(p[16], 0);
    // The colour is still there although alpha is 0, so float pixels are neither multiplied by
    // alpha nor cleared on the way to PNG.
    EXPECT_EQ(p[19], 43908);
}

TEST(ImageRoundTrip, JpegKeepsColoursWithinTolerance) {
    TempFolder folder;
    // The 48-bit image has to come back with 24 bits, as the writer brings its samples to 8 bits.
    // Dividing by 257 puts them on that scale, since 65535 / 257 = 255.
    for (int32_t bits : {24, 48}) {
        const std::string path = folder.path("fixture" + std::to_string(bits) + ".jpg");
        LoadedImage fixture = makeFixture(bits);
        ASSERT_EQ(writeImage(path.c_str(), &fixture.record), 0);
        LoadedImage back;
        ASSERT_EQ(readImage(path.c_str(), &back), 0);
        ASSERT_EQ(back.record.bitsPerPixel, 24);
        // 18 samples are the 3 x 2 pixels with three colours each.
        for (int i = 0; i < 18; ++i) {
            const double expected =
                bits == 24 ? fixture.pixels()[i]
                           : reinterpret_cast<const uint16_t*>(fixture.pixels())[i] / 257.0;
            // The compression changes the samples a little, so they are compared within 6 steps of
            // 255.
            EXPECT_NEAR(back.pixels()[i], expected, 6.0) << bits << " bits, sample " << i;
        }
    }
}

// JPEG has no alpha: an image with it is composited over the background,
// said once, at every sample size.
TEST(ImageRoundTrip, JpegCompositesAlphaOverTheBackground) {
    TempFolder folder;
    const std::string path = folder.path("alpha.jpg");
    // The best quality keeps the compression loss small, which allows a limit of 4 below where the
    // test before needs 6.
    setJpegQuality(100);
    // Black and white are the two ends of the scale. The third colour has three different
    // channels, so a background applied in the wrong channel order would show.
    for (const Colour colour : {Colour{0, 0, 0}, Colour{255, 255, 255}, Colour{40, 160, 220}})
        for (int32_t bits : {32, 64, 128}) {
            SCOPED_TRACE(std::to_string(bits) + " bits over " + std::to_string(colour.red) + "," +
                         std::to_string(colour.green) + "," + std::to_string(colour.blue));
            setBackground(colour);
            const LoadedImage fixture = makeFixture(bits);
            MessageRecorder log;
            ASSERT_EQ(writeImage(path.c_str(), &fixture.record), 0);
            LoadedImage back;
            ASSERT_EQ(readImage(path.c_str(), &back), 0);
            ASSERT_EQ(back.record.bitsPerPixel, 24);
            // In the order red, green, blue, so that the index c matches the colours of the
            // decoded pixel.
            const uint8_t bg[3] = {colour.red, colour.green, colour.blue};
            // Sample k of the fixture on the 8-bit scale.
            const auto eightBit = [&](int k) {
                // K counts samples in record order, alpha included. The three branches bring
                // 0..255, 0..65535 and 0..1 to the same scale of 0..255.
                if (bits == 32) return double(fixture.pixels()[k]);
                if (bits == 64)
                    return reinterpret_cast<const uint16_t*>(fixture.pixels())[k] / 257.0;
                return reinterpret_cast<const float*>(fixture.pixels())[k] * 255.0;
            };
            for (int i = 0; i < 6; ++i)
                for (int c = 0; c < 3; ++c) {
                    const double a = test::kFixtureAlpha8[i] / 255.0;
                    // The index 4 * i + 1 + c steps over the alpha of pixel i. With a colour of
                    // 100 and alpha 128 over white, a is 0.502 and the result is 100 * 0.502 + 255
                    // * 0.498 = 177.2.
                    const double expected = eightBit(4 * i + 1 + c) * a + bg[c] * (1 - a);
                    EXPECT_NEAR(back.pixels()[3 * i + c], expected, 4.0) << i << " " << c;
                }
        }
    // Background and quality go back to their defaults, because both would also apply to later
    // JPEG files.
    setBackground({});
    setJpegQuality(kDefaultJpegQuality);
}

TEST(ImageRoundTrip, IccProfileIsKeptByEveryFormat) {
    TempFolder folder;
    const std::vector<unsigned char> icc = test::makeIccProfile();
    for (const char* name : {"icc.tif", "icc.png", "icc.jpg", "icc.psd"}) {
        LoadedImage fixture = makeFixture(24);
        fixture.setIccProfile(icc.data(), icc.size());
        const std::string path = folder.path(name);
        ASSERT_EQ(writeImage(path.c_str(), &fixture.record), 0) << name;
        LoadedImage back;
        ASSERT_EQ(readImage(path.c_str(), &back), 0) << name;
        // The size is checked before the bytes, as the comparison below reads kIccFixtureSize
        // bytes from the record's pointer.
        ASSERT_EQ(back.record.metadata.iccSize, test::kIccFixtureSize) << name;
        EXPECT_EQ(
            std::vector<unsigned char>(back.record.metadata.iccProfile,
                                       back.record.metadata.iccProfile + test::kIccFixtureSize),
            icc)
            << name;
        // The record only points at the profile. The bytes belong to the icc member of the
        // LoadedImage, so there is one owner and nothing to free through the record.
        EXPECT_EQ(back.record.metadata.iccProfile, back.icc.data());
    }
}

TEST(LoadedImage, MoveAndAdoptKeepOwnershipStraight) {
    const std::vector<unsigned char> icc = test::makeIccProfile();
    LoadedImage a = makeFixture(24);
    a.setIccProfile(icc.data(), icc.size());
    LoadedImage b = std::move(a);
    // The source gives up its pixel block, so that only b releases it.
    EXPECT_EQ(a.record.data, nullptr);
    EXPECT_EQ(a.record.metadata.iccSize, 0);
    // The pointer in the record must lead to b's own vector after the move, not to anything that
    // belongs to a.
    EXPECT_EQ(b.record.metadata.iccProfile, b.icc.data());
    EXPECT_EQ(b.pixels()[0], 10);

    // A tool's destination: a copy of the source record with its own block,
    // and the source's profile pointer.
    ImageRecord produced = b.record;
    produced.data = allocHandle(18);
    (*produced.data)[0] = 77;
    LoadedImage c;
    c.adopt(&produced);
    // adopt() takes over the block and clears the pointer in the record it came from, which leaves
    // one owner.
    EXPECT_EQ(produced.data, nullptr);
    EXPECT_EQ(c.pixels()[0], 77);
    // The profile is copied and not shared, so c does not depend on b staying alive. The next line
    // checks that the copied bytes are the same.
    EXPECT_NE(c.record.metadata.iccProfile, b.record.metadata.iccProfile);
    EXPECT_EQ(c.icc, icc);
}

TEST(ImageSize, RefusesAbsurdSizesBeforeAllocating) {
    // As on a machine with the memory for it; the limits are tested elsewhere.
    const ImageLimits saved = imageLimits();
    // The limits are set explicitly so that the results below do not depend on what was in force
    // before. The saved ones return at the end of the test.
    setImageLimits({kDefaultMaxPixels, kMaxImageBytes}, true);
    // An empty string means that the size is accepted: 800 million pixels of 16 bytes each, 12.8
    // billion bytes in all.
    EXPECT_EQ(checkImageSize(40000, 20000, 128), "");
    // Barely more than a million pixels in total, so it is the length of the side that is refused
    // here, not the area.
    EXPECT_EQ(checkImageSize(1000001, 1, 24), "image of 1000001 x 1 pixels is too large");
    EXPECT_EQ(checkImageSize(1000000, 1000000, 24),
              "image of 1000000 x 1000000 pixels is too large");
    // A zero side has a message of its own and is not passed on as an image without data.
    EXPECT_EQ(checkImageSize(0, 5, 24), "image of 0 x 5 pixels is empty");
    MessageRecorder log;
    LoadedImage image;
    // 70000 * 70000 is 4.9 billion pixels, more than 32 bits can count, so a product that wrapped
    // could look like an acceptable size. No single side is extreme.
    EXPECT_EQ(allocatePixels(&image, 70000, 70000, 128), -1);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0], "image of 70000 x 70000 pixels is too large");
    // A refused size must leave the image without a pixel block.
    EXPECT_EQ(image.record.data, nullptr);
    setImageLimits(saved, true);
}

// Files in layouts that our writer never produces, made with libtiff itself.
struct TiffLayoutCase {
    const char* name;
    // The values of the TIFF tags of the same names. An EXTRA of 0 means that the tag for extra
    // samples is not written at all.
    uint16_t photometric, samples, bits, format, planar, extra;
    bool tiled;
    int32_t expectedBits;
    // For images with alpha the first number is alpha, although the file stores it last.
    std::vector<double> expectedFirstPixel;  // record order, as integers or floats
};

// Writes a 20 x 20 image whose samples follow from their position, so that a test can work out
// what each pixel must hold. It returns nothing, which lets it use ASSERT; such a failure ends
// this function but not its caller.
void writeTiffFixture(const std::string& path, const TiffLayoutCase& c) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    const uint32_t width = 20, height = 20;  // tiles need multiples of 16
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, c.format);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, c.planar);
    // libtiff takes this tag as a count and a pointer to that many values, hence the 1 and the
    // address.
    if (c.extra) TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &c.extra);
    // The three maps are deliberately unlike: red rises with the index, green falls and blue is
    // constant, so swapped maps are noticed. TIFF colour maps hold 16 bits, and 257 widens an
    // 8-bit value: 10 becomes 2570.
    if (c.photometric == PHOTOMETRIC_PALETTE) {
        static uint16_t red[256], green[256], blue[256];
        for (int i = 0; i < 256; ++i) {
            red[i] = static_cast<uint16_t>(i * 257);
            green[i] = static_cast<uint16_t>((255 - i) * 257);
            blue[i] = 4 * 257;
        }
        TIFFSetField(tif, TIFFTAG_COLORMAP, red, green, blue);
    }
    const std::size_t sampleBytes = c.bits / 8;
    // Sample s of pixel (x, y) in file order: 10 + x + 3 * s, plus 20 * y.
    // Whole numbers throughout: 8-bit samples wrap at 256 (the last pixel's
    // red is 409), which a conversion from floating point would not do.
    auto value = [&](uint32_t x, uint32_t y, uint32_t s, unsigned char* to) {
        // For the last pixel, (19, 19), sample 0 is 10 + 19 + 380 = 409: 40900 at 16 bits, 0.409
        // as float and 409 - 256 = 153 at 8 bits. With s up to 3 the 16-bit value reaches 41800,
        // which still fits.
        const uint32_t v = 10 + x + 3 * s + 20 * y;
        if (c.format == SAMPLEFORMAT_IEEEFP) {
            const float f = static_cast<float>(v / 1000.0);
            std::memcpy(to, &f, 4);
        } else if (sampleBytes == 2) {
            const uint16_t u = static_cast<uint16_t>(v * 100);
            std::memcpy(to, &u, 2);
        } else {
            *to = static_cast<unsigned char>(v % 256);
        }
    };
    // Separate planes store one sample of all pixels after another, so there are as many planes as
    // samples and each holds one sample a pixel. Interleaved data is one plane with all the
    // samples together.
    const uint32_t planes = c.planar == PLANARCONFIG_SEPARATE ? c.samples : 1;
    const uint32_t perPixel = planes == 1 ? c.samples : 1;
    if (c.tiled) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
        // Tiles have their full size even at the edge of the image, so the buffer is 16 x 16
        // whatever part of it is visible.
        std::vector<unsigned char> tile(16 * 16 * perPixel * sampleBytes);
        for (uint32_t plane = 0; plane < planes; ++plane)
            for (uint32_t ty = 0; ty < height; ty += 16)
                for (uint32_t tx = 0; tx < width; tx += 16) {
                    // The tiles starting at 16 reach to 31, beyond the 20 pixels of the image.
                    // Their outer part is filled from the same formula, and a reader has to leave
                    // it out.
                    for (uint32_t y = 0; y < 16; ++y)
                        for (uint32_t x = 0; x < 16; ++x)
                            for (uint32_t s = 0; s < perPixel; ++s)
                                value(tx + x, ty + y, planes == 1 ? s : plane,
                                      &tile[((y * 16 + x) * perPixel + s) * sampleBytes]);
                    // libtiff finds the tile from any pixel position inside it. The plane number
                    // matters only for separate planes and is 0 otherwise.
                    TIFFWriteTile(tif, tile.data(), tx, ty, 0, static_cast<uint16_t>(plane));
                }
    } else {
        // 20 rows in strips of 3 make six full strips and a last one of 2 rows, so the reader also
        // meets a short strip.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 3);
        std::vector<unsigned char> row(width * perPixel * sampleBytes);
        for (uint32_t plane = 0; plane < planes; ++plane)
            for (uint32_t y = 0; y < height; ++y) {
                for (uint32_t x = 0; x < width; ++x)
                    for (uint32_t s = 0; s < perPixel; ++s)
                        value(x, y, planes == 1 ? s : plane,
                              &row[(x * perPixel + s) * sampleBytes]);
                // All rows of one plane are written before the next plane starts, which keeps the
                // strips in order.
                TIFFWriteScanline(tif, row.data(), y, static_cast<uint16_t>(plane));
            }
    }
    // Closing writes the directory that describes the image; without it the file could not be
    // read.
    TIFFClose(tif);
}

// The expected numbers come from the formula in writeTiffFixture: sample s of the first pixel is
// 10 + 3 * s, times 100 at 16 bits and divided by 1000 as float. RGBA is thus stored as 10, 13,
// 16, 19 and expected as 19, 10, 13, 16. A fourth sample of unspecified meaning is read as alpha
// too. Where white is the minimum, 10 becomes 255 - 10 = 245.
TEST(TiffReader, ExpandsEveryLayoutToRgbRecords) {
    // clang-format off
    const TiffLayoutCase cases[] = {
        {"grey 8",            PHOTOMETRIC_MINISBLACK, 1, 8,  SAMPLEFORMAT_UINT,   PLANARCONFIG_CONTIG,   0,                       false, 24, {10, 10, 10}},
        {"grey+alpha 16",     PHOTOMETRIC_MINISBLACK, 2, 16, SAMPLEFORMAT_UINT,   PLANARCONFIG_CONTIG,   EXTRASAMPLE_UNASSALPHA,  false, 64, {1300, 1000, 1000, 1000}},
        {"grey float",        PHOTOMETRIC_MINISBLACK, 1, 32, SAMPLEFORMAT_IEEEFP, PLANARCONFIG_CONTIG,   0,                       false, 96, {0.010, 0.010, 0.010}},
        {"RGB planar",        PHOTOMETRIC_RGB,        3, 8,  SAMPLEFORMAT_UINT,   PLANARCONFIG_SEPARATE, 0,                       false, 24, {10, 13, 16}},
        {"RGBA tiled 16",     PHOTOMETRIC_RGB,        4, 16, SAMPLEFORMAT_UINT,   PLANARCONFIG_CONTIG,   EXTRASAMPLE_UNASSALPHA,  true,  64, {1900, 1000, 1300, 1600}},
        {"RGBA tiled planar", PHOTOMETRIC_RGB,        4, 8,  SAMPLEFORMAT_UINT,   PLANARCONFIG_SEPARATE, EXTRASAMPLE_UNASSALPHA,  true,  32, {19, 10, 13, 16}},
        // 10 * 255 / 19 = 134.2, 13 * 255 / 19 = 174.47, 16 * 255 / 19 = 214.7
        {"RGBA associated",   PHOTOMETRIC_RGB,        4, 8,  SAMPLEFORMAT_UINT,   PLANARCONFIG_CONTIG,   EXTRASAMPLE_ASSOCALPHA,  false, 32, {19, 134, 174, 215}},
        {"RGBA assoc planar", PHOTOMETRIC_RGB,        4, 8,  SAMPLEFORMAT_UINT,   PLANARCONFIG_SEPARATE, EXTRASAMPLE_ASSOCALPHA,  false, 32, {19, 134, 174, 215}},
        {"grey+alpha planar", PHOTOMETRIC_MINISBLACK, 2, 16, SAMPLEFORMAT_UINT,   PLANARCONFIG_SEPARATE, EXTRASAMPLE_UNASSALPHA,  true,  64, {1300, 1000, 1000, 1000}},
        {"RGB+unspecified",   PHOTOMETRIC_RGB,        4, 8,  SAMPLEFORMAT_UINT,   PLANARCONFIG_CONTIG,   EXTRASAMPLE_UNSPECIFIED, false, 32, {19, 10, 13, 16}},
        // Index 10 of the colour map: red 10, green 245, blue 4.
        {"palette",           PHOTOMETRIC_PALETTE,    1, 8,  SAMPLEFORMAT_UINT,   PLANARCONFIG_CONTIG,   0,                       false, 24, {10, 245, 4}},
        {"min-is-white",      PHOTOMETRIC_MINISWHITE, 1, 8,  SAMPLEFORMAT_UINT,   PLANARCONFIG_CONTIG,   0,                       false, 24, {245, 245, 245}},
    };
    // clang-format on
    TempFolder folder;
    // Each case overwrites the same file, so a case must be read before the next is written.
    for (const TiffLayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.path("layout.tif");
        writeTiffFixture(path, c);
        LoadedImage image;
        ASSERT_EQ(readImage(path.c_str(), &image), 0);
        // The depth decides how the samples are read below, so a wrong one ends the test here.
        ASSERT_EQ(image.record.bitsPerPixel, c.expectedBits);
        ASSERT_EQ(image.record.width, 20);
        for (std::size_t s = 0; s < c.expectedFirstPixel.size(); ++s) {
            double got = 0;
            if (c.expectedBits >= 96)
                got = reinterpret_cast<const float*>(image.pixels())[s];
            else if (c.expectedBits >= 48)
                got = reinterpret_cast<const uint16_t*>(image.pixels())[s];
            else
                got = image.pixels()[s];
            // The margin is there for the float case, since 0.010 has no exact binary form. For
            // integers it amounts to equality.
            EXPECT_NEAR(got, c.expectedFirstPixel[s], 1e-6) << "sample " << s;
        }
        // The last pixel (19, 19) checks that strips, tiles and planes land in place.
        if (c.photometric == PHOTOMETRIC_RGB && c.extra != EXTRASAMPLE_ASSOCALPHA) {
            // Pixel 399 of 400, found without row padding. Grey and palette images are left out,
            // and so is associated alpha, where the division changes the red value.
            const std::size_t last = std::size_t(20 * 20 - 1) * (c.expectedBits / 8);
            const double red = 10 + 19 + 20 * 19;
            const bool alpha = c.samples == 4;
            // ALPHA serves as an index as well: false picks sample 0, true steps over alpha to
            // sample 1. The 16-bit value is divided by the 100 that the fixture multiplied in.
            const double got =
                c.bits == 16
                    ? reinterpret_cast<const uint16_t*>(image.pixels() + last)[alpha] / 100.0
                    : image.pixels()[last + alpha];
            EXPECT_EQ(got, c.bits == 16 ? red : static_cast<int>(red) % 256);
        }
    }
}

// Uses libpng's simplified interface to write a 2 x 1 image. FORMAT decides both the sample type
// expected at PIXELS and the layout of the file; COLORMAP is null and its count 0 for images
// without a palette.
void writePngFixture(const std::string& path, png_uint_32 format, const void* pixels,
                     const void* colormap, int colormapEntries) {
    png_image image;
    // libpng requires the structure to be cleared before its version is set, as its internal
    // pointer must start as null.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = 2;
    image.height = 1;
    image.format = format;
    image.colormap_entries = static_cast<png_uint_32>(colormapEntries);
    // The first 0 keeps 16-bit data from being reduced to 8 bits, and the second lets libpng work
    // out the row length from the format. The function returns 0 on failure.
    ASSERT_NE(png_image_write_to_file(&image, path.c_str(), 0, pixels, 0, colormap), 0);
}

TEST(PngReader, ExpandsGreyAndPaletteToRgbRecords) {
    TempFolder folder;
    const std::string path = folder.path("layout.png");
    // Stays alive for all three files, so the check at the end covers each of the reads.
    MessageRecorder log;

    const uint8_t grey[2] = {7, 200};
    writePngFixture(path, PNG_FORMAT_GRAY, grey, nullptr, 0);
    LoadedImage a;
    ASSERT_EQ(readImage(path.c_str(), &a), 0);
    EXPECT_EQ(a.record.bitsPerPixel, 24);
    EXPECT_EQ(pixelBytes(a), (std::vector<unsigned char>{7, 7, 7, 200, 200, 200}));

    // The first pixel is opaque, so its grey value is not affected by alpha and comes back as it
    // was. For the transparent second pixel only alpha is checked.
    const uint16_t greyAlpha[4] = {1000, 65535, 40000, 0};
    writePngFixture(path, PNG_FORMAT_LINEAR_Y_ALPHA, greyAlpha, nullptr, 0);
    LoadedImage b;
    ASSERT_EQ(readImage(path.c_str(), &b), 0);
    EXPECT_EQ(b.record.bitsPerPixel, 64);
    const auto* wide = reinterpret_cast<const uint16_t*>(b.pixels());
    EXPECT_EQ(std::vector<uint16_t>(wide, wide + 4),
              (std::vector<uint16_t>{65535, 1000, 1000, 1000}));
    EXPECT_EQ(wide[4], 0);  // pixel 1 is transparent

    // Palette entries RGBA; entry 1 transparent: the tRNS chunk becomes alpha.
    const uint8_t palette[8] = {10, 20, 30, 255, 40, 50, 60, 0};
    const uint8_t indices[2] = {0, 1};
    // The indices are the pixels, and the two palette entries are passed as the colour map in RGBA
    // order.
    writePngFixture(path, PNG_FORMAT_RGBA | PNG_FORMAT_FLAG_COLORMAP, indices, palette, 2);
    LoadedImage c;
    ASSERT_EQ(readImage(path.c_str(), &c), 0);
    EXPECT_EQ(c.record.bitsPerPixel, 32);
    // Five bytes cover the whole first pixel and the alpha of the second.
    EXPECT_EQ(std::vector<unsigned char>(c.pixels(), c.pixels() + 5),
              (std::vector<unsigned char>{255, 10, 20, 30, 0}));
    EXPECT_TRUE(log.messages.empty());
}

TEST(PngReader, RefusesAHugeHeaderWithoutAllocating) {
    // Signature and an IHDR of 1000000 x 1000000 RGB, no image data.
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    // The chunk type and its 13 bytes of data: width and height as 00 0f 42 40, which is 1000000
    // with the high byte first, then 8 bits a sample and colour type 2, RGB.
    const unsigned char ihdr[17] = {'I',  'H',  'D',  'R', 0, 0x0f, 0x42, 0x40, 0,
                                    0x0f, 0x42, 0x40, 8,   2, 0,    0,    0};
    // A PNG checksum covers type and data but not the length. It has to be right here, so that the
    // file is refused for its size and not for a damaged header.
    const uLong crc = crc32(0, ihdr, 17);
    // The lengths are passed explicitly because the bytes contain zeros, which would end a C
    // string early.
    bytes += std::string("\0\0\0\x0d", 4) + std::string(reinterpret_cast<const char*>(ihdr), 17);
    // PNG stores numbers with the high byte first, so the shift runs from 24 down to 0.
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((crc >> shift) & 0xff);
    // An empty IDAT chunk, where the header ends.
    const uLong idatCrc = crc32(0, reinterpret_cast<const Bytef*>("IDAT"), 4);
    bytes += std::string("\0\0\0\0IDAT", 8);
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes += static_cast<char>((idatCrc >> shift) & 0xff);
    TempFolder folder;
    const std::string path = folder.path("huge.png");
    test::writeFile(path, bytes);
    MessageRecorder log;
    LoadedImage image;
    EXPECT_EQ(readImage(path.c_str(), &image), -1);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0],
              "cannot read '" + path + "': image of 1000000 x 1000000 pixels is too large");
}

TEST(ImageReader, ReportsMissingEmptyForeignAndCorruptFilesInOneLine) {
    TempFolder folder;
    LoadedImage fixture = makeFixture(24);
    // The damaged files below are cut or changed copies of these three, so each differs from a
    // readable file in one known way.
    for (const char* name : {"good.tif", "good.png", "good.jpg"})
        ASSERT_EQ(writeImage(folder.path(name).c_str(), &fixture.record), 0);
    const std::string tif = test::readFile(folder.path("good.tif"));
    const std::string png = test::readFile(folder.path("good.png"));
    const std::string jpg = test::readFile(folder.path("good.jpg"));
    test::writeFile(folder.path("empty.png"), "");
    test::writeFile(folder.path("notes.png"), "just some text\n");
    // 20 bytes keep the TIFF header but not the whole file, so the format is recognised and the
    // failure comes from the directory.
    test::writeFile(folder.path("cut.tif"), tif.substr(0, 20));
    test::writeFile(folder.path("cut.png"), png.substr(0, png.size() / 2));
    test::writeFile(folder.path("cut.jpg"), jpg.substr(0, jpg.size() - 40));
    std::string flipped = png;
    const std::size_t idat = flipped.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    // The four letters of the type are followed by the two-byte zlib header, so this is the first
    // byte of the compressed data itself. XOR with a value other than 0 is certain to change it.
    flipped[idat + 6] = static_cast<char>(flipped[idat + 6] ^ 0x55);  // its CRC no longer fits
    test::writeFile(folder.path("flipped.png"), flipped);

    struct Case {
        const char* name;
        std::string expected;
        bool whole = true;  // false: the message starts with expected
    };
    const Case cases[] = {
        {"missing.png", "No such file or directory"},
        {"empty.png", "the file is empty"},
        {"notes.png", "not a TIFF, PNG, JPEG or PSD file"},
        {"cut.tif", "corrupt TIFF data (Can not read TIFF directory count)"},
        {"cut.png", "corrupt PNG data (the file ends too early)"},
        {"cut.jpg", "corrupt JPEG data (Premature end of JPEG file)"},
        // What zlib finds first depends on the bytes; the chunk is named.
        {"flipped.png", "corrupt PNG data (IDAT: ", false},
    };
    for (const Case& c : cases) {
        const std::string path = folder.path(c.name);
        // A new recorder for each case, so that the count of one message applies to that file
        // alone.
        MessageRecorder log;
        LoadedImage image;
        EXPECT_EQ(readImage(path.c_str(), &image), -1) << c.name;
        ASSERT_EQ(log.messages.size(), 1u) << c.name;
        const std::string expected = "cannot read '" + path + "': " + c.expected;
        if (c.whole)
            EXPECT_EQ(log.messages[0], expected);
        else
            EXPECT_EQ(log.messages[0].rfind(expected, 0), 0u) << log.messages[0];
        // A failed read must not hand back a partly filled image.
        EXPECT_EQ(image.record.data, nullptr);
    }
}

TEST(ImageWriter, RefusesUnknownFormatsAndMissingFoldersAndLeavesNothing) {
    TempFolder folder;
    LoadedImage fixture = makeFixture(24);
    const std::string bmp = folder.path("out.bmp"), lost = folder.path("no/such/out.png");
    MessageRecorder log;
    EXPECT_EQ(writeImage(bmp.c_str(), &fixture.record), -1);
    EXPECT_EQ(writeImage(lost.c_str(), &fixture.record), -1);
    // The check made ahead of writing fails for the same path, but names the missing folder where
    // writeImage passes on the system's message.
    EXPECT_EQ(checkOutputPath(lost.c_str()), -1);
    ASSERT_EQ(log.messages.size(), 3u);
    EXPECT_EQ(log.messages[0],
              "cannot write '" + bmp +
                  "': unknown image format (use .tif, .tiff, .png, .jpg, .jpeg or .psd)");
    EXPECT_EQ(log.messages[1], "cannot write '" + lost + "': No such file or directory");
    EXPECT_EQ(log.messages[2], "cannot write '" + lost + "': folder '" + folder.path("no/such") +
                                   "' does not exist");
    // Nothing may be created on the way to a refusal, neither a file nor the missing folders.
    EXPECT_TRUE(folder.entries().empty());
}

TEST(ImageWriter, CancelledWriteLeavesNothingAndKeepsAnOldFile) {
    TempFolder folder;
    LoadedImage fixture = makeFixture(64);
    for (const char* name : {"old.tif", "old.png", "old.jpg"}) {
        const std::string path = folder.path(name);
        test::writeFile(path, "previous");
        // The JPEG case has no alpha, because compositing over the background would bring a
        // message of its own and the log has to stay empty.
        LoadedImage image = makeFixture(std::string(name).ends_with(".jpg") ? 48 : 64);
        // The handler answers 0 to command 1 and 1 to any other. The 0 is the request to cancel,
        // on which writeImage gives up and returns -1.
        auto previous =
            setProgressHandler([](int32_t command, const char*) { return command == 1 ? 0 : 1; });
        MessageRecorder log;
        EXPECT_EQ(writeImage(path.c_str(), &image.record), -1) << name;
        // Put back before the checks, so that later tests are not cancelled too.
        setProgressHandler(previous);
        // Cancelling is the user's choice and not an error, so it is reported by the return value
        // alone.
        EXPECT_TRUE(log.messages.empty()) << name;
        // The old contents survive only if the writer leaves the target alone until the new file
        // is complete.
        EXPECT_EQ(test::readFile(path), "previous") << name;
    }
    // Three old files and nothing else: what the writer had begun is gone as well.
    EXPECT_EQ(folder.entries().size(), 3u);
}

}  // namespace
}  // namespace kv::cli
