// The engines' side of a RenderCoverage (resample.h): which columns of a row
// a run computes, clearing the others, and the engines' entries with a
// coverage. Internal to the engines.
#pragma once

#include <cstdint>
#include <vector>

#include "kvfilters/core/pixel_layout.h"
#include "kvfilters/core/transform_request.h"
#include "kvfilters/core/transform_stack.h"
#include "kvfilters/engine/resample.h"
#include "kvfilters/engine/resample_common.h"

namespace kv::detail {

// Region columns first .. end - 1.
struct ColumnRange {
    int32_t first;
    int32_t end;
};

// The spans of region row r of a coverage as region columns, within the
// region, merged where they meet; with a grid step each widened to the grid
// intervals it touches.
void coveredColumns(const RenderCoverage& coverage, const RunGeometry& g, int32_t row,
                    int32_t gridStep, std::vector<ColumnRange>* out);

// The region columns a run with this coverage changes in region row r:
// *first .. *end - 1, none when they are equal. The whole row when the
// coverage is not cleared.
void changedColumns(const RenderCoverage& coverage, const RunGeometry& g, int32_t row,
                    int32_t gridStep, int32_t* first, int32_t* end);

// Clears region columns first .. end - 1 of a destination row by channel mode.
void clearColumns(unsigned char* line, int32_t first, int32_t end, const PixelLayout& layout,
                  int32_t channelMode);

}  // namespace kv::detail
