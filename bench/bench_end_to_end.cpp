// The tools end to end on one thread and on all threads, against a user's
// OpenCV pipeline in the same run:
//   extract: a 1600 x 1200 rectilinear view of 90 degrees (yaw 30, pitch 10)
//            out of an 8000 x 4000 equirectangular panorama, 8-bit RGBA, with
//            the insert/extract tool;
//   correct: radial distortion a, b, c = 0.01, -0.02, 0.005 of a 6000 x 4000
//            8-bit RGB image with the correct tool.
// Ours with spline36 and bilinear; OpenCV's pipeline builds the coordinate
// map in C++ with cv::parallel_for_ (float maps, the same geometry), then
// cv::remap with INTER_CUBIC, INTER_LANCZOS4 and INTER_LINEAR, allocations
// included, with cv::setNumThreads(1) or all threads. Each case keeps its
// best time of a few runs (the machine may be shared). The extract and
// correct runs of spline36 also measure the peak resident memory of the
// process during one run (VmHWM, reset through /proc/self/clear_refs), next
// to what the source and the destination take.
//
// Then the scaling of every tool, all threads against one: remap,
// perspective, correct with luminance, extract, insert (rendering only what
// the image covers), insert merged with a buffer (its PSD file read, then
// written over with the merged panorama, as a chain of inserts does), and an
// anti-aliased extract.
//
// Every case is named tools/...; the last, "tools/table", prints everything
// as Markdown tables: build/kvfilters_bench --benchmark_filter=^tools/
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "bench_images.h"
#include "bench_run.h"
#include "kvfilters/assembly/adjust.h"
#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/core/remap_prefs.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/threads.h"
#include "kvfilters/core/transform_request.h"
#include "kvfilters/core/turn_view_prefs.h"
#include "kvfilters/engine/resample.h"
#include "kvfilters/filters/correct.h"
#include "kvfilters/filters/remap.h"
#include "kvfilters/filters/turn_view.h"
#include "kvfilters/geometry/corrections.h"
#include "kvfilters/geometry/stack_builders.h"
#include "kvfilters/platform/temp_file.h"

#ifdef KV_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

// The view's field of view, yaw and pitch feed both our tool's options and the OpenCV map, so a
// change here moves both sides together and the comparison stays like for like.
constexpr int32_t kPanoWidth = 8000, kPanoHeight = 4000;
constexpr int32_t kViewWidth = 1600, kViewHeight = 1200;
constexpr double kViewFov = 90.0, kViewYaw = 30.0, kViewPitch = 10.0;
constexpr int32_t kPhotoWidth = 6000, kPhotoHeight = 4000;
// kD makes the four coefficients add up to 1: 1 - (0.01 - 0.02 + 0.005) = 1.005. A point at the
// normalised radius 1 therefore stays where it is.
constexpr double kA = 0.01, kB = -0.02, kC = 0.005, kD = 1.0 - (kA + kB + kC);
constexpr int32_t kSpline36 = 2, kBilinear = 5;

// Asks for 0 threads, then reads back the number the library settled on. The setting stays at 0
// afterwards. Case names contain this number, so registerAll and printTables both get it here and
// build matching keys.
int32_t allThreads() {
    kv::setThreadCount(0);
    return kv::threadCount();
}

// Best seconds by case name, and peak memory by case name.
std::map<std::string, double>& seconds() {
    // Filled by bench and read by ratio, millis and printTables. A static inside the function
    // exists from its first use, whatever the order in which the file's other statics are built.
    static std::map<std::string, double> s;
    return s;
}
// All in units of 1048576 bytes for the images; baseMB is the resident size just before the run
// and peakMB the high-water mark after it. imagesMB is worked out from the image sizes, not
// measured.
struct Memory {
    double peakMB, baseMB, imagesMB;
};
// The keys are case names without their "memory/" prefix, such as "extract/spline36/1", and
// printTables prints them as they are, in the map's sorted order.
std::map<std::string, Memory>& memory() {
    static std::map<std::string, Memory> m;
    return m;
}

// ---- Peak resident memory ----------------------------------------------------

using kv::bench::resetPeak;
using kv::bench::statusMB;

// ---- The images --------------------------------------------------------------

