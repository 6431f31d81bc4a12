// Points per second through the builders' stacks, one thread: a 1600 x 1200
// image at yaw 30, pitch 10, roll 5 in an 8000 x 4000 equirectangular
// panorama of 360 degrees, stacked by the builders as an insert and an extract
// run would:
//   insert   the forward stack (panorama -> image) over the panorama's pixels
//            (every 8th row: 4 Mpoints, most of them far outside the image);
//   extract  the inverse stack (image -> panorama) over the image's pixels.
// Images: rectilinear of 90 degrees, the same with a lens correction (radial
// polynomial, centre shifts, shear), an equidistant fisheye of 180 degrees, an
// equisolid fisheye of 150 degrees and a cylindrical image of 120 degrees.
// Each stack runs point by point through the stack evaluator, as the engines
// did ("points"), and row by row through the engines' row mapping
// (detail::mapRow) with the widest row forms of the machine ("rows") and with
// the two-lane ones every x86-64 processor has ("rows_sse2").
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kvfilters/core/image_record.h"
#include "kvfilters/core/transform_stack.h"
#include "kvfilters/engine/resample_common.h"
#include "kvfilters/geometry/row_table.h"
#include "kvfilters/geometry/stack_builders.h"

namespace {

constexpr int32_t kPanoWidth = 8000;
constexpr int32_t kPanoHeight = 4000;
constexpr int32_t kImageWidth = 1600;
constexpr int32_t kImageHeight = 1200;
constexpr int32_t kInsertRowStep = 8;

struct ImageCase {
    const char* name;
    int32_t format;
    double hfov;
    bool corrected;
};

// clang-format off
constexpr ImageCase kImages[] = {
    {"rectilinear",           0,  90.0, false},
    {"rectilinear_corrected", 0,  90.0, true},
    {"fisheye",               3, 180.0, false},
    {"equisolid",            21, 150.0, false},
    {"cylindrical",           1, 120.0, false},
};
// clang-format on

struct Stacks {
    kv::ImageRecord image;
    kv::ImageRecord pano;
    kv::TransformParams forward{};
    kv::TransformParams inverse{};
    kv::TransformStep forwardStack[kv::kStackEntries]{};
    kv::TransformStep inverseStack[kv::kStackEntries]{};

    explicit Stacks(const ImageCase& c) {
        kv::setImageDefaults(&image);
        image.width = kImageWidth;
        image.height = kImageHeight;
        image.format = c.format;
        image.hfov = c.hfov;
        image.yaw = 30.0;
        image.pitch = 10.0;
        image.roll = 5.0;
        if (c.corrected) {
            kv::CorrectPrefs& k = image.correction;
            k.radial = 1;
            const double radial[5] = {0.95, 0.02, -0.03, 0.06, 1000.0};
            for (auto& channel : k.radial_params)
                for (int j = 0; j < 5; ++j) channel[j] = radial[j];
            k.horizontal = 1;
            k.vertical = 1;
            for (int ch = 0; ch < 3; ++ch) {
                k.horizontal_params[ch] = 3.5;
                k.vertical_params[ch] = -2.25;
            }
            k.shear = 1;
            k.shear_x = 4.0;
            k.shear_y = -3.0;
        }
        kv::setImageDefaults(&pano);
        pano.width = kPanoWidth;
        pano.height = kPanoHeight;
        pano.format = 4;
        pano.hfov = 360.0;
        kv::SetMakeParams(forwardStack, &forward, &image, &pano, 0);
        kv::SetInvMakeParams(inverseStack, &inverse, &image, &pano, 0);
    }
};

enum class Mode { Points, Rows, RowsSse2 };

kv::RowRun sse2Run(const kv::TransformStep* steps) {
    return kv::geometryRowRun(steps, kv::RowTarget::Sse2);
}

void runStack(benchmark::State& state, kv::TransformStep* stack, int32_t width, int32_t height,
              int32_t rowStep, Mode mode) {
    const kv::TransformStep step{kv::execStack, stack};
    if (mode == Mode::RowsSse2) kv::setRowFormLookup(sse2Run);
    const kv::detail::PointMap map = kv::detail::pointMap(step);
    kv::installGeometryRowForms();
    std::vector<double> xs(width), ys(width);
    std::vector<unsigned char> valid(width);
    int64_t mapped = 0, points = 0;
    for (auto _ : state) {
        double sum = 0.0;
        for (int32_t r = 0; r < height; r += rowStep) {
            const double y = r - (height / 2.0 - 0.5);
            const double x0 = -(width / 2.0 - 0.5);
            if (mode != Mode::Points) {
                kv::detail::mapRow(map, x0, y, width, xs.data(), ys.data(), valid.data());
                for (int32_t c = 0; c < width; ++c) {
                    if (valid[c]) {
                        sum += xs[c] + ys[c];
                        ++mapped;
                    }
                }
            } else {
                for (int32_t c = 0; c < width; ++c) {
                    double ox = 0.0, oy = 0.0;
                    if (kv::execStack(x0 + c, y, &ox, &oy, stack)) {
                        sum += ox + oy;
                        ++mapped;
                    }
                }
            }
            points += width;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(points);
    state.counters["mapped"] =
        benchmark::Counter(static_cast<double>(mapped) / static_cast<double>(points ? points : 1));
}

const bool kRegistered = [] {
    for (const ImageCase& c : kImages) {
        for (Mode mode : {Mode::Points, Mode::Rows, Mode::RowsSse2}) {
            const char* modeName = mode == Mode::Points ? "/points"
                                   : mode == Mode::Rows ? "/rows"
                                                        : "/rows_sse2";
            const std::string suffix = std::string("/") + c.name + modeName;
            benchmark::RegisterBenchmark(("BM_InsertStack" + suffix).c_str(),
                                         [c, mode](benchmark::State& state) {
                                             Stacks s(c);
                                             runStack(state, s.forwardStack, kPanoWidth,
                                                      kPanoHeight, kInsertRowStep, mode);
                                         })
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("BM_ExtractStack" + suffix).c_str(),
                                         [c, mode](benchmark::State& state) {
                                             Stacks s(c);
                                             runStack(state, s.inverseStack, kImageWidth,
                                                      kImageHeight, 1, mode);
                                         })
                ->Unit(benchmark::kMillisecond);
        }
    }
    return true;
}();

}  // namespace
