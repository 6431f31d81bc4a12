// Luminance pass and brightest-rectangle search on a 6000 x 4000 8-bit RGB image.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/transform_request.h"
#include "kvfilters/filters/cut_frame.h"
#include "kvfilters/filters/radial_luminance.h"

namespace {

constexpr int32_t kWidth = 6000;
constexpr int32_t kHeight = 4000;

// Builds a 24-bit image with unpadded rows: 6000 * 3 = 18000 bytes per line, 72,000,000 in all.
// With fill false the contents are left as allocated, which suits a destination.
kv::ImageRecord makeImage(bool fill) {
    kv::ImageRecord image{};
    kv::setImageDefaults(&image);
    image.width = kWidth;
    image.height = kHeight;
    image.bitsPerPixel = 24;
    image.bytesPerLine = kWidth * 3;
    image.dataSize = int64_t(image.bytesPerLine) * kHeight;
    image.data = kv::allocHandle(size_t(image.dataSize));
    if (fill && image.data) {
        uint32_t state = 12345;
        for (int64_t i = 0; i < image.dataSize; ++i) {
            // A linear congruential generator that wraps modulo 2^32. The fixed seed gives the
            // same noise on every run, and the top byte is used because the low bits of such a
            // generator repeat after short periods.
            state = state * 1664525u + 1013904223u;
            (*image.data)[i] = uint8_t(state >> 24);
        }
    }
    return image;
}

// One source and one destination for every benchmark; released at exit.
struct Images {
    kv::ImageRecord source = makeImage(true);
    kv::ImageRecord destination = makeImage(false);
    ~Images() {
        kv::freeHandle(source.data);
        kv::freeHandle(destination.data);
    }
};

// Built on the first call, so the allocation and fill happen before a benchmark's timed loop and
// are not repeated for later benchmarks.
Images& images() {
    static Images shared;
    return shared;
}

void setMegapixelRate(benchmark::State& state) {
    // Counts the whole 24-megapixel image per iteration, whatever the benchmark does with it;
    // kIsRate divides the sum by the elapsed time.
    state.counters["Mpixel/s"] = benchmark::Counter(
        double(state.iterations()) * kWidth * kHeight / 1e6, benchmark::Counter::kIsRate);
}

void BM_RadialLuminance(benchmark::State& state) {
    Images& im = images();
    kv::CorrectPrefs prefs{};
    kv::setCorrectDefaults(&prefs);
    prefs.luminance = 1;
    // Equal values for the three channels are the base case. Argument 1 raises the last from 20 to
    // 25, so that the channels differ.
    prefs.lum_params[0] = prefs.lum_params[1] = prefs.lum_params[2] = 20;
    if (state.range(0) != 0) prefs.lum_params[2] = 25;  // one pass per channel
    for (auto _ : state) {
        // A fresh request per iteration clears success, so a result left from the previous round
        // cannot pass for this one.
        kv::TransformRequest request{};
        request.source = &im.source;
        request.destination = &im.destination;
        kv::radialLuminance(&request, &prefs);
        if (request.success != 1) state.SkipWithError("luminance failed");
        // Makes the compiler treat the pixels as read, so that the writes to the destination
        // cannot be dropped.
        benchmark::ClobberMemory();
    }
    setMegapixelRate(state);
}
BENCHMARK(BM_RadialLuminance)->ArgName("perChannel")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The pass alone, without the luminance function's arithmetic and random draws.
uint8_t identity8(uint8_t value, int32_t, int32_t, const void*) {
    // Returns the value unchanged and ignores position and parameters, so the time left is that of
    // walking the image and calling through the pointer.
    return value;
}

void BM_PixelPassIdentity(benchmark::State& state) {
    Images& im = images();
    for (auto _ : state) {
        kv::TransformRequest request{};
        request.source = &im.source;
        request.destination = &im.destination;
        kv::pixelPass(&request, identity8, nullptr, nullptr, nullptr, 0);
        if (request.success != 1) state.SkipWithError("pass failed");
        benchmark::ClobberMemory();
    }
    setMegapixelRate(state);
}
BENCHMARK(BM_PixelPassIdentity)->Unit(benchmark::kMillisecond);

void BM_FindBrightestRectangle(benchmark::State& state) {
    Images& im = images();
    const int32_t w = int32_t(state.range(0));
    const int32_t h = int32_t(state.range(1));
    for (auto _ : state) {
        // Reset each round, then passed to DoNotOptimize below, so the search cannot be discarded
        // as unused.
        int32_t x = 0, y = 0;
        if (kv::findBrightestRectangle(&im.source, &x, &y, w, h, 0) != 0)
            state.SkipWithError("search failed");
        benchmark::DoNotOptimize(x);
        benchmark::DoNotOptimize(y);
    }
    setMegapixelRate(state);
}
BENCHMARK(BM_FindBrightestRectangle)
    ->ArgNames({"w", "h"})
    ->Args({600, 400})
    ->Args({4000, 3000})
    ->Args({5900, 3900})
    ->Unit(benchmark::kMillisecond);

}  // namespace
