/*
 * Prepares a resampling run and maps its points. pointMap turns a step or a stack of steps into a
 * PointMap, choosing row forms where rowFormOf offers usable ones, and bindMorphSearch gives a run
 * its own copy of that map with a search state in its morph steps. mapRow and mapPoints then push
 * points through the map, by row forms when rowSteps is above 0 and through mapPoint otherwise.
 * The rest settles centres and region, picks the pixel layout, clears pixels and reports progress
 * between rows.
 */
#include "kvfilters/engine/resample_common.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kvfilters/core/services.h"

namespace kv::detail {

// Centres are halfway between the first and last pixel: a width of 5 gives 2.0, a width of 4 gives
// 1.5, so centred coordinates of an even size lie on halves.
RunGeometry runGeometry(const ImageRecord& source, const ImageRecord& destination) {
    RunGeometry g{};
    g.ws = source.width;
    g.hs = source.height;
    g.wd = destination.width;
    g.hd = destination.height;
    g.cxs = g.ws / 2.0 - 0.5;
    g.cys = g.hs / 2.0 - 0.5;
    g.cxd = g.wd / 2.0 - 0.5;
    g.cyd = g.hd / 2.0 - 0.5;
    const PixelRect& s = destination.selection;
    // A selection whose right and bottom are both 0 counts as none, and the region is then the
    // whole destination. Other selections are taken as they are, without clamping to the image.
    if (s.bottom != 0 || s.right != 0) {
        g.top = s.top;
        g.bottom = s.bottom;
        g.left = s.left;
        g.right = s.right;
    } else {
        g.top = 0;
        g.bottom = g.hd;
        g.left = 0;
        g.right = g.wd;
    }
    return g;
}

namespace {

// Points of a row mapped step by step at a time: room for the inputs of the
// first step, on the stack.
constexpr int32_t kRowPiece = 256;

// Points (xs[j], ys[j]), j = 0 .. n - 1, step by step through the row forms.
void mapSteps(const PointMap& map, const double* xs, const double* ys, int32_t n, double* outX,
              double* outY, unsigned char* valid) {
    // The outputs are reset before any input is read, so xs and ys must not be the output arrays.
    for (int32_t j = 0; j < n; ++j) {
        outX[j] = 0.0;
        outY[j] = 0.0;
        valid[j] = 1;
    }
    const double* x = xs;
    const double* yIn = ys;
    const TransformStep single{map.function, map.params};
    const TransformStep* steps = map.stack ? map.stack : &single;
    // k moves from the start of one run to the next; rows and spans are meaningful only at those
    // starts.
    for (int32_t k = 0; k < map.rowSteps; k += map.spans[k]) {
        const TransformStep& step = steps[k];
        if (const RowFunc row = map.rows[k]) {
            // A run of several steps takes the steps as its parameters.
            void* params = map.spans[k] == 1 ? step.params : const_cast<TransformStep*>(&step);
            row(x, yIn, outX, outY, valid, n, params);
        } else {
            // A point that failed an earlier step is skipped, so its valid flag stays 0.
            for (int32_t j = 0; j < n; ++j)
                if (valid[j])
                    valid[j] = step.function(x[j], yIn[j], &outX[j], &outY[j], step.params) != 0;
        }
        // From the second run on, input and output are the same arrays, so a row form has to work
        // in place.
        x = outX;
        yIn = outY;
    }
}

// Points first + j, j = 0 .. n - 1, of the row; outputs from outX[0] on.
void mapPiece(const PointMap& map, double x0, int32_t first, double y, int32_t n, double* outX,
              double* outY, unsigned char* valid) {
    double xs[kRowPiece], ys[kRowPiece];
    for (int32_t j = 0; j < n; ++j) {
        xs[j] = x0 + (first + j);
        ys[j] = y;
    }
    mapSteps(map, xs, ys, n, outX, outY, valid);
}

}  // namespace

void mapPoints(const PointMap& map, const double* x, const double* y, int32_t n, double* outX,
               double* outY, unsigned char* valid) {
    if (map.rowSteps > 0) {
        mapSteps(map, x, y, n, outX, outY, valid);
        return;
    }
    for (int32_t j = 0; j < n; ++j) {
        outX[j] = 0.0;
        outY[j] = 0.0;
        valid[j] = mapPoint(map, x[j], y[j], &outX[j], &outY[j]) != 0;
    }
}

void mapRow(const PointMap& map, double x0, double y, int32_t n, double* outX, double* outY,
            unsigned char* valid) {
    if (map.rowSteps > 0) {
        // 600 points go as pieces of 256, 256 and 88.
        for (int32_t j = 0; j < n; j += kRowPiece)
            mapPiece(map, x0, j, y, std::min(kRowPiece, n - j), outX + j, outY + j, valid + j);
        return;
    }
    // x from the column each time (x0 + j is exact for the engines' half-pixel
    // columns), y from memory: no value is carried from one call to the next,
    // so a call can start while the last one is still computing.
    const double* const row = &y;
    for (int32_t j = 0; j < n; ++j) {
        outX[j] = 0.0;
        outY[j] = 0.0;
        valid[j] = mapPoint(map, x0 + j, *row, &outX[j], &outY[j]) != 0;
    }
}

PointMap pointMap(const TransformStep& step) {
    PointMap map{step.function, step.params, nullptr, {}, {}, 0, false};
    TransformStep single[2] = {{step.function, step.params}, {nullptr, nullptr}};
    const TransformStep* steps = single;
    int32_t count = step.function ? 1 : 0;
    if (step.function == execStack && step.params) {
        const auto* stack = static_cast<const TransformStep*>(step.params);
        // A stack of one step is unwrapped into a plain step: map.stack stays null and the step is
        // called directly.
        if (stack[0].function && !stack[1].function) {
            map.function = single[0].function = stack[0].function;
            map.params = single[0].params = stack[0].params;
        } else {
            map = {nullptr, nullptr, stack, {}, {}, 0, false};
            steps = stack;
            count = 0;
            while (stack[count].function && count <= kRowFormSteps) ++count;
            // Counting stops one past the limit, which is enough to tell. Such a map keeps
            // rowSteps 0 and separable false, so its points go through mapPoint.
            if (count > kRowFormSteps) return map;
        }
    }
    // Separable holds only if each run has a usable row form that is itself separable; an empty
    // stack is not separable.
    bool anyRow = false, separable = count > 0;
    for (int32_t k = 0; k < count;) {
        const RowRun run = rowFormOf(steps + k);
        // A run of several steps needs the stack itself as its parameters.
        const bool usable =
            run.row && run.steps >= 1 && run.steps <= count - k && (run.steps == 1 || map.stack);
        map.rows[k] = usable ? run.row : nullptr;
        map.spans[k] = usable ? run.steps : 1;
        anyRow = anyRow || usable;
        separable = separable && usable && run.separable;
        k += map.spans[k];
    }
    // With no row form at all rowSteps stays 0; a single usable one sends the whole stack through
    // mapSteps, which calls the other steps point by point.
    if (anyRow) map.rowSteps = count;
    map.separable = separable;
    return map;
}

// The bound map points into the vectors of *out, so *out must outlive its use, and a copy of it
// would still refer to the original's blocks and steps. Without morph steps the map is left as
// given.
void bindMorphSearch(const PointMap& map, MorphSearch* search, SearchBinding* out) {
    out->map = map;
    out->steps.clear();
    out->blocks.clear();
    const auto isMorph = [](const TransformStep& step) {
        return step.function == morphPoint && step.params;
    };
    const auto bound = [&](const TransformStep& step) {
        MorphBlock block = *static_cast<const MorphBlock*>(step.params);
        block.search = search;
        out->blocks.push_back(block);
        return TransformStep{morphPoint, &out->blocks.back()};
    };
    if (!map.stack) {
        if (!isMorph({map.function, map.params})) return;
        out->blocks.reserve(1);
        out->map.params = bound({map.function, map.params}).params;
        return;
    }
    std::size_t count = 0, morphs = 0;
    for (const TransformStep* step = map.stack; step->function; ++step, ++count)
        morphs += isMorph(*step);
    if (morphs == 0) return;
    out->blocks.reserve(morphs);  // the steps point into it: it must not grow again
    out->steps.reserve(count + 1);
    for (std::size_t k = 0; k < count; ++k)
        out->steps.push_back(isMorph(map.stack[k]) ? bound(map.stack[k]) : map.stack[k]);
    // The null function ends the stack, as the counting loop above expects.
    out->steps.push_back({nullptr, nullptr});
    out->map.stack = out->steps.data();
}

// Null for an unknown depth and for layouts without 3 or 4 samples per pixel.
const PixelLayout* resamplingLayout(int32_t bitsPerPixel) {
    const PixelLayout* layout = findPixelLayout(bitsPerPixel);
    if (!layout || (layout->samplesPerPixel != 3 && layout->samplesPerPixel != 4)) return nullptr;
    return layout;
}

// Mode 0 clears the whole pixel, and modes 1 to 6 only the chosen channels: mode 4 has bits 3, so
// red and green become 0 and blue keeps its value. Other modes change nothing.
void clearPixel(unsigned char* pixel, const PixelLayout& layout, int32_t channelMode) {
    // Channel bits by mode: 1 red, 2 green, 4 blue.
    static constexpr unsigned kChannels[7] = {0, 1, 2, 4, 3, 5, 6};
    if (channelMode == 0) {
        std::memset(pixel, 0, layout.bytesPerPixel);
        return;
    }
    if (channelMode < 0 || channelMode > 6) return;
    for (int c = 0; c < 3; ++c)
        if (kChannels[channelMode] & (1u << c))
            std::memset(pixel + layout.alphaOffset + c * layout.bytesPerSample, 0,
                        layout.bytesPerSample);
}

// The interval is the height divided by 50, rounded up, which gives at most 50 reports: 120 rows
// report at each third call. A height of 0 gives interval 0.
RowProgress::RowProgress(int32_t destinationHeight, bool showProgress)
    : height_(destinationHeight),
      every_(destinationHeight > 0 ? (destinationHeight + 49) / 50 : 0),
      show_(showProgress) {}

// Between reports this returns true at once. At a report the window is called even when progress
// is not shown, and an answer of 0 from it makes the result false.
bool RowProgress::beforeRow(int32_t row) {
    if (++counter_ != every_) return true;
    counter_ = 0;
    if (!show_) return progressWindow(3, "") != 0;
    char text[32];
    // The percentage is formed in 64 bits, since row * 100 can exceed 32 bits; row 59 of 120 gives
    // 49.
    std::snprintf(text, sizeof text, "%lld",
                  static_cast<long long>(row) * 100 / static_cast<long long>(height_));
    return progressWindow(1, text) != 0;
}

}  // namespace kv::detail
