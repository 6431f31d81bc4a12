// The anti-aliased engine for interpolator numbers 8 to 23 (the filters of
// the interpolator table, interpolators.h). Where the plain engine samples a
// fixed window around one source point, this engine filters: a destination
// pixel at (xd, yd) is the normalised sum of the source pixels whose images
// in the destination lie within the filter's support around it, each weighed
// by K(ey, G) x K(ex, G) of its destination-space offset (ex, ey). Where the
// transformation enlarges, an offset is shortened to its source-space length,
// so that the support never covers less than one source pixel.
//
// The search of a destination pixel starts at the four source pixels around
// its source point and visits exactly the source pixels 8-connected to them
// through pixels of non-zero weight, plus their neighbours. Each visited pixel
// is placed through the inverse step, remembered in a position cache of the
// run (299993 entries, direct-mapped), so that neighbouring destination pixels
// rarely place a source pixel twice.
//
// Coordinates, the destination region and the channel modes as for the plain
// engine (resample.h). Reads request->source, destination, mode (0x08 alpha
// mask, 0x10 progress with captions), interpolator and gamma (1.0 for Lab
// sources); not fastTransform, nor the transform options file. A source of
// format 4 (equirectangular) wraps around horizontally; mode flag 0x80 is not
// read. Sample values enter through the gamma tables (8 and 16 bits) or as
// they are (float); every visited pixel counts whatever its alpha.
//
// Outcome as for the plain engine (resample.h): returned by
// runAntialiasedEngine and set in request->success (1 done, also for a region
// without rows; 0 failed or cancelled, rows already computed stay written);
// resampleImageAA hands the messages to errorBox as well. Progress through
// progressWindow (caption with command 0 under flag 0x10, then reports every
// ceil(hd / 50) rows as the plain engine makes them). The run's gamma tables
// and buffers are its own and released on every way out.
//
// Rows run on the threads of core/threads.h, each thread with its own search
// state (cache, lists, separable state): the bytes are the same at every
// thread count, and a cancelled or failed run leaves the rows after it as
// one thread would.
#pragma once

#include <cstdint>

#include "kvfilters/core/transform_request.h"
#include "kvfilters/core/transform_stack.h"
#include "kvfilters/engine/resample.h"
#include "kvfilters/expected.h"

namespace kv {

// step: destination -> source, inverseStep: source -> destination, both in
// centred pixel coordinates; the inverse step's result is not consulted.
//
// Per destination pixel: a pixel whose source point the step fails to give,
// or that falls outside -1 <= x < w, -1 <= y < h of the source, is cleared by
// channel mode; so is one whose source pixel at (max(floor x, 0),
// max(floor y, 0)) has an alpha of exactly 0 under the alpha mask flag. A
// pixel whose search finds no weight is written black. The written pixel has
// full-scale alpha in every channel mode and the colour channels of its mode.
//
// Errors, in this order: invalid "Unsupported Pixel Size: %d" (also for 8
// bits per pixel) and "Invalid Antialiased Interpolator selected" (a number
// outside 8 .. 23); noMemory "Not enough memory" then "Could not set up
// lookup table for Gamma Correction", and "Not enough Memory" when the
// pending list or the visited set cannot be allocated (nothing is written),
// or the position cache cannot be had or the pending list cannot grow during
// a search (the run stops there); cancelled. Null request fields or steps fail without a
// message. coverage: only the pixels of a coverage (null: all).
Expected<void> runAntialiasedEngine(TransformRequest* request, const TransformStep* step,
                                    const TransformStep* inverseStep, int32_t channelMode,
                                    int32_t imageNumber, const RenderCoverage* coverage = nullptr);

// runAntialiasedEngine, the outcome's messages handed to errorBox.
void resampleImageAA(TransformRequest* request, const TransformStep* step,
                     const TransformStep* inverseStep, int32_t channelMode, int32_t imageNumber);

}  // namespace kv
