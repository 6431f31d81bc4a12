/*
 * Checks runs that take their settings from a script: insert and extract through adjust(), reading
 * a script with scriptOptions(), and collecting control points from markers painted into images.
 * The fixture holds one script file, which optionsFor() replaces together with giving fresh
 * options. State passes between successive runs outside the options: a run marks the line it used,
 * a saved buffer is merged by the next line, and half-finished point lines wait for the second
 * image. The calls within those tests therefore depend on their order.
 */
#include "kvfilters/assembly/script_runs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kvfilters/assembly/adjust.h"
#include "support/service_capture.h"
#include "support/test_env.h"
#include "support/test_image.h"

namespace kv {
namespace {

using test::ServiceRecorder;
using test::TestImage;

constexpr int32_t kNearest = 6;

class ScriptRuns : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(folder_.root().empty()); }

    AdjustPrefs optionsFor(int32_t mode, const std::string& script) {
        test::writeFile(path_, script);
        AdjustPrefs options;
        setAdjustDefaults(&options);
        // 2 | 8 inserts and 3 | 8 extracts as the script says; 0 collects points.
        options.mode = mode;
        std::strcpy(options.scriptFile, path_.c_str());
        return options;
    }
    std::string text() const { return test::readFile(path_); }

    // The order of these members matters: the other two are initialised from folder_, and on
    // destruction the environment is restored before the folder goes.
    test::TempFolder folder_;
    test::ScopedEnv tmpdir_{"TMPDIR", folder_.root().c_str()};
    std::string path_ = folder_.path("script.txt");
};

// An opaque grey image.
void paint(TestImage& image) {
    for (int32_t y = 0; y < image.record.height; ++y)
        for (int32_t x = 0; x < image.record.width; ++x) {
            uint8_t* p = image.pixel(x, y);
            p[0] = 255;
            p[1] = uint8_t(40 + x % 100);
            p[2] = uint8_t(60 + y % 100);
            p[3] = 90;
        }
}

TEST_F(ScriptRuns, ScriptOptionsFillTheRunAndWithTheCallersOptionsAlsoThem) {
    for (uint32_t runMode : {1u, 3u}) {
        AdjustPrefs options =
            optionsFor(2 | 8, "p f1 w300 h100 v120\nm i5 g2 f1\no f0 v40 y7 s1 +in -out\n");
        // A value the script doesn't have. After run mode 3 it must be the script's 300, since
        // that mode fills the caller's options too; after mode 1 it must still be 11.
        options.pano.width = 11;
        TransformRequest request{};
        request.mode = runMode;
        request.interpolator = 0;
        request.gamma = 1.0;
        AdjustPrefs working;
        ASSERT_EQ(scriptOptions(&request, &options, &working), 0);
        EXPECT_EQ(working.image.yaw, 7.0);
        EXPECT_EQ(working.image.hfov, 40.0);
        EXPECT_EQ(working.pano.width, 300);
        EXPECT_EQ(working.pano.format, 1);
        EXPECT_STREQ(working.stitch.loadBuffer, "in");
        EXPECT_EQ(working.stitch.blendMode, 1);
        EXPECT_EQ(request.interpolator, 5);
        EXPECT_EQ(request.gamma, 2.0);
        EXPECT_EQ(request.fastTransform, 6);
        EXPECT_EQ(options.mode, 2 | 8);
        EXPECT_EQ(options.pano.width, runMode == 3 ? 300 : 11) << runMode;
        EXPECT_STREQ(options.stitch.saveBuffer, runMode == 3 ? "out" : "") << runMode;
        EXPECT_EQ(options.image.yaw, 0.0) << "the view stays the caller's";
    }
    // Without an "m" line the request gets the defaults.
    AdjustPrefs options = optionsFor(3 | 8, "o f0 v40\n");
    TransformRequest request{};
    // Odd starting values, so that the defaults 2, 1.0 and 0 can't be there by chance.
    request.interpolator = 9;
    request.gamma = 3.0;
    request.fastTransform = 40;
    AdjustPrefs working;
    ASSERT_EQ(scriptOptions(&request, &options, &working), 0);
    EXPECT_EQ(request.interpolator, 2);
    EXPECT_EQ(request.gamma, 1.0);
    EXPECT_EQ(request.fastTransform, 0);
}

