// One insert/extract benchmark loop: each iteration runs the tool into a fresh
// destination with the options that options() returns and the fast
// transformation of the benchmark's argument; counts Mpixel/s of the results.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "kvfilters/assembly/adjust.h"
#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/transform_request.h"

namespace kv::bench {

template <class Options>
void adjustRuns(benchmark::State& state, ImageRecord* source, int32_t tool, int32_t interpolator,
                Options options) {
    if (!source->data) {
        state.SkipWithError("source could not be allocated");
        return;
    }
    int64_t pixels = 0;
    for (auto _ : state) {
        AdjustPrefs o = options();
        ImageRecord destination;
        std::memset(&destination, 0, sizeof destination);
        TransformRequest request{};
        request.source = source;
        request.destination = &destination;
        request.mode = 3;
        request.tool = tool;
        request.interpolator = interpolator;
        request.gamma = 1.0;
        request.fastTransform = static_cast<int32_t>(state.range(0));
        adjust(&request, &o);
        if (!request.success) {
            state.SkipWithError("the tool failed");
            break;
        }
        pixels += int64_t(destination.width) * destination.height;
        freeHandle(destination.data);
    }
    state.counters["Mpixel/s"] =
        benchmark::Counter(static_cast<double>(pixels) / 1e6, benchmark::Counter::kIsRate);
}

}  // namespace kv::bench
