// Image files: reading and writing a 24 Mpixel (6000 x 4000) 8-bit RGB image
// of photograph-like content in each format of the command line, beside
// ImageMagick's convert on the same files with the same compression settings.
//
//   files/write/<format>, files/read/<format>   the command line's writeImage
//       and readImage in this process (the file goes to a temporary folder)
//   files/imagemagick-write/<format>   convert from raw RGB to the format, less
//       convert from raw RGB to nothing (process start and raw reading)
//   files/imagemagick-read/<format>    convert from our file to nothing, less
//       convert from a 1 x 1 image to nothing (process start)
// The peer runs through posix_spawn when "convert" is found on PATH; its
// benchmarks are skipped otherwise. Compression: TIFF Deflate level 6 with
// horizontal prediction; PNG zlib level, filter and strategy as png_io.cpp
// chooses them for the image; JPEG quality 95, 4:4:4, no Huffman
// optimisation; PSD raw.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_images.h"
#include "bench_peer.h"
#include "bench_run.h"
#include "kvfilters/core/services.h"
#include "kvfilters/io/image_formats.h"
#include "kvfilters/io/image_io.h"

namespace {

constexpr int32_t kWidth = 6000;
constexpr int32_t kHeight = 4000;

// A folder of the run's files, removed at exit.
kv::bench::Folder& folder() {
    static kv::bench::Folder f;
    return f;
}

// The bench image in memory, and as a raw RGB file for the peer.
kv::cli::LoadedImage& image() {
    static kv::cli::LoadedImage loaded = [] {
        kv::cli::LoadedImage l;
        kv::ImageRecord r = kv::bench::makePhotoLikeImage(kWidth, kHeight);
        l.adopt(&r);
        return l;
    }();
    return loaded;
}

struct Format {
    const char* name;
    const char* extension;
    std::vector<std::string> peerOptions;  // for convert, before the output
    bool pngStrategy = false;              // also the zlib strategy png_io.cpp picks
};

const std::vector<Format>& formats() {
    static const std::vector<Format> list = {
        {"TIFF", "tif", {"-compress", "Zip", "-quality", "60", "-define", "tiff:predictor=2"}},
        {"PNG",
         "png",
         {"-define", "png:compression-level=" + std::to_string(kv::cli::kPngCompressionLevel),
          "-define", "png:compression-filter=" + std::to_string(kv::cli::kPngFilterType)},
         true},
        {"JPEG",
         "jpg",
         {"-quality", "95", "-sampling-factor", "1x1", "-define", "jpeg:optimize-coding=false"}},
        {"PSD", "psd", {"-compress", "None"}},
    };
    return list;
}

std::string rawFile() {
    static const std::string path = [] {
        const std::string p = folder().file("image.rgb");
        if (std::FILE* f = std::fopen(p.c_str(), "wb")) {
            std::fwrite(image().pixels(), 1, static_cast<std::size_t>(image().record.dataSize), f);
            std::fclose(f);
        }
        return p;
    }();
    return path;
}

// Our file of a format, written once.
std::string ourFile(const Format& format) {
    const std::string path = folder().file(std::string("ours.") + format.extension);
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) kv::cli::writeImage(path.c_str(), &image().record);
    return path;
}

std::string peerProgram() {
    static const std::string found = kv::bench::findOnPath("convert");
    return found;
}

// Seconds of one run of the peer with args; negative when it failed.
double runPeer(const std::vector<std::string>& args) {
    std::vector<std::string> all = {peerProgram()};
    all.insert(all.end(), args.begin(), args.end());
    return kv::bench::timeProcess(all);
}

std::vector<std::string> rawInput() {
    return {"-size", std::to_string(kWidth) + "x" + std::to_string(kHeight), "-depth", "8",
            "rgb:" + rawFile()};
}

// The peer's fixed costs, measured once: process start, and start with
// reading the raw image.
double peerStart() {
    static const double t = [] {
        double best = 1e9;
        for (int i = 0; i < 3; ++i)
            best = std::min(best, runPeer({"-size", "1x1", "xc:black", "null:"}));
        return best;
    }();
    return t;
}

double peerRawRead() {
    static const double t = [] {
        std::vector<std::string> args = rawInput();
        args.push_back("null:");
        double best = 1e9;
        for (int i = 0; i < 3; ++i) best = std::min(best, runPeer(args));
        return best;
    }();
    return t;
}

bool ready(benchmark::State& state) {
    if (!folder().ok() || !image().pixels()) {
        state.SkipWithError("no temporary folder or no memory for the image");
        return false;
    }
    return true;
}

void setCounters(benchmark::State& state) {
    state.counters["Mpixel/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kWidth * kHeight / 1e6,
                           benchmark::Counter::kIsRate);
}

void BM_Write(benchmark::State& state, const Format* format) {
    if (!ready(state)) return;
    const std::string path = folder().file(std::string("write.") + format->extension);
    for (auto _ : state)
        if (kv::cli::writeImage(path.c_str(), &image().record) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) state.counters["MB"] = info.st_size / 1e6;
    setCounters(state);
}

void BM_Read(benchmark::State& state, const Format* format) {
    if (!ready(state)) return;
    const std::string path = ourFile(*format);
    for (auto _ : state) {
        kv::cli::LoadedImage back;
        if (kv::cli::readImage(path.c_str(), &back) != 0) {
            state.SkipWithError("read failed");
            break;
        }
    }
    setCounters(state);
}

void BM_PeerWrite(benchmark::State& state, const Format* format) {
    if (peerProgram().empty()) {
        state.SkipWithError("convert is not on PATH");
        return;
    }
    if (!ready(state)) return;
    const std::string out = folder().file(std::string("peer.") + format->extension);
    std::vector<std::string> args = rawInput();
    args.insert(args.end(), format->peerOptions.begin(), format->peerOptions.end());
    if (format->pngStrategy)  // zlib's numbering, which the option shares
        args.insert(args.end(),
                    {"-define", "png:compression-strategy=" +
                                    std::to_string(kv::cli::pngStrategyFor(&image().record))});
    args.push_back(out);
    const double fixed = peerRawRead();
    for (auto _ : state) {
        const double t = runPeer(args);
        if (t < 0) {
            state.SkipWithError("convert failed");
            break;
        }
        state.SetIterationTime(std::max(0.0, t - fixed));
    }
    struct stat info;
    if (::stat(out.c_str(), &info) == 0) state.counters["MB"] = info.st_size / 1e6;
    setCounters(state);
}

void BM_PeerRead(benchmark::State& state, const Format* format) {
    if (peerProgram().empty()) {
        state.SkipWithError("convert is not on PATH");
        return;
    }
    if (!ready(state)) return;
    const std::string in = ourFile(*format);
    const double fixed = peerStart();
    for (auto _ : state) {
        const double t = runPeer({in, "null:"});
        if (t < 0) {
            state.SkipWithError("convert failed");
            break;
        }
        state.SetIterationTime(std::max(0.0, t - fixed));
    }
    setCounters(state);
}

const bool registered = [] {
    for (const Format& f : formats()) {
        const std::string name = f.name;
        benchmark::RegisterBenchmark(("files/write/" + name).c_str(), BM_Write, &f)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(3);
        benchmark::RegisterBenchmark(("files/imagemagick-write/" + name).c_str(), BM_PeerWrite, &f)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(3);
        benchmark::RegisterBenchmark(("files/read/" + name).c_str(), BM_Read, &f)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(3);
        benchmark::RegisterBenchmark(("files/imagemagick-read/" + name).c_str(), BM_PeerRead, &f)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(3);
    }
    return true;
}();

}  // namespace
