/*
 * Runs a chain of coordinate steps behind one CoordFunc signature.
 */
#include "kvfilters/core/transform_stack.h"

namespace kv {

int32_t execStack(double x, double y, double* outX, double* outY, void* params) {
    for (auto* step = static_cast<const TransformStep*>(params); step->function; ++step) {
        if (!step->function(x, y, outX, outY, step->params)) return 0;
        // The next step starts from this result.
        x = *outX;
        y = *outY;
    }
    return 1;
}

}  // namespace kv
