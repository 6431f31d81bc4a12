/*
 * Exercises the PSD reader and writers by making images, writing them to files in temporary
 * folders, and checking the bytes, the parsed structure or the image read back. Expected planes
 * are computed from the source image on their own, so a writer and a reader that share a mistake
 * do not hide it from the layout tests. Messages are gathered by a recorder and compared whole,
 * and in many tests an empty list is part of success. Buffer tests point TMPDIR at a folder of
 * their own before the first write, since the buffer's path is derived from it. The last group
 * uses child processes, kills and file locks to check what a reader sees while a file is being
 * replaced.
 */
#include "kvfilters/io/psd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

#include "io/psd_test_support.h"
#include "kvfilters/core/threads.h"
#include "support/service_capture.h"
#include "support/test_env.h"

namespace kv {
namespace {

using test::LayeredFile;
using test::MessageRecorder;
using test::PatternImage;

using Messages = std::vector<std::string>;

// Each value is narrowed to one byte, so zeros stay inside the string and values of 128 and over
// keep their bit pattern. A string built from a C literal would stop at the first zero.
std::string bytesOf(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

// The sizes are compared first so that memcmp stays within both blocks. A record without data
// equals nothing, not even another empty one, so a read that left data null cannot pass as a
// match.
bool samePixels(const ImageRecord& a, const ImageRecord& b) {
    return a.dataSize == b.dataSize && a.data && b.data &&
           std::memcmp(*a.data, *b.data, static_cast<std::size_t>(a.dataSize)) == 0;
}

// A sample plane of image cut to a canvas rectangle, as the file stores it.
std::string expectedPlane(const PatternImage& image, int32_t sample, int32_t top, int32_t left,
                          int32_t bottom, int32_t right, int32_t dx = 0, int32_t dy = 0) {
    std::string plane;
    for (int32_t y = top; y < bottom; ++y)
        for (int32_t x = left; x < right; ++x) {
            // The loops run in canvas coordinates, and dx and dy are where the image's corner lies
            // on the canvas. With dx 7 and dy 3, canvas point (8, 3) takes image pixel (1, 0). The
            // rectangle must lie over the image, as no bounds are checked here.
            const auto v = static_cast<unsigned>(image.sample(x - dx, y - dy, sample));
            // Samples of 16 bits go high byte first, the order the file uses: 0x1234 becomes 12
            // 34. For 8 bits only the low byte is added.
            if (image.layout()->bytesPerSample == 2) plane += static_cast<char>(v >> 8);
            plane += static_cast<char>(v & 0xFF);
        }
    return plane;
}

TEST(PSDFlat, RoundTripsEveryPixelSizeAndColourSpace) {
    const test::TempFolder temp;
    const std::string folder = temp.root();
    for (int32_t bits : {24, 32, 48, 64}) {
        for (int32_t format : {0, 1}) {
            PatternImage image(3, 2, bits);
            image.record.dataFormat = format;
            // The name depends on the bits alone, so the second format is written over the file of
            // the first.
            const std::string path = folder + "/flat" + std::to_string(bits) + ".psd";
            MessageRecorder log;
            ASSERT_EQ(writeFlatPSD(&image.record, path.c_str()), 0) << bits;

            ImageRecord header;
            setImageDefaults(&header);
            // Any non-null value that no allocation could return will do as a marker. It is
            // compared but not dereferenced or freed.
            Handle sentinel = reinterpret_cast<Handle>(&header);
            header.data = sentinel;
            ASSERT_EQ(readPSD(&header, path.c_str(), 0), 0);
            EXPECT_EQ(header.data, sentinel) << "a header read leaves data alone";

            ImageRecord read;
            setImageDefaults(&read);
            ASSERT_EQ(readPSD(&read, path.c_str(), 1), 0) << bits;
            for (const ImageRecord* r : {&header, &read}) {
                EXPECT_EQ(r->width, 3);
                EXPECT_EQ(r->height, 2);
                EXPECT_EQ(r->bitsPerPixel, bits);
                // Rows are packed without padding: at 24 bits a line is 3 * 24 / 8 = 9 bytes and
                // the two lines make 18.
                EXPECT_EQ(r->bytesPerLine, 3 * bits / 8);
                EXPECT_EQ(r->dataSize, 2 * 3 * bits / 8);
                EXPECT_EQ(r->dataFormat, format);
            }
            EXPECT_TRUE(samePixels(read, image.record)) << bits;
            freeHandle(read.data);
            EXPECT_TRUE(log.messages.empty());
        }
    }
}

// The whole file is compared byte for byte. The resources take 56 bytes: the profile's 12-byte
// head, 3 bytes and 1 of padding make 16, and the second resource has a 12-byte head and 28 bytes
// of content. Those 28 are a 7-byte version dataset, a 5-byte dataset head and 16 characters of
// text.
TEST(PSDFlat, FileBytesFollowTheFormat) {
    PatternImage image(2, 1, 32, false);
    // alpha, red, green, blue per pixel
    const unsigned char pixels[8] = {0x10, 0x20, 0x30, 0x40, 0x11, 0x21, 0x31, 0x41};
    std::memcpy(*image.record.data, pixels, 8);
    unsigned char profile[3] = {'a', 'b', 'c'};
    // An odd size on purpose: the resource's length field must say 3 while the data is padded to 4
    // bytes.
    image.record.metadata.iccSize = 3;
    image.record.metadata.iccProfile = profile;
    const test::TempFolder folder;
    const std::string path = folder.path("bytes.psd");
    ASSERT_EQ(writeFlatPSD(&image.record, path.c_str()), 0);

    // clang-format off
    std::string expected = bytesOf({'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, 4,  // channels
                                    0, 0, 0, 1, 0, 0, 0, 2, 0, 8, 0, 3,                 // size, depth, RGB
                                    0, 0, 0, 0,                                         // colour mode
                                    0, 0, 0, 56});                                      // resources
    expected += bytesOf({'8', 'B', 'I', 'M', 0x04, 0x0F, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c', 0});
    expected += bytesOf({'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0, 0, 0, 0, 28,
                         0x1C, 2, 0, 0, 2, 0, 2,     // dataset 2:0, record version 2
                         0x1C, 2, 122, 0, 16});      // dataset 2:122, 16 bytes
    // The text is 16 characters long with its trailing space, which agrees with the 16 in the
    // dataset head before it. A text of another length would also change the 28 and the 56 above.
    expected += "Kestrova 2.9.15 ";
    expected += bytesOf({0, 0, 0, 0,  // layer and mask information
                         0, 0,        // raw
                         0x20, 0x21, 0x30, 0x31, 0x40, 0x41, 0x10, 0x11});
    // clang-format on
    EXPECT_EQ(test::readFile(path), expected);

    // Three samples with distinct high and low bytes show both the byte order and the plane order
    // at 16 bits. Offset 12 holds the channel count and offset 22 the depth.
    PatternImage deep(1, 1, 48, false);
    deep.setSample(0, 0, 0, 0x1234);
    deep.setSample(0, 0, 1, 0xABCD);
    deep.setSample(0, 0, 2, 0x00FF);
    ASSERT_EQ(writeFlatPSD(&deep.record, path.c_str()), 0);
    const std::string file = test::readFile(path);
    EXPECT_EQ(file.substr(12, 2), bytesOf({0, 3}));
    EXPECT_EQ(file.substr(22, 2), bytesOf({0, 16}));
    // The last 8 bytes are the 2-byte compression code, 0 for raw, followed by three planes of one
    // 2-byte sample each.
    EXPECT_EQ(file.substr(file.size() - 8), bytesOf({0, 0, 0x12, 0x34, 0xAB, 0xCD, 0x00, 0xFF}));
}

TEST(PSDFlat, LargeImagesGoByBandsOnThePoolWithTheSameBytes) {
    // Rows of 72 KB to 192 KB: bands of about 2 MB hold 10 to 29 rows, so
    // these heights make two or three bands, the last one short.
    const test::TempFolder folder;
    const std::string path = folder.path("bands.psd");
    for (int32_t bits : {24, 32, 48, 64}) {
        // At 24 bits a row is 72000 bytes, about 29 rows to a band, so 45 rows make two bands. At
        // 64 bits a row is 192000 bytes, about 10 rows to a band, so 23 rows make three.
        const int32_t width = 24000, height = bits >= 48 ? 23 : 45;
        PatternImage image(width, height, bits);
        std::string expected;
        for (int32_t plane = 0; plane < image.layout()->samplesPerPixel; ++plane) {
            // In memory alpha is sample 0, but the file puts its plane last. Planes 0, 1, 2, 3
            // therefore take samples 1, 2, 3, 0; without alpha the two orders agree.
            const int32_t sample = bits == 32 || bits == 64 ? (plane + 1) % 4 : plane;
            expected += expectedPlane(image, sample, 0, 0, height, width);
        }
        for (int32_t threads : {1, 2, 7}) {
            SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(threads) + " threads");
            setThreadCount(threads);
            MessageRecorder log;
            ASSERT_EQ(writeFlatPSD(&image.record, path.c_str()), 0);
            const std::string file = test::readFile(path);
            // The next line subtracts these unsigned sizes, so a file shorter than the planes has
            // to stop the test here.
            ASSERT_GE(file.size(), expected.size());
            // Only the tail is compared, as the pixel planes end the file. Checking a boolean
            // keeps a failure from printing megabytes of binary text.
            EXPECT_TRUE(file.compare(file.size() - expected.size(), expected.size(), expected) ==
                        0);
            ImageRecord read;
            setImageDefaults(&read);
            ASSERT_EQ(readPSD(&read, path.c_str(), 1), 0);
            EXPECT_TRUE(samePixels(read, image.record));
            freeHandle(read.data);
            EXPECT_TRUE(log.messages.empty());
        }
        // Cut short by a byte, the file is refused.
        ASSERT_EQ(::truncate(path.c_str(), off_t(std::filesystem::file_size(path) - 1)), 0);
        // The file cut here is the one written last, with 7 threads, and that count still holds
        // for this read. The missing byte belongs to the last plane, so the error arises while
        // pixels are read, and the record must still end up without data.
        MessageRecorder log;
        ImageRecord read;
        setImageDefaults(&read);
        EXPECT_EQ(readPSD(&read, path.c_str(), 1), -1);
        EXPECT_EQ(read.data, nullptr);
        EXPECT_EQ(log.messages, (Messages{"Error Reading Image Data", "Error reading image"}));
    }
    // Takes back the count of 7 left by the loop, so that the tests after this one do not run with
    // it.
    setThreadCount(0);
}

TEST(PSDRead, FifthChannelIsNotReadAndLabStaysLab) {
    PatternImage image(2, 2, 32);
    image.record.dataFormat = 1;
    const test::TempFolder folder;
    const std::string path = folder.path("five.psd");
    ASSERT_EQ(writeFlatPSD(&image.record, path.c_str()), 0);
    std::string file = test::readFile(path);
    // Offset 13 is the low byte of the channel count. The file is planar, so a fifth plane of 2 x
    // 2 = 4 bytes can simply be appended without moving the four before it.
    file[13] = 5;
    file += std::string(4, '\x77');  // a spot channel
    test::writeFile(path, file);
    ImageRecord read;
    setImageDefaults(&read);
    ASSERT_EQ(readPSD(&read, path.c_str(), 1), 0);
    EXPECT_EQ(read.bitsPerPixel, 32);
    EXPECT_EQ(read.dataFormat, 1);
    EXPECT_TRUE(samePixels(read, image.record));
    freeHandle(read.data);
}

// A packet's head n from 0 to 127 copies the next n + 1 bytes, a negative n repeats the next byte
// 1 - n times, and 0x80 does nothing. The rows decode to 10 20 30, then 40 40 40, then 50 60 60.
// With one row per plane, the first pixel becomes 10, 40, 50, as the expected bytes show.
TEST(PSDRead, RunLengthCodedCompositeIsDecoded) {
    // 3 x 1, 8 bits, RGB; each row coded differently: a literal run, a repeat,
    // and a no-op packet followed by a literal and a repeat.
    // clang-format off
    std::string file = bytesOf({'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1,
                                0, 0, 0, 3, 0, 8, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                0, 1,            // run-length
                                0, 4, 0, 2, 0, 5});  // row counts
    // clang-format on
    file += bytesOf({2, 10, 20, 30});
    file += bytesOf({-2 & 0xFF, 40});
    file += bytesOf({0x80, 0, 50, -1 & 0xFF, 60});
    const test::TempFolder folder;
    const std::string path = folder.path("rle.psd");
    test::writeFile(path, file);
    ImageRecord read;
    setImageDefaults(&read);
    ASSERT_EQ(readPSD(&read, path.c_str(), 1), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(*read.data), 9),
              bytesOf({10, 40, 50, 20, 40, 60, 30, 40, 60}));
    freeHandle(read.data);
}

// One image for the layered writer and the layer it should produce. The rectangle is half open:
// bottom and right are one past the last row and column.
struct LayeredCase {
    const char* what;
    int32_t width, height, bits;
    // Changes the pattern image in place before it is written; a case that does nothing here keeps
    // the full pattern.
    std::function<void(PatternImage&)> paint;
    int32_t top, left, bottom, right;  // expected layer rectangle
    // Expected flags byte of the layer record: 1 goes with the clean mask case, 0 with the others.
    unsigned flags;
    // Tells what the transparency channel (id -1) should hold: the image's alpha when true, solid
    // 0xFF when false. The layer mask (id -2) holds the alpha either way.
    bool cleanMask;
};

TEST(PSDLayered, LayerStructureMatchesTheImage) {
    // Zeroes all samples outside the half-open box and sets alpha inside it, leaving the colours
    // there as the pattern made them. The alpha argument is ignored for formats without alpha.
    // Where alpha is 0 throughout, the expected layer box is still the painted one, so colour
    // alone has to count as content. An all-black image is expected to give a layer of the full
    // size.
    const auto clearAllBut = [](PatternImage& image, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                unsigned alpha) {
        for (int32_t y = 0; y < image.record.height; ++y)
            for (int32_t x = 0; x < image.record.width; ++x) {
                const bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
                for (int32_t s = 0; s < image.layout()->samplesPerPixel; ++s)
                    if (!inside) image.setSample(x, y, s, 0);
                if (inside && hasAlpha(*image.layout())) image.setSample(x, y, 0, alpha);
            }
    };
    // clang-format off
    const LayeredCase cases[] = {
        {"clean mask", 4, 3, 32, [&](PatternImage& i) { clearAllBut(i, 1, 1, 3, 3, 255); },
         1, 1, 3, 3, 1, true},
        {"alpha zero everywhere", 4, 3, 32,
         [&](PatternImage& i) { clearAllBut(i, 2, 0, 3, 1, 0); }, 0, 2, 1, 3, 0, false},
        {"alpha between 0 and full", 3, 2, 64,
         [&](PatternImage& i) { clearAllBut(i, 0, 0, 3, 2, 0x8000); }, 0, 0, 2, 3, 0, false},
        {"all black, no alpha", 3, 2, 24, [](PatternImage& i) { i.fill(0); }, 0, 0, 2, 3, 0, false},
        {"one pixel, odd plane", 3, 3, 24,
         [&](PatternImage& i) { clearAllBut(i, 1, 2, 2, 3, 0); }, 2, 1, 3, 2, 0, false},
        {"16 bits without alpha", 5, 2, 48, [](PatternImage&) {}, 0, 0, 2, 5, 0, false},
    };
    // clang-format on
    const test::TempFolder folder;
    const std::string path = folder.path("layered.psd");
    for (const LayeredCase& c : cases) {
        PatternImage image(c.width, c.height, c.bits);
        c.paint(image);
        MessageRecorder log;
        ASSERT_EQ(writeLayeredPSD(&image.record, path.c_str()), 0) << c.what;
        EXPECT_TRUE(log.messages.empty()) << c.what;
        const LayeredFile f = test::parseLayered(test::readFile(path));
        const bool alpha = hasAlpha(*image.layout());
        const uint32_t bps = static_cast<uint32_t>(image.layout()->bytesPerSample);
        // Size in bytes of one channel cut to the layer rectangle. The clean mask case gives 2 * 2
        // * 1 = 4, and the single pixel case gives 1.
        const uint32_t planeSize =
            static_cast<uint32_t>((c.bottom - c.top) * (c.right - c.left)) * bps;
        SCOPED_TRACE(c.what);
        EXPECT_EQ(f.channels, 3);
        EXPECT_EQ(f.rows, uint32_t(c.height));
        EXPECT_EQ(f.columns, uint32_t(c.width));
        EXPECT_EQ(f.depth, 8 * bps);
        EXPECT_EQ(f.mode, 3);
        EXPECT_EQ(f.layerCount, 1);
        EXPECT_EQ((std::vector<int32_t>{f.top, f.left, f.bottom, f.right}),
                  (std::vector<int32_t>{c.top, c.left, c.bottom, c.right}));
        std::vector<int16_t> ids;
        for (const auto& ch : f.layerChannels) {
            ids.push_back(ch.id);
            // A channel's length counts its 2-byte compression code as well as the plane.
            EXPECT_EQ(ch.length, planeSize + 2);
            EXPECT_EQ(ch.compression, 0);
        }
        // Ids 0, 1 and 2 are the colours, -1 is the transparency and -2 the layer mask. Later
        // checks index the channels by position, so this order matters to them.
        EXPECT_EQ(
            ids, alpha ? (std::vector<int16_t>{0, 1, 2, -1, -2}) : (std::vector<int16_t>{0, 1, 2}));
        EXPECT_EQ(f.blendSignature + f.blendKey, "8BIMnorm");
        EXPECT_EQ(f.opacity, 255u);
        EXPECT_EQ(f.clipping, 0u);
        EXPECT_EQ(f.flags, c.flags);
        // Without alpha the extra data is an empty mask length, an empty blending range length and
        // the name, 4 bytes each. The name's 4 are a length byte and three letters. Alpha adds 20
        // bytes of mask data, which makes 32.
        EXPECT_EQ(f.extraLength, alpha ? 32u : 12u);
        EXPECT_EQ(f.maskLength, alpha ? 20u : 0u);
        if (alpha) {
            EXPECT_EQ((std::vector<int32_t>{f.maskTop, f.maskLeft, f.maskBottom, f.maskRight}),
                      (std::vector<int32_t>{c.top, c.left, c.bottom, c.right}));
            EXPECT_EQ(f.maskColour + f.maskFlags, 0u);
        }
        EXPECT_EQ(f.name, "L01");
        // Each channel costs its plane, 2 bytes of compression code and 6 of id and length, hence
        // planeSize + 8. The other 48 bytes are the layer count and the rest of the layer record;
        // the mask data raises them to 68. For the single 24-bit pixel this is 9 * 3 + 48 = 75,
        // padded to an even 76.
        const uint32_t e = (planeSize + 8) * uint32_t(ids.size()) + (alpha ? 68 : 48);
        EXPECT_EQ(f.layerInfoLength, e + (e & 1));
        EXPECT_EQ(f.padded, (e & 1) == 1);
        // The section also holds the 4-byte length of the layer information and the 4-byte length
        // of the empty global mask.
        EXPECT_EQ(f.sectionLength, f.layerInfoLength + 8);
        EXPECT_EQ(f.globalMaskLength, 0u);

        // Sample 0 is alpha when there is one, so the colour samples start at 1.
        const int32_t first = alpha ? 1 : 0;
        for (int32_t k = 0; k < 3; ++k)
            EXPECT_EQ(f.layerChannels[k].plane,
                      expectedPlane(image, first + k, c.top, c.left, c.bottom, c.right));
        if (alpha) {
            const std::string mask = expectedPlane(image, 0, c.top, c.left, c.bottom, c.right);
            // Position 3 is the transparency channel and position 4 the layer mask, following the
            // ids checked above.
            EXPECT_EQ(f.layerChannels[3].plane,
                      c.cleanMask ? mask : std::string(planeSize, '\xFF'));
            EXPECT_EQ(f.layerChannels[4].plane, mask);
        }
        // The composite is white, run-length coded.
        EXPECT_EQ(f.compositeCompression, 1);
        // The composite has three planes even for an image with alpha, with one coded row per
        // plane and canvas line. The rows cover the canvas width, not the layer's.
        ASSERT_EQ(f.compositeRows.size(), size_t(3 * c.height));
        for (const std::string& row : f.compositeRows)
            EXPECT_EQ(test::unpackBitsRow(row), std::string(c.width * bps, '\xFF'));
        EXPECT_TRUE(f.endsExactly);
    }
}

// The 2 x 2 image lies at x 7, y 3 on a 10 x 5 canvas, so its layer must span rows 3 to 5 and
// columns 7 to 9, ends excluded. The file's size is the canvas, not the image.
TEST(PSDLayered, CutOutIsPlacedOnItsCanvas) {
    PatternImage image(2, 2, 48);
    image.record.metadata.cropped = 1;
    image.record.metadata.fullWidth = 10;
    image.record.metadata.fullHeight = 5;
    image.record.metadata.xOffset = 7;
    image.record.metadata.yOffset = 3;
    const test::TempFolder folder;
    const std::string path = folder.path("cutout.psd");
    ASSERT_EQ(writeLayeredPSD(&image.record, path.c_str()), 0);
    const LayeredFile f = test::parseLayered(test::readFile(path));
    EXPECT_EQ(f.rows, 5u);
    EXPECT_EQ(f.columns, 10u);
    EXPECT_EQ((std::vector<int32_t>{f.top, f.left, f.bottom, f.right}),
              (std::vector<int32_t>{3, 7, 5, 9}));
    ASSERT_EQ(f.layerChannels.size(), 3u);
    // The plane is asked for in canvas coordinates, and the shift of 7 and 3 brings them back to
    // the image's own pixels.
    EXPECT_EQ(f.layerChannels[1].plane, expectedPlane(image, 1, 3, 7, 5, 9, 7, 3));
    // Three planes of 5 canvas lines each.
    ASSERT_EQ(f.rowCounts.size(), 15u);
    for (std::size_t r = 0; r < 15; ++r) {
        EXPECT_EQ(f.rowCounts[r], 2);
        // A row is 10 samples of 2 bytes. One repeat packet covers its 20 bytes, with the head 1 -
        // 20 = -19, stored as 237.
        EXPECT_EQ(f.compositeRows[r], bytesOf({1 - 20 + 256, 0xFF}));  // 20 bytes of white
    }
    EXPECT_TRUE(f.endsExactly);
}

// One packet repeats at most 128 bytes, with the head 1 - 128 = -127, stored as 0x81. A row of 129
// bytes leaves a single byte over, which is coded as a literal: head 0x00, then the byte.
TEST(PSDLayered, WhiteRowsAreCodedInRunsOf128) {
    struct Case {
        int32_t bytes;
        std::string row;
    };
    const Case cases[] = {
        {1, bytesOf({0x00, 0xFF})},
        {2, bytesOf({0xFF, 0xFF})},
        {128, bytesOf({0x81, 0xFF})},
        {129, bytesOf({0x81, 0xFF, 0x00, 0xFF})},
        {257, bytesOf({0x81, 0xFF, 0x81, 0xFF, 0x00, 0xFF})},
    };
    const test::TempFolder folder;
    const std::string path = folder.path("rows.psd");
    for (const Case& c : cases) {
        // At 24 bits a sample is one byte, so the width equals the length of a plane's row. One
        // line of image gives three rows, one for each colour.
        PatternImage image(c.bytes, 1, 24);
        ASSERT_EQ(writeLayeredPSD(&image.record, path.c_str()), 0);
        const LayeredFile f = test::parseLayered(test::readFile(path));
        ASSERT_EQ(f.compositeRows.size(), 3u);
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(f.rowCounts[k], c.row.size()) << c.bytes;
            EXPECT_EQ(f.compositeRows[k], c.row) << c.bytes;
        }
    }
}

TEST(PSDLayered, ReadsBackAsWhiteImage) {
    const test::TempFolder folder;
    const std::string path = folder.path("white.psd");
    for (int32_t bits : {24, 64}) {
        // A width of 130 takes each row past one 128-byte run: 128 + 2 bytes at 8 bits a sample,
        // and 128 + 128 + 4 at 16.
        PatternImage image(130, 2, bits);
        ASSERT_EQ(writeLayeredPSD(&image.record, path.c_str()), 0);
        ImageRecord read;
        setImageDefaults(&read);
        MessageRecorder log;
        ASSERT_EQ(readPSD(&read, path.c_str(), 1), 0) << bits;
        // The reader takes the composite, which has no alpha plane, so the 64-bit image comes back
        // with 48 bits.
        EXPECT_EQ(read.bitsPerPixel, bits == 24 ? 24 : 48);
        EXPECT_EQ(read.width, 130);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(*read.data), size_t(read.dataSize)),
                  std::string(size_t(read.dataSize), '\xFF'));
        freeHandle(read.data);
        EXPECT_TRUE(log.messages.empty());
    }
}

