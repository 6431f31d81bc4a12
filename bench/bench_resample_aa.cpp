// The anti-aliased engine reducing an 8000 x 4000 8-bit RGB image to 1000 x
// 500 (a scale of 1/8 in both directions) with the box and the triangle
// filters; with OpenCV, cv::resize with INTER_AREA on the same image in the
// same run, and our time over theirs ("ours/cv"). Both run on the threads of
// the pool (KV_THREADS, else every core): OpenCV is given the same count.
//
// The same with the geometry's scale step in place of the bench's own
// function ("-scale-step"): the engine knows that step to be separable and
// places one source row and the first column of the others through its row
// form, as in the correct tool's scaling runs.
//
// Two references: the box filter with the search alone (the rectangles of
// separable steps switched off), and the inverse step called once for every
// source pixel, as any exact run must call it (the engine cannot know that
// the step it is handed is a scale), which bounds our time from below.
//
// Quality: the aliasing energy of each. The source is a zone plate that holds
// only frequencies above the reduced image's Nyquist frequency (1/16 cycle per
// source pixel): grey inside the radius where its local frequency reaches that
// limit, rings beyond. An ideal reduction leaves a flat grey image, so all
// energy left in the result away from its mean is aliasing. "alias%" is that
// energy, from a DFT of the result (rows, then columns; the DC term left
// out), as a percentage of the zone plate's own energy about its mean.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "bench_images.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/threads.h"
#include "kvfilters/engine/interpolators.h"
#include "kvfilters/engine/resample.h"
#include "kvfilters/engine/resample_aa_search.h"
#include "kvfilters/geometry/corrections.h"

#ifdef KV_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr int32_t kSourceWidth = 8000;
constexpr int32_t kSourceHeight = 4000;
constexpr int32_t kScale = 8;
constexpr int32_t kWidth = kSourceWidth / kScale;
constexpr int32_t kHeight = kSourceHeight / kScale;
constexpr int32_t kBox = 8;
constexpr int32_t kTriangle = 9;

// (centred pixels) -> (centred pixels) times a factor: the step with the
// scale 8 (destination to source) and its inverse with 1/8.
int32_t scaled(double x, double y, double* outX, double* outY, void* params) {
    const double s = *static_cast<const double*>(params);
    *outX = x * s;
    *outY = y * s;
    return 1;
}

