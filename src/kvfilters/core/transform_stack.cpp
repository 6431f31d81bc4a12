/*
 * Runs a chain of coordinate steps, feeding each the point the last one gave, and keeps one
 * process-wide hook that may describe a chain as a row run.
 */
#include "kvfilters/core/transform_stack.h"

#include <atomic>

namespace kv {

namespace {

std::atomic<RowFormLookup> rowFormLookup{nullptr};

}  // namespace

int32_t execStack(double x, double y, double* outX, double* outY, void* params) {
    for (auto* step = static_cast<const TransformStep*>(params); step->function; ++step) {
        if (!step->function(x, y, outX, outY, step->params)) return 0;
        x = *outX;
        y = *outY;
    }
    return 1;
}

void setRowFormLookup(RowFormLookup lookup) {
    // Release pairs with the acquire load in rowFormOf, so whatever the caller set up first is
    // visible there.
    rowFormLookup.store(lookup, std::memory_order_release);
}

RowRun rowFormOf(const TransformStep* steps) {
    const RowFormLookup lookup = rowFormLookup.load(std::memory_order_acquire);
    if (!lookup || !steps || !steps[0].function) return {nullptr, 0};
    return lookup(steps);
}

}  // namespace kv
