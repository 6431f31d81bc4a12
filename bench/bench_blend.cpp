// Blending warped images: the blender (kv::blendImages: gains, seams and
// multi-band blending) beside OpenCV's detail classes (BlocksGainCompensator,
// GraphCutSeamFinder with its colour and gradient cost, MultiBandBlender with
// the bands of its 5 % blend strength) on the same warped images, seams on
// the same reduced scale.
//   Blend/photos/<who>/<threads>  16 views of the photo sphere of the tests
//       (real photographs; a drawn pattern when they are missing) with gains
//       of 0.7 to 1.3 per channel, warped into a 6000 x 3000 equirectangular
//       panorama: seconds per blend, on one thread and on all.
//   BlendMemory/photos/<who>      the resident memory one blend adds at its peak.
//   BlendLarge/ours/<threads>     40 images of 4800 x 4000 into a 32000 x 16000
//       panorama that wraps, read from a texture as they are asked for (no
//       image is held): seconds, and the peak memory the blend adds.
//   BlendSummary                  prints the table of both and their ratios.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_run.h"
#include "kvfilters/blend/blend.h"
#include "kvfilters/core/threads.h"
#include "support/camera_model.h"
#include "support/photo_sphere.h"
#ifdef KV_HAVE_OPENCV_STITCHING
#include <opencv2/core/utility.hpp>

#include "blend/opencv_pipeline.h"
#endif