kv::ImageRecord* panorama() {
    // Built once and shared by every extract case, so no run may free or alter it. registerAll
    // already asks for its size, so it is made during registration and not inside a timed run.
    // Format 4 has to agree with pano.format in viewOptions.
    static kv::ImageRecord pano = [] {
        kv::ImageRecord r = kv::bench::makePatternImage(kPanoWidth, kPanoHeight, 32);
        r.format = 4;
        return r;
    }();
    return &pano;
}

// The shared source of the correct and perspective cases, three bytes to a pixel. Like the
// panorama it is made during registration, and runs only borrow it.
kv::ImageRecord* photo() {
    static kv::ImageRecord image = kv::bench::makePatternImage(kPhotoWidth, kPhotoHeight, 24);
    return &image;
}

// The source of the insert cases. The first insert run builds it inside its own timing; a later
// run finds it ready, and bench keeps the smaller time.
kv::ImageRecord* view() {
    static kv::ImageRecord image = kv::bench::makePatternImage(kViewWidth, kViewHeight, 32);
    return &image;
}

double megabytes(const kv::ImageRecord& r) {
    return double(r.dataSize) / (1024.0 * 1024.0);
}

// ---- Our tools -----------------------------------------------------------------

kv::AdjustPrefs viewOptions(int32_t mode) {
    // Cleared first, so that no field the defaults might leave alone holds stack garbage. The same
    // geometry serves both directions: image describes the small view and pano the large panorama,
    // whether the view is the destination (extract) or the source (insert).
    kv::AdjustPrefs o;
    std::memset(&o, 0, sizeof o);
    kv::setAdjustDefaults(&o);
    o.mode = mode;
    o.image.format = 0;
    o.image.hfov = kViewFov;
    o.image.yaw = kViewYaw;
    o.image.pitch = kViewPitch;
    o.image.width = kViewWidth;
    o.image.height = kViewHeight;
    o.pano.format = 4;
    o.pano.hfov = 360.0;
    o.pano.width = kPanoWidth;
    o.pano.height = kPanoHeight;
    return o;
}

// Resets the destination record and points the request at it, so the record must outlive the
// returned request. The callers keep both as locals of one run. The destination gets no pixels or
// size here, which leaves its allocation to the tool and inside the measured time.
kv::TransformRequest request(kv::ImageRecord* source, kv::ImageRecord* destination,
                             int32_t interpolator, int32_t tool) {
    std::memset(destination, 0, sizeof *destination);
    kv::setImageDefaults(destination);
    kv::TransformRequest r{};
    r.source = source;
    r.destination = destination;
    r.tool = tool;
    r.interpolator = interpolator;
    r.gamma = 1.0;
    return r;
}

// One run of a tool; false when it failed. The destination is released.
using Run = std::function<bool()>;

// Reads the outcome, then releases the destination's pixels, for a failed run too. Call it once,
// as the last step of a run: the record's data is gone afterwards. The release falls inside the
// time bench takes.
bool done(kv::TransformRequest& r, kv::ImageRecord& destination) {
    const bool ok = r.success == 1;
    benchmark::DoNotOptimize(destination.data);
    kv::freeHandle(destination.data);
    return ok;
}

// Only the interpolator is captured, by value, because the returned Run outlives this call. Each
// run makes a fresh request, destination and options, so no state is carried from one iteration to
// the next.
Run extractRun(int32_t interpolator) {
    return [=] {
        kv::ImageRecord destination;
        kv::TransformRequest r = request(panorama(), &destination, interpolator, 17);
        kv::AdjustPrefs o = viewOptions(kv::kAdjustExtract);
        kv::adjust(&r, &o);
        return done(r, destination);
    };
}

// Builds the radial correction from the same kA, kB and kC as buildCorrectMap. With luminance set,
// the tool is given 20.0 for all three luminance parameters as additional work.
kv::CorrectPrefs barrel(bool luminance) {
    kv::CorrectPrefs c = kv::bench::barrelCorrection(kA, kB, kC);
    if (luminance) {
        c.luminance = 1;
        c.lum_params[0] = c.lum_params[1] = c.lum_params[2] = 20.0;
    }
    return c;
}

