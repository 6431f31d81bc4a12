#include "kvfilters/assembly/insert_extract_geometry.h"

#include <cmath>

#include "kvfilters/assembly/adjust.h"
#include "kvfilters/assembly/insert_coverage.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/transform_stack.h"
#include "kvfilters/engine/resample.h"
#include "kvfilters/geometry/morph.h"
#include "kvfilters/geometry/stack_builders.h"

namespace kv {

namespace {

constexpr double kFisheyeFovLimit = 179.0;

enum class Run { Insert, Extract };

// The stacks and parameter records of one run; zeroed once, before the first
// pass, and reused by every pass.
struct RunStacks {
    TransformStep forward[kStackEntries]{};
    TransformStep inverse[kStackEntries]{};
    TransformParams forwardParams{};
    TransformParams inverseParams{};
    MorphBlock morph{};
};

// Puts the morph step in front of the forward stack when there is room for it.
void addMorphStep(TransformStep* forward, MorphBlock* morph) {
    const int32_t length = stackLength(forward);
    if (length >= kStackEntries - 1) return;
    for (int32_t k = length; k >= 0; --k) forward[k + 1] = forward[k];
    forward[0] = TransformStep{morphPoint, morph};
}

// Renders only the pixels the image may cover. A morphed step is walked
// whole: its triangle search starts where the row's previous point left it.
void insertPass(TransformRequest* request, const TransformStep& forward,
                const TransformStep& inverse, int32_t channelMode, int32_t imageNumber,
                bool morphed) {
    InsertCoverage coverage;
    if (morphed || !request->destination->data ||
        !insertCoverage(forward, *request->source, *request->destination, &coverage)) {
        transformImage(request, &forward, &inverse, channelMode, imageNumber);
        return;
    }
    // A block the tool allocated holds zeros, which is what clearing gives.
    const RenderCoverage view = coverage.view((request->mode & kModeCallerDestination) == 0);
    transformImageCovered(request, &forward, &inverse, channelMode, imageNumber, &view);
}

void runPasses(TransformRequest* request, AdjustPrefs* options, int32_t imageNumber, Run run) {
    request->success = 1;
    if (checkGeometry(options, (request->mode & kModeWideFisheye) != 0) != 0) {
        request->success = 0;
        return;
    }
    if (!geometryCovers(options, (request->mode & kModeWrapSource) != 0)) {
        errorBox("%s", run == Run::Insert ? kInsertCoversNothing : kExtractShowsNothing);
        request->success = 0;
        return;
    }

    RunStacks stacks;
    const bool perChannel = channelsDiffer(&options->image.correction);
    const int32_t passes = perChannel ? 3 : 1;
    for (int32_t pass = 0; pass < passes; ++pass) {
        const int32_t channel = perChannel ? pass : 0;
        const int32_t channelMode = perChannel ? kChannelRed + pass : kChannelsAll;

        SetMakeParams(stacks.forward, &stacks.forwardParams, &options->image, &options->pano,
                      channel);
        frameInvMakeParams(stacks.inverse, &stacks.inverseParams, &options->image, &options->pano,
                           channel);

        if (run == Run::Insert && options->morphCount > 0 && options->morphStart &&
            options->morphEnd) {
            stacks.morph = MorphBlock{options->morphStart, options->morphEnd, &options->morphCount};
            addMorphStep(stacks.forward, &stacks.morph);
        }

        if (request->success != 1) continue;
        const TransformStep forwardStep{execStack, stacks.forward};
        const TransformStep inverseStep{execStack, stacks.inverse};
        if (run == Run::Insert) {
            insertPass(request, forwardStep, inverseStep, channelMode, imageNumber,
                       options->morphCount > 0);
        } else {
            transformImage(request, &inverseStep, &forwardStep, channelMode, imageNumber);
        }
    }
}

}  // namespace

int32_t checkGeometry(const AdjustPrefs* options, bool wideFisheye) {
    const ImageRecord& image = options->image;
    const ImageRecord& pano = options->pano;
    if (pano.format == 0 && pano.hfov >= 180.0) {
        errorBox("Rectilinear Panorama can not have 180 or more degrees field of view.");
        return -1;
    }
    if (image.format == 0 && image.hfov >= 180.0) {
        errorBox("Rectilinear Image can not have 180 or more degrees field of view.");
        return -1;
    }
    const bool insert = (options->mode & kAdjustModeMask) == kAdjustInsert;
    const bool equidistantFisheye = image.format == 2 || image.format == 3;
    if (insert && equidistantFisheye && !wideFisheye && image.hfov > kFisheyeFovLimit &&
        image.hfov / image.width * image.height > kFisheyeFovLimit) {
        errorBox("Fisheye lens processing limited to fov <= %lg", kFisheyeFovLimit);
        return -1;
    }
    return 0;
}

bool geometryCovers(const AdjustPrefs* options, bool wraps) {
    const bool insert = (options->mode & kAdjustModeMask) == kAdjustInsert;
    AdjustPrefs copy = *options;
    RunStacks stacks;
    SetMakeParams(stacks.forward, &stacks.forwardParams, &copy.image, &copy.pano, 0);
    frameInvMakeParams(stacks.inverse, &stacks.inverseParams, &copy.image, &copy.pano, 0);
    const TransformStep forwardStep{execStack, stacks.forward};
    const TransformStep inverseStep{execStack, stacks.inverse};
    // The coverage search is written for an insert: pixels of a destination
    // that map into a source. An extract's destination is the view, its
    // source the panorama, which has no sides when it wraps.
    ImageRecord source{}, destination{};
    setImageDefaults(&source);
    setImageDefaults(&destination);
    const ImageRecord& from = insert ? options->image : options->pano;
    const ImageRecord& to = insert ? options->pano : options->image;
    source.width = wraps && !insert ? int32_t{1} << 30 : from.width;
    source.height = from.height;
    destination.width = to.width;
    destination.height = to.height;
    if (source.width < 1 || source.height < 1 || destination.width < 1 || destination.height < 1)
        return false;
    const TransformStep& step = insert ? forwardStep : inverseStep;
    // Mostly a grid of the source's own pixels, mapped the other way, lands
    // in the result at once: that result shows something. Only when none
    // does, the result's pixels are searched.
    const TransformStep& back = insert ? inverseStep : forwardStep;
    constexpr int32_t kGrid = 17;
    const double cxf = from.width / 2.0 - 0.5, cyf = from.height / 2.0 - 0.5;
    const double cxt = to.width / 2.0 - 0.5, cyt = to.height / 2.0 - 0.5;
    for (int32_t j = 0; j < kGrid; ++j)
        for (int32_t i = 0; i < kGrid; ++i) {
            const double px = 1.0 + (from.width - 3.0) * i / (kGrid - 1.0);
            const double py = 1.0 + (from.height - 3.0) * j / (kGrid - 1.0);
            double x = 0.0, y = 0.0;
            if (!back.function(px - cxf, py - cyf, &x, &y, back.params)) continue;
            x += cxt;
            y += cyt;
            if (std::isfinite(x) && std::isfinite(y) && x >= 0.0 && x < to.width - 1.0 &&
                y >= 0.0 && y < to.height - 1.0)
                return true;
        }
    InsertCoverage coverage;
    if (!insertCoverage(step, source, destination, &coverage)) return true;
    // The coverage may be larger than the truth: its pixels are mapped one by
    // one, as the engine maps them, until one lands inside the source. A
    // result that shows something finds one early.
    const double cxd = destination.width / 2.0 - 0.5, cyd = destination.height / 2.0 - 0.5;
    const double cxs = source.width / 2.0 - 0.5, cys = source.height / 2.0 - 0.5;
    for (int32_t row = 0; row < destination.height; ++row) {
        const int32_t first = coverage.rowStart[std::size_t(row)];
        const int32_t last = coverage.rowStart[std::size_t(row) + 1];
        for (int32_t k = first; k < last; ++k) {
            const ColumnSpan& span = coverage.spans[std::size_t(k)];
            for (int32_t column = span.left; column < span.right; ++column) {
                double x = 0.0, y = 0.0;
                if (!step.function(column - cxd, row - cyd, &x, &y, step.params)) continue;
                x += cxs;
                y += cys;
                if (std::isfinite(x) && std::isfinite(y) && x >= -1.0 && x < source.width &&
                    y >= -1.0 && y < source.height)
                    return true;
            }
        }
    }
    return false;
}

void insertGeometry(TransformRequest* request, AdjustPrefs* options, int32_t imageNumber) {
    runPasses(request, options, imageNumber, Run::Insert);
}

void extractGeometry(TransformRequest* request, AdjustPrefs* options) {
    runPasses(request, options, 1, Run::Extract);
}

}  // namespace kv
