// The anti-aliased engine's search: for one destination pixel, the source
// pixels 8-connected to the seeds through pixels of non-zero weight, each
// placed in the destination through the inverse step. The state of a run (the
// position cache, the pending list, the visited set) lives in one AARun per
// thread. Internal to the engine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kvfilters/core/pixel_layout.h"
#include "kvfilters/engine/gamma.h"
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

// The position cache is mapped on its own (core/services.h, mapZeroedBlock).
struct CacheDeleter {
    void operator()(AAPosition* p) const;
};

// The search state of a run.
struct AASearch {
    std::unique_ptr<AAPosition[], CacheDeleter> cache;  // kPositionCacheSize entries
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

    bool cacheFilled = false;

    // Allocates the lists and the visited set for a source of ws x hs
    // pixels; false when any allocation fails (nothing else is then usable).
    bool allocate(int32_t ws, int32_t hs);
    // Has and empties the position cache before its first use, on the thread
    // that uses it: a run whose pixels all take rectangles never maps it
    // (7.2 MB for each thread). False when it cannot be had.
    bool fillCache() { return cacheFilled || emptyCache(); }
    bool emptyCache();
    // Doubles the pending list or the touched list (up to `limit` entries);
    // false when that fails or the limit is reached.
    bool growPending(std::size_t limit);
    bool growTouched();
};

// The search of a destination pixel over a rectangle of source pixels: the
// order in which the search takes them off the pending list, as cells
// (column, row) relative to the rectangle's first pixel, with the byte offset
// of the cell's pixel from that pixel's.
struct AACell {
    uint16_t x, y;
    int32_t offset;
};

// The source columns (or rows) of one destination column (or row) when the
// mappings are separable: the run [first, first + count) of columns with
// non-zero weight that holds a seed column, and its weights.
struct AAAxisWindow {
    int32_t first = 0;
    int32_t count = 0;  // 0: no seed column has weight
    int32_t seed0 = 0;  // seed columns floor(x) and ceil(x), relative to first
    int32_t seed1 = 0;
    std::size_t weights = 0;  // offset of the count weights in their pool
    uint8_t state = 0;        // 0 not computed, 1 usable, 2 the general search serves it
    // The weights as integers a times 2^-shift, when they are all such with
    // |a| < 2^31 (integerWeights): shift from 0, -1 when they are not, -2 not
    // yet looked at. The integers lie at `weights` in their own pool.
    int32_t shift = -2;
    int64_t integerSum = 0;     // sum of the a
    int64_t integerAbsSum = 0;  // sum of the |a|
    // The sums of the weights and of their sizes, for the certified sums;
    // absSum -1: not yet formed.
    double sum = 0.0;
    double absSum = -1.0;
};

// State of a run whose steps may be separable: the destination x of a source
// pixel depends on its column only and y on its row only, and the source
// point of a destination pixel likewise. Every fact is checked on the values
// the steps give before it is used: each source row is placed through the
// inverse step once and compared with the first, each destination row's
// source points with the earlier rows'. Where the checks hold and no offset is
// shortened, the pixels of non-zero weight form a rectangle whose weights are
// products of per-column and per-row weights, and the search order over it is
// a function of its shape and seeds alone: the rectangle gives the same sums
// as the search, addition for addition. Everything else takes the search.
//
// Where the sample values are integers (gamma 1.0, 8 or 16 bits) and both
// windows' weights are integers times powers of two, small enough that no sum
// reaches 2^53, every addition of the search is exact and its order does not
// matter: such rectangles are summed in integers, the row window's column
// sums over the source row first, then each pixel's columns.
//
// Source rows are placed, column windows and search orders built when first
// needed, and the first row that fails a check ends the separable treatment
// for the rest of the run's rows on that thread: each thread has its own
// AARun, and the rectangles give the search's sums wherever they are used,
// so what a pixel gets does not depend on which rows its thread saw first.
// The threads of a run share the rows they place (AASharedRows), compared
// with one reference row: which thread's first row that is does not change a
// byte either.
struct AASeparable {
    bool enabled = false;
    bool sized = false;              // the buffers below are had (AARun::sizeSeparable)
    bool columnsPlaced = false;      // u holds the first placed row
    std::vector<double> u;           // destination x of source column px
    std::vector<double> v;           // destination y of source row py
    std::vector<double> rowU, rowV;  // the positions of the row being placed
    std::vector<uint8_t> rowMapped;  // what the inverse step returned (not consulted)
    std::vector<uint8_t> rowPlaced;  // 0 not yet, 1 separable, 2 not
    double placedY = 0.0;            // source y (centred) of the row being placed
    std::vector<double> sx;          // source x (centred) of each region column
    std::vector<uint8_t> sxKnown;
    std::vector<AAAxisWindow> columns;  // one per region column
    std::vector<double> pool;           // the column windows' weights
    std::vector<int32_t> integerPool;   // and as integers, at the same offsets
    AAAxisWindow row;                   // of the destination row being computed
    std::vector<double> rowWeights;
    std::vector<int32_t> rowIntegers;
    // Exact sums: the region columns whose rectangles are summed in integers,
    // and the row window's column sums over the source columns they reach.
    std::vector<uint8_t> exactColumn;
    std::vector<int32_t> columnSums;
    std::vector<double> quotients, divisors;  // a run of exact pixels' sums, three per pixel
    // Certified sums: the row window's column sums of every sample of the
    // source columns from certifiedFirst on, and the sums of the row
    // window's weights and of their sizes.
    std::vector<double> certifiedSums;
    int32_t certifiedFirst = 0;
    double rowSum = 0.0, rowAbsSum = 0.0;
    // The row weights split into integers for 8-bit samples of gamma 1.0,
    // and the bound of the parts left out (resample_aa_search.cpp).
    std::vector<int16_t> splitHigh, splitLow;
    double splitResidual = 0.0;
    double sy = 0.0;  // source y (centred) of the destination row
    // Search orders by rectangle shape and seeds: key -> offset and count in cells.
    std::unordered_map<uint64_t, std::pair<std::size_t, std::size_t>> orders;
    std::vector<AACell> cells;
    std::vector<double> laneWeights;  // column weights of rectangles summed together
    std::vector<uint8_t> scratchVisited;
    std::vector<AACell> scratchStack;
};

