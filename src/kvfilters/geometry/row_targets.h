// The row-form tables of each instruction set (row_forms_sse2.cpp,
// row_forms_avx.cpp); empty where the library was built without it. Internal
// to the geometry: row_table.cpp is their only reader.
#pragma once

#include <span>

#include "kvfilters/geometry/row_table.h"

namespace kv::rows {

std::span<const RowForm> sse2RowForms();
std::span<const RowForm> avxRowForms();

}  // namespace kv::rows
