// Fixtures for the remap and perspective tool tests: a destination record
// whose pixel block (if a tool left one) is released with it, and a request
// over a source and such a destination.
#pragma once

#include <cstring>

#include "core/resample_fixtures.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/transform_request.h"

namespace kv::testing {

// A destination for a tool to fill; owns whatever block it ends up with.
struct ToolDestination {
    ToolDestination() {
        std::memset(&record, 0, sizeof record);
        setImageDefaults(&record);
    }
    ~ToolDestination() { freeHandle(record.data); }
    ToolDestination(const ToolDestination&) = delete;
    ToolDestination& operator=(const ToolDestination&) = delete;

    ImageRecord record;
};

// A source record of width x height without pixels: every source point lies
// on no pixel, so a run only clears its destination.
inline ImageRecord emptySource(int32_t width, int32_t height, int32_t bitsPerPixel = 24) {
    ImageRecord r;
    std::memset(&r, 0, sizeof r);
    setImageDefaults(&r);
    r.width = width;
    r.height = height;
    r.bitsPerPixel = bitsPerPixel;
    r.bytesPerLine = width * (bitsPerPixel / 8);
    r.dataSize = int64_t(r.bytesPerLine) * height;
    return r;
}

inline TransformRequest toolRequest(ImageRecord* source, ImageRecord* destination,
                                    int32_t interpolator = 6, uint32_t mode = 0) {
    TransformRequest r{};
    r.source = source;
    r.destination = destination;
    r.success = -1;
    r.tool = 2;
    r.mode = mode;
    r.interpolator = interpolator;
    r.gamma = 1.0;
    r.fastTransform = 0;
    return r;
}

}  // namespace kv::testing
