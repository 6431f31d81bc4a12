// Multi-resolution tile pyramids of a panorama for web viewers: the cube
// tiles of the 360-degree viewers (pannellum, marzipano, photo-sphere-viewer
// with its cube-tiles adapter) and the flat DeepZoom pyramid, each with the
// level sizes, tile size, overlap and names its viewer reads, and the low
// resolution set it shows first (its fallback for old devices).
//
// Every level is rendered from the full panorama through the library's
// engine (never from the level above), block by block as cube_faces.h says:
// a block is a few tiles of one face (or of one flat level), read from the
// panorama source as the rectangle it reaches. Tiles go to the caller's sink
// as images (the library writes no files): the sink runs on the threads of
// the pool, several at once, and gets the same tiles with the same bytes at
// every thread count. Memory: one block and its source rectangle, and what
// the sink holds.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "kvfilters/expected.h"
#include "kvfilters/image.h"
#include "kvfilters/tiles/block_render.h"
#include "kvfilters/tiles/cube_faces.h"
#include "kvfilters/tiles/panorama_source.h"

namespace kv::tiles {

enum class Viewer { pannellum, marzipano, photoSphereViewer, deepZoom };

// What a viewer reads. Names: tile paths relative to the output folder.
struct ViewerInfo {
    Viewer viewer;
    const char* name;     // "pannellum", "marzipano", "photo-sphere-viewer", "deepzoom"
    bool cube;            // cube faces of the sphere; else the flat image
    int32_t tileSize;     // default tile side, pixels
    int32_t overlap;      // pixels a tile reaches into each neighbour
    int32_t lowSize;      // face size of the low resolution set; 0: none
    const char* lowNote;  // what that set is, for the usage text
};

std::span<const ViewerInfo> viewerTable();
const ViewerInfo& viewerInfo(Viewer viewer);
// The row of a name in the table; null for none.
const ViewerInfo* viewerByName(const std::string& name);

// One level: `number` as the viewer numbers it in its names; size x height
// pixels (a cube level's faces are size x size), in tiles of tileSize with
// the overlap; columns x rows tiles (per face).
struct Level {
    int32_t number = 0;
    int32_t size = 0;
    int32_t height = 0;
    int32_t tileSize = 0;
    int32_t overlap = 0;
    int32_t columns = 0;
    int32_t rows = 0;
};

// The levels of one panorama for one viewer, smallest first.
struct TilePlan {
    Viewer viewer = Viewer::pannellum;
    std::vector<Level> levels;
    int32_t faceSize = 0;  // cube: the largest level's face size
    int32_t lowSize = 0;   // cube: face size of the low resolution set (0: none)
    int64_t width = 0;     // flat: the image's size
    int64_t height = 0;
};

// What the caller may choose: the largest level's face size (0: from the
// panorama's resolution, faceSizeFor, as close as the viewer's rules let)
// and the tile size (0: the viewer's).
struct PlanOptions {
    int32_t faceSize = 0;
    int32_t tileSize = 0;
};

// The plan for a panorama of imageWidth x imageHeight placed on the sphere
// by placement (cube viewers read the sphere, the flat one the image).
// Rules: pannellum, levels 1 .. n each half the next, the largest a multiple
// of 2^(n-1) so that every level is whole, tiles of 512 with smaller ones at
// the right and bottom; marzipano, every level a multiple of the tile size
// (512), each about half the next, down to one tile, numbered from 1 (0 is
// the preview); photo-sphere-viewer, levels of 1, 2, 4 .. 16 tiles a side
// (its limit), tiles of the one size that makes the largest level nearest
// the face size; deepzoom, levels 0 .. ceil(log2(max side)), each
// ceil(side / 2^k), tiles of 254 with an overlap of 1. invalid for sizes
// out of range.
Expected<TilePlan> planTiles(Viewer viewer, const SpherePlacement& placement, int32_t imageWidth,
                             int32_t imageHeight, const PlanOptions& options);

// One image the sink gets.
struct TileKey {
    enum Kind { tile, lowFace, preview } kind = tile;
    int32_t level = 0;        // Level::number (tile)
    Face face = Face::front;  // cube tiles and low resolution faces
    int32_t column = 0;
    int32_t row = 0;
};

// The tile's place in the output folder, with the file extension (no dot):
// pannellum "tiles/<level>/<f><row>_<column>", its fallback faces
// "tiles/fallback/<f>"; marzipano "tiles/<level>/<f>/<row>/<column>", its
// preview "tiles/preview" (the six faces in the order b d f l r u, one under
// the other); photo-sphere-viewer "tiles/<level>/<face>_<row>_<column>"
// with its face names (left front right back top bottom), its base faces
// "tiles/base/<face>"; deepzoom "tiles_files/<level>/<column>_<row>".
std::string tilePath(const TilePlan& plan, const TileKey& key, const std::string& extension);

// The pixels a tile of a level covers (its overlap included), in level pixels.
PixelBox tileBox(const Level& level, int32_t column, int32_t row);

// Called for each image; false stops the run with its error.
using TileSink = std::function<Expected<void>(const TileKey& key, const Image& pixels)>;
// Called on the calling thread after each block with the pixels rendered so
// far and in all; false cancels the run.
using TileProgress = std::function<bool(int64_t done, int64_t total)>;

// Renders every tile of the plan (and its low resolution set) from source and
// hands it to sink. Errors: the source's, the engine's, the sink's first (in
// the order one thread meets them), cancellation.
Expected<void> makeTiles(const PanoramaSource& source, const SpherePlacement& placement,
                         const TilePlan& plan, const Resampling& resampling, const TileSink& sink,
                         const TileProgress& progress = nullptr);

}  // namespace kv::tiles
