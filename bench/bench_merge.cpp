// Merge of two 8000 x 4000 RGBA 8-bit panoramas with feather 10, one thread:
// the buffer covers the left 55 %, the new panorama the right 55 %, so they
// overlap in a band 800 pixels wide. Argument 0: blend (0) or paste (1);
// argument 1: straight (0) or wavy (1) edges, which widen the area each
// spreading pass must visit. Seconds per merge in the time column.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "kvfilters/assembly/buffer_merge.h"
#include "kvfilters/assembly/colour_correct.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/core/services.h"

namespace {

constexpr int32_t kWidth = 8000;
constexpr int32_t kHeight = 4000;

class Panorama {
  public:
    Panorama() {
        kv::setImageDefaults(&record);
        record.width = kWidth;
        record.height = kHeight;
        record.bitsPerPixel = 32;
        record.bytesPerLine = kWidth * 4;
        record.dataSize = int64_t{record.bytesPerLine} * kHeight;
        record.data = kv::allocHandle(static_cast<std::size_t>(record.dataSize));
    }
    ~Panorama() { kv::freeHandle(record.data); }
    Panorama(const Panorama&) = delete;
    Panorama& operator=(const Panorama&) = delete;

    unsigned char* pixels() const { return *record.data; }
    void copyFrom(const Panorama& other) {
        std::memcpy(pixels(), other.pixels(), static_cast<std::size_t>(record.dataSize));
    }

    // Opaque where x lies on the covered side of the edge, with a colour
    // gradient that differs between the two panoramas.
    void paint(bool leftPart, bool wavy, int tint) {
        for (int32_t y = 0; y < kHeight; ++y) {
            const int32_t shift = wavy ? static_cast<int32_t>(100.0 * std::sin(y / 300.0)) : 0;
            const int32_t edge = (leftPart ? 4400 : 3600) + shift;
            unsigned char* p = pixels() + static_cast<std::size_t>(record.bytesPerLine) * y;
            for (int32_t x = 0; x < kWidth; ++x, p += 4) {
                const bool covered = leftPart ? x < edge : x >= edge;
                p[0] = covered ? 255 : 0;
                p[1] = static_cast<unsigned char>(covered ? (x / 32 + tint) & 0xFF : 0);
                p[2] = static_cast<unsigned char>(covered ? (y / 16 + tint) & 0xFF : 0);
                p[3] = static_cast<unsigned char>(covered ? ((x + y) / 64) & 0xFF : 0);
            }
        }
    }

    kv::ImageRecord record;
};

void BM_MergeBuffer8(benchmark::State& state) {
    const int32_t blendMode = static_cast<int32_t>(state.range(0));
    const bool wavy = state.range(1) != 0;
    Panorama oldPano, newPano, buffer, destination;
    oldPano.paint(true, wavy, 0);
    newPano.paint(false, wavy, 20);
    for (auto _ : state) {
        state.PauseTiming();
        buffer.copyFrom(oldPano);
        destination.copyFrom(newPano);
        state.ResumeTiming();
        const int32_t result =
            kv::mergeBuffer(&destination.record, &buffer.record, 10, 0, blendMode);
        benchmark::DoNotOptimize(result);
    }
    state.counters["Mpixel/s"] =
        benchmark::Counter(1e-6 * kWidth * kHeight * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

BENCHMARK(BM_MergeBuffer8)
    ->ArgNames({"paste", "wavy"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The colour matching that precedes the merge when it is asked for: the fit
// over the 800-pixel overlap and the correction of both panoramas (which 3).
void BM_ColourCorrect8(benchmark::State& state) {
    Panorama oldPano, newPano, buffer, destination;
    oldPano.paint(true, false, 0);
    newPano.paint(false, false, 20);
    for (auto _ : state) {
        state.PauseTiming();
        buffer.copyFrom(oldPano);
        destination.copyFrom(newPano);
        state.ResumeTiming();
        kv::colourCorrect(&destination.record, &buffer.record, 3);
        benchmark::ClobberMemory();
    }
    state.counters["Mpixel/s"] =
        benchmark::Counter(1e-6 * kWidth * kHeight * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ColourCorrect8)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