namespace {

using kv::test::Camera;
using kv::test::Direction;
using kv::test::Equirect;

using kv::bench::resetPeak;
using kv::bench::statusMB;

struct Warped {
    kv::Image image;  // RGBA over its box
    // The box's first column and row in the panorama. x lies in 0 to width - 1, but the box may
    // run on past the right edge, where the panorama wraps.
    int x = 0, y = 0;
};

// A view through cam warped into pano straight from the sphere (bilinear),
// with gains per channel in linear light (gamma 2.2); or, without a sphere,
// a drawn pattern.
Warped warp(const kv::Image* sphere, const Equirect& pano, const Camera& cam,
            const std::array<double, 3>& gains) {
    // The box: the border of the view seen from the panorama.
    double left = 1e9, right = -1e9, top = 1e9, bottom = -1e9;
    // 401 points on each of the four sides bound the box. The border is enough as long as no pole
    // lies inside the view, which holds for the views of photoSet().
    for (int k = 0; k <= 400; ++k) {
        const double t = k / 400.0;
        const double border[4][2] = {{t * cam.width, 0},
                                     {t * cam.width, cam.height - 1.0},
                                     {0, t * cam.height},
                                     {cam.width - 1.0, t * cam.height}};
        for (const auto& b : border) {
            Direction d;
            if (!kv::test::unproject(cam, b[0], b[1], &d)) continue;
            // Longitude is unwrapped around the view's own yaw, so that a view across the 180
            // degree line gets one joined box and not one as wide as the panorama. With a yaw of
            // 180, a point at -170 differs by -350, which remainder() turns into 10, and comes out
            // as 190.
            const double lon = std::remainder(d.lon - cam.yaw * kv::test::kDeg, 2 * kv::test::kPi) +
                               cam.yaw * kv::test::kDeg;
            double x, y;
            pano.pixelOf(Direction{0, d.lat}, &x, &y);
            const double px = lon * pano.radius() + pano.width / 2.0 - 0.5;
            left = std::min(left, px);
            right = std::max(right, px);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    Warped out;
    // x0 and x1 stay unwrapped, below 0 or past the last column if need be, so that the loop below
    // runs over one unbroken range. Rows do not wrap and are cut at the top and bottom edges.
    const int x0 = int(std::floor(left)), x1 = int(std::ceil(right));
    const int y0 = std::max(0, int(std::floor(top))),
              y1 = std::min(pano.height - 1, int(std::ceil(bottom)));
    out.image = *kv::Image::make(x1 - x0 + 1, y1 - y0 + 1, 4, kv::SampleType::u8);
    // The second modulo is for negative columns, since % keeps the sign: in a panorama 6000 wide
    // -100 gives 5900, and 6100 gives 100.
    out.x = ((x0 % pano.width) + pano.width) % pano.width;
    out.y = y0;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            const Direction d = pano.directionOf(x, y);
            double px, py;
            // Pixels of the box outside the view are skipped, so that the loop sets alpha to 255
            // just where the camera sees.
            if (!kv::test::project(cam, d, &px, &py, 0.0)) continue;
            std::array<double, 3> c;
            if (sphere) {
                c = kv::test::sampleSphere(*sphere, d);
            } else {
                c = {128 + 90 * std::sin(7 * d.lon) * std::cos(5 * d.lat),
                     128 + 90 * std::cos(11 * d.lon + 3 * d.lat),
                     128 + 80 * std::sin(13 * d.lat + d.lon)};
            }
            unsigned char* p = out.image.row(y - y0) + std::size_t(x - x0) * 4;
            // The gain acts on the linear value: a sample of 128 with a gain of 1.3 becomes 128 *
            // 1.3^(1/2.2), about 144. The cap at 1.0 comes before the scaling to 255, so that a
            // bright sample saturates and does not wrap round in uint8_t.
            for (int k = 0; k < 3; ++k)
                p[k] =
                    uint8_t(std::lround(std::min(std::pow(std::pow(c[std::size_t(k)] / 255.0, 2.2) *
                                                              gains[std::size_t(k)],
                                                          1 / 2.2),
                                                 1.0) *
                                        255.0));
            p[3] = 255;
        }
    return out;
}

constexpr int kPanoWidth = 6000, kPanoHeight = 3000;

// Two rows of eight views, 60 degrees wide, the upper row turned by half a step.
const std::vector<Warped>& photoSet() {
    // Built on the first call and kept to the end of the run, so that the photo benchmarks work on
    // the same pixels and pointers into the set stay valid.
    static const std::vector<Warped> set = [] {
        const kv::Image* sphere = kv::test::havePhotos() ? &kv::test::photoSphere(4096) : nullptr;
        const Equirect pano{kPanoWidth, kPanoHeight};
        std::vector<Camera> cams;
        // Yaws go from -157.5 to 157.5 in the lower row and from -135 to 180 in the upper, 45
        // degrees apart. Views 60 degrees wide therefore overlap, and the last of the upper row
        // crosses the panorama's edge.
        for (int row = 0; row < 2; ++row)
            for (int i = 0; i < 8; ++i)
                cams.push_back({45.0 * i + 22.5 * row - 180.0 + 22.5, row ? 20.0 : -20.0, 0.0, 60.0,
                                0, 0, 0, 1200, 900});
        // The fixed seed, and drawing the gains before the threads start, give each view the same
        // gains in every run.
        kv::test::Random random(2029);
        std::vector<std::array<double, 3>> gains(cams.size());
        for (auto& g : gains)
            for (double& v : g) v = random.uniform(0.7, 1.3);
        // Sized before the threads start: each writes its own element, so no lock is needed and
        // nothing is moved under them. i is captured by value because the loop changes it.
        std::vector<Warped> out(cams.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < cams.size(); ++i)
            threads.emplace_back([&, i] { out[i] = warp(sphere, pano, cams[i], gains[i]); });
        for (std::thread& t : threads) t.join();
        return out;
    }();
    return set;
}

std::vector<kv::BlendInput> inputsOf(const std::vector<Warped>& set) {
    std::vector<kv::BlendInput> inputs;
    for (const Warped& w : set) {
        kv::BlendInput in;
        in.source = kv::imageSource(*w.image.clone());
        in.x = w.x;
        in.y = w.y;
        inputs.push_back(std::move(in));
    }
    return inputs;
}

// wrap is needed because boxes may run past the right edge; gamma is the 2.2 in which warp()
// applied the gains.
kv::BlendOptions photoOptions() {
    kv::BlendOptions o;
    o.width = kPanoWidth;
    o.height = kPanoHeight;
    o.wrap = true;
    o.gamma = 2.2;
    return o;
}

// Results for the summary.
std::map<std::string, double>& seconds() {
    static std::map<std::string, double> s;
    return s;
}
std::map<std::string, double>& peaks() {
    static std::map<std::string, double> p;
    return p;
}

void setThreads(int threads) {
    kv::setThreadCount(threads);
#ifdef KV_HAVE_OPENCV_STITCHING
    // OpenCV takes 0 as a request to run without threads and a negative number as its default, so
    // 0 is passed on as -1.
    cv::setNumThreads(threads > 0 ? threads : -1);
#endif
}

int allThreads() {
    return int(std::thread::hardware_concurrency());
}

// Times run() by its own clock, which the benchmarks report through UseManualTime(). The library
// averages the iterations, while best_s and the summary get the fastest one, which other load
// disturbs least. The thread count goes back to 0 at the end for the benchmarks that follow.
template <class Run>
void timed(benchmark::State& state, const std::string& name, int threads, Run run) {
    setThreads(threads);
    double best = 1e300;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!run()) {
            state.SkipWithError("the blend failed");
            break;
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        best = std::min(best, elapsed.count());
    }
    seconds()[name] = best;
    state.counters["best_s"] = best;
    setThreads(0);
}

// Measures the resident memory run() adds at its peak: the peak mark is reset, run() raises it,
// and the use from before is taken off. With 900 MB before and a peak of 1400 MB the result is
// 500.
template <class Run>
void memory(benchmark::State& state, const std::string& name, Run run) {
    for (auto _ : state) {
        // Freed heap pages go back to the system first; run() would otherwise reuse pages already
        // counted in base and seem to need less.
        malloc_trim(0);
        const double base = statusMB("VmRSS:");
        if (!resetPeak()) {
            state.SkipWithError("/proc/self/clear_refs cannot be written");
            break;
        }
        if (!run()) {
            state.SkipWithError("the blend failed");
            break;
        }
        peaks()[name] = statusMB("VmHWM:") - base;
        state.counters["peak_MB"] = peaks()[name];
    }
}

bool oursOnce(const std::vector<kv::BlendInput>& inputs) {
    kv::ImageSink sink;
    return bool(kv::blendImages(inputs, photoOptions(), sink));
}

// The seams' scale the blender picks for the panorama, for OpenCV too.
double seamScale() {
    // Both sides are halved until at most 2^19 = 524288 pixels are left: 1500 x 750 is still too
    // many, 750 x 375 = 281250 fits, so s ends at 8 and the scale is 0.125.
    int s = 1;
    while (double(kPanoWidth / s) * (kPanoHeight / s) > double(1 << 19)) s *= 2;
    return 1.0 / s;
}

#ifdef KV_HAVE_OPENCV_STITCHING
const kv::test::OpenCvSet& openCvPhotoSet() {
    static const kv::test::OpenCvSet set = [] {
        std::vector<kv::test::OpenCvView> views;
        // The views point at the images of photoSet(), which are never moved or freed during the
        // run. A box that crosses the right edge is moved one panorama width to the left: x = 5800
        // with a width of 1000 becomes -200.
        for (const Warped& w : photoSet()) {
            // OpenCV does not wrap: the views past the right edge lie past it.
            views.push_back({&w.image,
                             w.x + w.image.width() > kPanoWidth && w.x > kPanoWidth / 2
                                 ? w.x - kPanoWidth
                                 : w.x,
                             w.y});
        }
        return kv::test::openCvSet(views);
    }();
    return set;
}

bool openCvOnce() {
    cv::UMat result, mask;
    kv::test::openCvRun(openCvPhotoSet(), seamScale(), cv::detail::ExposureCompensator::GAIN_BLOCKS,
                        &result, &mask);
    return !result.empty();
}
#endif

void BM_BlendPhotosOurs(benchmark::State& state) {
    const int threads = int(state.range(0));
    const std::vector<kv::BlendInput> inputs = inputsOf(photoSet());
    timed(state, "ours/" + std::to_string(threads), threads, [&] { return oursOnce(inputs); });
}
BENCHMARK(BM_BlendPhotosOurs)
    ->Name("Blend/photos/ours")
    ->Arg(1)
    ->Arg(allThreads())
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kSecond);

