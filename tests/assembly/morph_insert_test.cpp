// The morphed insert against the camera model of support/camera_model.h: an
// image of small round dots is inserted by a script whose morph points move a
// grid of them by a known smooth warp. Every dot must land where its point's
// second position says, and wherever no moved point reaches the panorama must
// be the unmorphed one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kvfilters/assembly/adjust.h"
#include "kvfilters/geometry/morph.h"
#include "kvfilters/script/adjust_script.h"
#include "support/camera_model.h"
#include "support/service_capture.h"
#include "support/test_env.h"
#include "support/test_image.h"

namespace kv {
namespace {

using test::Camera;
using test::Direction;
using test::Equirect;
using test::kPi;
using test::TestImage;

constexpr int kColumns = 7, kRows = 5;
// In pixels. At a distance of 6 the brightness is 250 * exp(-36 / 5.12), about 0.2, which rounds
// to 0, so the radius used by centroid() takes in practically a whole dot.
constexpr double kDotSigma = 1.6;

// One grid point in three places: s is where it is painted, p and q go into the script's C lines
// and are what the measured centroids are compared with.
struct Dot {
    double sx, sy;  // in the image
    double px, py;  // in the panorama, unmorphed (the point's first position)
    double qx, qy;  // where the morph moves it (its second position)
};

// The warp vanishes on the grid's border, so that only inner dots move.
std::vector<Dot> makeDots(const Camera& cam, const Equirect& pano) {
    std::vector<Dot> dots;
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kColumns; ++c) {
            Dot d{};
            d.sx = 30 + 40.0 * c;
            d.sy = 25 + 43.75 * r;
            Direction dir{};
            EXPECT_TRUE(test::unproject(cam, d.sx, d.sy, &dir));
            pano.pixelOf(dir, &d.px, &d.py);
            const double u = double(c) / (kColumns - 1), v = double(r) / (kRows - 1);
            // Column 2 of the middle row has u = 1/3 and v = 1/2, so it moves 2.5 * 0.866 = 2.17
            // in x and -2 * 0.866 = -1.73 in y, 2.77 in all. On the last row and column the sines
            // come out near 1e-16 instead of 0, too little to change a coordinate of this size, so
            // p and q stay equal there.
            d.qx = d.px + 2.5 * std::sin(kPi * u) * std::sin(kPi * v);
            d.qy = d.py - 2.0 * std::sin(2 * kPi * u) * std::sin(kPi * v);
            dots.push_back(d);
        }
    return dots;
}

void paintDots(TestImage& image, const std::vector<Dot>& dots) {
    for (int32_t y = 0; y < image.record.height; ++y)
        for (int32_t x = 0; x < image.record.width; ++x) {
            double v = 0;
            for (const Dot& d : dots) {
                const double r2 = (x - d.sx) * (x - d.sx) + (y - d.sy) * (y - d.sy);
                v = std::max(v, std::exp(-r2 / (2 * kDotSigma * kDotSigma)));
            }
            uint8_t* p = image.pixel(x, y);
            p[0] = 255;
            p[1] = p[2] = p[3] = uint8_t(std::lround(250 * v));
        }
}

// The centroid of the green samples within radius 6 of (x, y).
void centroid(const TestImage& pano, double x, double y, double* cx, double* cy) {
    // The mean position weighted by brightness; sample 2 is green because alpha comes first. If
    // the circle holds nothing bright the result is (-1, -1), far from where the dots lie, so the
    // caller's distance check fails.
    double sum = 0, sx = 0, sy = 0;
    for (int32_t r = int32_t(y) - 6; r <= int32_t(y) + 7; ++r)
        for (int32_t c = int32_t(x) - 6; c <= int32_t(x) + 7; ++c) {
            if ((c - x) * (c - x) + (r - y) * (r - y) > 36) continue;
            const double w = pano.sample(c, r, 2);
            sum += w;
            sx += w * c;
            sy += w * r;
        }
    *cx = sum > 0 ? sx / sum : -1;
    *cy = sum > 0 ? sy / sum : -1;
}

class MorphedInsert : public ::testing::Test {
  protected:
    std::string script(bool morph, const std::vector<Dot>& dots) const {
        std::string text = "p f2 w600 h300 v120\no f0 v60 y10 p5 r0";
        // The letter o at the end of the o line turns morphing on. The C lines are written in both
        // cases, so the two runs differ in that one flag.
        text += morph ? " o\n" : "\n";
        for (const Dot& d : dots) {
            char line[160];
            std::snprintf(line, sizeof line, "C n0 N0 x%.6f y%.6f X%.6f Y%.6f\n", d.px, d.py, d.qx,
                          d.qy);
            text += line;
        }
        return text;
    }

    void insert(const std::string& text, TestImage* view, TestImage* pano) {
        const std::string path = folder_.path("script.txt");
        test::writeFile(path, text);
        AdjustPrefs options;
        setAdjustDefaults(&options);
        options.mode = kAdjustInsert | kAdjustFromScript;
        std::strcpy(options.scriptFile, path.c_str());
        TransformRequest request = test::toolRequest(&view->record, &pano->record, 2, 3, 16);
        test::MessageRecorder messages;
        adjust(&request, &options);
        ASSERT_EQ(request.success, 1) << (messages.messages.empty() ? "" : messages.messages[0]);
        EXPECT_TRUE(messages.messages.empty());
    }

