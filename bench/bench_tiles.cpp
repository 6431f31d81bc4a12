// Web tiles end to end: "kvfilters tiles" for every viewer (the cube
// projection and every level from the full panorama through the anti-aliased
// engine, JPEG tiles, the page) beside libvips' "vips dzsave" making a flat
// DeepZoom pyramid of the same panorama, all as child processes reading the
// same uncompressed TIFF and writing their tiles to disk, in turn within each
// round; best wall time and its run's peak memory (the child's largest
// resident set), on one thread and on all. The last case prints the table:
//   build/kvfilters_bench --benchmark_filter=^tiles/
//
// The panoramas are 8000 x 4000 and, with KV_BENCH_GIGA=1 (2.4 GB of pixels,
// minutes), 40000 x 20000: the built-in sample enlarged by vips.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_peer.h"

namespace kv::bench {
namespace {

namespace fs = std::filesystem;

const std::string& workFolder() {
    static const std::string dir = benchFolder("kvfilters-bench-tiles");
    return dir;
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

// The runs of one size and thread count, in turn within each round so that
// the machine's load falls on all alike; each keeps its best time and the
// peak memory of that run.
constexpr int kRounds = 5;
const char* const kViewers[] = {"pannellum", "marzipano", "photo-sphere-viewer", "deepzoom"};

struct Best {
    double seconds = -1;
    double peakMiB = 0;
};
std::map<std::string, Best>& best() {
    static std::map<std::string, Best> b;
    return b;
}
std::string key(int64_t width, int threads, const std::string& tool) {
    return std::to_string(width) + "/" + std::to_string(threads) + "/" + tool;
}

int allThreads() {
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

void keep(const std::string& k, double seconds, double peak) {
    if (seconds < 0) return;
    Best& b = best()[k];
    if (b.seconds < 0 || seconds < b.seconds) b = {seconds, peak};
}

// args: width, threads (0: all)
void tiles(benchmark::State& state) {
    const int64_t width = state.range(0);
    const int threads = state.range(1) > 0 ? int(state.range(1)) : allThreads();
    const std::string pano = panoramaOf(int32_t(width));
    if (pano.empty()) return state.SkipWithError("no panorama (vips is needed to make it)");
    const std::string vips = findOnPath("vips");
    const int rounds = width > 8000 ? 1 : kRounds;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            for (const char* viewer : kViewers) {
                const std::string out = workFolder() + "/ours";
                fs::remove_all(out);
                double peak = 0;
                const double seconds =
                    timeProcess({kvfiltersProgram(), "tiles", pano, out, "--viewer", viewer, "-q",
                                 "--threads", std::to_string(threads)},
                                {}, &peak);
                keep(key(width, threads, viewer), seconds, peak);
            }
            if (!vips.empty()) {
                const std::string out = workFolder() + "/dz";
                fs::remove_all(out + "_files");
                fs::remove(out + ".dzi");
                double peak = 0;
                const double seconds =
                    timeProcess({vips, "dzsave", pano, out, "--suffix", ".jpg[Q=85]"},
                                {"VIPS_CONCURRENCY=" + std::to_string(threads)}, &peak);
                keep(key(width, threads, "dzsave"), seconds, peak);
            }
        }
        for (const auto& [k, b] : best())
            if (k.rfind(std::to_string(width) + "/" + std::to_string(threads) + "/", 0) == 0)
                state.counters[k.substr(k.rfind('/') + 1) + "_s"] = b.seconds;
        const auto ours = best().find(key(width, threads, "pannellum"));
        state.SetIterationTime(ours != best().end() ? ours->second.seconds : 0.0);
    }
}

void table(benchmark::State& state) {
    for (auto _ : state) {
    }
    std::printf(
        "\nTiles of the panorama (time and peak memory of the best run), and vips dzsave's "
        "time over ours (above 1: ours is faster):\n\n");
    std::printf("| panorama | threads | tool | time | peak | dzsave / ours |\n");
    std::printf("|---|---|---|---|---|---|\n");
    std::vector<int64_t> widths{8000};
    if (const char* giga = std::getenv("KV_BENCH_GIGA"); giga && *giga == '1')
        widths.push_back(40000);
    for (const int64_t width : widths)
        for (const int threads : {1, allThreads()}) {
            const auto dz = best().find(key(width, threads, "dzsave"));
            std::vector<std::string> tools(std::begin(kViewers), std::end(kViewers));
            tools.push_back("dzsave");
            for (const std::string& tool : tools) {
                const auto b = best().find(key(width, threads, tool));
                if (b == best().end()) continue;
                char ratio[32] = "-";
                if (dz != best().end() && tool != "dzsave")
                    std::snprintf(ratio, sizeof ratio, "%.2fx",
                                  dz->second.seconds / b->second.seconds);
                std::printf("| %lld x %lld | %d | %s | %.2f s | %.0f MiB | %s |\n",
                            static_cast<long long>(width), static_cast<long long>(width / 2),
                            threads, tool.c_str(), b->second.seconds, b->second.peakMiB, ratio);
            }
        }
    std::printf("\n");
    std::fflush(stdout);
}

void sizes(benchmark::internal::Benchmark* b) {
    std::vector<int64_t> widths{8000};
    if (const char* giga = std::getenv("KV_BENCH_GIGA"); giga && *giga == '1')
        widths.push_back(40000);
    for (int64_t w : widths)
        for (int64_t threads : {1, 0}) b->Args({w, threads});
    b->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
}

BENCHMARK(tiles)->Name("tiles/run")->Apply(sizes);
BENCHMARK(table)->Name("tiles/table")->Iterations(1);

}  // namespace
}  // namespace kv::bench