void BM_BlendPhotosMemoryOurs(benchmark::State& state) {
    const std::vector<kv::BlendInput> inputs = inputsOf(photoSet());
    // A first blend outside the measurement, so that whatever stays allocated after one run is
    // already in the base and not taken for the cost of a blend.
    oursOnce(inputs);
    memory(state, "ours", [&] { return oursOnce(inputs); });
}
BENCHMARK(BM_BlendPhotosMemoryOurs)
    ->Name("BlendMemory/photos/ours")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

#ifdef KV_HAVE_OPENCV_STITCHING
void BM_BlendPhotosOpenCv(benchmark::State& state) {
    const int threads = int(state.range(0));
    // Called for its side effect: the set is built on first use, and that must not fall into the
    // first timed iteration.
    openCvPhotoSet();
    timed(state, "opencv/" + std::to_string(threads), threads, openCvOnce);
}
BENCHMARK(BM_BlendPhotosOpenCv)
    ->Name("Blend/photos/opencv")
    ->Arg(1)
    ->Arg(allThreads())
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kSecond);

void BM_BlendPhotosMemoryOpenCv(benchmark::State& state) {
    openCvPhotoSet();
    openCvOnce();
    memory(state, "opencv", openCvOnce);
}
BENCHMARK(BM_BlendPhotosMemoryOpenCv)
    ->Name("BlendMemory/photos/opencv")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
