// Speed of control-point morphing:
//   triangulate: N morph points scattered over a 8000 x 4000 panorama and the
//                four frame points, as the script reader triangulates them
//                once per insert;
//   insert:      the 1600 x 1200 view of bench_adjust.cpp into the 8000 x 4000
//                equirectangular panorama, morphed by a 7 x 5 grid of points
//                over its footprint (each moved by up to 3 pixels), in
//                Mpixel/s of destination, exact coordinates (argument 0) and
//                the fast grid of step 40; compare BM_InsertViewIntoEquirect.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "bench_adjust_run.h"
#include "bench_images.h"
#include "kvfilters/assembly/adjust.h"
#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/project_data.h"
#include "kvfilters/core/services.h"
#include "kvfilters/geometry/morph.h"
#include "kvfilters/script/adjust_script.h"

namespace {

constexpr int32_t kPanoWidth = 8000;
constexpr int32_t kPanoHeight = 4000;

// The morph project of the script reader: the points and the frame.
struct MorphProject {
    kv::ImageRecord images[2];
    kv::ProjectData project{};

    explicit MorphProject(int32_t count) {
        kv::setImageDefaults(&images[0]);
        images[0].width = kPanoWidth;
        images[0].height = kPanoHeight;
        images[1] = images[0];
        project.images = images;
        project.imageCount = 2;
        project.pano = images[0];
        project.points = static_cast<kv::ControlPoint*>(
            std::calloc(std::size_t(count), sizeof(kv::ControlPoint)));
        uint32_t state = 12345;
        auto next = [&state] {
            state = state * 1664525u + 1013904223u;
            return double(state >> 8) / double(1u << 24);
        };
        for (int32_t i = 0; i < count; ++i) {
            kv::ControlPoint& p = project.points[i];
            p.image[0] = 0;
            p.image[1] = 1;
            p.x[0] = 2000 + 2000 * next();
            p.y[0] = 1000 + 1500 * next();
            p.x[1] = p.x[0] + 3 * next();
            p.y[1] = p.y[0] - 3 * next();
        }
        project.pointCount = count;
        kv::addFramePoints(&project);
    }
    ~MorphProject() {
        std::free(project.points);
        std::free(project.triangles);
    }
};

void BM_Triangulate(benchmark::State& state) {
    const int32_t count = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        MorphProject morph(count);
        if (kv::triangulate(&morph.project, 1) != 0) {
            state.SkipWithError("triangulation failed");
            break;
        }
        benchmark::DoNotOptimize(morph.project.triangleCount);
    }
}
BENCHMARK(BM_Triangulate)->Arg(10)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond);

// The view of bench_adjust.cpp, morphed by a grid over its footprint (yaw 30,
// pitch 10, 90 degrees across: about columns 3667 .. 5667, rows 960 .. 2600).
void setMorph(kv::AdjustPrefs* o, const double* start, const double* end, int32_t count) {
    o->morphCount = count;
    const std::size_t bytes = std::size_t(count) * 6 * sizeof(double);
    o->morphStart = static_cast<double*>(std::malloc(bytes));
    o->morphEnd = static_cast<double*>(std::malloc(bytes));
    std::memcpy(o->morphStart, start, bytes);
    std::memcpy(o->morphEnd, end, bytes);
}

struct GridMorph {
    double* start = nullptr;
    double* end = nullptr;
    int32_t count = 0;

    GridMorph() {
        MorphProject morph(0);
        kv::ProjectData& p = morph.project;
        const int32_t frame = p.pointCount;
        kv::ControlPoint* points = static_cast<kv::ControlPoint*>(
            std::realloc(p.points, std::size_t(frame + 35) * sizeof(kv::ControlPoint)));
        p.points = points;
        for (int32_t r = 0; r < 5; ++r)
            for (int32_t c = 0; c < 7; ++c) {
                kv::ControlPoint& q = points[p.pointCount++];
                q.image[0] = 0;
                q.image[1] = 1;
                q.x[0] = 3900 + 265 * c;
                q.y[0] = 1100 + 325 * r;
                q.x[1] = q.x[0] + 3 * std::sin(c + r);
                q.y[1] = q.y[0] + 3 * std::cos(c * r);
            }
        kv::triangulate(&p, 1);
        count = kv::morphTriangles(&p, 1, 0, &start);
        kv::morphTriangles(&p, 1, 1, &end);
    }
    ~GridMorph() {
        std::free(start);
        std::free(end);
    }
};

void BM_MorphedInsertIntoEquirect(benchmark::State& state) {
    static kv::ImageRecord view = kv::bench::makePatternImage(1600, 1200, 32);
    static const GridMorph grid;
    if (!view.data || grid.count <= 0) {
        state.SkipWithError("no source or no triangles");
        return;
    }
    kv::bench::adjustRuns(state, &view, 16, 2, [] {
        kv::AdjustPrefs o;
        kv::setAdjustDefaults(&o);
        o.mode = kv::kAdjustInsert;
        o.image.format = 0;
        o.image.hfov = 90.0;
        o.image.yaw = 30.0;
        o.image.pitch = 10.0;
        o.pano.format = 4;
        o.pano.hfov = 360.0;
        o.pano.width = kPanoWidth;
        o.pano.height = kPanoHeight;
        setMorph(&o, grid.start, grid.end, grid.count);
        return o;
    });
}
BENCHMARK(BM_MorphedInsertIntoEquirect)
    ->Arg(0)
    ->Arg(40)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
