// The resampling engine: renders a destination image from a source image and
// a transform step that maps destination points to source points, with one of
// the interpolators of interpolators.h, in linear light through the gamma
// tables of gamma.h.
//
// Pixel coordinates: column c of a width-w image lies at x = c - (w/2 - 0.5),
// row r of a height-h image at y = r - (h/2 - 0.5); the step works in these
// centred coordinates. Source and destination have the same bitsPerPixel;
// their pixel blocks must not overlap.
//
// Destination region: the destination's selection when its bottom or right is
// non-zero (rows top .. bottom-1, columns left .. right-1), else the whole
// image. The destination's pixel block holds the region only: pixel (c, r) at
// (r - top) * bytesPerLine + (c - left) * bytesPerPixel.
//
// Outcome: the value-returning entries (runTransform, runPlainEngine,
// runAntialiasedEngine) return it, with the messages of engine/outcome.h,
// and set request->success (1 done, 0 failed or cancelled; rows already
// computed stay written); the classic entries (transformImage and the others)
// are the same runs that hand the messages to errorBox as well. Progress goes
// through progressWindow, from the calling thread only. Each run owns its
// gamma tables, buffers and search state and releases them on every way out,
// and the engine reads and writes no file: the transform options files are
// the front end's (request->engineFiles, core/engine_files.h). Runs may
// overlap in one process, on different threads.
//
// Rows run on the threads of core/threads.h; the bytes written are the same
// at every thread count, and a cancelled run leaves the rows after the
// cancelling report as they were, as one thread would.
#pragma once

#include <cstdint>

#include "kvfilters/core/channel_modes.h"
#include "kvfilters/core/transform_request.h"
#include "kvfilters/core/transform_stack.h"
#include "kvfilters/engine/outcome.h"
#include "kvfilters/expected.h"

namespace kv {

// Columns left .. right - 1 of a destination row.
struct ColumnSpan {
    int32_t left;
    int32_t right;
};

// The destination pixels a run computes, for a caller that knows where its
// step can map into the source (an insert renders only what its image
// covers). Region row r (top <= r < bottom) computes the spans
// spans[rowStart[r - top]] .. spans[rowStart[r - top + 1] - 1]: destination
// columns in increasing order, not overlapping (columns outside the region
// are ignored). Every other pixel of the region must be one that the step
// maps outside the source or fails to map: a coverage may be larger than
// needed, never smaller. Such pixels are cleared by channel mode as the run
// would clear them, or left as they are when `cleared` says the destination
// holds zeros there. Everything else is as in a run without coverage: the
// same progress reports and the same bytes. With a grid step (the plain
// engine's fast transformation) the spans are widened to whole grid
// intervals of the region's row, so that the grid is the full row's.
struct RenderCoverage {
    const int32_t* rowStart;  // region height + 1 entries
    const ColumnSpan* spans;
    bool cleared;
};

// The common entry: interpolator 8 or above runs the anti-aliased engine
// (resample_aa.h) with all arguments, anything else the plain engine. step
// maps destination to source, inverseStep source to destination
// (anti-aliased only). coverage: only the pixels of a coverage (null: all).
Expected<void> runTransform(TransformRequest* request, const TransformStep* step,
                            const TransformStep* inverseStep, int32_t channelMode,
                            int32_t imageNumber, const RenderCoverage* coverage = nullptr);

// The plain engine. Reads request->source, destination, mode (flags 0x08 alpha
// mask, 0x10 progress with captions, 0x80 source wraps horizontally),
// interpolator (0 .. 7), gamma (1.0 for Lab sources), fastTransform (grid
// step in destination columns, 0 = exact for every pixel) and engineFiles,
// whose options the run asks for at its start (they may change the grid step
// and turn on the evaluation mode when a step is in force) and to which it
// hands the grid deviations of the evaluation mode at its end. imageNumber
// appears in the progress caption of channel mode 0. Errors: invalid
// "Unsupported Pixel Size: %d" (also for 8 bits per pixel) and "Invalid
// Interpolator selected"; noMemory "Not enough Memory" and the gamma
// tables' failure; cancelled; failed without a message for a request
// without images or step. Points of the step that fail, are not numbers or
// fall outside -1 <= x < w, -1 <= y < h of the source are cleared by channel
// mode; with a grid step, the grid's points decide. In the evaluation mode the
// grid decides which pixels are inside and those are sampled at their exact
// points, wherever these lie (windows beyond the edge repeat it; a point that
// is not a number is cleared); the deviations of all of them count.
Expected<void> runPlainEngine(TransformRequest* request, const TransformStep* step,
                              int32_t channelMode, int32_t imageNumber,
                              const RenderCoverage* coverage = nullptr);

// runTransform, the outcome's messages handed to errorBox.
void transformImage(TransformRequest* request, const TransformStep* step,
                    const TransformStep* inverseStep, int32_t channelMode, int32_t imageNumber);

// transformImage computing only the pixels of a coverage (null: all).
void transformImageCovered(TransformRequest* request, const TransformStep* step,
                           const TransformStep* inverseStep, int32_t channelMode,
                           int32_t imageNumber, const RenderCoverage* coverage);

// resampleImage with image number 1, for callers without an inverse step; an
// interpolator of 8 or above fails with "Invalid Interpolator selected".
void transformImagePlain(TransformRequest* request, const TransformStep* step, int32_t channelMode);

// runPlainEngine, the outcome's messages handed to errorBox.
void resampleImage(TransformRequest* request, const TransformStep* step, int32_t channelMode,
                   int32_t imageNumber);

}  // namespace kv
