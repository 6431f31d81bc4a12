// Between a host's planes and an interleaved pixel block: which block channel
// a host plane fills and which plane a channel goes back to, the host's 16-bit
// scale, and the copy of one rectangle of one plane in either direction.
// Every front end that holds images in planes (a plug-in host, an editor's
// plug-in of its own) uses these.
#pragma once

#include <cstdint>

#include "kvfilters/core/image_record.h"

namespace kv {

// Full scale of a 16-bit host sample.
inline constexpr uint32_t kHostFull16 = 32768;

// Host scale 0..32768 -> 0..65535: (v * 65535 + 16384) >> 15. 32768 gives
// 65535, 1 gives 2. Values above 32768 count as 32768.
inline uint16_t toFullScale16(uint32_t hostValue) {
    const uint32_t v = hostValue > kHostFull16 ? kHostFull16 : hostValue;
    return static_cast<uint16_t>((v * 65535u + 16384u) >> 15);
}

// 0..65535 -> host scale 0..32768: (v + 1) >> 1; undoes toFullScale16 exactly.
inline uint16_t toHostScale16(uint32_t fullValue) {
    return static_cast<uint16_t>((fullValue + 1u) >> 1);
}

// Channels of the block for an image of hostPlanes planes: the plane count, at
// most 4.
int32_t blockChannels(int32_t hostPlanes);

// The block channel that host plane `plane` fills. Three planes (or fewer):
// plane k is channel k. Four or more: planes 0, 1, 2 (red, green, blue) are
// channels 1, 2, 3 and plane 3 (transparency) is channel 0 (alpha); planes
// from 4 on fold into channel 0 by the minimum.
int32_t blockChannelOfPlane(int32_t hostPlanes, int32_t plane);

// The host plane that block channel `channel` is written back to, or -1 when
// it is not written back. Three planes (or fewer): channel j to plane j. Four
// or more: channels 1, 2, 3 to planes 0, 1, 2; channel 0 (alpha) to plane 4,
// and not at all when the host has exactly 4 planes (its transparency stays).
int32_t hostPlaneOfChannel(int32_t hostPlanes, int32_t channel);

// How a host's 16-bit samples count.
enum class Scale16 : int32_t {
    Host,  // 0..32768, converted with toFullScale16 / toHostScale16
    Full,  // 0..65535 like the block's, copied as they stand (an editor of full-scale samples)
};

// Samples of one host plane in host memory: rows rowBytes apart, samples of
// the plane sampleStride bytes apart within a row (planes of a range, or the
// components of interleaved pixels). Sample size is the block's: 1 byte (8
// bits), 2 bytes (16 bits on the scale16 scale) or 4 bytes (float, copied as
// they stand).
struct PlaneSamples {
    unsigned char* data;
    int64_t rowBytes;
    int32_t sampleStride;
    Scale16 scale16 = Scale16::Host;
};

// A rectangle of the block, in block pixels.
struct BlockRegion {
    int32_t left;
    int32_t top;
    int32_t width;
    int32_t height;
};

enum class PlaneMerge {
    Overwrite,  // the host sample replaces the block's
    Minimum,    // the block keeps the smaller of the two
};

// Copies region.width x region.height host samples into channel `channel` of
// block at region, converting 16-bit samples of the host's scale with
// toFullScale16. false, with
// nothing copied, when the region is not inside the block, the channel is not
// one of the block's, or the block's samples are not 1, 2 or 4 bytes.
bool copyPlaneToBlock(const PlaneSamples& samples, PlaneMerge merge, const BlockRegion& region,
                      ImageRecord* block, int32_t channel);

// The other way: channel `channel` of block at region into the host samples,
// 16-bit samples of the host's scale converted with toHostScale16. false as
// copyPlaneToBlock.
bool copyBlockToPlane(const ImageRecord* block, int32_t channel, const BlockRegion& region,
                      const PlaneSamples& samples);

}  // namespace kv