Run correctRun(int32_t interpolator, bool luminance) {
    return [=] {
        const kv::CorrectPrefs c = barrel(luminance);
        kv::ImageRecord destination;
        kv::TransformRequest r = request(photo(), &destination, interpolator, 1);
        // The tool's banner goes to stderr on every run.
        std::fflush(stderr);
        // The redirection works on descriptor 2 itself, so it also catches output that does not go
        // through this file's stderr calls. It holds for the whole process while the tool runs.
        // The flush before it sends pending text to the real stderr.
        const int saved = dup(2);
        std::FILE* sink = std::fopen("/dev/null", "w");
        if (sink) dup2(fileno(sink), 2);
        kv::correct(&r, &c);
        // The banner must leave the buffer while descriptor 2 still points at the sink; flushed
        // after the restore, it would appear among the benchmark's output.
        std::fflush(stderr);
        if (saved >= 0) {
            dup2(saved, 2);
            close(saved);
        }
        if (sink) std::fclose(sink);
        return done(r, destination);
    };
}

// The source is static, so the returned lambda can use it without capturing it. It is built when
// remapRun is called at registration, which keeps its cost out of the first run.
Run remapRun() {
    // 4000 x 2000 of 90 degrees to a normal picture, which the tool sizes.
    static kv::ImageRecord source = [] {
        kv::ImageRecord r = kv::bench::makePatternImage(4000, 2000, 24);
        r.format = 4;
        return r;
    }();
    return [] {
        kv::ImageRecord destination;
        kv::TransformRequest r = request(&source, &destination, kSpline36, 2);
        kv::RemapPrefs o;
        kv::setRemapDefaults(&o);
        o.from = 4;
        o.to = 0;
        o.hfov = 90.0;
        kv::remap(&r, &o);
        return done(r, destination);
    };
}

// The output is given the photo's own size, so a run renders 6000 x 4000 = 24 million pixels.
Run perspectiveRun() {
    return [] {
        kv::ImageRecord destination;
        kv::TransformRequest r = request(photo(), &destination, kSpline36, 0);
        kv::PerspectivePrefs o;
        kv::setPerspectiveDefaults(&o);
        o.hfov = 70.0;
        o.turnX = 15.0;
        o.turnY = -8.0;
        o.width = kPhotoWidth;
        o.height = kPhotoHeight;
        kv::perspective(&r, &o);
        return done(r, destination);
    };
}

// Passed to the tool as both load and save name. The file itself lies at
// kv::tempFileName(kBuffer), which is the path printTables removes at the end.
constexpr const char* kBuffer = "kv-bench-buffer";

// The insert's buffer file: the view inserted alone, made once.
bool makeBuffer() {
    // The static initialiser runs once per process and its result is remembered, a failure
    // included: after a failed attempt every merging run returns false at once and bench reports
    // the error.
    static const bool made = [] {
        kv::ImageRecord destination;
        kv::TransformRequest r = request(view(), &destination, kSpline36, 16);
        kv::AdjustPrefs o = viewOptions(kv::kAdjustInsert);
        std::strcpy(o.stitch.saveBuffer, kBuffer);
        kv::adjust(&r, &o);
        return done(r, destination);
    }();
    return made;
}

// A plain insert starts from nothing each time. A merging one needs the buffer file first, so its
// first run may also pay for making it; bench's minimum drops that cost once a later run is
// faster.
Run insertRun(bool merge) {
    return [=] {
        if (merge && !makeBuffer()) return false;
        kv::ImageRecord destination;
        kv::TransformRequest r = request(view(), &destination, kSpline36, 16);
        kv::AdjustPrefs o = viewOptions(kv::kAdjustInsert);
        if (merge) {
            std::strcpy(o.stitch.loadBuffer, kBuffer);
            std::strcpy(o.stitch.saveBuffer, kBuffer);
            o.stitch.feather = 20;
            // Turns the view to yaw 60 against the buffer's 30. Leaving the pitch aside, the two
            // 90 degree views span -15 to 75 and 15 to 105 degrees, so they share 60 degrees and
            // the merge has a real overlap to work on.
            o.image.yaw = kViewYaw + 30.0;
        }
        kv::adjust(&r, &o);
        return done(r, destination);
    };
}

