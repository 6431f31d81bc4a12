// Search state shared by piecewise coordinate functions and the engine's
// fast-transformation grid, one pair per thread: the engines' row workers each
// keep their own. Only the morph step (geometry/morph.h) writes them and only
// the grid reads currentTriangle.
#pragma once

#include <cstdint>

#include "kvfilters/core/static_tls.h"

namespace kv {

// Set by piecewise coordinate functions (the morph step) to the piece they
// used; the fast-transformation grid keeps it with each exactly computed point
// and treats an interval as linear only when its pieces agree. 0 at load.
// Per thread, as lastTriangle: the engines set both to 0 before every row.
extern thread_local int32_t currentTriangle KV_STATIC_TLS;

// Where the morph step's next search for its triangle starts (the piece the
// last point fell into): neighbouring points usually share one. Only speeds
// the search up; its value carries no meaning across runs. 0 at load.
extern thread_local int32_t lastTriangle KV_STATIC_TLS;

}  // namespace kv
