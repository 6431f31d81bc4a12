/*
 * Checks how pending control points enter and leave a fixed list: findMarkedPoints reads them from
 * coloured pixel runs, readPendingPoints moves them out of a script's text, and formatPointLines
 * writes them as script lines. An entry whose first image is -1 is empty and ends the list. A
 * point found in one image fills the first half of its entry, and a pass over a second image fills
 * the other half. The tests start from emptyList, whose extra last entry shows whether anything
 * writes past the end.
 */
#include "kvfilters/script/point_collector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/service_capture.h"
#include "support/test_image.h"

namespace kv {
namespace {

using test::MessageRecorder;
using test::TestImage;

struct Colour {
    uint8_t r, g, b;
};
// Black, green, red and blue open a marker. Cyan as the fifth pixel makes it a point, yellow makes
// it the image number.
constexpr Colour kBlack{0, 0, 0}, kGreen{0, 255, 0}, kRed{255, 0, 0}, kBlue{0, 0, 255},
    kCyan{0, 255, 255}, kYellow{255, 255, 0};

// A grey 8-bit image (24 or 32 bits, alpha first) that markers are drawn into.
class MarkedImage {
  public:
    MarkedImage(int32_t width, int32_t height, int32_t bitsPerPixel)
        : image(width, height, bitsPerPixel) {
        // Grey differs from all marker colours, so the background neither starts a marker nor
        // lengthens a red run.
        image.fill(128);
    }
    void put(int32_t x, int32_t y, Colour c) {
        uint8_t* p = image.pixel(x, y) + (image.bytesPerPixel() == 4 ? 1 : 0);
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
    }
    // A marker with its green pixel at (x, y) and k red pixels after its kind,
    // drawn as far as the row goes.
    void marker(int32_t x, int32_t y, Colour kind, int32_t k) {
        // The black pixel lies at x - 1 and the kind at x + 3: for x = 117 the five cover 116 to
        // 120, and the red run starts at 121.
        const Colour head[5] = {kBlack, kGreen, kRed, kBlue, kind};
        // Pixels outside the row are dropped, which lets a test draw markers cut off at either
        // edge.
        for (int32_t i = 0; i < 5; ++i)
            if (x - 1 + i >= 0 && x - 1 + i < image.record.width) put(x - 1 + i, y, head[i]);
        for (int32_t i = 0; i < k && x + 4 + i < image.record.width; ++i) put(x + 4 + i, y, kRed);
    }
    TestImage image;
};

std::vector<ControlPoint> emptyList() {
    std::vector<ControlPoint> list(kPendingPoints + 1);
    // The -1 in image[0] marks the entry as free, and the zero positions let a test see that it
    // was not filled.
    for (ControlPoint& p : list) p = ControlPoint{{-1, -1}, {0, 0}, {0, 0}, 0};
    // One entry past the list, to see that nothing writes there.
    list[kPendingPoints] = ControlPoint{{77, 77}, {7, 7}, {7, 7}, 7};
    return list;
}

TEST(FindMarkedPoints, APointMarkerFillsItsEntry) {
    for (int32_t bits : {24, 32}) {
        MarkedImage m(200, 60, bits);
        m.marker(117, 40, kCyan, 2);
        std::vector<ControlPoint> list = emptyList();
        // Starts at a value no marker gives, so the 0 expected below must have been written by the
        // call.
        int32_t number = -5;
        EXPECT_EQ(findMarkedPoints(&m.image.record, list.data(), &number), 1) << bits;
        // Without a yellow marker the image number is 0.
        EXPECT_EQ(number, 0);
        // The point lies 3 to the right of the green pixel and 14 below it: 117 + 3 = 120 and 40 +
        // 14 = 54. The two red pixels after the cyan one select entry 2.
        EXPECT_EQ(list[2].x[0], 120);
        EXPECT_EQ(list[2].y[0], 54);
        EXPECT_EQ(list[2].image[0], -1) << "entry 2; only entries 0 .. F - 1 get the image";
        EXPECT_EQ(list[0].image[0], 0);
        EXPECT_EQ(list[kPendingPoints].image[0], 77);
    }
}

TEST(FindMarkedPoints, TwoPassesPairThePoints) {
    MarkedImage first(300, 100, 32);
    first.marker(10, 5, kYellow, 0);
    first.marker(50, 20, kCyan, 0);
    first.marker(150, 20, kCyan, 1);
    first.marker(30, 70, kCyan, 2);
    std::vector<ControlPoint> list = emptyList();
    ASSERT_EQ(findMarkedPoints(&first.image.record, list.data()), 3);
    // Ordered by entry, not by row: entry 2 comes from the marker at (30, 70), which gives 33 and
    // 84.
    const double firstX[3] = {53, 153, 33}, firstY[3] = {34, 34, 84};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i].image[0], 0);
        EXPECT_EQ(list[i].image[1], -1);
        EXPECT_EQ(list[i].x[0], firstX[i]);
        EXPECT_EQ(list[i].y[0], firstY[i]);
    }
    EXPECT_EQ(list[3].image[0], -1);

    MarkedImage second(300, 100, 24);
    // Three red pixels make this image number 3. The marker stands below all the points, so its
    // number holds for points in earlier rows too.
    second.marker(200, 90, kYellow, 3);
    second.marker(60, 10, kCyan, 2);
    second.marker(70, 30, kCyan, 0);
    second.marker(80, 50, kCyan, 1);
    int32_t number = 0;
    // The entries already have their first image, so this pass fills index 1 of image, x and y.
    ASSERT_EQ(findMarkedPoints(&second.image.record, list.data(), &number), 3);
    EXPECT_EQ(number, 3);
    const double secondX[3] = {73, 83, 63}, secondY[3] = {44, 64, 24};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i].image[0], 0);
        EXPECT_EQ(list[i].image[1], 3);
        EXPECT_EQ(list[i].x[0], firstX[i]) << "first positions stay";
        EXPECT_EQ(list[i].x[1], secondX[i]);
        EXPECT_EQ(list[i].y[1], secondY[i]);
    }
}

