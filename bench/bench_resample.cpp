// Speed of the plain resampling engine: every kernel on 8- and 16-bit RGB and
// RGBA, one thread, rendering a 1600 x 1200 rectilinear view (90 degrees
// horizontal field of view) out of an 8000 x 4000 equirectangular image. With
// OpenCV, the same view through a map built in plain C++ and cv::remap, and
// our time over theirs. Two references for the geometry alone: the coordinate
// function called directly for every pixel (as the map builder calls it,
// inlined), and called through its TransformStep (as the engine must call a
// transformation it is handed).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <numbers>
#include <string>

#include "kvfilters/core/image_record.h"
#include "kvfilters/engine/interpolators.h"
#include "kvfilters/engine/resample.h"
#include "kvfilters/core/services.h"

#ifdef KV_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

// Registers its runs during static initialisation: kRegistered calls registerAll, which binds each
// name to a bench function and its arguments. benchOurs takes its input from source(), renders
// into its own destination through renderOurs and files the mean seconds per frame in
// ourSecondsPerFrame() under key(). benchOpenCV divides that entry by its own time, and times one
// frame of ours itself if the entry is missing. Since source() keeps a single image, the runs are
// registered grouped by pixel depth.
constexpr int32_t kSourceWidth = 8000;
constexpr int32_t kSourceHeight = 4000;
constexpr int32_t kViewWidth = 1600;
constexpr int32_t kViewHeight = 1200;

struct ViewParams {
    double focal;   // view focal length, pixels
    double radius;  // sphere radius of the equirectangular image, pixels
};

// tan(pi/4) is 1, so the focal length is 800 pixels, half the view width, which gives the 90
// degrees. The radius is 8000 / (2 pi), about 1273.24, so one full turn of longitude spans the
// source width.
const ViewParams kView{(kViewWidth / 2.0) / std::tan(std::numbers::pi / 4.0),
                       kSourceWidth / (2.0 * std::numbers::pi)};

// rectilinear (centred pixels, focal f) -> equirectangular (centred pixels, radius d)
int32_t rectilinearToEquirect(double x, double y, double* outX, double* outY, void* params) {
    // Longitude and latitude, in radians, times the radius give pixels from the source centre. For
    // x = 800, y = 0 the longitude is atan2(800, 800) = pi/4, so outX is 1000, an eighth of the
    // source width. The square root is the ray's length in the horizontal plane, against which the
    // latitude is measured.
    const auto* p = static_cast<const ViewParams*>(params);
    *outX = p->radius * std::atan2(x, p->focal);
    *outY = p->radius * std::atan2(y, std::sqrt(x * x + p->focal * p->focal));
    return 1;
}

struct ImageDeleter {
    void operator()(kv::ImageRecord* image) const {
        // The handle goes first, while the record that holds it still exists.
        kv::freeHandle(image->data);
        delete image;
    }
};
using ImagePtr = std::unique_ptr<kv::ImageRecord, ImageDeleter>;

ImagePtr makeImage(int32_t width, int32_t height, int32_t bitsPerPixel) {
    ImagePtr image(new kv::ImageRecord);
    // Defaults come before the assignments below, so that they cannot overwrite them.
    kv::setImageDefaults(image.get());
    image->width = width;
    image->height = height;
    image->bitsPerPixel = bitsPerPixel;
    // Rows are packed without padding: 1600 pixels of 24 bits take 4800 bytes. The division
    // expects a depth that is a multiple of 8.
    image->bytesPerLine = width * (bitsPerPixel / 8);
    // Widened before multiplying, so the product is formed in 64 bits.
    image->dataSize = int64_t(image->bytesPerLine) * height;
    image->data = kv::allocHandle(static_cast<std::size_t>(image->dataSize));
    return image;
}

// One source at a time (the RGBA 16-bit one is 256 MB): a smooth pattern with
// some texture, opaque alpha.
kv::ImageRecord* source(int32_t bitsPerPixel) {
    // The static keeps ownership. A returned pointer stays valid only until a call with another
    // depth.
    static ImagePtr current;
    if (current && current->bitsPerPixel == bitsPerPixel) return current.get();
    // Frees the old image before the new one is allocated; assignment alone would hold both in
    // memory for a while.
    current.reset();
    current = makeImage(kSourceWidth, kSourceHeight, bitsPerPixel);
    const int spp = bitsPerPixel == 32 || bitsPerPixel == 64 ? 4 : 3;
    const bool wide = bitsPerPixel >= 48;
    for (int32_t r = 0; r < kSourceHeight; ++r) {
        unsigned char* line = *current->data + int64_t(r) * current->bytesPerLine;
        for (int32_t c = 0; c < kSourceWidth; ++c) {
            for (int s = 0; s < spp; ++s) {
                // Alpha is the first sample of a four-sample pixel, not the last.
                const bool alpha = spp == 4 && s == 0;
                // The colour value stays between 0.1 and about 0.89 (0.5 + 0.3 + 0.2 * (16/17 -
                // 0.5)), so both casts below stay in range.
                const double v = alpha ? 1.0
                                       : 0.5 + 0.3 * std::sin(c * 0.013 * (s + 1) + r * 0.007) +
                                             0.2 * (((c * 7 + r * 13 + s * 5) % 17) / 17.0 - 0.5);
                if (wide) {
                    const uint16_t sample = static_cast<uint16_t>(v * 65535.0);
                    // Copies the sample in the machine's byte order without treating the byte
                    // buffer as an array of uint16_t.
                    std::memcpy(line + (int64_t(c) * spp + s) * 2, &sample, 2);
                } else {
                    line[int64_t(c) * spp + s] = static_cast<unsigned char>(v * 255.0);
                }
            }
        }
    }
    return current.get();
}

