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
        std::vector<std::string> args{kvfiltersProgram(), "tiles", pano, out,
                                      "--viewer",         viewer,  "-q"};
        if (state.range(1) > 0)
            args.insert(args.end(), {"--threads", std::to_string(state.range(1))});
        double peak = 0;
        const double seconds = timeProcess(args, {}, &peak);
        report(state, seconds, peak);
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
        const double seconds =
            timeProcess({vips, "dzsave", pano, out, "--suffix", ".jpg[Q=85]"}, env, &peak);
        report(state, seconds, peak);
    }
}

void sizes(benchmark::internal::Benchmark* b, int viewers) {
    std::vector<int64_t> widths{8000};
    if (const char* giga = std::getenv("KV_BENCH_GIGA"); giga && *giga == '1')
        widths.push_back(40000);
    for (int64_t w : widths)
        for (int64_t threads : {1, 0})
            for (int64_t v = 0; v < viewers; ++v) b->Args({w, threads, v});
    b->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
}

BENCHMARK(ourTiles)->Name("tiles/kvfilters")->Apply([](auto* b) { sizes(b, 2); });
BENCHMARK(dzsave)->Name("tiles/vips_dzsave")->Apply([](auto* b) { sizes(b, 1); });

}  // namespace
}  // namespace kv::bench
