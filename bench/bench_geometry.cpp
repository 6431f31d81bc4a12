// Points per second through the stacks that place a rectilinear image in an
// equirectangular panorama, evaluated with execStack as the engine does.
#include <benchmark/benchmark.h>


#include "kvfilters/core/image_record.h"
#include "kvfilters/core/transform_stack.h"
#include "kvfilters/geometry/stack_builders.h"

namespace {

// A 3600 x 1800 equirectangular panorama of 360 degrees and a 1000 x 750
// rectilinear image of 90 degrees at yaw 30, pitch 10, roll 5, stacked by the
// builders as an insert and an extract run would.
struct InsertSetup {
    kv::ImageRecord image;
    kv::ImageRecord pano;
    kv::TransformParams forward{};
    kv::TransformParams inverse{};
    kv::TransformStep forwardStack[kv::kStackEntries]{};
    kv::TransformStep inverseStack[kv::kStackEntries]{};

    InsertSetup() {
        kv::setImageDefaults(&image);
        image.width = 1000;
        image.height = 750;
        image.format = 0;
        image.hfov = 90.0;
        image.yaw = 30.0;
        image.pitch = 10.0;
        image.roll = 5.0;
        kv::setImageDefaults(&pano);
        pano.width = 3600;
        pano.height = 1800;
        pano.format = 4;
        pano.hfov = 360.0;
        kv::SetMakeParams(forwardStack, &forward, &image, &pano, 0);
        kv::SetInvMakeParams(inverseStack, &inverse, &image, &pano, 0);
    }
};

void runStack(benchmark::State& state, kv::TransformStep* stack, int width, int height) {
    int64_t mapped = 0;
    for (auto _ : state) {
        double sum = 0.0;
        for (int r = 0; r < height; ++r) {
            const double y = r - (height / 2.0 - 0.5);
            for (int c = 0; c < width; ++c) {
                const double x = c - (width / 2.0 - 0.5);
                double ox, oy;
                if (kv::execStack(x, y, &ox, &oy, stack)) {
                    sum += ox + oy;
                    ++mapped;
                }
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * int64_t{width} * height);
    state.counters["mapped"] =
        benchmark::Counter(static_cast<double>(mapped) / state.iterations() / (width * height));
}

void BM_InsertRectilinearIntoEquirect(benchmark::State& state) {
    InsertSetup setup;
    // Every panorama pixel; directions away from the image land far outside it.
    runStack(state, setup.forwardStack, 3600, 1800);
}
BENCHMARK(BM_InsertRectilinearIntoEquirect)->Unit(benchmark::kMillisecond);

void BM_ExtractRectilinearFromEquirect(benchmark::State& state) {
    InsertSetup setup;
    // Every pixel of a 1000 x 750 view.
    runStack(state, setup.inverseStack, 1000, 750);
}
BENCHMARK(BM_ExtractRectilinearFromEquirect)->Unit(benchmark::kMillisecond);

}  // namespace
