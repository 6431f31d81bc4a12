/*
 * Moves pixels in strips between a drawable's GEGL buffer and an interleaved block, one component
 * at a time, and sizes the blocks for that. readRegion and writeBlock follow the same path:
 * formatOf reads the drawable's babl format, matchingLayout accepts or refuses the block, and each
 * strip passes through copyPlaneToBlock or copyBlockToPlane. GEGL is given the drawable's own
 * format in both directions, so it converts nothing. A block's geometry must be described before
 * either call; describeBlock does that, and allocateBlock adds the memory.
 */
#include "drawable_pixels.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "kvfilters/core/pixel_layout.h"
#include "kvfilters/core/services.h"
#include "kvfilters/host/plane_copy.h"
#include "kvfilters/core/memory_usage.h"

namespace kv::gimp {
namespace {

// Rows of a drawable pass through a strip of about this many bytes.
constexpr int64_t kStripBytes = 4 << 20;

// The block channel of a drawable's component (red, green, blue, alpha), or
// -1 for an alpha component the block does not have.
int32_t channelOfComponent(int32_t blockChannels, int32_t component) {
    // Alpha is component 3 in a drawable but channel 0 in a block of four. readRegion rules out
    // the -1 case before it copies; writeBlock answers it with opaque samples.
    if (component == 3) return blockChannels == 4 ? 0 : -1;
    return blockChannels == 4 ? blockChannelOfPlane(4, component) : component;
}

struct DrawableFormat {
    const Babl* format;
    int32_t components;
    int32_t sampleBytes;
    int32_t pixelBytes;
};

// Grey and indexed drawables fail here, having fewer than three components. An RGBA pixel of 8
// bytes gives 4 components with sampleBytes 2.
bool formatOf(int32_t drawable, DrawableFormat* out) {
    const Babl* format = gimp_drawable_get_format(drawable);
    if (!format) return false;
    const int32_t components = babl_format_get_n_components(format);
    const int32_t pixelBytes = babl_format_get_bytes_per_pixel(format);
    if ((components != 3 && components != 4) || pixelBytes % components != 0) return false;
    *out = {format, components, pixelBytes / components, pixelBytes};
    return true;
}

// The block's layout when it can go to or come from a drawable of that format
// at a rectangle of the block's size.
const PixelLayout* matchingLayout(const ImageRecord* block, const DrawableFormat& format) {
    // data is a handle, a pointer to the pixel pointer, so both levels have to be set.
    if (!block || !block->data || !*block->data) return nullptr;
    const PixelLayout* layout = findPixelLayout(block->bitsPerPixel);
    if (!layout || layout->samplesPerPixel < 3 || layout->bytesPerSample != format.sampleBytes)
        return nullptr;
    return layout;
}

int32_t stripRows(int64_t rowBytes, int32_t height) {
    // At least one row, even when a row is larger than the strip size, and at most the whole
    // height. Rows of 48000 bytes give 4194304 / 48000 = 87 rows. height must be 1 or more,
    // because clamp needs its bounds in order.
    return int32_t(std::clamp<int64_t>(kStripBytes / std::max<int64_t>(rowBytes, 1), 1, height));
}

}  // namespace

// 32-bit integers and the floating-point precisions fall through to 0, which Run::check turns into
// a refusal.
int32_t bitsOfPrecision(GimpPrecision precision) {
    switch (precision) {
        case GIMP_PRECISION_U8_LINEAR:
        case GIMP_PRECISION_U8_GAMMA:
            return 8;
        case GIMP_PRECISION_U16_LINEAR:
        case GIMP_PRECISION_U16_GAMMA:
            return 16;
        default:
            return 0;
    }
}

// GIMP's GAMMA constants are worded as perceptual. The fallback text is phrased to follow "this
// image is" in the refusal.
std::string precisionName(GimpPrecision precision) {
    switch (precision) {
        case GIMP_PRECISION_U8_LINEAR:
            return "8-bit integer linear";
        case GIMP_PRECISION_U8_GAMMA:
            return "8-bit integer perceptual";
        case GIMP_PRECISION_U16_LINEAR:
            return "16-bit integer linear";
        case GIMP_PRECISION_U16_GAMMA:
            return "16-bit integer perceptual";
        case GIMP_PRECISION_U32_LINEAR:
            return "32-bit integer linear";
        case GIMP_PRECISION_U32_GAMMA:
            return "32-bit integer perceptual";
        case GIMP_PRECISION_HALF_LINEAR:
            return "16-bit floating point linear";
        case GIMP_PRECISION_HALF_GAMMA:
            return "16-bit floating point perceptual";
        case GIMP_PRECISION_FLOAT_LINEAR:
            return "32-bit floating point linear";
        case GIMP_PRECISION_FLOAT_GAMMA:
            return "32-bit floating point perceptual";
        case GIMP_PRECISION_DOUBLE_LINEAR:
            return "64-bit floating point linear";
        case GIMP_PRECISION_DOUBLE_GAMMA:
            return "64-bit floating point perceptual";
    }
    return "of unknown precision";
}

bool describeBlock(ImageRecord* block, int32_t width, int32_t height, int32_t channels,
                   int32_t bits) {
    // Worked out in 64 bits because bytesPerLine is 32 bits wide. The product with height is
    // formed only after line is known to fit 32 bits, so it stays below 2^62 and cannot overflow.
    const int64_t line = int64_t{width} * channels * (bits / 8);
    if (width <= 0 || height <= 0 || line > std::numeric_limits<int32_t>::max() ||
        line * height > std::numeric_limits<int64_t>::max() / 2) {
        errorBox("The image is too large: %d x %d pixels", width, height);
        return false;
    }
    // What the machine can give the plug-in (its memory, limits and control
    // groups), as the command line's limits: beyond it the block would be
    // granted and the process ended when its pages are used.
    const int64_t available = machineMemoryAvailable();
    // A negative figure skips this test.
    if (available >= 0 && line * height > available) {
        // The need is rounded up and the memory rounded down, so the message cannot show two equal
        // numbers: 100.5 MiB against 100.2 MiB prints 101 and 100.
        constexpr int64_t kMiB = int64_t(1) << 20;
        errorBox(
            "The image is too large: %d x %d pixels need %lld MiB, more than the %lld MiB of "
            "memory available",
            width, height, static_cast<long long>((line * height + kMiB - 1) / kMiB),
            static_cast<long long>(available / kMiB));
        return false;
    }
    // Written after every check has passed, so a refused block keeps its old description. Rows
    // have no padding: 100 pixels of 3 channels at 8 bits give bitsPerPixel 24 and bytesPerLine
    // 300.
    block->width = width;
    block->height = height;
    block->bitsPerPixel = channels * bits;
    block->bytesPerLine = int32_t(line);
    block->dataSize = line * height;
    return true;
}

int32_t allocateBlock(ImageRecord* block, int32_t width, int32_t height, int32_t channels,
                      int32_t bits) {
    // A handle already in the record is overwritten, not released, so the record must own none on
    // entry. The new one is the caller's to release with freeHandle.
    std::memset(static_cast<void*>(block), 0, sizeof *block);
    setImageDefaults(block);
    if (!describeBlock(block, width, height, channels, bits)) return -1;
    block->data = allocHandle(static_cast<std::size_t>(block->dataSize));
    return block->data ? 0 : -1;
}

bool readRegion(int32_t drawable, const Region& region, ImageRecord* block) {
    DrawableFormat format;
    if (!formatOf(drawable, &format)) return false;
    // An RGBA drawable needs a four-channel block. With three channels its alpha would have
    // nowhere to go, and channelOfComponent would return -1 in the loop below.
    const PixelLayout* layout = matchingLayout(block, format);
    if (!layout || block->width != region.width || block->height != region.height ||
        (format.components == 4 && layout->samplesPerPixel != 4))
        return false;

    // The buffer comes with a reference of its own. A failed copy ends the loops through copied
    // instead of returning, so the unref below is reached either way.
    GeglBuffer* buffer = gimp_drawable_get_buffer(drawable);
    if (!buffer) return false;
    const int64_t rowBytes = int64_t{region.width} * format.pixelBytes;
    const int32_t rows = stripRows(rowBytes, region.height);
    std::vector<unsigned char> strip(std::size_t(rowBytes * rows));
    bool copied = true;
    for (int32_t top = 0; top < region.height && copied; top += rows) {
        // The last strip may be shorter: 200 rows in strips of 87 go as 87, 87 and 26.
        const int32_t count = std::min(rows, region.height - top);
        // rect is in the drawable's pixels and so carries the region's offset; the matching
        // rectangle in the block, at, starts from 0.
        const GeglRectangle rect = {region.x, region.y + top, region.width, count};
        gegl_buffer_get(buffer, &rect, 1.0, format.format, strip.data(), int(rowBytes),
                        GEGL_ABYSS_NONE);
        const BlockRegion at = {0, top, region.width, count};
        for (int32_t k = 0; k < format.components && copied; ++k) {
            // A component is seen as a plane inside the interleaved strip: green of 16-bit RGBA
            // starts at byte 2 and steps 8 bytes per pixel.
            const PlaneSamples samples = {strip.data() + k * format.sampleBytes, rowBytes,
                                          format.pixelBytes, Scale16::Full};
            copied = copyPlaneToBlock(samples, PlaneMerge::Overwrite, at, block,
                                      channelOfComponent(layout->samplesPerPixel, k));
        }
        // The drawable has no alpha to copy, and without this pass a block fresh from
        // allocateBlock would stay fully transparent. Channel 0 is the block's alpha.
        if (copied && format.components == 3 && layout->samplesPerPixel == 4) {
            // Full alpha, the one sample read for every pixel.
            const uint16_t full16 = 65535;
            const uint8_t full8 = 255;
            const PlaneSamples opaque = {
                const_cast<unsigned char*>(format.sampleBytes == 2
                                               ? reinterpret_cast<const unsigned char*>(&full16)
                                               : &full8),
                0, 0, Scale16::Full};
            copied = copyPlaneToBlock(opaque, PlaneMerge::Overwrite, at, block, 0);
        }
    }
    g_object_unref(buffer);
    return copied;
}

bool writeBlock(const ImageRecord* block, int32_t drawable, int32_t x, int32_t y, WriteMode mode) {
    DrawableFormat format;
    if (!formatOf(drawable, &format)) return false;
    const PixelLayout* layout = matchingLayout(block, format);
    // The sums are made in 64 bits so that a large offset cannot wrap past the test. In a drawable
    // 100 wide, x = 60 with a block of 41 ends at 101 and is refused.
    if (!layout || x < 0 || y < 0 || int64_t{x} + block->width > gimp_drawable_width(drawable) ||
        int64_t{y} + block->height > gimp_drawable_height(drawable))
        return false;

    // The shadow buffer leaves the drawable unchanged until the merge below. Direct writes reach
    // its pixels strip by strip, so a failure halfway leaves earlier strips there; newLayerWith
    // and newImageWith then discard the layer or image.
    GeglBuffer* buffer = mode == WriteMode::Undoable ? gimp_drawable_get_shadow_buffer(drawable)
                                                     : gimp_drawable_get_buffer(drawable);
    if (!buffer) return false;
    const int64_t rowBytes = int64_t{block->width} * format.pixelBytes;
    const int32_t rows = stripRows(rowBytes, block->height);
    std::vector<unsigned char> strip(std::size_t(rowBytes * rows));
    bool copied = true;
    for (int32_t top = 0; top < block->height && copied; top += rows) {
        const int32_t count = std::min(rows, block->height - top);
        const BlockRegion at = {0, top, block->width, count};
        for (int32_t k = 0; k < format.components && copied; ++k) {
            unsigned char* first = strip.data() + k * format.sampleBytes;
            const int32_t channel = channelOfComponent(layout->samplesPerPixel, k);
            if (channel >= 0) {
                copied = copyBlockToPlane(block, channel, at,
                                          {first, rowBytes, format.pixelBytes, Scale16::Full});
                continue;
            }
            // The block has no alpha for an RGBA drawable. Bytes of 0xFF make 255 or 65535 in
            // either byte order, and one running pixel index covers all rows because the strip has
            // no padding.
            for (int64_t i = 0; i < int64_t{block->width} * count; ++i)
                std::memset(first + i * format.pixelBytes, 0xFF, std::size_t(format.sampleBytes));
        }
        const GeglRectangle rect = {x, y + top, block->width, count};
        if (copied) gegl_buffer_set(buffer, &rect, 0, format.format, strip.data(), int(rowBytes));
    }
    // GEGL may still hold written tiles in this process; they have to reach GIMP before it merges
    // or redraws them.
    gegl_buffer_flush(buffer);
    g_object_unref(buffer);
    // After a failed copy the shadow buffer is left unmerged, so an undoable write changes nothing
    // in the layer.
    if (!copied) return false;
    if (mode == WriteMode::Undoable) gimp_drawable_merge_shadow(drawable, TRUE);
    gimp_drawable_update(drawable, x, y, block->width, block->height);
    return true;
}

}  // namespace kv::gimp
