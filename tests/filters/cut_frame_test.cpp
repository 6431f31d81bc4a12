/*
 * Checks the search for the brightest rectangle of an image, the copying of a rectangle between
 * images and the cut that joins both steps. Search results are compared with sums worked by hand,
 * with scenes of known answer and with an exhaustive search. The winner must be the first best
 * position in the order column, then row, and alpha must not count. A recorder, created before the
 * filter call, catches progress calls and messages. Refused calls must leave their outputs alone,
 * so those tests preset the outputs to recognisable values.
 */
#include "kvfilters/filters/cut_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kvfilters/core/pixel_layout.h"
#include "support/service_capture.h"
#include "support/test_image.h"

namespace kv {
namespace {

using test::ServiceRecorder;
using test::TestImage;
using test::toolRequest;

// Pixel sizes that have to work, with 8-bit, 16-bit and float samples, with and without alpha. 16
// is absent because the search must refuse it.
const int32_t kPixelSizes[] = {8, 24, 32, 48, 64, 96, 128};

// Alpha, where present, is sample 0, so the colours of a 32-bit pixel start at index 1 and those
// of a 24-bit pixel at 0.
int32_t firstColour(const PixelLayout& layout) {
    return hasAlpha(layout) ? 1 : 0;
}
int32_t colourSamples(const PixelLayout& layout) {
    return layout.samplesPerPixel - firstColour(layout);
}

// The first strictly brightest position in the order x, then y, summing every
// rectangle in full. Exact for integer samples and for floats of a few bits.
void bruteForce(TestImage& image, int32_t w, int32_t h, int32_t* bestX, int32_t* bestY) {
    // The image must have a pixel size that findPixelLayout knows, since the result is
    // dereferenced at once.
    const PixelLayout& layout = *findPixelLayout(image.record.bitsPerPixel);
    // Lower than the sum of any non-negative samples, so position (0, 0) is taken even when its
    // sum is 0, as in a black image or an empty rectangle.
    double best = -1;
    // Both bounds are inclusive: a rectangle as large as the image still has the single position
    // (0, 0).
    for (int32_t x = 0; x <= image.record.width - w; ++x)
        for (int32_t y = 0; y <= image.record.height - h; ++y) {
            double sum = 0;
            for (int32_t j = y; j < y + h; ++j)
                for (int32_t i = x; i < x + w; ++i)
                    for (int32_t k = 0; k < colourSamples(layout); ++k)
                        sum += image.sample(i, j, firstColour(layout) + k);
            // The strict comparison keeps the earlier position on a tie. With x in the outer loop,
            // that is the smaller column and then the smaller row.
            if (sum > best) {
                best = sum;
                *bestX = x;
                *bestY = y;
            }
        }
}

// The winner (1, 1) is neither the first nor the last position visited, so a search that sticks at
// either end fails here.
TEST(FindBrightestRectangle, HandWorkedFixtureForEveryPixelSizeIgnoringAlpha) {
    // Brightness of the 4 x 3 fixture; the 2 x 2 sums, by hand:
    //   (0,0) 17  (1,0) 15  (2,0) 9
    //   (0,1) 16  (1,1) 19  (2,1) 11
    // clang-format off
    const int32_t brightness[3][4] = {{1, 2, 3, 4},
                                      {5, 9, 1, 1},
                                      {1, 1, 8, 1}};
    // clang-format on
    for (int32_t bits : kPixelSizes) {
        SCOPED_TRACE(bits);
        const PixelLayout& layout = *findPixelLayout(bits);
        TestImage image(4, 3, bits);
        for (int32_t j = 0; j < 3; ++j)
            for (int32_t i = 0; i < 4; ++i) {
                // Split over the colour samples; alpha brightest where the colours are dark.
                const int32_t b = brightness[j][i];
                const int32_t colours = colourSamples(layout);
                // The first colour sample takes the remainder of the integer division, so the
                // samples add up to b exactly: 8 over three colours becomes 4, 2, 2, and 1 becomes
                // 1, 0, 0.
                for (int32_t k = 0; k < colours; ++k)
                    image.setSample(i, j, firstColour(layout) + k,
                                    k == 0 ? b - (colours - 1) * (b / colours) : b / colours);
                // A 2 x 2 rectangle of brightness s has an alpha sum of 400 - 10 * s. If alpha
                // counted, (2, 0) would score 9 + 310 = 319 and beat (1, 1) with 19 + 210 = 229.
                if (hasAlpha(layout)) image.setSample(i, j, 0, 100 - 10 * b);
            }
        // No valid position is negative, so an output that was not written shows up in the checks.
        int32_t x = -1, y = -1;
        ASSERT_EQ(findBrightestRectangle(&image.record, &x, &y, 2, 2, 0), 0);
        EXPECT_EQ(x, 1);
        EXPECT_EQ(y, 1);
    }
}

TEST(FindBrightestRectangle, KnownScenesAndTies) {
    struct Square {
        int32_t x, y, size;
    };
    struct Scene {
        const char* name;
        int32_t width, height;
        std::vector<Square> squares;  // value 200 on black
        int32_t w, h;
        int32_t expectedX, expectedY;
    };
    // In the two tie scenes both squares fill the rectangle completely. The wanted square comes
    // second in the list, so the result cannot follow from drawing order; column 10 wins over
    // column 200 although its row is larger.
    const Scene scenes[] = {
        {"bright square", 400, 300, {{250, 50, 100}}, 100, 100, 250, 50},
        {"uniform grey", 40, 30, {{0, 0, 40}}, 7, 5, 0, 0},
        {"smaller column wins", 300, 300, {{200, 10, 40}, {10, 200, 40}}, 40, 40, 10, 200},
        {"same column: smaller row wins", 100, 200, {{10, 120, 30}, {10, 20, 30}}, 30, 30, 10, 20},
        {"rectangle as large as the image", 6, 4, {{2, 1, 2}}, 6, 4, 0, 0},
        {"all black", 9, 9, {}, 3, 3, 0, 0},
    };
    for (const Scene& scene : scenes) {
        SCOPED_TRACE(scene.name);
        TestImage image(scene.width, scene.height, 24);
        // Squares are clipped at the right and bottom edges: the 40 pixel square of the grey scene
        // becomes 40 x 30 and covers the image. Setting 3 bytes per pixel gives all three 24-bit
        // samples the value 200.
        for (const Square& s : scene.squares)
            for (int32_t j = s.y; j < std::min(s.y + s.size, scene.height); ++j)
                std::memset(image.pixel(s.x, j), 200,
                            size_t(std::min(s.size, scene.width - s.x)) * 3);
        int32_t x = -1, y = -1;
        ASSERT_EQ(findBrightestRectangle(&image.record, &x, &y, scene.w, scene.h, 0), 0);
        EXPECT_EQ(x, scene.expectedX);
        EXPECT_EQ(y, scene.expectedY);
    }
}

TEST(FindBrightestRectangle, EqualsBruteForceOnRandomImages) {
    struct Size {
        int32_t width, height, w, h;
    };
    // Besides ordinary sizes, the list has a rectangle equal to the image, one of full height, one
    // a single row high and two with a zero side. With a zero side every sum is 0, so the search
    // must succeed and return (0, 0).
    const Size sizes[] = {{1, 1, 1, 1},   {5, 4, 2, 3}, {7, 6, 7, 6},  {9, 5, 1, 5},  {8, 8, 3, 1},
                          {12, 10, 4, 4}, {6, 9, 0, 2}, {13, 7, 5, 0}, {31, 23, 6, 9}};
    // The fixed seed makes runs repeatable. The standard leaves the algorithm of
    // uniform_int_distribution open, so another library may produce other images; the expected
    // positions are computed from the image itself and do not depend on that.
    std::mt19937 random(2024);
    for (int32_t bits : kPixelSizes) {
        const PixelLayout& layout = *findPixelLayout(bits);
        for (const Size& size : sizes) {
            // Few distinct values make ties common; many make them rare.
            for (int32_t levels : {3, 256}) {
                SCOPED_TRACE(testing::Message()
                             << bits << " bpp, " << size.width << "x" << size.height << " rect "
                             << size.w << "x" << size.h << ", " << levels << " levels");
                TestImage image(size.width, size.height, bits);
                std::uniform_int_distribution<int32_t> level(0, levels - 1);
                // Alpha gets random values too, which bruteForce skips. Float samples are
                // multiples of 1/8 up to 255 / 8 = 31.875, which binary floats hold exactly, so
                // equal sums compare as equal whatever the order of addition.
                for (int32_t j = 0; j < size.height; ++j)
                    for (int32_t i = 0; i < size.width; ++i)
                        for (int32_t k = 0; k < layout.samplesPerPixel; ++k)
                            image.setSample(
                                i, j, k,
                                layout.bytesPerSample == 4 ? level(random) / 8.0 : level(random));
                int32_t x = -1, y = -1, bruteX = -1, bruteY = -1;
                ASSERT_EQ(findBrightestRectangle(&image.record, &x, &y, size.w, size.h, 0), 0);
                bruteForce(image, size.w, size.h, &bruteX, &bruteY);
                EXPECT_EQ(x, bruteX);
                EXPECT_EQ(y, bruteY);
            }
        }
    }
}

TEST(FindBrightestRectangle, ProgressEveryFiftiethOfTheColumnPositionsAndCancel) {
    struct Case {
        int32_t width;  // rectangle 10 wide: n = width - 10 positions beyond the first
        int32_t progress;
        std::vector<std::string> reports;  // first and last, or none
        // Kept apart from the reports because that list holds just the first and the last of them.
        size_t count;
    };
    const Case cases[] = {
        {110, 1, {"1", "99"}, 50},  // n = 100, every 2 positions
        {110, 0, {"1", "99"}, 50},
        {11, 1, {"0", "100"}, 2},  // n = 1, every position
        {10, 1, {}, 0},            // n = 0: no report
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << c.width << " progress " << c.progress);
        TestImage image(c.width, 12, 32);
        ServiceRecorder recorder;
        int32_t x = -1, y = -1;
        ASSERT_EQ(findBrightestRectangle(&image.record, &x, &y, 10, 10, c.progress), 0);
        // Reports arrive as command 1 when progress is on and as command 3 when it is off, so
        // cancelling stays possible without a display.
        const auto reports = recorder.texts(c.progress ? 1 : 3);
        ASSERT_EQ(reports.size(), c.count);
        // front() and back() must not be called on the empty list of the case n = 0.
        if (c.count) {
            EXPECT_EQ(reports.front(), c.reports[0]);
            EXPECT_EQ(reports.back(), c.reports[1]);
        }
        // Command 0 carries the caption and command 2 closes the display. Both are expected once
        // when progress is on, even for n = 0, where no report comes between them.
        EXPECT_EQ(recorder.texts(0), c.progress
                                         ? std::vector<std::string>{"Finding brightest rectangle"}
                                         : std::vector<std::string>{});
        EXPECT_EQ(recorder.texts(2).size(), c.progress ? 1u : 0u);
    }

