// The pixel-size table: how a bitsPerPixel value lays out its samples.
#pragma once

#include <cstdint>

namespace kv {

struct PixelLayout {
    int32_t bitsPerPixel;
    int32_t samplesPerPixel;
    int32_t bytesPerSample;   // 1, 2 or 4 (float)
    int32_t bytesPerPixel;
    int32_t alphaOffset;      // byte offset of the first colour sample; 0 = no alpha
};

// The row of bitsPerPixel, or null when the size is unknown. Knows 8, 24, 32,
// 48, 64, 96 and 128.
const PixelLayout* findPixelLayout(int32_t bitsPerPixel);

inline bool hasAlpha(const PixelLayout& layout) { return layout.alphaOffset != 0; }

// The sizes the tools work on: three or four samples of 8 or 16 bits or float
// (24, 32, 48, 64, 96, 128).
inline bool isColourPixelSize(int32_t bitsPerPixel) {
    const PixelLayout* layout = findPixelLayout(bitsPerPixel);
    return layout && layout->samplesPerPixel >= 3;
}

}  // namespace kv
