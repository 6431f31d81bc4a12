#include "kvfilters/assembly/insert_extract_geometry.h"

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
    if (checkGeometry(options) != 0) {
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

int32_t checkGeometry(const AdjustPrefs* options) {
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
    if (insert && equidistantFisheye && image.hfov > kFisheyeFovLimit &&
        image.hfov / image.width * image.height > kFisheyeFovLimit) {
        errorBox("Fisheye lens processing limited to fov <= %lg", kFisheyeFovLimit);
        return -1;
    }
    return 0;
}

void insertGeometry(TransformRequest* request, AdjustPrefs* options, int32_t imageNumber) {
    runPasses(request, options, imageNumber, Run::Insert);
}

void extractGeometry(TransformRequest* request, AdjustPrefs* options) {
    runPasses(request, options, 1, Run::Extract);
}

}  // namespace kv
