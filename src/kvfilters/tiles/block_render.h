// One block of a face or a level rendered through the library's engine: the
// stacks of a view of the sphere (or of a flat scale), the rectangle of the
// panorama the block reaches, and the engine run over it. Internal to the
// tilers.
#pragma once

#include <cstdint>

#include "kvfilters/core/image_record.h"
#include "kvfilters/core/transform_stack.h"
#include "kvfilters/expected.h"
#include "kvfilters/image.h"
#include "kvfilters/tiles/panorama_source.h"

namespace kv::tiles {

// The resampling of every face, level and way back: an interpolator number of
// the library's table (0 .. 7 plain, 8 .. 23 anti-aliased; default aa-triangle)
// and the gamma of the resampling.
struct Resampling {
    int32_t interpolator = 9;
    double gamma = 1.0;
};

namespace detail {

// The two stacks of a run and the records and parameters their steps point
// into: map takes a destination point to a source point, inverse the other
// way (centred pixels). Filled in place; never moved or copied once filled.
struct RunStacks {
    TransformStep map[kStackEntries + 3];
    TransformStep inverse[kStackEntries + 3];
    TransformParams mapParams;
    TransformParams inverseParams;
    ImageRecord view;
    ImageRecord pano;
    double scale[2];  // flat levels: source pixels per destination pixel
    double inverseScale[2];
    double shift[2];  // sphere (or level source) -> source box, x and y
    double unshift[2];
};

// Stacks of a rectilinear view of the sphere: a square view `size` pixels wide
// with a 90-degree field of view looking at (yaw, pitch), degrees as extract
// takes them, of a sphere fullWidth pixels round.
void viewStacks(RunStacks* stacks, int32_t size, double yaw, double pitch, int64_t fullWidth);

// Stacks of a flat level: destination pixel (x, y) shows source point (x sx,
// y sy), centred pixels both.
void scaleStacks(RunStacks* stacks, double sx, double sy);

// Ends the map stack with a shift by (dx, dy) and starts the inverse with the
// opposite one: the source points then lie in a box whose centre is (dx, dy)
// away from the stacks' source centre.
void shiftStacks(RunStacks* stacks, double dx, double dy);

// The source pixels the destination pixels of block (destination pixels of a
// width x height destination) reach through map, in the source's pixel
// coordinates (column, row; fractions kept), with `margin` destination pixels
// around the block: the bounding box of the mapped edge of the enlarged block.
// For a sphere source (wrapWidth > 0), columns are unwrapped along the edge:
// left may be negative and right beyond wrapWidth, and an edge that goes
// round a pole gives fullWidth (all columns, rows from that pole).
struct Footprint {
    bool fullWidth = false;
    bool mapped = false;  // some point of the edge maps
    double left = 0.0, right = 0.0, top = 0.0, bottom = 0.0;
};
Footprint footprintOf(const TransformStep* map, int32_t width, int32_t height,
                      const PixelBox& block, int32_t margin, int64_t sourceWidth,
                      int64_t sourceHeight, bool wrapWidth);

// Source pixels beyond a footprint that an interpolator may read: its window
// for the plain engine, the seeds' neighbours for the anti-aliased one.
int32_t sourceMargin(int32_t interpolator);
// Destination pixels beyond a block that the filter reaches.
int32_t destinationMargin(int32_t interpolator);

// Runs the engine over source (the box of the panorama the stacks' shift
// leads to; its format 4 when it spans the whole sphere, which the engine
// wraps) into the block of a destination of width x height: the block's
// pixels, with the source's channels and sample type. Messages of the
// engine become the error.
Expected<Image> runEngine(const Image& source, bool sourceWraps, int32_t width, int32_t height,
                          const PixelBox& block, const RunStacks& stacks,
                          const Resampling& resampling);

// A block of zeros of the given shape (a block outside the panorama).
Expected<Image> emptyBlock(const PixelBox& block, int32_t channels, SampleType type);

}  // namespace detail
}  // namespace kv::tiles
