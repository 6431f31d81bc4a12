// Seams: which image each panorama pixel is taken from.
//
// On the reduced scale every block is first given to the image that covers
// it deepest inside (the largest distance from its own edge), which puts the
// seams midway through the overlaps. Then, in rounds over every two images
// whose blocks overlap, a graph cut (a swap move) lets the blocks of either
// take the other where both cover them, at the least cost of the cut: per
// pair of neighbours given to two images, the difference of the two images'
// colour and gradient at both blocks (widened by a maximum over the blend's
// reach, so that seams keep clear of moving objects), a little per seam
// step, and a lot where one of the two does not cover a block; and per block
// a small cost for lying near an image's own edge.
//
// At full scale each pixel first takes its block's image (or, where that
// does not cover it, a neighbouring block's, else the deepest image that
// does), then the same cuts run on the pixels within scale pixels of a seam,
// in bands of rows from the top, each band's first row bound to the band
// above it. Neighbours across the 360-degree seam are neighbours.
// Internal to the blend folder.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "kvfilters/blend/blend.h"
#include "kvfilters/blend/block_stats.h"
#include "kvfilters/blend/exposure.h"
#include "kvfilters/blend/layout.h"

namespace kv::blend_detail {

inline constexpr int32_t kNoImage = -1;

// Image numbers per panorama pixel, row by row, kept as runs.
class LabelMap {
  public:
    LabelMap() = default;
    LabelMap(int width, int height);
    int width() const { return width_; }
    int height() const { return height_; }
    int rowsDone() const { return int(rowStart_.size()) - 1; }
    // The next row (rows come in order): width labels.
    void appendRow(const int32_t* labels);
    // Row y into width labels.
    void row(int y, int32_t* labels) const { row(y, 0, width_, labels); }
    // Columns x0 .. x1 - 1 of row y.
    void row(int y, int x0, int x1, int32_t* labels) const;
    // Whether columns x0 .. x1 - 1 of row y all hold label.
    bool only(int y, int x0, int x1, int32_t label) const;
    // 1 where columns x0 .. x1 - 1 of row y hold label, else 0.
    void mark(int y, int x0, int x1, int32_t label, float* out) const;

  private:
    struct Run {
        int32_t end;
        int32_t label;
    };
    // The first run of row y that ends after x.
    const Run* runAt(int y, int x) const;
    int width_ = 0;
    int height_ = 0;
    std::vector<uint32_t> rowStart_{0};
    std::vector<Run> runs_;
};

struct SeamInputs {
    std::span<const BlendInput> inputs;
    Frame frame;
    std::span<const Placement> places;
    Reduction reduction;
    std::span<const BlockGrid> grids;
    std::span<const Correction> corrections;
    double gamma = 1.0;
};

// The seams on the reduced scale: the block labels (reduction.width x
// height) and the images' depth per block; and the half width of the
// overlaps at their seams, in panorama pixels (0 without seams).
struct ReducedSeams {
    std::vector<int32_t> labels;
    std::vector<std::vector<float>> depth;   // per image, over its block box
    std::vector<std::vector<float>> colour;  // per image: corrected encoded RGB per block
    double halfWidth = 0;
};

// The first labels and the overlaps' half width (for the number of bands).
ReducedSeams startSeams(const SeamInputs& in);

// The swap moves on the reduced scale; reach: how far (panorama pixels) the
// blend carries a seam's differences, which the costs widen by.
void cutReducedSeams(const SeamInputs& in, double reach, ReducedSeams* seams);

// The labels at full scale, refined near the seams. progress(fraction)
// false cancels.
Expected<LabelMap> refineSeams(const SeamInputs& in, const ReducedSeams& seams, int bandRows,
                               const std::function<bool(double)>& progress);

}  // namespace kv::blend_detail
