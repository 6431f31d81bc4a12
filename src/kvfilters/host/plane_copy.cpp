/*
 * Moves the samples of one channel between a host plane and the interleaved block. Both public
 * copies first ask fittingLayout whether block, channel and rectangle agree, then choose the
 * sample type from the layout's bytes per sample and hand the loop to toBlock or fromBlock with a
 * conversion. Nothing is written before those checks pass, so a false return leaves both sides as
 * they were. The three mapping functions hold the plane order that callers use to pick the
 * channel.
 */
#include "kvfilters/host/plane_copy.h"

#include <cstring>

#include "kvfilters/core/pixel_layout.h"

namespace kv {
namespace {

// The block's layout when region and channel fit it, else null.
const PixelLayout* fittingLayout(const ImageRecord* block, int32_t channel,
                                 const BlockRegion& region) {
    // The block's data is a pointer to the pixel pointer, so both levels have to be non-null
    // before the pixels can be addressed.
    if (!block || !block->data || !*block->data) return nullptr;
    const PixelLayout* layout = findPixelLayout(block->bitsPerPixel);
    if (!layout || channel < 0 || channel >= layout->samplesPerPixel) return nullptr;
    // The sums are made in 64 bits: left 2147483647 with width 1 gives 2147483648 and is refused,
    // where a 32-bit sum would overflow. A region of zero width or height inside the block passes.
    if (region.width < 0 || region.height < 0 || region.left < 0 || region.top < 0 ||
        int64_t{region.left} + region.width > block->width ||
        int64_t{region.top} + region.height > block->height)
        return nullptr;
    const int32_t bytes = layout->bytesPerSample;
    return bytes == 1 || bytes == 2 || bytes == 4 ? layout : nullptr;
}

unsigned char* blockSample(const ImageRecord* block, const PixelLayout& layout, int32_t channel,
                           int32_t x, int32_t y) {
    // Widened to 64 bits so that large blocks do not overflow the offset. With 4 bytes per pixel
    // and 1 per sample, channel 2 at x = 3 lies 3 * 4 + 2 = 14 bytes into its row.
    return *block->data + int64_t{y} * block->bytesPerLine + int64_t{x} * layout.bytesPerPixel +
           int64_t{channel} * layout.bytesPerSample;
}

// Samples go through memcpy because neither side promises an address aligned for Sample. The
// conversion comes before the merge, so the minimum compares two values on the block's scale.
template <typename Sample, typename Convert>
void toBlock(const PlaneSamples& samples, PlaneMerge merge, const BlockRegion& region,
             const ImageRecord* block, const PixelLayout& layout, int32_t channel,
             Convert convert) {
    for (int32_t r = 0; r < region.height; ++r) {
        const unsigned char* in = samples.data + r * samples.rowBytes;
        unsigned char* out = blockSample(block, layout, channel, region.left, region.top + r);
        for (int32_t c = 0; c < region.width; ++c) {
            Sample host;
            std::memcpy(&host, in + int64_t{c} * samples.sampleStride, sizeof host);
            Sample value = convert(host);
            if (merge == PlaneMerge::Minimum) {
                Sample kept;
                std::memcpy(&kept, out, sizeof kept);
                // With 200 in the block and 120 from the host, 120 is stored. For floats a NaN on
                // either side makes the test false, and the host's sample is written.
                if (kept < value) value = kept;
            }
            std::memcpy(out, &value, sizeof value);
            out += layout.bytesPerPixel;
        }
    }
}

// Mirror of toBlock without a merge: the plane's sample is replaced. The input steps by whole
// pixels, the output by the host's sampleStride.
template <typename Sample, typename Convert>
void fromBlock(const ImageRecord* block, const PixelLayout& layout, int32_t channel,
               const BlockRegion& region, const PlaneSamples& samples, Convert convert) {
    for (int32_t r = 0; r < region.height; ++r) {
        const unsigned char* in = blockSample(block, layout, channel, region.left, region.top + r);
        unsigned char* out = samples.data + r * samples.rowBytes;
        for (int32_t c = 0; c < region.width; ++c) {
            Sample value;
            std::memcpy(&value, in, sizeof value);
            value = convert(value);
            std::memcpy(out + int64_t{c} * samples.sampleStride, &value, sizeof value);
            in += layout.bytesPerPixel;
        }
    }
}

template <typename T>
T same(T v) {
    return v;
}

}  // namespace

// Seven planes give 4, two give 2. Zero or a negative count comes back unchanged, so the caller
// has to reject it.
int32_t blockChannels(int32_t hostPlanes) {
    return hostPlanes < 4 ? hostPlanes : 4;
}

int32_t blockChannelOfPlane(int32_t hostPlanes, int32_t plane) {
    if (hostPlanes < 4) return plane;
    return plane < 3 ? plane + 1 : 0;
}

int32_t hostPlaneOfChannel(int32_t hostPlanes, int32_t channel) {
    if (hostPlanes < 4) return channel;
    if (channel > 0) return channel - 1;
    // The -1 stands for a channel that must be skipped, so callers test for it before using the
    // result as a plane index.
    return hostPlanes == 4 ? -1 : 4;
}

bool copyPlaneToBlock(const PlaneSamples& samples, PlaneMerge merge, const BlockRegion& region,
                      ImageRecord* block, int32_t channel) {
    const PixelLayout* layout = fittingLayout(block, channel, region);
    // Null host samples are accepted for an empty region, since the loops then never touch them;
    // the copy returns true.
    if (!layout || (!samples.data && region.width > 0 && region.height > 0)) return false;
    switch (layout->bytesPerSample) {
        case 1:
            toBlock<uint8_t>(samples, merge, region, block, *layout, channel, same<uint8_t>);
            break;
        case 2:
            if (samples.scale16 == Scale16::Full)
                toBlock<uint16_t>(samples, merge, region, block, *layout, channel, same<uint16_t>);
            else
                toBlock<uint16_t>(samples, merge, region, block, *layout, channel,
                                  [](uint16_t v) { return toFullScale16(v); });
            break;
        // fittingLayout lets through only 1, 2 and 4 bytes, so this case is the 4-byte one.
        default:
            toBlock<float>(samples, merge, region, block, *layout, channel, same<float>);
            break;
    }
    return true;
}

bool copyBlockToPlane(const ImageRecord* block, int32_t channel, const BlockRegion& region,
                      const PlaneSamples& samples) {
    const PixelLayout* layout = fittingLayout(block, channel, region);
    if (!layout || (!samples.data && region.width > 0 && region.height > 0)) return false;
    switch (layout->bytesPerSample) {
        case 1:
            fromBlock<uint8_t>(block, *layout, channel, region, samples, same<uint8_t>);
            break;
        case 2:
            // scale16 matters for 2-byte samples alone. On the host's scale 65535 in the block
            // becomes 32768 in the plane.
            if (samples.scale16 == Scale16::Full)
                fromBlock<uint16_t>(block, *layout, channel, region, samples, same<uint16_t>);
            else
                fromBlock<uint16_t>(block, *layout, channel, region, samples,
                                    [](uint16_t v) { return toHostScale16(v); });
            break;
        default:
            fromBlock<float>(block, *layout, channel, region, samples, same<float>);
            break;
    }
    return true;
}

}  // namespace kv
