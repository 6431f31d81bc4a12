// Speed of the optimizer on a project of 10 rectilinear images of 1200 x 900
// around the horizon (hfov 50, lens a, b, c) with 500 normal control points
// between neighbours, one thread:
//   FcnPano: evaluations of the error function per second (strategy 2: two
//            residuals per point), 31 variables (yaw, pitch, roll of images 1-9,
//            hfov and the lens of image 0, linked by the others);
//   Optimize: one whole runOptimizer (both strategies) from perturbed values.
// The points are made with the library's forward stacks from known views.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kvfilters/core/optimizer_setup.h"
#include "kvfilters/core/project_data.h"
#include "kvfilters/core/transform_stack.h"
#include "kvfilters/geometry/stack_builders.h"
#include "kvfilters/script/error_function.h"
#include "kvfilters/script/optimizer.h"
#include "kvfilters/script/script_parser.h"

namespace {

constexpr int32_t kImages = 10;
constexpr int32_t kPoints = 500;
constexpr int32_t kWidth = 1200;
constexpr int32_t kHeight = 900;
constexpr double kPi = 3.14159265358979323846;

// The record is filled in channel 0 only, then handed to copyChannelZero. The entries [3], [2],
// [1] hold a, b, c, and [0] is what remains to a sum of 1: 1 - (0.002 - 0.01 + 0.005) = 1.003, so
// the correction leaves a radius of 1 where it is.
kv::ImageRecord view(double yaw, double pitch, double roll) {
    kv::ImageRecord image;
    kv::setImageDefaults(&image);
    image.width = kWidth;
    image.height = kHeight;
    image.format = 0;
    image.hfov = 50.0;
    image.yaw = yaw;
    image.pitch = pitch;
    image.roll = roll;
    kv::CorrectPrefs& c = image.correction;
    c.radial = 1;
    c.radial_params[0][3] = 0.002;
    c.radial_params[0][2] = -0.01;
    c.radial_params[0][1] = 0.005;
    c.radial_params[0][0] = 1.0 - (0.002 - 0.01 + 0.005);
    kv::copyChannelZero(&c);
    return image;
}

// Pixel of image where the centred equirectangular panorama point (X, Y) lies.
bool imagePixel(kv::ImageRecord* image, kv::ImageRecord* pano, double X, double Y, double* x,
                double* y) {
    // The stack yields coordinates centred on the image, while control points count from the
    // centre of the top left pixel. A centred 0 therefore becomes 1200 * 0.5 - 0.5 = 599.5 in x
    // and 449.5 in y. On false from execStack, *x and *y are left as they were.
    kv::TransformStep stack[kv::kStackEntries];
    kv::TransformParams params{};
    kv::SetMakeParams(stack, &params, image, pano, 0);
    double cx = 0, cy = 0;
    if (!kv::execStack(X, Y, &cx, &cy, stack)) return false;
    *x = cx + kWidth * 0.5 - 0.5;
    *y = cy + kHeight * 0.5 - 0.5;
    return *x >= 0 && *x < kWidth && *y >= 0 && *y < kHeight;
}

// Holds the project and the storage behind it: data keeps raw pointers into images, flags and
// points. Those vectors must not grow or be replaced without setting the pointers again, and a
// copied Project would still point into the one it came from.
struct Project {
    std::vector<kv::ImageRecord> truth, images;
    std::vector<kv::OptimizeFlags> flags;
    std::vector<kv::ControlPoint> points;
    kv::ProjectData data{};

    Project() {
        kv::setImageDefaults(&data.pano);
        data.pano.width = 3600;
        data.pano.height = 1800;
        data.pano.format = 4;
        data.pano.hfov = 360.0;
        for (int32_t i = 0; i < kImages; ++i)
            truth.push_back(view(36.0 * i, 2.0 * std::sin(i), 1.5 * std::cos(i)));
        uint64_t state = 1;
        // A 64-bit linear congruential generator with a fixed start, so every run measures the
        // same points. The shift by 11 leaves 53 bits, which a double holds exactly; divided by
        // 2^53 they give a fraction in [0, 1).
        auto uniform = [&](double lo, double hi) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            return lo + (hi - lo) * double(state >> 11) / double(1ull << 53);
        };
        const double d = 3600 / (2 * kPi);  // panorama pixels per radian
        // The pair follows from the number of points accepted so far, so a rejected point is
        // retried for the same pair with new random numbers. Each of the 10 pairs, image 9 with
        // image 0 included, ends up with 50 points.
        while (int32_t(points.size()) < kPoints) {
            const int32_t i = int32_t(points.size()) % kImages, j = (i + 1) % kImages;
            // Views 50 degrees wide at steps of 36 overlap by 14 degrees around the middle, 18
            // degrees on from image i; the spread of 6 to either side stays within that. At 10
            // pixels per degree, the middle of pair 9 and 0 is 342 degrees or 3420, which wraps to
            // -180.
            double X = (36.0 * i + 18.0 + uniform(-6, 6)) * kPi / 180 * d;
            if (X > 1800) X -= 3600;
            const double Y = uniform(-20, 20) * kPi / 180 * d;
            kv::ControlPoint p{};
            p.image[0] = i;
            p.image[1] = j;
            if (imagePixel(&truth[std::size_t(i)], &data.pano, X, Y, &p.x[0], &p.y[0]) &&
                imagePixel(&truth[std::size_t(j)], &data.pano, X, Y, &p.x[1], &p.y[1]))
                points.push_back(p);
        }
        flags.assign(kImages, kv::OptimizeFlags{});
        // Image 0 keeps its yaw, pitch and roll fixed. Without such an anchor the whole panorama
        // could turn freely without changing the error.
        flags[0].hfov = flags[0].a = flags[0].b = flags[0].c = 1;
        for (int32_t i = 1; i < kImages; ++i) {
            flags[std::size_t(i)].yaw = flags[std::size_t(i)].pitch = flags[std::size_t(i)].roll =
                1;
            // The link base with nothing added refers to image 0, so these parameters follow its
            // lens and add no variables of their own.
            flags[std::size_t(i)].hfov = flags[std::size_t(i)].a = flags[std::size_t(i)].b =
                flags[std::size_t(i)].c = kv::kVariableLinkBase;
        }
        data.imageCount = kImages;
        data.pointCount = kPoints;
        // Must agree with the flags set above: 4 lens variables of image 0 and 3 angles for each
        // of the other 9 images, 31 in all.
        data.variableCount = 4 + 3 * (kImages - 1);
        data.optimize = flags.data();
        data.points = points.data();
        reset();
    }