const char* formatName(int32_t bitsPerPixel) {
    switch (bitsPerPixel) {
        case 24:
            return "rgb8";
        case 32:
            return "rgba8";
        case 48:
            return "rgb16";
        default:
            return "rgba16";
    }
}

std::map<std::string, double>& ourSecondsPerFrame() {
    static std::map<std::string, double> seconds;
    return seconds;
}

// Writer and reader of the time table must both build their keys here, or benchOpenCV would not
// find the measured time.
std::string key(int32_t interpolator, int32_t bitsPerPixel) {
    return std::string(kv::interpolators[interpolator].shortName) + "/" + formatName(bitsPerPixel);
}

void renderOurs(kv::ImageRecord* src, kv::ImageRecord* dst, int32_t interpolator,
                int32_t fastTransform = 0) {
    kv::TransformRequest request{};
    request.source = src;
    request.destination = dst;
    request.interpolator = interpolator;
    request.gamma = 1.0;
    request.fastTransform = fastTransform;
    // A local copy, because the step's params pointer is not const. It outlives the call that uses
    // it.
    ViewParams view = kView;
    kv::TransformStep step{rectilinearToEquirect, &view};
    kv::resampleImage(&request, &step, 0, 1);
    // A failed render would otherwise be reported as a believable time.
    if (request.success != 1) std::abort();
}

void setPixelRate(benchmark::State& state) {
    // kIsRate divides by the measured time. A frame is 1.92 Mpix, so 100 iterations in 2 seconds
    // give 96 Mpix/s.
    state.counters["Mpix/s"] =
        benchmark::Counter(double(kViewWidth) * kViewHeight * double(state.iterations()) / 1e6,
                           benchmark::Counter::kIsRate);
}

void benchOurs(benchmark::State& state, int32_t interpolator, int32_t bitsPerPixel,
               int32_t fastTransform) {
    // The source is built before the timed loop, so filling it does not count.
    kv::ImageRecord* src = source(bitsPerPixel);
    ImagePtr dst = makeImage(kViewWidth, kViewHeight, bitsPerPixel);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        renderOurs(src, dst.get(), interpolator, fastTransform);
        benchmark::DoNotOptimize(*dst->data);
        benchmark::ClobberMemory();
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // Grid runs share the key of the exact run with the same kernel and depth, so storing them
    // would replace the time the OpenCV ratio needs. When the library repeats a run with more
    // iterations, the last call's mean stays.
    if (fastTransform == 0)
        ourSecondsPerFrame()[key(interpolator, bitsPerPixel)] =
            elapsed.count() / double(state.iterations());
    setPixelRate(state);
}

// Reference: the coordinate function alone for every destination pixel.
void benchMappingOnly(benchmark::State& state) {
    // Centres the pixel indices: columns 0 and 1599 become -799.5 and 799.5.
    const double cxd = kViewWidth / 2.0 - 0.5, cyd = kViewHeight / 2.0 - 0.5;
    ViewParams view = kView;
    for (auto _ : state) {
        double sum = 0.0;
        for (int32_t r = 0; r < kViewHeight; ++r)
            for (int32_t c = 0; c < kViewWidth; ++c) {
                double x, y;
                rectilinearToEquirect(c - cxd, r - cyd, &x, &y, &view);
                sum += x + y;
            }
        // Without a use of the sum the compiler could drop the whole loop.
        benchmark::DoNotOptimize(sum);
    }
    setPixelRate(state);
}

// Reference: the same through its TransformStep, as the engine calls it (the
// function is not known where it is called, so it cannot be inlined), with
// the source points kept for a row.
void benchMappingThroughStep(benchmark::State& state) {
    const double cxd = kViewWidth / 2.0 - 0.5, cyd = kViewHeight / 2.0 - 0.5;
    ViewParams view = kView;
    kv::TransformStep step{rectilinearToEquirect, &view};
    // The compiler must assume the step may have changed here, which keeps it from seeing which
    // function is called and inlining it.
    benchmark::DoNotOptimize(step);
    std::unique_ptr<double[]> xs(new double[kViewWidth]), ys(new double[kViewWidth]);
    for (auto _ : state) {
        for (int32_t r = 0; r < kViewHeight; ++r) {
            for (int32_t c = 0; c < kViewWidth; ++c)
                step.function(c - cxd, r - cyd, &xs[c], &ys[c], step.params);
            benchmark::DoNotOptimize(xs.get());
            benchmark::ClobberMemory();
        }
    }
    setPixelRate(state);
}