    TestImage image(110, 12, 24);
    ServiceRecorder recorder;
    // The third report is answered with 0, which cancels. The search must then return -1 without
    // writing x, without a message and without the closing command 2.
    recorder.cancelAt = 3;
    int32_t x = -7, y = -7;
    EXPECT_EQ(findBrightestRectangle(&image.record, &x, &y, 10, 10, 1), -1);
    EXPECT_EQ(x, -7);
    EXPECT_TRUE(recorder.messages.empty());
    EXPECT_TRUE(recorder.texts(2).empty());
}

TEST(FindBrightestRectangle, RefusesWhatItCannotSearch) {
    struct Case {
        const char* name;
        int32_t bits, w, h;
        int64_t shortenBlockBy;
        std::string message;
    };
    const Case cases[] = {
        {"too wide", 24, 9, 2, 0, "Cut Frame: Wrong Parameters"},
        {"too high", 24, 2, 7, 0, "Cut Frame: Wrong Parameters"},
        {"negative width", 24, -1, 2, 0, "Cut Frame: Wrong Parameters"},
        {"negative height", 24, 2, -3, 0, "Cut Frame: Wrong Parameters"},
        {"block too small", 24, 2, 2, 1, "Cut Frame: Wrong Parameters"},
        {"16 bpp", 16, 2, 2, 0, "Unsupported Pixel Size: 16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestImage image(8, 6, c.bits);
        // Lowers only the size stated in the record; one missing byte is enough for a refusal.
        image.record.dataSize -= c.shortenBlockBy;
        ServiceRecorder recorder;
        int32_t x = -7, y = -7;
        EXPECT_EQ(findBrightestRectangle(&image.record, &x, &y, c.w, c.h, 1), -1);
        EXPECT_EQ(recorder.messages, std::vector<std::string>{c.message});
        EXPECT_EQ(x, -7);
        // Progress is requested, yet no call may arrive: the parameters have to be checked before
        // the caption is sent.
        EXPECT_TRUE(recorder.progress.empty());
    }
}

TEST(CopyRectangle, CopiesWholePixelsOfEveryPixelSize) {
    for (int32_t bits : kPixelSizes) {
        SCOPED_TRACE(bits);
        TestImage source(5, 4, bits);
        // As 7 is odd, the byte pattern repeats only after 256 bytes, so a copy from a
        // neighbouring pixel or row does not match.
        for (int64_t b = 0; b < source.record.dataSize; ++b)
            (*source.record.data)[b] = uint8_t(b * 7 + 1);
        TestImage destination(2, 3, bits);
        TransformRequest request = toolRequest(&source.record, &destination.record);
        // The destination gives the size of the rectangle. Starting at (3, 1), its 2 x 3 pixels
        // end at column 5 and row 4, exactly at the edges of the source, so this is the last
        // position that fits.
        copyRectangle(&request, 3, 1);
        ASSERT_EQ(request.success, 1);
        for (int32_t j = 0; j < 3; ++j)
            for (int32_t i = 0; i < 2; ++i)
                EXPECT_EQ(std::memcmp(destination.pixel(i, j), source.pixel(3 + i, 1 + j),
                                      size_t(bits / 8)),
                          0)
                    << i << "," << j;
    }
}

TEST(CopyRectangle, RefusesRectanglesOutsideTheSourceAndOtherPixelSizes) {
    struct Case {
        const char* name;
        int32_t x, y, destinationBits;
    };
    // Source 5 x 4, destination 2 x 3.
    const Case cases[] = {
        {"one column beyond", 4, 0, 24},   {"one row beyond", 0, 2, 24},
        {"left of the source", -1, 0, 24}, {"above the source", 0, -1, 24},
        {"pixel sizes differ", 0, 0, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestImage source(5, 4, 24);
        TestImage destination(2, 3, c.destinationBits);
        destination.fill(0xEE);
        ServiceRecorder recorder;
        TransformRequest request = toolRequest(&source.record, &destination.record);
        // Preset to 1 so that the 0 checked below must come from copyRectangle.
        request.success = 1;
        copyRectangle(&request, c.x, c.y);
        EXPECT_EQ(request.success, 0);
        EXPECT_EQ(recorder.messages, std::vector<std::string>{"Parameter Error"});
        EXPECT_EQ(destination.get<uint8_t>(0, 0, 0), 0xEE);
    }
}

TEST(CutBrightestRectangle, NewImageHoldsTheBrightestRectangle) {
    TestImage source(10, 8, 64);
    std::strcpy(source.record.name, "slide");
    // Background bytes are 0 to 4, so a 16-bit sample is at most 4 * 256 + 4 = 1028, far below the
    // 60000 of the bright block.
    for (int64_t b = 0; b < source.record.dataSize; ++b) (*source.record.data)[b] = uint8_t(b % 5);
    // The bright block covers columns 6 to 8 and rows 5 to 6, the same 3 x 2 as the rectangle, so
    // (6, 5) alone holds all of it. Alpha, sample 0, keeps its background value.
    for (int32_t j = 5; j < 7; ++j)
        for (int32_t i = 6; i < 9; ++i)
            for (int32_t k = 1; k < 4; ++k) source.set<uint16_t>(i, j, k, 60000);

    ServiceRecorder recorder;
    ImageRecord cut{};
    ASSERT_EQ(cutBrightestRectangle(&cut, &source.record, 3, 2, 1), 0);
    EXPECT_EQ(cut.width, 3);
    EXPECT_EQ(cut.height, 2);
    EXPECT_EQ(cut.bitsPerPixel, 64);
    EXPECT_EQ(cut.bytesPerLine, 24);
    EXPECT_EQ(cut.dataSize, 48);
    EXPECT_STREQ(cut.name, "slide");
    ASSERT_NE(cut.data, nullptr);
    ASSERT_NE(cut.data, source.record.data);
    // Lines of the cut are 3 * 8 = 24 bytes long without padding. Comparing them whole includes
    // alpha, which the search ignores but the copy must keep.
    for (int32_t j = 0; j < 2; ++j)
        EXPECT_EQ(std::memcmp(*cut.data + j * 24, source.pixel(6, 5 + j), 24), 0);
    EXPECT_EQ(recorder.texts(0), std::vector<std::string>{"Finding brightest rectangle"});
    EXPECT_TRUE(recorder.messages.empty());
    // The cut made a new block, and releasing it is up to the caller.
    freeHandle(cut.data);
}

TEST(CutBrightestRectangle, MayReplaceItsOwnSource) {
    TestImage source(6, 5, 24);
    // Four 2 x 2 rectangles contain this pixel and tie, and (3, 2) has the smallest column and
    // row. In the cut the pixel lies at (1, 1), so its sample 1 is byte 6 + 3 + 1 = 10.
    source.set<uint8_t>(4, 3, 1, 255);
    // The copied record shares the pixel block with source. Passing it as both arguments requires
    // that its size and block are read before the result overwrites them.
    ImageRecord image = source.record;
    ASSERT_EQ(cutBrightestRectangle(&image, &image, 2, 2, 0), 0);
    EXPECT_EQ(image.width, 2);
    EXPECT_NE(image.data, source.record.data);
    // The lone bright pixel (4, 3) first falls into the rectangle at (3, 2).
    EXPECT_EQ((*image.data)[3 * 1 + 1 + 6 * 1], 255);
    // Frees the new block; source.record still holds the handle of the old one.
    freeHandle(image.data);
}

TEST(CutBrightestRectangle, FailuresLeaveTheOutImageAlone) {
    struct Case {
        const char* name;
        int32_t w, h;
        std::string message;
    };
    // A rectangle larger than the 6 x 5 source gets a message of the cut itself. A negative size
    // gets the text that findBrightestRectangle uses, and in both cases exactly one message may
    // appear.
    const Case cases[] = {
        {"wider than the source", 7, 2, "Image smaller than Rectangle to cut"},
        {"higher than the source", 2, 6, "Image smaller than Rectangle to cut"},
        {"negative size", -2, 2, "Cut Frame: Wrong Parameters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestImage source(6, 5, 24);
        ServiceRecorder recorder;
        ImageRecord out{};
        // A width that no step of the cut would produce here, so any write to the out record
        // before the failure is noticed.
        out.width = 99;
        EXPECT_EQ(cutBrightestRectangle(&out, &source.record, c.w, c.h, 0), -1);
        EXPECT_EQ(recorder.messages, std::vector<std::string>{c.message});
        EXPECT_EQ(out.width, 99);
        EXPECT_EQ(out.data, nullptr);
    }
}

}  // namespace
}  // namespace kv
