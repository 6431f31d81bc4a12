// Throughput of the radial correction steps, in points per second.
#include <benchmark/benchmark.h>

#include <vector>

#include "kvfilters/geometry/corrections.h"

namespace {

// Script coefficients a, b, c = 0.01, -0.02, 0.005 on a 4000 x 3000 image.
kv::RadialParams typicalRadial() {
    const double a = 0.01, b = -0.02, c = 0.005;
    kv::RadialParams p{{1.0 - (a + b + c), c, b, a}, 1500.0, 1000.0};
    p.radialLimit = kv::radiusLimitOfCoefficients(p.radial);
    return p;
}

// One destination row's worth of points over the image, repeated.
std::vector<double> gridXs() {
    std::vector<double> xs;
    for (int i = 0; i < 4096; ++i) xs.push_back(-2000.0 + 4000.0 * i / 4096);
    return xs;
}

void runStep(benchmark::State& state, kv::CoordFunc function) {
    kv::RadialParams params = typicalRadial();
    const std::vector<double> xs = gridXs();
    double y = -1500.0;
    for (auto _ : state) {
        for (double x : xs) {
            double outX, outY;
            function(x, y, &outX, &outY, &params);
            benchmark::DoNotOptimize(outX);
            benchmark::DoNotOptimize(outY);
        }
        y = y < 1500.0 ? y + 7.0 : -1500.0;
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(xs.size()));
}

void BM_RadialStep(benchmark::State& state) {
    runStep(state, kv::radialStep);
}
void BM_RadialInverse(benchmark::State& state) {
    runStep(state, kv::radialInverse);
}
void BM_VerticalRadialInverse(benchmark::State& state) {
    runStep(state, kv::verticalRadialInverse);
}

}  // namespace

BENCHMARK(BM_RadialStep);
BENCHMARK(BM_RadialInverse);
BENCHMARK(BM_VerticalRadialInverse);