TEST_F(ScriptRuns, InsertAndExtractFromTheScriptsNextLine) {
    AdjustPrefs options =
        optionsFor(2 | 8, "p f2 w360 h180 v360\no f0 v60 y-30 -chain\no f0 v60 y30 +chain\n");
    TestImage view(60, 40, 32);
    paint(view);
    ServiceRecorder services;
    TestImage first;
    TransformRequest request = test::toolRequest(&view.record, &first.record, kNearest, 3, 16);
    adjust(&request, &options);
    ASSERT_EQ(request.success, 1) << (services.messages.empty() ? "" : services.messages[0]);
    EXPECT_EQ(first.record.width, 360);
    EXPECT_EQ(first.record.height, 180);
    // The used line now starts with an exclamation mark, so the next run with the same options
    // takes the line after it. The minus sign saves the buffer "chain" and the plus sign loads it.
    EXPECT_EQ(text(), "p f2 w360 h180 v360\n! f0 v60 y-30 -chain\no f0 v60 y30 +chain\n");
    // Yaw -30 puts the view left of the centre: column 150 is covered, 210 not.
    EXPECT_EQ(first.sample(150, 90, 0), 255);
    // One column is one degree here and the centre is at 179.5, so the 60-degree view at yaw -30
    // covers about columns 120 to 179, and the one at yaw 30 about 180 to 239.
    EXPECT_EQ(first.sample(210, 90, 0), 0);

    // The second line merges with the buffer the first saved.
    TestImage second;
    request = test::toolRequest(&view.record, &second.record, kNearest, 3, 16);
    adjust(&request, &options);
    ASSERT_EQ(request.success, 1) << (services.messages.empty() ? "" : services.messages[0]);
    EXPECT_EQ(second.sample(150, 90, 0), 255);
    EXPECT_EQ(second.sample(210, 90, 0), 255);
    EXPECT_TRUE(services.messages.empty());

    // Extract takes the view's size from its line, the default where it has none.
    options = optionsFor(3 | 8, "p f2 v360\no f0 v60 w64 h32\n");
    TestImage out;
    request = test::toolRequest(&second.record, &out.record, kNearest, 3, 17);
    adjust(&request, &options);
    ASSERT_EQ(request.success, 1);
    EXPECT_EQ(out.record.width, 64);
    EXPECT_EQ(out.record.height, 32);
}

TEST_F(ScriptRuns, MorphTrianglesAreReleasedHoweverTheRunEnds) {
    // An extract of a morphing line, and an insert that stops before its
    // geometry: the lists the script gave go (a leak shows under the
    // sanitizers).
    for (int32_t mode : {3 | 8, 2 | 8}) {
        AdjustPrefs options =
            optionsFor(mode, "p f2 w100 h50 v360\no f2 v180 m5000 o\nC n0 N0 x10 y10 X12 Y12\n");
        TestImage source(40, 20, 32);
        paint(source);
        TestImage destination;
        ServiceRecorder services;
        TransformRequest request =
            test::toolRequest(&source.record, &destination.record, kNearest, 3, 16);
        adjust(&request, &options);
        if (mode == (2 | 8)) {
            EXPECT_EQ(request.success, 0);
            EXPECT_EQ(services.messages, std::vector<std::string>{"Error Cropping Image"});
        }
        // Run mode 3 also fills the caller's options, so a pointer left here would refer to
        // released memory.
        EXPECT_EQ(options.morphStart, nullptr);
    }
}

TEST_F(ScriptRuns, AScriptThatGivesNothingEndsTheRun) {
    AdjustPrefs options = optionsFor(2 | 8, "p w100\n");
    TestImage view(10, 10, 32);
    TestImage destination;
    ServiceRecorder services;
    TransformRequest request =
        test::toolRequest(&view.record, &destination.record, kNearest, 3, 16);
    // Differs from the default of 2, so the check below shows that a script that fails leaves the
    // interpolator as it was.
    request.interpolator = 4;
    adjust(&request, &options);
    EXPECT_EQ(request.success, 0);
    EXPECT_EQ(destination.record.data, nullptr);
    EXPECT_EQ(request.interpolator, 4);
    EXPECT_EQ(services.messages,
              (std::vector<std::string>{
                  "Syntax error in scriptfile (readAdjust). It contains no 'o' line",
                  "Error processing script file"}));
}

