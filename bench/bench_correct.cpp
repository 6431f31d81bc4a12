// Speed of the correct tool: radial distortion a, b, c = 0.01, -0.02, 0.005 on
// a 6000 x 4000 8-bit RGB image with spline36, one thread, in Mpixel/s.
//
// Where ImageMagick's convert is on the PATH, the same correction through
// `convert in.ppm -limit thread 1 -distort Barrel "a b c d" out.ppm` on the
// same image (written to a temporary PPM), once with its default EWA
// resampling and once with direct spline interpolation (-filter point), next
// to a plain `convert in.ppm out.ppm` that measures its file input and output
// alone. "ours/im" is our time over theirs without that input and output.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_images.h"
#include "bench_peer.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/core/services.h"
#include "kvfilters/filters/correct.h"
#include "kvfilters/geometry/corrections.h"

namespace {

using kv::bench::findOnPath;
using kv::bench::timeProcess;

constexpr int32_t kWidth = 6000;
constexpr int32_t kHeight = 4000;
constexpr double kA = 0.01, kB = -0.02, kC = 0.005;
// Makes a + b + c + d = 1, here with d = 1.005, so that the polynomial leaves a radius of 1 where
// it is.
constexpr double kD = 1.0 - (kA + kB + kC);

struct ImageDeleter {
    void operator()(kv::ImageRecord* image) const {
        kv::freeHandle(image->data);
        delete image;
    }
};
using ImagePtr = std::unique_ptr<kv::ImageRecord, ImageDeleter>;

// A smooth pattern with some texture, made once.
kv::ImageRecord* sourceImage() {
    static ImagePtr image = [] {
        ImagePtr made(new kv::ImageRecord);
        kv::setImageDefaults(made.get());
        made->width = kWidth;
        made->height = kHeight;
        made->bitsPerPixel = 24;
        // Rows follow one another without padding, 18000 bytes each; writeSourcePpm() relies on
        // this and writes the pixels in one piece.
        made->bytesPerLine = kWidth * 3;
        made->dataSize = int64_t(made->bytesPerLine) * kHeight;
        made->data = kv::allocHandle(static_cast<std::size_t>(made->dataSize));
        for (int32_t r = 0; r < kHeight; ++r) {
            unsigned char* line = *made->data + int64_t(r) * made->bytesPerLine;
            for (int32_t c = 0; c < kWidth; ++c)
                for (int s = 0; s < 3; ++s) {
                    // v stays between 0.1 and 0.89: the sine gives 0.5 plus or minus 0.3, and the
                    // texture term adds from -0.1 to 0.2 * (16/17 - 0.5) = 0.088. The samples are
                    // thus 25 to 226 and need no clamping.
                    const double v = 0.5 + 0.3 * std::sin(c * 0.013 * (s + 1) + r * 0.007) +
                                     0.2 * (((c * 7 + r * 13 + s * 5) % 17) / 17.0 - 0.5);
                    line[c * 3 + s] = static_cast<unsigned char>(v * 255.0);
                }
        }
        return made;
    }();
    return image.get();
}

// Mean seconds of the tool, stored by benchCorrect() and read by benchConvert(); 0 until there is
// one.
double& ourSeconds() {
    static double seconds = 0.0;
    return seconds;
}

// One run of the tool; returns its time in seconds.
double correctOnce() {
    const kv::CorrectPrefs correction = kv::bench::barrelCorrection(kA, kB, kC);
    kv::ImageRecord destination;
    kv::setImageDefaults(&destination);
    kv::TransformRequest request{};
    request.source = sourceImage();
    request.destination = &destination;
    request.tool = 1;
    request.interpolator = 2;  // spline36
    request.gamma = 1.0;
    // The banner goes to stderr on every run; keep the report readable.
    std::fflush(stderr);
    // Descriptor 2 itself is redirected and a copy of it kept for the way back. The flush before
    // sends earlier text to its old place; the one after the run sends the banner to /dev/null
    // while the redirection still holds.
    const int saved = dup(2);
    std::FILE* sink = std::fopen("/dev/null", "w");
    if (sink) dup2(fileno(sink), 2);
    const auto start = std::chrono::steady_clock::now();
    kv::correct(&request, &correction);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::fflush(stderr);
    if (saved >= 0) {
        dup2(saved, 2);
        close(saved);
    }
    if (sink) std::fclose(sink);
    if (request.success != 1) std::abort();
    benchmark::DoNotOptimize(*destination.data);
    // The destination went in without pixels and the tool allocated them; they are freed here,
    // after the clock has stopped, so that this is not timed.
    kv::freeHandle(destination.data);
    return elapsed.count();
}

void setPixelRate(benchmark::State& state) {
    state.counters["Mpix/s"] = benchmark::Counter(
        double(kWidth) * kHeight * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

void benchCorrect(benchmark::State& state) {
    double total = 0.0;
    for (auto _ : state) {
        const double seconds = correctOnce();
        total += seconds;
        state.SetIterationTime(seconds);
    }
    ourSeconds() = total / double(state.iterations());
    setPixelRate(state);
}

// ---------------------------------------------------------------------------
// ImageMagick.

struct TempFiles {
    TempFiles() {
        char pattern[] = "/tmp/kv-bench-correct-XXXXXX";
        if (mkdtemp(pattern)) folder = pattern;
        input = folder + "/in.ppm";
        output = folder + "/out.ppm";
    }
    ~TempFiles() {
        // rmdir() removes only an empty folder, so both files go first.
        std::remove(input.c_str());
        std::remove(output.c_str());
        if (!folder.empty()) rmdir(folder.c_str());
    }
    std::string folder, input, output;
};

TempFiles& tempFiles() {
    static TempFiles files;
    return files;
}

bool writeSourcePpm() {
    // -1 means not tried yet, 0 failed and 1 written. It is set to 0 before the first early
    // return, so that the file is written at most once and a failure is remembered for later
    // calls.
    static int written = -1;
    if (written >= 0) return written == 1;
    const kv::ImageRecord* image = sourceImage();
    std::FILE* file = std::fopen(tempFiles().input.c_str(), "wb");
    written = 0;
    if (!file) return false;
    std::fprintf(file, "P6\n%d %d\n255\n", kWidth, kHeight);
    const bool ok = std::fwrite(*image->data, 1, std::size_t(image->dataSize), file) ==
                    std::size_t(image->dataSize);
    // fclose() stands first so that it runs whatever fwrite() gave; it also flushes the last
    // buffered bytes, and an error there counts as a failure.
    written = std::fclose(file) == 0 && ok ? 1 : 0;
    return written == 1;
}

std::vector<std::string> convertArgs(const std::string& convert, bool distort, bool direct) {
    std::vector<std::string> args = {convert, tempFiles().input, "-limit", "thread", "1"};
    if (distort) {
        if (direct) {
            args.insert(args.end(), {"-filter", "point", "-interpolate", "spline"});
        }
        char coefficients[128];
        // 17 significant digits bring each double back exactly, so that convert gets the same
        // coefficients as the tool.
        std::snprintf(coefficients, sizeof coefficients, "%.17g %.17g %.17g %.17g", kA, kB, kC, kD);
        args.insert(args.end(), {"-distort", "Barrel", coefficients});
    }
    args.push_back(tempFiles().output);
    return args;
}

double& ioSeconds() {
    static double seconds = -1.0;
    return seconds;
}

void benchConvert(benchmark::State& state, std::string convert, bool distort, bool direct) {
    if (!writeSourcePpm()) {
        state.SkipWithError("cannot write the temporary PPM");
        return;
    }
    double total = 0.0;
    for (auto _ : state) {
        const double seconds = timeProcess(convertArgs(convert, distort, direct));
        if (seconds < 0) {
            state.SkipWithError("convert failed");
            return;
        }
        total += seconds;
        state.SetIterationTime(seconds);
    }
    // mean covers the whole process, with its start and file access. The copy run stores it in
    // ioSeconds(), for the distorting runs to take off.
    const double mean = total / double(state.iterations());
    setPixelRate(state);
    if (!distort) {
        ioSeconds() = mean;
        return;
    }
    // When the tool's benchmark was left out, by a filter for instance, one run takes the place of
    // its mean.
    if (ourSeconds() <= 0.0) ourSeconds() = correctOnce();
    state.counters["ours/im"] = ourSeconds() / mean;
    // The copy's time is taken off only if it was measured and is the shorter: 0.5 s for the tool,
    // 2.5 s for convert and 0.5 s for the copy give 0.5 / 2.0 = 0.25.
    if (ioSeconds() > 0.0 && mean > ioSeconds())
        state.counters["ours/im-no-io"] = ourSeconds() / (mean - ioSeconds());
}

// The order matters: benchmarks run as registered, and the distorting runs read what
// benchCorrect() and the copy run stored. Without convert on the PATH only the tool is measured.
int registerAll() {
    benchmark::RegisterBenchmark("correct/radial/spline36/6000x4000", benchCorrect)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(3);
    const std::string convert = findOnPath("convert");
    if (convert.empty()) return 0;
    benchmark::RegisterBenchmark("imagemagick/copy-ppm/6000x4000", benchConvert, convert, false,
                                 false)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(2);
    benchmark::RegisterBenchmark("imagemagick/barrel-ewa/6000x4000", benchConvert, convert, true,
                                 false)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(2);
    benchmark::RegisterBenchmark("imagemagick/barrel-spline/6000x4000", benchConvert, convert, true,
                                 true)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(2);
    return 0;
}

// Initialising this variable calls registerAll() before main() runs, so that the benchmarks are
// known when the library picks those to run.
const int registered = registerAll();

}  // namespace
