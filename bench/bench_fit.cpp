// The fitter of large projects (fit/fitter.h) against the optimizer
// (runOptimizer, lmdif with a dense forward-difference Jacobian) and against
// Ceres on the same error, on rigs of the camera model (tests/support): rings
// of rectilinear cameras of 1200 x 900 pixels, hfov 50, one lens (hfov, a, b,
// c shared), poses of all but the first image fitted, starting 1.5 degrees
// off with hfov 48 and no distortion.
//   Fit/<images>/<threads>:   fitProject, without outlier rounds, on one
//                             thread and on all of the pool's;
//   Lmdif/<images>:           runOptimizer, both strategies (one thread only);
//   Ceres/<images>/<threads>: Ceres with a residual block per point (central
//                             differences per block, the stacks built per
//                             evaluation of a block), sparse normal Cholesky.
// Sizes: 30 images / 1,500 points and 100 images / 5,000 points. Counters:
// rms (panorama pixels) and the largest rotation error against the truth
// (degrees), so that the three are seen to land on the same fit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kvfilters/core/optimizer_setup.h"
#include "kvfilters/core/threads.h"
#include "kvfilters/fit/fitter.h"
#include "kvfilters/script/error_function.h"
#include "kvfilters/script/image_variables.h"
#include "kvfilters/script/optimizer.h"
#include "kvfilters/script/point_measures.h"
#include "support/rig_project.h"

#if KV_HAVE_CERES
#include <ceres/ceres.h>
#endif

namespace {

using kv::test::RigProject;

// 30 images: two rows of 15; 100 images: four rows of 25.
RigProject benchRig(int32_t images) {
    const std::vector<double> pitches =
        images <= 30 ? std::vector<double>{-15, 15} : std::vector<double>{-45, -15, 15, 45};
    const int32_t perRow = images / int32_t(pitches.size());
    RigProject rig =
        kv::test::makeRig(kv::test::cameraRings(pitches, perRow, 50.0, 0.002, -0.01, 0.005),
                          images * 50, images <= 30 ? 35.0 : 65.0, 0.0, 3);
    rig.fitPoses();
    rig.perturb(1.5, 48.0);
    return rig;
}

double largestRotationError(const std::vector<kv::ImageRecord>& fitted, const RigProject& rig) {
    double worst = 0.0;
    for (std::size_t i = 0; i < fitted.size(); ++i) {
        const kv::test::Camera& c = rig.truth[i];
        worst =
            std::max({worst, std::fabs(std::remainder(fitted[i].yaw - c.yaw, 360.0)),
                      std::fabs(fitted[i].pitch - c.pitch), std::fabs(fitted[i].roll - c.roll)});
    }
    return worst;
}

// Both sizes, on one thread and on all (0).
void sizesAndThreads(benchmark::internal::Benchmark* b) {
    b->Args({30, 1})->Args({30, 0})->Args({100, 1})->Args({100, 0});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void useThreads(benchmark::State& state, int64_t threads) {
    kv::setThreadCount(threads == 0 ? 0 : int32_t(threads));
    state.counters["threads"] = kv::threadCount();
}

void BM_Fit(benchmark::State& state) {
    const RigProject rig = benchRig(int32_t(state.range(0)));
    useThreads(state, state.range(1));
    kv::FitOptions options;
    options.outlierRounds = 0;
    double rms = 0, error = 0, iterations = 0;
    for (auto _ : state) {
        kv::Expected<kv::FitResult> fit = kv::fitProject(rig.data, options);
        if (!fit) {
            state.SkipWithError(fit.error().message.c_str());
            break;
        }
        rms = fit->rms;
        error = largestRotationError(fit->images, rig);
        iterations = fit->iterations;
    }
    kv::setThreadCount(0);
    state.counters["points"] = rig.data.pointCount;
    state.counters["rms_px"] = rms;
    state.counters["rotation_error_deg"] = error;
    state.counters["iterations"] = iterations;
}
BENCHMARK(BM_Fit)->Apply(sizesAndThreads);

void BM_Lmdif(benchmark::State& state) {
    const RigProject rig = benchRig(int32_t(state.range(0)));
    double rms = 0, error = 0;
    for (auto _ : state) {
        state.PauseTiming();
        RigProject copy(rig);
        kv::setActiveProject(&copy.data);
        kv::OptimizerSetup setup{};
        setup.variableCount = copy.data.variableCount;
        setup.pointCount = copy.data.pointCount;
        setup.packVariables = kv::packVariables;
        setup.unpackVariables = kv::unpackVariables;
        setup.fcn = kv::fcnPano;
        state.ResumeTiming();
        kv::runOptimizer(&setup);
        state.PauseTiming();
        const char* at = std::strstr(setup.summary, "final rms error ");
        if (at) std::sscanf(at, "final rms error %lf", &rms);
        error = largestRotationError(copy.images, rig);
        kv::setActiveProject(nullptr);
        state.ResumeTiming();
    }
    state.counters["rms_px"] = rms;
    state.counters["rotation_error_deg"] = error;
}
BENCHMARK(BM_Lmdif)->Arg(30)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1);

#if KV_HAVE_CERES
// One normal point: its two images' poses (yaw, pitch, roll) and the shared
// lens (hfov, a, b, c) -> the two residual components of the error function,
// the images' stacks built from the parameters at every evaluation.
struct PointCost {
    const kv::ImageRecord* images[2];
    const kv::ImageRecord* pano;
    double x[2], y[2];

