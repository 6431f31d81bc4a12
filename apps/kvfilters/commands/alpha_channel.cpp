/*
 * Rewrites three-sample pixels as four-sample ones in a new block with opacity in front, the
 * sample type picked by addOpaqueAlpha and the rows moved by copyWithAlpha, and tests by path
 * alone whether a format can hold such a result.
 */
#include "commands/alpha_channel.h"

#include <cstring>
#include <string>

#include "kvfilters/core/pixel_layout.h"
#include "kvfilters/core/services.h"
#include "kvfilters/io/image_io.h"

namespace kv::cli {
namespace {

template <typename T>
void copyWithAlpha(const ImageRecord& from, unsigned char* to, int32_t toBytesPerLine, T opaque) {
    for (int32_t y = 0; y < from.height; ++y) {
        // Each side steps by its own row length, because source rows may carry padding while the
        // new ones have none.
        const T* in = reinterpret_cast<const T*>(*from.data + int64_t(y) * from.bytesPerLine);
        T* out = reinterpret_cast<T*>(to + int64_t(y) * toBytesPerLine);
        for (int32_t x = 0; x < from.width; ++x, in += 3, out += 4) {
            out[0] = opaque;
            out[1] = in[0];
            out[2] = in[1];
            out[3] = in[2];
        }
    }
}

}  // namespace

int addOpaqueAlpha(ImageRecord* image) {
    const PixelLayout* layout = findPixelLayout(image->bitsPerPixel);
    if (!layout || layout->samplesPerPixel < 3) {
        errorBox("Unsupported Pixel Size: %d", image->bitsPerPixel);
        return -1;
    }
    if (hasAlpha(*layout)) return 0;
    // Adds one sample of the same depth: 24 becomes 32, 48 becomes 64 and 96 becomes 128. The
    // larger size is checked before anything is allocated.
    const int32_t bitsPerPixel = image->bitsPerPixel / 3 * 4;
    const std::string refused = checkImageSize(image->width, image->height, bitsPerPixel);
    if (!refused.empty()) {
        errorBox("%s", refused.c_str());
        return -1;
    }
    const int32_t bytesPerLine = image->width * (bitsPerPixel / 8);
    const int64_t dataSize = int64_t(bytesPerLine) * image->height;
    Handle block = allocHandle(std::size_t(dataSize));
    if (!block) return -1;
    switch (layout->bytesPerSample) {
        case 1:
            copyWithAlpha<uint8_t>(*image, *block, bytesPerLine, 255);
            break;
        case 2:
            copyWithAlpha<uint16_t>(*image, *block, bytesPerLine, 65535);
            break;
        default:
            copyWithAlpha<float>(*image, *block, bytesPerLine, 1.0f);
            break;
    }
    // Freed only after the copy, so each earlier failure return leaves the record as it was.
    freeHandle(image->data);
    image->data = block;
    image->bitsPerPixel = bitsPerPixel;
    image->bytesPerLine = bytesPerLine;
    image->dataSize = dataSize;
    return 0;
}

int checkAlphaWritable(const char* path) {
    ImageRecord withAlpha;
    std::memset(static_cast<void*>(&withAlpha), 0, sizeof withAlpha);
    setImageDefaults(&withAlpha);
    // A blank record with 32 bits per pixel stands for the result, so the check can run before
    // there is an image.
    withAlpha.bitsPerPixel = 32;
    return checkWritable(path, &withAlpha);
}

}  // namespace kv::cli
