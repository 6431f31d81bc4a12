/*
 * Gives each thread its own pair of triangle numbers, initially 0.
 */
#include "kvfilters/core/morph_state.h"

namespace kv {

thread_local int32_t currentTriangle KV_STATIC_TLS = 0;
thread_local int32_t lastTriangle KV_STATIC_TLS = 0;

}  // namespace kv
