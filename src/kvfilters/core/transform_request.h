// TransformRequest: which tool runs on which images, how, and with which
// resampling settings. In memory only.
#pragma once

#include <cstdint>

#include "kvfilters/core/image_record.h"

namespace kv {

// Flags of TransformRequest::mode above the run mode (bits 0-2).
inline constexpr uint32_t kRunModeMask = 0x07;
inline constexpr uint32_t kModeAlphaMask = 0x08;     // clear where the nearest source alpha < half
inline constexpr uint32_t kModeShowProgress = 0x10;  // progress with captions and percentages
inline constexpr uint32_t kModeNoEffect = 0x20;      // passed to the preferences dialog, ignored
inline constexpr uint32_t kModeCallerDestination =
    0x40;                                            // caller supplies the destination's pixels
inline constexpr uint32_t kModeWrapSource = 0x80;    // source wraps around horizontally
inline constexpr uint32_t kModeWideFisheye = 0x100;  // insert: fisheyes beyond 179 degrees

struct TransformRequest {
    ImageRecord* source;
    ImageRecord* destination;
    int32_t success;  // 1 done; 0 failed or cancelled
    int32_t tool;     // 0 perspective, 1 correct, 2 remap, 3 insert/extract, 16 insert, 17 extract
    uint32_t mode;    // run mode and the flags above
    void* options;    // caller's options record (run mode 3)
    int32_t interpolator;  // 0-7 plain, 8-23 anti-aliased
    double gamma;
    int32_t fastTransform;  // grid step: 0 off, 6 some, 40 fast
};

}  // namespace kv
