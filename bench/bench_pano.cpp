// The whole "kvfilters pano" beside OpenCV's stitcher (cv2.Stitcher, run by
// /usr/bin/python3 from bench/pano_opencv.py) on the view sets of the tests
// (tests/support/view_sets.h: rings round the sphere, a grid, a barrel lens,
// fisheyes, two rows), as the tests make them and at three times their size,
// on one thread and on all: time, images joined and, against the truth the
// sets are made from, the largest error of the rotations between views and
// of the fields of view. OpenCV's own fit is read back through its C++
// Stitcher (the same library; libopencv-stitching, where found). Then the
// detectors on offer (SIFT, ORB, AKAZE) through the point finder on the same
// sets: points found, images joined, inliers and time. With
// KV_BENCH_LARGE=1 also 200 views of 6 Mpx (ours only: the peer stops far
// short of that many). The sets are written once into
// $TMPDIR/kvfilters-bench-pano.
//
//   build/kvfilters_bench --benchmark_filter=pano/
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_peer.h"
#include "features/pano_truth.h"
#include "kvfilters/core/image_records.h"
#include "kvfilters/core/threads.h"
#include "kvfilters/features/point_finder.h"
#include "kvfilters/io/image_io.h"
#include "support/view_sets.h"

#ifdef KV_HAVE_OPENCV_STITCHING
#include <opencv2/stitching.hpp>
#endif

