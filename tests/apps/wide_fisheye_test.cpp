// Fisheyes of 180 degrees and more through the command line's insert and
// stitch: views rendered by the fisheye model of the test from a real
// photograph laid out as a panorama, put back, and held against it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cli_test_support.h"
#include "kvfilters/image_io.h"
#include "support/fisheye_model.h"

namespace kv::cli {
namespace {

using kv::test::Direction;
using kv::test::Equirect;
using kv::test::Fisheye;
using kv::test::kDeg;
using kv::test::Rgb;
using test::runProgram;
using test::TempFolder;

constexpr const char* kPhotograph = "/usr/share/wallpapers/Path/contents/images/2560x1600.jpg";
constexpr int kPanoWidth = 1024, kPanoHeight = 512;

Rgb toRgb(const LoadedImage& image) {
    Rgb rgb{image.record.width, image.record.height,
            std::vector<uint8_t>(std::size_t(image.record.width) * image.record.height * 3)};
    const int samples = image.record.bitsPerPixel / 8;
    for (int y = 0; y < rgb.height; ++y)
        for (int x = 0; x < rgb.width; ++x)
            for (int c = 0; c < 3; ++c)
                rgb.at(x, y)[c] = image.pixels()[std::size_t(y) * image.record.bytesPerLine +
                                                 std::size_t(x) * samples + (samples == 4) + c];
    return rgb;
}

void write(const Rgb& rgb, const std::string& path) {
    LoadedImage image;
    ASSERT_EQ(allocatePixels(&image, rgb.width, rgb.height, 24), 0);
    std::copy(rgb.pixels.begin(), rgb.pixels.end(), image.pixels());
    ASSERT_EQ(writeImage(path.c_str(), &image.record), 0);
}

class WideFisheye : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::fileExists(kPhotograph))
            GTEST_SKIP() << kPhotograph << " is missing (Debian's plasma-workspace-wallpapers)";
        // The photograph stretched over the whole sphere: a panorama of real
        // detail everywhere, its left and right edges meeting at the back.
        LoadedImage photo;
        ASSERT_EQ(readImage(kPhotograph, &photo), 0);
        const Rgb source = toRgb(photo);
        panorama_ = Rgb{kPanoWidth, kPanoHeight,
                        std::vector<uint8_t>(std::size_t(kPanoWidth) * kPanoHeight * 3)};
        for (int y = 0; y < kPanoHeight; ++y)
            for (int x = 0; x < kPanoWidth; ++x) {
                double rgb[3];
                source.sample((x + 0.5) * source.width / kPanoWidth - 0.5,
                              (y + 0.5) * source.height / kPanoHeight - 0.5, rgb);
                for (int c = 0; c < 3; ++c) panorama_.at(x, y)[c] = uint8_t(std::lround(rgb[c]));
            }
    }

    // The mean difference between the panorama at path and the one the views
    // came from, shifted by shift pixels to the right, over the pixels whose
    // direction lies within: covered(d); every such pixel must be covered
    // (alpha).
    double meanDifference(const std::string& path, auto covered, int shift = 0) {
        LoadedImage result;
        EXPECT_EQ(readImage(path.c_str(), &result), 0);
        EXPECT_EQ(result.record.width, kPanoWidth);
        EXPECT_EQ(result.record.bitsPerPixel, 32);
        if (result.record.width != kPanoWidth || result.record.bitsPerPixel != 32) return 1e9;
        const Equirect pano{kPanoWidth, kPanoHeight};
        double sum = 0.0;
        int64_t count = 0, uncovered = 0;
        for (int y = 0; y < kPanoHeight; ++y)
            for (int x = 0; x < kPanoWidth; ++x) {
                if (!covered(pano.directionOf(x, y))) continue;
                const unsigned char* p =
                    result.pixels() + std::size_t(y) * result.record.bytesPerLine + 4 * x;
                if (p[0] < 255) ++uncovered;
                const uint8_t* q = panorama_.at((x + shift + kPanoWidth) % kPanoWidth, y);
                for (int c = 0; c < 3; ++c) sum += std::abs(p[1 + c] - q[c]);
                count += 3;
            }
        EXPECT_EQ(uncovered, 0);
        return count ? sum / double(count) : 1e9;
    }

    Rgb panorama_;
    TempFolder folder_;
};

TEST_F(WideFisheye, CircularAndFullFrameFisheyesBeyond180DegreesGoBackWhereTheyLooked) {
    const struct {
        const char* format;
        Fisheye lens;
        bool circular;
    } cases[] = {
        {"fisheye-circular", {30.0, 200.0, 512, 512}, true},
        {"fisheye-circular", {-120.0, 250.0, 600, 600}, true},
        // A full frame of 240 degrees across and 180 down.
        {"fisheye", {0.0, 240.0, 640, 480}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " of " + std::to_string(int(c.lens.hfov)) +
                     " degrees");
        const std::string view = folder_.path("view.png"), out = folder_.path("pano.png");
        write(kv::test::renderFisheye(c.lens, panorama_, c.circular), view);
        const test::RunResult run =
            runProgram({"insert", "-q", "--format", c.format, "--hfov", std::to_string(c.lens.hfov),
                        "--yaw", std::to_string(c.lens.yaw), "--pano-size", "1024x512", view, out});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // Everywhere the lens saw, a few degrees inside its edge and off the
        // poles, whose rows the panorama stretches.
        const double reach = c.circular ? c.lens.hfov / 2.0 - 3.0 : 88.0;
        const Fisheye& lens = c.lens;
        const auto seen = [&](Direction d) {
            return lens.angleOff(d) < reach * kDeg && std::abs(d.lat) < 80.0 * kDeg;
        };
        // The lens resolves less than the panorama: what stays is blur, and a
        // panorama two pixels off matches clearly worse.
        const double difference = meanDifference(out, seen);
        EXPECT_LT(difference, 8.0);
        EXPECT_LT(difference, 0.8 * meanDifference(out, seen, 2));
    }
}

// A dual-fisheye camera: two lenses of 200 degrees back to back make the
// whole sphere in one stitch.
TEST_F(WideFisheye, DualFisheyeCameraStitchesTheWholeSphere) {
    const Fisheye front{0.0, 200.0, 512, 512}, back{180.0, 200.0, 512, 512};
    write(kv::test::renderFisheye(front, panorama_, true), folder_.path("front.png"));
    write(kv::test::renderFisheye(back, panorama_, true), folder_.path("back.png"));
    const std::string script = folder_.path("dual.txt"), out = folder_.path("pano.png");
    test::writeFile(script,
                    "p f2 w1024 h512 v360\no f2 v200 y0 n\"front.png\"\n"
                    "o f2 v200 y180 n\"back.png\"\n");
    const test::RunResult run = runProgram({"stitch", "-q", script, out});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto offPoles = [](Direction d) { return std::abs(d.lat) < 80.0 * kDeg; };
    const double difference = meanDifference(out, offPoles);
    EXPECT_LT(difference, 8.0);
    EXPECT_LT(difference, 0.8 * meanDifference(out, offPoles, 2));
}

// The limits in words: the command line takes up to 360 degrees, and says so.
TEST(WideFisheyeHelp, InsertStatesItsLimits) {
    const std::string help = runProgram({"insert", "--help"}).out;
    EXPECT_NE(help.find("fisheyes up to 360 degrees"), std::string::npos) << help;
    const test::RunResult refused =
        runProgram({"insert", "--format", "fisheye", "--hfov", "361", "in.png", "out.png"});
    EXPECT_EQ(refused.exitCode, 2);
}

}  // namespace
}  // namespace kv::cli
