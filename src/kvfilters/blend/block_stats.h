// The images on the reduced scale: per block of scale x scale panorama
// pixels, the mean of an image's samples in linear light and whether the
// image covers the block whole (valid) and cleanly (clean: every alpha at
// full scale and no sample clipped). The exposure fit and the seams work on
// these. Internal to the blend folder.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "kvfilters/blend/blend.h"
#include "kvfilters/blend/layout.h"

namespace kv::blend_detail {

// Samples at or above this fraction of full scale, or at or below 1 minus it,
// are clipped.
inline constexpr float kClipHigh = 0.98f;
inline constexpr float kClipLow = 0.02f;

struct Block {
    float linear[3] = {0, 0, 0};  // mean over the block's pixels the image has
    float radius = -1.0f;         // the input's radius at the block's centre; -1 unknown
    uint8_t seen = 0;             // a pixel of the block has the image
    uint8_t valid = 0;            // every pixel of the block has the image
    uint8_t opaque = 0;           // ... with full alpha
    uint8_t clean = 0;            // ... and no clipped sample
};

struct BlockGrid {
    BlockBox box;
    std::vector<Block> blocks;  // box.rows x box.cols
};

// The block grids of every input. With radii, each input that has a radius
// function is asked for it at the centres of its clean blocks.
Expected<std::vector<BlockGrid>> reduceImages(std::span<const BlendInput> inputs,
                                              const Frame& frame, std::span<const Placement> places,
                                              const Reduction& reduction, double gamma, bool radii);

}  // namespace kv::blend_detail