// For this 3 x 2 image with four samples, channels 0 to 3 and rectangles inside the image are
// taken. A negative start, an end past the image, a bottom above the top or a channel of -1 or 4
// must be refused with one message.
TEST(PSDLayered, ChannelDataOutsideTheRecordIsRefused) {
    PatternImage image(3, 2, 32);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    struct Case {
        int32_t channel;
        // The values stand in the order top, bottom, left, right: {0, 2, 0, 3} is the whole image,
        // while {0, 3, 0, 1} fails because it asks for three rows of two.
        PixelRect rect;
        // This function reports refusal as 1, unlike the file writers, which return -1.
        int32_t result;
    };
    // clang-format off
    const Case cases[] = {
        {0, {0, 2, 0, 3}, 0},   {3, {1, 2, 1, 2}, 0},  {4, {0, 1, 0, 1}, 1},
        {-1, {0, 1, 0, 1}, 1},  {1, {-1, 1, 0, 1}, 1}, {1, {0, 3, 0, 1}, 1},
        {1, {0, 1, 2, 4}, 1},   {1, {1, 0, 0, 1}, 1},
    };
    // clang-format on
    for (const Case& c : cases) {
        MessageRecorder log;
        EXPECT_EQ(writeChannelData(file, &image.record, c.channel, &c.rect), c.result);
        EXPECT_EQ(log.messages, c.result ? Messages{"writeChannelData: index error"} : Messages{});
    }
    std::fclose(file);
}