// The rows of a separable run placed by any of its threads, so that a row
// that two threads' windows reach is placed once: the verdict of each source
// row (0 not yet, 1 separable, 2 not), its destination y, and the positions
// u of the first row that became the reference, which every verdict compares
// with. Two threads that place a row at once store the same values.
struct AASharedRows {
    std::unique_ptr<std::atomic<uint8_t>[]> verdict;
    std::unique_ptr<std::atomic<uint64_t>[]> v;  // bits of the destination y
    std::vector<double> u;
    std::atomic<int32_t> uState{0};  // 0 none, 1 being written, 2 ready

    // false when the arrays cannot be had (each thread then places its own).
    bool allocate(int32_t ws, int32_t hs);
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
    // The thread's morph search state, and the maps above with their morph
    // steps bound to it.
    MorphSearch morph;
    SearchBinding forwardBinding, inverseBinding;
    // Gamma tables of 8- and 16-bit samples: N entries forward, N x M inverse.
    const double* gamma;
    const uint16_t* inverseGamma;
    int32_t gammaSize, oversampling;
    // Whether gammaTable maps every sample to itself (gamma 1.0, 8 or 16
    // bits): sample values are then integers.
    bool integerSamples = false;
    // Whether the rectangles may take certified sums (certifiableTables),
    // and the largest linear value of a sample.
    bool certifiedSums = false;
    double largestLinear = 0.0;
    AASearch search;
    AASeparable separable;
    AASharedRows* sharedRows = nullptr;  // null: the thread places every row it needs
    // The source points of the destination row being computed, per region
    // column: centred, and whether the pixel is searched (else cleared).
    std::vector<double> rowX, rowY;
    std::vector<uint8_t> rowSearched;

    // Sizes the row arrays once the fields above are set; false when they
    // cannot be had.
    bool allocateRows();
    // Sizes the separable state, on the thread that uses it; without its
    // buffers it stays disabled.
    void sizeSeparable();
};

// Whether runs may take the rectangles of separable steps (AASeparable): true
// unless a test switches them off to compare with the search alone.
extern bool aaRectanglesEnabled;

// Whether the rectangles of 8- and 16-bit samples may take certified sums
// (separable sums whose sample the inverse lookup gives for the whole
// interval in which the ordered sums lie; resample_aa_search.cpp): true
// unless a test switches them off to compare with the ordered sums alone.
extern bool aaCertifiedSumsEnabled;

// Whether a run's tables allow certified sums: finite linear values from 0
// on and an inverse table that never decreases, so that the lookup is
// monotone. *largest: the largest linear value.
bool certifiableTables(const GammaTables& tables, double* largest);

// Whether the rectangles' lanes may take AVX2 registers: true where the
// processor has AVX2. They give the same results either way; the tests
// switch them off to check the other build too.
extern bool aaAvx2Enabled;

// The row loop of kernel K for bytes per sample and wrap, or null for a sample
// size without one.
template <class K>
AARowLoop aaRowLoopFor(int32_t bytesPerSample, bool wrap);

}  // namespace kv::detail