namespace kv::bench {
namespace {

using test::View;
using test::ViewSet;

// An empty TMPDIR counts as unset; otherwise the folder would land in the root directory.
std::string dataFolder() {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/kvfilters-bench-pano";
}

// Lifts any limit on the thread count and returns what results. registerAll and printTables both
// call it, and they must get the same number because it is part of the keys of the results.
int32_t allThreads() {
    setThreadCount(0);
    return threadCount();
}

// A set and where its files are.
struct WrittenSet {
    std::string name;  // "rings", "rings-x3", "large"
    ViewSet set;
    std::vector<std::string> paths;
    std::vector<std::string> extra;  // options of ours (the fisheyes' lens type)
};

// The sets (scale 1 and 3), their files written when first run.
std::vector<WrittenSet>& writtenSets() {
    // Built once and not resized afterwards: the registered benchmarks keep pointers to its
    // elements until they run. Only the descriptions are made here; ensureWritten makes the files.
    static std::vector<WrittenSet> sets = [] {
        std::vector<WrittenSet> out;
        for (double scale : {1.0, 3.0}) {
            for (ViewSet& set : test::viewSets(scale)) {
                WrittenSet w;
                w.name = std::string(set.name) + (scale == 1.0 ? "" : "-x3");
                const std::string folder = dataFolder() + "/" + w.name;
                for (std::size_t k = 0; k < set.views.size(); ++k)
                    w.paths.push_back(folder + "/" + set.name + "-" + std::to_string(k) + ".jpg");
                // The first view decides for the whole set, so a set is expected not to mix
                // fisheyes with other lenses.
                if (set.views[0].fisheye()) w.extra = {"--lens-type", "fisheye"};
                // The move comes last because the name, paths and options above are still read
                // from set.
                w.set = std::move(set);
                out.push_back(std::move(w));
            }
        }
        return out;
    }();
    return sets;
}

bool writeLarge(const WrittenSet& w);

// Writes a set's views unless they are there; false when they cannot be.
bool ensureWritten(const WrittenSet& set) {
    // Only the last file is looked for. writeLarge goes through its views in order, so there the
    // last one implies the others. After a change to the sets the folder must be deleted, or the
    // old pictures are measured against the new truth.
    if (std::filesystem::exists(set.paths.back())) return true;
    if (set.name == "large") return writeLarge(set);
    if (!test::havePhotos()) return false;
    const std::string folder = std::filesystem::path(set.paths.back()).parent_path();
    std::filesystem::create_directories(folder);
    return !test::writeSet(test::photoSphere(4096), set.set, folder).empty();
}

// 200 views of 3000 x 2000 (pano with --scale 0.25) rendered by "kvfilters extract" from a photo
// sphere of 8192 x 4096 (rings every 14 degrees of latitude, views 50 degrees
// across and about 40 % overlapping): extract writes their 35 mm focal length.
WrittenSet largeSet() {
    // Describes the set without writing anything. The name also matters to ensureWritten, which
    // picks writeLarge by it.
    WrittenSet w;
    w.name = "large";
    // The panorama at a quarter of the views' resolution: the buffer chain
    // that stitches (until the blender lands) writes the whole panorama for
    // every image.
    w.extra = {"--scale", "0.25"};
    // The jitter has to repeat from run to run, since pictures written earlier are reused while
    // the true cameras are computed anew each time.
    test::Random jitter(11);
    for (int ring = -5; ring <= 5 && w.set.views.size() < 200; ++ring) {
        const double pitch = ring * 14.0;
        // The number of views shrinks with the cosine of the latitude to keep their spacing at
        // about 14 degrees: 26 at the horizon, 9 at 70 degrees. From -70 upwards the rings reach
        // 197 views after the one at 56, so the limit of 200 leaves 3 for the last ring.
        const int count = std::max(4, int(std::lround(std::cos(pitch * test::kDeg) * 360 / 14)));
        // Each ring is turned by 7 degrees against the one before, so views do not stack up at the
        // same yaw. The braces fix the order of evaluation, so the pitch draws its random number
        // before the roll on any compiler.
        for (int k = 0; k < count && w.set.views.size() < 200; ++k)
            w.set.views.push_back(
                View{test::Camera{k * 360.0 / count + ring * 7.0, pitch + jitter.uniform(-1, 1),
                                  jitter.uniform(-2, 2), 50, 0, 0, 0, 3000, 2000}});
    }
    for (std::size_t k = 0; k < w.set.views.size(); ++k)
        w.paths.push_back(dataFolder() + "/large/view-" + std::to_string(k) + ".jpg");
    return w;
}

// The large set's views, rendered by extract from the sphere unless there.
bool writeLarge(const WrittenSet& w) {
    if (!test::havePhotos()) return false;
    const std::string folder = dataFolder() + "/large";
    std::filesystem::create_directories(folder);
    const std::string sphere = folder + "/sphere.psd";
    // The sphere is kept between runs, and below each view that exists is skipped, so a run that
    // stopped part way goes on from there.
    if (!std::filesystem::exists(sphere)) {
        Expected<OwnedRecord> record = recordFromImage(test::photoSphere(8192));
        if (!record || cli::writeImage(sphere.c_str(), &record->record) != 0) return false;
    }
    for (std::size_t k = 0; k < w.set.views.size(); ++k) {
        // std::get would throw for another kind of camera; largeSet stores only this one.
        const test::Camera& c = std::get<test::Camera>(w.set.views[k].camera);
        if (std::filesystem::exists(w.paths[k])) continue;
        // Only the sign of the result is used here, the time is dropped. The angles go through
        // std::to_string with six decimals, so the rendered view differs from the stored truth by
        // less than a millionth of a degree.
        if (timeProcess({KV_CLI_PATH, "extract", "-q", "--hfov", "50", "--size", "3000x2000",
                         "--yaw", std::to_string(c.yaw), "--pitch", std::to_string(c.pitch),
                         "--roll", std::to_string(c.roll), sphere, w.paths[k]}) < 0)
            return false;
    }
    return true;
}

// Runs args, stdout to *out (when not null); the wall time in seconds, or -1
// when it could not run or failed.
double runCaptured(const std::vector<std::string>& args, std::string* out) {
    // The process id keeps two benchmark runs at the same time from sharing a capture file. The
    // folder must exist by now, which both callers ensure through ensureWritten.
    const std::string capture = dataFolder() + "/stdout-" + std::to_string(getpid());
    const double seconds = timeProcess(args, {}, nullptr, capture.c_str());
    if (out) {
        // Cleared first, so that a capture file that cannot be opened gives an empty string and
        // not the text of an earlier run.
        out->clear();
        if (std::FILE* f = std::fopen(capture.c_str(), "rb")) {
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
                out->append(buffer, n);
            std::fclose(f);
        }
    }
    std::remove(capture.c_str());
    return seconds;
}

// What one run gave.
struct Outcome {
    // Negative values mean not measured. The table prints a negative time as "failed" and the
    // negative errors as they are.
    double seconds = -1.0;
    int joined = 0;
    double rotation = -1.0;  // largest error of a rotation between two joined views, degrees
    double hfov = -1.0;      // largest error of a field of view, per cent
};
// Filled by the benchmarks and read by printTables, which therefore has to run after them. A run
// that fails before its end leaves no entry.
std::map<std::string, Outcome> outcomes;

// For example "ours/rings-x3/1". printTables builds the same keys to find the results and relies
// on the prefix "ours/large/" for the large set.
std::string key(const std::string& who, const std::string& set, int32_t threads) {
    return who + "/" + set + "/" + std::to_string(threads);
}

// joined, found and hfovs run in parallel: entry k belongs to view joined[k] of the set. Views
// left out of the panorama do not count towards the errors, so a small error is only worth
// something together with the number joined.
void errorsOf(const ViewSet& set, const std::vector<int>& joined,
              const std::vector<features::Mat3>& found, const std::vector<double>& hfovs,
              Outcome* o) {
    std::vector<features::Mat3> truth;
    double worstFov = 0.0;
    for (std::size_t k = 0; k < joined.size(); ++k) {
        const View& v = set.views[std::size_t(joined[k])];
        truth.push_back(test::truePose(v));
        // Relative to the true field of view: 51 degrees found for a true 50 is an error of 2 per
        // cent.
        worstFov = std::max(worstFov, 100.0 * std::abs(hfovs[k] - v.hfov()) / v.hfov());
    }
    o->joined = int(joined.size());
    // Rotations between pairs of views are compared, not the poses themselves, because each
    // program is free to choose the orientation of its panorama.
    o->rotation = test::relativeRotationError(truth, found);
    o->hfov = worstFov;
}

// Times the whole program as a child process, then reads the fit back from the script it saved.
// The reading back is not timed.
void BM_Ours(benchmark::State& state, const WrittenSet* set, int32_t threads) {
    const std::string out = dataFolder() + "/ours.jpg", script = dataFolder() + "/ours.txt";
    std::vector<std::string> args = {
        KV_CLI_PATH, "pano", "-q", "--threads", std::to_string(threads), "--script", script};
    // The extra options must precede the output name, which in turn comes before the inputs.
    args.insert(args.end(), set->extra.begin(), set->extra.end());
    args.push_back(out);
    args.insert(args.end(), set->paths.begin(), set->paths.end());
    if (!ensureWritten(*set)) {
        state.SkipWithError("the view set cannot be written (no photographs?)");
        return;
    }
    Outcome o;
    for (auto _ : state) {
        o.seconds = runCaptured(args, nullptr);
        // A failed run gives -1, which is no valid iteration time; the floor keeps the library
        // supplied with a positive one until the failure is reported after the loop.
        state.SetIterationTime(std::max(o.seconds, 1e-6));
    }
    if (o.seconds < 0) {
        state.SkipWithError("pano failed");
        return;
    }
    const test::FittedScript fitted = test::readFitted(script);
    std::vector<int> joined;
    std::vector<features::Mat3> found;
    std::vector<double> hfovs;
    for (std::size_t k = 0; k < set->paths.size(); ++k) {
        // Images are recognised by the path they were passed under. One that is not in the script
        // was not joined and is skipped.
        const auto it = fitted.images.find(set->paths[k]);
        if (it == fitted.images.end()) continue;
        joined.push_back(int(k));
        found.push_back(test::fittedPose(it->second));
        hfovs.push_back(it->second.hfov);
    }
    errorsOf(set->set, joined, found, hfovs, &o);
    state.counters["joined"] = o.joined;
    state.counters["rotation_deg"] = o.rotation;
    outcomes[key("ours", set->name, threads)] = o;
}

// OpenCV's fit read back: which images it kept and their cameras.
void readBackOpenCV(const WrittenSet& set, Outcome* o) {
#ifdef KV_HAVE_OPENCV_STITCHING
    // Stitches the set a second time, only to get at the cameras; the time in the table comes from
    // the Python run. Without the stitching library the errors stay at -1 and the number joined at
    // 0.
    std::vector<cv::Mat> images;
    for (const std::string& p : set.paths) {
        cli::LoadedImage loaded;
        if (cli::readImage(p.c_str(), &loaded) != 0) return;
        Expected<Image> image = imageFromRecord(loaded.record);
        cv::Mat bgr(image->height(), image->width(), CV_8UC3);
        // OpenCV expects blue first, so the channels are reversed: c = 0 takes channel 2, c = 2
        // takes channel 0.
        for (int y = 0; y < image->height(); ++y)
            for (int x = 0; x < image->width(); ++x)
                for (int c = 0; c < 3; ++c)
                    bgr.ptr<uint8_t>(y)[x * 3 + c] = image->row(y)[x * 3 + (2 - c)];
        images.push_back(bgr);
    }
    cv::Ptr<cv::Stitcher> stitcher = cv::Stitcher::create(cv::Stitcher::PANORAMA);
    cv::Mat pano;
    // Rotation and field of view keep their -1 when the stitcher gives up.
    if (stitcher->stitch(images, pano) != cv::Stitcher::OK) {
        o->joined = 0;
        return;
    }
    // The indices of the images kept, in the order of the cameras: cameras[k] belongs to view
    // joined[k].
    const std::vector<int> joined = stitcher->component();
    const std::vector<cv::detail::CameraParams> cameras = stitcher->cameras();
    std::vector<features::Mat3> found;
    std::vector<double> hfovs;
    for (std::size_t k = 0; k < joined.size() && k < cameras.size(); ++k) {
        const cv::detail::CameraParams& c = cameras[k];
        cv::Mat r;
        // at<double> below needs elements of exactly that type, whatever type the stitcher stored.
        c.R.convertTo(r, CV_64F);
        features::Mat3 m;
        // Copied row by row: i = 5 is row 1, column 2.
        for (int i = 0; i < 9; ++i) m[std::size_t(i)] = r.at<double>(i / 3, i % 3);
        found.push_back(m);
        // The focal length is taken in pixels of the reduced image the stitcher worked on, so the
        // width is reduced alike. A view 1200 wide at a scale of 0.5 with a focal length of 643.4
        // gives 2 * atan(600 / 1286.8), about 50 degrees.
        const double width = set.set.views[std::size_t(joined[k])].width() * stitcher->workScale();
        hfovs.push_back(2.0 * std::atan(width / (2.0 * c.focal)) / test::kDeg);
    }
    errorsOf(set.set, joined, found, hfovs, o);
#else
    (void)set;
    (void)o;
#endif
}

// The time is the one the script prints, not the wall time of the process that runuptured
// measures; that result only tells whether the script ran.
void BM_OpenCV(benchmark::State& state, const WrittenSet* set, int32_t threads) {
    const std::string python = "/usr/bin/python3";
    const std::string script = std::string(KV_BENCH_DIR) + "/pano_opencv.py";
    std::vector<std::string> args = {python, script, std::to_string(threads),
                                     dataFolder() + "/opencv.jpg"};
    args.insert(args.end(), set->paths.begin(), set->paths.end());
    if (!ensureWritten(*set)) {
        state.SkipWithError("the view set cannot be written (no photographs?)");
        return;
    }
    Outcome o;
    int status = -1;
    for (auto _ : state) {
        std::string printed;
        // Both numbers, seconds and status, must be read; anything else counts as Python or cv2
        // not working. A stitch that fails but still prints its status is not an error here and
        // gets its row in the table.
        if (runCaptured(args, &printed) < 0 ||
            std::sscanf(printed.c_str(), "%lf %d", &o.seconds, &status) != 2) {
            state.SkipWithError("python3 with cv2 did not run");
            return;
        }
        state.SetIterationTime(o.seconds);
    }
    readBackOpenCV(*set, &o);
    // The timed run decides: if it failed, the images joined by the second stitch in
    // readBackOpenCV are not credited.
    if (status != 0) o.joined = 0;
    state.counters["joined"] = o.joined;
    state.counters["status"] = status;
    outcomes[key("opencv", set->name, threads)] = o;
}

struct DetectorOutcome {
    double seconds = 0.0;
    double points = 0.0;  // per image
    int joined = 0;
    int inliers = 0;
};
std::map<std::string, DetectorOutcome> detectorOutcomes;

// Runs the point finder inside this process, without stitching. Reading and decoding done through
// load falls within the time, since findPoints gets the loader and not the pictures.
void BM_Detector(benchmark::State& state, const WrittenSet* set, features::Detector detector) {
    std::vector<features::Lens> lenses;
    // Same order as set->paths, so that index k means the same view for the lens and for load.
    for (const View& v : set->set.views)
        lenses.push_back({v.width(), v.height(), v.fisheye() ? 3 : 0, v.hfov()});
    const std::vector<std::string>& paths = set->paths;
    auto load = [&paths](int32_t k) -> Expected<Image> {
        cli::LoadedImage loaded;
        if (cli::readImage(paths[std::size_t(k)].c_str(), &loaded) != 0)
            return failure("unreadable");
        return imageFromRecord(loaded.record);
    };
    if (!ensureWritten(*set)) {
        state.SkipWithError("the view set cannot be written (no photographs?)");
        return;
    }
    features::FinderOptions options;
    options.detect.detector = detector;
    DetectorOutcome d;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Expected<features::FoundPoints> found = features::findPoints(lenses, load, options);
        d.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(d.seconds);
        if (!found) {
            state.SkipWithError(found.error().message.c_str());
            return;
        }
        // The sums start again in each iteration, so the counters describe the last one only.
        d.points = 0;
        for (int32_t n : found->features) d.points += n;
        d.points /= double(found->features.size());
        d.joined = 0;
        // Adds 1 for each image in component 0, the group counted as joined: components 0, 0, 1, 0
        // give 3.
        for (int32_t c : found->component) d.joined += c == 0;
        d.inliers = 0;
        for (const features::PairLink& link : found->links) d.inliers += link.inliers;
    }
    state.counters["joined"] = d.joined;
    state.counters["inliers"] = d.inliers;
    // printTables looks for "sift", "orb" and "akaze", so detectorName has to return exactly these
    // for the results to be found.
    detectorOutcomes[std::string(features::detectorName(detector)) + "/" + set->name] = d;
}

// The format "failed" has no conversion; printf evaluates the surplus argument and ignores it.
std::string seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, s < 0 ? "failed" : "%.2f s", s);
    return text;
}