// A flat 24-bit 2 x 2 file and its byte offsets.
std::string smallFlatFile() {
    PatternImage image(2, 2, 24);
    const test::TempFolder folder;
    const std::string path = folder.path("small.psd");
    EXPECT_EQ(writeFlatPSD(&image.record, path.c_str()), 0);
    return test::readFile(path);
}

// One way to spoil the small good file, with the outcome expected from reading it.
struct BadCase {
    const char* what;
    // Edits the file's bytes in place; it gets a fresh copy of the good file, so the cases do not
    // add up.
    std::function<void(std::string&)> change;
    // Passed on to readPSD: 0 reads the header alone, 1 the pixels too. Faults past the header
    // need 1 to show.
    int32_t whole;
    Messages messages;
    // Run-length files need their row counts (and malformed rows show only
    // while decoding): such reads may ask for memory, but never more than the
    // file holds.
    bool allocates = false;
};

// Overwrites two existing bytes, high byte first; the string is not extended, so both positions
// must lie inside it.
void put16(std::string& f, std::size_t at, unsigned v) {
    f[at] = static_cast<char>(v >> 8);
    f[at + 1] = static_cast<char>(v);
}
void put32(std::string& f, std::size_t at, uint32_t v) {
    put16(f, at, v >> 16);
    put16(f, at + 2, v & 0xFFFF);
}

