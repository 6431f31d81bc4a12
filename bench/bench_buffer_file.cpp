// Saving a buffer file over the one of the run before, as each insert of a
// chain does: an 8000 x 4000 RGBA 8-bit panorama (128 MB), saved (save) or
// saved and loaded back whole (save+load), on one thread and on all.
// Milliseconds per save in the time column; the buffer folder is a private
// one in the temporary folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "kvfilters/io/psd.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/threads.h"

namespace {

constexpr int32_t kWidth = 8000;
constexpr int32_t kHeight = 4000;

struct Panorama {
    Panorama() {
        kv::setImageDefaults(&record);
        record.width = kWidth;
        record.height = kHeight;
        record.bitsPerPixel = 32;
        record.bytesPerLine = kWidth * 4;
        record.dataSize = int64_t{record.bytesPerLine} * kHeight;
        record.data = kv::allocHandle(static_cast<std::size_t>(record.dataSize));
        for (int64_t i = 0; i < record.dataSize; ++i)
            (*record.data)[i] = static_cast<unsigned char>(i * 7 + (i >> 12));
    }
    ~Panorama() { kv::freeHandle(record.data); }
    kv::ImageRecord record;
};

// TMPDIR set to a folder of the benchmark's own for its lifetime.
struct PrivateTemporaryFolder {
    PrivateTemporaryFolder() {
        char pattern[] = "/tmp/kv-bench-buffers.XXXXXX";
        if (mkdtemp(pattern)) folder = pattern;
        if (const char* old = std::getenv("TMPDIR")) saved = old;
        setenv("TMPDIR", folder.c_str(), 1);
    }
    ~PrivateTemporaryFolder() {
        std::string command = "rm -rf '" + folder + "'";
        if (std::system(command.c_str()) != 0) {
        }
        if (saved.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", saved.c_str(), 1);
    }
    std::string folder, saved;
};

void BM_BufferFile(benchmark::State& state) {
    const bool load = state.range(0) != 0;
    const int32_t threads = static_cast<int32_t>(state.range(1));
    static const Panorama panorama;
    const PrivateTemporaryFolder folder;
    kv::setThreadCount(threads);
    kv::writeBufferFile(&panorama.record, "bench");  // the buffer of the run before
    for (auto _ : state) {
        if (kv::writeBufferFile(&panorama.record, "bench") != 0) state.SkipWithError("save");
        if (load) {
            kv::ImageRecord read;
            kv::setImageDefaults(&read);
            if (kv::readBufferFile(&read, "bench", 1) != 0) state.SkipWithError("load");
            kv::freeHandle(read.data);
        }
    }
    kv::setThreadCount(0);
    state.SetLabel(std::string(load ? "save+load" : "save") + ", " +
                   (threads == 1 ? "1 thread" : "all threads"));
}

BENCHMARK(BM_BufferFile)
    ->ArgNames({"load", "threads"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