    // The views as the optimizer starts from them: turned off by up to 2
    // degrees, the lens without distortion.
    void reset() {
        images = truth;
        for (int32_t i = 0; i < kImages; ++i) {
            kv::ImageRecord& image = images[std::size_t(i)];
            // Image 0 is not turned, since its angles are not variables and the optimizer could
            // not bring them back.
            if (i > 0) {
                image.yaw += 1.5 * std::sin(3.0 * i);
                image.pitch -= std::cos(2.0 * i);
                image.roll += 0.5;
            }
            image.hfov = 52.0;
            for (int k = 1; k < 4; ++k) image.correction.radial_params[0][k] = 0.0;
            // With a, b and c at zero this coefficient has to be 1 to keep the sum at 1.
            image.correction.radial_params[0][0] = 1.0;
        }
        // Set again after each assignment to images, which may move the vector's storage.
        data.images = images.data();
    }

    // The callbacks take no project, so setActiveProject must have been called before the setup is
    // run.
    kv::OptimizerSetup setup() {
        kv::OptimizerSetup s{};
        s.variableCount = data.variableCount;
        s.pointCount = data.pointCount;
        s.packVariables = kv::packVariables;
        s.unpackVariables = kv::unpackVariables;
        s.fcn = kv::fcnPano;
        return s;
    }
};

void BM_FcnPano(benchmark::State& state) {
    Project project;
    kv::setActiveProject(&project.data);
    // Two residuals per control point, which is why fvec needs 2 * 500 = 1000 entries.
    kv::setNperCP(2);
    const int32_t n = project.data.variableCount, m = 2 * kPoints;
    std::vector<double> x(static_cast<std::size_t>(n)), fvec(static_cast<std::size_t>(m));
    kv::packVariables(x.data());
    // The calls with -100 before the loop and -99 after it bracket the evaluations and stay
    // outside the timing; the measured calls pass 1.
    int32_t start = -100;
    kv::fcnPano(m, n, x.data(), fvec.data(), &start);
    for (auto _ : state) {
        int32_t flag = 1;
        kv::fcnPano(m, n, x.data(), fvec.data(), &flag);
        benchmark::DoNotOptimize(fvec.data());
    }
    int32_t end = -99;
    kv::fcnPano(m, n, x.data(), fvec.data(), &end);
    state.SetItemsProcessed(state.iterations());
    state.counters["evaluations/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    // Both settings outlive this function while project does not, so they are put back before it
    // goes out of scope.
    kv::setNperCP(1);
    kv::setActiveProject(nullptr);
}
BENCHMARK(BM_FcnPano)->Unit(benchmark::kMicrosecond);

void BM_Optimize(benchmark::State& state) {
    Project project;
    kv::setActiveProject(&project.data);
    double rms = 0;
    int64_t evaluations = 0;
    for (auto _ : state) {
        // Each iteration must start from the perturbed views, or the second would begin at the
        // solution of the first. Restoring them and reading the summary are kept out of the time.
        state.PauseTiming();
        project.reset();
        kv::OptimizerSetup setup = project.setup();
        state.ResumeTiming();
        kv::runOptimizer(&setup);
        state.PauseTiming();
        // Stays 0 when the summary does not begin with the expected "# number".
        long count = 0;
        std::sscanf(setup.summary, "# %ld", &count);
        evaluations += count;
        const char* at = std::strstr(setup.summary, "final rms error ");
        if (at) std::sscanf(at, "final rms error %lf", &rms);
        state.ResumeTiming();
    }
    // The evaluations are averaged over the iterations, while the error is that of the last
    // summary that contained one.
    state.counters["evaluations"] = double(evaluations) / double(state.iterations());
    state.counters["final_rms_px"] = rms;
    kv::setActiveProject(nullptr);
}
BENCHMARK(BM_Optimize)->Unit(benchmark::kMillisecond);

}  // namespace