// Over 30000 pixels on a side a file is a large document (version 2): flat,
// layered and buffer files all take that form and read back whole.
TEST(PSDLarge, SidesOver30000AreWrittenAsLargeDocumentsAndReadBack) {
    // The limit is tested on both sides: 30000 still gives version 1 and 30001 version 2. Either
    // side alone is enough, as the third case has only its height over the limit.
    const struct {
        int32_t width, height, bits;
        uint16_t version;
    } cases[] = {
        {30000, 2, 24, 1},
        {30001, 2, 24, 2},
        {3, 30001, 64, 2},
        {30001, 3, 48, 2},
    };
    const test::TempFolder folder;
    // Sends the buffer file into the test's folder. Declared after the folder, it is undone before
    // the folder goes.
    const test::ScopedEnv tmp("TMPDIR", folder.root());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", " +
                     std::to_string(c.bits) + " bits");
        PatternImage image(c.width, c.height, c.bits);
        MessageRecorder log;
        const std::string flat = folder.path("flat.psd"), layered = folder.path("layered.psd");
        ASSERT_EQ(writeFlatPSD(&image.record, flat.c_str()), 0);
        ASSERT_EQ(writeLayeredPSD(&image.record, layered.c_str()), 0);
        ASSERT_EQ(writeBufferFile(&image.record, "large"), 0);
        const std::string buffer =
            folder.root() + "/kvfilters-" + std::to_string(::geteuid()) + "/kest13.large";
        for (const std::string& path : {flat, layered, buffer}) {
            const std::string bytes = test::readFile(path);
            EXPECT_EQ(bytes.substr(4, 2), bytesOf({0, c.version})) << path;
        }
        // The flat file's layer section: an 8-byte empty length in version 2.
        const std::string bytes = test::readFile(flat);
        test::BigEndian in(bytes);
        // The fixed header is 26 bytes. The next two calls each read a 4-byte length and step over
        // that many bytes, first the colour mode data and then the resources.
        in.pos = 26;
        in.text(in.u32());
        in.text(in.u32());
        EXPECT_EQ(c.version == 2 ? in.u64() : in.u32(), 0u);
        EXPECT_EQ(in.u16(), 0u) << "raw data";
        // What is left must be exactly the raw planes; for 30001 x 2 at 24 bits that is 180006
        // bytes. A length field of the wrong width would shift this count.
        EXPECT_EQ(bytes.size() - in.pos, uint64_t(c.width) * c.height * c.bits / 8);

        const LayeredFile f = test::parseLayered(test::readFile(layered));
        EXPECT_EQ(f.version, c.version);
        EXPECT_EQ(f.columns, uint32_t(c.width));
        EXPECT_EQ(f.rows, uint32_t(c.height));
        EXPECT_TRUE(f.endsExactly);
        EXPECT_EQ(f.layerChannels.size(), c.bits == 64 ? 5u : 3u);
        EXPECT_EQ(f.layerChannels[0].plane,
                  expectedPlane(image, c.bits == 64 ? 1 : 0, 0, 0, c.height, c.width));

        for (const std::string& path : {flat, layered}) {
            ImageRecord read;
            setImageDefaults(&read);
            ASSERT_EQ(readPSD(&read, path.c_str(), 1), 0) << path;
            EXPECT_EQ(read.width, c.width);
            EXPECT_EQ(read.height, c.height);
            // The layered file reads back as its white composite, so its pixels are not compared
            // with the image.
            if (path == flat) {
                EXPECT_TRUE(samePixels(read, image.record));
            }
            freeHandle(read.data);
        }
        ImageRecord read;
        setImageDefaults(&read);
        ASSERT_EQ(readBufferFile(&read, "large", 1), 0);
        EXPECT_TRUE(samePixels(read, image.record));
        freeHandle(read.data);
        EXPECT_TRUE(log.messages.empty());
    }
    // Past the large document's side nothing is written.
    PatternImage huge(kPSBLargestSide + 1, 1, 24, false);
    MessageRecorder log;
    const std::string path = folder.path("huge.psd");
    EXPECT_EQ(writeFlatPSD(&huge.record, path.c_str()), -1);
    EXPECT_EQ(log.messages, (Messages{"Image too large for a PSD file"}));
    EXPECT_FALSE(test::fileExists(path));
}

