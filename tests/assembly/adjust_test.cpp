/*
 * Runs adjust in its two working directions, mode 3 taking a view out of a panorama and mode 2
 * putting an image into one, and checks the two record helpers copyGeometry and sameLayout. A
 * typical test wraps a source and an empty destination in a request, changes a few prepared
 * options, calls adjust, and then reads the success flag, the destination record and the messages.
 * A ServiceRecorder has to exist before the call whose messages it is to collect. adjust also
 * writes into the request, the options and the source record, so a test that uses them again
 * starts from changed values. The buffer tests pass pixels from one run to the next through files,
 * which makes the order of their calls part of the test.
 */
#include "kvfilters/assembly/adjust.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "kvfilters/assembly/psd.h"
#include "kvfilters/platform/temp_file.h"
#include "support/adjust_options.h"
#include "support/service_capture.h"
#include "support/test_env.h"
#include "support/test_image.h"

namespace kv {
namespace {

using test::ServiceRecorder;
using test::TestImage;

constexpr int32_t kSpline36 = 2;
constexpr int32_t kNearest = 6;

// Builds the request for one run. Success starts at 1, so that a test that finds 0 afterwards
// knows that adjust cleared it.
TransformRequest requestFor(ImageRecord* source, ImageRecord* destination,
                            int32_t interpolator = kSpline36) {
    TransformRequest request = test::toolRequest(source, destination, interpolator, 3, 3);
    request.success = 1;
    return request;
}

// A smooth colour field on the sphere that changes a few levels per pixel, opaque.
void paintPanorama(TestImage& pano) {
    // Works for 8-bit pixels with alpha in the first byte. All three colour terms fade to 128 at
    // the poles, where the columns of a row meet in one point, and use whole multiples of the
    // longitude, so that the left and right edges join without a step.
    const int32_t w = pano.record.width, h = pano.record.height;
    for (int32_t r = 0; r < h; ++r) {
        // Rows and columns are taken at their centres: in a 72 x 36 panorama row 0 lies at
        // latitude 87.5 degrees and column 0 at longitude -177.5.
        const double lat = std::numbers::pi / 2 - (r + 0.5) * std::numbers::pi / h;
        for (int32_t c = 0; c < w; ++c) {
            const double lon = (c + 0.5) * 2 * std::numbers::pi / w - std::numbers::pi;
            uint8_t* p = pano.pixel(c, r);
            p[0] = 255;
            // An amplitude of 90 around 128 stays between 38 and 218, so the conversion to a byte
            // cannot overflow.
            p[1] = uint8_t(std::lround(128 + 90 * std::cos(lat) * std::sin(6 * lon)));
            p[2] = uint8_t(std::lround(128 + 90 * std::sin(4 * lat) * std::cos(2 * lon)));
            p[3] = uint8_t(std::lround(128 + 60 * std::cos(lat) * std::cos(5 * lon + 2 * lat)));
        }
    }
}

// Writes four bytes for a pixel, alpha first and opaque, so the image has to be one of 32 bits.
void fill(TestImage& image, uint8_t r, uint8_t g, uint8_t b) {
    for (int32_t y = 0; y < image.record.height; ++y)
        for (int32_t x = 0; x < image.record.width; ++x) {
            uint8_t* p = image.pixel(x, y);
            p[0] = 255;
            p[1] = r;
            p[2] = g;
            p[3] = b;
        }
}

TEST(CopyGeometry, CopiesOrientationProjectionAndCorrectionOnly) {
    ImageRecord from, to;
    setImageDefaults(&from);
    setImageDefaults(&to);
    from.format = 8;
    from.hfov = 120;
    from.yaw = -30;
    from.pitch = 12.5;
    from.roll = 3;
    from.correction.radial = 1;
    from.correction.radial_params[2][3] = 0.25;
    from.correction.frame_border = 7;
    // The width and the format parameter are set in the source as bait: the checks below show that
    // neither crosses over.
    from.width = 11;
    from.formatParam[0] = 5;
    // The target gets a consistent layout of its own, 640 x 4 = 2560 bytes per row, so that a
    // copied size field would show.
    to.width = 640;
    to.height = 480;
    to.bitsPerPixel = 32;
    to.bytesPerLine = 2560;
    to.dataSize = 2560 * 480;
    std::strcpy(to.name, "kept");

    copyGeometry(&to, &from);

    EXPECT_EQ(to.format, 8);
    EXPECT_EQ(to.hfov, 120);
    EXPECT_EQ(to.yaw, -30);
    EXPECT_EQ(to.pitch, 12.5);
    EXPECT_EQ(to.roll, 3);
    // Compares the whole block byte by byte, so correction fields this test does not set count as
    // well.
    EXPECT_EQ(std::memcmp(&to.correction, &from.correction, sizeof(CorrectPrefs)), 0);
    EXPECT_EQ(to.width, 640);
    EXPECT_EQ(to.height, 480);
    EXPECT_EQ(to.dataSize, 2560 * 480);
    EXPECT_EQ(to.formatParam[0], 0);
    EXPECT_STREQ(to.name, "kept");
}

TEST(SameLayout, EachOfTheFiveFieldsCounts) {
    ImageRecord a;
    setImageDefaults(&a);
    a.width = 10;
    a.height = 5;
    a.bytesPerLine = 40;
    a.bitsPerPixel = 32;
    a.dataSize = 200;
    // b differs from a in geometry alone, so the first comparison must find them equal.
    ImageRecord b = a;
    b.format = 4;  // geometry does not count
    b.hfov = 360;
    EXPECT_EQ(sameLayout(&a, &b), 1);
    // Each function changes one field and leaves the others as they were, even where the result no
    // longer adds up, as with 201 bytes for 5 rows of 40. A field missing from the comparison
    // would let its case pass as equal.
    void (*const changes[])(ImageRecord*) = {
        [](ImageRecord* r) { r->width = 11; },        [](ImageRecord* r) { r->height = 6; },
        [](ImageRecord* r) { r->bytesPerLine = 44; }, [](ImageRecord* r) { r->bitsPerPixel = 64; },
        [](ImageRecord* r) { r->dataSize = 201; },
    };
    for (auto change : changes) {
        // A fresh copy for each change keeps the differences from adding up. Both orders of the
        // arguments are tried, since the answer must not depend on which record comes first.
        ImageRecord c = a;
        change(&c);
        EXPECT_EQ(sameLayout(&a, &c), 0);
        EXPECT_EQ(sameLayout(&c, &a), 0);
    }
}

TEST(Adjust, ScriptDrivenModesWithoutAScriptAndUnknownModesFail) {
    TestImage source(8, 4, 32);
    struct Case {
        int32_t mode;
        std::vector<std::string> messages;
    };
    // The script runs read options.scriptFile, which is empty here.
    const std::string none = "No Scriptfile selected";
    // Modes 0 and 1 report the missing script and stop. With 8 added to mode 2 or 3 the script is
    // wanted too, and a second line follows from the step that processes it. Modes 4, 5 and 7 fail
    // without a word, so success is the one sign a caller gets.
    const Case cases[] = {{0, {none}},
                          {1, {none}},
                          {2 | 8, {none, "Error processing script file"}},
                          {3 | 8, {none, "Error processing script file"}},
                          {4, {}},
                          {5, {}},
                          {7, {}}};
    for (const Case& c : cases) {
        // Declared inside the loop, so that each case starts with an empty list of messages.
        ServiceRecorder services;
        TestImage destination;
        TransformRequest request = requestFor(&source.record, &destination.record);
        AdjustPrefs options = test::panoramaViewOptions(c.mode);
        adjust(&request, &options);
        EXPECT_EQ(request.success, 0) << c.mode;
        // A failed run leaves no pixels behind that a caller would have to free.
        EXPECT_EQ(destination.record.data, nullptr) << c.mode;
        EXPECT_EQ(services.messages, c.messages) << c.mode;
    }
}

TEST(Extract, DefaultViewIs500By400AndTakesThePanoramaSize) {
    ServiceRecorder services;
    TestImage pano(72, 36, 32);
    paintPanorama(pano);
    TestImage view;
    TransformRequest request = requestFor(&pano.record, &view.record, kNearest);
    AdjustPrefs options = test::panoramaViewOptions(3);
    adjust(&request, &options);
    EXPECT_TRUE(services.messages.empty());
    ASSERT_EQ(request.success, 1);
    EXPECT_EQ(view.record.width, 500);
    EXPECT_EQ(view.record.height, 400);
    EXPECT_EQ(view.record.bitsPerPixel, 32);
    // Four bytes for each of 500 pixels, with no padding, and 400 such rows make 800000 bytes.
    EXPECT_EQ(view.record.bytesPerLine, 2000);
    EXPECT_EQ(view.record.dataSize, 800000);
    EXPECT_EQ(view.record.format, 0);
    EXPECT_EQ(view.record.hfov, 60);
    // The panorama's size is written back into the options from the source, so options that are
    // used again carry it into the next run.
    EXPECT_EQ(options.pano.width, 72);
    EXPECT_EQ(options.pano.height, 36);
    EXPECT_EQ(pano.record.format, 4);  // the source got the panorama's geometry
    EXPECT_EQ(pano.record.hfov, 360);
    // adjust adds this flag to the caller's request; a caller that keeps the request finds it
    // there afterwards.
    EXPECT_NE(request.mode & kModeAlphaMask, 0u);
    EXPECT_EQ(options.mode, 3);

    // A given width alone gives the height 4/5 of it.
    options.image.width = 64;
    // A height of 0 asks for a derived one: 64 x 4 / 5 = 51.2, cut to 51.
    options.image.height = 0;
    TestImage narrow;
    // The request is built anew, since the first run changed its mode and its destination is still
    // the first view.
    request = requestFor(&pano.record, &narrow.record, kNearest);
    adjust(&request, &options);
    EXPECT_EQ(narrow.record.width, 64);
    EXPECT_EQ(narrow.record.height, 51);
}

// The cases just below and just above 360 show that the comparison has no tolerance: even
// 360.0000001 does not wrap.
TEST(Extract, WrapsOnlyForExactlyThreeHundredSixtyDegrees) {
    TestImage pano(72, 36, 32);
    paintPanorama(pano);
    const struct {
        double hfov;
        bool wraps;
    } cases[] = {{360.0, true}, {359.9, false}, {180.0, false}, {360.0000001, false}};
    for (const auto& c : cases) {
        TestImage view;
        // The flag under test is read from the request after the run, so each case needs a new
        // request; a flag left by the first case would spoil the others.
        TransformRequest request = requestFor(&pano.record, &view.record, kNearest);
        AdjustPrefs options = test::panoramaViewOptions(3);
        options.pano.hfov = c.hfov;
        options.image.width = 16;
        options.image.height = 12;
        adjust(&request, &options);
        EXPECT_EQ(request.success, 1) << c.hfov;
        EXPECT_EQ((request.mode & kModeWrapSource) != 0, c.wraps) << c.hfov;
    }
}

TEST(Extract, CallerSuppliedDestinationIsNeitherAllocatedNorReleased) {
    TestImage pano(72, 36, 32);
    paintPanorama(pano);
    TestImage supplied(20, 10, 32);
    TransformRequest request = requestFor(&pano.record, &supplied.record, kNearest);
    // Set before the call, the flag tells adjust that the destination and its pixels belong to the
    // caller.
    request.mode |= kModeCallerDestination;
    // The handle is kept to compare with later. The run is made to fail on purpose, because
    // failure is where adjust releases a destination it allocated itself.
    const Handle block = supplied.record.data;
    AdjustPrefs options = test::panoramaViewOptions(3);
    options.image.format = 0;
    options.image.hfov = 200;  // refused: a rectilinear view below 180 degrees only
    ServiceRecorder services;
    adjust(&request, &options);
    EXPECT_EQ(request.success, 0);
    EXPECT_EQ(supplied.record.data, block);
    EXPECT_EQ(supplied.record.width, 20);
    ASSERT_EQ(services.messages.size(), 1u);
    EXPECT_EQ(services.messages[0],
              "Rectilinear Image can not have 180 or more degrees field of view.");
}

TEST(Insert, PanoramaSizeFollowsFromTheFieldsOfView) {
    // A rectilinear panorama of 360 degrees is refused by the geometry after
    // the size is fixed, so that nothing is rendered.
    TestImage image(1000, 10, 24);
    TestImage destination;
    TransformRequest request = requestFor(&image.record, &destination.record);
    AdjustPrefs options = test::panoramaViewOptions(2);
    // 1000 pixels over 50 degrees are 20 per degree, so 360 degrees take 7200 columns, and the
    // height is half of that.
    options.image.hfov = 50;
    options.pano.format = 0;
    ServiceRecorder services;
    adjust(&request, &options);
    EXPECT_EQ(options.pano.width, 7200);
    EXPECT_EQ(options.pano.height, 3600);
    EXPECT_EQ(options.image.width, 1000);
    EXPECT_EQ(options.image.height, 10);
    // The size stays in the destination record although its pixels are gone. A caller has to go by
    // success or the data handle, not by the width.
    EXPECT_EQ(destination.record.width, 7200);
    EXPECT_EQ(destination.record.height, 3600);
    EXPECT_EQ(request.success, 0);
    EXPECT_EQ(destination.record.data, nullptr);  // released after the failure
    EXPECT_EQ(services.messages,
              std::vector<std::string>{
                  "Rectilinear Panorama can not have 180 or more degrees field of view."});

    // Truncated, then down to a multiple of ten: 333 x 360 / 50 = 2397.6.
    options = test::panoramaViewOptions(2);
    options.image.hfov = 50;
    options.pano.format = 0;
    TestImage odd(333, 10, 24);
    request = requestFor(&odd.record, &destination.record);
    adjust(&request, &options);
    // The height is half of the width after rounding, 2390 / 2 = 1195, not half of 2397.
    EXPECT_EQ(options.pano.width, 2390);
    EXPECT_EQ(options.pano.height, 1195);
}

TEST(Insert, NoFieldOfViewAndNoWidthAsksForThePanoramaSize) {
    TestImage image(100, 80, 32);
    // Without a field of view the width cannot be derived, and a height of 500 alone does not
    // help. A negative width or height is refused even where the field of view is known.
    const struct {
        double hfov;
        int32_t width, height;
    } cases[] = {{0, 0, 0}, {0, 0, 500}, {60, 400, -1}, {60, -10, 20}};
    for (const auto& c : cases) {
        ServiceRecorder services;
        TestImage destination;
        TransformRequest request = requestFor(&image.record, &destination.record);
        AdjustPrefs options = test::panoramaViewOptions(2);
        options.image.hfov = c.hfov;
        options.pano.width = c.width;
        options.pano.height = c.height;
        adjust(&request, &options);
        EXPECT_EQ(request.success, 0);
        EXPECT_EQ(destination.record.data, nullptr);
        EXPECT_EQ(services.messages, std::vector<std::string>{"Please set Panorama width/height"});
    }
}

// A run whose geometry puts nothing into its result fails with the tool's
// message and hands back no pixels: a view that looks past a partial
// panorama, an image that lands outside one, a view of no degrees of a
// panorama of none.
TEST(Adjust, ResultsThatCoverNothingFail) {
    // change is applied to the prepared options of the given mode, so a case states only what sets
    // it apart.
    struct Case {
        const char* what;
        int32_t mode;
        void (*change)(AdjustPrefs&);
        const char* message;
    };
    // In the first case the panorama ends 90 degrees to the side, while a 30 degree view turned by
    // 120 begins at 105. In the second the view looks straight up, past the top of the cylinder.
    // In the last the image lies at 180 degrees, behind a flat panorama that reaches 30 degrees to
    // each side.
    const Case cases[] = {
        {"view behind a 180 degree panorama", 3,
         [](AdjustPrefs& o) {
             o.pano.hfov = 180;
             o.image.hfov = 30;
             o.image.yaw = 120;
         },
         kExtractShowsNothing},
        {"view above a cylinder", 3,
         [](AdjustPrefs& o) {
             o.pano.format = 1;
             o.image.hfov = 30;
             o.image.pitch = 90;
         },
         kExtractShowsNothing},
        {"the old first run: no degrees, a rectilinear panorama", 3,
         [](AdjustPrefs& o) {
             // The defaults replace the prepared options as a whole, so the mode has to be set
             // after them.
             setAdjustDefaults(&o);
             o.mode = 3;
         },
         kExtractShowsNothing},
        {"image behind a rectilinear panorama", 2,
         [](AdjustPrefs& o) {
             o.pano.format = 0;
             o.pano.hfov = 60;
             o.pano.width = 300;
             o.pano.height = 200;
             o.image.yaw = 180;
         },
         kInsertCoversNothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Mode 3 needs a panorama as its source, here one pixel per degree; mode 2 needs an
        // ordinary image.
        TestImage source(c.mode == 3 ? 360 : 120, c.mode == 3 ? 180 : 90, 32);
        fill(source, 200, 100, 50);
        TestImage destination;
        TransformRequest request = requestFor(&source.record, &destination.record);
        AdjustPrefs options = test::panoramaViewOptions(c.mode);
        c.change(options);
        ServiceRecorder services;
        adjust(&request, &options);
        EXPECT_EQ(request.success, 0);
        EXPECT_EQ(destination.record.data, nullptr);
        EXPECT_EQ(services.messages, std::vector<std::string>{c.message});
    }
    // A view that sees only a sliver of the panorama still renders it.
    TestImage pano(360, 180, 32);
    fill(pano, 200, 100, 50);
    TestImage destination;
    TransformRequest request = requestFor(&pano.record, &destination.record);
    AdjustPrefs options = test::panoramaViewOptions(3);
    options.pano.hfov = 180;
    options.image.hfov = 30;
    // A 30 degree view at 104 begins at 89 degrees, so about one degree of it falls inside a
    // panorama that ends at 90. That is enough for the run to succeed.
    options.image.yaw = 104;
    options.image.width = 300;
    options.image.height = 100;
    ServiceRecorder services;
    adjust(&request, &options);
    EXPECT_EQ(request.success, 1);
    EXPECT_TRUE(services.messages.empty());
    freeHandle(destination.record.data);
    // The handle is cleared once freed, so that the record no longer points to released pixels.
    destination.record.data = nullptr;
}

TEST(Adjust, DestinationThatCannotBeHadFailsTheRun) {
    TestImage image(100, 80, 24);
    // Rows of 1.2e9 bytes, 2.4e17 bytes in all: asked for, and refused.
    {
        ServiceRecorder services;
        TestImage destination;
        TransformRequest request = requestFor(&image.record, &destination.record);
        AdjustPrefs options = test::panoramaViewOptions(2);
        // 400000000 pixels of three bytes in 200000000 rows come to 240000000000000000 bytes,
        // which divided by 1024 are the 234375000000000 KB of the first message. The allocation
        // reports that line and the tool the second, so both are expected in this order.
        options.pano.width = 400000000;
        options.pano.height = 200000000;
        adjust(&request, &options);
        EXPECT_EQ(request.success, 0);
        EXPECT_EQ(destination.record.data, nullptr);
        EXPECT_EQ(services.messages,
                  (std::vector<std::string>{"Error allocating 234375000000000 KB of memory",
                                            "Could not allocate 240000000000000000 bytes"}));
    }
    // Rows longer than a record can describe are not even asked for.
    ServiceRecorder services;
    TestImage destination;
    TransformRequest request = requestFor(&image.record, &destination.record);
    AdjustPrefs options = test::panoramaViewOptions(3);
    // One row would take 3000000000 bytes, more than a signed 32-bit field holds. The refusal
    // comes before the allocation, hence the single message, with 2 x 3000000000 bytes in it.
    options.image.width = 1000000000;
    options.image.height = 2;
    adjust(&request, &options);
    EXPECT_EQ(request.success, 0);
    EXPECT_EQ(destination.record.data, nullptr);
    EXPECT_EQ(services.messages, std::vector<std::string>{"Could not allocate 6000000000 bytes"});

    // A stored view size below 1 asks for nothing either.
    ServiceRecorder negative;
    options = test::panoramaViewOptions(3);
    // The size is multiplied out with its sign: -5 x 3 bytes x 4 rows gives the -60 of the
    // message.
    options.image.width = -5;
    options.image.height = 4;
    adjust(&request, &options);
    EXPECT_EQ(request.success, 0);
    EXPECT_EQ(negative.messages, std::vector<std::string>{"Could not allocate -60 bytes"});
}

TEST(Insert, CircularFisheyeIsCutToItsFrame) {
    struct Case {
        int32_t border, frameWidth, frameHeight;
        int32_t width, height;
    };
    // In the first case the result comes from the image and the border, 400 - 2 x 10 by 300 - 10,
    // and the 100 x 100 frame does not show in it. With no border the frame's own size is taken,
    // as in the third.
    const Case cases[] = {
        {10, 100, 100, 380, 290},   // the width loses the border twice, the height once
        {200, 100, 100, 200, 100},  // 200 is not smaller than 400 - 200: once only
        {0, 320, 240, 320, 240},
        {0, 0, -5, 400, 300},  // sizes not above 0 take the source's
    };
    for (const Case& c : cases) {
        TestImage image(400, 300, 32);
        fill(image, 10, 10, 10);
        ServiceRecorder services;
        TestImage destination;
        TransformRequest request = requestFor(&image.record, &destination.record, kNearest);
        AdjustPrefs options = test::panoramaViewOptions(2);
        options.image.format = 2;
        options.image.hfov = 150;
        options.image.correction.cut_frame = 1;
        options.image.correction.frame_border = c.border;
        options.image.correction.frame_width = c.frameWidth;
        options.image.correction.frame_height = c.frameHeight;
        options.pano.width = 60;
        options.pano.height = 30;
        adjust(&request, &options);
        EXPECT_TRUE(services.messages.empty()) << c.border;
        EXPECT_EQ(request.success, 1);
        EXPECT_EQ(options.image.width, c.width) << c.border;
        EXPECT_EQ(options.image.height, c.height) << c.border;
        // While it works on the cut image, adjust has another source in the request; the caller
        // must find its own record there again.
        EXPECT_EQ(request.source, &image.record);  // given back
        EXPECT_EQ(image.record.width, 400);
        EXPECT_EQ(image.record.format, 0);  // the cut image took the geometry
    }

    // A frame larger than the image cannot be cut.
    TestImage image(400, 300, 32);
    ServiceRecorder services;
    TestImage destination;
    TransformRequest request = requestFor(&image.record, &destination.record);
    AdjustPrefs options = test::panoramaViewOptions(2);
    options.image.format = 2;
    options.image.hfov = 150;
    options.image.correction.cut_frame = 1;
    // One column more than the 400 of the image is enough for the refusal.
    options.image.correction.frame_width = 401;
    adjust(&request, &options);
    EXPECT_EQ(request.success, 0);
    // The caller's source has to be back in the request after a failure too, not just after a
    // finished run.
    EXPECT_EQ(request.source, &image.record);
    EXPECT_EQ(destination.record.data, nullptr);
    EXPECT_EQ(services.messages, (std::vector<std::string>{"Image smaller than Rectangle to cut",
                                                           "Error Cropping Image"}));
}

// Buffer files live in the temporary folder, here one of the test's own.
class InsertBuffer : public ::testing::Test {
  protected:
    // The path depends on TMPDIR at the time of the call, so it has to be asked for while the
    // fixture is alive.
    std::string bufferPath(const char* name) const { return tempFileName(name); }

  private:
    // The order of these two members matters. The variable's value is taken from the folder, so
    // the folder is built first; and members are destroyed in reverse, so the variable goes before
    // the folder it names.
    test::TempFolder folder_;
    test::ScopedEnv tmpdir_{"TMPDIR", folder_.root()};
};

TEST_F(InsertBuffer, MissingBufferKeepsTheUnmergedResultAndSavesNothing) {
    TestImage image(40, 30, 32);
    fill(image, 200, 100, 50);
    ServiceRecorder services;
    TestImage destination;
    TransformRequest request = requestFor(&image.record, &destination.record, kNearest);
    AdjustPrefs options = test::panoramaViewOptions(2);
    options.pano.width = 120;
    options.pano.height = 60;
    // The buffer is tried twice, once before the rendering and once for the merge, which is why
    // the reader's line turns up twice below.
    std::strcpy(options.stitch.loadBuffer, "missing");
    std::strcpy(options.stitch.saveBuffer, "out");
    adjust(&request, &options);
    EXPECT_EQ(request.success, 1);
    EXPECT_EQ(destination.record.width, 120);
    EXPECT_EQ(destination.record.height, 60);
    // The reader gives its reason before each of the tool's lines.
    EXPECT_EQ(services.messages,
              (std::vector<std::string>{
                  "Error Opening Image File", "Error loading Buffer; trying without",
                  "Error Opening Image File", "Could not load buffer missing; Keeping Source"}));
    // The run counts as a success, yet the result is not saved: a buffer that was named but could
    // not be read also stops the saving.
    EXPECT_FALSE(test::fileExists(bufferPath("out")));
    // Column 60 and row 30 are the middle of 120 x 60, and 200 is the red the image was filled
    // with.
    EXPECT_EQ(destination.pixel(60, 30)[1], 200);  // the view's centre
    // What callers may tell their user beyond the tool's lines.
    const BufferOutcome& outcome = lastBufferOutcome();
    EXPECT_EQ(outcome.load.path, bufferPath("missing"));
    EXPECT_EQ(outcome.load.reason, "No such file or directory");
    EXPECT_FALSE(outcome.merge.happened());
    EXPECT_FALSE(outcome.save.happened());
}

TEST_F(InsertBuffer, BufferOfAnotherLayoutIsLeftAsideWithoutMessage) {
    TestImage image(40, 30, 32);
    fill(image, 200, 100, 50);
    TestImage old(120, 60, 64);  // 16-bit samples: another layout
    // White and fully opaque in every sample, so that any pixel taken from the old buffer would
    // stand out in the result.
    std::memset(*old.record.data, 0xff, size_t(old.record.dataSize));
    ASSERT_EQ(writeBufferFile(&old.record, "old"), 0);

    // The same insertion without any buffer serves as the reference for the run that sets the
    // buffer aside.
    TestImage alone;
    {
        TransformRequest request = requestFor(&image.record, &alone.record, kNearest);
        AdjustPrefs options = test::panoramaViewOptions(2);
        options.pano.width = 120;
        options.pano.height = 60;
        adjust(&request, &options);
        ASSERT_EQ(request.success, 1);
    }
    ServiceRecorder services;
    TestImage merged;
    TransformRequest request = requestFor(&image.record, &merged.record, kNearest);
    // The panorama's size is left unset here: it has to come from the buffer, even though the
    // buffer's pixels are then not used.
    AdjustPrefs options = test::panoramaViewOptions(2);
    std::strcpy(options.stitch.loadBuffer, "old");
    std::strcpy(options.stitch.saveBuffer, "new");
    adjust(&request, &options);
    EXPECT_TRUE(services.messages.empty());
    ASSERT_EQ(request.success, 1);
    // No message is given for a layout that differs, so this outcome is the one place where a
    // caller learns why nothing was merged.
    EXPECT_EQ(
        lastBufferOutcome().merge.reason,
        "the buffer holds 120 x 60 pixels of 64 bits, the panorama 120 x 60 pixels of 32 bits");
    EXPECT_FALSE(lastBufferOutcome().load.happened());
    EXPECT_EQ(options.pano.width, 120);  // from the buffer's header
    EXPECT_EQ(options.pano.height, 60);
    EXPECT_EQ(options.pano.data, nullptr);  // the buffer's pixels are released
    ASSERT_EQ(merged.record.dataSize, alone.record.dataSize);
    EXPECT_EQ(std::memcmp(*merged.record.data, *alone.record.data, size_t(alone.record.dataSize)),
              0);
    // Unlike a missing buffer, one of another layout does not stop the saving: the new file holds
    // the unmerged 32-bit result. Just the header fields are looked at here.
    ImageRecord saved;
    setImageDefaults(&saved);
    ASSERT_EQ(readBufferFile(&saved, "new", 0), 0);
    EXPECT_EQ(saved.width, 120);
    EXPECT_EQ(saved.bitsPerPixel, 32);
}

TEST_F(InsertBuffer, UnsafeBufferNameIsRefusedAndTheRunGoesOn) {
    TestImage image(40, 30, 32);
    fill(image, 200, 100, 50);
    ServiceRecorder services;
    TestImage destination;
    TransformRequest request = requestFor(&image.record, &destination.record, kNearest);
    AdjustPrefs options = test::panoramaViewOptions(2);
    options.pano.width = 120;
    options.pano.height = 60;
    // The name would lead out of the temporary folder. It is refused before a path is made from
    // it, so the outcome has an empty path and a reason.
    std::strcpy(options.stitch.saveBuffer, "../escape");
    adjust(&request, &options);
    // A buffer that cannot be saved does not undo the rendering; the caller still gets its
    // panorama.
    EXPECT_EQ(request.success, 1);
    ASSERT_EQ(services.messages.size(), 2u);
    EXPECT_EQ(services.messages[1], "Could not save to Buffer. Most likely your disk is full");
    EXPECT_EQ(lastBufferOutcome().save.path, "");
    EXPECT_EQ(lastBufferOutcome().save.reason, "a plain file name is needed");
}

// Extracting a view and inserting it back gives the panorama where the view
// covers it.
TEST_F(InsertBuffer, ExtractThenInsertReproducesThePanorama) {
    TestImage pano(720, 360, 32);
    paintPanorama(pano);
    AdjustPrefs view = test::panoramaViewOptions(3);
    view.image.width = 240;
    view.image.height = 180;
    // At two pixels per degree, yaw 20 lands at column 360 + 40 - 0.5 = 399.5 and pitch 10 at row
    // 160 - 0.5 = 159.5. Both fall between pixels, which is why the check below uses the mean of
    // four.
    view.image.yaw = 20;
    view.image.pitch = 10;
    view.image.roll = 5;

    TestImage extracted;
    TransformRequest request = requestFor(&pano.record, &extracted.record);
    ServiceRecorder services;
    adjust(&request, &view);
    ASSERT_EQ(request.success, 1);

    // The view looks at longitude 20, latitude 10: its four middle pixels
    // against the panorama's four around (399.5, 159.5).
    for (int c = 1; c < 4; ++c) {
        // The view's centre lies between its four middle pixels, and the roll turns about that
        // point, so the two means can be compared without regard to the roll.
        auto mean = [c](const uint8_t* a, const uint8_t* b, const uint8_t* d, const uint8_t* e) {
            return (a[c] + b[c] + d[c] + e[c]) / 4.0;
        };
        EXPECT_NEAR(mean(extracted.pixel(119, 89), extracted.pixel(120, 89),
                         extracted.pixel(119, 90), extracted.pixel(120, 90)),
                    mean(pano.pixel(399, 159), pano.pixel(400, 159), pano.pixel(399, 160),
                         pano.pixel(400, 160)),
                    2.0);
    }

    // Starting from the options of the extraction keeps yaw, pitch, roll and field of view the
    // same, so the image goes back to where it was taken.
    AdjustPrefs back = view;
    back.mode = 2;
    back.pano.width = 720;
    back.pano.height = 360;
    TestImage inserted;
    request = requestFor(&extracted.record, &inserted.record);
    adjust(&request, &back);
    ASSERT_EQ(request.success, 1);
    EXPECT_TRUE(services.messages.empty());

    // Mean absolute difference on covered pixels; for scale, the same measure
    // between the panorama and itself shifted by two columns.
    double difference = 0, shifted = 0;
    int64_t covered = 0;
    for (int32_t y = 0; y < 360; ++y)
        for (int32_t x = 0; x < 720; ++x) {
            const uint8_t* q = inserted.pixel(x, y);
            // Pixels the view did not reach, or reached in part, are left out, since they would
            // measure coverage and not colour.
            if (q[0] != 255) continue;
            const uint8_t* p = pano.pixel(x, y);
            // The remainder carries the last two columns over to the first. The shifted sum shows
            // that the pattern is fine enough for the test to notice an image put back two columns
            // off.
            const uint8_t* s = pano.pixel((x + 2) % 720, y);
            ++covered;
            for (int c = 1; c < 4; ++c) {
                difference += std::abs(q[c] - p[c]);
                shifted += std::abs(s[c] - p[c]);
            }
        }
    ASSERT_GT(covered, 9000);  // 60 x 46 degrees at 2 pixels per degree: about 11000
    EXPECT_LT(difference / (3.0 * covered), 0.5);
    EXPECT_GT(shifted / (3.0 * covered), 2.0);
}

// Three overlapping views of their own colours, inserted one after another
// through a buffer with blending.
TEST_F(InsertBuffer, ChainOfThreeBlendsWithFeatheredSeams) {
    // Each view has one channel to itself, so that channel i + 1 of a result tells how much of
    // view i is in it.
    const uint8_t colours[3][3] = {{200, 0, 0}, {0, 200, 0}, {0, 0, 200}};
    // Steps of 40 degrees between views 60 degrees wide leave neighbours an overlap of 20, and the
    // first and last none.
    const double yaws[3] = {-40, 0, 40};
    constexpr int32_t kW = 720, kH = 360;

    // Inserts one view. Empty names mean no buffer to read and none to write.
    auto insertView = [&](int i, const char* load, const char* save, TestImage* out) {
        TestImage image(120, 90, 32);
        fill(image, colours[i][0], colours[i][1], colours[i][2]);
        AdjustPrefs options = test::panoramaViewOptions(2);
        options.image.yaw = yaws[i];
        options.pano.width = kW;
        options.pano.height = kH;
        options.stitch.feather = 6;
        std::strcpy(options.stitch.loadBuffer, load);
        std::strcpy(options.stitch.saveBuffer, save);
        TransformRequest request = requestFor(&image.record, &out->record, 5);
        adjust(&request, &options);
        return request.success;
    };

    ServiceRecorder services;
    TestImage single[3];
    // The views on their own give the reference for coverage and for the colours outside the
    // overlaps.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(insertView(i, "", "", &single[i]), 1);
    TestImage chain[3];
    ASSERT_EQ(insertView(0, "", "chain", &chain[0]), 1);
    // One name serves for loading and saving: each run reads the panorama built so far and then
    // replaces it with its own result, so the three calls must stay in this order.
    ASSERT_EQ(insertView(1, "chain", "chain", &chain[1]), 1);
    ASSERT_EQ(insertView(2, "chain", "chain", &chain[2]), 1);
    EXPECT_TRUE(services.messages.empty());
    const TestImage& result = chain[2];

    int64_t seam = 0, overlap = 0;
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) {
            const uint8_t* q = result.pixel(x, y);
            // any counts the views that touch the pixel, full those that cover it wholly; first
            // and last are the lowest and highest of the latter. Where full is 2 they are the two
            // views that overlap.
            int any = 0, full = 0, last = -1, first = -1;
            for (int i = 0; i < 3; ++i) {
                const uint8_t a = single[i].pixel(x, y)[0];
                any += a != 0;
                if (a == 255) {
                    if (first < 0) first = i;
                    last = i;
                    ++full;
                }
            }
            ASSERT_EQ(q[0], any ? 255 : 0) << x << "," << y;  // the union, opaque
            const bool clean = full == any;                   // no partly covered edge pixel here
            if (full == 1 && clean) {
                for (int c = 1; c < 4; ++c)
                    ASSERT_EQ(q[c], single[first].pixel(x, y)[c]) << x << "," << y;
            } else if (full == 2 && clean) {
                ++overlap;
                const uint8_t* a = single[first].pixel(x, y);
                const uint8_t* b = single[last].pixel(x, y);
                for (int c = 1; c < 4; ++c) {
                    ASSERT_GE(q[c], std::min(a[c], b[c])) << x << "," << y;
                    ASSERT_LE(q[c], std::max(a[c], b[c])) << x << "," << y;
                }
                // The two colours are mixed with weights that add up to 1, so the channels
                // together keep the 200 of either view; the margin of 1 allows for rounding.
                const int sum = q[1] + q[2] + q[3];
                EXPECT_NEAR(sum, 200, 1) << x << "," << y;
                // A pixel counts as seam when neither view shows its full 200 there, that is, when
                // both have a part in it.
                if (q[first + 1] != 200 && q[last + 1] != 200) ++seam;
            }
        }
    // Two overlaps of 20 degrees (40 columns) over some 90 rows each, with a
    // seam about as wide as the feather (6 columns) in each.
    EXPECT_GT(overlap, 2 * 35 * 80);
    // Two seams of 6 columns over some 90 rows make about 1080 pixels, between the bounds of 640
    // and 1800. A hard edge would fall below them, and blending over the whole overlap would
    // exceed them.
    EXPECT_GT(seam, 2 * 80 * 4);
    EXPECT_LT(seam, 2 * 100 * 9);
}

// A view darkened to half, inserted next to the panorama built so far with
// colour correction of the image, comes back near its true colours.
TEST_F(InsertBuffer, ColourCorrectionMatchesTheImageToTheBuffer) {
    TestImage pano(720, 360, 32);
    paintPanorama(pano);
    // Both views come from the same panorama, so the true colour of every pixel they cover is
    // known.
    auto extract = [&](double yaw, TestImage* out) {
        AdjustPrefs options = test::panoramaViewOptions(3);
        options.image.width = 240;
        options.image.height = 180;
        options.image.yaw = yaw;
        TransformRequest request = requestFor(&pano.record, &out->record);
        adjust(&request, &options);
        return request.success;
    };
    // Builds each insertion from fresh options, so that the colour setting and the buffer names of
    // one call do not reach the next.
    auto insert = [&](ImageRecord* image, double yaw, int32_t colour, const char* load,
                      const char* save, TestImage* out) {
        AdjustPrefs options = test::panoramaViewOptions(2);
        options.image.yaw = yaw;
        options.pano.width = 720;
        options.pano.height = 360;
        options.stitch.colourCorrect = colour;
        std::strcpy(options.stitch.loadBuffer, load);
        std::strcpy(options.stitch.saveBuffer, save);
        TransformRequest request = requestFor(image, &out->record);
        adjust(&request, &options);
        return request.success;
    };
    ServiceRecorder services;
    TestImage left, right;
    ASSERT_EQ(extract(-15, &left), 1);
    ASSERT_EQ(extract(15, &right), 1);
    for (int32_t y = 0; y < 180; ++y)
        for (int32_t x = 0; x < 240; ++x) {
            uint8_t* p = *right.record.data + int64_t(y) * right.record.bytesPerLine + 4 * x;
            // Starts at channel 1: alpha stays as it was, so the view is darker but still covers
            // the same pixels.
            for (int c = 1; c < 4; ++c) p[c] = uint8_t(p[c] / 2);
        }
    TestImage first;
    // This run writes the buffer both runs of the loop read. They save nothing themselves, so the
    // second starts from the same panorama as the first.
    ASSERT_EQ(insert(&left.record, -15, 0, "", "first", &first), 1);

    double error[2] = {0, 0};
    int64_t count = 0;
    // The value is both the colour setting and the index of its error: 0 leaves the image as it
    // is, 1 corrects it.
    for (int32_t colour : {0, 1}) {
        TestImage merged;
        ASSERT_EQ(insert(&right.record, 15, colour, "first", "", &merged), 1);
        count = 0;
        // Longitudes 18 to 43 are covered by the right view only.
        for (int32_t y = 150; y < 210; ++y)
            for (int32_t x = 396; x < 446; ++x) {
                if (merged.pixel(x, y)[0] != 255) continue;
                ++count;
                for (int c = 1; c < 4; ++c)
                    error[colour] += std::abs(merged.pixel(x, y)[c] - pano.pixel(x, y)[c]);
            }
        error[colour] /= 3.0 * double(count);
    }
    EXPECT_TRUE(services.messages.empty());
    // All 3000 pixels of the area must be opaque; otherwise the errors would be means over fewer
    // pixels than intended.
    ASSERT_EQ(count, 60 * 50);
    EXPECT_GT(error[0], 40.0);  // about half of 128, uncorrected
    EXPECT_LT(error[1], 2.0);
}

TEST_F(InsertBuffer, ExtractSavesTheSourcePanorama) {
    TestImage pano(72, 36, 32);
    paintPanorama(pano);
    TestImage view;
    TransformRequest request = requestFor(&pano.record, &view.record, kNearest);
    AdjustPrefs options = test::panoramaViewOptions(3);
    options.image.width = 16;
    options.image.height = 12;
    // In this mode the buffer receives the panorama the view is taken from, not the view, as the
    // byte comparison below shows.
    std::strcpy(options.stitch.saveBuffer, "pano");
    ServiceRecorder services;
    adjust(&request, &options);
    EXPECT_EQ(request.success, 1);
    EXPECT_TRUE(services.messages.empty());
    ImageRecord saved;
    setImageDefaults(&saved);
    // The pixels are wanted this time, not just the header, so they have to be freed after the
    // comparison.
    ASSERT_EQ(readBufferFile(&saved, "pano", 1), 0);
    ASSERT_EQ(saved.dataSize, pano.record.dataSize);
    EXPECT_EQ(std::memcmp(*saved.data, *pano.record.data, size_t(saved.dataSize)), 0);
    freeHandle(saved.data);

    // A buffer that cannot be written is reported and the view still made.
    std::strcpy(options.stitch.saveBuffer, "a/b");
    TestImage again;
    request = requestFor(&pano.record, &again.record, kNearest);
    ServiceRecorder refused;
    adjust(&request, &options);
    EXPECT_EQ(request.success, 1);
    // Fatal, because back() on an empty vector is undefined. The last message is the one compared,
    // as the tool's line comes after whatever the writer reports.
    ASSERT_FALSE(refused.messages.empty());
    EXPECT_EQ(refused.messages.back(),
              "Could not save Buffer Image. Most likely your disk is full");
}

}  // namespace
}  // namespace kv