// A marker with its green pixel at (x, y) and k red pixels after its kind.
void drawMarker(TestImage& image, int32_t x, int32_t y, bool point, int32_t k) {
    // From x - 1 to x + 2 come black, green, red and blue, the part all markers share. Cyan at x +
    // 3 makes it a point, yellow the reference marker of the image. In the test below the red
    // pixels that follow stand for the image number behind yellow and the point's number behind
    // cyan.
    const uint8_t colours[][3] = {{0, 0, 0}, {0, 255, 0}, {255, 0, 0}, {0, 0, 255}};
    auto put = [&](int32_t at, const uint8_t* c) { std::memcpy(image.pixel(at, y) + 1, c, 3); };
    for (int i = 0; i < 4; ++i) put(x - 1 + i, colours[i]);
    const uint8_t cyan[3] = {0, 255, 255}, yellow[3] = {255, 255, 0};
    put(x + 3, point ? cyan : yellow);
    for (int32_t i = 0; i < k; ++i) put(x + 4 + i, colours[2]);
}

TEST_F(ScriptRuns, CollectingTwoImagesWritesCompletePoints) {
    const std::string script = "p f2 w400\ni w100 h80 f0 v50\ni w100 h80 f0 v50 y20\n";
    // The line with the star and what follows it are dropped when the new points are added, as the
    // expected text below shows.
    AdjustPrefs options = optionsFor(0, script + "*\n# report\n");
    TestImage first(100, 80, 32);
    drawMarker(first, 5, 2, false, 0);
    // Positions are taken relative to the yellow marker at (5, 2), with 8 and 16 added: this point
    // gives x = 40 - 5 + 8 = 43 and y = 10 - 2 + 16 = 24.
    drawMarker(first, 40, 10, true, 0);
    drawMarker(first, 20, 30, true, 1);
    const std::vector<unsigned char> before = first.copy();
    TestImage nothing;
    TransformRequest request = test::toolRequest(&first.record, &nothing.record, kNearest, 3, 3);
    ServiceRecorder services;
    adjust(&request, &options);
    EXPECT_EQ(request.success, 0);
    EXPECT_EQ(first.copy(), before);
    EXPECT_EQ(nothing.record.data, nullptr);
    // N-1 with zero X and Y marks a line still waiting for its second image.
    EXPECT_EQ(text(), script +
                          "c n0 N-1 x43.000000 y24.000000 X0.000000 Y0.000000\n"
                          "c n0 N-1 x23.000000 y44.000000 X0.000000 Y0.000000\n");

    TestImage second(100, 80, 32);
    drawMarker(second, 5, 2, false, 1);
    // Completes the second line, whose marker in the first image also has one red pixel: X is 60 -
    // 5 + 8 = 63 and Y is 20 - 2 + 16 = 34.
    drawMarker(second, 60, 20, true, 1);
    drawMarker(second, 70, 12, true, 0);
    request = test::toolRequest(&second.record, &nothing.record, kNearest, 3, 3);
    CollectResult result{};
    ASSERT_EQ(collectPointsInto(options.scriptFile, &second.record, &result), kCollectDone);
    EXPECT_EQ(result.points, 2);
    EXPECT_EQ(result.pending, 2);
    EXPECT_EQ(result.imageNumber, 1);
    EXPECT_EQ(result.lines, 2);
    EXPECT_EQ(text(), script +
                          "c n0 N1 x43.000000 y24.000000 X73.000000 Y26.000000\n"
                          "c n0 N1 x23.000000 y44.000000 X63.000000 Y34.000000\n");
    EXPECT_TRUE(services.messages.empty());
}

TEST_F(ScriptRuns, CollectingWithoutAScript) {
    AdjustPrefs options;
    setAdjustDefaults(&options);
    options.mode = 0;
    const std::string missing = folder_.path("none.txt");
    std::strcpy(options.scriptFile, missing.c_str());
    TestImage image(10, 10, 24);
    TestImage nothing;
    TransformRequest request = test::toolRequest(&image.record, &nothing.record, kNearest, 3, 3);
    request.success = 1;
    ServiceRecorder services;
    adjust(&request, &options);
    EXPECT_EQ(request.success, 0);
    EXPECT_EQ(services.messages, std::vector<std::string>{"Error Opening Scriptfile: " + missing});
    // The failed run must not leave a new file at the path it was given.
    EXPECT_FALSE(test::fileExists(missing));
}

}  // namespace
}  // namespace kv