struct Image {
    kv::ImageRecord record;
    explicit Image(kv::ImageRecord r) : record(r) {}
    Image(int32_t width, int32_t height) : Image(kv::bench::makePatternImage(width, height, 24)) {}
    ~Image() { kv::freeHandle(record.data); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    unsigned char* bytes() const { return *record.data; }
};

// With library: the geometry's scale step, as the tools' stacks hold it, which
// the engine knows to be separable; else the function above, which the
// engine can only call point by point.
void reduceOurs(kv::ImageRecord* src, kv::ImageRecord* dst, int32_t interpolator,
                bool library = false) {
    double scale = kScale, inverseScale = 1.0 / kScale;
    kv::ScaleParams scaleParams{scale, scale}, inverseParams{inverseScale, inverseScale};
    kv::TransformStep step{scaled, &scale};
    kv::TransformStep inverse{scaled, &inverseScale};
    if (library) {
        step = {kv::scaleStep, &scaleParams};
        inverse = {kv::scaleStep, &inverseParams};
    }
    kv::TransformRequest request{};
    request.source = src;
    request.destination = dst;
    request.interpolator = interpolator;
    request.gamma = 1.0;
    kv::transformImage(&request, &step, &inverse, 0, 1);
    if (request.success != 1) std::abort();
}

// ---- Quality -------------------------------------------------------------

// The zone plate without its low frequencies: local frequency rate x r cycles
// per pixel at radius r, reaching the source's Nyquist frequency 1/2 at the
// corners; grey inside the radius where it stays below 1/16. That radius is a
// zero of the rings, so they start without a step.
Image* zonePlate() {
    static Image image = [] {
        kv::ImageRecord r = kv::bench::makePatternImage(kSourceWidth, kSourceHeight, 24);
        const double cx = kSourceWidth / 2.0 - 0.5, cy = kSourceHeight / 2.0 - 0.5;
        const double rate = 0.5 / std::hypot(cx, cy);  // cycles per pixel per pixel of radius
        const double inner = (0.5 / kScale) / rate;
        for (int32_t row = 0; row < kSourceHeight; ++row) {
            unsigned char* p = *r.data + int64_t(row) * r.bytesPerLine;
            for (int32_t col = 0; col < kSourceWidth; ++col, p += 3) {
                const double x = col - cx, y = row - cy;
                const double radius2 = x * x + y * y;
                // phase pi rate r^2 - pi/2: local frequency rate r, zero at the inner radius
                const double phase =
                    std::numbers::pi * rate * (radius2 - inner * inner) + std::numbers::pi / 2.0;
                const double v = radius2 < inner * inner ? 128.0 : 128.0 + 100.0 * std::cos(phase);
                p[0] = p[1] = p[2] = static_cast<unsigned char>(std::lround(v));
            }
        }
        return Image(r);
    }();
    return &image;
}

// Energy about the mean of the first channel of a 24-bit image, per pixel,
// from its 2-D DFT (rows, then columns) without the DC term.
double energyAboutMean(const unsigned char* pixels, int32_t width, int32_t height,
                       std::ptrdiff_t line) {
    using Complex = std::complex<double>;
    auto twiddles = [](int32_t n) {
        std::vector<Complex> t(static_cast<std::size_t>(n));
        for (int32_t k = 0; k < n; ++k) t[k] = std::polar(1.0, -2.0 * std::numbers::pi * k / n);
        return t;
    };
    const std::vector<Complex> tw = twiddles(width), th = twiddles(height);
    std::vector<Complex> rows(static_cast<std::size_t>(width) * height);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t k = 0; k < width; ++k) {
            Complex sum = 0.0;
            for (int32_t x = 0; x < width; ++x)
                sum += double(pixels[y * line + x * 3]) * tw[(int64_t(k) * x) % width];
            rows[std::size_t(y) * width + k] = sum;
        }
    double energy = 0.0;
    for (int32_t k = 0; k < width; ++k)
        for (int32_t l = 0; l < height; ++l) {
            Complex sum = 0.0;
            for (int32_t y = 0; y < height; ++y)
                sum += rows[std::size_t(y) * width + k] * th[(int64_t(l) * y) % height];
            if (k != 0 || l != 0) energy += std::norm(sum);
        }
    const double n = double(width) * height;
    return energy / (n * n);  // Parseval: mean squared deviation from the mean
}

// The zone plate's own energy about its mean, per pixel (directly; a DFT of
// 8000 x 4000 would take too long and Parseval says it is the same).
double sourceEnergy() {
    static const double energy = [] {
        const Image& z = *zonePlate();
        double sum = 0.0, sum2 = 0.0;
        for (int32_t r = 0; r < kSourceHeight; ++r)
            for (int32_t c = 0; c < kSourceWidth; ++c) {
                const double v = z.bytes()[int64_t(r) * z.record.bytesPerLine + c * 3];
                sum += v;
                sum2 += v * v;
            }
        const double n = double(kSourceWidth) * kSourceHeight;
        return sum2 / n - (sum / n) * (sum / n);
    }();
    return energy;
}

// Aliasing energy in percent of a reduced zone plate.
double aliasPercent(const kv::ImageRecord& reduced) {
    return 100.0 *
           energyAboutMean(*reduced.data, reduced.width, reduced.height, reduced.bytesPerLine) /
           sourceEnergy();
}

std::map<std::string, double>& ourSeconds() {
    static std::map<std::string, double> seconds;
    return seconds;
}

Image& speedSource() {
    static Image source(kSourceWidth, kSourceHeight);
    return source;
}

void benchOurs(benchmark::State& state, int32_t interpolator, bool rectangles,
               bool library = false) {
    Image& source = speedSource();
    const bool previous = kv::detail::aaRectanglesEnabled;
    kv::detail::aaRectanglesEnabled = rectangles;
    Image dst(kWidth, kHeight);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        reduceOurs(&source.record, &dst.record, interpolator, library);
        benchmark::DoNotOptimize(*dst.record.data);
        benchmark::ClobberMemory();
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (rectangles)
        ourSeconds()[std::string(kv::interpolators[interpolator].shortName) +
                     (library ? "-scale-step" : "")] = elapsed.count() / double(state.iterations());
    state.counters["Mpix/s"] =
        benchmark::Counter(double(kSourceWidth) * kSourceHeight * double(state.iterations()) / 1e6,
                           benchmark::Counter::kIsRate);
    state.counters["threads"] = kv::threadCount();
    if (rectangles) {
        Image reduced(kWidth, kHeight);
        reduceOurs(&zonePlate()->record, &reduced.record, interpolator, library);
        state.counters["alias%"] = aliasPercent(reduced.record);
    }
    kv::detail::aaRectanglesEnabled = previous;
}

