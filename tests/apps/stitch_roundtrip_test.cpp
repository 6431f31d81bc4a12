// The whole workflow on a synthetic project, run as the built program: eight
// views are cut out of a panorama with the camera model of
// support/camera_model.h (not through the library), the cameras are found
// again by "kvfilters optimize" from control points the model makes, and
// "kvfilters stitch" puts the views back by the "o" lines it wrote. The
// stitched panorama must show the panorama the views were cut from.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli_test_support.h"
#include "kvfilters/io/image_io.h"
#include "kvfilters/platform/temp_file.h"
#include "support/camera_model.h"

namespace kv::cli {
namespace {

using kv::test::Camera;
using kv::test::Direction;
using kv::test::Equirect;
using kv::test::kDeg;
using kv::test::kPi;
using kv::test::project;
using kv::test::Random;
using kv::test::unproject;
using test::readFile;
using test::runProgram;
using test::ScopedEnv;
using test::TempFolder;

// The panorama the views are cut from: its pixel (x, y) shows the colour of
// the direction pano.directionOf(x, y), smooth waves on the sphere (the
// finest 23 to the turn) that resampling alone changes by little.
void colourAt(Direction d, unsigned char rgb[3]) {
    const double lon = d.lon, lat = d.lat;
    const double r =
        128 + 60 * std::sin(3 * lon) * std::cos(lat) + 35 * std::sin(13 * lon + 5 * lat);
    const double g =
        128 + 60 * std::cos(2 * lon + 1) * std::cos(2 * lat) + 35 * std::cos(17 * lon - 7 * lat);
    const double b = 128 + 50 * std::sin(5 * lat + lon) + 40 * std::sin(23 * lon) * std::cos(lat);
    rgb[0] = static_cast<unsigned char>(std::lround(r));
    rgb[1] = static_cast<unsigned char>(std::lround(g));
    rgb[2] = static_cast<unsigned char>(std::lround(b));
}

// Each view pixel shows the panorama in the direction the camera sees there.
LoadedImage cutView(const Camera& cam) {
    LoadedImage view;
    EXPECT_EQ(allocatePixels(&view, cam.width, cam.height, 24), 0);
    for (int y = 0; y < cam.height; ++y)
        for (int x = 0; x < cam.width; ++x) {
            Direction d{};
            EXPECT_TRUE(unproject(cam, x, y, &d));
            colourAt(d, view.pixels() + y * view.record.bytesPerLine + 3 * x);
        }
    return view;
}

std::string format(const char* fmt, double a, double b = 0, double c = 0, double d = 0) {
    char text[256];
    std::snprintf(text, sizeof text, fmt, a, b, c, d);
    return text;
}

TEST(StitchRoundTrip, OptimizedViewsStitchBackIntoTheirPanorama) {
    TempFolder folder;
    TempFolder buffers;
    const ScopedEnv tmpdir("TMPDIR", buffers.root());
    const Equirect pano{1440, 720};

    const double pitches[8] = {0, 2, -3, 1.5, -1, 2.5, -2, 0.5};
    const double rolls[8] = {0, 1, -2, 0.5, -1.5, 2, -0.5, 1};
    std::vector<Camera> cameras;
    std::vector<std::string> views;
    for (int i = 0; i < 8; ++i) {
        cameras.push_back({45.0 * i, pitches[i], rolls[i], 65.0, 0.002, -0.012, 0.006, 300, 225});
        const LoadedImage view = cutView(cameras.back());
        views.push_back(folder.path("view" + std::to_string(i) + ".png"));
        ASSERT_EQ(writeImage(views.back().c_str(), &view.record), 0);
    }

    // Control points: directions that two or more cameras see.
    std::string points;
    Random random(2024);
    int count = 0;
    for (int k = 0; k < 900; ++k) {
        const Direction d{random.uniform(-kPi, kPi), random.uniform(-22.0, 22.0) * kDeg};
        std::vector<std::pair<int, std::pair<double, double>>> seen;
        for (int i = 0; i < 8; ++i) {
            double x = 0, y = 0;
            if (project(cameras[std::size_t(i)], d, &x, &y)) seen.push_back({i, {x, y}});
        }
        for (std::size_t s = 0; s + 1 < seen.size(); ++s, ++count)
            points += kv::test::pointLine(seen[s].first, seen[s].second.first,
                                          seen[s].second.second, seen[s + 1].first,
                                          seen[s + 1].second.first, seen[s + 1].second.second);
    }
    ASSERT_GT(count, 200);

    // The cameras start off by degrees; the lens, shared through links, starts
    // without distortion.
    std::string script = "# round trip\np f2 w1440 h720 v360 n\"round trip\"\n";
    script += "i w300 h225 f0 v62 y0 p0 r0 a0 b0 c0\n";
    const double offsets[8] = {0, 1.5, -2, 1, -1.2, 2, -1.8, 0.7};
    for (int i = 1; i < 8; ++i) {
        const Camera& c = cameras[std::size_t(i)];
        script += format("i w300 h225 f0 v=0 a=0 b=0 c=0 y%.3f p%.3f r%.3f\n", c.yaw + offsets[i],
                         c.pitch - offsets[i] / 2, c.roll + offsets[i] / 3);
    }
    script += "v v0 a0 b0 c0\n";
    for (int i = 1; i < 8; ++i) script += format("v y%.0f p%.0f r%.0f\n", i, i, i);
    script += points;
    const std::string path = folder.path("project.txt");
    test::writeFile(path, script);

    test::RunResult run = runProgram({"optimize", "-q", path});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string optimized = readFile(path);
    ASSERT_NE(optimized.find("\no f0 "), std::string::npos) << optimized.substr(script.size());

    const std::string out = folder.path("stitched.png");
    std::vector<std::string> args = {"stitch", "-q", path, out};
    args.insert(args.end(), views.begin(), views.end());
    run = runProgram(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(readFile(path), optimized) << "stitch leaves the script alone";
    EXPECT_TRUE(kv::test::entriesOf(bufferFolder()).empty());
    if (const char* keep = std::getenv("KV_KEEP_STITCHED")) {
        const std::string bytes = readFile(out);
        test::writeFile(keep, bytes);
    }

    LoadedImage stitched;
    ASSERT_EQ(readImage(out.c_str(), &stitched), 0);
    ASSERT_EQ(stitched.record.width, 1440);
    ASSERT_EQ(stitched.record.height, 720);
    ASSERT_EQ(stitched.record.bitsPerPixel, 32);
    double sum = 0;
    int largest = 0;
    int64_t covered = 0, samples = 0;
    for (int y = 0; y < 720; ++y)
        for (int x = 0; x < 1440; ++x) {
            const unsigned char* p = stitched.pixels() + y * stitched.record.bytesPerLine + 4 * x;
            if (p[0] != 255) continue;
            ++covered;
            unsigned char truth[3];
            colourAt(pano.directionOf(x, y), truth);
            for (int c = 0; c < 3; ++c) {
                const int difference = std::abs(int(p[c + 1]) - int(truth[c]));
                sum += difference;
                largest = std::max(largest, difference);
                ++samples;
            }
        }
    const double mean = sum / double(samples);
    std::printf(
        "stitched panorama: %.1f %% covered, mean difference %.3f, largest %d (8-bit levels)\n",
        100.0 * double(covered) / (1440.0 * 720.0), mean, largest);
    // The views reach latitudes of about 22 degrees all round.
    EXPECT_GT(covered, 1440 * 720 / 5);
    EXPECT_LT(mean, 0.5);
    EXPECT_LE(largest, 6);
}

}  // namespace
}  // namespace kv::cli
