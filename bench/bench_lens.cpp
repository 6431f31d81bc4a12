// correct --lens auto against the lens database library's own modifier with
// OpenCV's remap, on one thread and on all, as ratios.
//
// The photograph: 6000 x 4000 (24 Mpixel) 8-bit RGB that compresses like a
// photograph, taken (by its EXIF) with a Canon EF 24-105mm f/4L IS USM at 24
// mm f/4 on a Canon EOS 5D Mark III: distortion, lateral colour (red and blue
// apart from green) and vignetting, all three corrected.
//
//   lens/ours/...       the correct tool as correct --lens auto runs it after
//                       reading: the vignetting stage, then the geometry per
//                       colour channel (bicubic poly3, and the default spline36)
//   lens/peer/...       the modifier's vignetting on the 8-bit pixels, its
//                       coordinates of every pixel for red, green and blue
//                       (rows in bands over the threads), cv::remap of each
//                       colour plane with INTER_CUBIC, planes split and merged
//   lens/cli/...        kvfilters correct --lens auto IN.jpg OUT.jpg in this
//                       process, JPEG reading and writing included
//   lens/peer-files/... cv::imread, the peer above, cv::imwrite
//
// Each case keeps its best time of a few runs; "lens/table" prints them with
// the ratios ours / peer (below 1: ours is faster).
#include <benchmark/benchmark.h>

#ifdef KV_HAVE_LENS_PEER
#include <lensfun/lensfun.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <functional>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bench_images.h"
#include "kvfilters/commands.h"
#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/threads.h"
#include "kvfilters/filters/correct.h"
#include "kvfilters/image_io.h"
#include "kvfilters/lens/lens_profile.h"

