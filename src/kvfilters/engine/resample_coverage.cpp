/*
 * Turns the spans that a coverage holds for one row into region columns, and clears columns of a
 * destination row. Both span walks clip to the region and widen to the grid in the same way, so
 * the extent from changedColumns encloses every range from coveredColumns.
 */
#include "kvfilters/engine/resample_coverage.h"

#include <algorithm>
#include <cstring>

namespace kv::detail {

void coveredColumns(const RenderCoverage& coverage, const RunGeometry& g, int32_t row,
                    int32_t gridStep, std::vector<ColumnRange>* out) {
    out->clear();
    const int32_t columns = g.regionWidth();
    const int32_t i = row - g.top;
    for (int32_t k = coverage.rowStart[i]; k < coverage.rowStart[i + 1]; ++k) {
        // In 64 bits, so that subtracting g.left cannot overflow.
        int64_t first = std::max<int64_t>(int64_t{coverage.spans[k].left} - g.left, 0);
        int64_t end = std::min<int64_t>(int64_t{coverage.spans[k].right} - g.left, columns);
        if (first >= end) continue;
        if (gridStep > 0) {
            // With gridStep 8 and 20 columns, first 13 and end 18 become 8 and 24, the latter cut
            // to 20.
            first -= first % gridStep;
            end = std::min<int64_t>((end + gridStep - 1) / gridStep * gridStep, columns);
        }
        // Compares with the last range only, so the spans must come in ascending order of left to
        // merge fully.
        if (!out->empty() && first <= out->back().end) {
            out->back().end = std::max(out->back().end, int32_t(end));
            continue;
        }
        out->push_back({int32_t(first), int32_t(end)});
    }
}

void changedColumns(const RenderCoverage& coverage, const RunGeometry& g, int32_t row,
                    int32_t gridStep, int32_t* first, int32_t* end) {
    const int32_t columns = g.regionWidth();
    *first = 0;
    *end = columns;
    if (!coverage.cleared) return;
    int64_t low = columns, high = 0;
    const int32_t i = row - g.top;
    for (int32_t k = coverage.rowStart[i]; k < coverage.rowStart[i + 1]; ++k) {
        int64_t a = std::max<int64_t>(int64_t{coverage.spans[k].left} - g.left, 0);
        int64_t b = std::min<int64_t>(int64_t{coverage.spans[k].right} - g.left, columns);
        if (a >= b) continue;
        if (gridStep > 0) {
            a -= a % gridStep;
            b = std::min<int64_t>((b + gridStep - 1) / gridStep * gridStep, columns);
        }
        // Gaps count as changed: 2 .. 5 and 9 .. 12 give 2 .. 12.
        low = std::min(low, a);
        high = std::max(high, b);
    }
    // With no span inside the region, low is still columns and high 0.
    if (low >= high) low = high = 0;
    *first = int32_t(low);
    *end = int32_t(high);
}

void clearColumns(unsigned char* line, int32_t first, int32_t end, const PixelLayout& layout,
                  int32_t channelMode) {
    if (first >= end) return;
    const int32_t bpp = layout.bytesPerPixel;
    if (channelMode == 0) {
        std::memset(line + std::ptrdiff_t(first) * bpp, 0, std::size_t(end - first) * bpp);
        return;
    }
    // Pixel by pixel, since channels outside the mode keep their values.
    for (int32_t j = first; j < end; ++j)
        clearPixel(line + std::ptrdiff_t(j) * bpp, layout, channelMode);
}

}  // namespace kv::detail
