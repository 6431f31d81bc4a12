// Speed of the Fourier filter on a 3000 x 2000 8-bit RGB image with a 15 x 15
// Gaussian point spread image, one thread, in Mpixel/s: the convolution
// (three transforms per channel) and the Wiener filter (five per channel).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bench_images.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/transform_request.h"
#include "kvfilters/filters/fourier_filter.h"

namespace {

// Both benchmarks run one shared loop over the same set of images, which is built on first use and
// kept until the program exits. Each passes in a small callable that applies its filter to a
// request pointing at the shared source and destination. The loop aborts the program unless the
// request reports success, so a failed filter never yields a rate.
constexpr int32_t kWidth = 3000;
constexpr int32_t kHeight = 2000;

kv::ImageRecord gaussianSpread() {
    kv::ImageRecord psf = kv::bench::makePatternImage(15, 15, 24);
    for (int32_t j = 0; j < 15; ++j)
        for (int32_t i = 0; i < 15; ++i) {
            // Squared distance from the centre pixel (7, 7). With a sigma of 1.5 the centre gets
            // 255, a direct neighbour 204, a pixel three away 35 and the corners 0.
            const double r2 = (i - 7) * (i - 7) + (j - 7) * (j - 7);
            // Writes the same value to all three bytes of the pixel; the offset assumes rows of 45
            // bytes without padding.
            std::memset(*psf.data + (j * 15 + i) * 3,
                        int(255 * std::exp(-r2 / (2 * 1.5 * 1.5)) + 0.5), 3);
        }
    return psf;
}

// Owns the three pixel handles and frees them in the destructor, so pass it by reference: a copy
// would free them twice.
struct Images {
    kv::ImageRecord source = kv::bench::makePatternImage(kWidth, kHeight, 24);
    kv::ImageRecord destination = kv::bench::makePatternImage(kWidth, kHeight, 24);
    kv::ImageRecord psf = gaussianSpread();
    ~Images() {
        kv::freeHandle(source.data);
        kv::freeHandle(destination.data);
        kv::freeHandle(psf.data);
    }
};

Images& images() {
    static Images shared;
    return shared;
}

template <class Filter>
void benchFilter(benchmark::State& state, Filter filter) {
    Images& im = images();
    kv::TransformRequest request{};
    request.source = &im.source;
    request.destination = &im.destination;
    request.gamma = 1.0;
    for (auto _ : state) {
        filter(&request, im);
        if (request.success != 1) std::abort();
        benchmark::ClobberMemory();
    }
    // Two iterations of 6 Mpixel give 12, which kIsRate divides by the measured time.
    state.counters["Mpixel/s"] = benchmark::Counter(
        double(state.iterations()) * kWidth * kHeight / 1e6, benchmark::Counter::kIsRate);
}

void BM_ConvolutionFilter(benchmark::State& state) {
    benchFilter(state,
                [](kv::TransformRequest* r, Images& im) { kv::convolutionFilter(r, &im.psf); });
}

void BM_WienerFilter(benchmark::State& state) {
    benchFilter(state, [](kv::TransformRequest* r, Images& im) {
        kv::wienerFilter(r, &im.source, &im.psf, 0.01, 0.0);
    });
}

}  // namespace

BENCHMARK(BM_ConvolutionFilter)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_WienerFilter)->Unit(benchmark::kMillisecond)->Iterations(2);