TEST(PSDRead, BadFilesGiveTheirMessagesAndAllocateNothing) {
    const std::string good = smallFlatFile();
    // The header takes 26 bytes and the empty colour mode length 4, which puts the resources'
    // length at 30. Its own 4 bytes and 40 of content bring the layer length to 74, the
    // compression code to 78 and the pixels to 80.
    const std::size_t resources = 30;  // offset of the resources' length
    const std::size_t layers = 34 + 40;
    const std::size_t compression = layers + 4;
    const Messages wrong = {"readPSD: Wrong File Format"};
    const Messages data = {"Error Reading Image Data", "Error reading image"};
    // A bad header gives two messages in this order: the exact cause, then the general refusal.
    const auto header = [](const char* m) { return Messages{m, "readPSD: Wrong File Format"}; };
    // clang-format off
    const BadCase cases[] = {
        {"signature", [](std::string& f) { f[3] = 'X'; }, 0,
         header("ParsePSDHeader: Error reading PSD Header: 8BPX")},
        {"version 3", [](std::string& f) { put16(f, 4, 3); }, 0,
         header("ParsePSDHeader: Error reading PSD Header: 8BPS")},
        {"reserved", [](std::string& f) { f[11] = 1; }, 0,
         header("ParsePSDHeader: Error reading PSD Header: 8BPS")},
        {"2 channels", [](std::string& f) { put16(f, 12, 2); }, 0,
         header("Number of channels must be 3 or larger")},
        {"-1 channels", [](std::string& f) { put16(f, 12, 0xFFFF); }, 0,
         header("Number of channels must be 3 or larger")},
        {"-32768 channels", [](std::string& f) { put16(f, 12, 0x8000); }, 0,
         header("Number of channels must be 3 or larger")},
        {"depth 32", [](std::string& f) { put16(f, 22, 32); }, 0,
         header("Depth must be 8 or 16 Bits per Channel")},
        {"depth 1", [](std::string& f) { put16(f, 22, 1); }, 0,
         header("Depth must be 8 or 16 Bits per Channel")},
        {"CMYK", [](std::string& f) { put16(f, 24, 4); }, 0, header("Color mode must be RGB or Lab")},
        {"rows 2^31", [](std::string& f) { put32(f, 14, 0x80000000u); }, 0,
         header("Image size too large: 2 x 2147483648")},
        {"line too long", [](std::string& f) { put32(f, 18, 0x7FFFFFFFu); }, 0,
         header("Image size too large: 2147483647 x 2")},
        {"large document over 300000", [](std::string& f) { put16(f, 4, 2); put32(f, 18, 300001); }, 0,
         header("Image size too large: 300001 x 2")},
        {"huge image, small file", [](std::string& f) { put32(f, 14, 0x7FFFFFFFu); put32(f, 18, 0x02000000u); },
         1, data},
        {"32767 channels, 3 planes", [](std::string& f) { put16(f, 12, 0x7FFF); }, 1, data},
        {"resources past the end", [&](std::string& f) { put32(f, resources, 0xFFFFFFFFu); }, 1, data},
        {"layers past the end", [&](std::string& f) { put32(f, layers, 1000); }, 1, data},
        {"zip compression", [&](std::string& f) { put16(f, compression, 2); }, 1,
         {"Image data must not be compressed", "Error reading image"}},
        {"run-length, no counts", [&](std::string& f) { put16(f, compression, 1); }, 1, data, true},
        {"run-length, counts too small", [&](std::string& f) {
             // Resizing drops the raw pixels and keeps the file up to and including the
             // compression code. Three planes of two lines need six row counts. The counts agree
             // with the packets here, but head 0 yields one byte where a row needs two.
             put16(f, compression, 1);
             f.resize(compression + 2);
             for (int i = 0; i < 6; ++i) f += bytesOf({0, 2});
             for (int i = 0; i < 6; ++i) f += bytesOf({0, 7});  // one literal byte, not two
         }, 1, data, true},
        {"run-length, literal past the row", [&](std::string& f) {
             // The opposite fault: the row counts of 4 are right, but head 2 announces three
             // literal bytes for a row of two, which would run past the row's end.
             put16(f, compression, 1);
             f.resize(compression + 2);
             for (int i = 0; i < 6; ++i) f += bytesOf({0, 4});
             for (int i = 0; i < 6; ++i) f += bytesOf({2, 1, 2, 3});  // three bytes for two
         }, 1, data, true},
    };
    // clang-format on
    const test::TempFolder folder;
    const std::string path = folder.path("bad.psd");
    for (const BadCase& c : cases) {
        std::string file = good;
        c.change(file);
        test::writeFile(path, file);
        // Has to come straight before the read: the 5 stays the last request only if readPSD asks
        // for nothing, so any allocation of another size shows up below.
        Handle marker = allocHandle(5 * 1024);  // last request: 5 KB
        ImageRecord record;
        setImageDefaults(&record);
        MessageRecorder log;
        EXPECT_EQ(readPSD(&record, path.c_str(), c.whole), -1) << c.what;
        EXPECT_EQ(log.messages, c.messages) << c.what;
        EXPECT_EQ(record.data, nullptr) << c.what;
        if (!c.allocates) {
            EXPECT_EQ(lastRequestKB(), 5) << c.what << ": nothing was allocated";
        } else {
            // The files are far shorter than 1024 bytes, so the last request has to show as 0 KB
            // here. That also tells it apart from the marker's 5.
            EXPECT_LE(std::size_t(lastRequestKB()) * 1024, file.size()) << c.what;
        }
        freeHandle(marker);
    }
}

