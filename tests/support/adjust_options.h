// Options of the insert/extract tool that its tests start from.
#pragma once

#include <cstdint>

#include "kvfilters/core/adjust_prefs.h"

namespace kv::test {

// An equirectangular panorama and a rectilinear view of 60 degrees, the rest
// at the defaults; mode as the tool takes it.
inline AdjustPrefs panoramaViewOptions(int32_t mode) {
    AdjustPrefs options;
    setAdjustDefaults(&options);
    options.mode = mode;
    options.image.format = 0;
    options.image.hfov = 60;
    options.pano.format = 4;
    options.pano.hfov = 360;
    return options;
}

}  // namespace kv::test