void printTables(benchmark::State& state) {
    // The benchmark library expects the state to be iterated, even though there is nothing to
    // time.
    for (auto _ : state) {
    }
    const int32_t all = allThreads();
    std::printf(
        "\nkvfilters pano against cv2.Stitcher (time: theirs / ours, above 1 we are "
        "faster; joined: images in the panorama; rotation: largest error between two "
        "views, degrees; hfov: largest error, %%)\n\n");
    std::printf(
        "| set | views | threads | ratio | ours | OpenCV | joined ours | joined OpenCV | "
        "rotation ours | rotation OpenCV | hfov ours | hfov OpenCV |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const WrittenSet& set : writtenSets())
        for (int32_t threads : {1, all}) {
            const auto ours = outcomes.find(key("ours", set.name, threads));
            const auto theirs = outcomes.find(key("opencv", set.name, threads));
            // No row without a result of ours, so sets excluded by the filter do not appear. A
            // missing OpenCV result still gives a row, filled from the defaults of Outcome.
            if (ours == outcomes.end()) continue;
            const Outcome none;
            const Outcome& o = ours->second;
            const Outcome& t = theirs != outcomes.end() ? theirs->second : none;
            // The ratio is cut to five characters: 12 s against 4 s gives "3.000". The temporary
            // strings behind the c_str() calls live until printf has returned.
            std::printf("| %s | %zu | %d | %s | %s | %s | %d | %d | %.3f | %.3f | %.2f | %.2f |\n",
                        set.name.c_str(), set.paths.size(), threads,
                        o.seconds > 0 && t.seconds > 0
                            ? (std::to_string(t.seconds / o.seconds).substr(0, 5)).c_str()
                            : "-",
                        seconds(o.seconds).c_str(), seconds(t.seconds).c_str(), o.joined, t.joined,
                        o.rotation, t.rotation, o.hfov, t.hfov);
        }
    // The large set is not in writtenSets, so its results are found by the prefix of their key.
    // The 11 characters cut off are "ours/large/", leaving the number of threads.
    for (const auto& [name, o] : outcomes)
        if (name.rfind("ours/large/", 0) == 0)
            std::printf(
                "\n200 views of 6 Mpx on %s threads: %s, %d joined, rotation error %.3f "
                "degrees\n",
                name.substr(11).c_str(), seconds(o.seconds).c_str(), o.joined, o.rotation);
    std::printf(
        "\nDetectors through the point finder (all threads): points per image, images "
        "joined, inliers of the joined pairs, time\n\n");
    std::printf("| set | sift | orb | akaze |\n|---|---|---|---|\n");
    for (const WrittenSet& set : writtenSets()) {
        std::printf("| %s |", set.name.c_str());
        for (const char* d : {"sift", "orb", "akaze"}) {
            const auto it = detectorOutcomes.find(std::string(d) + "/" + set.name);
            // Also the case for the sets at three times the size, for which registerAll adds no
            // detector runs.
            if (it == detectorOutcomes.end()) {
                std::printf(" - |");
                continue;
            }
            std::printf(" %.0f pts, %d/%zu joined, %d inliers, %.2f s |", it->second.points,
                        it->second.joined, set.paths.size(), it->second.inliers,
                        it->second.seconds);
        }
        std::printf("\n");
    }
}

// Registers one iteration per case, since a case is a whole run of a program or of the point
// finder. The time is supplied by the benchmark functions, because the work of the child processes
// would not show in this process's CPU time.
int registerAll() {
    const int32_t all = allThreads();
    for (const WrittenSet& set : writtenSets()) {
        for (int32_t threads : {1, all}) {
            benchmark::RegisterBenchmark(
                ("pano/ours/" + set.name + "/" + std::to_string(threads)).c_str(), BM_Ours, &set,
                threads)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(
                ("pano/opencv/" + set.name + "/" + std::to_string(threads)).c_str(), BM_OpenCV,
                &set, threads)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
        if (set.name.find("-x3") == std::string::npos)
            for (features::Detector d :
                 {features::Detector::sift, features::Detector::orb, features::Detector::akaze})
                benchmark::RegisterBenchmark(
                    ("pano/detector/" + std::string(features::detectorName(d)) + "/" + set.name)
                        .c_str(),
                    BM_Detector, &set, d)
                    ->Iterations(1)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
    }
    const char* large = std::getenv("KV_BENCH_LARGE");
    if (large && std::string(large) == "1") {
        // Static because the registered benchmark keeps its address and runs long after this
        // function has returned.
        static WrittenSet set = largeSet();
        benchmark::RegisterBenchmark(("pano/ours/large/" + std::to_string(all)).c_str(), BM_Ours,
                                     &set, all)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    // Registered last: benchmarks run in the order of registration, and the table needs the
    // results of all the others.
    benchmark::RegisterBenchmark("pano/table", printTables)->Iterations(1);
    return 0;
}

// The initialiser makes the registration happen before main, in time for the library to find the
// cases.
const int registered = registerAll();

}  // namespace
}  // namespace kv::bench
