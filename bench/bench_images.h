// Source images of the benchmarks: an 8-bit pattern that is smooth with some
// texture, so that every kernel has work; opaque alpha first when it has one.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kvfilters/core/image_record.h"
#include "kvfilters/core/services.h"

namespace kv::bench {

// width x height of 24 or 32 bits per pixel; data is null when the block
// cannot be had. The caller owns the block.
inline ImageRecord makePatternImage(int32_t width, int32_t height, int32_t bitsPerPixel) {
    ImageRecord r;
    std::memset(&r, 0, sizeof r);
    setImageDefaults(&r);
    const int32_t bytes = bitsPerPixel / 8;
    const int32_t first = bytes == 4 ? 1 : 0;  // colour after alpha
    r.width = width;
    r.height = height;
    r.bitsPerPixel = bitsPerPixel;
    r.bytesPerLine = width * bytes;
    r.dataSize = int64_t(r.bytesPerLine) * height;
    r.data = allocHandle(static_cast<std::size_t>(r.dataSize));
    for (int32_t row = 0; r.data && row < height; ++row) {
        unsigned char* p = *r.data + int64_t(row) * r.bytesPerLine;
        for (int32_t col = 0; col < width; ++col, p += bytes) {
            const double v = 0.5 + 0.25 * std::sin(col * 0.013) * std::cos(row * 0.021) +
                             0.2 * std::sin((col + 2 * row) * 0.31);
            if (first) p[0] = 255;
            p[first + 0] = static_cast<unsigned char>(255.0 * v);
            p[first + 1] = static_cast<unsigned char>(255.0 * (1.0 - v));
            p[first + 2] = static_cast<unsigned char>((col ^ row) & 0xff);
        }
    }
    return r;
}

}  // namespace kv::bench
