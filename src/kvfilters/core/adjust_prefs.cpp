#include "kvfilters/core/adjust_prefs.h"

#include <cstring>

namespace kv {

void setStitchDefaults(StitchOptions* stitch) {
    // The whole name fields, not only their first bytes, so that a stored
    // record never carries stale text behind the terminator.
    std::memset(stitch->loadBuffer, 0, sizeof stitch->loadBuffer);
    std::memset(stitch->saveBuffer, 0, sizeof stitch->saveBuffer);
    stitch->feather = 10;
    stitch->colourCorrect = 0;
    stitch->blendMode = 0;
    stitch->reservedA = 255;
    stitch->reservedB = 0;
}

void setAdjustDefaults(AdjustPrefs* options) {
    options->magic = kAdjustPrefsMagic;
    options->mode = kAdjustInsert;
    setImageDefaults(&options->image);
    setImageDefaults(&options->pano);
    setStitchDefaults(&options->stitch);
    std::memset(options->scriptFile, 0, sizeof options->scriptFile);
    options->morphCount = 0;
    options->morphEnd = nullptr;
    options->morphStart = nullptr;
    options->interpolator = 2;
    options->gamma = 1.0;
    options->fastTransform = 0;
}

void setFirstRunAdjustDefaults(AdjustPrefs* options) {
    setAdjustDefaults(options);
    options->pano.format = kFirstRunPanoramaFormat;
    options->pano.hfov = kFirstRunPanoramaHfov;
    options->image.hfov = kFirstRunViewHfov;
}

}  // namespace kv
