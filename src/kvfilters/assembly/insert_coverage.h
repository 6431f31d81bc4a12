// Where an image inserted into a panorama can land: the panorama pixels that
// the insert's forward step (panorama -> image) may map inside the image, so
// that the insert renders those and leaves the rest of the panorama as the
// full walk would leave it (cleared), without walking it. Internal to the
// assembly folder.
//
// The panorama's region is searched in blocks, from 128 x 128 pixels down.
// The step is evaluated at nine points of a block (corners, edge middles,
// centre). A block may hold a pixel of the image when the box of those nine
// image points, grown by its own extent and 2 pixels on every side, meets
// the image (-1 <= x < w, -1 <= y < h, image pixels). Where it may, and the
// box is no larger than about twice the image, the block is split down to 16
// x 16 pixels and rendered whole. Where the step fails at some of the points,
// or the box is larger (the step jumps inside the block: the seam behind the
// image, an antipode, a direction 90 degrees off a rectilinear image), the
// block is split down to 4 x 4 pixels, whose pixels are each tested: such a
// block is rendered when one of its pixels maps within a pixel of the image,
// or when the step maps only some of them and those lie near it. So where the
// step fails (outside a panorama projection's outline, behind an
// orthographic image) every pixel is tested, as the full walk would, but
// none is rendered. Seam and poles need nothing else: the blocks are the
// panorama's pixels, tested through the insert's own step. Rendered blocks
// include their last row and column.
#pragma once

#include <cstdint>
#include <vector>

#include "kvfilters/core/image_record.h"
#include "kvfilters/core/transform_stack.h"
#include "kvfilters/engine/resample.h"

namespace kv {

// Per region row of the panorama, the column spans to render.
struct InsertCoverage {
    std::vector<int32_t> rowStart;  // region height + 1 entries
    std::vector<ColumnSpan> spans;

    RenderCoverage view(bool cleared) const {
        return RenderCoverage{rowStart.data(), spans.data(), cleared};
    }
};

// The coverage of panorama's region (its selection, or the whole image) by
// the image: forward maps centred panorama pixels to centred image pixels
// (the insert's step), the image is image.width x image.height. False when
// the coverage cannot be had (memory): the caller then walks every pixel.
bool insertCoverage(const TransformStep& forward, const ImageRecord& image,
                    const ImageRecord& panorama, InsertCoverage* out);

}  // namespace kv
