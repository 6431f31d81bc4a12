// Insert and extract geometry: the field-of-view checks, the passes per
// channel seen through the engine's progress captions, and small renders that
// show where an image lands in a panorama and what a view sees of one.
#include "kvfilters/assembly/insert_extract_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "kvfilters/assembly/adjust.h"
#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/transform_request.h"
#include "support/adjust_options.h"
#include "support/service_capture.h"
#include "support/test_env.h"
#include "support/test_image.h"

namespace kv {
namespace {

using test::ServiceRecorder;
using test::TestImage;

struct Options {
    AdjustPrefs record;
    Options(int32_t mode, int32_t imageFormat, int32_t width, int32_t height, double hfov) {
        std::memset(&record, 0, sizeof record);
        setAdjustDefaults(&record);
        record.mode = mode;
        record.image.format = imageFormat;
        record.image.width = width;
        record.image.height = height;
        record.image.hfov = hfov;
        record.pano.format = 4;
        record.pano.width = 360;
        record.pano.height = 180;
        record.pano.hfov = 360.0;
    }
};

// ---------------------------------------------------------------------------
// Field-of-view checks.

const char* const kRectPano =
    "Rectilinear Panorama can not have 180 or more degrees field of view.";
const char* const kRectImage = "Rectilinear Image can not have 180 or more degrees field of view.";
const char* const kFisheye = "Fisheye lens processing limited to fov <= 179";

TEST(InsertExtractGeometry, CheckGeometry) {
    struct Case {
        const char* name;
        int32_t mode, panoFormat;
        double panoFov;
        int32_t imageFormat, width, height;
        double imageFov;
        int32_t result;
        const char* message;  // null = none
    };
    // clang-format off
    const Case cases[] = {
        {"rectilinear panorama of 180",        2, 0, 180.0, 4, 100, 100, 90.0, -1, kRectPano},
        {"rectilinear panorama of 179.9",      2, 0, 179.9, 4, 100, 100, 90.0,  0, nullptr},
        {"rectilinear image of 180",           2, 4, 360.0, 0, 100, 100, 180.0, -1, kRectImage},
        {"rectilinear image of 179.9",         2, 4, 360.0, 0, 100, 100, 179.9, 0, nullptr},
        {"both rectilinear: panorama first",   2, 0, 200.0, 0, 100, 100, 200.0, -1, kRectPano},
        {"circular fisheye 185, square",       2, 4, 360.0, 2, 1000, 1000, 185.0, -1, kFisheye},
        {"full-frame fisheye 185, square",     2, 4, 360.0, 3, 1000, 1000, 185.0, -1, kFisheye},
        {"circular fisheye 185, 1000 x 600",   2, 4, 360.0, 2, 1000, 600, 185.0, 0, nullptr},
        {"fisheye 179, square",                2, 4, 360.0, 2, 1000, 1000, 179.0, 0, nullptr},
        {"fisheye 185 square, extract",        3, 4, 360.0, 2, 1000, 1000, 185.0, 0, nullptr},
        {"fisheye 185 square, insert from script", 2 | 8, 4, 360.0, 3, 1000, 1000, 185.0, -1, kFisheye},
        {"equisolid 185 square",               2, 4, 360.0, 21, 1000, 1000, 185.0, 0, nullptr},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options options(c.mode, c.imageFormat, c.width, c.height, c.imageFov);
        options.record.pano.format = c.panoFormat;
        options.record.pano.hfov = c.panoFov;
        ServiceRecorder captured;
        EXPECT_EQ(checkGeometry(&options.record), c.result);
        if (c.message) {
            EXPECT_EQ(captured.messages, std::vector<std::string>{c.message});
        } else {
            EXPECT_TRUE(captured.messages.empty());
        }
        // The command line's wide fisheyes: only the fisheye limit goes.
        captured.messages.clear();
        const bool fisheyeOnly = c.message == kFisheye;
        EXPECT_EQ(checkGeometry(&options.record, true), fisheyeOnly ? 0 : c.result);
        if (fisheyeOnly) {
            EXPECT_TRUE(captured.messages.empty());
        }
    }
}

// The request flag lets an insert take a fisheye beyond 179 degrees; without
// it (the plug-in entry points) the run is refused.
TEST(InsertExtractGeometry, WideFisheyeFlagLiftsTheLimitOfARun) {
    for (const bool wide : {false, true}) {
        TestImage image(200, 200, 32), pano;
        TransformRequest request = test::toolRequest(&image.record, &pano.record, 6, 3, 3);
        request.mode |= wide ? kModeWideFisheye : 0;
        AdjustPrefs options = test::panoramaViewOptions(kAdjustInsert);
        options.image.format = 2;
        options.image.hfov = 220;
        options.pano.width = 360;
        options.pano.height = 180;
        ServiceRecorder captured;
        adjust(&request, &options);
        EXPECT_EQ(request.success, wide ? 1 : 0);
        EXPECT_EQ(captured.messages,
                  wide ? std::vector<std::string>{} : std::vector<std::string>{kFisheye});
        freeHandle(pano.record.data);
        pano.record.data = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Runs through the engine. An equirectangular image 40 x 40 of 40 degrees in
// the equirectangular panorama 360 x 180: both have a sphere radius of
// 180/pi pixels, so the image's scale is 1 and, at yaw 0, image column i
// meets panorama column i + 160 less the channel's horizontal shift.

class InsertExtractRun : public test::InTempFolder {};

struct Render {
    TestImage source;
    TestImage destination;
    TransformRequest request{};

    Render(int32_t sw, int32_t sh, int32_t dw, int32_t dh)
        : source(sw, sh, 24), destination(dw, dh, 24) {
        // Nearest neighbour (6), with progress.
        request = test::toolRequest(&source.record, &destination.record, 6, kModeShowProgress, 0);
    }
};

// A white column at image column 20 on black.
void drawLine(TestImage& image) {
    for (int r = 0; r < image.record.height; ++r) std::memset(image.pixel(20, r), 255, 3);
}

TEST_F(InsertExtractRun, PerChannelInsertRunsThreePasses) {
    Render render(40, 40, 360, 180);
    drawLine(render.source);
    Options options(2, 4, 40, 40, 40.0);
    CorrectPrefs& k = options.record.image.correction;
    k.horizontal = 1;
    k.horizontal_params[0] = 0.0;
    k.horizontal_params[1] = 4.0;
    k.horizontal_params[2] = 8.0;

    ServiceRecorder captured;
    insertGeometry(&render.request, &options.record, 3);
    EXPECT_EQ(render.request.success, 1);
    EXPECT_TRUE(captured.messages.empty());
    EXPECT_EQ(captured.texts(0),
              (std::vector<std::string>{"Red Channel 2.9.15 ", "Green Channel 2.9.15 ",
                                        "Blue Channel 2.9.15 "}));
    // Each channel's line lands where its own shift puts it.
    const struct {
        int32_t column;
        unsigned char red, green, blue;
    } expected[] = {{180, 255, 0, 0}, {176, 0, 255, 0}, {172, 0, 0, 255}, {178, 0, 0, 0}};
    for (const auto& e : expected) {
        const unsigned char* p = render.destination.pixel(e.column, 90);
        EXPECT_EQ(p[0], e.red) << e.column;
        EXPECT_EQ(p[1], e.green) << e.column;
        EXPECT_EQ(p[2], e.blue) << e.column;
    }
}

TEST_F(InsertExtractRun, EqualChannelsInsertInOnePass) {
    Render render(40, 40, 360, 180);
    drawLine(render.source);
    Options options(2, 4, 40, 40, 40.0);
    options.record.image.yaw = 90.0;  // 90 degrees to the right: 90 columns
    CorrectPrefs& k = options.record.image.correction;
    k.radial = 1;  // the same coefficients for every channel
    k.horizontal = 1;
    for (double& h : k.horizontal_params) h = 2.0;

    ServiceRecorder captured;
    insertGeometry(&render.request, &options.record, 3);
    EXPECT_EQ(render.request.success, 1);
    EXPECT_EQ(captured.texts(0), std::vector<std::string>{"Converting Image #3"});
    const unsigned char* line = render.destination.pixel(268, 90);
    EXPECT_EQ(line[0], 255);
    EXPECT_EQ(line[1], 255);
    EXPECT_EQ(line[2], 255);
    // Outside the image's 40 columns the panorama stays clear.
    EXPECT_EQ(render.destination.pixel(180, 90)[0], 0);
    EXPECT_EQ(render.destination.pixel(300, 90)[0], 0);
}

TEST_F(InsertExtractRun, RefusedGeometryRunsNothing) {
    Render render(40, 40, 360, 180);
    render.destination.fill(0x5A);
    Options options(2, 3, 1000, 1000, 185.0);

    ServiceRecorder captured;
    insertGeometry(&render.request, &options.record, 1);
    EXPECT_EQ(render.request.success, 0);
    EXPECT_EQ(captured.messages, std::vector<std::string>{kFisheye});
    EXPECT_TRUE(captured.progress.empty());
    EXPECT_EQ(render.destination.pixel(0, 0)[0], 0x5A);
}

TEST_F(InsertExtractRun, CancelledPassSkipsTheLaterPasses) {
    Render render(40, 40, 360, 180);
    Options options(2, 4, 40, 40, 40.0);
    CorrectPrefs& k = options.record.image.correction;
    k.vertical = 1;
    k.vertical_params[2] = 1.0;

    ServiceRecorder captured([](int32_t command, const char*) { return command == 1 ? 0 : 1; });
    insertGeometry(&render.request, &options.record, 1);
    EXPECT_EQ(render.request.success, 0);
    EXPECT_EQ(captured.texts(0), std::vector<std::string>{"Red Channel 2.9.15 "});
}

// A panorama whose right half is red and left half blue, seen by a
// rectilinear view 20 x 20 of 40 degrees.
TEST_F(InsertExtractRun, ExtractLooksWhereTheViewPoints) {
    struct Case {
        double yaw;
        unsigned char red, blue;
    };
    for (const Case& c : {Case{90.0, 255, 0}, Case{-90.0, 0, 255}}) {
        SCOPED_TRACE(c.yaw);
        Render render(360, 180, 20, 20);
        for (int r = 0; r < 180; ++r) {
            for (int col = 0; col < 360; ++col) {
                unsigned char* p = render.source.pixel(col, r);
                p[col < 180 ? 2 : 0] = 255;
            }
        }
        Options options(3, 0, 20, 20, 40.0);
        options.record.image.yaw = c.yaw;

        ServiceRecorder captured;
        extractGeometry(&render.request, &options.record);
        EXPECT_EQ(render.request.success, 1);
        EXPECT_EQ(captured.texts(0), std::vector<std::string>{"Converting Image #1"});
        for (int32_t col : {0, 10, 19}) {
            const unsigned char* p = render.destination.pixel(col, 10);
            EXPECT_EQ(p[0], c.red) << col;
            EXPECT_EQ(p[1], 0) << col;
            EXPECT_EQ(p[2], c.blue) << col;
        }
    }
}

TEST_F(InsertExtractRun, PerChannelExtractRunsThreePasses) {
    Render render(360, 180, 20, 20);
    Options options(3, 0, 20, 20, 40.0);
    CorrectPrefs& k = options.record.image.correction;
    k.radial = 1;
    k.radial_params[1][3] = 0.01;

    ServiceRecorder captured;
    extractGeometry(&render.request, &options.record);
    EXPECT_EQ(render.request.success, 1);
    EXPECT_EQ(captured.texts(0),
              (std::vector<std::string>{"Red Channel 2.9.15 ", "Green Channel 2.9.15 ",
                                        "Blue Channel 2.9.15 "}));
}

// ---------------------------------------------------------------------------
// Rendered projections. A panorama 2880 x 1440 of rings around the direction
// ahead (longitude and latitude 0): white where the angle off it lies in
// [15, 30), [45, 60) or [75, 90) degrees, black elsewhere. A view straight
// ahead shows the ring edges at the radii its projection's textbook formula
// gives; they are measured along the centre row of the view.

constexpr double kPi = std::numbers::pi;
constexpr double kDegree = kPi / 180.0;

void drawRings(TestImage& pano) {
    const int32_t w = pano.record.width, h = pano.record.height;
    const double d = w / (2.0 * kPi);
    for (int32_t r = 0; r < h; ++r) {
        const double lat = (r - (h / 2.0 - 0.5)) / d;
        for (int32_t c = 0; c < w; ++c) {
            const double lon = (c - (w / 2.0 - 0.5)) / d;
            const double off = std::acos(std::cos(lat) * std::cos(lon)) / kDegree;
            if (static_cast<int>(off / 15.0) % 2 == 1) std::memset(pano.pixel(c, r), 255, 3);
        }
    }
}

// Radii (pixels from the centre of the view's middle row, going right) where
// the red sample crosses half way.
std::vector<double> edgeRadii(const TestImage& view) {
    const int32_t w = view.record.width, row = view.record.height / 2;
    std::vector<double> radii;
    const int32_t centre = w / 2;
    for (int32_t c = centre; c + 1 < w; ++c) {
        const double a = view.pixel(c, row)[0], b = view.pixel(c + 1, row)[0];
        if ((a < 127.5) != (b < 127.5)) radii.push_back(c - centre + (127.5 - a) / (b - a));
    }
    return radii;
}

TEST_F(InsertExtractRun, ViewsShowRingsAtTheirProjectionsRadii) {
    struct Case {
        const char* name;
        int32_t format;
        double hfov;
        double (*radius)(double f, double angle);  // textbook radius at angle off the axis
        double (*focal)(double w, double fov);
    };
    // clang-format off
    const Case cases[] = {
        {"rectilinear", 0, 160,
         [](double f, double a) { return f * std::tan(a); },
         [](double w, double v) { return w / 2 / std::tan(v / 2); }},
        {"equidistant", 3, 180,
         [](double f, double a) { return f * a; },
         [](double w, double v) { return w / v; }},
        {"orthographic", 8, 180,
         [](double f, double a) { return f * std::sin(a); },
         [](double w, double v) { return w / 2 / std::sin(v / 2); }},
        {"stereographic", 10, 150,
         [](double f, double a) { return 2 * f * std::tan(a / 2); },
         [](double w, double v) { return w / 4 / std::tan(v / 4); }},
        {"equisolid", 21, 180,
         [](double f, double a) { return 2 * f * std::sin(a / 2); },
         [](double w, double v) { return w / 4 / std::sin(v / 4); }},
        {"convex mirror", 7, 360,
         [](double f, double a) { return 2 * f * std::sin(a / 2); },
         [](double w, double v) { return w / 4 / std::sin(v / 4); }},
    };
    // clang-format on
    TestImage pano(2880, 1440, 24);
    drawRings(pano);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestImage view(801, 101, 24);
        TransformRequest request =
            test::toolRequest(&pano.record, &view.record, 5, kModeShowProgress, 0);
        Options options(3, c.format, 801, 101, c.hfov);
        options.record.pano.width = 2880;
        options.record.pano.height = 1440;
        ServiceRecorder captured;
        extractGeometry(&request, &options.record);
        ASSERT_EQ(request.success, 1);

        const double f = c.focal(801.0, c.hfov * kDegree);
        std::vector<double> expected;
        for (double a = 15.0; a < c.hfov / 2.0; a += 15.0) {
            const double r = c.radius(f, a * kDegree);
            if (r < 399.0) expected.push_back(r);
        }
        const std::vector<double> measured = edgeRadii(view);
        ASSERT_EQ(measured.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_NEAR(measured[i], expected[i], 0.5) << i;
    }
}

// An orthographic image of 180 degrees inserted straight ahead covers the
// front hemisphere of the panorama and nothing behind it: its formula would
// fold the back hemisphere onto the same disc.
TEST_F(InsertExtractRun, OrthographicImageCoversTheFrontHemisphereOnly) {
    Render render(400, 400, 720, 360);
    render.source.fill(255);
    Options options(2, 8, 400, 400, 180.0);
    options.record.pano.width = 720;
    options.record.pano.height = 360;
    ServiceRecorder captured;
    insertGeometry(&render.request, &options.record, 1);
    ASSERT_EQ(render.request.success, 1);
    const double d = 720 / (2.0 * kPi);
    int32_t wrong = 0;
    for (int32_t r = 0; r < 360; ++r) {
        const double lat = (r - 179.5) / d;
        for (int32_t c = 0; c < 720; ++c) {
            const double lon = (c - 359.5) / d;
            const double off = std::acos(std::cos(lat) * std::cos(lon)) / kDegree;
            const bool filled = render.destination.pixel(c, r)[0] != 0;
            if ((off > 90.5 && filled) || (off < 80.0 && !filled)) ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace kv
