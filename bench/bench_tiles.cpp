// Web tiles end to end: "kvfilters tiles" (cube projection and every level
// from the full panorama through the anti-aliased engine, JPEG tiles, the
// page) beside libvips' "vips dzsave" making a flat DeepZoom pyramid of the
// same panorama, both as child processes reading the same uncompressed TIFF
// and writing their tiles to disk; wall time and peak memory (the child's
// largest resident set), on one thread and on all. Counters: seconds, MiB.
//
// The panoramas are 8000 x 4000 and, with KV_BENCH_GIGA=1 (2.4 GB of pixels,
// minutes), 40000 x 20000: the built-in sample enlarged by vips.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_peer.h"

namespace kv::bench {
namespace {

namespace fs = std::filesystem;

const std::string& workFolder() {
    static const std::string dir = [] {
        std::string d = (fs::temp_directory_path() / "kvfilters-bench-tiles").string();
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

std::string kvfiltersProgram() {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    return (self.parent_path() / "kvfilters").string();
}

// Runs args, waiting for it; wall seconds and the child's peak resident set
// (MiB), or -1 seconds when it failed.
double runMeasured(const std::vector<std::string>& args, double* peakMiB,
                   const std::vector<std::string>& environment = {}) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy;
    for (char** e = environ; *e; ++e) envCopy.push_back(*e);
    for (const std::string& e : environment) envCopy.push_back(e);
    std::vector<char*> envp;
    for (std::string& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const bool started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!started) return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    *peakMiB = usage.ru_maxrss / 1024.0;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count();
}

// An uncompressed TIFF of the sample at width (made once): vips enlarges the
// sample where it is larger than the sample command makes quickly.
std::string panoramaOf(int32_t width) {
    const std::string path = workFolder() + "/pano-" + std::to_string(width) + ".tif";
    if (fs::exists(path)) return path;
    const std::string vips = findOnPath("vips");
    const std::string sample = workFolder() + "/sample.tif";
    if (timeProcess({kvfiltersProgram(), "sample", sample, "-w", "8000", "-q"}) < 0 || vips.empty())
        return {};
    if (width == 8000) {
        if (timeProcess({vips, "copy", sample, path + "[compression=none]"}) < 0) return {};
    } else if (timeProcess({vips, "resize", sample, path + "[compression=none,bigtiff]",
                            std::to_string(width / 8000.0)}) < 0) {
        return {};
    }
    return path;
}

void report(benchmark::State& state, double seconds, double peak) {
    if (seconds < 0) {
        state.SkipWithError("the run failed");
        return;
    }
    state.SetIterationTime(seconds);
    state.counters["seconds"] = seconds;
    state.counters["peak_MiB"] = peak;
}

// args: width, threads (0: all), viewer (0 pannellum, 1 deepzoom)
void ourTiles(benchmark::State& state) {
    const int32_t width = int32_t(state.range(0));
    const std::string pano = panoramaOf(width);
    if (pano.empty()) return state.SkipWithError("no panorama (vips is needed to make it)");
    const char* viewer = state.range(2) == 0 ? "pannellum" : "deepzoom";
    for (auto _ : state) {
        const std::string out = workFolder() + "/ours";
        fs::remove_all(out);
        std::vector<std::string> args{kvfiltersProgram(), "tiles", pano, out, "--viewer", viewer, "-q"};
        if (state.range(1) > 0) args.insert(args.end(), {"--threads", std::to_string(state.range(1))});
        double peak = 0;
        report(state, runMeasured(args, &peak), peak);
    }
}

void dzsave(benchmark::State& state) {
    const std::string vips = findOnPath("vips");
    if (vips.empty()) return state.SkipWithError("vips is not installed");
    const std::string pano = panoramaOf(int32_t(state.range(0)));
    if (pano.empty()) return state.SkipWithError("no panorama");
    for (auto _ : state) {
        const std::string out = workFolder() + "/dz";
        fs::remove_all(out + "_files");
        fs::remove(out + ".dzi");
        std::vector<std::string> env;
        if (state.range(1) > 0) env.push_back("VIPS_CONCURRENCY=" + std::to_string(state.range(1)));
        double peak = 0;
        report(state, runMeasured({vips, "dzsave", pano, out, "--suffix", ".jpg[Q=85]"}, &peak, env),
               peak);
    }
}

void sizes(benchmark::internal::Benchmark* b, int viewers) {
    std::vector<int64_t> widths{8000};
    if (const char* giga = std::getenv("KV_BENCH_GIGA"); giga && *giga == '1') widths.push_back(40000);
    for (int64_t w : widths)
        for (int64_t threads : {1, 0})
            for (int64_t v = 0; v < viewers; ++v) b->Args({w, threads, v});
    b->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
}

BENCHMARK(ourTiles)->Name("tiles/kvfilters")->Apply([](auto* b) { sizes(b, 2); });
BENCHMARK(dzsave)->Name("tiles/vips_dzsave")->Apply([](auto* b) { sizes(b, 1); });

}  // namespace
}  // namespace kv::bench