// At the view's centre the focal length is 800 / tan(60 degrees) = 462 pixels per radian against
// the panorama's 8000 / (2 pi) = 1273, so about 2.8 source pixels fall on one destination pixel
// along each axis.
Run antialiasedExtractRun() {
    return [] {
        kv::ImageRecord destination;
        kv::TransformRequest r = request(panorama(), &destination, 20, 17);  // Lanczos 2
        kv::AdjustPrefs o = viewOptions(kv::kAdjustExtract);
        o.image.hfov = 120.0;  // a reduction: 1600 columns for a third of the panorama
        kv::adjust(&r, &o);
        return done(r, destination);
    };
}

// ---- Fixed costs of a run ---------------------------------------------------------
//
// The extract as a caller makes it, again and again in one process (the tool
// sizes and allocates the destination, builds the stacks, the engine sets
// itself up), beside the rows alone: the same engine run into a destination
// that is already in memory (the caller's, flag 0x40) with the stacks built
// once beforehand.

struct ExtractRows {
    // The object is kept as a static by extractRowsRun, so the arrays and parameter blocks handed
    // to the stack builders keep their addresses through all the runs. Copying or moving it could
    // leave pointers to the old place.
    kv::TransformStep forward[kv::kStackEntries]{};
    kv::TransformStep inverse[kv::kStackEntries]{};
    kv::TransformParams forwardParams{};
    kv::TransformParams inverseParams{};
    kv::AdjustPrefs options = viewOptions(kv::kAdjustExtract);
    kv::ImageRecord destination;
    ExtractRows() {
        // options is a member with an initialiser, so it is complete before this body runs. Both
        // stacks are built from the same image and pano records and must describe the same view.
        kv::SetMakeParams(forward, &forwardParams, &options.image, &options.pano, 0);
        kv::frameInvMakeParams(inverse, &inverseParams, &options.image, &options.pano, 0);
        // A pattern image serves as the destination because its memory is already allocated and
        // written to. The format and field of view are then set to those of viewOptions, to agree
        // with the stacks.
        destination = kv::bench::makePatternImage(kViewWidth, kViewHeight, 32);
        destination.format = 0;
        destination.hfov = kViewFov;
    }
};

// Goes straight to the engine, without adjust, request or done. The destination belongs to rows
// and is reused, so nothing is released at the end of a run.
Run extractRowsRun(int32_t interpolator) {
    return [=] {
        // Built by the first run and shared by both interpolators and every thread count. That
        // first iteration includes the set-up, which is why the best of several is the figure to
        // read.
        static ExtractRows rows;
        kv::TransformRequest r{};
        r.source = panorama();
        r.destination = &rows.destination;
        r.tool = 17;
        // These flags are set by hand because the engine is called directly. The
        // caller-destination flag is what lets it write into the warm image in rows.
        r.mode = kv::kModeCallerDestination | kv::kModeAlphaMask | kv::kModeWrapSource;
        r.interpolator = interpolator;
        r.gamma = 1.0;
        const kv::TransformStep forward{kv::execStack, rows.forward};
        const kv::TransformStep inverse{kv::execStack, rows.inverse};
        const auto outcome = kv::runTransform(&r, &inverse, &forward, 0, 1);
        benchmark::DoNotOptimize(*rows.destination.data);
        return outcome.has_value();
    };
}

// ---- OpenCV --------------------------------------------------------------------

#ifdef KV_HAVE_OPENCV