    test::TempFolder folder_;
    // These two must agree with the p and o lines in script(): a 300 by 225 view at y10 p5 r0 v60
    // and a 600 by 300 panorama at v120. Changing one side alone puts the expected dots in the
    // wrong place.
    const Camera camera_{10, 5, 0, 60, 0, 0, 0, 300, 225};
    const Equirect equirect_{600, 300, 120};
};

TEST_F(MorphedInsert, EveryDotLandsAtItsSecondPosition) {
    const std::vector<Dot> dots = makeDots(camera_, equirect_);
    TestImage view(300, 225, 32);
    paintDots(view, dots);
    TestImage plain, morphed;
    insert(script(false, dots), &view, &plain);
    insert(script(true, dots), &view, &morphed);
    ASSERT_EQ(morphed.record.width, 600);
    ASSERT_EQ(morphed.record.height, 300);

    double worstPlain = 0, worstMorphed = 0, largestMove = 0;
    for (const Dot& d : dots) {
        double cx, cy;
        // The plain run is measured against the first positions, so a failure here points at the
        // camera model or the insert and not at the morph.
        centroid(plain, d.px, d.py, &cx, &cy);
        worstPlain = std::max(worstPlain, std::hypot(cx - d.px, cy - d.py));
        centroid(morphed, d.qx, d.qy, &cx, &cy);
        const double error = std::hypot(cx - d.qx, cy - d.qy);
        EXPECT_LT(error, 0.5) << "dot at " << d.sx << "," << d.sy;
        worstMorphed = std::max(worstMorphed, error);
        largestMove = std::max(largestMove, std::hypot(d.qx - d.px, d.qy - d.py));
    }
    std::printf(
        "dots: unmorphed within %.3f px of the model, morphed within %.3f px of their "
        "second positions (moved up to %.2f px)\n",
        worstPlain, worstMorphed, largestMove);
    EXPECT_LT(worstPlain, 0.5) << "the camera model and the insert agree";
    EXPECT_GT(largestMove, 2.5);
}

TEST_F(MorphedInsert, WhereNoMovedPointReachesThePanoramaIsUnmorphed) {
    const std::vector<Dot> dots = makeDots(camera_, equirect_);
    TestImage view(300, 225, 32);
    paintDots(view, dots);
    // A blue ramp from 0 at the left to 255 at the right gives the ground between the dots some
    // content, so a shifted pixel can differ there too.
    for (int32_t y = 0; y < 225; ++y)
        for (int32_t x = 0; x < 300; ++x) view.pixel(x, y)[3] = uint8_t(x * 255 / 299);
    TestImage plain, morphed;
    insert(script(false, dots), &view, &plain);
    insert(script(true, dots), &view, &morphed);

    // The triangles the insert used, from a copy of the same script.
    const std::string copy = folder_.path("copy.txt");
    // A run marks the o line it has used with an exclamation mark, so script.txt can't be loaded
    // again for its triangles.
    test::writeFile(copy, script(true, dots));
    AdjustPrefs* prefs = loadAdjustScript(copy.c_str());
    ASSERT_NE(prefs, nullptr);
    ASSERT_GT(prefs->morphCount, 0);
    int32_t unmovedPixels = 0, movedPixels = 0, differing = 0;
    for (int32_t r = 0; r < 300; ++r)
        for (int32_t c = 0; c < 600; ++c) {
            const double x = c - 299.5, y = r - 149.5;
            int32_t t = 0;
            double st[2];
            // A triangle is six doubles, x and y of three corners, measured from the panorama's
            // centre. The search stops at the first one for which inTriangle returns 0, meaning
            // the point is inside.
            while (t < prefs->morphCount && inTriangle(x, y, prefs->morphStart + 6 * t, st) != 0)
                ++t;
            ASSERT_LT(t, prefs->morphCount) << "the frame covers the panorama";
            // True as soon as one corner moves. Where all three corners stay, the triangle maps
            // onto itself and its pixels must match the plain run.
            const bool moved =
                std::memcmp(prefs->morphStart + 6 * t, prefs->morphEnd + 6 * t, 6 * sizeof(double));
            bool same = true;
            for (int32_t s = 0; s < 4; ++s)
                same = same && std::fabs(plain.sample(c, r, s) - morphed.sample(c, r, s)) <= 1;
            if (moved) {
                ++movedPixels;
                differing += !same;
            } else {
                ++unmovedPixels;
                EXPECT_TRUE(same) << "pixel " << c << "," << r;
            }
        }
    releaseAdjustScript(prefs);
    // These counts keep the loop from passing on nothing: of the 180000 pixels a good part must
    // fall in either class, and the morph must visibly change some.
    EXPECT_GT(unmovedPixels, 100000);
    EXPECT_GT(movedPixels, 10000);
    EXPECT_GT(differing, 1000);
}

}  // namespace
}  // namespace kv
