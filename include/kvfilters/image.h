// kv::Image: an image that owns its pixels (or holds someone else's alive).
//
// Rows run top to bottom, `stride()` bytes apart (positive); pixels within a row
// follow each other without gaps, their samples interleaved with alpha last:
// 1 channel grey, 2 grey + alpha, 3 R G B, 4 R G B A. Samples are unsigned 8-bit
// (full scale 255), unsigned 16-bit in the machine's byte order (65535) or
// 32-bit float (1.0). Alpha is unassociated (colour is not multiplied by it).
//
// Moving an Image moves its pixels; copying is explicit (clone). An Image made
// by wrap() refers to memory another owner keeps (a numpy array, a mapped file)
// and holds `keep` until it is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kvfilters/expected.h"

namespace kv {

enum class SampleType : uint8_t { u8 = 1, u16 = 2, f32 = 4 };

inline constexpr int bytesPerSample(SampleType type) { return static_cast<int>(type); }

class Image {
  public:
    Image() = default;
    Image(Image&&) noexcept = default;
    Image& operator=(Image&&) noexcept = default;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // A zero-filled image. invalid: width or height not positive, channels not
    // 1 to 4, or a block too large to address; noMemory: the system refused it.
    static Expected<Image> make(int width, int height, int channels, SampleType type);

    // Pixels at `pixels`, rows `stride` bytes apart (stride >= width * pixel
    // bytes), kept alive by `keep`. invalid for the same shapes as make, or a
    // stride that is too short.
    static Expected<Image> wrap(void* pixels, int width, int height, int channels,
                                SampleType type, std::ptrdiff_t stride,
                                std::shared_ptr<const void> keep);

    // A deep copy with rows packed (stride = width * pixel bytes).
    Expected<Image> clone() const;

    bool empty() const { return pixels_ == nullptr; }
    int width() const { return width_; }
    int height() const { return height_; }
    int channels() const { return channels_; }
    bool hasAlpha() const { return channels_ == 2 || channels_ == 4; }
    int colourChannels() const { return hasAlpha() ? channels_ - 1 : channels_; }
    SampleType sampleType() const { return type_; }
    int bytesPerPixel() const { return channels_ * bytesPerSample(type_); }
    std::ptrdiff_t stride() const { return stride_; }
    bool packed() const { return stride_ == std::ptrdiff_t(width_) * bytesPerPixel(); }
    std::size_t rowBytes() const { return std::size_t(width_) * bytesPerPixel(); }

    unsigned char* row(int y) { return pixels_ + stride_ * y; }
    const unsigned char* row(int y) const { return pixels_ + stride_ * y; }
    template <class T>
    T* rowAs(int y) {
        return reinterpret_cast<T*>(row(y));
    }
    template <class T>
    const T* rowAs(int y) const {
        return reinterpret_cast<const T*>(row(y));
    }
    unsigned char* data() { return pixels_; }
    const unsigned char* data() const { return pixels_; }

  private:
    unsigned char* pixels_ = nullptr;
    std::shared_ptr<const void> keep_;
    int width_ = 0;
    int height_ = 0;
    int channels_ = 0;
    SampleType type_ = SampleType::u8;
    std::ptrdiff_t stride_ = 0;
};

}  // namespace kv
