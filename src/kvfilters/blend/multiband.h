// Multi-band blending of the corrected images by their seam masks, and the
// panorama's output band by band.
//
// Each image i is a pyramid of premultiplied colour and alpha P_k, A_k
// (reduced from the corrected samples), whose colour G_k = P_k / A_k is
// filled where A_k is 0 by the expansion of G_k+1, so that holes and edges
// leave no trace in the Laplacian L_k = G_k - expand(G_k+1) (L_top = G_top).
// Its weights W_k are the Gaussian pyramid of its seam mask (1 where the
// label map gives the pixel to i). Per level, Lb_k = sum W_k L_k / sum W_k,
// and the panorama is Lb_top expanded and added down to level 0.
//
// Levels from 3 up are computed over the whole panorama (at 1/8 scale and
// less), the levels below in bands of rows with the margins they reach, so
// that a band's values are those of the whole computation. When the panorama
// wraps, it is extended by a margin of 8 x 2^levels columns on either side,
// taken from the other side, so that every level sees across the seam.
// Internal to the blend folder.
#pragma once

#include <functional>
#include <span>

#include "kvfilters/blend/blend.h"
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
    int levels = 1;
    int bandRows = 256;
    SampleType type = SampleType::u8;
    PanoramaSink* panorama = nullptr;
    PanoramaSink* seams = nullptr;
    // Fraction of the blend done; false cancels.
    std::function<bool(double)> progress;
};

Expected<void> blendBands(const MultibandInputs& in);

}  // namespace kv::blend_detail
