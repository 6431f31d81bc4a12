// The anti-aliased Lanczos 3 reduction end to end on files: an 8000 x 4000
// photograph (Debian's wallpaper "Path", enlarged by the tool itself) to
// 1000 x 500, read from and written to JPEG, deflate TIFF (as the tool
// writes it) and uncompressed TIFF (made by vips), as
// child processes: "kvfilters correct --resize 1000x500 -i aa-lanczos3"
// beside "vips resize 0.125 --kernel lanczos3" and ImageMagick's "convert
// -filter Lanczos -resize 1000x500", on one thread and on all (--threads,
// VIPS_CONCURRENCY, MAGICK_THREAD_LIMIT). The three run in turn within each
// round, so that the machine's load falls on all of them alike; each keeps
// its best time of the rounds. The last case prints the table, peer time
// over ours (above 1: ours is faster):
//   build/kvfilters_bench --benchmark_filter=^reduce-files/
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_peer.h"

namespace kv::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 7;
const char* const kPhotograph = "/usr/share/wallpapers/Path/contents/images/2560x1600.jpg";

const std::string& workFolder() {
    static const std::string dir = benchFolder("kvfilters-bench-reduce");
    return dir;
}

// The photograph enlarged to 8000 x 4000 as "big.<extension>", made once;
// empty when it cannot be made. "raw.tif": uncompressed, by vips.
std::string sourceOf(const std::string& extension) {
    const std::string path = workFolder() + "/big." + extension;
    if (fs::exists(path)) return path;
    if (extension == "raw.tif") {
        const std::string tiff = sourceOf("tif"), vips = findOnPath("vips");
        if (tiff.empty() || vips.empty() ||
            timeProcess({vips, "copy", tiff, path + "[compression=none]"}) < 0)
            return {};
        return path;
    }
    if (!fs::exists(kPhotograph)) return {};
    if (timeProcess({kvfiltersProgram(), "correct", "--resize", "8000x4000", "-i", "spline36", "-q",
                     kPhotograph, path}) < 0)
        return {};
    return path;
}

struct Tool {
    const char* name;
    // The command reducing in to out on `threads` threads, and its environment.
    std::vector<std::string> (*command)(const std::string& in, const std::string& out, int threads);
    std::vector<std::string> (*environment)(int threads);
};

std::vector<std::string> oursCommand(const std::string& in, const std::string& out, int threads) {
    return {kvfiltersProgram(),
            "correct",
            "--resize",
            "1000x500",
            "-i",
            "aa-lanczos3",
            "--threads",
            std::to_string(threads),
            "-q",
            in,
            out};
}
std::vector<std::string> noEnvironment(int) {
    return {};
}
std::vector<std::string> vipsCommand(const std::string& in, const std::string& out, int) {
    return {findOnPath("vips"), "resize", in, out, "0.125", "--kernel", "lanczos3"};
}
std::vector<std::string> vipsEnvironment(int threads) {
    return {"VIPS_CONCURRENCY=" + std::to_string(threads)};
}
std::vector<std::string> magickCommand(const std::string& in, const std::string& out, int) {
    return {findOnPath("convert"), in, "-filter", "Lanczos", "-resize", "1000x500", out};
}
std::vector<std::string> magickEnvironment(int threads) {
    return {"MAGICK_THREAD_LIMIT=" + std::to_string(threads)};
}

const Tool kTools[] = {{"kvfilters", oursCommand, noEnvironment},
                       {"vips", vipsCommand, vipsEnvironment},
                       {"magick", magickCommand, magickEnvironment}};

int allThreads() {
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

// Best seconds by "format/threads/tool"; missing or failed: absent.
std::map<std::string, double>& best() {
    static std::map<std::string, double> b;
    return b;
}

std::string key(const std::string& format, int threads, const char* tool) {
    return format + "/" + std::to_string(threads) + "/" + tool;
}

const char* const kFormats[] = {"jpg", "tif", "raw.tif"};

// args: 0 JPEG, 1 deflate TIFF, 2 uncompressed TIFF; threads (0: all).
void reduce(benchmark::State& state) {
    const std::string format = kFormats[state.range(0)];
    const int threads = state.range(1) > 0 ? int(state.range(1)) : allThreads();
    const std::string in = sourceOf(format);
    if (in.empty()) return state.SkipWithError("no source (the wallpaper photograph is missing)");
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round)
            for (const Tool& tool : kTools) {
                const std::vector<std::string> command =
                    tool.command(in, workFolder() + "/out-" + tool.name + "." + format, threads);
                if (command[0].empty()) continue;
                const double seconds = timeProcess(command, tool.environment(threads));
                if (seconds < 0) continue;
                const std::string k = key(format, threads, tool.name);
                const auto found = best().find(k);
                best()[k] = found == best().end() ? seconds : std::min(found->second, seconds);
            }
        for (const Tool& tool : kTools) {
            const auto found = best().find(key(format, threads, tool.name));
            if (found != best().end())
                state.counters[std::string(tool.name) + "_ms"] = found->second * 1e3;
        }
        state.SetIterationTime(best().count(key(format, threads, "kvfilters"))
                                   ? best()[key(format, threads, "kvfilters")]
                                   : 0.0);
    }
}

void table(benchmark::State& state) {
    for (auto _ : state) {
    }
    auto cell = [](const std::string& format, int threads, const char* tool) -> std::string {
        const auto found = best().find(key(format, threads, tool));
        if (found == best().end()) return "-";
        char text[32];
        std::snprintf(text, sizeof text, "%.0f ms", found->second * 1e3);
        return text;
    };
    auto ratio = [](const std::string& format, int threads, const char* peer) -> std::string {
        const auto ours = best().find(key(format, threads, "kvfilters"));
        const auto theirs = best().find(key(format, threads, peer));
        if (ours == best().end() || theirs == best().end()) return "-";
        char text[32];
        std::snprintf(text, sizeof text, "%.2fx", theirs->second / ours->second);
        return text;
    };
    std::printf("\n8000 x 4000 -> 1000 x 500, Lanczos 3, end to end (peer time / ours):\n\n");
    std::printf("| files | threads | kvfilters | vips | magick | vips / ours | magick / ours |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const std::string format : kFormats)
        for (int threads : {1, allThreads()})
            std::printf(
                "| %s | %d | %s | %s | %s | %s | %s |\n", format.c_str(), threads,
                cell(format, threads, "kvfilters").c_str(), cell(format, threads, "vips").c_str(),
                cell(format, threads, "magick").c_str(), ratio(format, threads, "vips").c_str(),
                ratio(format, threads, "magick").c_str());
    std::printf("\n");
    std::fflush(stdout);
}

BENCHMARK(reduce)
    ->Name("reduce-files/lanczos3")
    ->ArgsProduct({{0, 1, 2}, {1, 0}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(table)->Name("reduce-files/table")->Iterations(1);

}  // namespace
}  // namespace kv::bench