// The inverse step once for every source pixel, as the engine places them.
void benchInverseOnly(benchmark::State& state) {
    double inverseScale = 1.0 / kScale;
    kv::TransformStep inverse{scaled, &inverseScale};
    benchmark::DoNotOptimize(inverse);
    const double cxs = kSourceWidth / 2.0 - 0.5, cys = kSourceHeight / 2.0 - 0.5;
    std::vector<double> u(kSourceWidth), v(kSourceWidth);
    for (auto _ : state) {
        for (int32_t r = 0; r < kSourceHeight; ++r) {
            for (int32_t c = 0; c < kSourceWidth; ++c)
                inverse.function(c - cxs, r - cys, &u[c], &v[c], inverse.params);
            benchmark::DoNotOptimize(u.data());
            benchmark::DoNotOptimize(v.data());
            benchmark::ClobberMemory();
        }
    }
    state.counters["Mpix/s"] =
        benchmark::Counter(double(kSourceWidth) * kSourceHeight * double(state.iterations()) / 1e6,
                           benchmark::Counter::kIsRate);
}

#ifdef KV_HAVE_OPENCV

void benchArea(benchmark::State& state) {
    cv::setNumThreads(kv::threadCount());
    Image& source = speedSource();
    const cv::Mat in(kSourceHeight, kSourceWidth, CV_8UC3, source.bytes(),
                     static_cast<std::size_t>(source.record.bytesPerLine));
    cv::Mat out(kHeight, kWidth, CV_8UC3);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        cv::resize(in, out, cv::Size(kWidth, kHeight), 0, 0, cv::INTER_AREA);
        benchmark::DoNotOptimize(out.data);
        benchmark::ClobberMemory();
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double theirs = elapsed.count() / double(state.iterations());
    state.counters["Mpix/s"] =
        benchmark::Counter(double(kSourceWidth) * kSourceHeight * double(state.iterations()) / 1e6,
                           benchmark::Counter::kIsRate);
    state.counters["threads"] = cv::getNumThreads();
    for (const char* name :
         {"aa-box", "aa-triangle", "aa-box-scale-step", "aa-triangle-scale-step"})
        if (ourSeconds().count(name))
            state.counters[std::string("ours/cv ") + name] = ourSeconds()[name] / theirs;

    const Image& z = *zonePlate();
    const cv::Mat plate(kSourceHeight, kSourceWidth, CV_8UC3, z.bytes(),
                        static_cast<std::size_t>(z.record.bytesPerLine));
    cv::Mat reduced;
    cv::resize(plate, reduced, cv::Size(kWidth, kHeight), 0, 0, cv::INTER_AREA);
    state.counters["alias%"] =
        100.0 *
        energyAboutMean(reduced.data, kWidth, kHeight, static_cast<std::ptrdiff_t>(reduced.step)) /
        sourceEnergy();
}

#endif

int registerAll() {
    for (int32_t number : {kBox, kTriangle}) {
        const std::string name = std::string("reduce8/") + kv::interpolators[number].shortName;
        benchmark::RegisterBenchmark(name.c_str(), benchOurs, number, true, false)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    for (int32_t number : {kBox, kTriangle}) {
        const std::string name =
            std::string("reduce8/") + kv::interpolators[number].shortName + "-scale-step";
        benchmark::RegisterBenchmark(name.c_str(), benchOurs, number, true, true)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::RegisterBenchmark("reduce8/aa-box-search-only", benchOurs, kBox, false, false)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark("reduce8/inverse-step-only", benchInverseOnly)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
#ifdef KV_HAVE_OPENCV
    benchmark::RegisterBenchmark("reduce8/opencv-INTER_AREA", benchArea)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
#endif
    return 0;
}

const int kRegistered = registerAll();

}  // namespace