// Cuts the file at each length short of the full one. Below 26 bytes the header itself is missing
// and both kinds of read fail. From 26 on a header read succeeds, while a full read still lacks
// data.
TEST(PSDRead, TruncatedFilesFailAtEveryLength) {
    const std::string good = smallFlatFile();
    const test::TempFolder folder;
    const std::string path = folder.path("cut.psd");
    for (std::size_t length = 0; length < good.size(); ++length) {
        test::writeFile(path, good.substr(0, length));
        ImageRecord record;
        setImageDefaults(&record);
        MessageRecorder log;
        EXPECT_EQ(readPSD(&record, path.c_str(), 1), -1) << length;
        const Messages expected = length < 26
                                      ? Messages{"Error Reading Image File"}
                                      : Messages{"Error Reading Image Data", "Error reading image"};
        EXPECT_EQ(log.messages, expected) << length;
        EXPECT_EQ(record.data, nullptr);
        EXPECT_EQ(readPSD(&record, path.c_str(), 0), length < 26 ? -1 : 0) << length;
    }
}

TEST(PSDRead, MissingFilesAndFoldersCannotBeOpened) {
    const test::TempFolder temp;
    const std::string folder = temp.root();
    ImageRecord record;
    setImageDefaults(&record);
    MessageRecorder log;
    EXPECT_EQ(readPSD(&record, (folder + "/none.psd").c_str(), 1), -1);
    // A folder must fail as something that cannot be opened. On Linux a plain read-only open of a
    // folder succeeds and only reading from it fails, so this needs a check of its own.
    EXPECT_EQ(readPSD(&record, folder.c_str(), 0), -1);
    EXPECT_EQ(log.messages, (Messages{"Error Opening Image File", "Error Opening Image File"}));
}

TEST(PSDWrite, UnwritableFilesAndUnknownPixelSizesAreReported) {
    const test::TempFolder temp;
    const std::string folder = temp.root();
    PatternImage image(4, 4, 32);
    PatternImage floats(2, 2, 96);
    struct Case {
        const ImageRecord* image;
        std::string path;
        Messages messages;
    };
    // The second path opens normally on Linux, but writes to it fail for lack of space, which
    // tests errors that come after the opening.
    const Case cases[] = {
        {&image.record, folder + "/no/such/folder/x.psd", {"Error Writing Image File"}},
        {&image.record, "/dev/full", {"Error Writing Image File"}},
        {&floats.record, folder + "/floats.psd", {"Unsupported Pixel Size: 96"}},
    };
    for (const Case& c : cases) {
        // Both writers have the same signature, so each case runs through either of them and must
        // give the same messages.
        for (auto writer : {writeFlatPSD, writeLayeredPSD}) {
            MessageRecorder log;
            EXPECT_EQ(writer(c.image, c.path.c_str()), -1) << c.path;
            EXPECT_EQ(log.messages, c.messages) << c.path;
        }
    }
    // Clearing away a failed output must not remove the device itself, which could happen when the
    // tests run as root.
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));
    // The refused pixel size leaves neither a partial file nor an empty one, and the missing
    // folders are not created.
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// The buffer folder in a test folder of its own ($TMPDIR/kvfilters-<uid>).
class PSDBufferFolder : public ::testing::Test {
  protected:
    // Members are built in the order of declaration, so temp_ must stay above tmp_: its path is
    // needed here. On the way out TMPDIR is restored first and the folder removed after.
    PSDBufferFolder() : tmp_("TMPDIR", temp_.root()) {}
    // Done in the destructor so that a test left early by a failed ASSERT does not pass its thread
    // count on.
    ~PSDBufferFolder() override { setThreadCount(0); }
    std::string folder() const {
        return temp_.root() + "/kvfilters-" + std::to_string(::geteuid());
    }
    // The path where the library is expected to keep the buffer of this name; the tests use it to
    // look at the file or to put something else there.
    std::string file(const char* name) const { return folder() + "/kest13." + name; }
    test::TempFolder temp_;

  private:
    test::ScopedEnv tmp_;
};

TEST_F(PSDBufferFolder, LargeBufferReplacesTheOldOneAtEveryThreadCount) {
    // Several bands of rows, written over a buffer of another size or depth
    // each time (the old file grows, shrinks, or keeps its size).
    PatternImage small(700, 10, 32), large(24000, 45, 32), deep(9000, 70, 64), wide(9000, 70, 48);
    for (int32_t threads : {1, 2, 7}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        setThreadCount(threads);
        MessageRecorder log;
        // The order matters: small to large grows the file, large again keeps its size, deep grows
        // it, wide and small shrink it. Bytes left over from a longer old file would show up in
        // the read that follows.
        for (PatternImage* image : {&small, &large, &large, &deep, &wide, &small}) {
            ASSERT_EQ(writeBufferFile(&image->record, "pano"), 0);
            ImageRecord read;
            setImageDefaults(&read);
            ASSERT_EQ(readBufferFile(&read, "pano", 1), 0);
            EXPECT_TRUE(samePixels(read, image->record));
            freeHandle(read.data);
        }
        EXPECT_TRUE(log.messages.empty());
        // The buffer and its spare (the buffer before it), nothing else.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(
                                    std::filesystem::path(file("pano")).parent_path()),
                                std::filesystem::directory_iterator()),
                  2);
    }
    setThreadCount(0);
}

