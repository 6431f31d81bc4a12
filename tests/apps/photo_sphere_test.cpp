// The photo sphere of support/photo_sphere.h seen two ways: through the
// independent camera model and through "kvfilters extract". They must show the
// same view, so that stitching and blending tests can take either as truth.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "cli_test_support.h"
#include "support/photo_sphere.h"

namespace kv::cli {
namespace {

using kv::test::Camera;

// Mean absolute difference in levels over the pixels both images hold.
double meanDifference(const Image& a, const Image& b) {
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (std::size_t i = 0; i < a.rowBytes(); ++i) sum += std::abs(a.row(y)[i] - b.row(y)[i]);
    return sum / (double(a.height()) * double(a.rowBytes()));
}

TEST(PhotoSphere, ExtractShowsWhatTheCameraModelSees) {
    if (!kv::test::havePhotos()) GTEST_SKIP() << "plasma-workspace-wallpapers is not installed";
    test::TempFolder folder;
    const std::string sphere = folder.path("sphere.png");
    {
        Expected<OwnedRecord> record = recordFromImage(kv::test::photoSphere(4096));
        ASSERT_TRUE(record);
        ASSERT_EQ(writeImage(sphere.c_str(), &record->record), 0);
    }
    // The model averages 3 x 3 samples of each pixel where extract interpolates
    // once: they part by a level or two, more where the sphere's rows crowd
    // together towards the pole and the model smooths more. (The first view
    // turned by one pixel differs from itself by 3.6.)
    struct View {
        Camera cam;
        double levels;
    };
    // clang-format off
    const View views[] = {
        {{ 30,  10,  5, 60, 0, 0, 0, 640, 480}, 1.5},   // inside one photograph
        {{178,  -5, -8, 75, 0, 0, 0, 480, 360}, 2.5},   // across the 360-degree seam
        {{-60,  72,  0, 90, 0, 0, 0, 400, 400}, 4.0},   // over the pole
    };
    // clang-format on
    for (const auto& [cam, levels] : views) {
        SCOPED_TRACE(testing::Message() << "yaw " << cam.yaw << " pitch " << cam.pitch);
        const std::string out = folder.path("view.png");
        const test::RunResult run = test::runProgram(
            {"extract", "-q", "--yaw", std::to_string(cam.yaw), "--pitch",
             std::to_string(cam.pitch), "--roll", std::to_string(cam.roll), "--hfov",
             std::to_string(cam.hfov), "--size",
             std::to_string(cam.width) + "x" + std::to_string(cam.height), sphere, out});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        LoadedImage extracted;
        ASSERT_EQ(readImage(out.c_str(), &extracted), 0);
        const Image model = kv::test::renderView(kv::test::photoSphere(4096), cam);
        EXPECT_LT(meanDifference(*imageFromRecord(extracted.record), model), levels);
    }
}

}  // namespace
}  // namespace kv::cli
