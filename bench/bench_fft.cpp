// Speed of the multidimensional FFT: forward complex transforms of 1000 x 1000,
// 1024 x 1024, 4096 x 4096 and 3000 x 2000 points, in place, one thread. With
// FFTW, the same transforms through its estimate-mode plans in the same run,
// both on interleaved complex data (its usual layout) and on split real and
// imaginary arrays (ours), and our time over theirs: "ours/fftw" and
// "ours/fftw-split".
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "kvfilters/filters/fft.h"

#ifdef KV_HAVE_FFTW
#include <fftw3.h>
#endif

namespace {

// Each size gets up to three benchmarks that transform the same input signal and share one timing
// loop. The run of our transform leaves its seconds per transform in a map keyed by the size's
// name, and the FFTW runs of that size look it up to report their ratio. Ours therefore has to run
// before them, which the order of registration provides.
struct Size {
    int32_t width;
    int32_t height;
};

constexpr Size kSizes[] = {{1000, 1000}, {1024, 1024}, {4096, 4096}, {3000, 2000}};

std::string sizeName(const Size& size) {
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

// Repeatable signal, a slow sine plus a residue below 1: k = 1 gives sin(0.001) + 41/101, about
// 0.407.
double input(std::size_t k) {
    return std::sin(0.001 * double(k)) + double((k * 7919) % 101) / 101.0;
}

// Seconds per transform of our runs, by size, for the ratios.
std::map<std::string, double>& ourSeconds() {
    static std::map<std::string, double> seconds;
    return seconds;
}

// Mean wall time of one run. The iteration count is read after the loop, when it is final.
template <class Run>
double timeRuns(benchmark::State& state, Run run) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) run();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / double(state.iterations());
}

// The counter holds the total in millions of points and kIsRate divides it by the measured time:
// 50 iterations of 1000 x 1000 give 50, which over half a second reads 100.
void setPointRate(benchmark::State& state, const Size& size) {
    state.counters["Mpoint/s"] =
        benchmark::Counter(double(size.width) * size.height * double(state.iterations()) / 1e6,
                           benchmark::Counter::kIsRate);
}

void benchOurs(benchmark::State& state, Size size) {
    const std::size_t n = std::size_t(size.width) * std::size_t(size.height);
    std::vector<double> re(n), im(n, 0.0);
    for (std::size_t k = 0; k < n; ++k) re[k] = input(k);
    const int32_t dims[2] = {size.width, size.height};
    if (kv::fftn(2, dims, re.data(), im.data(), 1, 0) != 0) std::abort();  // sets up
    // The benchmark library may call this function several times while it looks for an iteration
    // count that fills the minimum time; each call overwrites the entry, so the last one stays.
    ourSeconds()[sizeName(size)] = timeRuns(state, [&] {
        kv::fftn(2, dims, re.data(), im.data(), 1, 0);
        benchmark::DoNotOptimize(re.data());
        benchmark::ClobberMemory();
    });
    kv::fftFree();
    setPointRate(state, size);
}

#ifdef KV_HAVE_FFTW

// A ratio of 2 means that our transform takes twice as long. Without an entry for the size, as
// when a filter leaves our run out, the counter is omitted.
void setRatio(benchmark::State& state, const Size& size, const char* name, double seconds) {
    const auto ours = ourSeconds().find(sizeName(size));
    if (ours != ourSeconds().end()) state.counters[name] = ours->second / seconds;
}

void benchFftw(benchmark::State& state, Size size) {
    const std::size_t n = std::size_t(size.width) * std::size_t(size.height);
    auto* data = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * n));
    // FFTW expects the slowest-varying dimension first, hence height before width. FFTW_BACKWARD
    // selects the positive exponent.
    fftw_plan plan =
        fftw_plan_dft_2d(size.height, size.width, data, data, FFTW_BACKWARD, FFTW_ESTIMATE);
    // Filled after planning, because FFTW planning with flags other than FFTW_ESTIMATE may
    // overwrite the arrays.
    for (std::size_t k = 0; k < n; ++k) {
        data[k][0] = input(k);
        data[k][1] = 0.0;
    }
    fftw_execute(plan);
    const double seconds = timeRuns(state, [&] {
        fftw_execute(plan);
        benchmark::DoNotOptimize(data);
        benchmark::ClobberMemory();
    });
    fftw_destroy_plan(plan);
    fftw_free(data);
    setPointRate(state, size);
    setRatio(state, size, "ours/fftw", seconds);
}

void benchFftwSplit(benchmark::State& state, Size size) {
    const std::size_t n = std::size_t(size.width) * std::size_t(size.height);
    auto* re = static_cast<double*>(fftw_malloc(sizeof(double) * n));
    auto* im = static_cast<double*>(fftw_malloc(sizeof(double) * n));
    // Rows of width entries, columns width apart; swapping re and im gives the
    // positive exponent of ours.
    const fftw_iodim dims[2] = {{size.height, size.width, size.width}, {size.width, 1, 1}};
    // The guru split interface takes no sign argument and uses the negative exponent. Rank 0 with
    // a null pointer asks for a single transform, not a batch.
    fftw_plan plan = fftw_plan_guru_split_dft(2, dims, 0, nullptr, im, re, im, re, FFTW_ESTIMATE);
    for (std::size_t k = 0; k < n; ++k) {
        re[k] = input(k);
        im[k] = 0.0;
    }
    fftw_execute(plan);
    const double seconds = timeRuns(state, [&] {
        fftw_execute(plan);
        benchmark::DoNotOptimize(re);
        benchmark::ClobberMemory();
    });
    fftw_destroy_plan(plan);
    fftw_free(re);
    fftw_free(im);
    setPointRate(state, size);
    setRatio(state, size, "ours/fftw-split", seconds);
}

#endif

// The initialiser registers everything before main runs. Benchmarks run in registration order by
// default, so ours fills the map before the FFTW runs of the same size read it.
[[maybe_unused]] const bool kRegistered = [] {
    for (const Size& size : kSizes) {
        const std::string name = sizeName(size);
        benchmark::RegisterBenchmark(("Fft/ours/" + name).c_str(), benchOurs, size)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
#ifdef KV_HAVE_FFTW
        benchmark::RegisterBenchmark(("Fft/fftw/" + name).c_str(), benchFftw, size)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
        benchmark::RegisterBenchmark(("Fft/fftw-split/" + name).c_str(), benchFftwSplit, size)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
#endif
    }
    return true;
}();

}  // namespace