// The view's map: each destination pixel's ray, turned by pitch and yaw, as
// longitude and latitude on the panorama.
void buildExtractMap(cv::Mat& mapX, cv::Mat& mapY) {
    // The focal length in pixels: half the width over the tangent of half the field of view.
    // Dividing by 360 instead of 180 does the halving. Here it is 800 / tan(45 degrees) = 800.
    const double f = (kViewWidth / 2.0) / std::tan(kViewFov * std::numbers::pi / 360.0);
    // Panorama pixels per radian of longitude, 8000 / (2 pi) = 1273.2. The same scale serves
    // latitude, as 4000 rows cover 180 degrees.
    const double d = kPanoWidth / (2.0 * std::numbers::pi);
    // The half pixel puts the centre between the two middle pixels: columns run from 0 to 1599, so
    // their middle is 799.5.
    const double cxd = kViewWidth / 2.0 - 0.5, cyd = kViewHeight / 2.0 - 0.5;
    const double cxs = kPanoWidth / 2.0 - 0.5, cys = kPanoHeight / 2.0 - 0.5;
    const double yaw = kViewYaw * std::numbers::pi / 180.0;
    const double pitch = kViewPitch * std::numbers::pi / 180.0;
    const double cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch);
    cv::parallel_for_(cv::Range(0, kViewHeight), [&](const cv::Range& rows) {
        for (int r = rows.start; r < rows.end; ++r) {
            // Each task writes only the rows of its own range, so the threads share the maps
            // without a lock.
            float* mx = mapX.ptr<float>(r);
            float* my = mapY.ptr<float>(r);
            for (int c = 0; c < kViewWidth; ++c) {
                const double x = c - cxd, y = r - cyd;
                // Pitch about the x axis (y grows downwards), then yaw about y.
                const double y1 = cp * y - sp * f, z1 = sp * y + cp * f;
                // For the ray through the view's centre, x = y = 0 gives a longitude of 30 and a
                // latitude of -10 degrees, which land at about column 4666.2 and row 1777.3 of the
                // panorama. A positive pitch looks up, towards smaller rows.
                const double x2 = cy * x + sy * z1, z2 = -sy * x + cy * z1;
                const double lon = std::atan2(x2, z2);
                const double lat = std::atan2(y1, std::sqrt(x2 * x2 + z2 * z2));
                // atan2 keeps the longitude within half a turn either way, so columns lie between
                // -0.5 and 7999.5. Pixels an interpolator needs beyond an edge come from the other
                // side through BORDER_WRAP.
                mx[c] = static_cast<float>(lon * d + cxs);
                my[c] = static_cast<float>(lat * d + cys);
            }
        }
    });
}

void buildCorrectMap(cv::Mat& mapX, cv::Mat& mapY) {
    const double cx = kPhotoWidth / 2.0 - 0.5, cy = kPhotoHeight / 2.0 - 0.5;
    // Radii are measured in units of half the shorter side, here 2000 pixels. The coefficients
    // only mean the same distortion as the tool's under the same unit.
    const double radius = std::min(kPhotoWidth, kPhotoHeight) / 2.0;
    cv::parallel_for_(cv::Range(0, kPhotoHeight), [&](const cv::Range& rows) {
        for (int r = rows.start; r < rows.end; ++r) {
            float* mx = mapX.ptr<float>(r);
            float* my = mapY.ptr<float>(r);
            for (int c = 0; c < kPhotoWidth; ++c) {
                const double x = c - cx, y = r - cy;
                const double rho = std::sqrt(x * x + y * y) / radius;
                // The cubic in Horner form, applied as one factor to both coordinates. At rho = 1
                // it gives 1. In a corner, rho is about 1.803 and s about 1.0076, so the map reads
                // some 23 columns outside the photo and BORDER_CONSTANT fills in.
                const double s = ((kA * rho + kB) * rho + kC) * rho + kD;
                mx[c] = static_cast<float>(s * x + cx);
                my[c] = static_cast<float>(s * y + cy);
            }
        }
    });
}

// Builds the maps, remaps and drops everything within one run, so allocations and map building
// count in OpenCV's time just as the tool's own set-up counts in ours.
Run openCvRun(bool extract, int interpolation) {
    return [=] {
        const kv::ImageRecord& src = extract ? *panorama() : *photo();
        const int type = extract ? CV_8UC4 : CV_8UC3;
        // Wraps the existing pixels without copying them. The row stride is passed explicitly, so
        // rows padded beyond width times pixel size are still read correctly.
        const cv::Mat in(src.height, src.width, type, *src.data, std::size_t(src.bytesPerLine));
        const int w = extract ? kViewWidth : kPhotoWidth, h = extract ? kViewHeight : kPhotoHeight;
        cv::Mat mapX(h, w, CV_32FC1), mapY(h, w, CV_32FC1), out;
        if (extract)
            buildExtractMap(mapX, mapY);
        else
            buildCorrectMap(mapX, mapY);
        cv::remap(in, out, mapX, mapY, interpolation,
                  extract ? cv::BORDER_WRAP : cv::BORDER_CONSTANT);
        benchmark::DoNotOptimize(out.data);
        return !out.empty();
    };
}

