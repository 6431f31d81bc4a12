// Search state shared by piecewise coordinate functions and the engine's
// fast-transformation grid.
#pragma once

#include <cstdint>

namespace kv {

// Set by piecewise coordinate functions (the morph step) to the piece they
// used; the fast-transformation grid keeps it with each exactly computed point
// and treats an interval as linear only when its pieces agree. 0 at load.
extern int32_t currentTriangle;

}  // namespace kv
