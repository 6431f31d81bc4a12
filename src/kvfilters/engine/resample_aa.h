// The anti-aliased engine for interpolator numbers 8 to 23: filters the source
// with a separable kernel placed in destination space, which needs both
// directions of the transformation. Reached through transformImage.
#pragma once

#include <cstdint>

#include "kvfilters/core/transform_request.h"
#include "kvfilters/core/transform_stack.h"

namespace kv {

// One anti-aliasing filter: kernel K(x, support) of an offset x in pixels,
// used for |x| < support.
struct AAFilter {
    int32_t number;  // interpolator number, 8 .. 23
    double support;  // G, pixels
    double (*kernel)(double offset, double support);
};

// The filter of an interpolator number, or null when there is none.
const AAFilter* findAAFilter(int32_t number);

// step: destination -> source, inverseStep: source -> destination, both in
// centred pixel coordinates. Outcome in request->success. Failures:
// "Unsupported Pixel Size: %d" (also for 8 bits per pixel), "Invalid
// Antialiased Interpolator selected" for a number without a filter.
void resampleImageAA(TransformRequest* request, const TransformStep* step,
                     const TransformStep* inverseStep, int32_t channelMode, int32_t imageNumber);

}  // namespace kv
