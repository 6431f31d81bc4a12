// Speed of the tools end to end (destination sizing and allocation included).
// Remap: an 8000 x 4000 equirectangular image spanning 90 degrees across its
// width to a normal (rectilinear) picture of the same 90 degrees, which the
// tool sizes 10185 x 4219, with spline36 on 8-bit RGB, one thread; exact
// coordinates for every pixel (argument 0) and the fast grid of step 40.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "bench_images.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/core/remap_prefs.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/transform_request.h"
#include "kvfilters/filters/remap.h"

namespace {

constexpr int32_t kSourceWidth = 8000;
constexpr int32_t kSourceHeight = 4000;
constexpr int32_t kSpline36 = 2;

// The equirectangular source, built once.
kv::ImageRecord* equirectSource() {
    static kv::ImageRecord image = [] {
        kv::ImageRecord r = kv::bench::makePatternImage(kSourceWidth, kSourceHeight, 24);
        r.format = 4;
        return r;
    }();
    return &image;
}

void BM_RemapEquirectToNormal(benchmark::State& state) {
    kv::ImageRecord* source = equirectSource();
    if (!source->data) {
        state.SkipWithError("source could not be allocated");
        return;
    }
    kv::RemapPrefs options;
    kv::setRemapDefaults(&options);
    options.from = 4;
    options.to = 0;
    options.hfov = 90.0;

    int64_t pixels = 0;
    for (auto _ : state) {
        kv::ImageRecord destination;
        std::memset(&destination, 0, sizeof destination);
        kv::TransformRequest request{};
        request.source = source;
        request.destination = &destination;
        request.tool = 2;
        request.interpolator = kSpline36;
        request.gamma = 1.0;
        request.fastTransform = static_cast<int32_t>(state.range(0));
        kv::remap(&request, &options);
        if (!request.success) {
            state.SkipWithError("remap failed");
            break;
        }
        pixels += int64_t(destination.width) * destination.height;
        state.counters["width"] = destination.width;
        state.counters["height"] = destination.height;
        kv::freeHandle(destination.data);
    }
    state.counters["Mpixel/s"] =
        benchmark::Counter(static_cast<double>(pixels) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RemapEquirectToNormal)->Arg(0)->Arg(40)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