#endif

// ---- Benchmarks ----------------------------------------------------------------

void setThreads(int32_t threads) {
    // Sets our library and OpenCV together. Each timed or memory case calls this before it
    // measures, so the 0 left between cases reaches none of their figures.
    kv::setThreadCount(threads);
#ifdef KV_HAVE_OPENCV
    cv::setNumThreads(threads);
#endif
}

// Times whole calls of run and records the smallest under name, the key the tables look up. The
// clock covers everything the run does, from making the request to releasing the result.
void bench(benchmark::State& state, std::string name, Run run, int32_t threads) {
    setThreads(threads);
    double best = 1e300;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = run();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (!ok) {
            // SkipWithError marks the case as failed but does not leave a range-based loop, so the
            // break has to follow.
            state.SkipWithError("the run failed");
            break;
        }
        // The cases are registered with UseManualTime, so the library reports what is handed over
        // here and not its own clock.
        state.SetIterationTime(elapsed.count());
        best = std::min(best, elapsed.count());
    }
    seconds()[name] = best;
    state.counters["best_ms"] = best * 1e3;
    setThreads(0);
}

// One run of a case measured for its peak memory: the source is resident,
// the destination not yet.
void benchMemory(benchmark::State& state, std::string name, Run run, int32_t threads,
                 double imagesMB) {
    // The thread count is set before the warm-up run, so that run happens under the same
    // conditions as the measured one and its lasting allocations are already in the base.
    setThreads(threads);
    run();  // brings the source in, and whatever a first run leaves resident
    for (auto _ : state) {
        malloc_trim(0);  // what earlier runs freed leaves the count
        // The order matters: read the resident size, lower the high-water mark, run, then read the
        // mark. Without the reset the mark would still show the highest point of any earlier case.
        const double base = statusMB("VmRSS:");
        if (!resetPeak()) {
            state.SkipWithError("/proc/self/clear_refs cannot be written");
            break;
        }
        run();
        const double peak = statusMB("VmHWM:");
        // The initialiser follows the field order of Memory, peak before base, while the printed
        // table shows the base first.
        memory()[name] = {peak, base, imagesMB};
        state.counters["peak_MB"] = peak;
        state.counters["base_MB"] = base;
    }
    setThreads(0);
}

// "prefix/tool/variant/threads", the variant left out when null.
std::string caseName(const char* prefix, const char* tool, const char* variant, int32_t threads) {
    // The one place where names are formed, for registration and for lookup alike; for example
    // "ours/extract/spline36/1" or "scaling/remap/1". A prefix or variant spelt differently on the
    // two sides shows up as "-" or a missing row.
    char text[128];
    if (variant)
        std::snprintf(text, sizeof text, "%s/%s/%s/%d", prefix, tool, variant, threads);
    else
        std::snprintf(text, sizeof text, "%s/%s/%d", prefix, tool, threads);
    return text;
}