TEST(FindMarkedPoints, MarkersLieWhollyInsideTheirRow) {
    MarkedImage m(40, 30, 24);
    m.marker(0, 3, kCyan, 1);                // no black pixel before the green one
    m.marker(37, 6, kCyan, 1);               // no room for its kind
    m.marker(30, 9, kCyan, 9);               // its red run stops at the row's end: 6 pixels
    // The run itself fits into the row of 40 pixels; it is the entry number, one past the last
    // valid index, that rules the marker out.
    m.marker(5, 12, kCyan, kPendingPoints);  // beyond the list
    m.marker(5, 15, kYellow, 4);
    m.marker(5, 18, kGreen, 1);  // not a kind
    std::vector<ControlPoint> list = emptyList();
    int32_t number = 0;
    EXPECT_EQ(findMarkedPoints(&m.image.record, list.data(), &number), 1);
    EXPECT_EQ(number, 4);
    // The run was cut to the pixels 34 to 39, so its length of six selects entry 6, at 30 + 3 and
    // 9 + 14.
    EXPECT_EQ(list[6].x[0], 33);
    EXPECT_EQ(list[6].y[0], 23);
    for (int i = 0; i < kPendingPoints; ++i) {
        if (i != 6) {
            EXPECT_EQ(list[i].x[0], 0) << i;
        }
    }
    // One point was found, so only entry 0 gets the image number 4, even though the position went
    // to entry 6.
    EXPECT_EQ(list[0].image[0], 4);
    EXPECT_EQ(list[1].image[0], -1);
    EXPECT_EQ(list[kPendingPoints].image[0], 77);
}

TEST(FindMarkedPoints, OnlyEightBitColourImages) {
    for (int32_t bits : {48, 64, 8}) {
        TestImage image(8, 8, bits);
        std::vector<ControlPoint> list = emptyList();
        // A new recorder for each depth keeps the messages of the previous one out of the
        // comparison.
        MessageRecorder recorder;
        EXPECT_EQ(findMarkedPoints(&image.record, list.data()), -1);
        EXPECT_EQ(recorder.messages,
                  std::vector<std::string>{"Can't read ControlPoints from images with " +
                                           std::to_string(bits / 8) + " Bytes per Pixel"});
    }
    // Rows that do not fit the block have no markers.
    MarkedImage m(40, 10, 24);
    m.marker(5, 2, kCyan, 0);
    // Ten rows of 40 pixels need 1200 bytes, but this states 1080, enough for nine. The marker in
    // row 2 would still fit, yet the whole image counts as having none, and the result is 0 rather
    // than -1.
    m.image.record.dataSize = 40 * 3 * 9;
    std::vector<ControlPoint> list = emptyList();
    EXPECT_EQ(findMarkedPoints(&m.image.record, list.data()), 0);
}

TEST(ReadPendingPoints, TakesThePendingLinesOutOfTheText) {
    std::string text =
        "p f2 w400\n\nc n0 N1 x1 y2 X3 Y4\nc n0 N-1 x10 y20 X0 Y0\nc n2 N-1 x11 y21 X0 Y0 t3\n";
    std::vector<ControlPoint> list = emptyList();
    readPendingPoints(text.data(), list.data());
    // The text is shortened in place while the std::string keeps its old size, so it is compared
    // as a C string up to the new terminator.
    EXPECT_STREQ(text.c_str(), "p f2 w400\n\nc n0 N1 x1 y2 X3 Y4\n");
    // N-1 makes a line pending. Such lines fill the entries in the order they appear, while the
    // line with N1 stays in the text.
    EXPECT_EQ(list[0].image[0], 0);
    EXPECT_EQ(list[0].image[1], -1);
    EXPECT_EQ(list[0].x[0], 10);
    EXPECT_EQ(list[0].y[0], 20);
    EXPECT_EQ(list[1].image[0], 2);
    EXPECT_EQ(list[1].x[0], 11);
    EXPECT_EQ(list[1].type, 3);
    EXPECT_EQ(list[2].image[0], -1);
}

