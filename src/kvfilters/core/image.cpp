/*
 * Makes zeroed images, wraps pixels that already exist, and copies images. Both make and wrap
 * first pass packedBytes, which vets the size and channel count, and then fill in the same fields.
 * keep_ carries the ownership: its deleter matches the way the block was obtained, or it is
 * whatever the caller of wrap handed over.
 */
#include "kvfilters/image.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "kvfilters/core/services.h"

namespace kv {
namespace {

// The limit is inclusive: 512 x 512 pixels of four 8-bit samples are exactly 1048576 bytes and get
// a mapping of their own.
constexpr std::size_t kMappedImage = std::size_t{1} << 20;

Expected<std::size_t> packedBytes(int width, int height, int channels, SampleType type) {
    // This must come first, since the casts to unsigned and the division by height below rely on
    // positive sizes.
    if (width <= 0 || height <= 0)
        return invalidInput("image of " + std::to_string(width) + " x " + std::to_string(height) +
                            " pixels is empty");
    if (channels < 1 || channels > 4)
        return invalidInput("an image has 1 to 4 channels, not " + std::to_string(channels));
    // Each factor is below 2^31, so the row fits 64 bits; the block is checked
    // by division before it is multiplied out.
    const uint64_t rowBytes = uint64_t(width) * unsigned(channels) * unsigned(bytesPerSample(type));
    const uint64_t limit = uint64_t(std::numeric_limits<std::ptrdiff_t>::max() / 2);
    // Integer division gives the same answer as comparing the product: with a limit of 10 and
    // height 3 the quotient is 3, so rows of 3 bytes pass (9) and rows of 4 fail (12).
    if (rowBytes > limit / uint64_t(height))
        return invalidInput("image of " + std::to_string(width) + " x " + std::to_string(height) +
                            " pixels is too large");
    return static_cast<std::size_t>(rowBytes * uint64_t(height));
}

}  // namespace

Expected<Image> Image::make(int width, int height, int channels, SampleType type) {
    Expected<std::size_t> bytes = packedBytes(width, height, channels, type);
    if (!bytes) return bytes.error();
    // Large blocks are mapped on their own: from the heap, freeing one would
    // keep every later large block of the process in the heap. Small pages:
    // only what is written is cleared.
    const std::size_t size = *bytes;
    // Decided once, because the block must be released by the counterpart of the call that made
    // it. unmapBlock also needs the size, so the deleter captures it.
    const bool mapped = size >= kMappedImage;
    void* block = mapped ? mapZeroedBlock(size, false) : std::calloc(size, 1);
    if (!block)
        return Error{ErrorCode::noMemory,
                     "Error allocating " + std::to_string(size / 1024) + " KB of memory"};
    Image image;
    if (mapped)
        image.keep_ = std::shared_ptr<const void>(
            block, [size](const void* p) { unmapBlock(const_cast<void*>(p), size); });
    else
        image.keep_ = std::shared_ptr<const void>(
            block, [](const void* p) { std::free(const_cast<void*>(p)); });
    image.pixels_ = static_cast<unsigned char*>(block);
    image.width_ = width;
    image.height_ = height;
    image.channels_ = channels;
    image.type_ = type;
    image.stride_ = std::ptrdiff_t(width) * channels * bytesPerSample(type);
    return image;
}

// The pixels are not copied. keep holds their memory for as long as the image needs it; if it is
// empty, the caller has to keep the memory valid.
Expected<Image> Image::wrap(void* pixels, int width, int height, int channels, SampleType type,
                            std::ptrdiff_t stride, std::shared_ptr<const void> keep) {
    Expected<std::size_t> bytes = packedBytes(width, height, channels, type);
    if (!bytes) return bytes.error();
    if (!pixels) return invalidInput("no pixels to wrap");
    // Longer rows are fine and leave padding: 101 RGB pixels of 8 bits need 303 bytes, and 304 is
    // accepted. A negative stride is refused here.
    if (stride < std::ptrdiff_t(width) * channels * bytesPerSample(type))
        return invalidInput("rows of " + std::to_string(stride) + " bytes are too short for " +
                            std::to_string(width) + " pixels");
    Image image;
    image.keep_ = std::move(keep);
    image.pixels_ = static_cast<unsigned char*>(pixels);
    image.width_ = width;
    image.height_ = height;
    image.channels_ = channels;
    image.type_ = type;
    image.stride_ = stride;
    return image;
}

// The copy has packed rows, so padding of a wrapped image is dropped; this is why rows are copied
// one by one. An empty image gives an empty one, where make would report an error.
Expected<Image> Image::clone() const {
    if (empty()) return Image();
    Expected<Image> copy = make(width_, height_, channels_, type_);
    if (!copy) return copy;
    for (int y = 0; y < height_; ++y) std::memcpy(copy->row(y), row(y), rowBytes());
    return copy;
}

}  // namespace kv
