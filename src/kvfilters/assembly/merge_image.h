// Pixel access shared by the colour correction and the buffer merge: the check
// that image records describe a usable alpha-first block of 8- or 16-bit
// samples, a view of such a block, and the rounding of weighted samples.
// Internal to the assembly folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "kvfilters/core/image_record.h"

namespace kv::merge_detail {

enum class SampleDepth { kNone, k8, k16 };

// The depth of a 32-bit (8-bit samples) or 64-bit (16-bit samples) image with a
// pixel block whose width, height, bytesPerLine and dataSize describe rows that
// fit the block; kNone for anything else.
inline SampleDepth imageDepth(const ImageRecord* image) {
    if (!image || !image->data || !*image->data) return SampleDepth::kNone;
    int64_t bytesPerPixel = 0;
    SampleDepth depth = SampleDepth::kNone;
    if (image->bitsPerPixel == 32) {
        bytesPerPixel = 4;
        depth = SampleDepth::k8;
    } else if (image->bitsPerPixel == 64) {
        bytesPerPixel = 8;
        depth = SampleDepth::k16;
    } else {
        return SampleDepth::kNone;
    }
    const int64_t width = image->width;
    const int64_t height = image->height;
    const int64_t stride = image->bytesPerLine;
    if (width < 1 || height < 1 || stride < width * bytesPerPixel) return SampleDepth::kNone;
    // 16-bit rows must start on a sample boundary.
    if (stride % (bytesPerPixel / 4) != 0) return SampleDepth::kNone;
    if (image->dataSize < stride * (height - 1) + width * bytesPerPixel) return SampleDepth::kNone;
    return depth;
}

// The depth shared by destination and buffer: kNone when they differ in width,
// height, bytesPerLine, bitsPerPixel or dataSize, or when the destination is
// not a usable image of imageDepth.
inline SampleDepth pairDepth(const ImageRecord* destination, const ImageRecord* buffer) {
    if (!destination || !buffer) return SampleDepth::kNone;
    if (destination->width != buffer->width || destination->height != buffer->height ||
        destination->bytesPerLine != buffer->bytesPerLine ||
        destination->bitsPerPixel != buffer->bitsPerPixel ||
        destination->dataSize != buffer->dataSize)
        return SampleDepth::kNone;
    if (!buffer->data || !*buffer->data) return SampleDepth::kNone;
    return imageDepth(destination);
}

template <typename T>
inline constexpr int32_t kFullScale = std::numeric_limits<T>::max();

// Rows of four samples per pixel: alpha, then the three colour samples.
template <typename T>
struct PixelView {
    unsigned char* base;
    std::ptrdiff_t stride;
    int32_t width;
    int32_t height;

    explicit PixelView(const ImageRecord* image)
        : base(*image->data),
          stride(image->bytesPerLine),
          width(image->width),
          height(image->height) {}

    T* row(int32_t y) const { return reinterpret_cast<T*>(base + stride * y); }
    T* pixel(int32_t x, int32_t y) const { return row(y) + 4 * static_cast<std::ptrdiff_t>(x); }
};

// A weighted sample: above full scale gives full scale, below 0 (or not a
// number) gives 0, else rounded half up.
template <typename T>
inline T toSample(double value) {
    if (value > kFullScale<T>) return static_cast<T>(kFullScale<T>);
    if (!(value >= 0.0)) return 0;
    return static_cast<T>(static_cast<int32_t>(value + 0.5));
}

}  // namespace kv::merge_detail
