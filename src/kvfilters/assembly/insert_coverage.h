// Where an image inserted into a panorama can land: the panorama pixels that
// the insert's forward step (panorama -> image) may map inside the image, so
// that the insert renders those and leaves the rest of the panorama as the
// full walk would leave it (cleared), without walking it.
//
// The panorama's region is cut into blocks of 16 x 16 pixels. The step is
// evaluated on a lattice of every 8th column and row, first every 64th for
// blocks of 128 x 128 pixels, which are refined only where they may hold a
// point of the image. A block of nine lattice points (its corners, edge
// middles and centre) may hold one when the box of their image points, grown
// by its own extent and 2 pixels on every side, meets the image (-1 <= x <
// w, -1 <= y < h, pixels), or when the step fails or gives no number at some
// of them but not all; a fine block at all of whose points it fails is
// taken as holding none. Seam and poles need nothing of their own: the
// blocks are the panorama's pixels, tested through the step itself, and a
// block across which the step jumps (the seam behind the image, the
// antipode of a fisheye) has points far apart, whose grown box covers the
// image. Marked blocks are rendered whole, their last row and column
// included.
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
