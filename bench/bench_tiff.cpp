// TIFF files on every core, beside libvips in the same run:
//
//   tiff/write/<compression>/<threads>   the command line's writeImage of a 24
//       Mpixel (6000 x 4000) photograph-like 8-bit RGB image into strips of
//       libtiff's default size (one row each), each strip encoded on the pool;
//       1, 2, 4, 8 and 15 threads
//   tiff/vips-write/<compression>   vips copy of the same pixels from its own
//       .v file into a TIFF with the same compression and predictor (strips),
//       less vips copy into a .v file (start and reading); libvips 8.14 encodes
//       on one thread
//   tiff/write-40000x20000/deflate/<threads>   a 40000 x 20000 image (the 24
//       Mpixel one repeated), writeImage to a deflate TIFF; 15 threads (and 1
//       with KV_BENCH_SLOW=1, about 100 s)
//   tiff/correct/<threads>   "kvfilters correct" with radial distortion of a 24
//       Mpixel deflate TIFF to a deflate TIFF, end to end in this process
//   tiff/read-region/<threads>   a 1600 x 1200 rectangle at (20000, 9000) of a
//       tiled (256 x 256) deflate 40000 x 20000 file: open, read, close; its
//       peak memory over what the process held before
//   tiff/vips-read-region   vips extract_area of the same rectangle into a .v
//       file, less vips copy of a 1 x 1 image (process start); its peak memory
//       (maximum resident size) less that of the 1 x 1 copy
//   tiff/table   the tables of all of the above
//
// build/kvfilters_bench --benchmark_filter=^tiff/
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_images.h"
#include "bench_peer.h"
#include "bench_run.h"
#include "cli/commands.h"
#include "kvfilters/core/threads.h"
#include "kvfilters/io/image_io.h"
#include "kvfilters/io/tiff_reader.h"
#include "kvfilters/io/tiff_writer.h"

namespace {

constexpr int32_t kWidth = 6000, kHeight = 4000;
constexpr int32_t kBigWidth = 40000, kBigHeight = 20000;
constexpr int kRegionX = 20000, kRegionY = 9000, kRegionWidth = 1600, kRegionHeight = 1200;
const int32_t kThreads[] = {1, 2, 4, 8, 15};

kv::bench::Folder& folder() {
    static kv::bench::Folder f("kvbench-tiff");
    return f;
}

// Seconds and peak megabytes of every case, for the tables.
std::map<std::string, double>& seconds() {
    static std::map<std::string, double> s;
    return s;
}
std::map<std::string, double>& peakMB() {
    static std::map<std::string, double> m;
    return m;
}

kv::cli::LoadedImage& image() {
    static kv::cli::LoadedImage loaded = [] {
        kv::cli::LoadedImage l;
        kv::ImageRecord r = kv::bench::makePhotoLikeImage(kWidth, kHeight);
        l.adopt(&r);
        return l;
    }();
    return loaded;
}

// Row y of the big image: the small one repeated across and down, each
// piece of a row from another of its rows, so that a row does not repeat
// itself within a codec's reach.
void bigRow(int y, unsigned char* row) {
    for (int x = 0, k = 0; x < kBigWidth; x += kWidth, ++k) {
        const int from = (y + 997 * k) % kHeight;
        std::memcpy(row + std::size_t(x) * 3, image().pixels() + std::size_t(from) * kWidth * 3,
                    std::size_t(std::min(kWidth, kBigWidth - x)) * 3);
    }
}

kv::cli::LoadedImage& bigImage() {
    static kv::cli::LoadedImage loaded = [] {
        kv::cli::LoadedImage l;
        if (kv::cli::allocatePixels(&l, kBigWidth, kBigHeight, 24) == 0)
            for (int y = 0; y < kBigHeight; ++y)
                bigRow(y, l.pixels() + std::size_t(y) * l.record.bytesPerLine);
        return l;
    }();
    return loaded;
}

const char* const kCompressions[] = {"none", "lzw", "deflate", "zstd"};

std::string caseName(const std::string& prefix, int32_t threads) {
    return prefix + "/" + std::to_string(threads);
}

std::string vips() {
    static const std::string found = kv::bench::findOnPath("vips");
    return found;
}

struct PeerRun {
    double seconds = -1;
    double peakMB = 0;
};

// One run of a peer, its peak memory measured when asked.
PeerRun runPeer(const std::vector<std::string>& args, bool measure = false) {
    PeerRun run;
    run.seconds = kv::bench::timeProcess(args, {}, measure ? &run.peakMB : nullptr);
    return run;
}

// The best of three runs of a peer.
PeerRun bestOf(const std::vector<std::string>& args, bool measure = false) {
    PeerRun best;
    for (int i = 0; i < 3; ++i) {
        const PeerRun c = runPeer(args, measure);
        if (c.seconds < 0) return c;
        if (best.seconds < 0 || c.seconds < best.seconds) best = c;
    }
    return best;
}

// Runs one iteration of work per state iteration, its wall time the
// iteration's; the best time, or a negative one after work failed.
template <class Work>
double timeEach(benchmark::State& state, const char* failure, Work work) {
    double best = 1e9;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!work()) {
            state.SkipWithError(failure);
            return -1;
        }
        const double t =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(t);
        best = std::min(best, t);
    }
    return best;
}

