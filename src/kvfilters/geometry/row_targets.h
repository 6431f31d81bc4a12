// The row-form tables of each instruction set (row_forms_sse2.cpp,
// row_forms_avx.cpp, row_forms_avx512.cpp); empty where the library was built without it. Internal
// to the geometry: row_table.cpp is their only reader.
#pragma once

#include <span>

#include "kvfilters/geometry/row_table.h"

namespace kv::rows {

struct RowTargetTable {
    std::span<const RowForm> singles;
    // The steps that lead into and out of the rotation's equidistant plane;
    // entry 0 (null) stands for none, the rotation's own half.
    std::span<const CoordFunc> sphereIns;
    std::span<const CoordFunc> sphereOuts;
    // The fused forms of [in] rotateSphere [out], sphereIns.size() rows of
    // sphereOuts.size(); [0][0] is null (the rotation alone is a single).
    const RowFunc* sphereCores;
};

RowTargetTable sse2RowTable();
RowTargetTable avxRowTable();
RowTargetTable avx512RowTable();

}  // namespace kv::rows