#endif

// An image of the large case: texture pixels as they are asked for, moved a
// little per image (so that the seams have work), with gains of its own.
class TextureSource final : public kv::BlendSource {
  public:
    // The texture is a square of side x side RGB pixels without row padding. Only its address is
    // kept, so it must outlive each source made from it. shift moves the content along both axes.
    TextureSource(const std::vector<uint8_t>* texture, int side, int width, int height, int panoX,
                  int panoY, int shift, std::array<float, 3> gains)
        : texture_(texture),
          side_(side),
          width_(width),
          height_(height),
          panoX_(panoX),
          panoY_(panoY),
          shift_(shift),
          gains_(gains) {}
    int width() const override { return width_; }
    int height() const override { return height_; }
    int channels() const override { return 4; }
    kv::SampleType sampleType() const override { return kv::SampleType::u8; }
    kv::Expected<void> read(int x, int y, int columns, int rows, unsigned char* out,
                            std::ptrdiff_t stride) const override {
        for (int r = 0; r < rows; ++r) {
            const int ty = ((panoY_ + y + r + shift_) % side_ + side_) % side_;
            const uint8_t* line = texture_->data() + std::size_t(ty) * std::size_t(side_) * 3;
            unsigned char* d = out + stride * r;
            for (int c = 0; c < columns; ++c, d += 4) {
                // The texture repeats over the panorama, and the second modulo handles places left
                // of it: with panoX_ = -400 and the rest 0, -400 % 2048 stays -400 and becomes
                // 1648.
                const int tx = ((panoX_ + x + c + shift_) % side_ + side_) % side_;
                // These gains act on the stored 8-bit values, not in linear light as in warp().
                // The cap turns 250 * 1.2 = 300 into 255, as the cast could not hold it.
                const uint8_t* s = line + std::size_t(tx) * 3;
                for (int k = 0; k < 3; ++k)
                    d[k] = uint8_t(std::min(255.0f, s[k] * gains_[std::size_t(k)]));
                d[3] = 255;
            }
        }
        return {};
    }

  private:
    const std::vector<uint8_t>* texture_;
    int side_, width_, height_, panoX_, panoY_, shift_;
    std::array<float, 3> gains_;
};

// A sink that keeps nothing: the large panorama is not held (the stream to
// a file is another issue's).
class CountingSink final : public kv::PanoramaSink {
  public:
    kv::Expected<void> begin(int, int, int, kv::SampleType) override { return {}; }
    kv::Expected<void> write(int, const kv::Image& rows) override {
        rowsSeen += rows.height();
        return {};
    }
    int64_t rowsSeen = 0;
};

