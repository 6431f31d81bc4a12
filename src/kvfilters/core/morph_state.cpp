#include "kvfilters/core/morph_state.h"

namespace kv {

thread_local int32_t currentTriangle = 0;
thread_local int32_t lastTriangle = 0;

}  // namespace kv