#ifdef KV_HAVE_OPENCV

// The same view as a source-pixel map for cv::remap, built in plain C++.
void buildMap(cv::Mat& mapX, cv::Mat& mapY) {
    const double cxd = kViewWidth / 2.0 - 0.5, cyd = kViewHeight / 2.0 - 0.5;
    // Turns centred source coordinates back into pixel indices: x = 0 becomes 3999.5, midway
    // between columns 3999 and 4000.
    const double cxs = kSourceWidth / 2.0 - 0.5, cys = kSourceHeight / 2.0 - 0.5;
    ViewParams view = kView;
    for (int32_t r = 0; r < kViewHeight; ++r) {
        float* mx = mapX.ptr<float>(r);
        float* my = mapY.ptr<float>(r);
        for (int32_t c = 0; c < kViewWidth; ++c) {
            double x, y;
            rectilinearToEquirect(c - cxd, r - cyd, &x, &y, &view);
            mx[c] = static_cast<float>(x + cxs);
            my[c] = static_cast<float>(y + cys);
        }
    }
}

void benchOpenCV(benchmark::State& state, int cvInterpolation, int32_t ours, int32_t bitsPerPixel) {
    // Matches the single thread of our render.
    cv::setNumThreads(1);
    kv::ImageRecord* src = source(bitsPerPixel);
    const int depth = bitsPerPixel >= 48 ? CV_16U : CV_8U;
    const int channels = bitsPerPixel == 32 || bitsPerPixel == 64 ? 4 : 3;
    // Wraps the source pixels without copying, so source() must not be called with another depth
    // while this is in use.
    cv::Mat in(kSourceHeight, kSourceWidth, CV_MAKETYPE(depth, channels), *src->data,
               static_cast<std::size_t>(src->bytesPerLine));
    cv::Mat out(kViewHeight, kViewWidth, CV_MAKETYPE(depth, channels));
    cv::Mat mapX(kViewHeight, kViewWidth, CV_32FC1), mapY(kViewHeight, kViewWidth, CV_32FC1);

    const std::string k = key(ours, bitsPerPixel);
    // Happens when a benchmark filter leaves out the matching kv run; the ratio then rests on a
    // single frame.
    if (!ourSecondsPerFrame().count(k)) {
        ImagePtr dst = makeImage(kViewWidth, kViewHeight, bitsPerPixel);
        const auto start = std::chrono::steady_clock::now();
        renderOurs(src, dst.get(), ours);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        ourSecondsPerFrame()[k] = elapsed.count();
    }

    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Rebuilt for every frame, since our render also computes its geometry each time.
        buildMap(mapX, mapY);
        // The view reaches only about 1000 columns and 819 rows from the source centre, so the
        // border mode does not affect the result.
        cv::remap(in, out, mapX, mapY, cvInterpolation, cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(out.data);
        benchmark::ClobberMemory();
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double theirs = elapsed.count() / double(state.iterations());
    setPixelRate(state);
    // Below 1 means ours is faster: 30 ms against 40 ms gives 0.75.
    state.counters["ours/cv"] = ourSecondsPerFrame()[k] / theirs;
}

#endif

int registerAll() {
    benchmark::RegisterBenchmark("mapping-only", benchMappingOnly)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("mapping-through-step", benchMappingThroughStep)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    // Depth is the outer loop so that the large source is rebuilt only when the depth changes.
    // Within a depth the kv runs come first and fill the time table for the OpenCV runs.
    for (int32_t bits : {24, 32, 48, 64}) {
        for (int32_t number = 0; number < kv::kPlainInterpolatorCount; ++number) {
            const std::string name =
                std::string("kv/") + kv::interpolators[number].shortName + "/" + formatName(bits);
            benchmark::RegisterBenchmark(name.c_str(), benchOurs, number, bits, 0)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
        // For comparison: the fast-transformation grid, step 40.
        if (bits == 24)
            for (int32_t number : {5, 2}) {
                const std::string name = std::string("kv-grid40/") +
                                         kv::interpolators[number].shortName + "/" +
                                         formatName(bits);
                benchmark::RegisterBenchmark(name.c_str(), benchOurs, number, bits, 40)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
#ifdef KV_HAVE_OPENCV
        struct Pair {
            const char* name;
            int cv;
            int32_t ours;
        };
        // The last number indexes kv::interpolators and selects whose time is divided by OpenCV's,
        // so it must name the kernel meant for comparison.
        const Pair pairs[] = {{"INTER_LINEAR", cv::INTER_LINEAR, 5},
                              {"INTER_CUBIC", cv::INTER_CUBIC, 1},
                              {"INTER_LANCZOS4", cv::INTER_LANCZOS4, 2}};
        for (const Pair& p : pairs) {
            const std::string name = std::string("opencv/") + p.name + "/" + formatName(bits);
            benchmark::RegisterBenchmark(name.c_str(), benchOpenCV, p.cv, p.ours, bits)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
#endif
    }
    // The value carries nothing; it lets a constant's initialiser make this call.
    return 0;
}

const int kRegistered = registerAll();

}  // namespace
