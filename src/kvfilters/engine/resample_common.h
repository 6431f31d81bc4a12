// Pieces shared by the plain and the anti-aliased engine: the geometry of a
// run, the pixel sizes the kernels handle, clearing a destination pixel by
// channel mode, and the progress cadence. Internal to the engines, but for
// the insert's coverage search (assembly/insert_coverage.h), which maps its
// points through the step as the engines do.
#pragma once

#include <cstdint>
#include <vector>

#include "kvfilters/core/image_record.h"
#include "kvfilters/core/pixel_layout.h"
#include "kvfilters/core/transform_stack.h"
#include "kvfilters/geometry/morph.h"

namespace kv::detail {

// Sizes, centres (pixel index = centred coordinate + centre) and the
// destination region of a run.
struct RunGeometry {
    int32_t ws, hs, wd, hd;
    double cxs, cys, cxd, cyd;
    int32_t top, bottom, left, right;  // region rows top .. bottom-1, columns left .. right-1
    int32_t regionWidth() const { return right > left ? right - left : 0; }
    int32_t regionHeight() const { return bottom > top ? bottom - top : 0; }
};

RunGeometry runGeometry(const ImageRecord& source, const ImageRecord& destination);

// The pixel-size row of bitsPerPixel when the kernels handle it (three or four
// samples), else null.
const PixelLayout* resamplingLayout(int32_t bitsPerPixel);

// Source point inside the source: -1 <= x < w and -1 <= y < h. Written so that
// a coordinate that is not a number (or infinite) is outside.
inline bool insideSource(double xs, double ys, double ws, double hs) {
    return (xs >= -1.0) & (xs < ws) & (ys >= -1.0) & (ys < hs);
}

// Steps of a stack whose row forms a PointMap holds; longer stacks are
// mapped point by point.
inline constexpr int kRowFormSteps = 16;

// A step of a run. When it is the stack evaluator, its loop runs in the
// engine: the same calls with the same arguments in the same order, one call
// less per point, and a stack of one step is that step. rows holds the row
// forms (rowFormOf) of the steps, or of function when there is no stack,
// looked up once for the run: rows[k] maps spans[k] steps from step k on,
// null where step k has none (spans[k] is 1 then).
struct PointMap {
    CoordFunc function;
    void* params;
    const TransformStep* stack;  // the steps when the step is the stack evaluator
    RowFunc rows[kRowFormSteps];
    int32_t spans[kRowFormSteps];
    // Steps that mapRow maps a piece of a row at a time (all of them), when
    // some step has a row form; 0 maps point by point.
    int32_t rowSteps;
    // Every step has a separable row form (RowRun): a row's x are those of
    // any other row, bit for bit, and its y is one value.
    bool separable;
};

PointMap pointMap(const TransformStep& step);

// A PointMap for one thread of a run: where the map's steps (the step itself
// or the steps of its stack) hold morph steps, a copy of the steps whose
// morph steps have blocks of their own that keep their search state in
// *search; otherwise the map as it is. Filled in place; never moved or
// copied once filled.
struct SearchBinding {
    PointMap map;
    std::vector<TransformStep> steps;
    std::vector<MorphBlock> blocks;
};
void bindMorphSearch(const PointMap& map, MorphSearch* search, SearchBinding* out);

// (x, y) -> (*outX, *outY) through the step, centred pixels both; its result.
inline int32_t mapPoint(const PointMap& map, double x, double y, double* outX, double* outY) {
    if (!map.stack) return map.function(x, y, outX, outY, map.params);
    for (const TransformStep* step = map.stack; step->function; ++step) {
        if (!step->function(x, y, outX, outY, step->params)) return 0;
        x = *outX;
        y = *outY;
    }
    return 1;
}

// The points (x0 + j, y), j = 0 .. n - 1, of one row through the step:
// outX[j], outY[j] what the step wrote (0 where it wrote nothing), valid[j]
// 1 where it returned non-zero. Every engine maps its rows through here, with
// the results of mapPoint point by point up to the row forms' 1e-9 pixels
// (transform_stack.h), and the same bits for the same point wherever it lies
// in a row. Steps with row forms map pieces of the row step by step; the
// others map them point by point in between. Keeps no state: calls may run on
// several threads at once with different outputs.
void mapRow(const PointMap& map, double x0, double y, int32_t n, double* outX, double* outY,
            unsigned char* valid);

// Any points (x[j], y[j]), j = 0 .. n - 1, through the step as mapRow maps
// its points; x and y are read only.
void mapPoints(const PointMap& map, const double* x, const double* y, int32_t n, double* outX,
               double* outY, unsigned char* valid);

// Clears a destination pixel by channel mode: mode 0 every byte (alpha too),
// modes 1 .. 6 the samples of their colour channels; other modes nothing.
void clearPixel(unsigned char* pixel, const PixelLayout& layout, int32_t channelMode);

// Progress reports every ceil(hd / 50) rows: command 1 with r * 100 / hd when
// the run shows progress, command 3 otherwise.
class RowProgress {
  public:
    RowProgress(int32_t destinationHeight, bool showProgress);
    // Called before each row r; false when the report says cancel.
    bool beforeRow(int32_t row);
    // Whether the call before row r reports (and may cancel) when the first
    // row was `first`.
    bool reportsAt(int32_t row, int32_t first) const {
        return every_ > 0 && (row - first + 1) % every_ == 0;
    }
    // Whether the call before row r may cancel: only a report that is shown
    // can be.
    bool cancelsAt(int32_t row, int32_t first) const { return show_ && reportsAt(row, first); }

  private:
    int32_t height_;
    int32_t every_;
    int32_t counter_ = 0;
    bool show_;
};

}  // namespace kv::detail
