// Images for the tests: a record that owns its pixel block, with sample access
// for every pixel size, and the small record and request builders the tools
// are run with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kvfilters/core/image_record.h"
#include "kvfilters/core/pixel_layout.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/transform_request.h"

namespace kv::test {

// Sample value v at p, written or read as 8-bit, 16-bit or float by bytes per
// sample (1, 2 or 4); integer samples are truncated, not rounded.
inline void putSample(unsigned char* p, int bytesPerSample, double v) {
    if (bytesPerSample == 1) {
        p[0] = static_cast<unsigned char>(v);
    } else if (bytesPerSample == 2) {
        const uint16_t s = static_cast<uint16_t>(v);
        std::memcpy(p, &s, 2);
    } else {
        const float s = static_cast<float>(v);
        std::memcpy(p, &s, 4);
    }
}

inline double getSample(const unsigned char* p, int bytesPerSample) {
    if (bytesPerSample == 1) return p[0];
    if (bytesPerSample == 2) {
        uint16_t s;
        std::memcpy(&s, p, 2);
        return s;
    }
    float s;
    std::memcpy(&s, p, 4);
    return s;
}

// The value of a full sample: 255, 65535 or 1.0.
inline double fullScale(int bytesPerSample) {
    return bytesPerSample == 1 ? 255.0 : bytesPerSample == 2 ? 65535.0 : 1.0;
}

// A zeroed record with the defaults, width x height of bitsPerPixel (0 for a
// record without a pixel size) and no pixel block: a source whose every
// point lies on no pixel, or the image record of a geometry.
inline ImageRecord emptyRecord(int32_t width, int32_t height, int32_t bitsPerPixel = 24) {
    ImageRecord r;
    std::memset(static_cast<void*>(&r), 0, sizeof r);
    setImageDefaults(&r);
    r.width = width;
    r.height = height;
    r.bitsPerPixel = bitsPerPixel;
    r.bytesPerLine = width * (bitsPerPixel / 8);
    r.dataSize = int64_t{r.bytesPerLine} * height;
    return r;
}

// An image record that owns its pixel block: whatever block `record.data`
// holds when the image goes is released, so a tool may also leave one in an
// image made without pixels. Column c, row r and sample s count from 0; alpha,
// where the pixel size has it, is sample 0.
class TestImage {
  public:
    // A record with the defaults and no pixels, for a tool to fill.
    TestImage() : record(emptyRecord(0, 0, 0)) {}
    // width x height of bitsPerPixel, its block zero-filled.
    TestImage(int32_t width, int32_t height, int32_t bitsPerPixel)
        : record(emptyRecord(width, height, bitsPerPixel)) {
        record.data = allocHandle(static_cast<std::size_t>(record.dataSize));
    }
    ~TestImage() { freeHandle(record.data); }
    TestImage(const TestImage&) = delete;
    TestImage& operator=(const TestImage&) = delete;

    // The layout of the record's pixel size, null for a size without one.
    const PixelLayout* layout() const { return findPixelLayout(record.bitsPerPixel); }
    int32_t bytesPerPixel() const { return record.bitsPerPixel / 8; }
    unsigned char* bytes() const { return *record.data; }
    unsigned char* pixel(int32_t c, int32_t r) const {
        return bytes() + std::ptrdiff_t{r} * record.bytesPerLine +
               std::ptrdiff_t{c} * bytesPerPixel();
    }
    // The samples of pixel (c, r) as T (uint8_t, uint16_t or float).
    template <typename T>
    T* samples(int32_t c, int32_t r) const {
        return reinterpret_cast<T*>(pixel(c, r));
    }
    template <typename T>
    T get(int32_t c, int32_t r, int32_t s) const {
        T value;
        std::memcpy(&value, pixel(c, r) + s * sizeof(T), sizeof value);
        return value;
    }
    template <typename T>
    void set(int32_t c, int32_t r, int32_t s, T value) {
        std::memcpy(pixel(c, r) + s * sizeof(T), &value, sizeof value);
    }
    // Sample s of (c, r) in the record's own sample type, as a double.
    double sample(int32_t c, int32_t r, int32_t s) const {
        const int32_t size = layout()->bytesPerSample;
        return getSample(pixel(c, r) + s * size, size);
    }
    void setSample(int32_t c, int32_t r, int32_t s, double value) {
        const int32_t size = layout()->bytesPerSample;
        putSample(pixel(c, r) + s * size, size, value);
    }
    void fill(unsigned char byte) {
        std::memset(bytes(), byte, static_cast<std::size_t>(record.dataSize));
    }
    std::vector<unsigned char> copy() const { return {bytes(), bytes() + record.dataSize}; }

    ImageRecord record;
};

// A request of tool over source and destination: success -1 until a run
// sets it, gamma 1, no fast transform.
inline TransformRequest toolRequest(ImageRecord* source, ImageRecord* destination,
                                    int32_t interpolator = 6, uint32_t mode = 0, int32_t tool = 2) {
    TransformRequest r{};
    r.source = source;
    r.destination = destination;
    r.success = -1;
    r.tool = tool;
    r.mode = mode;
    r.interpolator = interpolator;
    r.gamma = 1.0;
    r.fastTransform = 0;
    return r;
}

}  // namespace kv::test
