// Speed of the insert and extract tool end to end (sizing, allocation and the
// resampling run), in Mpixel/s of destination, with spline36 on 8-bit RGBA,
// one thread, exact coordinates for every pixel (argument 0) and the fast grid
// of step 40:
//   extract: a 1600 x 1200 rectilinear view of 90 degrees out of an 8000 x 4000
//            equirectangular panorama of 360 degrees;
//   insert:  that view back into an 8000 x 4000 equirectangular panorama (the
//            whole panorama is walked; the view covers about a tenth of it).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "bench_adjust_run.h"
#include "bench_images.h"
#include "kvfilters/assembly/adjust.h"
#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/transform_request.h"

namespace {

constexpr int32_t kPanoWidth = 8000;
constexpr int32_t kPanoHeight = 4000;
constexpr int32_t kViewWidth = 1600;
constexpr int32_t kViewHeight = 1200;
constexpr int32_t kSpline36 = 2;

kv::AdjustPrefs options(int32_t mode) {
    kv::AdjustPrefs o;
    kv::setAdjustDefaults(&o);
    o.mode = mode;
    o.image.format = 0;
    o.image.hfov = 90.0;
    o.image.yaw = 30.0;
    o.image.pitch = 10.0;
    o.image.width = kViewWidth;
    o.image.height = kViewHeight;
    o.pano.format = 4;
    o.pano.hfov = 360.0;
    o.pano.width = kPanoWidth;
    o.pano.height = kPanoHeight;
    return o;
}

void run(benchmark::State& state, kv::ImageRecord* source, int32_t mode) {
    kv::bench::adjustRuns(state, source, mode == kv::kAdjustInsert ? 16 : 17, kSpline36,
                          [mode] { return options(mode); });
}

void BM_ExtractViewFromEquirect(benchmark::State& state) {
    static kv::ImageRecord pano = kv::bench::makePatternImage(kPanoWidth, kPanoHeight, 32);
    run(state, &pano, kv::kAdjustExtract);
}
BENCHMARK(BM_ExtractViewFromEquirect)
    ->Arg(0)
    ->Arg(40)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_InsertViewIntoEquirect(benchmark::State& state) {
    static kv::ImageRecord view = kv::bench::makePatternImage(kViewWidth, kViewHeight, 32);
    run(state, &view, kv::kAdjustInsert);
}
BENCHMARK(BM_InsertViewIntoEquirect)->Arg(0)->Arg(40)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
