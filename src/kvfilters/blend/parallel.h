// Loops of the blender on the library's thread pool (core/threads.h): each
// index runs once, on any thread, with the slot it runs on for per-thread
// scratch (0 .. threadCount() - 1). The first failure in index order is the
// outcome; indexes after it may not run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>
#include <utility>

#include "kvfilters/core/threads.h"
#include "kvfilters/expected.h"

namespace kv::blend_detail {

// before(index), when given, runs on the calling thread in index order
// before the index is known to be done (see runRows); false cancels.
template <class Body, class Before = std::nullptr_t>
Expected<void> forEachIndex(int32_t first, int32_t last, int32_t chunk, Body&& body,
                            Before before = nullptr) {
    if (last <= first) return {};
    std::mutex mutex;
    int32_t failedAt = last;
    Error failure;
    RowJob job;
    job.first = first;
    job.last = last;
    job.chunk = chunk < 1 ? 1 : chunk;
    job.maxChunk = job.chunk * 4;
    job.slots = rowSlots(last - first, job.chunk);
    job.row = [&](int32_t index, int32_t slot) {
        Expected<void> done = body(index, slot);
        if (done) return true;
        std::lock_guard<std::mutex> lock(mutex);
        if (index < failedAt) {
            failedAt = index;
            failure = std::move(done.error());
        }
        return false;
    };
    if constexpr (!std::is_same_v<Before, std::nullptr_t>)
        job.beforeRow = [&](int32_t index) { return bool(before(index)); };
    const RowOutcome outcome = runRows(job);
    if (failedAt < last && (outcome.stop != RowOutcome::kCancelled || failedAt < outcome.row))
        return failure;
    if (outcome.stop == RowOutcome::kCancelled) return cancellation();
    return {};
}

}  // namespace kv::blend_detail
