// The anti-aliased engine's search: for one destination pixel, the source
// pixels 8-connected to the seeds through pixels of non-zero weight, each
// placed in the destination through the inverse step. The state of a run (the
// position cache, the pending list, the visited set) lives in one AARun, so
// that rows may later each get their own copy. Internal to the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "kvfilters/core/pixel_layout.h"
#include "kvfilters/engine/interpolators.h"
#include "kvfilters/engine/resample_common.h"

namespace kv::detail {

// Position cache: direct-mapped, replacement on collision. An entry answers
// for the source pixel (column, row); empty entries hold -1, which no source
// pixel has. Pixels whose coordinates do not fit in 16 bits are never stored.
struct AAPosition {
    int16_t column;
    int16_t row;
    double u, v;  // destination position, centred pixels
};
static_assert(sizeof(AAPosition) == 24);

inline constexpr int32_t kPositionCacheSize = 299993;
inline constexpr int64_t kPositionRowFactor = 25793;

// Entry of source pixel (x, y): (x + 25793 y + 1) mod 299993, in 64 bits.
inline int32_t positionIndex(int32_t x, int32_t y) {
    const int64_t m = kPositionCacheSize;
    const int64_t i = (int64_t{x} + kPositionRowFactor * y + 1) % m;
    return static_cast<int32_t>(i < 0 ? i + m : i);
}

// A source pixel on the pending list.
struct AAPixel {
    int32_t column, row;
};

// Room of the pending list at the start of a run; it doubles when a search
// needs more.
inline constexpr std::size_t kPendingRoom = 100000;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// The search state of a run.
struct AASearch {
    std::unique_ptr<AAPosition[], FreeDeleter> cache;  // kPositionCacheSize entries
    std::unique_ptr<AAPixel[], FreeDeleter> pending;
    std::size_t pendingRoom = 0;
    // One bit per source pixel, row-major: bit x + ws y of word (x + ws y) / 32.
    std::unique_ptr<uint32_t[], FreeDeleter> visited;
    std::size_t visitedWords = 0;
    // The words of the visited set that the last search set: the next search
    // clears these and no others.
    std::unique_ptr<std::size_t[], FreeDeleter> touched;
    std::size_t touchedRoom = 0;
    std::size_t touchedCount = 0;

    // Allocates everything for a source of ws x hs pixels; false when any
    // allocation fails (nothing else is then usable).
    bool allocate(int32_t ws, int32_t hs);
    // Doubles the pending list or the touched list (up to `limit` entries);
    // false when that fails or the limit is reached.
    bool growPending(std::size_t limit);
    bool growTouched();
};

// Everything a row loop needs, fixed before the first row, and the search
// state.
struct AARun {
    const PixelLayout* layout;
    int32_t channelMode;
    bool alphaMask;               // clear where the source alpha at the point is exactly 0
    const unsigned char* source;  // null when the source has no pixels: nothing is inside
    std::ptrdiff_t sourceLine;
    int32_t ws, hs;
    double cxs, cys, cxd, cyd;
    int32_t left, right;  // destination columns of the region
    PointMap forward;     // destination -> source
    PointMap inverse;     // source -> destination
    // Gamma tables of 8- and 16-bit samples: N entries forward, N x M inverse.
    const double* gamma;
    const uint16_t* inverseGamma;
    int32_t gammaSize, oversampling;
    AASearch search;
};

// The row loop of kernel K for bytes per sample and wrap, or null for a sample
// size without one.
template <class K>
AARowLoop aaRowLoopFor(int32_t bytesPerSample, bool wrap);

}  // namespace kv::detail