namespace {

// Cases are registered before main runs and go through benchCase, which sets the thread counts,
// times each run and hands the seconds to keep(). The shortest time per name gathers in the map
// behind best(), and the table, registered last, reads its ratios from there. The lens, the
// picture and the JPEG files are function-local statics built on first use and shared by the later
// cases. A case that works in place therefore needs its own copy of the picture, and the names
// used at registration must match those the table looks up.
constexpr int32_t kWidth = 6000, kHeight = 4000;
constexpr int32_t kPoly3 = 0, kSpline36 = 2;

// Changes the setting as well as reading it: the thread count stays at 0, the value benchCase also
// puts back after a case.
int32_t allThreads() {
    kv::setThreadCount(0);
    return kv::threadCount();
}

// Keys are the benchmark names without "lens/", such as "ours/poly3/1" or "peer/1".
std::map<std::string, double>& best() {
    static std::map<std::string, double> s;
    return s;
}

// emplace leaves an existing entry alone and returns its position, so the minimum is taken only
// from the second run on: 0.9, 0.7, 0.8 leaves 0.7.
void keep(const std::string& name, double seconds) {
    auto [at, inserted] = best().emplace(name, seconds);
    if (!inserted) at->second = std::min(at->second, seconds);
}

// The clock is monotonic, so a change of the system time during a run cannot distort the result.
template <class F>
double timed(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Written into the input JPEG for the command to read. It must describe the same shot as the
// PhotoExif filled in by lens(), or the command would correct for another lens than the in-memory
// cases.
const std::map<std::string, std::string> kExif = {
    {"Exif.Image.Make", "Canon"},
    {"Exif.Image.Model", "Canon EOS 5D Mark III"},
    {"Exif.Photo.LensModel", "EF24-105mm f/4L IS USM"},
    {"Exif.Photo.FocalLength", "24/1"},
    {"Exif.Photo.FNumber", "4/1"},
};

// The database, the profile and what the lens needs, made once.
struct Lens {
    std::optional<kv::LensDatabase> database;
    kv::LensProfile profile;
    kv::CorrectPrefs correction{};
    kv::VignettingCorrection vignetting;
    // Stays null when any step of the setup fails; benchCase tests this, and then reports the
    // reason in why.
    const lfLens* entry = nullptr;
    double crop = 1.0;
    std::string why;
};

// Runs the setup once, at the first call. benchCase makes that call before its timed loop, so
// loading the database is not part of a measured time. Each early return leaves entry null and why
// filled.
const Lens& lens() {
    static Lens made = [] {
        Lens l;
        kv::Expected<kv::LensDatabase> db = kv::LensDatabase::load("");
        if (!db) {
            l.why = db.error().message;
            return l;
        }
        // Moved into its final holder before the search, so the profile is looked up in the
        // database that is kept and not in the local result.
        l.database.emplace(std::move(*db));
        kv::PhotoExif exif;
        exif.make = "Canon";
        exif.model = "Canon EOS 5D Mark III";
        exif.lensModel = "EF24-105mm f/4L IS USM";
        exif.focalLength = 24;
        exif.fNumber = 4;
        kv::Expected<kv::LensProfile> profile =
            kv::findLensProfile(*l.database, exif, kv::LensRequest{}, kWidth, kHeight);
        if (!profile) {
            l.why = profile.error().message;
            return l;
        }
        kv::Expected<kv::LensCorrection> c = kv::lensCorrection(*profile, kWidth, kHeight);
        // runPeer gives a single lens entry to the modifier for distortion and lateral colour, so
        // a profile that takes the two from different entries could not be compared.
        if (!c || !c->geometry || !c->vignetting || profile->distortionEntry != profile->tcaEntry) {
            l.why = "the lens lacks a calibration";
            return l;
        }
        kv::setCorrectDefaults(&l.correction);
        kv::applyGeometry(c->radial, &l.correction);
        l.vignetting = c->vignettingStage;
        // distortionEntry is an index into the entries of the profile. Both this and the crop have
        // to be read before the profile is moved away below.
        l.entry = static_cast<const lfLens*>(
            profile->lens.entries[std::size_t(profile->distortionEntry)].entry);
        l.crop = profile->crop.value;
        l.profile = std::move(*profile);
        return l;
    }();
    return made;
}

// Drawn once and never freed. At 24 bits a row takes 18000 bytes and the whole picture 72,000,000.
kv::ImageRecord* photo() {
    static kv::ImageRecord image = kv::bench::makePhotoLikeImage(kWidth, kHeight);
    return &image;
}

// ---- Ours ----------------------------------------------------------------------

void runOurs(int32_t interpolator) {
    // Starts zeroed, without a pixel block; the block found here after a successful correction
    // belongs to this function, which frees it at the end.
    kv::ImageRecord destination;
    std::memset(static_cast<void*>(&destination), 0, sizeof destination);
    kv::setImageDefaults(&destination);
    kv::TransformRequest request{};
    request.source = photo();
    request.destination = &destination;
    request.tool = 1;
    request.interpolator = interpolator;
    request.gamma = 1.0;
    // Silences messages during the measured call; the former stream is put back before the result
    // is checked.
    std::FILE* previous = kv::setDiagnosticStream(nullptr);
    kv::correct(&request, &lens().correction, kv::LensStages{&lens().vignetting});
    kv::setDiagnosticStream(previous);
    // A run that failed early would be short and would win as the best time, so the program stops
    // instead.
    if (request.success != 1) std::abort();
    benchmark::DoNotOptimize(*destination.data);
    kv::freeHandle(destination.data);
}

// ---- The peer ------------------------------------------------------------------

// The modifier's corrections of an 8-bit RGB image in place of its pixels:
// vignetting, then every pixel's red, green and blue source points, then one
// remap per colour plane.
void runPeer(cv::Mat& image, bool bgr) {
    // The row loop finishes vignetting for the whole image before any plane is resampled, because
    // a remapped pixel may draw on rows of another band.
    const Lens& l = lens();
    const int w = image.cols, h = image.rows;
    lfModifier light(l.entry, float(l.crop), w, h);
    // The numbers are focal length 24, aperture 4, subject distance 1000 and scale 1. Passing the
    // lens's own type as target keeps the projection, and false asks for correction, not
    // simulation, of the lens error.
    light.Initialize(l.entry, LF_PF_U8, 24, 4, 1000, 1.0f, l.entry->Type, LF_MODIFY_VIGNETTING,
                     false);
    lfModifier geometry(l.entry, float(l.crop), w, h);
    geometry.Initialize(l.entry, LF_PF_U8, 24, 4, 1000, 1.0f, l.entry->Type,
                        LF_MODIFY_DISTORTION | LF_MODIFY_TCA, false);
    cv::Mat maps[3][2];
    // Allocated before the threads start, so that the bands only fill in their own rows.
    for (auto& m : maps)
        for (cv::Mat& xy : m) xy.create(h, w, CV_32F);
    cv::parallel_for_(cv::Range(0, h), [&](const cv::Range& rows) {
        // One row of source points per band, six floats a pixel: x and y for red, then green, then
        // blue.
        std::vector<float> coords(std::size_t(w) * 6);
        for (int y = rows.start; y < rows.end; ++y) {
            // The modifier needs the channel order to step through the pixels; y places the single
            // row within the full frame.
            light.ApplyColorModification(
                image.ptr(y), 0.0f, float(y), w, 1,
                bgr ? LF_CR_3(BLUE, GREEN, RED) : LF_CR_3(RED, GREEN, BLUE), int(image.step));
            geometry.ApplySubpixelGeometryDistortion(0.0f, float(y), w, 1, coords.data());
            for (int c = 0; c < 3; ++c) {
                // Coordinates come in red, green, blue order, but plane 0 of a BGR image is blue:
                // red, c = 0, then goes to the maps of plane 2.
                const int plane = bgr ? 2 - c : c;
                float* mx = maps[plane][0].ptr<float>(y);
                float* my = maps[plane][1].ptr<float>(y);
                for (int x = 0; x < w; ++x) {
                    // For x = 10 and green, c = 1, the pair lies at 62 and 63.
                    mx[x] = coords[std::size_t(x) * 6 + 2 * c];
                    my[x] = coords[std::size_t(x) * 6 + 2 * c + 1];
                }
            }
        }
    });
    cv::Mat planes[3], out[3];
    cv::split(image, planes);
    // Each plane has its own maps, which is what brings the colours together. The results go to
    // separate planes because remap cannot work in place; points outside the picture read as 0.
    for (int c = 0; c < 3; ++c)
        cv::remap(planes[c], out[c], maps[c][0], maps[c][1], cv::INTER_CUBIC, cv::BORDER_CONSTANT);
    cv::merge(out, 3, image);
}

cv::Mat photoMat() {
    // The Mat constructor only wraps the shared block. The clone gives runPeer pixels of its own,
    // since it overwrites them and later cases need the picture unchanged.
    const kv::ImageRecord* p = photo();
    return cv::Mat(p->height, p->width, CV_8UC3, *p->data, std::size_t(p->bytesPerLine)).clone();
}

// ---- Files -----------------------------------------------------------------------

// The JPEG files of the runs, in a temporary folder removed at exit.
struct Files {
    // An empty folder means that none was created, and the destructor then does nothing. rmdir
    // removes only an empty directory, so a new file in the folder must also join the destructor's
    // list.
    std::string folder, in, out, peerOut;
    bool made = false;
    ~Files() {
        if (folder.empty()) return;
        for (const std::string* p : {&in, &out, &peerOut}) std::remove(p->c_str());
        rmdir(folder.c_str());
    }
};

// The initialiser of tried runs once, so a failed setup is not attempted again; its outcome is in
// made, not in tried.
Files& files() {
    static Files f;
    static const bool tried = [] {
        // mkdtemp replaces the X characters in place, hence a writable array and not a string
        // literal.
        char pattern[] = "/tmp/kv-bench-lens-XXXXXX";
        if (!mkdtemp(pattern)) return true;
        f.folder = pattern;
        f.in = f.folder + "/in.jpg";
        f.out = f.folder + "/out.jpg";
        f.peerOut = f.folder + "/peer.jpg";
        Exiv2::ExifData data;
        for (const auto& [key, value] : kExif) data[key] = value;
        Exiv2::Blob blob;
        // The null pointer and zero size mean there is no earlier Exif block to update, so the
        // blob is built from data alone.
        Exiv2::ExifParser::encode(blob, nullptr, 0, Exiv2::littleEndian, data);
        kv::cli::FileMetadata meta;
        meta.exif.assign(blob.begin(), blob.end());
        f.made = kv::cli::writeImage(f.in.c_str(), photo(), &meta) == 0;
        return true;
    }();
    (void)tried;
    return f;
}

void runCli(int32_t threads) {
    // Has to outlive argv, which holds only a pointer to its characters.
    const std::string count = std::to_string(threads);
    const char* argv[] = {"kvfilters", "correct",          "-q",
                          "--threads", count.c_str(),      "--lens",
                          "auto",      files().in.c_str(), files().out.c_str()};
    // The command's note on stderr would clutter the report.
    std::fflush(stderr);
    // Descriptor 2 itself is redirected, so all writes to stderr in the process are caught. The
    // flush above sends earlier text to the real stderr; the one after the command sends its text
    // to the sink before the descriptor is restored.
    const int saved = dup(2);
    std::FILE* sink = std::fopen("/dev/null", "w");
    if (sink) dup2(fileno(sink), 2);
    const int code = kv::cli::runCli(int(std::size(argv)), argv);
    std::fflush(stderr);
    if (saved >= 0) {
        dup2(saved, 2);
        close(saved);
    }
    if (sink) std::fclose(sink);
    // Checked only once stderr is back, so that the message of an abort can be seen.
    if (code != 0) std::abort();
}

// ---- Cases ---------------------------------------------------------------------

void benchCase(benchmark::State& state, const std::string& name, std::function<void()> run,
               int32_t threads) {
    if (!lens().entry) {
        state.SkipWithError(("no lens: " + lens().why).c_str());
        return;
    }
    // Ours and the peer draw on different thread pools, so both are set, and both are reset after
    // the loop to keep the limit from reaching the next case.
    kv::setThreadCount(threads);
    cv::setNumThreads(threads);
    for (auto _ : state) {
        const double seconds = timed(run);
        keep(name, seconds);
        state.SetIterationTime(seconds);
    }
    // Taken from the best run, not the mean: 24 Mpixel in 0.5 s gives 48.
    state.counters["Mpix/s"] = benchmark::Counter(double(kWidth) * kHeight / 1e6 / best()[name]);
    kv::setThreadCount(0);
    cv::setNumThreads(-1);
}

void printTable(benchmark::State& state) {
    // The library expects the state to be iterated; the printing needs no timing and follows the
    // empty loop.
    for (auto _ : state) {
    }
    const int32_t all = allThreads();
    std::printf(
        "\n| correct --lens auto, 6000 x 4000 8-bit RGB | threads | ours ms | peer ms | ours / "
        "peer |\n");
    std::printf("|---|---|---|---|---|\n");
    for (int32_t threads : {1, all}) {
        const std::string t = std::to_string(threads);
        const std::string peer = "peer/" + t;
        for (const char* ours : {"poly3", "spline36"}) {
            const std::string key = std::string("ours/") + ours + "/" + t;
            // Cases left out by a filter have no time. count is asked first because the [] of a
            // map would insert a zero and spoil the ratio.
            if (!best().count(key) || !best().count(peer)) continue;
            // The ratio is ours over the peer: 150 ms against 300 ms prints 0.50.
            std::printf("| in memory, %s vs INTER_CUBIC | %d | %.0f | %.0f | %.2f |\n", ours,
                        threads, 1e3 * best()[key], 1e3 * best()[peer], best()[key] / best()[peer]);
        }
        const std::string cli = "cli/" + t, peerFiles = "peer-files/" + t;
        if (best().count(cli) && best().count(peerFiles))
            std::printf("| JPEG to JPEG, spline36 vs INTER_CUBIC | %d | %.0f | %.0f | %.2f |\n",
                        threads, 1e3 * best()[cli], 1e3 * best()[peerFiles],
                        best()[cli] / best()[peerFiles]);
    }
}

// With one thread in the pool, both passes of the loop register the same names and share their
// entries in best().
int registerAll() {
    const int32_t all = allThreads();
    for (int32_t threads : {1, all}) {
        const std::string t = std::to_string(threads);
        for (auto [name, interpolator] :
             {std::pair{"poly3", kPoly3}, std::pair{"spline36", kSpline36}}) {
            const std::string key = std::string("ours/") + name + "/" + t;
            // The lambda runs long after this loop has ended, so the interpolator is captured by
            // value. The three iterations are the runs from which the best is kept.
            benchmark::RegisterBenchmark(("lens/" + key).c_str(), benchCase, key,
                                         [interpolator] { runOurs(interpolator); }, threads)
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime()
                ->Iterations(3);
        }
        benchmark::RegisterBenchmark(("lens/peer/" + t).c_str(), benchCase, "peer/" + t,
                                     [] {
                                         cv::Mat image = photoMat();
                                         runPeer(image, false);
                                         benchmark::DoNotOptimize(image.data);
                                     },
                                     threads)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(3);
        benchmark::RegisterBenchmark(("lens/cli/" + t).c_str(), benchCase, "cli/" + t,
                                     [threads] {
                                         if (files().made) runCli(threads);
                                     },
                                     threads)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(3);
        benchmark::RegisterBenchmark(("lens/peer-files/" + t).c_str(), benchCase, "peer-files/" + t,
                                     [] {
                                         if (!files().made) return;
                                         cv::Mat image = cv::imread(files().in, cv::IMREAD_COLOR);
                                         // imread delivers the channels as blue, green, red, hence
                                         // true here and false for the picture in memory.
                                         runPeer(image, true);
                                         cv::imwrite(files().peerOut, image);
                                     },
                                     threads)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(3);
    }
    // Comes last because benchmarks run in the order of registration by default, and the table
    // needs the times of the others.
    benchmark::RegisterBenchmark("lens/table", printTable)->Iterations(1);
    return 0;
}

// Exists for its initialiser, which registers the cases during static initialisation, before main
// looks for them.
const int registered = registerAll();

}  // namespace

#endif