void keep(benchmark::State& state, const std::string& name, double best) {
    if (best < 0) return;
    seconds()[name] = best;
    state.counters["Mpixel/s"] = double(kWidth) * kHeight / 1e6 / best;
}

void fileSize(benchmark::State& state, const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) state.counters["MB"] = info.st_size / 1e6;
}

void BM_Write(benchmark::State& state, const char* compression, int32_t threads) {
    if (!folder().ok() || !image().pixels()) {
        state.SkipWithError("no temporary folder or no memory for the image");
        return;
    }
    kv::cli::TiffOutput output;
    output.compression = kv::io::findTiffCompression(compression)->compression;
    kv::cli::setTiffOutput(output);
    kv::setThreadCount(threads);
    const std::string path = folder().file(std::string("write-") + compression + ".tif");
    const double best = timeEach(state, "write failed", [&] {
        return kv::cli::writeImage(path.c_str(), &image().record) == 0;
    });
    kv::setThreadCount(0);
    kv::cli::setTiffOutput({});
    fileSize(state, path);
    keep(state, caseName(std::string("write/") + compression, threads), best);
}

// The bench image as vips' own file, made once.
std::string vipsSource() {
    static const std::string path = [] {
        const std::string tif = folder().file("source.tif");
        const std::string v = folder().file("source.v");
        if (kv::cli::writeImage(tif.c_str(), &image().record) != 0) return std::string();
        return kv::bench::timeProcess({vips(), "copy", tif, v}) >= 0 ? v : std::string();
    }();
    return path;
}

// Each iteration's time is the peer's less `fixed`; the best of them.
double timePeer(benchmark::State& state, const std::vector<std::string>& args, double fixed,
                double* peakMB = nullptr) {
    double best = 1e9;
    for (auto _ : state) {
        const PeerRun run = runPeer(args, peakMB != nullptr);
        if (run.seconds < 0) {
            state.SkipWithError("vips failed");
            return -1;
        }
        const double t = std::max(0.0, run.seconds - fixed);
        if (peakMB) *peakMB = std::max(*peakMB, run.peakMB);
        state.SetIterationTime(t);
        best = std::min(best, t);
    }
    return best;
}

void BM_VipsWrite(benchmark::State& state, const char* compression) {
    if (vips().empty() || vipsSource().empty()) {
        state.SkipWithError("vips is not on PATH");
        return;
    }
    const std::string options =
        std::string("[compression=") + compression +
        (std::string(compression) == "none" ? "" : ",predictor=horizontal") + "]";
    const double fixed = bestOf({vips(), "copy", vipsSource(), folder().file("copy.v")}).seconds;
    keep(state, std::string("vips-write/") + compression,
         timePeer(state, {vips(), "copy", vipsSource(), folder().file("vips.tif") + options},
                  fixed));
}

void BM_WriteBig(benchmark::State& state, int32_t threads) {
    if (!folder().ok() || !bigImage().pixels()) {
        state.SkipWithError("no temporary folder or no memory for the 40000 x 20000 image");
        return;
    }
    kv::setThreadCount(threads);
    const std::string path = folder().file("big.tif");
    const double best = timeEach(state, "write failed", [&] {
        return kv::cli::writeImage(path.c_str(), &bigImage().record) == 0;
    });
    kv::setThreadCount(0);
    fileSize(state, path);
    std::remove(path.c_str());
    if (best < 0) return;
    seconds()[caseName("write-40000x20000", threads)] = best;
    state.counters["Mpixel/s"] = double(kBigWidth) * kBigHeight / 1e6 / best;
}