TEST(ReadPendingPoints, EndsAtTheEndLineAndKeepsEveryOtherLine) {
    std::string text =
        "c n0 N-1 x1 y1 X0 Y0\ni w10\nc n-1 N-1 x2 y2 X0 Y0\nc n1 N-1 x3 y3 X0 Y0\n*\n"
        "c n4 N-1 x4 y4 X0 Y0\n";
    std::vector<ControlPoint> list = emptyList();
    readPendingPoints(text.data(), list.data());
    // A line without its first image would end the list: it stays.
    EXPECT_STREQ(text.c_str(), "i w10\nc n-1 N-1 x2 y2 X0 Y0\n");
    EXPECT_EQ(list[0].x[0], 1);
    // The line that stays uses up no entry, so x3 follows directly after x1.
    EXPECT_EQ(list[1].x[0], 3);
    EXPECT_EQ(list[2].image[0], -1);
}

TEST(ReadPendingPoints, ABadLineEndsTheReading) {
    std::string text = "c n0 N-1 x1 y1 X0 Y0\nc n0 N-1 xq\nc n1 N-1 x3 y3 X0 Y0\n";
    std::vector<ControlPoint> list = emptyList();
    MessageRecorder recorder;
    readPendingPoints(text.data(), list.data());
    // The line number refers to the text as passed in: the bad line is reported as 2 although the
    // line before it has been taken out.
    EXPECT_EQ(recorder.messages,
              (std::vector<std::string>{"Syntax error in script: Could read value for variable",
                                        "Error in line 2"}));
    // What was read before the error stays taken. The bad line and everything after it remain,
    // including the valid line with x3.
    EXPECT_STREQ(text.c_str(), "c n0 N-1 xq\nc n1 N-1 x3 y3 X0 Y0\n");
    EXPECT_EQ(list[0].x[0], 1);
    EXPECT_EQ(list[1].image[0], -1);
}

TEST(ReadPendingPoints, MoreThanTheListHoldsStayInTheText) {
    std::string text;
    for (int i = 0; i < kPendingPoints + 2; ++i)
        text += "c n0 N-1 x" + std::to_string(i) + " y0 X0 Y0\n";
    std::vector<ControlPoint> list = emptyList();
    readPendingPoints(text.data(), list.data());
    // The list holds 21 entries, so x0 to x20 are taken and the two lines beyond stay in their
    // order.
    EXPECT_STREQ(text.c_str(), "c n0 N-1 x21 y0 X0 Y0\nc n0 N-1 x22 y0 X0 Y0\n");
    for (int i = 0; i < kPendingPoints; ++i) EXPECT_EQ(list[i].x[0], i);
    EXPECT_EQ(list[kPendingPoints].image[0], 77);
}

TEST(FormatPointLines, OneLinePerEntryUpToTheFirstEmptyOne) {
    std::vector<ControlPoint> list = emptyList();
    // An entry groups both x values, then both y values, while a line goes point by point: {12.5,
    // 30} and {-4, 5.25} become x12.5 y-4 X30 Y5.25.
    list[0] = ControlPoint{{0, 1}, {12.5, 30}, {-4, 5.25}, 0};
    // A missing second image does not make an entry empty; it is written as N-1, the form
    // readPendingPoints looks for.
    list[1] = ControlPoint{{2, -1}, {1e6, 0}, {7, 0}, 0};
    // Entry 2 is still empty, so this one behind the gap is not written.
    list[3] = ControlPoint{{5, 5}, {1, 1}, {1, 1}, 0};
    std::string out = "before\n";
    EXPECT_EQ(formatPointLines(list.data(), &out), 2);
    EXPECT_EQ(out,
              "before\nc n0 N1 x12.500000 y-4.000000 X30.000000 Y5.250000\n"
              "c n2 N-1 x1000000.000000 y7.000000 X0.000000 Y0.000000\n");
    // This fills the extra entry as well, so no empty entry ends the list and the count has to
    // stop at kPendingPoints by itself.
    for (ControlPoint& p : list) p.image[0] = 1;
    out.clear();
    EXPECT_EQ(formatPointLines(list.data(), &out), kPendingPoints);
}

}  // namespace
}  // namespace kv
