/*
 * Lays out the tile pyramids of several panorama viewers and renders them. planTiles turns a
 * viewer and the image's sizes into a list of levels, smallest first; makeTiles walks that list
 * backwards, renders blocks of whole tiles, cuts each block into views and passes them to the
 * sink, then adds the small faces or the preview strip. tileBox is the one definition of a tile's
 * pixels, used both to size the blocks and to cut them. tilePath maps the keys the sink receives
 * to file names and has to agree with the level numbers planTiles gives.
 */
#include "kvfilters/tiles/pyramids.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <utility>

#include "kvfilters/core/threads.h"

namespace kv::tiles {
namespace {

using detail::Footprint;
using detail::RunStacks;

// clang-format off
constexpr ViewerInfo kViewers[] = {
    {Viewer::pannellum,         "pannellum",           true,  512, 0, 1024,
     "fallback faces for browsers without WebGL"},
    {Viewer::marzipano,         "marzipano",           true,  512, 0, 256,
     "a preview strip shown while the tiles load"},
    {Viewer::photoSphereViewer, "photo-sphere-viewer", true,  512, 0, 256,
     "base faces shown while the tiles load"},
    {Viewer::deepZoom,          "deepzoom",            false, 254, 1, 0, nullptr},
};

// photo-sphere-viewer's names of the faces, in the order of the face table.
constexpr const char* kSphereViewerFaces[kFaceCount] = {"front", "right", "back", "left",
                                                       "top", "bottom"};
// The faces of marzipano's preview strip, top to bottom.
constexpr Face kPreviewOrder[kFaceCount] = {Face::back, Face::down, Face::front,
                                            Face::left, Face::right, Face::up};
// clang-format on

// Largest face or image side a plan takes.
constexpr int64_t kLargestSide = int64_t(1) << 20;
// Blocks are about this many pixels a side: a few tiles at a time.
constexpr int32_t kBlockSide = 2048;
// photo-sphere-viewer divides a face into at most this many tiles a side.
constexpr int32_t kSphereViewerMostTiles = 16;

// Rounds up, for a >= 0 and b > 0: 1000 pixels in tiles of 512 need 2 tiles.
int32_t ceilDiv(int64_t a, int64_t b) {
    return int32_t((a + b - 1) / b);
}

Level cubeLevel(int32_t number, int32_t size, int32_t tileSize) {
    const int32_t tiles = ceilDiv(size, tileSize);
    return {number, size, size, tileSize, 0, tiles, tiles};
}

// A flat level's block: the engine's scale from level pixels to image pixels.
Expected<Image> renderFlatBlock(const PanoramaSource& source, const Level& level,
                                const PixelBox& block, const Resampling& resampling) {
    const int64_t w = source.width(), h = source.height();
    // A level of the image's own size needs no resampling, so its pixels come straight from the
    // source and may be a view of its memory.
    if (level.size == w && level.height == h) return source.read(block, false);
    auto stacks = std::make_unique<RunStacks>();
    detail::scaleStacks(stacks.get(), double(w) / level.size, double(h) / level.height);
    // The footprint is taken with the scale alone, in coordinates of the whole image; the shift to
    // the box can only be added once the box is known.
    const Footprint f =
        detail::footprintOf(stacks->map, level.size, level.height, block,
                            detail::destinationMargin(resampling.interpolator), w, h, false);
    const int32_t margin = detail::sourceMargin(resampling.interpolator);
    // The margin gives the filter its neighbours, and the clamping keeps the box inside the image
    // because a flat image is read without wrapping.
    const int64_t left = std::max<int64_t>(int64_t(std::floor(f.left)) - margin, 0);
    const int64_t right = std::min<int64_t>(int64_t(std::ceil(f.right)) + margin + 1, w);
    const int64_t top = std::max<int64_t>(int64_t(std::floor(f.top)) - margin, 0);
    const int64_t bottom = std::min<int64_t>(int64_t(std::ceil(f.bottom)) + margin + 1, h);
    const PixelBox box{left, top, right - left, bottom - top};
    // The stacks count from image centres, so the scale must be followed by the offset between the
    // image's centre and the box's. For w = 1000 and a box of 200 columns from 600, that is 500 -
    // 600 - 100 = -200.
    detail::shiftStacks(stacks.get(), w / 2.0 - left - box.width / 2.0,
                        h / 2.0 - top - box.height / 2.0);
    auto pixels = source.read(box, false);
    if (!pixels) return pixels.error();
    return detail::runEngine(*pixels, false, level.size, level.height, block, *stacks, resampling);
}

// Hands the images to the sink on the pool's threads; the error of the first
// one that fails, in their order.
Expected<void> deliver(const std::vector<TileKey>& keys, const std::vector<Image>& images,
                       const TileSink& sink) {
    const int32_t n = int32_t(keys.size());
    // One slot per image, so that calls running at once write their errors without a lock.
    std::vector<Error> errors(keys.size());
    RowJob job;
    job.first = 0;
    job.last = n;
    job.slots = rowSlots(n, 1);
    job.row = [&](int32_t i, int32_t) {
        auto done = sink(keys[std::size_t(i)], images[std::size_t(i)]);
        if (done) return true;
        errors[std::size_t(i)] = std::move(done.error());
        return false;
    };
    const RowOutcome outcome = runRows(job);
    // outcome.row is the index of the image that failed, which picks its error out of the slots.
    if (outcome.stop == RowOutcome::kFailed) return errors[std::size_t(outcome.row)];
    return {};
}

// The view shares the block's memory and stride, and wrap gets nothing but a raw pointer, so the
// block must outlive it. The box is relative to the block's top left pixel, not the level's.
Expected<Image> viewOf(Image& block, const PixelBox& within) {
    return Image::wrap(block.row(int32_t(within.top)) + within.left * block.bytesPerPixel(),
                       int32_t(within.width), int32_t(within.height), block.channels(),
                       block.sampleType(), block.stride(), nullptr);
}

}  // namespace

std::span<const ViewerInfo> viewerTable() {
    return kViewers;
}

const ViewerInfo& viewerInfo(Viewer viewer) {
    for (const ViewerInfo& info : kViewers)
        if (info.viewer == viewer) return info;
    // A viewer absent from the table gets the first entry, so the reference is always valid.
    return kViewers[0];
}

// The match is exact, case included; nullptr means that no viewer has the name.
const ViewerInfo* viewerByName(const std::string& name) {
    for (const ViewerInfo& info : kViewers)
        if (name == info.name) return &info;
    return nullptr;
}

// Fills the levels in increasing size, which the last lines here and the reversed walk in
// makeTiles rely on. A flat viewer uses the image's size and ignores the placement and the face
// size; a cube viewer takes its face size from the options or from the full sphere's width, then
// rounds it to suit its own tiling.
Expected<TilePlan> planTiles(Viewer viewer, const SpherePlacement& placement, int32_t imageWidth,
                             int32_t imageHeight, const PlanOptions& options) {
    const ViewerInfo& info = viewerInfo(viewer);
    TilePlan plan;
    plan.viewer = viewer;
    const int32_t tile = options.tileSize > 0 ? options.tileSize : info.tileSize;
    if (tile < 16 || tile > 8192) return invalidInput("tile sizes run from 16 to 8192 pixels");
    if (!info.cube) {
        if (imageWidth < 1 || imageHeight < 1 || imageWidth > kLargestSide ||
            imageHeight > kLargestSide)
            return invalidInput("the image's size is out of range");
        plan.width = imageWidth;
        plan.height = imageHeight;
        // The top level is the first power of two that covers the longer side: 3000 x 1500 gives
        // 12, as 2^12 = 4096.
        int32_t top = 0;
        while ((int64_t(1) << top) < std::max(imageWidth, imageHeight)) ++top;
        for (int32_t l = 0; l <= top; ++l) {
            // Each level is divided from the full size rather than from its neighbour, so rounding
            // up does not accumulate. For 3000 x 1500, level 12 has d = 1 and the full size, level
            // 11 is 1500 x 750 and level 0 is 1 x 1.
            const int64_t d = int64_t(1) << (top - l);
            const int32_t w = ceilDiv(imageWidth, d), h = ceilDiv(imageHeight, d);
            plan.levels.push_back(
                {l, w, h, tile, info.overlap, ceilDiv(w, tile), ceilDiv(h, tile)});
        }
        return plan;
    }
    if (auto checked = checkPlacement(placement, imageWidth, imageHeight); !checked)
        return checked.error();
    // The default follows the full sphere, not the image, so a crop gets the same face size as the
    // whole panorama would.
    const int64_t wanted =
        options.faceSize > 0 ? options.faceSize : faceSizeFor(placement.fullWidth);
    if (wanted < 1 || wanted > kLargestSide) return invalidInput("the face size is out of range");
    switch (viewer) {
        case Viewer::pannellum: {
            // Tiles never exceed the face. Levels are added until the tile size, doubled each
            // time, reaches the wanted size: 3000 with tiles of 512 takes 4 levels, as 512 * 8 =
            // 4096.
            const int32_t t = int32_t(std::min<int64_t>(tile, wanted));
            int32_t count = 1;
            while ((int64_t(t) << (count - 1)) < wanted) ++count;
            // Rounding to a multiple of 2^(count - 1) makes every level exactly half the next. For
            // 3000 and 4 levels the unit is 8, and the sizes are 375, 750, 1500 and 3000.
            const int64_t unit = int64_t(1) << (count - 1);
            const int64_t size =
                std::max<int64_t>(unit, std::llround(double(wanted) / unit) * unit);
            for (int32_t l = 1; l <= count; ++l)
                plan.levels.push_back(cubeLevel(l, int32_t(size >> (count - l)), t));
            break;
        }
        case Viewer::marzipano: {
            // Every size is a whole number of tiles, so no tile is cut short, but levels need not
            // be exact halves. With 3000 wanted and tiles of 512 the sizes run 3072, 1536, 1024,
            // 512. Halving rounds up to a tile yet still shrinks anything above one tile, so the
            // loop ends at a single tile.
            std::vector<int32_t> sizes{
                int32_t(std::max<int64_t>(tile, std::llround(double(wanted) / tile) * tile))};
            while (sizes.back() > tile) sizes.push_back(ceilDiv(sizes.back() / 2, tile) * tile);
            std::reverse(sizes.begin(), sizes.end());
            for (std::size_t i = 0; i < sizes.size(); ++i)
                plan.levels.push_back(cubeLevel(int32_t(i) + 1, sizes[i], tile));
            break;
        }
        case Viewer::photoSphereViewer: {
            int32_t steps = 0;
            // Picks the power of two nearest, by ratio, to wanted / tile, at most 16. For 3000 and
            // 512 the right side is about 4243: 1024, 2048 and 4096 pass and 8192 does not, so
            // steps is 3.
            while (steps < 4 && double(tile) * double(2 << steps) <= wanted * std::sqrt(2.0))
                ++steps;
            // The tile size gives way to fit the count: 3000 / 8 = 375. All levels then share that
            // size and have 1, 2, 4 and 8 tiles a side.
            const int32_t t =
                int32_t(std::max<int64_t>(1, std::llround(double(wanted) / (1 << steps))));
            for (int32_t k = 0; k <= steps; ++k) plan.levels.push_back(cubeLevel(k, t << k, t));
            static_assert(kSphereViewerMostTiles == 1 << 4);
            break;
        }
        case Viewer::deepZoom:
            break;
    }
    // The size actually planned, which rounding may have moved from the wanted one. The low faces
    // are capped by it so that they are never larger than the top level.
    plan.faceSize = plan.levels.back().size;
    plan.lowSize = std::min(info.lowSize, plan.faceSize);
    return plan;
}

// The overlap is added on inner sides only, and the far sides are clipped to the level. With tiles
// of 254 and an overlap of 1, column 0 covers 0 .. 254 (255 pixels) and column 1 covers 253 .. 508
// (256 pixels).
PixelBox tileBox(const Level& level, int32_t column, int32_t row) {
    const int64_t t = level.tileSize, o = level.overlap;
    const int64_t x0 = column * t - (column > 0 ? o : 0), y0 = row * t - (row > 0 ? o : 0);
    const int64_t x1 = std::min<int64_t>((column + 1) * t + o, level.size);
    const int64_t y1 = std::min<int64_t>((row + 1) * t + o, level.height);
    return {x0, y0, x1 - x0, y1 - y0};
}

std::string tilePath(const TilePlan& plan, const TileKey& key, const std::string& extension) {
    const std::string dot = "." + extension;
    const FaceInfo& face = faceInfo(key.face);
    const std::string level = std::to_string(key.level), x = std::to_string(key.column),
                      y = std::to_string(key.row);
    switch (plan.viewer) {
        case Viewer::pannellum:
            // Keys other than tiles carry no useful level, row or column, so only the face names
            // the file.
            if (key.kind != TileKey::tile)
                return "tiles/fallback/" + std::string(1, face.letter) + dot;
            return "tiles/" + level + "/" + face.letter + y + "_" + x + dot;
        case Viewer::marzipano:
            // The preview is a single file for all faces, so the key's face is ignored.
            if (key.kind != TileKey::tile) return "tiles/preview" + dot;
            return "tiles/" + level + "/" + face.letter + "/" + y + "/" + x + dot;
        case Viewer::photoSphereViewer: {
            const std::string name = kSphereViewerFaces[int(key.face)];
            if (key.kind != TileKey::tile) return "tiles/base/" + name + dot;
            return "tiles/" + level + "/" + name + "_" + y + "_" + x + dot;
        }
        case Viewer::deepZoom:
            // Here the column comes before the row, the reverse of the cube viewers' paths.
            return "tiles_files/" + level + "/" + x + "_" + y + dot;
    }
    return {};
}

// Runs level by level and stops at the first error or when progress returns false; tiles already
// handed to the sink are not taken back. Progress is called between blocks, after their tiles are
// delivered.
Expected<void> makeTiles(const PanoramaSource& source, const SpherePlacement& placement,
                         const TilePlan& plan, const Resampling& resampling, const TileSink& sink,
                         const TileProgress& progress) {
    if (source.channels() != 3 && source.channels() != 4)
        return invalidInput("the panorama has " + std::to_string(source.channels()) +
                            " channels; RGB or RGBA is needed");
    const bool cube = viewerInfo(plan.viewer).cube;
    const int32_t faces = cube ? kFaceCount : 1;
    int64_t total = 0, done = 0;
    for (const Level& level : plan.levels) total += int64_t(level.size) * level.height * faces;
    total += int64_t(plan.lowSize) * plan.lowSize * kFaceCount;

    for (auto level = plan.levels.rbegin(); level != plan.levels.rend(); ++level) {
        // Tiles per block side: 4 for tiles of 512, 8 for 254. Tiles above 2048 would give 0 and
        // stall the loops, hence the minimum of 1.
        const int32_t group = std::max(1, kBlockSide / level->tileSize);
        for (int32_t f = 0; f < faces; ++f) {
            for (int32_t br = 0; br < level->rows; br += group) {
                for (int32_t bc = 0; bc < level->columns; bc += group) {
                    const int32_t c1 = std::min(level->columns, bc + group);
                    const int32_t r1 = std::min(level->rows, br + group);
                    const PixelBox first = tileBox(*level, bc, br);
                    const PixelBox last = tileBox(*level, c1 - 1, r1 - 1);
                    // Spans from the first tile's corner to the last tile's far corner, overlaps
                    // included, so every tile of the group can be cut from this one rendering.
                    const PixelBox block{first.left, first.top, last.left + last.width - first.left,
                                         last.top + last.height - first.top};
                    auto pixels = cube ? renderFaceBlock(source, placement, Face(f), level->size,
                                                         block, resampling)
                                       : renderFlatBlock(source, *level, block, resampling);
                    if (!pixels) return pixels.error();
                    std::vector<TileKey> keys;
                    std::vector<Image> views;
                    for (int32_t r = br; r < r1; ++r) {
                        for (int32_t c = bc; c < c1; ++c) {
                            PixelBox b = tileBox(*level, c, r);
                            // tileBox counts from the level's corner; viewOf needs positions
                            // within the block.
                            b.left -= block.left;
                            b.top -= block.top;
                            auto view = viewOf(*pixels, b);
                            if (!view) return view.error();
                            keys.push_back({TileKey::tile, level->number, Face(f), c, r});
                            views.push_back(std::move(*view));
                        }
                    }
                    // The views point into pixels, which ends with this iteration, so delivery has
                    // to finish here before the next block.
                    if (auto delivered = deliver(keys, views, sink); !delivered)
                        return delivered.error();
                    done += block.width * block.height;
                    if (progress && !progress(done, total)) return cancellation();
                }
            }
        }
    }

    if (plan.lowSize == 0) return {};
    std::array<Image, kFaceCount> low;
    for (const FaceInfo& info : faceTable()) {
        // Rendered from the panorama itself rather than reduced from the tiles, which are no
        // longer held.
        auto face = renderFace(source, placement, info.face, plan.lowSize, resampling);
        if (!face) return face.error();
        low[int(info.face)] = std::move(*face);
    }
    std::vector<TileKey> keys;
    std::vector<Image> views;
    if (plan.viewer == Viewer::marzipano) {
        // One column of faces: a strip of the layout's faces turned upright.
        const int32_t n = plan.lowSize;
        auto strip = Image::make(n, n * kFaceCount, source.channels(), source.sampleType());
        if (!strip) return strip.error();
        for (int32_t i = 0; i < kFaceCount; ++i) {
            const Image& face = low[int(kPreviewOrder[i])];
            // Row by row, as the face and the strip may have different strides.
            for (int32_t y = 0; y < n; ++y)
                std::copy(face.row(y), face.row(y) + face.rowBytes(), strip->row(i * n + y));
        }
        keys.push_back({TileKey::preview, 0, Face::front, 0, 0});
        views.push_back(std::move(*strip));
    } else {
        for (const FaceInfo& info : faceTable()) {
            keys.push_back({TileKey::lowFace, 0, info.face, 0, 0});
            views.push_back(std::move(low[int(info.face)]));
        }
    }
    if (auto delivered = deliver(keys, views, sink); !delivered) return delivered.error();
    if (progress && !progress(total, total)) return cancellation();
    return {};
}

}  // namespace kv::tiles