void BM_BlendLarge(benchmark::State& state) {
    const int threads = int(state.range(0));
    constexpr int kSide = 2048, kW = 32000, kH = 16000;
    // About 12.6 MB, shared by the 40 sources; the images themselves, held as RGBA, would take 40
    // * 4800 * 4000 * 4 bytes, about 3 GB.
    std::vector<uint8_t> texture(std::size_t(kSide) * kSide * 3);
    {
        const kv::Image* sphere = kv::test::havePhotos() ? &kv::test::photoSphere(4096) : nullptr;
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x)
                for (int k = 0; k < 3; ++k)
                    texture[(std::size_t(y) * kSide + x) * 3 + k] =
                        sphere ? sphere->row(y + 500)[std::size_t(x) * 3 + std::size_t(k)]
                               : uint8_t(128 + 100 * std::sin(x / (9.0 + k)) * std::cos(y / 13.0));
    }
    std::vector<kv::BlendInput> inputs;
    kv::test::Random random(40);
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 8; ++i) {
            kv::BlendInput in;
            // Steps of 4000 and 3000 make the images overlap by 800 columns and 1000 rows. Columns
            // run from -400 to 32400, so the first and last of a row overlap across the edge as
            // well, and the lowest images end at 12000 + 4000 = 16000, the panorama's height.
            const int x = 4000 * i - 400, y = 3000 * j;
            const std::array<float, 3> gains{float(random.uniform(0.8, 1.2)),
                                             float(random.uniform(0.8, 1.2)),
                                             float(random.uniform(0.8, 1.2))};
            // (i + 2 * j) % 3 gives a shift of 0 to 2 pixels that differs between images beside
            // and below each other, so that their overlaps are offset.
            in.source = std::make_shared<TextureSource>(&texture, kSide, 4800, 4000, x, y,
                                                        (i + 2 * j) % 3, gains);
            in.x = x;
            in.y = y;
            inputs.push_back(std::move(in));
        }
    kv::BlendOptions o;
    o.width = kW;
    o.height = kH;
    o.wrap = true;
    o.gamma = 2.2;
    setThreads(threads);
    for (auto _ : state) {
        malloc_trim(0);
        const double base = statusMB("VmRSS:");
        resetPeak();
        CountingSink sink;
        const auto start = std::chrono::steady_clock::now();
        kv::Expected<kv::BlendReport> done = kv::blendImages(inputs, o, sink);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        // done is tested first, as done->levels below may be read only on success.
        if (!done || sink.rowsSeen != kH) {
            state.SkipWithError("the blend failed");
            break;
        }
        state.SetIterationTime(elapsed.count());
        const std::string name = "large/" + std::to_string(threads);
        seconds()[name] = elapsed.count();
        peaks()[name] = statusMB("VmHWM:") - base;
        state.counters["peak_MB"] = peaks()[name];
        state.counters["levels"] = done->levels;
    }
    setThreads(0);
}
BENCHMARK(BM_BlendLarge)
    ->Name("BlendLarge/ours")
    ->Arg(allThreads())
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_BlendSummary(benchmark::State& state) {
    // The library wants the loop run even though nothing is timed here. The numbers come from the
    // maps, so this benchmark has to stay registered last: benchmarks run in the order of
    // registration.
    for (auto _ : state) {
    }
    const int all = allThreads();
    // -1 stands for an absent result, as when a filter left a benchmark out or OpenCV is not built
    // in. find() leaves the map as it is, where operator[] would add a 0.
    auto at = [](const std::map<std::string, double>& m, const std::string& k) {
        const auto it = m.find(k);
        return it == m.end() ? -1.0 : it->second;
    };
    std::printf("\nBlending 16 warped views into %d x %d (seams at 1/%d):\n", kPanoWidth,
                kPanoHeight, int(std::lround(1.0 / seamScale())));
    std::printf("| | ours | OpenCV | OpenCV / ours |\n|---|---|---|---|\n");
    // The last column is OpenCV's time over ours: 2 s for ours against 5 s prints 2.50, and above
    // 1 the blender is faster.
    for (const int t : {1, all}) {
        const double a = at(seconds(), "ours/" + std::to_string(t)),
                     b = at(seconds(), "opencv/" + std::to_string(t));
        std::printf("| seconds, %d thread%s | %.3f | %.3f | %.2f |\n", t, t == 1 ? "" : "s", a, b,
                    a > 0 && b > 0 ? b / a : -1.0);
    }
    const double ma = at(peaks(), "ours"), mb = at(peaks(), "opencv");
    std::printf("| peak memory added, MB | %.0f | %.0f | %.2f |\n", ma, mb,
                ma > 0 && mb > 0 ? mb / ma : -1.0);
    const double large = at(seconds(), "large/" + std::to_string(all));
    if (large > 0)
        std::printf(
            "\n40 images of 4800 x 4000 into 32000 x 16000, %d threads: %.1f s, peak memory added "
            "%.0f MB\n",
            all, large, at(peaks(), "large/" + std::to_string(all)));
}
BENCHMARK(BM_BlendSummary)->Name("BlendSummary")->Iterations(1);

}  // namespace
