// What the tile levels are rendered from: the panorama reduced for a face
// size, its polar caps, and the choice between the plain and the
// anti-aliased engine per face block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "kvfilters/core/threads.h"
#include "kvfilters/engine/interpolators.h"
#include "kvfilters/tiles/block_render.h"
#include "kvfilters/tiles/cube_faces.h"
#include "kvfilters/tiles/polar_caps.h"
#include "tiles/tiles_fixture.h"

namespace kv::test {
namespace {

using tiles::Face;

constexpr int32_t kTriangle = 9;

// An equirectangular panorama of columns alternating between two levels in
// every channel, four pixels each: a reduction for faces of a third of its
// width keeps them, but towards a pole, where the rows run round ever
// smaller circles, they are far finer than a face shows there. An
// anti-aliased face is flat (their mean) near the pole; a face that samples
// its source without filtering is not.
constexpr double kStripeMean = 120.0;
Image stripedPanorama(int32_t width) {
    auto image = Image::make(width, width / 2, 3, SampleType::u8);
    EXPECT_TRUE(image.has_value());
    for (int32_t r = 0; r < width / 2; ++r) {
        uint8_t* row = image->rowAs<uint8_t>(r);
        for (int32_t c = 0; c < width; ++c)
            row[3 * c] = row[3 * c + 1] = row[3 * c + 2] = uint8_t((c / 4) % 2 ? 220 : 20);
    }
    return std::move(*image);
}

// The mean distance from a level of the samples of a face within `radius`
// (in half face widths) of its centre.
double deviationFrom(const Image& face, double level, double radius) {
    const double centre = face.width() / 2.0 - 0.5, limit = radius * face.width() / 2.0;
    double sum = 0;
    int64_t count = 0;
    for (int32_t y = 0; y < face.height(); ++y)
        for (int32_t x = 0; x < face.width(); ++x) {
            if (std::hypot(x - centre, y - centre) > limit) continue;
            for (int32_t k = 0; k < face.channels(); ++k, ++count)
                sum += std::abs(double(face.row(y)[x * face.channels() + k]) - level);
        }
    return count ? sum / count : 0;
}

// The mean and the largest difference of two images of one shape, in levels.
struct Difference {
    double mean = 0, largest = 0;
};
Difference differenceOf(const Image& a, const Image& b) {
    EXPECT_EQ(a.width(), b.width());
    EXPECT_EQ(a.height(), b.height());
    Difference d;
    double sum = 0;
    int64_t count = 0;
    for (int32_t y = 0; y < std::min(a.height(), b.height()); ++y)
        for (std::size_t x = 0; x < std::min(a.rowBytes(), b.rowBytes()); ++x) {
            const double e = std::abs(double(a.row(y)[x]) - double(b.row(y)[x]));
            sum += e;
            d.largest = std::max(d.largest, e);
            ++count;
        }
    d.mean = count ? sum / count : 0;
    return d;
}

bool sameBytes(const Image& a, const Image& b) {
    if (a.width() != b.width() || a.height() != b.height() || a.channels() != b.channels())
        return false;
    for (int32_t y = 0; y < a.height(); ++y)
        if (std::memcmp(a.row(y), b.row(y), a.rowBytes()) != 0) return false;
    return true;
}

// The reduction across the seam: padded with the far side's columns and
// summed separably band by band, it gives what the engine's search gives
// over the whole panorama as the sphere it is (wrapping round) within a
// level, the columns at the seam too: a power-of-two scale (exact sums) and
// another one (certified sums), on one thread and on several (the same
// bytes).
TEST(ReducedSphere, IsTheWrappingReductionOfTheWholePanorama) {
    const Image pano = smoothPanorama(512);
    const tiles::ImageSource source(pano.clone().value());
    for (const int32_t size : {81, 64}) {
        Image first;
        for (const int32_t threads : {1, 4}) {
            setThreadCount(threads);
            auto reduced = tiles::reduceSphereForFaces(source, tiles::fullSphere(512, 256), size,
                                                       {kTriangle, 1.0, nullptr});
            setThreadCount(0);
            ASSERT_TRUE(reduced.has_value()) << reduced.error().message;
            ASSERT_TRUE(reduced->reduced);
            const int64_t round = reduced->placement.fullWidth;
            // pi 81 = 254.5: the panorama halved (256) serves; pi 64 = 201: its own.
            EXPECT_EQ(round, size == 81 ? 256 : 202) << size;
            ASSERT_EQ(reduced->image.width(), round);
            ASSERT_EQ(reduced->image.height(), round / 2);
            if (threads == 1) {
                auto stacks = std::make_unique<tiles::detail::RunStacks>();
                tiles::detail::scaleStacks(stacks.get(), 512.0 / round, 256.0 / (round / 2));
                auto searched = tiles::detail::runEngine(
                    pano, true, int32_t(round), int32_t(round / 2), {0, 0, round, round / 2},
                    *stacks, {kTriangle, 1.0, nullptr});
                ASSERT_TRUE(searched.has_value());
                const Difference d = differenceOf(reduced->image, *searched);
                EXPECT_LE(d.largest, 1.0) << "face size " << size;
                first = std::move(reduced->image);
            } else {
                EXPECT_TRUE(sameBytes(reduced->image, first)) << "face size " << size;
            }
        }
    }
}

// Side faces keep the scale of a sphere as wide as pi times their size
// everywhere, the back face across the seam too; the up and down faces
// reduce towards the pole.
TEST(BlockScale, SideFacesKeepItThePolesReduce) {
    const int32_t n = 200;
    const int64_t round = 2 * std::llround(std::numbers::pi * n / 2);
    for (const Face face : {Face::front, Face::right, Face::back, Face::left}) {
        EXPECT_TRUE(tiles::blockKeepsScale(face, n, {0, 0, n, n}, round))
            << tiles::faceInfo(face).name;
        EXPECT_FALSE(tiles::blockKeepsScale(face, n, {0, 0, n, n}, 2 * round))
            << tiles::faceInfo(face).name << " of a sphere twice as wide";
    }
    for (const Face face : {Face::up, Face::down}) {
        EXPECT_FALSE(tiles::blockKeepsScale(face, n, {80, 80, 40, 40}, round));
        // The corners reach below 45 degrees, where one row per face pixel is all.
        EXPECT_TRUE(tiles::blockKeepsScale(face, n, {0, 0, 20, 20}, round));
    }
    EXPECT_EQ(tiles::plainInterpolatorFor(kTriangle), 5);
    EXPECT_EQ(tiles::plainInterpolatorFor(21), 2);
    EXPECT_EQ(tiles::plainInterpolatorFor(3), 3);
}

// The up and down faces from the caps of the panorama reduced for them, as a
// level takes them, look as the anti-aliased engine makes them straight from
// the panorama: on a smooth panorama within a level or two; on stripes far
// too fine for the face, flat as that one is (at most a little less flat),
// where the plain engine straight from the panorama aliases them.
TEST(PolarCaps, FacesFromTheCapsAreAntiAliased) {
    const tiles::SpherePlacement sphere = tiles::fullSphere(1024, 512);
    const tiles::Resampling aa{kTriangle, 1.0, nullptr};
    tiles::Resampling plain = aa;
    plain.interpolator = 5;
    const int32_t n = 160;
    const tiles::ImageSource smooth(smoothPanorama(1024)), stripes(stripedPanorama(1024));
    for (const Face face : {Face::up, Face::down}) {
        const char* name = tiles::faceInfo(face).name;
        for (const tiles::ImageSource* source : {&smooth, &stripes}) {
            auto reduced = tiles::reduceSphereForFaces(*source, sphere, n, aa);
            ASSERT_TRUE(reduced.has_value() && reduced->reduced);
            const int64_t round = reduced->placement.fullWidth;
            ASSERT_EQ(round, 502);  // 2 round(pi 160 / 2)
            const tiles::ImageSource level(std::move(reduced->image));
            tiles::PolarCap cap;
            auto made = tiles::makePolarCap(level, reduced->placement, face, n, round, aa, &cap);
            ASSERT_TRUE(made.has_value()) << made.error().message;
            // From a few columns at the pole to all of them at 47.6 degrees.
            const tiles::CapBand& pole = face == Face::up ? cap.bands.front() : cap.bands.back();
            const tiles::CapBand& edge = face == Face::up ? cap.bands.back() : cap.bands.front();
            EXPECT_GE(pole.columns, 8) << name;
            EXPECT_LT(pole.columns, 16) << name;
            EXPECT_EQ(edge.columns, 502) << name;
            auto fromCap = tiles::renderCapBlock(cap, n, {0, 0, n, n}, aa);
            ASSERT_TRUE(fromCap.has_value()) << fromCap.error().message;
            auto direct = tiles::renderFace(*source, sphere, face, n, aa);
            ASSERT_TRUE(direct.has_value());
            if (source == &smooth) {
                const Difference d = differenceOf(*fromCap, *direct);
                EXPECT_LE(d.mean, 0.3) << name;
                EXPECT_LE(d.largest, 2.0) << name;
                continue;
            }
            // The plain engine on the level's sphere itself: what the faces
            // would show without the caps' bands.
            auto sampled = tiles::renderFace(level, reduced->placement, face, n, plain);
            ASSERT_TRUE(sampled.has_value());
            // Beyond 70 degrees, where a face sees tan(70) = 2.7 columns per pixel.
            const double radius = std::tan(20.0 * std::numbers::pi / 180.0);
            const double caps = deviationFrom(*fromCap, kStripeMean, radius);
            const double filtered = deviationFrom(*direct, kStripeMean, radius);
            const double aliased = deviationFrom(*sampled, kStripeMean, radius);
            std::printf(
                "stripes, %s: from the caps %.2f, anti-aliased %.2f, plain %.2f levels "
                "from flat\n",
                name, caps, filtered, aliased);
            EXPECT_LE(caps, filtered * 1.5 + 2.0) << name;
            EXPECT_GE(aliased, 4.0 * caps) << name << ": the case shows aliasing";
        }
    }
}

}  // namespace
}  // namespace kv::test