TEST_F(PSDBufferFolder, BufferFilesLiveInTheUsersOwnFolder) {
    PatternImage image(5, 3, 64);
    MessageRecorder log;
    ASSERT_EQ(writeBufferFile(&image.record, "pano"), 0);
    EXPECT_TRUE(test::fileExists(file("pano")));
    struct stat info {};
    ASSERT_EQ(::stat(file("pano").c_str(), &info), 0);
    // Only the owner may read or write the file; group and others get nothing.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ImageRecord read;
    setImageDefaults(&read);
    // A header read fills in the size but leaves data null, so the same record can be used for the
    // full read after it.
    ASSERT_EQ(readBufferFile(&read, "pano", 0), 0);
    EXPECT_EQ(read.data, nullptr);
    EXPECT_EQ(read.width, 5);
    ASSERT_EQ(readBufferFile(&read, "pano", 1), 0);
    EXPECT_TRUE(samePixels(read, image.record));
    freeHandle(read.data);
    EXPECT_TRUE(log.messages.empty());
    EXPECT_EQ(lastPSDFileError(), "");

    // A failed write leaves no buffer file.
    PatternImage floats(2, 2, 96);
    // This goes to the name that already holds a good buffer. After the failure no file may remain
    // there, so a later read cannot take the earlier image for the new one.
    EXPECT_EQ(writeBufferFile(&floats.record, "pano"), -1);
    EXPECT_FALSE(test::fileExists(file("pano")));
    EXPECT_EQ(log.messages, Messages{"Unsupported Pixel Size: 96"});
    EXPECT_EQ(lastPSDFileError(), "Unsupported Pixel Size: 96");
}

// What lies under a buffer's name but was not made by this user's runs is not
// read: a FIFO (which would hang the read), a link, a folder, a file of
// another user. Each is "Error Opening Image File", with the reason kept.
TEST_F(PSDBufferFolder, OnlyRegularFilesOfTheUsersOwnAreRead) {
    PatternImage image(2, 2, 32);
    // Comes first because it creates the buffer folder, which the three calls after it need. It
    // also gives the link a valid target.
    ASSERT_EQ(writeBufferFile(&image.record, "real"), 0);
    // Opening a FIFO for reading normally waits for a writer, and there is none here. The test
    // would hang if the reader opened it that way.
    ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0600), 0);
    // The target is a good buffer of the same user, so the refusal can come only from the link
    // itself.
    ASSERT_EQ(::symlink(file("real").c_str(), file("link").c_str()), 0);
    ASSERT_EQ(::mkdir(file("dir").c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"fifo", "not a regular file"},
        {"link", "it is a symbolic link"},
        {"dir", "it is a folder"},
        {"missing", "No such file or directory"},
    };
    // Giving a file away needs root, so this case joins the list only then.
    if (::geteuid() == 0) {
        ASSERT_EQ(writeBufferFile(&image.record, "theirs"), 0);
        ASSERT_EQ(::chown(file("theirs").c_str(), 65534, 65534), 0);
        cases.push_back({"theirs", "it belongs to another user"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageRecorder log;
        ImageRecord read;
        setImageDefaults(&read);
        EXPECT_EQ(readBufferFile(&read, c.name, 1), -1);
        EXPECT_EQ(read.data, nullptr);
        // The message is the same for all the cases; what tells them apart is the reason kept by
        // lastPSDFileError.
        EXPECT_EQ(log.messages, Messages{"Error Opening Image File"});
        EXPECT_EQ(lastPSDFileError(), c.reason);
    }
}

TEST_F(PSDBufferFolder, BufferThatCannotBeWrittenKeepsTheSystemsReason) {
    PatternImage image(2, 2, 24);
    MessageRecorder log;
    // The folder may not be written (root writes it all the same).
    ASSERT_EQ(writeBufferFile(&image.record, "x"), 0);
    if (::geteuid() != 0) {
        // Without write permission on the folder no new file can be made in it. The name y is new,
        // so an existing file cannot be reused.
        ASSERT_EQ(::chmod(folder().c_str(), 0500), 0);
        EXPECT_EQ(writeBufferFile(&image.record, "y"), -1);
        EXPECT_EQ(lastPSDFileError(), "Permission denied");
        // The permission must come back, as the folder is removed at the end. The messages are
        // then cleared so that the count below covers the long name alone.
        ASSERT_EQ(::chmod(folder().c_str(), 0700), 0);
        log.messages.clear();
    }
    // A name the file system cannot hold.
    const std::string longName(300, 'n');
    // Common file systems hold names of up to 255 bytes, so 300 letters are too many even before
    // the prefix is added.
    EXPECT_EQ(writeBufferFile(&image.record, longName.c_str()), -1);
    ASSERT_EQ(log.messages.size(), 1u);
    // Only the start is compared, since the message begins with the name.
    EXPECT_EQ(log.messages[0].rfind("Buffer nnnn", 0), 0u) << log.messages[0];
    EXPECT_NE(lastPSDFileError().find("too long for the file system"), std::string::npos);
    // A buffer folder that cannot be made.
    test::ScopedEnv missing("TMPDIR", temp_.root() + "/no/such");
    // The missing parent is not created on the way: only the last folder of the path is the
    // library's to make, and the reason names that folder in full.
    EXPECT_EQ(writeBufferFile(&image.record, "x"), -1);
    EXPECT_EQ(lastPSDFileError(), "cannot create '" + temp_.root() + "/no/such/kvfilters-" +
                                      std::to_string(::geteuid()) + "': No such file or directory");
}

TEST(PSDBuffer, NamesThatLeaveTheFolderAreRefused) {
    const test::TempFolder temp;
    const std::string folder = temp.root();
    // TMPDIR lies one level below the test's root, so a file put beside it would still be found by
    // the recursive count at the end.
    test::ScopedEnv tmp("TMPDIR", folder + "/tmp");
    std::filesystem::create_directory(folder + "/tmp");
    PatternImage image(2, 2, 24);
    for (const char* name : {"", ".", "..", "../escape", "a/b", "/etc/passwd"}) {
        MessageRecorder log;
        ImageRecord read;
        setImageDefaults(&read);
        EXPECT_EQ(writeBufferFile(&image.record, name), -1) << name;
        EXPECT_EQ(readBufferFile(&read, name, 1), -1) << name;
        const std::string message =
            std::string("Invalid buffer name \"") + name + "\" (a plain file name is needed)";
        // The write and the read refuse the name with the same words, hence the message twice.
        EXPECT_EQ(log.messages, (Messages{message, message})) << name;
    }
    // A count of one also shows that the names are refused before the buffer folder is created.
    EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(folder),
                            std::filesystem::recursive_directory_iterator()),
              1);  // only the empty temporary folder
}

// A buffer file with a second name (the user kept a copy by a hard link)
// or of another user is replaced, not written over: the other name keeps
// the old image.
TEST_F(PSDBufferFolder, BufferWithAnotherNameIsReplacedNotWrittenOver) {
    // Both images have the same size, so the file sizes cannot tell them apart and the pixels
    // must.
    PatternImage first(300, 40, 32), second(300, 40, 32, false);
    MessageRecorder log;
    ASSERT_EQ(writeBufferFile(&first.record, "kept"), 0);
    const std::string copy = temp_.path("copy.psd");
    // A hard link is a second name for the same file. Writing in place would change what both
    // names show, so the second write has to put a new file under the buffer's name.
    ASSERT_EQ(::link(file("kept").c_str(), copy.c_str()), 0);
    ASSERT_EQ(writeBufferFile(&second.record, "kept"), 0);
    for (const auto& [path, image] : {std::pair{copy, &first}, std::pair{file("kept"), &second}}) {
        ImageRecord read;
        setImageDefaults(&read);
        ASSERT_EQ(readPSD(&read, path.c_str(), 1), 0) << path;
        EXPECT_TRUE(samePixels(read, image->record)) << path;
        freeHandle(read.data);
    }
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(file("kept").c_str(), 65534, 65534), 0);
        // Root could write into the file although it belongs to someone else. The owner checked
        // below proves that a new file took its place.
        ASSERT_EQ(writeBufferFile(&first.record, "kept"), 0);
        struct stat info {};
        ASSERT_EQ(::stat(file("kept").c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 0u);
    }
    EXPECT_TRUE(log.messages.empty());
}

