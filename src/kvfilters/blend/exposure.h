// Exposure, white balance and vignetting: gains per image and colour
// channel, and a fall-off per lens, fitted together from the images' clean
// overlapping blocks, and the factors that take them out of the samples.
//
// Model, in linear light L = encoded ^ gamma: image i sees
//   L_i(p) = g_i,c * V_lens(i)(r_i(p)) * S_c(p),  V(r) = 1 + a r^2 + b r^4 + c r^6,
// S the scene. The log ratios of two images over their common clean blocks
// give G_i,c - G_j,c + log V(r_i) - log V(r_j) (G = log g): a weighted least
// squares fit (weights from the samples' quantisation noise, and a Cauchy
// weight that takes out what differs: moving objects, misplaced edges),
// Gauss-Newton on the fall-off's coefficients. The gains are then scaled so
// that their geometric mean over the images is 1 per channel. Taking them
// out multiplies encoded samples by (g V) ^ (-1 / gamma). Internal to the
// blend folder.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "kvfilters/blend/blend.h"
#include "kvfilters/blend/block_stats.h"
#include "kvfilters/blend/layout.h"

namespace kv::blend_detail {

// The factors one image's encoded samples are multiplied by.
class Correction {
  public:
    Correction() = default;
    // Gains alone: the same factor everywhere.
    Correction(const std::array<double, 3>& gains, double gamma);

    bool varies() const { return !grid_.empty(); }
    const float* constant() const { return factor_; }

    // The factors of image row y, columns c0 .. c1 - 1: 3 per column at out.
    void rowFactors(int y, int c0, int c1, float* out) const;

    // The fall-off taken out as well, on a grid of points kGridStep pixels
    // apart over an image of w x h; radius(c, r, &radius) at image pixel (c,
    // r), false where it is not known (the nearest known point stands in).
    static constexpr int kGridStep = 16;
    void addFallOff(int w, int h, const std::array<double, 3>& coefficients, double gamma,
                    const std::function<bool(double c, double r, double* radius)>& radius);

  private:
    float factor_[3] = {1, 1, 1};
    int gridCols_ = 0;
    int gridRows_ = 0;
    std::vector<float> grid_;  // the fall-off's factor per grid point
};

struct ExposureFit {
    std::vector<std::array<double, 3>> gains;  // per image
    std::vector<LensFallOff> lenses;           // fitted fall-offs
    std::vector<Correction> corrections;       // per image
};

// Fits gains (and with vignetting the fall-offs of the lenses whose images
// have radii) from the block grids.
ExposureFit fitExposure(std::span<const BlendInput> inputs, std::span<const BlockGrid> grids,
                        const Frame& frame, std::span<const Placement> places,
                        const Reduction& reduction, SampleType type, double gamma, bool vignetting);

}  // namespace kv::blend_detail
