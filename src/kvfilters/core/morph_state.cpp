#include "kvfilters/core/morph_state.h"

namespace kv {

int32_t currentTriangle = 0;

}  // namespace kv