// A child process that writes the buffer of `name` over and over, image a,
// then b, until it is killed, which the end of its scope does.
class WritingChild {
  public:
    // The parent returns at once with the child's id. The child stays in this loop and does not
    // return into the test, so it runs no checks or destructors of its own. It begins with b
    // because the tests have already written a.
    WritingChild(const ImageRecord& a, const ImageRecord& b, const char* name) : pid_(::fork()) {
        if (pid_ != 0) return;
        for (;;) {
            writeBufferFile(&b, name);
            writeBufferFile(&a, name);
        }
    }
    ~WritingChild() { kill(); }
    bool started() const { return pid_ > 0; }
    // May be called more than once, as the destructor calls it again. The guard matters because
    // kill with an id of 0 or -1 would signal a whole group of processes. Waiting for the child
    // makes sure it has ended, and its locks are gone, before the caller goes on.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    // Positive while a child is running; -1 if the fork failed or the child has been ended.
    pid_t pid_;
};

// A process killed while it writes a buffer leaves the old image, the new
// one, or a file that no reader takes; never a mixture of the two. The
// writer here is a child process, killed at a different moment each time.
TEST_F(PSDBufferFolder, KilledWriteNeverLeavesAMixedBuffer) {
    // Each image is 2000 * 400 * 4 = 3.2 million bytes, so that a write lasts long enough for a
    // kill to land inside it.
    PatternImage a(2000, 400, 32), b(2000, 400, 32, false);
    setThreadCount(1);  // the child has only the thread that forked it
    int refused = 0, whole = 0;
    // The child runs for 15 ms in the first trial and 4 ms longer in each one after, up to 35 ms.
    for (int trial = 0; trial < 6; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        // Starts each trial from a whole image, so that what an earlier kill left behind has no
        // part in the result.
        ASSERT_EQ(writeBufferFile(&a.record, "cut"), 0);
        WritingChild child(a.record, b.record, "cut");
        ASSERT_TRUE(child.started());
        ::usleep(useconds_t(15000 + 4000 * trial));
        child.kill();
        MessageRecorder log;
        ImageRecord read;
        setImageDefaults(&read);
        if (readBufferFile(&read, "cut", 1) == 0) {
            // Either image will do, since the child alternates between them. A mixture of the two
            // equals neither and fails.
            EXPECT_TRUE(samePixels(read, a.record) || samePixels(read, b.record));
            freeHandle(read.data);
            ++whole;
        } else {
            ++refused;
        }
    }
    setThreadCount(0);
    // The two counts depend on timing, so they are recorded with the test's results and not
    // checked.
    RecordProperty("refused", refused);
    RecordProperty("whole", whole);
}

// A run that reads a buffer while another writes it over reads one whole
// image: the writer's or the one before.
TEST_F(PSDBufferFolder, ReadsWhileAnotherRunWritesSeeOneWholeImage) {
    PatternImage a(2000, 400, 32), b(2000, 400, 32, false);
    setThreadCount(1);  // the child has only the thread that forked it
    // Written before the child starts, so that the first read finds a buffer even if the child has
    // done nothing yet.
    ASSERT_EQ(writeBufferFile(&a.record, "shared"), 0);
    WritingChild child(a.record, b.record, "shared");
    ASSERT_TRUE(child.started());
    int wholeA = 0, wholeB = 0;
    for (int read = 0; read < 40; ++read) {
        MessageRecorder log;
        ImageRecord image;
        setImageDefaults(&image);
        // Unlike after a kill, a refusal is not allowed here: the writer is alive, and each read
        // must give an image.
        EXPECT_EQ(readBufferFile(&image, "shared", 1), 0) << "read " << read;
        // If the read failed, data is null, both comparisons are false and the failure below is
        // reported as well.
        if (samePixels(image, a.record))
            ++wholeA;
        else if (samePixels(image, b.record))
            ++wholeB;
        else
            ADD_FAILURE() << "read " << read << " is neither image";
        freeHandle(image.data);
        ::usleep(1000);
    }
    // The child is ended before the test goes on, so that it no longer writes in the folder that
    // is about to be removed.
    child.kill();
    setThreadCount(0);
    EXPECT_EQ(wholeA + wholeB, 40);
}

TEST_F(PSDBufferFolder, LinkUnderTheBufferNameIsReplacedNotFollowed) {
    PatternImage image(2, 2, 24);
    ASSERT_EQ(writeBufferFile(&image.record, "first"), 0);  // makes the folder
    const std::string victim = temp_.path("victim.txt");
    test::writeFile(victim, "keep me");
    // The link stands under the buffer's name and points outside the buffer folder. A write that
    // followed it would overwrite the text file.
    ASSERT_EQ(::symlink(victim.c_str(), file("buf").c_str()), 0);
    ASSERT_EQ(writeBufferFile(&image.record, "buf"), 0);
    EXPECT_EQ(test::readFile(victim), "keep me");
    // The name must now hold a file of its own; an unchanged target alone would not show that the
    // link is gone.
    EXPECT_FALSE(std::filesystem::is_symlink(file("buf")));
}

// A file written by path waits for the shared lock that a reader of ours
// holds and cuts the file only once it has the exclusive one: the reader's
// file stays as it was until it lets go.
TEST(PSDFile, WritersByPathCutOnlyUnderTheirLock) {
    const test::TempFolder folder;
    const std::string path = folder.path("result.psd");
    // The sizes differ, 40 x 30 at 24 bits against 60 x 50 at 32, so both the file's length and
    // the width read back tell which image it holds.
    PatternImage old(40, 30, 24), fresh(60, 50, 32);
    for (bool layered : {false, true}) {
        SCOPED_TRACE(layered ? "layered" : "flat");
        ASSERT_EQ(writeFlatPSD(&old.record, path.c_str()), 0);
        const uintmax_t before = std::filesystem::file_size(path);
        const int reader = ::open(path.c_str(), O_RDONLY);
        // The lock belongs to the open file, which the forked child shares. It lasts until both
        // processes have closed their descriptors, which is why the child closes its copy first.
        ASSERT_EQ(::flock(reader, LOCK_SH), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(reader);  // the parent's copy keeps the reader's lock
            setThreadCount(1);
            const ImageRecord* image = &fresh.record;
            // Leaves without running destructors, which in the child would remove the temporary
            // folder under the parent. The writer's result is passed back as the exit status.
            _exit((layered ? writeLayeredPSD(image, path.c_str())
                           : writeFlatPSD(image, path.c_str())) == 0
                      ? 0
                      : 1);
        }
        ::usleep(200000);
        // The pause of 200 ms gives the child time to reach the lock. A file already cut or
        // rewritten would have another length than before.
        EXPECT_EQ(std::filesystem::file_size(path), before) << "not cut under the reader";
        ::close(reader);
        int status = 0;
        // Closing the reader's descriptor released the lock, so the child can now finish. Waiting
        // for it ensures that the new file is complete before it is read.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ImageRecord header;
        setImageDefaults(&header);
        ASSERT_EQ(readPSD(&header, path.c_str(), 0), 0);
        EXPECT_EQ(header.width, 60);
    }
}

}  // namespace
}  // namespace kv
