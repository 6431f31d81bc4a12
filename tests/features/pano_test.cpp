// kvfilters pano on view sets rendered from real photographs with known poses
// and lenses: every set joins, the rotations between views, the fields of
// view and the radial function come back within their tolerances, and the
// stitched panorama shows the photo sphere where it covers it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../apps/cli_test_support.h"
#include "kvfilters/core/image_records.h"
#include "pano_truth.h"

namespace kv::test {
namespace {

using cli::test::runProgram;
using cli::test::RunResult;
using cli::test::TempFolder;

// Mean absolute difference in levels between the panorama and the sphere seen
// through it, over its covered pixels, and the share of pixels covered.
struct PanoramaCheck {
    double difference = 1e9;
    double covered = 0.0;
};

PanoramaCheck comparePanorama(const std::string& path, const ImageRecord& pano, const Mat3& turn,
                              const Image& sphere) {
    PanoramaCheck check;
    cli::LoadedImage loaded;
    if (cli::readImage(path.c_str(), &loaded) != 0) return check;
    const Expected<Image> image = imageFromRecord(loaded.record);
    if (!image || image->channels() != 4) return check;
    const double d = pano.width / (pano.hfov * kDeg);
    double sum = 0.0;
    long covered = 0, samples = 0;
    for (int y = 0; y < image->height(); y += 2)
        for (int x = 0; x < image->width(); x += 2) {
            const unsigned char* p = image->row(y) + std::size_t(x) * 4;
            if (p[3] < 255) continue;
            const Direction local{(x - (image->width() / 2.0 - 0.5)) / d,
                                  (y - (image->height() / 2.0 - 0.5)) / d};
            const Vec3 world = features::times(turn, vectorOf(local));
            const std::array<double, 3> truth = sampleSphere(
                sphere, {std::atan2(world.x, world.z), std::asin(std::clamp(world.y, -1.0, 1.0))});
            for (int c = 0; c < 3; ++c) sum += std::abs(p[c] - truth[c]);
            ++covered;
        }
    samples = long(image->height() / 2) * (image->width() / 2);
    check.difference = covered ? sum / (3.0 * covered) : 1e9;
    check.covered = double(covered) / std::max(1L, samples);
    return check;
}

struct SetCase {
    const char* set;
    std::vector<std::string> options;
    double levels;  // largest mean difference of the panorama from the sphere
};

class PanoTruth : public testing::TestWithParam<SetCase> {};

TEST_P(PanoTruth, RecoversPosesLensesAndTheScene) {
    if (!havePhotos()) GTEST_SKIP() << "plasma-workspace-wallpapers is not installed";
    const SetCase& which = GetParam();
    ViewSet set{};
    for (ViewSet& s : viewSets())
        if (std::string(s.name) == which.set) set = std::move(s);
    ASSERT_FALSE(set.views.empty());
    const Image& sphere = photoSphere(4096);
    TempFolder folder;
    const std::vector<std::string> paths = writeSet(sphere, set, folder.root());
    ASSERT_EQ(paths.size(), set.views.size());
    const std::string out = folder.path("pano.png"), script = folder.path("pano.txt");
    std::vector<std::string> args = {"pano", "-q", "--projection", "equirect", "--script",
                                     script, out};
    args.insert(args.begin() + 1, which.options.begin(), which.options.end());
    args.insert(args.end(), paths.begin(), paths.end());
    const RunResult run = runProgram(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");

    const FittedScript fitted = readFitted(script);
    ASSERT_TRUE(fitted.read);
    ASSERT_EQ(fitted.images.size(), set.views.size()) << "every view joins";
    std::vector<Mat3> truth, found;
    for (std::size_t k = 0; k < paths.size(); ++k) {
        SCOPED_TRACE(paths[k]);
        const ImageRecord& image = fitted.images.at(paths[k]);
        truth.push_back(truePose(set.views[k]));
        found.push_back(fittedPose(image));
        EXPECT_NEAR(image.hfov, set.views[k].hfov(), 0.005 * set.views[k].hfov());
        EXPECT_LT(radialError(set.views[k], image), 0.5);
    }
    EXPECT_LT(relativeRotationError(truth, found), 0.1);

    const PanoramaCheck check = comparePanorama(out, fitted.pano, worldTurn(truth, found), sphere);
    EXPECT_GT(check.covered, 0.05);
    EXPECT_LT(check.difference, which.levels);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(ViewSets, PanoTruth, testing::Values(
    SetCase{"rings",    {}, 6.0},
    SetCase{"grid",     {}, 6.0},
    SetCase{"barrel",   {}, 6.0},
    SetCase{"fisheyes", {"--lens-type", "fisheye"}, 8.0},
    SetCase{"tworows",  {}, 6.0}),
    [](const testing::TestParamInfo<SetCase>& param) { return std::string(param.param.set); });
// clang-format on

}  // namespace
}  // namespace kv::test
