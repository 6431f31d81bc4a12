#include "kvfilters/core/morph_state.h"

namespace kv {

int32_t currentTriangle = 0;
int32_t lastTriangle = 0;

}  // namespace kv