// Their time over ours: 120 ms against 60 ms gives "2.00x". A case that did not run, for instance
// because a filter left it out, gives "-", and so does a time of zero, which must not be divided
// by.
std::string ratio(const std::string& theirs, const std::string& ours) {
    const auto t = seconds().find(theirs), o = seconds().find(ours);
    if (t == seconds().end() || o == seconds().end() || o->second <= 0.0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx", t->second / o->second);
    return text;
}

std::string millis(const std::string& name) {
    const auto found = seconds().find(name);
    if (found == seconds().end()) return "-";
    char text[32];
    // Below a tenth of a second one decimal is kept: 0.0423 s prints as "42.3 ms" and 0.25 s as
    // "250 ms".
    std::snprintf(text, sizeof text, found->second < 0.1 ? "%.1f ms" : "%.0f ms",
                  found->second * 1e3);
    return text;
}

// Matched by position with the scaled array in registerAll, and used again for the table's rows.
// Adding, removing or moving an entry means doing the same there.
const char* const kScaled[] = {"remap",  "perspective",  "correct+luminance",  "extract",
                               "insert", "insert+merge", "extract/antialiased"};

void printTables(benchmark::State& state) {
    // The library expects the state to be iterated even though there is nothing to time; the
    // tables are printed once, after the loop.
    for (auto _ : state) {
    }
    const int32_t all = allThreads();
    std::printf("\nCores measured with: %d (nproc %ld)\n", all, sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("\nOurs against OpenCV's total (their time / ours; above 1 is faster):\n\n");
    std::printf(
        "| case | threads | spline36 vs cubic | spline36 vs Lanczos-4 | bilinear vs linear |"
        " ours spline36 | cubic | Lanczos-4 | ours bilinear | linear |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (const char* tool : {"extract", "correct"}) {
        for (int32_t threads : {1, all}) {
            const std::string ours = caseName("ours", tool, "spline36", threads);
            const std::string bilinear = caseName("ours", tool, "bilinear", threads);
            const std::string cubic = caseName("opencv", tool, "cubic", threads);
            const std::string lanczos = caseName("opencv", tool, "lanczos4", threads);
            const std::string linear = caseName("opencv", tool, "linear", threads);
            std::printf("| %s | %d | %s | %s | %s | %s | %s | %s | %s | %s |\n", tool, threads,
                        ratio(cubic, ours).c_str(), ratio(lanczos, ours).c_str(),
                        ratio(linear, bilinear).c_str(), millis(ours).c_str(),
                        millis(cubic).c_str(), millis(lanczos).c_str(), millis(bilinear).c_str(),
                        millis(linear).c_str());
        }
    }
    std::printf(
        "\nPeak resident memory of one run (MB): the process before the run (with "
        "every benchmark image resident), its peak, and the run's source + "
        "destination:\n\n");
    std::printf("| case | before | peak | peak - before | source + destination |\n");
    std::printf("|---|---|---|---|---|\n");
    // Holds only the cases that ran, so under a filter the table may be short or empty.
    for (const auto& [name, m] : memory())
        std::printf("| %s | %.0f | %.0f | %.0f | %.0f |\n", name.c_str(), m.baseMB, m.peakMB,
                    m.peakMB - m.baseMB, m.imagesMB);
    std::printf(
        "\nFixed costs: the 1600 x 1200 extract as a call of the tool (fresh destination, "
        "stacks, set-up) against its rows alone (warm destination, stacks built before), "
        "best of many calls in one process:\n\n");
    std::printf("| interpolator | threads | call | rows | call / rows |\n");
    std::printf("|---|---|---|---|---|\n");
    for (const char* variant : {"spline36", "bilinear"})
        for (int32_t threads : {1, all}) {
            const std::string call = caseName("fixed", "extract-call", variant, threads);
            const std::string rows = caseName("fixed", "extract-rows", variant, threads);
            // The ratio takes the full call as the first name, so 1.25x means that the fixed costs
            // add a quarter to the time of the rows.
            std::printf("| %s | %d | %s | %s | %s |\n", variant, threads, millis(call).c_str(),
                        millis(rows).c_str(), ratio(call, rows).c_str());
        }
    std::printf("\nScaling, all threads (%d) against one:\n\n", all);
    std::printf("| tool | 1 thread | %d threads | speed-up | per core |\n", all);
    std::printf("|---|---|---|---|---|\n");
    for (const char* tool : kScaled) {
        const std::string one = caseName("scaling", tool, nullptr, 1);
        const std::string many = caseName("scaling", tool, nullptr, all);
        const auto a = seconds().find(one), b = seconds().find(many);
        if (a == seconds().end() || b == seconds().end()) continue;
        // A tool is listed only when both its times exist. Dividing the speed-up by the thread
        // count gives the share of ideal scaling: 6x on 8 threads prints as 0.75.
        const double speedUp = a->second / b->second;
        std::printf("| %s | %s | %s | %.1fx | %.2f |\n", tool, millis(one).c_str(),
                    millis(many).c_str(), speedUp, speedUp / all);
    }
    std::printf("\n");
    std::fflush(stdout);
    // The merging inserts read this file, so it can go only once they have finished. If none was
    // made, the call just fails and nothing depends on it.
    std::remove(kv::tempFileName(kBuffer).c_str());
}

// Registered as "tools/<name>", kept under <name>.
void add(const std::string& name, Run run, int32_t threads, int iterations) {
    // The name goes in twice: with "tools/" for the library and its filter, and bare as the key
    // into seconds(). The iteration count is fixed, so the library does not choose how often these
    // long cases repeat.
    benchmark::RegisterBenchmark(("tools/" + name).c_str(), bench, name, run, threads)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(iterations);
}

// Cases run in the order they are registered, so the table has to come last. This function also
// builds the panorama and the photo, whichever cases a filter later selects.
int registerAll() {
    const int32_t all = allThreads();
    // The slower single-thread cases get fewer iterations than the threaded ones. Where only one
    // thread is available, both passes use the count 1 and so the same names, and the later result
    // replaces the earlier in seconds().
    for (int32_t threads : {1, all}) {
        const int n = threads == 1 ? 2 : 5;
        add(caseName("ours", "extract", "spline36", threads), extractRun(kSpline36), threads, n);
        add(caseName("ours", "extract", "bilinear", threads), extractRun(kBilinear), threads, n);
        add(caseName("ours", "correct", "spline36", threads), correctRun(kSpline36, false), threads,
            n);
        add(caseName("ours", "correct", "bilinear", threads), correctRun(kBilinear, false), threads,
            n);
#ifdef KV_HAVE_OPENCV
        struct Peer {
            const char* name;
            int interpolation;
        };
        for (const Peer& peer :
             {Peer{"cubic", cv::INTER_CUBIC}, Peer{"lanczos4", cv::INTER_LANCZOS4},
              Peer{"linear", cv::INTER_LINEAR}}) {
            add(caseName("opencv", "extract", peer.name, threads),
                openCvRun(true, peer.interpolation), threads, n);
            add(caseName("opencv", "correct", peer.name, threads),
                openCvRun(false, peer.interpolation), threads, n);
        }
#endif
    }
    // The view is computed from its size because no destination exists yet: 1600 x 1200 x 4 bytes
    // is about 7.3 MB. The corrected photo is counted as large as its source, hence the factor 2
    // below.
    const double extractMB =
        megabytes(*panorama()) + double(kViewWidth) * kViewHeight * 4 / 1048576.0;
    const double correctMB = 2.0 * megabytes(*photo());
    for (int32_t threads : {1, all}) {
        const std::string extract = caseName("memory", "extract", "spline36", threads);
        const std::string correct = caseName("memory", "correct", "spline36", threads);
        // substr(7) cuts off "memory/", seven characters, so the table shows "extract/spline36/1".
        // A longer or shorter prefix needs a new number here and in the registration below.
        benchmark::RegisterBenchmark(("tools/" + extract).c_str(), benchMemory, extract.substr(7),
                                     extractRun(kSpline36), threads, extractMB)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
        benchmark::RegisterBenchmark(("tools/" + correct).c_str(), benchMemory, correct.substr(7),
                                     correctRun(kSpline36, false), threads, correctMB)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    }
    for (int32_t threads : {1, all})
        for (const auto& [variant, interpolator] :
             {std::pair{"spline36", kSpline36}, std::pair{"bilinear", kBilinear}}) {
            // More iterations than the other cases get, since the difference between a call and
            // its rows is small and a best time needs more tries to settle.
            const int n = threads == 1 ? 5 : 40;
            add(caseName("fixed", "extract-call", variant, threads), extractRun(interpolator),
                threads, n);
            add(caseName("fixed", "extract-rows", variant, threads), extractRowsRun(interpolator),
                threads, n);
        }
    // In the order of kScaled, entry for entry. The loop below takes its bound from kScaled and
    // indexes both arrays, so a shorter list here would be read past its end.
    const Run scaled[] = {
        remapRun(),       perspectiveRun(), correctRun(kSpline36, true), extractRun(kSpline36),
        insertRun(false), insertRun(true),  antialiasedExtractRun()};
    for (int32_t threads : {1, all})
        for (std::size_t i = 0; i < std::size(kScaled); ++i)
            add(caseName("scaling", kScaled[i], nullptr, threads), scaled[i], threads,
                threads == 1 ? 2 : 4);
    benchmark::RegisterBenchmark("tools/table", printTables)->Iterations(1);
    return 0;
}

// Initialising this constant registers every case before main starts, in time for the library to
// see them when it applies the filter and runs.
const int registered = registerAll();

}  // namespace