void BM_Correct(benchmark::State& state, int32_t threads) {
    const std::string in = folder().file("correct-in.tif"), out = folder().file("correct-out.tif");
    struct stat info;
    if (::stat(in.c_str(), &info) != 0 && kv::cli::writeImage(in.c_str(), &image().record) != 0) {
        state.SkipWithError("cannot write the input");
        return;
    }
    const std::string count = std::to_string(threads);
    const char* argv[] = {"kvfilters", "correct",          "-q",       "--threads", count.c_str(),
                          "--radial",  "0.01,-0.02,0.005", in.c_str(), out.c_str()};
    const double best = timeEach(state, "correct failed",
                                 [&] { return kv::cli::runCli(int(std::size(argv)), argv) == 0; });
    kv::setThreadCount(0);
    keep(state, caseName("correct", threads), best);
}

// The tiled 40000 x 20000 file, written once (its rows made from the bench
// image on the fly).
std::string tiledFile() {
    static const std::string path = [] {
        const std::string p = folder().file("tiled.tif");
        kv::io::TiffWriteOptions options;
        kv::Expected<kv::io::TiffWriter> writer =
            kv::io::TiffWriter::create(p, {kBigWidth, kBigHeight, 3, kv::SampleType::u8}, options);
        if (!writer) return std::string();
        if (!writer->writeRows(0, kBigHeight,
                               [](int y, unsigned char* row) {
                                   bigRow(y, row);
                                   return true;
                               }) ||
            !writer->finish())
            return std::string();
        return p;
    }();
    return path;
}

void BM_ReadRegion(benchmark::State& state, int32_t threads) {
    if (tiledFile().empty()) {
        state.SkipWithError("cannot write the tiled file");
        return;
    }
    kv::setThreadCount(threads);
    auto readOnce = [] {
        kv::Expected<kv::io::TiffReader> reader = kv::io::TiffReader::open(tiledFile());
        return reader && reader->read(kRegionX, kRegionY, kRegionWidth, kRegionHeight);
    };
    readOnce();
    double extra = 0;
    const double best = timeEach(state, "read failed", [&] {
        malloc_trim(0);
        const double base = kv::bench::statusMB("VmRSS:");
        kv::bench::resetPeak();
        const bool read = readOnce();
        extra = std::max(extra, kv::bench::statusMB("VmHWM:") - base);
        return read;
    });
    kv::setThreadCount(0);
    if (best < 0) return;
    seconds()[caseName("read-region", threads)] = best;
    peakMB()[caseName("read-region", threads)] = extra;
    state.counters["peak_MB"] = extra;
}

void BM_VipsReadRegion(benchmark::State& state) {
    if (vips().empty() || tiledFile().empty()) {
        state.SkipWithError("vips is not on PATH");
        return;
    }
    const std::string tiny = folder().file("tiny.v");
    kv::bench::timeProcess({vips(), "black", tiny, "1", "1"});
    const PeerRun start = bestOf({vips(), "copy", tiny, folder().file("tiny2.v")}, true);
    double resident = 0;
    const double best = timePeer(
        state,
        {vips(), "extract_area", tiledFile(), folder().file("region.v"), std::to_string(kRegionX),
         std::to_string(kRegionY), std::to_string(kRegionWidth), std::to_string(kRegionHeight)},
        start.seconds, &resident);
    if (best < 0) return;
    seconds()["vips-read-region"] = best;
    peakMB()["vips-read-region"] = resident - start.peakMB;
    peakMB()["vips-start"] = start.peakMB;
    state.counters["peak_MB"] = resident;
}

std::string ms(const std::string& name) {
    const auto found = seconds().find(name);
    if (found == seconds().end()) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.0f ms", found->second * 1e3);
    return text;
}

