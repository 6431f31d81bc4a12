// Points per second through the stacks that place a rectilinear image in an
// equirectangular panorama, evaluated with execStack as the engine does.
#include <benchmark/benchmark.h>

#include <cmath>
#include <initializer_list>
#include <numbers>

#include "kvfilters/core/transform_stack.h"
#include "kvfilters/geometry/projections.h"

namespace {

using std::numbers::pi;

// image pixels <-> sphere plane; the library's own scale step has this shape.
int32_t scale(double x, double y, double* outX, double* outY, void* params) {
    const auto* p = static_cast<const double*>(params);
    *outX = x * p[0];
    *outY = y * p[1];
    return 1;
}

// A 3600 x 1800 equirectangular panorama of 360 degrees and a 1000 pixel wide
// rectilinear image of 90 degrees at yaw 30, pitch 10, roll 5.
struct InsertSetup {
    kv::TransformParams forward{};
    kv::TransformParams inverse{};
    kv::TransformStep forwardStack[kv::kStackEntries]{};
    kv::TransformStep inverseStack[kv::kStackEntries]{};

    InsertSetup() {
        const double d = 3600.0 / (2.0 * pi);
        const double f = 1000.0 / (2.0 * std::tan(pi / 4.0));
        const double yaw = 30.0, pitch = 10.0 * pi / 180.0, roll = 5.0 * pi / 180.0;
        for (kv::TransformParams* p : {&forward, &inverse}) {
            p->halfTurn = d * pi;
            p->distance = d;
            p->rotation = p->matrix;
            p->distancePtr = &p->distance;
        }
        forward.scaleX = forward.scaleY = f / d;
        forward.yawShift = -d * yaw * pi / 180.0;
        kv::rotationMatrix(-pitch, 0.0, -roll, forward.matrix, 0);
        inverse.scaleX = inverse.scaleY = d / f;
        inverse.yawShift = d * yaw * pi / 180.0;
        kv::rotationMatrix(pitch, 0.0, roll, inverse.matrix, 1);

        // panorama (equirectangular) -> image
        int i = 0;
        forwardStack[i++] = {kv::yawEquirect, &forward.halfTurn};
        forwardStack[i++] = {kv::equirectToEquidistant, &forward.distance};
        forwardStack[i++] = {kv::rotateSphere, &forward.rotation};
        forwardStack[i++] = {kv::equidistantToRectilinear, &forward.distance};
        forwardStack[i++] = {scale, &forward};
        // image -> panorama
        i = 0;
        inverseStack[i++] = {scale, &inverse};
        inverseStack[i++] = {kv::rectilinearToEquidistant, &inverse.distance};
        inverseStack[i++] = {kv::rotateSphere, &inverse.rotation};
        inverseStack[i++] = {kv::equidistantToEquirect, &inverse.distance};
        inverseStack[i++] = {kv::yawEquirect, &inverse.halfTurn};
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