    bool operator()(const double* pose0, const double* pose1, const double* lens,
                    double* residual) const {
        const double* poses[2] = {pose0, pose1};
        double X[2], Y[2];
        for (int k = 0; k < 2; ++k) {
            kv::ImageRecord image = *images[k];
            image.yaw = poses[k][0];
            image.pitch = poses[k][1];
            image.roll = poses[k][2];
            image.hfov = lens[0];
            double* radial = image.correction.radial_params[0];
            radial[3] = lens[1];
            radial[2] = lens[2];
            radial[1] = lens[3];
            radial[0] = 1.0 - (lens[1] + lens[2] + lens[3]);
            kv::ImageRecord degrees = kv::degreePanorama();
            kv::TransformStep stack[kv::kStackEntries];
            kv::TransformParams params;
            kv::measureStack(stack, &params, &image, &degrees);
            kv::mapPixel(stack, image, x[k], y[k], &X[k], &Y[k]);
        }
        double distance;
        kv::sphereMeasure(X, Y, kv::panoramaScale(*pano), &distance, residual);
        return true;
    }
};

void BM_Ceres(benchmark::State& state) {
    const RigProject rig = benchRig(int32_t(state.range(0)));
    const int32_t threads = state.range(1) == 0 ? kv::threadCount() : int32_t(state.range(1));
    double rms = 0, error = 0, iterations = 0;
    for (auto _ : state) {
        std::vector<std::vector<double>> poses;
        for (const kv::ImageRecord& image : rig.images)
            poses.push_back({image.yaw, image.pitch, image.roll});
        std::vector<double> lens = {rig.images[0].hfov, 0.0, 0.0, 0.0};
        ceres::Problem problem;
        for (const kv::ControlPoint& p : rig.points) {
            auto* cost = new ceres::NumericDiffCostFunction<PointCost, ceres::CENTRAL, 2, 3, 3, 4>(
                new PointCost{
                    {&rig.images[std::size_t(p.image[0])], &rig.images[std::size_t(p.image[1])]},
                    &rig.data.pano,
                    {p.x[0], p.x[1]},
                    {p.y[0], p.y[1]}});
            problem.AddResidualBlock(cost, nullptr, poses[std::size_t(p.image[0])].data(),
                                     poses[std::size_t(p.image[1])].data(), lens.data());
        }
        problem.SetParameterBlockConstant(poses[0].data());
        ceres::Solver::Options options;
        options.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
        options.num_threads = threads;
        options.function_tolerance = 1e-15;
        options.parameter_tolerance = 1e-14;
        options.gradient_tolerance = 1e-20;
        options.max_num_iterations = 500;
        ceres::Solver::Summary summary;
        ceres::Solve(options, &problem, &summary);
        state.PauseTiming();
        rms = std::sqrt(2.0 * summary.final_cost / double(rig.points.size()));
        std::vector<kv::ImageRecord> fitted = rig.images;
        for (std::size_t i = 0; i < fitted.size(); ++i) {
            fitted[i].yaw = std::remainder(poses[i][0], 360.0);
            fitted[i].pitch = poses[i][1];
            fitted[i].roll = poses[i][2];
        }
        error = largestRotationError(fitted, rig);
        iterations = double(summary.iterations.size());
        state.ResumeTiming();
    }
    state.counters["threads"] = threads;
    state.counters["rms_px"] = rms;
    state.counters["rotation_error_deg"] = error;
    state.counters["iterations"] = iterations;
}
BENCHMARK(BM_Ceres)->Apply(sizesAndThreads);
#endif

}  // namespace
