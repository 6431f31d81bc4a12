// EXIF orientations: how stored pixels are turned upright.
//
//   1 as stored          5 transposed (mirrored, then turned 90 degrees anticlockwise)
//   2 mirrored           6 turned 90 degrees clockwise
//   3 turned 180 degrees 7 transversed (mirrored, then turned 90 degrees clockwise)
//   4 flipped            8 turned 90 degrees anticlockwise
// "turned clockwise" is what a viewer does to the stored pixels to show them.
#pragma once

#include <cstdint>

#include "kvfilters/io/image_io.h"

namespace kv::cli {

// Whether orientation swaps width and height (5 to 8).
inline bool orientationSwapsSides(int32_t orientation) {
    return orientation >= 5 && orientation <= 8;
}

// What a viewer does to the stored pixels, for people: "turn 90 degrees
// clockwise", "mirror", ...
const char* orientationName(int32_t orientation);

// Replaces image's pixels with the upright ones for orientation (2 to 8; 1 and
// other values change nothing). 0 on success; -1 after allocHandle's message.
int applyOrientation(LoadedImage* image, int32_t orientation);

}  // namespace kv::cli
