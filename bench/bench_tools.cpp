// Speed of the tools end to end (destination sizing and allocation included).
// Remap: an 8000 x 4000 equirectangular image spanning 90 degrees across its
// width to a normal (rectilinear) picture of the same 90 degrees, which the
// tool sizes 10185 x 4219, with spline36 on 8-bit RGB, one thread; exact
// coordinates for every pixel (argument 0) and the fast grid of step 40.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "kvfilters/core/image_record.h"
#include "kvfilters/core/remap_prefs.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/transform_request.h"
#include "kvfilters/filters/remap.h"

namespace {

constexpr int32_t kSourceWidth = 8000;
constexpr int32_t kSourceHeight = 4000;
constexpr int32_t kSpline36 = 2;

// A smooth pattern with some texture, built once.
kv::ImageRecord* equirectSource() {
    static kv::ImageRecord image = [] {
        kv::ImageRecord r;
        std::memset(&r, 0, sizeof r);
        kv::setImageDefaults(&r);
        r.width = kSourceWidth;
        r.height = kSourceHeight;
        r.bitsPerPixel = 24;
        r.format = 4;
        r.bytesPerLine = kSourceWidth * 3;
        r.dataSize = int64_t(r.bytesPerLine) * kSourceHeight;
        r.data = kv::allocHandle(static_cast<std::size_t>(r.dataSize));
        for (int32_t row = 0; r.data && row < kSourceHeight; ++row) {
            unsigned char* p = *r.data + int64_t(row) * r.bytesPerLine;
            for (int32_t col = 0; col < kSourceWidth; ++col, p += 3) {
                const double v = 0.5 + 0.25 * std::sin(col * 0.013) * std::cos(row * 0.021) +
                                 0.2 * std::sin((col + 2 * row) * 0.31);
                p[0] = static_cast<unsigned char>(255.0 * v);
                p[1] = static_cast<unsigned char>(255.0 * (1.0 - v));
                p[2] = static_cast<unsigned char>((col ^ row) & 0xff);
            }
        }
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
