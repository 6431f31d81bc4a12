// Multi-band blending of the corrected images by their seam masks, and the
// panorama's output band by band.
//
// The composite C gives each pixel its label's image (hard seams); beta is
// the largest alpha there. Blending the images with every hole filled from
// C (so that an image says there what the panorama says) is, the steps
// being linear, C plus a blend of the differences D_i = alpha_i (E_i - C)
// (E_i the corrected colour), which vanish where image i is the label or
// has no pixel:
//   G_i,k = reduce^k(D_i) / B_k  with B_k = reduce^k(beta), the same for all
//           images; where B_k is 0, the expansion of G_i,k+1;
//   L_i,k = G_i,k - expand(G_i,k+1), L_i,top = G_i,top;
//   panorama = C + collapse of sum_i W_i,k L_i,k / sum_i W_i,k,
// W_i,k the Gaussian pyramid of image i's seam mask (1 where the labels give
// the pixel to i). A pixel that one image alone covers comes out as its
// sample, and no image's edge leaves a trace.
//
// Levels from 3 up are computed over the whole panorama (at 1/8 scale and
// less), the levels below in tiles with the margins they reach, so that a
// tile's values are those of the whole computation. When the panorama
// wraps, it is extended by a margin of 8 x 2^levels columns on either side,
// taken from the other side, so that every level sees across the seam.
// Internal to the blend folder.
#pragma once

#include <functional>
#include <span>

#include "kvfilters/blend/blend.h"
#include "kvfilters/blend/block_stats.h"
#include "kvfilters/blend/exposure.h"
#include "kvfilters/blend/layout.h"
#include "kvfilters/blend/seams.h"

namespace kv::blend_detail {

inline constexpr int kFineLevels = 3;

// The columns the panorama is extended by on either side when it wraps.
inline int wrapMargin(int levels) {
    return 8 << levels;
}

struct MultibandInputs {
    std::span<const BlendInput> inputs;
    Frame frame;
    std::span<const Placement> places;
    std::span<const Correction> corrections;
    const LabelMap* labels = nullptr;
    // The images on the reduced scale: where they have pixels, and all of
    // them opaque.
    std::span<const BlockGrid> grids;
    Reduction reduction;
    int levels = 1;
    int bandRows = 256;  // rows per band to the sinks
    SampleType type = SampleType::u8;
    PanoramaSink* panorama = nullptr;
    PanoramaSink* seams = nullptr;
    // Fraction of the blend done; false cancels.
    std::function<bool(double)> progress;
};

Expected<void> blendBands(const MultibandInputs& in);

}  // namespace kv::blend_detail