std::string times(const std::string& slower, const std::string& faster) {
    const auto s = seconds().find(slower), f = seconds().find(faster);
    if (s == seconds().end() || f == seconds().end() || f->second <= 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx", s->second / f->second);
    return text;
}

void BM_Table(benchmark::State& state) {
    for (auto _ : state) {
    }
    std::printf(
        "\nTIFF writing of 6000 x 4000 8-bit RGB (writeImage, strips): time by threads,"
        " speed-up over 1 thread, and vips' time / ours:\n\n");
    std::printf("| compression |");
    for (int32_t t : kThreads) std::printf(" %d |", t);
    std::printf(" speed-up 15 | vips | vips / ours 1 | vips / ours 15 |\n|---|");
    for (std::size_t i = 0; i < std::size(kThreads) + 4; ++i) std::printf("---|");
    std::printf("\n");
    for (const char* c : kCompressions) {
        const std::string prefix = std::string("write/") + c;
        std::printf("| %s |", c);
        for (int32_t t : kThreads) std::printf(" %s |", ms(caseName(prefix, t)).c_str());
        std::printf(" %s | %s | %s | %s |\n",
                    times(caseName(prefix, 1), caseName(prefix, 15)).c_str(),
                    ms(std::string("vips-write/") + c).c_str(),
                    times(std::string("vips-write/") + c, caseName(prefix, 1)).c_str(),
                    times(std::string("vips-write/") + c, caseName(prefix, 15)).c_str());
    }
    std::printf("\n40000 x 20000 deflate: 1 thread %s, 15 threads %s\n",
                ms(caseName("write-40000x20000", 1)).c_str(),
                ms(caseName("write-40000x20000", 15)).c_str());
    std::printf("\ncorrect, 24 Mpixel deflate TIFF to deflate TIFF:");
    for (int32_t t : kThreads) std::printf(" %d: %s", t, ms(caseName("correct", t)).c_str());
    std::printf("; speed-up 15 over 1: %s\n",
                times(caseName("correct", 1), caseName("correct", 15)).c_str());
    std::printf("\n1600 x 1200 out of a tiled 40000 x 20000 deflate TIFF:\n\n");
    std::printf(
        "| reader | time | peak MB | vips time / ours | vips MB / ours |\n|---|---|---|---|---|\n");
    auto mb = [](const std::string& name) {
        const auto found = peakMB().find(name);
        return found == peakMB().end() ? -1.0 : found->second;
    };
    for (int32_t t : {1, 15}) {
        const std::string ours = caseName("read-region", t);
        std::printf("| ours, %d thread%s | %s | %.0f | %s | %.2fx |\n", t, t == 1 ? "" : "s",
                    ms(ours).c_str(), mb(ours), times("vips-read-region", ours).c_str(),
                    mb(ours) > 0 ? mb("vips-read-region") / mb(ours) : 0.0);
    }
    std::printf("| vips extract_area | %s | %.0f | | |\n\n", ms("vips-read-region").c_str(),
                mb("vips-read-region"));
    std::printf(
        "(ours: the peak resident size during the read less the size before it; vips: its"
        " maximum resident size less that of a 1 x 1 copy, %.0f MB)\n\n",
        mb("vips-start"));
    std::fflush(stdout);
}

const bool registered = [] {
    for (const char* c : kCompressions) {
        for (int32_t t : kThreads)
            benchmark::RegisterBenchmark(caseName(std::string("tiff/write/") + c, t).c_str(),
                                         BM_Write, c, t)
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime()
                ->Iterations(3);
        benchmark::RegisterBenchmark((std::string("tiff/vips-write/") + c).c_str(), BM_VipsWrite, c)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(2);
    }
    const char* slow = std::getenv("KV_BENCH_SLOW");
    for (int32_t t : {1, 15}) {
        if (t == 1 && !(slow && std::strcmp(slow, "1") == 0)) continue;
        benchmark::RegisterBenchmark(caseName("tiff/write-40000x20000/deflate", t).c_str(),
                                     BM_WriteBig, t)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(1);
    }
    for (int32_t t : kThreads)
        benchmark::RegisterBenchmark(caseName("tiff/correct", t).c_str(), BM_Correct, t)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(3);
    for (int32_t t : {1, 15})
        benchmark::RegisterBenchmark(caseName("tiff/read-region", t).c_str(), BM_ReadRegion, t)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(5);
    benchmark::RegisterBenchmark("tiff/vips-read-region", BM_VipsReadRegion)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(5);
    benchmark::RegisterBenchmark("tiff/table", BM_Table)->Iterations(1);
    return true;
}();

}  // namespace
