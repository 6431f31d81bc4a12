/*
 * Tests tile pyramids in two steps: the plan a viewer gets for a panorama, and the tiles made from
 * that plan. The plan tests compare level sizes, tile boxes and paths with values worked out by
 * hand. The run tests pass a plan to makeTiles and gather what its sink receives, then use tileBox
 * and tilePath to work out which tiles should be there. Runs at different thread counts are
 * compared through digests, and the thread count is set back to 0 afterwards.
 */
#include "kvfilters/tiles/pyramids.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kvfilters/core/threads.h"
#include "tiles/tiles_fixture.h"

namespace kv::test {
namespace {

using tiles::Viewer;

// The levels' sizes in plan order, smallest first. For deep zoom, size is the width alone and the
// height is a separate field.
std::vector<int32_t> sizesOf(const tiles::TilePlan& plan) {
    std::vector<int32_t> sizes;
    for (const tiles::Level& level : plan.levels) sizes.push_back(level.size);
    return sizes;
}

// The level rules of each viewer, worked out by hand from its rules.
TEST(TilePlans, LevelsFollowEachViewersRules) {
    // One panorama width and viewer with the level sizes expected. A faceSize of 0 lets the plan
    // derive the largest face from the width, as width / pi; any other value sets it.
    struct Case {
        Viewer viewer;
        int32_t width;
        int32_t faceSize;
        std::vector<int32_t> sizes;
    };
    // Marzipano's halves are rounded up to whole tiles: 2560 / 2 = 1280 gives 1536, and 1536 / 2 =
    // 768 gives 1024. Photo Sphere Viewer rounds its tile instead, and the face follows: 4 * 637 =
    // 2548, a little over 2546.
    const Case cases[] = {
        // 8000 / pi = 2546: four levels of 512 tiles, whole halves (a multiple of 8).
        {Viewer::pannellum, 8000, 0, {318, 636, 1272, 2544}},
        {Viewer::pannellum, 1000, 0, {318}},
        {Viewer::pannellum, 8000, 600, {300, 600}},
        // Multiples of 512, each about half the next.
        {Viewer::marzipano, 8000, 0, {512, 1024, 1536, 2560}},
        {Viewer::marzipano, 40000, 0, {512, 1024, 2048, 3584, 6656, 12800}},
        // 1, 2, 4 tiles a side of one size: 2546 / 4 = 637.
        {Viewer::photoSphereViewer, 8000, 0, {637, 1274, 2548}},
        // At most 16 tiles a side: 12732 / 16 = 796.
        {Viewer::photoSphereViewer, 40000, 0, {796, 1592, 3184, 6368, 12736}},
    };
    for (const Case& c : cases) {
        auto plan = tiles::planTiles(c.viewer, tiles::fullSphere(c.width, c.width / 2), c.width,
                                     c.width / 2, {c.faceSize, 0});
        ASSERT_TRUE(plan.has_value());
        EXPECT_EQ(sizesOf(*plan), c.sizes) << tiles::viewerInfo(c.viewer).name << " " << c.width;
        for (const tiles::Level& level : plan->levels) {
            if (c.viewer == Viewer::marzipano) {
                EXPECT_EQ(level.size % level.tileSize, 0);
            }
            if (c.viewer == Viewer::photoSphereViewer) {
                EXPECT_EQ(level.size, level.columns * level.tileSize);
                // A power of two shares no bit with the number below it: 4 & 3 is 0, while 6 & 5
                // is 4.
                EXPECT_EQ(level.columns & (level.columns - 1), 0) << "a power of two";
                EXPECT_LE(level.columns, 16);
            }
        }
    }
    // Deep zoom tiles the flat picture, so no placement on a sphere is given. Each level halves
    // the one above down to a single pixel, and the height never falls below 1, though 300 / 1024
    // is less than that.
    auto dz = tiles::planTiles(Viewer::deepZoom, {}, 1000, 300, {});
    ASSERT_TRUE(dz.has_value());
    ASSERT_EQ(dz->levels.size(), 11u);  // 2^10 >= 1000
    EXPECT_EQ(dz->levels.front().size, 1);
    EXPECT_EQ(dz->levels.front().height, 1);
    EXPECT_EQ(dz->levels[9].size, 500);
    EXPECT_EQ(dz->levels[9].height, 150);
    EXPECT_EQ(dz->levels.back().size, 1000);
    EXPECT_EQ(dz->levels.back().columns, 4);
    EXPECT_FALSE(tiles::planTiles(Viewer::pannellum, tiles::fullSphere(100, 50), 100, 50, {0, 4})
                     .has_value());
}

// The level is 600 by 300 in tiles of 254 with an overlap of 1, in 3 columns and 2 rows. A tile
// grows by the overlap only where it has a neighbour: the first is 254 + 1 = 255 wide, the middle
// one starts at 254 - 1 = 253 and is 256 wide. The last column starts at 507 and is cut at the
// edge, 600 - 507 = 93, as the lower row is: 300 - 253 = 47.
TEST(TilePlans, TilesReachIntoTheirNeighboursByTheOverlap) {
    const tiles::Level level{0, 600, 300, 254, 1, 3, 2};
    const tiles::PixelBox first = tiles::tileBox(level, 0, 0);
    const tiles::PixelBox middle = tiles::tileBox(level, 1, 1);
    const tiles::PixelBox last = tiles::tileBox(level, 2, 1);
    EXPECT_EQ(first.left, 0);
    EXPECT_EQ(first.width, 255);
    EXPECT_EQ(middle.left, 253);
    EXPECT_EQ(middle.width, 256);
    EXPECT_EQ(middle.top, 253);
    EXPECT_EQ(middle.height, 47);
    EXPECT_EQ(last.left, 507);
    EXPECT_EQ(last.width, 93);
}

TEST(TilePlans, NamesAreTheViewersOwn) {
    auto plan = [](Viewer v) {
        return tiles::planTiles(v, tiles::fullSphere(4000, 2000), 4000, 2000, {}).value();
    };
    // Column 1 and row 2 differ on purpose, so a path that swaps them shows.
    const tiles::TileKey key{tiles::TileKey::tile, 3, tiles::Face::up, 1, 2};
    const tiles::TileKey low{tiles::TileKey::lowFace, 0, tiles::Face::down, 0, 0};
    EXPECT_EQ(tiles::tilePath(plan(Viewer::pannellum), key, "jpg"), "tiles/3/u2_1.jpg");
    EXPECT_EQ(tiles::tilePath(plan(Viewer::pannellum), low, "jpg"), "tiles/fallback/d.jpg");
    EXPECT_EQ(tiles::tilePath(plan(Viewer::marzipano), key, "webp"), "tiles/3/u/2/1.webp");
    EXPECT_EQ(tiles::tilePath(plan(Viewer::photoSphereViewer), key, "jpg"), "tiles/3/top_2_1.jpg");
    EXPECT_EQ(tiles::tilePath(plan(Viewer::photoSphereViewer), low, "jpg"),
              "tiles/base/bottom.jpg");
    // Here the column comes first, where the other viewers' paths put the row first. The key's
    // face has no part in the name.
    EXPECT_EQ(tiles::tilePath(plan(Viewer::deepZoom), key, "jpg"), "tiles_files/3/1_2.jpg");
}

// Everything the sink gets, by path: size and a digest of the bytes.
struct Collected {
    // Held by the sink for each insertion, since tiles may arrive from several threads.
    std::mutex lock;
    // Keyed by path, so two tiles given the same path would leave the map smaller than the count
    // expected.
    std::map<std::string, std::pair<std::string, uint64_t>> tiles;
};

// Mixes in each byte by xor and then multiplies, modulo 2^64, so the order of the bytes counts as
// well as their values. The shape is not mixed in: an 8 by 2 and a 4 by 4 image with the same run
// of bytes agree, which is why the size is stored beside it.
uint64_t digest(const Image& image) {
    uint64_t h = 1469598103934665603ull;
    for (int32_t y = 0; y < image.height(); ++y)
        for (std::size_t x = 0; x < image.rowBytes(); ++x)
            h = (h ^ image.row(y)[x]) * 1099511628211ull;
    return h;
}

// Runs makeTiles over the whole sphere and records each tile in out. The ASSERT returns from this
// function only, so after a failed run the caller goes on with whatever was collected.
void collect(const tiles::PanoramaSource& source, const tiles::TilePlan& plan, Collected* out) {
    const tiles::TileSink sink = [&](const tiles::TileKey& key,
                                     const Image& pixels) -> Expected<void> {
        std::lock_guard<std::mutex> guard(out->lock);
        out->tiles[tiles::tilePath(plan, key, "jpg")] = {
            std::to_string(pixels.width()) + "x" + std::to_string(pixels.height()), digest(pixels)};
        return {};
    };
    auto made = tiles::makeTiles(source, tiles::fullSphere(source.width(), source.height()), plan,
                                 {}, sink);
    ASSERT_TRUE(made.has_value()) << made.error().message;
}

// Every tile of every level, of the size its level's tiling gives it, and the
// same bytes on one thread and on several.
TEST(MakeTiles, EveryTileOnceWithItsSizeAndTheSameBytesAtAnyThreadCount) {
    const tiles::ImageSource source(smoothPanorama(1600));
    for (Viewer viewer :
         {Viewer::pannellum, Viewer::marzipano, Viewer::photoSphereViewer, Viewer::deepZoom}) {
        auto plan = tiles::planTiles(viewer, tiles::fullSphere(1600, 800), 1600, 800, {0, 128});
        ASSERT_TRUE(plan.has_value());
        Collected one, many;
        setThreadCount(1);
        collect(source, *plan, &one);
        setThreadCount(6);
        collect(source, *plan, &many);
        setThreadCount(0);
        std::size_t expected = 0;
        const bool cube = tiles::viewerInfo(viewer).cube;
        for (const tiles::Level& level : plan->levels) {
            // A cube has this grid on each of its six faces, a flat pyramid just once.
            expected += std::size_t(level.columns) * level.rows * (cube ? 6 : 1);
            for (int32_t r = 0; r < level.rows; ++r)
                for (int32_t c = 0; c < level.columns; ++c) {
                    const tiles::PixelBox box = tiles::tileBox(level, c, r);
                    // The left face stands for the cube's others, which are covered by the total
                    // below. For deep zoom the face does not change the path.
                    const std::string path = tiles::tilePath(
                        *plan, {tiles::TileKey::tile, level.number, tiles::Face::left, c, r},
                        "jpg");
                    // Must come before the lookup below: operator[] would insert a missing path
                    // and so spoil the count and the comparison of the two maps.
                    ASSERT_TRUE(one.tiles.count(path)) << path;
                    EXPECT_EQ(one.tiles[path].first,
                              std::to_string(box.width) + "x" + std::to_string(box.height))
                        << path;
                }
        }
        // Pictures beyond the levels: one for marzipano, six low faces for a plan with a low size,
        // otherwise none.
        expected += viewer == Viewer::marzipano ? 1 : plan->lowSize > 0 ? 6 : 0;
        EXPECT_EQ(one.tiles.size(), expected) << tiles::viewerInfo(viewer).name;
        // Compares paths, sizes and digests at once.
        EXPECT_EQ(one.tiles, many.tiles) << tiles::viewerInfo(viewer).name;
    }
}

// Two ways a run ends early: an error from the sink, whose message must reach the caller
// unchanged, and a progress callback that returns false.
TEST(MakeTiles, TheSinksFirstErrorStopsTheRun) {
    const tiles::ImageSource source(smoothPanorama(400));
    auto plan = tiles::planTiles(Viewer::deepZoom, {}, 400, 200, {});
    ASSERT_TRUE(plan.has_value());
    auto made = tiles::makeTiles(source, tiles::fullSphere(400, 200), *plan, {},
                                 [](const tiles::TileKey& key, const Image&) -> Expected<void> {
                                     // A width of 400 gives levels 0 to 9 (2^9 = 512), so the
                                     // error comes from the middle of the pyramid.
                                     if (key.level == 5) return failure("disk full");
                                     return {};
                                 });
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message, "disk full");
    // This sink accepts every tile, so the expected failure can come only from the callback, and
    // it has a code of its own.
    auto cancelled = tiles::makeTiles(
        source, tiles::fullSphere(400, 200), *plan, {},
        [](const tiles::TileKey&, const Image&) -> Expected<void> { return {}; },
        [](int64_t, int64_t) { return false; });
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().code, ErrorCode::cancelled);
}

}  // namespace
}  // namespace kv::test
