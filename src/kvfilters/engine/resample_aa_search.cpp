#include "kvfilters/engine/resample_aa_search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <thread>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "kvfilters/core/services.h"
#include "kvfilters/engine/aa_kernels.h"

namespace kv::detail {

bool aaRectanglesEnabled = true;

namespace {

bool processorHasAvx2() {
#if defined(__x86_64__)
    __builtin_cpu_init();  // may run before the constructors that would call it
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

}  // namespace

bool aaAvx2Enabled = processorHasAvx2();

void CacheDeleter::operator()(AAPosition* p) const {
    unmapBlock(p, sizeof(AAPosition) * kPositionCacheSize);
}

bool AASearch::allocate(int32_t ws, int32_t hs) {
    const auto pixels = static_cast<std::size_t>(ws > 0 ? ws : 0) * (hs > 0 ? hs : 0);
    visitedWords = pixels / 32 + 1;
    pendingRoom = kPendingRoom;
    pending.reset(static_cast<AAPixel*>(std::malloc(sizeof(AAPixel) * pendingRoom)));
    // Zeroed pages come lazily: a large source costs only the rows searched.
    visited.reset(static_cast<uint32_t*>(std::calloc(visitedWords, sizeof(uint32_t))));
    touchedRoom = visitedWords < 4096 ? visitedWords : 4096;
    touched.reset(static_cast<std::size_t*>(std::malloc(sizeof(std::size_t) * touchedRoom)));
    touchedCount = 0;
    cacheFilled = false;
    return pending && visited && touched;
}

bool AASearch::emptyCache() {
    // Read and written all over: 2 MB pages where the system has them.
    if (!cache)
        cache.reset(static_cast<AAPosition*>(
            mapZeroedBlock(sizeof(AAPosition) * kPositionCacheSize, true)));
    if (!cache) return false;
    for (int32_t i = 0; i < kPositionCacheSize; ++i) cache[i] = AAPosition{-1, -1, 0.0, 0.0};
    cacheFilled = true;
    return true;
}

namespace {

template <class T>
bool doubleArray(std::unique_ptr<T[], FreeDeleter>& array, std::size_t* room, std::size_t limit) {
    if (*room >= limit) return false;
    const std::size_t wanted = *room > limit / 2 ? limit : *room * 2;
    T* grown = static_cast<T*>(std::realloc(array.get(), sizeof(T) * wanted));
    if (!grown) return false;
    array.release();
    array.reset(grown);
    *room = wanted;
    return true;
}

}  // namespace

bool AASearch::growPending(std::size_t limit) {
    return doubleArray(pending, &pendingRoom, limit);
}

bool AASearch::growTouched() {
    return doubleArray(touched, &touchedRoom, visitedWords);
}

bool AARun::allocateRows() {
    const int32_t columns = right > left ? right - left : 0;
    try {
        rowX.assign(static_cast<std::size_t>(columns), 0.0);
        rowY.assign(static_cast<std::size_t>(columns), 0.0);
        rowSearched.assign(static_cast<std::size_t>(columns), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The separable treatment is a speed-up only: without its buffers the
    // search serves every pixel. They are had on the thread of the first row
    // that wants them (sizeSeparable), so that the threads size theirs at
    // once.
    AASeparable& sep = separable;
    sep.sized = false;
    sep.enabled = source && columns > 0 && aaRectanglesEnabled;
    return true;
}

void AARun::sizeSeparable() {
    const int32_t columns = right > left ? right - left : 0;
    AASeparable& sep = separable;
    sep.sized = true;
    sep.enabled = false;
    try {
        sep.u.assign(static_cast<std::size_t>(ws), 0.0);
        sep.rowU.assign(static_cast<std::size_t>(ws), 0.0);
        sep.rowMapped.assign(static_cast<std::size_t>(ws), 0);
        sep.rowV.assign(static_cast<std::size_t>(ws), 0.0);
        sep.v.assign(static_cast<std::size_t>(hs), 0.0);
        sep.rowPlaced.assign(static_cast<std::size_t>(hs), 0);
        sep.sx.assign(static_cast<std::size_t>(columns), 0.0);
        sep.sxKnown.assign(static_cast<std::size_t>(columns), 0);
        sep.columns.assign(static_cast<std::size_t>(columns), AAAxisWindow{});
        sep.exactColumn.assign(static_cast<std::size_t>(columns), 0);
        sep.quotients.assign(3 * static_cast<std::size_t>(columns), 0.0);
        sep.divisors.assign(3 * static_cast<std::size_t>(columns), 0.0);
        sep.enabled = true;
    } catch (const std::bad_alloc&) {
    }
}

namespace {

template <class S>
inline double linearValue(const AARun& run, S s) {
    if constexpr (std::is_same_v<S, float>)
        return s;
    else
        return run.gamma[s];
}

template <class S>
inline S loadSample(const unsigned char* p) {
    S s;
    std::memcpy(&s, p, sizeof s);
    return s;
}

template <class S>
inline void storeSample(unsigned char* p, S s) {
    std::memcpy(p, &s, sizeof s);
}

template <class S>
inline S fullScale() {
    if constexpr (std::is_same_v<S, float>)
        return 1.0f;
    else
        return std::numeric_limits<S>::max();
}

template <class S>
inline S outputSample(const AARun& run, double v) {
    if constexpr (std::is_same_v<S, float>)
        return static_cast<float>(v);
    else
        return static_cast<S>(invGammaLookup(run.inverseGamma, run.gammaSize, run.oversampling, v));
}

// Marks source pixel (column, row), bit `bit` of the visited set, and puts it
// on the pending list unless it was visited already. False when the lists
// cannot grow.
[[gnu::always_inline]] inline bool mark(AARun& run, int32_t column, int32_t row, std::size_t bit,
                                        std::size_t* top) {
    AASearch& s = run.search;
    uint32_t& word = s.visited[bit >> 5];
    const uint32_t mask = uint32_t{1} << (bit & 31);
    if (word & mask) return true;
    if (word == 0) {
        if (s.touchedCount == s.touchedRoom && !s.growTouched()) return false;
        s.touched[s.touchedCount++] = bit >> 5;
    }
    word |= mask;
    if (*top == s.pendingRoom &&
        !s.growPending(static_cast<std::size_t>(run.ws) * static_cast<std::size_t>(run.hs)))
        return false;
    s.pending[(*top)++] = AAPixel{column, row};
    return true;
}

// mark for any (column, row): nothing outside the source; columns wrap
// around first when the source wraps.
template <bool Wrap>
inline bool visit(AARun& run, int32_t column, int32_t row, std::size_t* top) {
    if constexpr (Wrap) {
        if (column < 0)
            column += run.ws;
        else if (column >= run.ws)
            column -= run.ws;
    }
    if (static_cast<uint32_t>(column) >= static_cast<uint32_t>(run.ws) ||
        static_cast<uint32_t>(row) >= static_cast<uint32_t>(run.hs))
        return true;
    return mark(run, column, row,
                static_cast<std::size_t>(row) * static_cast<std::size_t>(run.ws) + column, top);
}

// The eight neighbours of (c, row) in their order.
template <bool Wrap>
inline bool visitNeighbours(AARun& run, int32_t c, int32_t row, std::size_t* top) {
    const auto ws = static_cast<std::size_t>(run.ws);
    if (c > 0 && c < run.ws - 1 && row > 0 && row < run.hs - 1) {
        // All eight lie inside and none wraps.
        const std::size_t at = static_cast<std::size_t>(row) * ws + c;
        return mark(run, c - 1, row - 1, at - ws - 1, top) && mark(run, c - 1, row, at - 1, top) &&
               mark(run, c - 1, row + 1, at + ws - 1, top) &&
               mark(run, c + 1, row - 1, at - ws + 1, top) && mark(run, c + 1, row, at + 1, top) &&
               mark(run, c + 1, row + 1, at + ws + 1, top) && mark(run, c, row - 1, at - ws, top) &&
               mark(run, c, row + 1, at + ws, top);
    }
    return visit<Wrap>(run, c - 1, row - 1, top) && visit<Wrap>(run, c - 1, row, top) &&
           visit<Wrap>(run, c - 1, row + 1, top) && visit<Wrap>(run, c + 1, row - 1, top) &&
           visit<Wrap>(run, c + 1, row, top) && visit<Wrap>(run, c + 1, row + 1, top) &&
           visit<Wrap>(run, c, row - 1, top) && visit<Wrap>(run, c, row + 1, top);
}

inline bool fitsInt16(int32_t v) {
    return v >= std::numeric_limits<int16_t>::min() && v <= std::numeric_limits<int16_t>::max();
}

// Destination position (centred pixels) of source pixel (px, py), through the
// cache.
inline void position(AARun& run, int32_t px, int32_t py, double* u, double* v) {
    AAPosition& entry = run.search.cache[positionIndex(px, py)];
    if (entry.column == px && entry.row == py) {
        *u = entry.u;
        *v = entry.v;
        return;
    }
    *u = 0.0;
    *v = 0.0;
    mapPoint(run.inverse, px - run.cxs, py - run.cys, u, v);
    if (fitsInt16(px) && fitsInt16(py))
        entry = AAPosition{static_cast<int16_t>(px), static_cast<int16_t>(py), *u, *v};
}

// One destination pixel at (xd, yd) whose source point is (sx, sy) centred,
// (xs, ys) in pixels: the colour sums and the weight total of its search.
// False when the lists cannot grow.
// Whether kernel K has a fast form (aa_kernels.h).
template <class K>
constexpr bool kHasFastForm = requires(double x) {
    K::fastWeight(x, x);
};

// What a search with the fast forms of the kernel leaves for the
// certificate: the terms summed, those whose weight came from the fast
// forms, and the sum of the sizes of the weights.
struct FastTerms {
    int64_t terms = 0;
    int64_t fast = 0;
    double weights = 0.0;
};

// Fast: the weights from the kernel's fast forms where they lie clearly
// apart from 0, else from the kernel itself, so that the search visits
// exactly the pixels it visits with the kernel alone (a weight of 0 ends
// the search there); *terms gets what the certificate needs.
template <class K, class S, bool Wrap, bool Fast = false>
bool searchPixel(AARun& run, double xd, double yd, double sx, double sy, double xs, double ys,
                 double sums[3], double* total, FastTerms* terms = nullptr) {
    constexpr double G = K::kSupport;
    AASearch& s = run.search;
    if (!s.fillCache()) return false;
    for (std::size_t i = 0; i < s.touchedCount; ++i) s.visited[s.touched[i]] = 0;
    s.touchedCount = 0;

    std::size_t top = 0;
    const auto x0 = static_cast<int32_t>(std::floor(xs)), x1 = static_cast<int32_t>(std::ceil(xs));
    const auto y0 = static_cast<int32_t>(std::floor(ys)), y1 = static_cast<int32_t>(std::ceil(ys));
    if (!visit<Wrap>(run, x0, y0, &top) || !visit<Wrap>(run, x1, y0, &top) ||
        !visit<Wrap>(run, x0, y1, &top) || !visit<Wrap>(run, x1, y1, &top))
        return false;

    const double width = run.ws;
    const double half = run.ws / 2.0;
    const int32_t bpp = run.layout->bytesPerPixel;
    const unsigned char* const colours = run.source + run.layout->alphaOffset;
    double r = 0.0, g = 0.0, b = 0.0, w = 0.0;
    while (top > 0) {
        const AAPixel p = s.pending[--top];
        double u, v;
        position(run, p.column, p.row, &u, &v);
        double ex = xd - u, ey = yd - v;
        double fx = (p.column - run.cxs) - sx, fy = (p.row - run.cys) - sy;
        if constexpr (Wrap) {
            if (fx > half) fx -= width;
            if (fx < -half) fx += width;
            if (ex > half) ex -= width;
            if (ex < -half) ex += width;
        }
        // The square root rounds monotonically, so ds >= dd already when
        // the squares say so; only the other case needs the roots.
        const double dd2 = ex * ex + ey * ey, ds2 = fx * fx + fy * fy;
        if (!(ds2 >= dd2)) {
            const double dd = std::sqrt(dd2), ds = std::sqrt(ds2);
            if (ds < dd) {
                const double shorten = ds / dd;
                ex *= shorten;
                ey *= shorten;
            }
        }
        if (!(std::fabs(ex) < G && std::fabs(ey) < G)) continue;
        double weight;
        if constexpr (Fast) {
            // |fast product - product| is below 2.1 kFastError (kernels of at
            // most 1); beyond twice that the product is not 0 either.
            weight = K::fastWeight(ey, G) * K::fastWeight(ex, G);
            if (std::fabs(weight) > 5.0 * K::kFastError) {
                ++terms->fast;
            } else {
                weight = K::weight(ey, G) * K::weight(ex, G);
            }
            if (weight == 0.0) continue;
            ++terms->terms;
            terms->weights += std::fabs(weight);
        } else {
            weight = K::weight(ey, G) * K::weight(ex, G);
            if (weight == 0.0) continue;
        }

        const unsigned char* pixel =
            colours + p.row * run.sourceLine + std::ptrdiff_t{p.column} * bpp;
        r += weight * linearValue(run, loadSample<S>(pixel));
        g += weight * linearValue(run, loadSample<S>(pixel + sizeof(S)));
        b += weight * linearValue(run, loadSample<S>(pixel + 2 * sizeof(S)));
        w += weight;

        if (!visitNeighbours<Wrap>(run, p.column, p.row, &top)) return false;
    }
    sums[0] = r;
    sums[1] = g;
    sums[2] = b;
    *total = w;
    return true;
}

// Colour channels written by channel mode (bit c for channel c); alpha, where
// there is one, becomes full scale in every mode.
constexpr unsigned kWrittenChannels[7] = {7, 1, 2, 4, 3, 5, 6};

template <class S>
void writePixel(const AARun& run, unsigned char* dst, const double sums[3], double total) {
    if (total == 0.0) total = 1.0;
    const PixelLayout& layout = *run.layout;
    if (hasAlpha(layout)) storeSample<S>(dst, fullScale<S>());
    const unsigned channels =
        run.channelMode >= 0 && run.channelMode <= 6 ? kWrittenChannels[run.channelMode] : 0;
    for (int c = 0; c < 3; ++c)
        if (channels & (1u << c))
            storeSample<S>(dst + layout.alphaOffset + c * sizeof(S),
                           outputSample<S>(run, sums[c] / total));
}

// Whether the source alpha at the pixel of point (xs, ys), both clamped at
// 0 from below, is exactly 0.
template <class S>
bool alphaIsZero(const AARun& run, double xs, double ys) {
    const int32_t column = std::max(static_cast<int32_t>(std::floor(xs)), 0);
    const int32_t row = std::max(static_cast<int32_t>(std::floor(ys)), 0);
    const unsigned char* p =
        run.source + row * run.sourceLine + std::ptrdiff_t{column} * run.layout->bytesPerPixel;
    return loadSample<S>(p) == S{0};
}

// ---- Separable runs --------------------------------------------------------

// Whether a placed row's u differ from columnU or its v from v[0], bit for
// bit.
[[gnu::always_inline]] inline bool rowDiffersBody(const double* u, const double* v,
                                                  const double* columnU, int32_t ws) {
    auto bits = [](const double* p) {
        uint64_t b;
        std::memcpy(&b, p, sizeof b);
        return b;
    };
    const uint64_t vBits = bits(v);
    uint64_t differ = 0;
    for (int32_t px = 0; px < ws; ++px)
        differ |= (bits(u + px) ^ bits(columnU + px)) | (bits(v + px) ^ vBits);
    return differ != 0;
}

bool rowDiffersPlain(const double* u, const double* v, const double* columnU, int32_t ws) {
    return rowDiffersBody(u, v, columnU, ws);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] bool rowDiffersAvx2(const double* u, const double* v, const double* columnU,
                                            int32_t ws) {
    return rowDiffersBody(u, v, columnU, ws);
}
#endif

// Takes the run's reference positions once a thread has published them.
void adoptReference(AARun& run) {
    AASeparable& sep = run.separable;
    if (sep.columnsPlaced) return;
    const AASharedRows& shared = *run.sharedRows;
    if (shared.uState.load(std::memory_order_acquire) != 2) return;
    std::copy_n(shared.u.data(), run.ws, sep.u.data());
    sep.columnsPlaced = true;
}

bool placeRowHere(AARun& run, int32_t py);

// placeRow through the run's shared rows: a row another thread placed is
// taken as it is; one placed here is published. The first row whose y is the
// same in every column becomes the reference unless another thread's did.
bool placeSharedRow(AARun& run, int32_t py) {
    AASeparable& sep = run.separable;
    AASharedRows& shared = *run.sharedRows;
    adoptReference(run);
    if (sep.columnsPlaced) {
        const uint8_t known = shared.verdict[py].load(std::memory_order_acquire);
        if (known != 0) {
            sep.rowPlaced[py] = known;
            if (known == 1)
                sep.v[py] = std::bit_cast<double>(shared.v[py].load(std::memory_order_relaxed));
            return known == 1;
        }
    }
    const bool reference = !sep.columnsPlaced;
    bool separable = placeRowHere(run, py);
    if (reference && separable) {
        // This row's u is the thread's reference now; the run's must be the
        // same for every thread.
        int32_t none = 0;
        if (shared.uState.compare_exchange_strong(none, 1, std::memory_order_acq_rel)) {
            std::copy_n(sep.u.data(), run.ws, shared.u.data());
            shared.uState.store(2, std::memory_order_release);
        } else {
            while (shared.uState.load(std::memory_order_acquire) != 2) std::this_thread::yield();
            std::copy_n(shared.u.data(), run.ws, sep.u.data());
            const double* const u = sep.rowU.data();
            const double* const v = sep.rowV.data();
#if defined(__x86_64__)
            separable = aaAvx2Enabled ? !rowDiffersAvx2(u, v, sep.u.data(), run.ws)
                                      : !rowDiffersPlain(u, v, sep.u.data(), run.ws);
#else
            separable = !rowDiffersPlain(u, v, sep.u.data(), run.ws);
#endif
            sep.rowPlaced[py] = separable ? 1 : 2;
        }
    }
    // A row whose y varies is not separable with any reference.
    if (separable)
        shared.v[py].store(std::bit_cast<uint64_t>(sep.v[py]), std::memory_order_relaxed);
    shared.verdict[py].store(separable ? 1 : 2, std::memory_order_release);
    return separable;
}

// Places source row py through the inverse step, once per thread (once per
// run where the threads share their rows): true when every column gets the
// destination x of the reference row (the first placed) and one destination
// y.
bool placeRow(AARun& run, int32_t py) {
    AASeparable& sep = run.separable;
    if (sep.rowPlaced[py]) return sep.rowPlaced[py] == 1;
    return run.sharedRows ? placeSharedRow(run, py) : placeRowHere(run, py);
}

// placeRow on this thread alone.
bool placeRowHere(AARun& run, int32_t py) {
    AASeparable& sep = run.separable;
    // The step writes straight into the row arrays and nothing waits for
    // its results before the whole row is placed; the verdict comes after.
    const int32_t ws = run.ws;
    double* const u = sep.rowU.data();
    double* const v = sep.rowV.data();
    const PointMap& inverse = run.inverse;
    double* const columnU = sep.u.data();
    // Compared bit for bit: equal bits give equal offsets and weights
    // downstream, whatever the values (a NaN included).
    bool separable = true;
    if (inverse.separable && sep.columnsPlaced) {
        // Every column of this row lands where the reference row's do; its
        // first point gives the row's y.
        mapRow(inverse, -run.cxs, py - run.cys, 1, u, v, sep.rowMapped.data());
    } else if (inverse.stack || inverse.rowSteps > 0 || !sep.columnsPlaced) {
        mapRow(inverse, -run.cxs, py - run.cys, ws, u, v, sep.rowMapped.data());
        if (!sep.columnsPlaced) std::copy_n(u, ws, columnU);
#if defined(__x86_64__)
        separable = aaAvx2Enabled ? !rowDiffersAvx2(u, v, columnU, ws)
                                  : !rowDiffersPlain(u, v, columnU, ws);
#else
        separable = !rowDiffersPlain(u, v, columnU, ws);
#endif
    } else {
        // mapRow's points one by one, without the return values that nobody
        // reads here, each compared as soon as it is written (while the next
        // call runs). y is read from memory that the calls might change, so
        // it is loaded afresh and never stored: no value is carried from one
        // call to the next.
        const CoordFunc function = inverse.function;
        void* const params = inverse.params;
        const double x0 = -run.cxs;
        sep.placedY = py - run.cys;
        const double* const y = &sep.placedY;
        u[0] = v[0] = 0.0;
        function(x0 + 0, *y, u, v, params);  // + 0 as mapRow: -0 becomes +0
        const uint64_t vBits = std::bit_cast<uint64_t>(v[0]);
        uint64_t differ = std::bit_cast<uint64_t>(u[0]) ^ std::bit_cast<uint64_t>(columnU[0]);
        for (int32_t px = 1; px < ws; ++px) {
            u[px] = 0.0;
            v[px] = 0.0;
            function(x0 + px, *y, u + px, v + px, params);
            differ |= (std::bit_cast<uint64_t>(u[px]) ^ std::bit_cast<uint64_t>(columnU[px])) |
                      (std::bit_cast<uint64_t>(v[px]) ^ vBits);
        }
        separable = differ == 0;
    }
    const double rowV = v[0];
    sep.rowPlaced[py] = separable ? 1 : 2;
    if (!separable) return false;
    sep.columnsPlaced = true;
    sep.v[py] = rowV;
    return true;
}

}  // namespace

bool AASharedRows::allocate(int32_t ws, int32_t hs) {
    try {
        verdict.reset(new std::atomic<uint8_t>[static_cast<std::size_t>(hs)]());
        v.reset(new std::atomic<uint64_t>[static_cast<std::size_t>(hs)]());
        u.assign(static_cast<std::size_t>(ws), 0.0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

namespace {

// Nonzero weights this small could make a product of two of them 0, which a
// rectangle would not show.
constexpr double kSmallestWeight = 1e-150;

// Windows of this many pixels or more take the search.
constexpr int32_t kLongestWindow = 32768;

// The axis window of destination coordinate d (xd or yd) whose source point
// is p (centred; pixel p + centre) along an axis of `size` source pixels with
// centre `centre`, where position(i) is the destination coordinate of source
// pixel i; its weights go into pool from `offset` on. Usable (state 1) when
// every pixel that the search may visit along this axis (the seeds, the run
// and its two neighbours) has a destination offset no longer than its source
// offset: the squares that decide on shortening then never ask for it,
// whatever the other axis gives, because rounding keeps order. And no weight
// may be so small that a product of two could vanish. The pool may throw
// std::bad_alloc.
template <class K, class Position>
void axisWindow(double d, double p, double centre, int32_t size, Position position,
                std::vector<double>& pool, std::size_t offset, AAAxisWindow* window) {
    constexpr double G = K::kSupport;
    const double point = p + centre;
    const auto s0 = static_cast<int32_t>(std::floor(point));
    const auto s1 = static_cast<int32_t>(std::ceil(point));
    auto weightAt = [&](int32_t i, double* w) {
        if (i < 0 || i >= size) return false;
        const double e = d - position(i);
        if (!(std::fabs(e) < G)) return false;
        *w = K::weight(e, G);
        return *w != 0.0;
    };
    double w = 0.0;
    int32_t first = s0, last = s0 - 1;
    if (weightAt(s0, &w))
        first = last = s0;
    else if (weightAt(s1, &w))
        first = last = s1;
    if (last >= first) {
        while (weightAt(first - 1, &w)) --first;
        while (weightAt(last + 1, &w)) ++last;
    }
    window->first = first;
    window->count = last - first + 1;
    window->seed0 = s0 - first;
    window->seed1 = s1 - first;
    window->weights = offset;
    bool usable = true;
    if (window->count > 0) {
        pool.resize(offset + static_cast<std::size_t>(window->count));
        for (int32_t i = first; i <= last; ++i) {
            weightAt(i, &w);
            pool[offset + (i - first)] = w;
            usable = usable && std::fabs(w) >= kSmallestWeight;
        }
    }
    // The seeds, and the run with its neighbours.
    const int32_t from = std::max(window->count > 0 ? std::min(s0, first - 1) : s0, 0);
    const int32_t to = std::min(window->count > 0 ? std::max(s1, last + 1) : s1, size - 1);
    for (int32_t i = from; i <= to && usable; ++i) {
        const double e = d - position(i);
        const double f = (i - centre) - p;
        usable = std::fabs(f) >= std::fabs(e);
    }
    // Orders are keyed by 15-bit sizes and seeds.
    usable = usable && window->count < kLongestWindow;
    window->state = usable ? 1 : 2;
}

// Checks that the row's source points are separable (one source y for the
// row, each column's source x as in earlier rows) and sets up the row's
// window. False when the row takes the general search; a check that fails
// ends the separable treatment of the run.
template <class K>
bool prepareRow(AARun& run, double yd, int32_t begin, int32_t end) {
    AASeparable& sep = run.separable;
    bool any = false;
    for (int32_t j = begin; j < end; ++j) {
        if (!run.rowSearched[j]) continue;
        if (!any) sep.sy = run.rowY[j];
        any = true;
        if (run.rowY[j] != sep.sy || (sep.sxKnown[j] && run.rowX[j] != sep.sx[j])) {
            sep.enabled = false;
            return false;
        }
        if (!sep.sxKnown[j]) {
            sep.sx[j] = run.rowX[j];
            sep.sxKnown[j] = 1;
        }
    }
    if (!any) return false;
    // The rows the window may reach are placed first; one that is not
    // separable ends it all.
    bool placed = true;
    auto rowPosition = [&](int32_t py) {
        placed = placed && placeRow(run, py);
        return placed ? sep.v[py] : std::numeric_limits<double>::quiet_NaN();
    };
    axisWindow<K>(yd, sep.sy, run.cys, run.hs, rowPosition, sep.rowWeights, 0, &sep.row);
    if (!placed) {
        sep.enabled = false;
        return false;
    }
    return sep.row.state == 1 && sep.columnsPlaced;
}

// The window of region column j, computed when first needed.
template <class K>
const AAAxisWindow& columnWindow(AARun& run, int32_t j) {
    AASeparable& sep = run.separable;
    AAAxisWindow& window = sep.columns[j];
    if (window.state == 0) {
        auto columnPosition = [&](int32_t px) { return sep.u[px]; };
        axisWindow<K>(run.left + j - run.cxd, sep.sx[j], run.cxs, run.ws, columnPosition, sep.pool,
                      sep.pool.size(), &window);
        // A reduction puts each source column into a few windows; steps that
        // put it into many would make the pool grow without bound.
        const std::size_t limit = 16 * (static_cast<std::size_t>(run.ws) +
                                        static_cast<std::size_t>(run.right - run.left)) +
                                  65536;
        if (sep.pool.size() > limit) {
            sep.pool.resize(window.weights);
            window.state = 2;
        }
    }
    return window;
}

// Key of a rectangle's search order: its shape and its seeds.
uint64_t orderKey(const AAAxisWindow& col, const AAAxisWindow& row) {
    return (uint64_t(col.count) << 48) | (uint64_t(row.count) << 32) |
           (uint64_t(col.seed0 + 1) << 17) | (uint64_t(col.seed1 - col.seed0) << 16) |
           (uint64_t(row.seed0 + 1) << 1) | uint64_t(row.seed1 - row.seed0);
}

// Search orders kept for a run, in cells; larger rectangles take the search.
constexpr std::size_t kOrderCells = std::size_t{1} << 22;

// The order in which the search takes the cells of the rectangle of column
// window col and the row's window off the pending list: the seeds (seed0 or
// seed1 of each axis, relative to the rectangle) in their order, then the
// eight neighbours of each cell taken, in their order, each once. Null when
// the rectangle is empty or its order would not fit.
const AACell* rectangleOrder(const AARun& run, AASeparable& sep, const AAAxisWindow& col) {
    const AAAxisWindow& row = sep.row;
    const std::ptrdiff_t line = run.sourceLine;
    const int32_t bpp = run.layout->bytesPerPixel;
    if (col.count == 0 || row.count == 0) return nullptr;
    const uint64_t key = orderKey(col, row);
    if (auto found = sep.orders.find(key); found != sep.orders.end())
        return sep.cells.data() + found->second.first;
    const int32_t w = col.count, h = row.count;
    const auto count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    if (count > kOrderCells || sep.cells.size() + count > kOrderCells) return nullptr;
    // Byte offsets of the cells are 32 bits.
    if ((h - 1) * line + std::ptrdiff_t{w - 1} * bpp > std::numeric_limits<int32_t>::max())
        return nullptr;
    const std::size_t offset = sep.cells.size();
    sep.scratchVisited.assign(count, 0);
    sep.scratchStack.clear();
    auto push = [&](int32_t x, int32_t y) {
        if (x < 0 || x >= w || y < 0 || y >= h) return;
        uint8_t& seen = sep.scratchVisited[std::size_t(y) * w + x];
        if (seen) return;
        seen = 1;
        sep.scratchStack.push_back(
            AACell{uint16_t(x), uint16_t(y), int32_t(y * line + std::ptrdiff_t{x} * bpp)});
    };
    push(col.seed0, row.seed0);
    push(col.seed1, row.seed0);
    push(col.seed0, row.seed1);
    push(col.seed1, row.seed1);
    sep.cells.reserve(offset + count);
    while (!sep.scratchStack.empty()) {
        const AACell c = sep.scratchStack.back();
        sep.scratchStack.pop_back();
        sep.cells.push_back(c);
        const int32_t x = c.x, y = c.y;
        push(x - 1, y - 1);
        push(x - 1, y);
        push(x - 1, y + 1);
        push(x + 1, y - 1);
        push(x + 1, y);
        push(x + 1, y + 1);
        push(x, y - 1);
        push(x, y + 1);
    }
    sep.orders.emplace(key, std::make_pair(offset, count));
    return sep.cells.data() + offset;
}

// Up to kLanes destination pixels whose rectangles share one order, summed
// together: lane i holds pixel i's sums, computed exactly as alone (the lanes
// never mix), so that one pixel's additions need not wait for another's.
constexpr int kLanes = 4;
using Lanes = double __attribute__((vector_size(8 * kLanes)));

template <class S>
[[gnu::always_inline]] inline void rectangleSumsBody(const AARun& run, const AACell* cells,
                                                     const AAAxisWindow* const cols[kLanes],
                                                     double* laneWeights, double sums[kLanes][3],
                                                     double totals[kLanes]) {
    const AASeparable& sep = run.separable;
    const AAAxisWindow& row = sep.row;
    const auto count = static_cast<std::size_t>(cols[0]->count) * row.count;
    const int32_t bpp = run.layout->bytesPerPixel;
    const std::ptrdiff_t line = run.sourceLine;
    const unsigned char* base[kLanes];
    for (int i = 0; i < kLanes; ++i)
        base[i] = run.source + run.layout->alphaOffset + row.first * line +
                  std::ptrdiff_t{cols[i]->first} * bpp;
    // The lanes' column weights side by side, one load per cell.
    double* const wx = laneWeights;
    for (int32_t x = 0; x < cols[0]->count; ++x)
        for (int i = 0; i < kLanes; ++i) wx[x * kLanes + i] = sep.pool[cols[i]->weights + x];
    const double* const wy = sep.rowWeights.data();
    Lanes r{}, g{}, b{}, w{};
    for (std::size_t k = 0; k < count; ++k) {
        const AACell c = cells[k];
        const std::ptrdiff_t at = c.offset;
        Lanes weight, red, green, blue;
        std::memcpy(&weight, wx + c.x * kLanes, sizeof weight);
        for (int i = 0; i < kLanes; ++i) {
            const unsigned char* pixel = base[i] + at;
            red[i] = linearValue(run, loadSample<S>(pixel));
            green[i] = linearValue(run, loadSample<S>(pixel + sizeof(S)));
            blue[i] = linearValue(run, loadSample<S>(pixel + 2 * sizeof(S)));
        }
        weight = wy[c.y] * weight;
        r += weight * red;
        g += weight * green;
        b += weight * blue;
        w += weight;
    }
    for (int i = 0; i < kLanes; ++i) {
        sums[i][0] = r[i];
        sums[i][1] = g[i];
        sums[i][2] = b[i];
        totals[i] = w[i];
    }
}

// rectangleSums for processors without AVX2 and for those with it, where the
// lanes fit one register: the same operations, the same results.
template <class S>
void rectangleSums(const AARun& run, const AACell* cells, const AAAxisWindow* const cols[kLanes],
                   double* laneWeights, double sums[kLanes][3], double totals[kLanes]) {
    rectangleSumsBody<S>(run, cells, cols, laneWeights, sums, totals);
}

#if defined(__x86_64__)
template <class S>
[[gnu::target("avx2")]] void rectangleSumsAvx2(const AARun& run, const AACell* cells,
                                               const AAAxisWindow* const cols[kLanes],
                                               double* laneWeights, double sums[kLanes][3],
                                               double totals[kLanes]) {
    rectangleSumsBody<S>(run, cells, cols, laneWeights, sums, totals);
}

#endif

// The sums of kLanes rectangles that share an order; the lane weights must
// have room for kLanes weights per rectangle column.
template <class S>
void sumRectangles(AARun& run, const AACell* cells, const AAAxisWindow* const cols[kLanes],
                   double sums[kLanes][3], double totals[kLanes]) {
    double* const room = run.separable.laneWeights.data();
#if defined(__x86_64__)
    if (aaAvx2Enabled) return rectangleSumsAvx2<S>(run, cells, cols, room, sums, totals);
#endif
    rectangleSums<S>(run, cells, cols, room, sums, totals);
}

// ---- Exact sums --------------------------------------------------------------
//
// When the weights of both windows are integers times powers of two and the
// sample values are integers, every product of a rectangle and every partial
// sum of its products, in any order, is an integer multiple of one power of
// two below 2^53 in size: the floating-point additions are all exact, so the
// search's sums are the exact sums, which integer arithmetic gives as well,
// column sums first. Scales by powers of two with the box and the triangle
// filter are such.

// Weights finer than 2^-kLargestShift stay with the floating-point sums.
constexpr int32_t kLargestShift = 64;

// Sets the window's shift and integer sums from its count weights and writes
// the integers to out, or shift -1 when they are not all integers times one
// power of two below 2^31.
void integerWeights(const double* weights, int32_t count, int32_t* out, AAAxisWindow* window) {
    window->shift = -1;
    int32_t shift = 0;
    for (int32_t i = 0; i < count; ++i) {
        const double w = weights[i];
        if (!std::isfinite(w)) return;
        if (w == 0.0) continue;
        // A normal w is M 2^(E - 1075) with M its 53-bit significand and E
        // its biased exponent: an odd integer times 2^(E - 1075 + trailing
        // zeros of M). Subnormal weights are far finer than the finest shift.
        const auto bits = std::bit_cast<uint64_t>(w);
        const auto exponent = static_cast<int32_t>((bits >> 52) & 0x7ff);
        if (exponent == 0) return;
        const uint64_t significand = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
        shift = std::max(shift, 1075 - exponent - std::countr_zero(significand));
        if (shift > kLargestShift) return;
    }
    int64_t sum = 0, absSum = 0;
    for (int32_t i = 0; i < count; ++i) {
        // Times 2^shift (0 <= shift <= kLargestShift): exact.
        const double a = weights[i] * std::bit_cast<double>(uint64_t(1023 + shift) << 52);
        if (!(std::fabs(a) < 0x1p31)) return;
        out[i] = static_cast<int32_t>(a);
        sum += out[i];
        absSum += out[i] < 0 ? -int64_t{out[i]} : out[i];
    }
    window->shift = shift;
    window->integerSum = sum;
    window->integerAbsSum = absSum;
}

// Bytes ahead in each source row that a chunk asks the cache for: the rows
// of a window are short runs of one row each, too short for the hardware to
// see them coming.
constexpr std::ptrdiff_t kPrefetchAhead = 1024;

// out[i] = sum over the count rows r of weights[r] x sample i of row r, for
// the N samples from p on, summed in A: the chunk's sums stay in registers
// while all rows pass, so that only the source is read from memory and each
// sum is stored once. A 16-bit A wraps around, which leaves every sum exact
// whose true value fits in it.
template <class S, class A, std::size_t N>
[[gnu::always_inline]] inline void columnChunk(const unsigned char* p, std::ptrdiff_t line,
                                               const int32_t* weights, int32_t count,
                                               int32_t* out) {
    A acc[N];
    if constexpr (N > 1) __builtin_prefetch(p + kPrefetchAhead);
    const auto w0 = static_cast<A>(weights[0]);
    for (std::size_t i = 0; i < N; ++i)
        acc[i] = static_cast<A>(w0 * static_cast<A>(loadSample<S>(p + i * sizeof(S))));
    for (int32_t r = 1; r < count; ++r) {
        const unsigned char* const q = p + r * line;
        if constexpr (N > 1) __builtin_prefetch(q + kPrefetchAhead);
        const auto w = static_cast<A>(weights[r]);
        for (std::size_t i = 0; i < N; ++i)
            acc[i] = static_cast<A>(acc[i] + w * static_cast<A>(loadSample<S>(q + i * sizeof(S))));
    }
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<int32_t>(acc[i]);
}

// columnChunk over the `samples` samples from `first` on.
template <class S, class A>
[[gnu::always_inline]] inline void columnSumsBody(const unsigned char* first, std::ptrdiff_t line,
                                                  const int32_t* weights, int32_t count,
                                                  std::size_t samples, int32_t* out) {
    constexpr std::size_t kChunk = 64;
    std::size_t b = 0;
    for (; b + kChunk <= samples; b += kChunk)
        columnChunk<S, A, kChunk>(first + b * sizeof(S), line, weights, count, out + b);
    for (; b < samples; ++b)
        columnChunk<S, A, 1>(first + b * sizeof(S), line, weights, count, out + b);
}

template <class S, class A>
void columnSumsPlain(const unsigned char* first, std::ptrdiff_t line, const int32_t* weights,
                     int32_t count, std::size_t samples, int32_t* out) {
    columnSumsBody<S, A>(first, line, weights, count, samples, out);
}

#if defined(__x86_64__)
template <class S, class A>
[[gnu::target("avx2")]] void columnSumsAvx2(const unsigned char* first, std::ptrdiff_t line,
                                            const int32_t* weights, int32_t count,
                                            std::size_t samples, int32_t* out) {
    columnSumsBody<S, A>(first, line, weights, count, samples, out);
}

template <class S, class A>
[[gnu::target("avx512f,avx512bw")]] void columnSumsAvx512(const unsigned char* first,
                                                          std::ptrdiff_t line,
                                                          const int32_t* weights, int32_t count,
                                                          std::size_t samples, int32_t* out) {
    columnSumsBody<S, A>(first, line, weights, count, samples, out);
}

bool processorHasAvx512bw() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bw");
}

const bool kAvx512bw = processorHasAvx512bw();
#endif

// The column sums in A, on the widest instructions the processor has.
template <class S, class A>
void columnSums(const unsigned char* first, std::ptrdiff_t line, const int32_t* weights,
                int32_t count, std::size_t samples, int32_t* out) {
#if defined(__x86_64__)
    if (aaAvx2Enabled && kAvx512bw)
        return columnSumsAvx512<S, A>(first, line, weights, count, samples, out);
    if (aaAvx2Enabled) return columnSumsAvx2<S, A>(first, line, weights, count, samples, out);
#endif
    columnSumsPlain<S, A>(first, line, weights, count, samples, out);
}

// Readies the exact sums of a destination row whose rectangles are usable:
// the row window's integers, the region columns that take exact sums
// (exactColumn) and the column sums of the source columns from *spanFirst on
// that they reach. False when no pixel of the row takes them. The pools may
// throw std::bad_alloc.
template <class K, class S>
bool prepareExactRow(AARun& run, int32_t begin, int32_t end, int32_t* spanFirst) {
    AASeparable& sep = run.separable;
    AAAxisWindow& row = sep.row;
    if (row.count == 0) return false;
    sep.rowIntegers.resize(static_cast<std::size_t>(row.count));
    integerWeights(sep.rowWeights.data(), row.count, sep.rowIntegers.data(), &row);
    // Column sums are 32 bits; the sums of a pixel stay below 2^53 (with
    // room for the rounding of this test).
    const double largest = run.gammaSize - 1;
    if (row.shift < 0 || !(double(row.integerAbsSum) * largest < 0x1p30)) return false;
    int32_t first = run.ws, last = -1;
    for (int32_t j = begin; j < end; ++j) {
        sep.exactColumn[j] = 0;
        if (!run.rowSearched[j]) continue;
        columnWindow<K>(run, j);
        AAAxisWindow& col = sep.columns[j];
        if (col.state != 1 || col.count == 0) continue;
        if (col.shift == -2) {
            if (sep.integerPool.size() < sep.pool.size()) sep.integerPool.resize(sep.pool.size());
            integerWeights(sep.pool.data() + col.weights, col.count,
                           sep.integerPool.data() + col.weights, &col);
        }
        if (col.shift < 0 ||
            !(double(col.integerAbsSum) * double(row.integerAbsSum) * largest < 0x1p52))
            continue;
        sep.exactColumn[j] = 1;
        first = std::min(first, col.first);
        last = std::max(last, col.first + col.count - 1);
    }
    if (last < first) return false;
    *spanFirst = first;
    const int32_t spp = run.layout->samplesPerPixel;
    const std::size_t samples = static_cast<std::size_t>(last - first + 1) * spp;
    // One sum more: a pixel's sums are read four samples at a time.
    if (sep.columnSums.size() < samples + 1) sep.columnSums.resize(samples + 1);
    const unsigned char* const start =
        run.source + row.first * run.sourceLine + std::ptrdiff_t{first} * run.layout->bytesPerPixel;
    // Sums of 8-bit samples with weights of one sign that stay below 2^16
    // take 16 bits: twice the samples per instruction.
    const int32_t* const weights = sep.rowIntegers.data();
    bool narrow = sizeof(S) == 1 && double(row.integerAbsSum) * largest < 0x1p16;
    for (int32_t r = 0; r < row.count && narrow; ++r) narrow = weights[r] >= 0;
    if (narrow)
        columnSums<S, uint16_t>(start, run.sourceLine, weights, row.count, samples,
                                sep.columnSums.data());
    else
        columnSums<S, int32_t>(start, run.sourceLine, weights, row.count, samples,
                               sep.columnSums.data());
    return true;
}

// The pixels of region columns j .. j + n - 1, all taking exact sums, written
// to dst (the first one's): their sums first, then every division of the run
// in one loop (each quotient the same bits as alone), then the samples.
template <class S>
[[gnu::always_inline]] inline void writeExactRunBody(AARun& run, int32_t j, int32_t n,
                                                     int32_t spanFirst, unsigned char* dst) {
    AASeparable& sep = run.separable;
    const AAAxisWindow& row = sep.row;
    const PixelLayout& layout = *run.layout;
    const int32_t spp = layout.samplesPerPixel;
    const int32_t bpp = layout.bytesPerPixel;
    const int32_t* const integers = sep.integerPool.data();
    const int32_t* const sums = sep.columnSums.data() + layout.alphaOffset / layout.bytesPerSample -
                                std::ptrdiff_t{spanFirst} * spp;
    double* const quotient = sep.quotients.data();
    double* const divisor = sep.divisors.data();
    const int64_t rowSum = row.integerSum;
    // Bound of a column sum (of any sample); a pixel's sums below 2^31 in
    // size are summed in 32 bits, its three samples and the next at once.
    const double columnBound = double(row.integerAbsSum) * double(run.gammaSize - 1);
    using Quad = uint32_t __attribute__((vector_size(16)));
    for (int32_t k = 0; k < n; ++k) {
        const AAAxisWindow& col = sep.columns[j + k];
        const int32_t* const a = integers + col.weights;
        const int32_t* const v = sums + std::ptrdiff_t{col.first} * spp;
        int64_t r = 0, g = 0, b = 0;
        if (double(col.integerAbsSum) * columnBound < 0x1p31) {
            // Wrapping unsigned lanes: each sum, of 32 bits in size, comes out exact.
            Quad acc = {0, 0, 0, 0};
            for (int32_t i = 0; i < col.count; ++i) {
                Quad samples;
                std::memcpy(&samples, v + std::ptrdiff_t{i} * spp, sizeof samples);
                acc += static_cast<uint32_t>(a[i]) * samples;
            }
            r = static_cast<int32_t>(acc[0]);
            g = static_cast<int32_t>(acc[1]);
            b = static_cast<int32_t>(acc[2]);
        } else {
            for (int32_t i = 0; i < col.count; ++i) {
                const int64_t w = a[i];
                const int32_t* p = v + std::ptrdiff_t{i} * spp;
                r += w * p[0];
                g += w * p[1];
                b += w * p[2];
            }
        }
        // 2^-shift (shift below 2 x kLargestShift + 1): the products are exact.
        const double scale = std::bit_cast<double>(uint64_t(1023 - (col.shift + row.shift)) << 52);
        double total = static_cast<double>(col.integerSum * rowSum) * scale;
        if (total == 0.0) total = 1.0;
        quotient[3 * k] = static_cast<double>(r) * scale;
        quotient[3 * k + 1] = static_cast<double>(g) * scale;
        quotient[3 * k + 2] = static_cast<double>(b) * scale;
        divisor[3 * k] = divisor[3 * k + 1] = divisor[3 * k + 2] = total;
    }
    for (int32_t k = 0; k < 3 * n; ++k) quotient[k] /= divisor[k];
    const unsigned channels =
        run.channelMode >= 0 && run.channelMode <= 6 ? kWrittenChannels[run.channelMode] : 0;
    const bool alpha = hasAlpha(layout);
    const std::ptrdiff_t colour = layout.alphaOffset;
    for (int32_t k = 0; k < n; ++k) {
        unsigned char* const pixel = dst + std::ptrdiff_t{k} * bpp;
        if (alpha) storeSample<S>(pixel, fullScale<S>());
        for (int c = 0; c < 3; ++c)
            if (channels & (1u << c))
                storeSample<S>(pixel + colour + c * sizeof(S),
                               outputSample<S>(run, quotient[3 * k + c]));
    }
}

template <class S>
void writeExactRunPlain(AARun& run, int32_t j, int32_t n, int32_t spanFirst, unsigned char* dst) {
    writeExactRunBody<S>(run, j, n, spanFirst, dst);
}

#if defined(__x86_64__)
template <class S>
[[gnu::target("avx2")]] void writeExactRunAvx2(AARun& run, int32_t j, int32_t n, int32_t spanFirst,
                                               unsigned char* dst) {
    writeExactRunBody<S>(run, j, n, spanFirst, dst);
}
#endif

template <class S>
void writeExactRun(AARun& run, int32_t j, int32_t n, int32_t spanFirst, unsigned char* dst) {
#if defined(__x86_64__)
    if (aaAvx2Enabled) return writeExactRunAvx2<S>(run, j, n, spanFirst, dst);
#endif
    writeExactRunPlain<S>(run, j, n, spanFirst, dst);
}

// ---- Certified sums ----------------------------------------------------------
//
// Where the exact sums do not apply (weights that are not integers times
// powers of two, as Lanczos', or samples through a gamma table), a
// rectangle's sums are formed separably instead: the row window's column
// sums over the source row first, then each pixel's columns, in any order and
// with fused multiply-adds. Each such sum, and the search's in its own order,
// lies within gamma(n + 2) x sum |wx| |wy| |v| of the exact sum (n = the
// rectangle's pixels, gamma(k) = k u / (1 - k u), u = 2^-53): so the search's
// quotient lies in an interval around the separable one that both bounds give.
// The inverse gamma lookup is monotone; where it gives the same sample at both
// ends of the interval, that sample is the one the search writes. Where it
// does not (a quotient next to the step between two samples), the pixel is
// summed in the search's order as before.

// Whether the certified sums may replace the rectangles' ordered sums: true
// unless a test switches them off to compare with the ordered sums.
}  // namespace

bool aaCertifiedSumsEnabled = true;

bool certifiableTables(const GammaTables& tables, double* largest) {
    if (tables.empty()) return false;
    const double* forward = tables.gammaTable();
    const uint16_t* inverse = tables.invGammaTable();
    double most = 0.0;
    for (int32_t i = 0; i < tables.size(); ++i) {
        if (!(std::isfinite(forward[i]) && forward[i] >= 0.0)) return false;
        most = std::max(most, forward[i]);
    }
    const int32_t entries = tables.size() * tables.oversampling();
    for (int32_t j = 1; j < entries; ++j)
        if (inverse[j] < inverse[j - 1]) return false;
    *largest = most;
    return true;
}

namespace {

using Quad = double __attribute__((vector_size(32)));

// The row window's column sums of the samples from `first` on (count of
// them, a multiple of four): out[i] = sum over the window's rows r of wy[r] x
// linear value of sample i of row r.
template <class S, bool Identity>
void certifiedColumnSumsPlain(const AARun& run, const unsigned char* first, std::size_t count,
                              double* out) {
    const AAAxisWindow& row = run.separable.row;
    const double* const wy = run.separable.rowWeights.data();
    constexpr std::size_t kChunk = 16;
    for (std::size_t b = 0; b < count; b += kChunk) {
        double acc[kChunk] = {};
        const std::size_t n = std::min(kChunk, count - b);
        for (int32_t r = 0; r < row.count; ++r) {
            const unsigned char* const p = first + r * run.sourceLine + b * sizeof(S);
            for (std::size_t i = 0; i < n; ++i) {
                const S v = loadSample<S>(p + i * sizeof(S));
                acc[i] += wy[r] * (Identity ? double(v) : run.gamma[v]);
            }
        }
        std::copy_n(acc, n, out + b);
    }
}

#if defined(__x86_64__)
// Four samples from p as doubles: converted, or looked up in the table.
template <class S, bool Identity>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256d linearQuad(const unsigned char* p,
                                                                          const double* table) {
    if constexpr (Identity) {
        if constexpr (sizeof(S) == 1)
            return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_loadu_si32(p)));
        else
            return _mm256_cvtepi32_pd(
                _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    } else {
        __m128i index;
        if constexpr (sizeof(S) == 1)
            index = _mm_cvtepu8_epi32(_mm_loadu_si32(p));
        else
            index = _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
        const __m256d none = _mm256_setzero_pd();
        return _mm256_mask_i32gather_pd(none, table, index,
                                        _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), 8);
    }
}

template <class S, bool Identity>
[[gnu::target("avx2,fma")]] void certifiedColumnSumsAvx2(const AARun& run,
                                                         const unsigned char* first,
                                                         std::size_t count, double* out) {
    const AAAxisWindow& row = run.separable.row;
    const double* const wy = run.separable.rowWeights.data();
    const std::ptrdiff_t line = run.sourceLine;
    const double* const table = run.gamma;
    // Samples held in eight registers while the rows pass.
    constexpr std::size_t kChunk = 32;
    std::size_t b = 0;
    for (; b + kChunk <= count; b += kChunk) {
        __m256d acc[kChunk / 4];
        for (auto& a : acc) a = _mm256_setzero_pd();
        const unsigned char* p = first + b * sizeof(S);
        for (int32_t r = 0; r < row.count; ++r, p += line) {
            __builtin_prefetch(p + kPrefetchAhead);
            const __m256d w = _mm256_set1_pd(wy[r]);
            for (std::size_t q = 0; q < kChunk / 4; ++q)
                acc[q] = _mm256_fmadd_pd(w, linearQuad<S, Identity>(p + 4 * q * sizeof(S), table),
                                         acc[q]);
        }
        for (std::size_t q = 0; q < kChunk / 4; ++q) _mm256_storeu_pd(out + b + 4 * q, acc[q]);
    }
    for (; b < count; b += 4) {
        __m256d acc = _mm256_setzero_pd();
        const unsigned char* p = first + b * sizeof(S);
        for (int32_t r = 0; r < row.count; ++r, p += line)
            acc = _mm256_fmadd_pd(_mm256_set1_pd(wy[r]), linearQuad<S, Identity>(p, table), acc);
        _mm256_storeu_pd(out + b, acc);
    }
}

bool processorHasFma() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

const bool kFma = processorHasFma();
#endif

// 8-bit samples with gamma 1.0 are integers: their column sums go through
// integer arithmetic instead. Each row weight is split as wy = a 2^-14 + b
// 2^-28 + rho with integers |a| <= 2^14, |b| <= 2^13 and |rho| <= 2^-28, and
// the sums of a v and of b v over the window's rows are exact in 32 bits:
// the column sum is a 2^-14 + b 2^-28 (exact as a double) within
// sum |rho| x v of the true one, which the certificate counts.
inline constexpr double kSplitHigh = 0x1p14, kSplitLow = 0x1p28;

// The split of the row window's weights into sep.splitHigh and sep.splitLow
// (an even count of rows: a last row of weight 0 where the count is odd);
// false when the sums might not fit in 32 bits.
bool splitRowWeights(AASeparable& sep) {
    const int32_t n = sep.row.count;
    const int32_t padded = (n + 1) & ~1;
    sep.splitHigh.assign(static_cast<std::size_t>(padded), 0);
    sep.splitLow.assign(static_cast<std::size_t>(padded), 0);
    int64_t high = 0, low = 0;
    for (int32_t r = 0; r < n; ++r) {
        const double w = sep.rowWeights[r];
        if (!(std::fabs(w) <= 1.0)) return false;
        const double a = std::nearbyint(w * kSplitHigh);
        const double b = std::nearbyint((w - a / kSplitHigh) * kSplitLow);
        sep.splitHigh[r] = static_cast<int16_t>(a);
        sep.splitLow[r] = static_cast<int16_t>(b);
        high += std::llabs(static_cast<int64_t>(a));
        low += std::llabs(static_cast<int64_t>(b));
    }
    // Each rho is at most 2^-29 and the rounding of w - a 2^-14; 2^-28 for both.
    sep.splitResidual = n / kSplitLow;
    return high * 255 < (int64_t{1} << 31) && low * 255 < (int64_t{1} << 31);
}

template <class W>
void splitColumnSumsPlain(const AARun& run, const unsigned char* first, std::size_t count,
                          double* out) {
    const AASeparable& sep = run.separable;
    const int32_t rows = static_cast<int32_t>(sep.splitHigh.size());
    for (std::size_t i = 0; i < count; ++i) {
        int32_t high = 0, low = 0;
        for (int32_t r = 0; r < rows; ++r) {
            const int32_t v = r < sep.row.count ? first[r * run.sourceLine + i] : 0;
            high += sep.splitHigh[r] * v;
            low += sep.splitLow[r] * v;
        }
        out[i] = high / kSplitHigh + low / kSplitLow;
    }
}

#if defined(__x86_64__)
// Eight sums a 2^-14 + b 2^-28 from their integer parts (exact).
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void storeSplitSums(double* to, __m256i high,
                                                                           __m256i low) {
    const __m256d highScale = _mm256_set1_pd(1.0 / kSplitHigh);
    const __m256d lowScale = _mm256_set1_pd(1.0 / kSplitLow);
    const __m256d h0 = _mm256_cvtepi32_pd(_mm256_castsi256_si128(high));
    const __m256d h1 = _mm256_cvtepi32_pd(_mm256_extracti128_si256(high, 1));
    const __m256d l0 = _mm256_cvtepi32_pd(_mm256_castsi256_si128(low));
    const __m256d l1 = _mm256_cvtepi32_pd(_mm256_extracti128_si256(low, 1));
    _mm256_storeu_pd(to, _mm256_fmadd_pd(h0, highScale, _mm256_mul_pd(l0, lowScale)));
    _mm256_storeu_pd(to + 4, _mm256_fmadd_pd(h1, highScale, _mm256_mul_pd(l1, lowScale)));
}

// The integer sums 32 samples at a time: two rows' samples widened to 16
// bits and interleaved, each pair multiplied by its two rows' weights and
// added (pmaddwd), for both parts of the split.
[[gnu::target("avx2,fma")]] void splitColumnSumsAvx2(const AARun& run, const unsigned char* first,
                                                     std::size_t count, double* out) {
    const AASeparable& sep = run.separable;
    const int32_t rows = static_cast<int32_t>(sep.splitHigh.size());
    const std::ptrdiff_t line = run.sourceLine;
    std::size_t b = 0;
    for (; b + 32 <= count; b += 32) {
        // Sums of samples b + 0..3, 8..11 (lo) and 4..7, 12..15 (hi) of each
        // 16, as the in-lane unpacks leave them.
        __m256i high[4], low[4];
        for (int k = 0; k < 4; ++k) high[k] = low[k] = _mm256_setzero_si256();
        const unsigned char* p = first + b;
        for (int32_t r = 0; r < rows; r += 2, p += 2 * line) {
            const unsigned char* const q = r + 1 < sep.row.count ? p + line : p;
            __builtin_prefetch(p + kPrefetchAhead);
            __builtin_prefetch(q + kPrefetchAhead);
            const __m256i wa =
                _mm256_set1_epi32(int32_t(uint16_t(sep.splitHigh[r])) |
                                  int32_t(uint32_t(uint16_t(sep.splitHigh[r + 1])) << 16));
            const __m256i wb =
                _mm256_set1_epi32(int32_t(uint16_t(sep.splitLow[r])) |
                                  int32_t(uint32_t(uint16_t(sep.splitLow[r + 1])) << 16));
            for (int half = 0; half < 2; ++half) {
                const __m256i x = _mm256_cvtepu8_epi16(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * half)));
                const __m256i y = _mm256_cvtepu8_epi16(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * half)));
                const __m256i lo = _mm256_unpacklo_epi16(x, y), hi = _mm256_unpackhi_epi16(x, y);
                high[2 * half] = _mm256_add_epi32(high[2 * half], _mm256_madd_epi16(lo, wa));
                high[2 * half + 1] =
                    _mm256_add_epi32(high[2 * half + 1], _mm256_madd_epi16(hi, wa));
                low[2 * half] = _mm256_add_epi32(low[2 * half], _mm256_madd_epi16(lo, wb));
                low[2 * half + 1] = _mm256_add_epi32(low[2 * half + 1], _mm256_madd_epi16(hi, wb));
            }
        }
        for (int half = 0; half < 2; ++half) {
            // lo holds samples 0..3 | 8..11, hi 4..7 | 12..15: back in order.
            const __m256i h0 = _mm256_permute2x128_si256(high[2 * half], high[2 * half + 1], 0x20);
            const __m256i h1 = _mm256_permute2x128_si256(high[2 * half], high[2 * half + 1], 0x31);
            const __m256i l0 = _mm256_permute2x128_si256(low[2 * half], low[2 * half + 1], 0x20);
            const __m256i l1 = _mm256_permute2x128_si256(low[2 * half], low[2 * half + 1], 0x31);
            storeSplitSums(out + b + 16 * half, h0, l0);
            storeSplitSums(out + b + 16 * half + 8, h1, l1);
        }
    }
    if (b < count) splitColumnSumsPlain<void>(run, first + b, count - b, out + b);
}
#endif

// Readies the certified sums of a destination row whose rectangles are
// usable: the column sums of the source columns that the usable windows of
// the row's pixels reach (those the exact sums take aside). False when no
// pixel of the row takes them. The buffers may throw std::bad_alloc.
template <class K, class S>
bool prepareCertifiedRow(AARun& run, int32_t begin, int32_t end, bool exact) {
    AASeparable& sep = run.separable;
    const AAAxisWindow& row = sep.row;
    if (!run.certifiedSums || row.count == 0) return false;
    // Samples enter through the source rows, four at a time: the last group
    // of a row must not reach past the source's last sample.
    const int32_t spp = run.layout->samplesPerPixel;
    int32_t first = run.ws, last = -1;
    for (int32_t j = begin; j < end; ++j) {
        if (!run.rowSearched[j] || (exact && sep.exactColumn[j])) continue;
        const AAAxisWindow& col = columnWindow<K>(run, j);
        if (col.state != 1 || col.count == 0) continue;
        first = std::min(first, col.first);
        last = std::max(last, col.first + col.count - 1);
    }
    if (last < first) return false;
    const auto samples = static_cast<std::size_t>(last - first + 1) * spp;
    const std::size_t rounded = (samples + 3) & ~std::size_t{3};
    const std::size_t available =
        (static_cast<std::size_t>(run.ws) - first) * static_cast<std::size_t>(spp);
    if (rounded > available) {
        // Room for the last group: start earlier where the row allows.
        const std::size_t back = (rounded - available + spp - 1) / spp;
        if (back > static_cast<std::size_t>(first)) return false;
        first -= static_cast<int32_t>(back);
    }
    const auto count = (static_cast<std::size_t>(last - first + 1) * spp + 3) & ~std::size_t{3};
    // One more sum: a pixel's four lanes are read at once.
    if (sep.certifiedSums.size() < count + 4) sep.certifiedSums.resize(count + 4);
    const unsigned char* const start =
        run.source + row.first * run.sourceLine + std::ptrdiff_t{first} * run.layout->bytesPerPixel;
    double* const out = sep.certifiedSums.data();
    const bool identity = run.integerSamples;
    sep.splitResidual = 0.0;
    if (sizeof(S) == 1 && identity && splitRowWeights(sep)) {
#if defined(__x86_64__)
        if (aaAvx2Enabled && kFma)
            splitColumnSumsAvx2(run, start, count, out);
        else
#endif
            splitColumnSumsPlain<void>(run, start, count, out);
    } else
#if defined(__x86_64__)
        if (aaAvx2Enabled && kFma) {
        if (identity)
            certifiedColumnSumsAvx2<S, true>(run, start, count, out);
        else
            certifiedColumnSumsAvx2<S, false>(run, start, count, out);
    } else
#endif
    {
        if (identity)
            certifiedColumnSumsPlain<S, true>(run, start, count, out);
        else
            certifiedColumnSumsPlain<S, false>(run, start, count, out);
    }
    double sum = 0.0, absSum = 0.0;
    for (int32_t r = 0; r < row.count; ++r) {
        sum += sep.rowWeights[r];
        absSum += std::fabs(sep.rowWeights[r]);
    }
    sep.certifiedFirst = first;
    sep.rowSum = sum;
    sep.rowAbsSum = absSum;
    return true;
}

// The samples of a pixel whose colour sums and weight total lie within eS
// and eW of those the ordered sums give (the search's, or the rectangles' in
// its order), written as the search writes them: false, with nothing in
// out, when the interval of some written channel reaches over a step of
// the lookup (or the total may be 0).
template <class S>
[[gnu::always_inline]] inline bool certifiedSamples(const AARun& run, const double sums[3],
                                                    double total, double eS, double eW, S out[3]) {
    if (!(2.0 * eW < total) || !(eS < 1e300)) return false;
    // The ordered quotient S' / W', with |S' - S| <= eS and |W' - W| <= eW,
    // lies within (eS + |S / W| eW) / (W - eW) of S / W, and 1 / (W - eW)
    // is at most (1 + 2 eW / W) / W for eW <= W / 2; the slack covers the
    // roundings of q and of that bound, and the ordered quotient's own.
    const double inverse = 1.0 / total;
    const double inverseBelow = inverse * (1.0 + 2.0 * eW * inverse);
    const unsigned channels =
        run.channelMode >= 0 && run.channelMode <= 6 ? kWrittenChannels[run.channelMode] : 0;
    for (int ch = 0; ch < 3; ++ch) {
        if (!(channels & (1u << ch))) continue;
        const double q = sums[ch] * inverse;
        const double size = std::fabs(q);
        const double bound = (eS + size * eW) * inverseBelow;
        const double reach = bound + (size + bound) * 0x1p-48 + 0x1p-1000;
        if (!(std::isfinite(q) && reach < 1e300)) return false;
        out[ch] = outputSample<S>(run, q - reach);
        if (outputSample<S>(run, q + reach) != out[ch]) return false;
    }
    return true;
}

// Writes certified samples as writePixel writes its results.
template <class S>
[[gnu::always_inline]] inline void writeSamples(const AARun& run, unsigned char* dst,
                                                const S out[3]) {
    const PixelLayout& layout = *run.layout;
    const unsigned channels =
        run.channelMode >= 0 && run.channelMode <= 6 ? kWrittenChannels[run.channelMode] : 0;
    if (hasAlpha(layout)) storeSample<S>(dst, fullScale<S>());
    for (int ch = 0; ch < 3; ++ch)
        if (channels & (1u << ch))
            storeSample<S>(dst + layout.alphaOffset + ch * sizeof(S), out[ch]);
}

// The pixel's search with the kernel's fast forms, certified: false, with
// nothing written, when the sample the kernel itself gives cannot be told
// (the caller then searches with it). *failed: the lists could not grow.
template <class K, class S, bool Wrap>
bool searchCertified(AARun& run, double xd, double yd, double sx, double sy, double xs, double ys,
                     unsigned char* dst, bool* failed) {
    double sums[3], total;
    FastTerms terms;
    if (!searchPixel<K, S, Wrap, true>(run, xd, yd, sx, sy, xs, ys, sums, &total, &terms)) {
        *failed = true;
        return false;
    }
    // Each fast weight within 2.1 kFastError of the kernel's, each sum of the
    // two within gamma(n + 1) of its exact value (the same order).
    constexpr double u = 0x1p-53;
    const double n = double(terms.terms) + 2.0;
    if (!(n < 0x1p30)) return false;
    const double gamma = n * u * (1.0 + 0x1p-20);
    const double off = double(terms.fast) * 2.1 * K::kFastError;
    // Underflow adds at most 2^-1074 per operation.
    const double eW = off + 2.0 * gamma * (terms.weights + off) + n * 0x1p-1070;
    const double eS = eW * run.largestLinear;
    S out[3] = {};
    if (!certifiedSamples<S>(run, sums, total, eS, eW, out)) return false;
    writeSamples<S>(run, dst, out);
    return true;
}

// The certified pixel of column window col (usable, not empty) of a row
// readied by prepareCertifiedRow: false, with nothing written, when the
// interval of some written channel reaches over a step of the lookup.
template <class S>
[[gnu::always_inline]] inline bool writeCertifiedBody(AARun& run, AAAxisWindow& col,
                                                      unsigned char* dst) {
    AASeparable& sep = run.separable;
    const PixelLayout& layout = *run.layout;
    const int32_t spp = layout.samplesPerPixel;
    const double* const w = sep.pool.data() + col.weights;
    const double* const c =
        sep.certifiedSums.data() + std::ptrdiff_t{col.first - sep.certifiedFirst} * spp;
    // Four sums side by side, so that the additions need not wait for each other.
    Quad part[4] = {};
    int32_t tap = 0;
    for (; tap + 4 <= col.count; tap += 4)
        for (int k = 0; k < 4; ++k) {
            Quad v;
            std::memcpy(&v, c + std::ptrdiff_t{tap + k} * spp, sizeof v);
            part[k] += w[tap + k] * v;
        }
    for (; tap < col.count; ++tap) {
        Quad v;
        std::memcpy(&v, c + std::ptrdiff_t{tap} * spp, sizeof v);
        part[0] += w[tap] * v;
    }
    const Quad acc = (part[0] + part[1]) + (part[2] + part[3]);
    if (col.absSum < 0.0) {
        double sum = 0.0, absSum = 0.0;
        for (int32_t i = 0; i < col.count; ++i) {
            sum += w[i];
            absSum += std::fabs(w[i]);
        }
        col.sum = sum;
        col.absSum = absSum;
    }
    constexpr double u = 0x1p-53;
    const double n = double(col.count) * double(sep.row.count) + 2.0;
    // gamma(n) = n u / (1 - n u) is below n u (1 + 2^-20) for n below 2^30
    // (the windows' sizes are far below): no division.
    if (!(n < 0x1p30)) return false;
    const double gamma = n * u * (1.0 + 0x1p-20);
    // Twice the bound: the search's and this sum's distances from the exact
    // one, with room for the rounding of the bound itself; underflow adds at
    // most 2^-1074 per operation.
    const double weights = col.absSum * sep.rowAbsSum;
    const double tiny = n * 0x1p-1070;
    const double eW = 2.0 * gamma * weights + tiny;
    // The split's residual: each column sum within splitResidual x the
    // largest value of the true one.
    const double eS =
        (2.0 * gamma * weights + 1.01 * col.absSum * sep.splitResidual) * run.largestLinear + tiny;
    const double total = col.sum * sep.rowSum;
    // Lanes by constant index: a lane picked at run time goes through memory.
    const double sums[3] = {spp == 4 ? acc[1] : acc[0], spp == 4 ? acc[2] : acc[1],
                            spp == 4 ? acc[3] : acc[2]};
    S out[3] = {};
    if (!certifiedSamples<S>(run, sums, total, eS, eW, out)) return false;
    writeSamples<S>(run, dst, out);
    return true;
}

template <class S>
bool writeCertifiedPlain(AARun& run, AAAxisWindow& col, unsigned char* dst) {
    return writeCertifiedBody<S>(run, col, dst);
}

#if defined(__x86_64__)
template <class S>
[[gnu::target("avx2,fma")]] bool writeCertifiedAvx2(AARun& run, AAAxisWindow& col,
                                                    unsigned char* dst) {
    return writeCertifiedBody<S>(run, col, dst);
}
#endif

template <class S>
bool writeCertified(AARun& run, AAAxisWindow& col, unsigned char* dst) {
#if defined(__x86_64__)
    if (aaAvx2Enabled && kFma) return writeCertifiedAvx2<S>(run, col, dst);
#endif
    return writeCertifiedPlain<S>(run, col, dst);
}

// ---- Rows ------------------------------------------------------------------

template <class K, class S, bool Wrap>
bool rowLoop(AARun& run, int32_t row, int32_t begin, int32_t end, unsigned char* dst) {
    const double yd = row - run.cyd;
    const double ws = run.ws, hs = run.hs;
    const PixelLayout& layout = *run.layout;
    // Source points of the row first, so that the row can be checked whole.
    mapRow(run.forward, run.left + begin - run.cxd, yd, end - begin, run.rowX.data() + begin,
           run.rowY.data() + begin, run.rowSearched.data() + begin);
    for (int32_t j = begin; j < end; ++j) {
        const double sx = run.rowX[j], sy = run.rowY[j];
        const bool mapped = run.rowSearched[j];
        const double xs = sx + run.cxs, ys = sy + run.cys;
        run.rowSearched[j] = mapped && run.source && insideSource(xs, ys, ws, hs) &&
                             !(run.alphaMask && alphaIsZero<S>(run, xs, ys));
    }
    bool rectangles = false;
    if (!Wrap && run.separable.enabled && !run.separable.sized) run.sizeSeparable();
    if (!Wrap && run.separable.enabled) {
        try {
            rectangles = prepareRow<K>(run, yd, begin, end);
        } catch (const std::bad_alloc&) {
            run.separable.enabled = false;
        }
    }
    bool exact = false;
    int32_t spanFirst = 0;
    if constexpr (!std::is_same_v<S, float>) {
        if (rectangles && run.integerSamples) {
            try {
                exact = prepareExactRow<K, S>(run, begin, end, &spanFirst);
            } catch (const std::bad_alloc&) {
                run.separable.enabled = false;
            }
        }
    }
    bool certified = false;
    if constexpr (!std::is_same_v<S, float>) {
        if (rectangles && run.separable.enabled) {
            try {
                certified = prepareCertifiedRow<K, S>(run, begin, end, exact);
            } catch (const std::bad_alloc&) {
                certified = false;
            }
        }
    }
    int32_t searched = 0, filled = 0;
    const int32_t bpp = layout.bytesPerPixel;
    for (int32_t j = begin; j < end;) {
        unsigned char* const pixel = dst + std::ptrdiff_t{j} * bpp;
        if (!run.rowSearched[j]) {
            clearPixel(pixel, layout, run.channelMode);
            ++j;
            continue;
        }
        if (exact && run.separable.exactColumn[j]) {
            int32_t n = 1;
            while (j + n < end && run.separable.exactColumn[j + n]) ++n;
            writeExactRun<S>(run, j, n, spanFirst, pixel);
            filled += n;
            j += n;
            continue;
        }
        // A pixel whose certified sums leave its sample open takes the
        // ordered sums alone.
        bool alone = false;
        if constexpr (!std::is_same_v<S, float>) {
            if (certified) {
                AAAxisWindow& col = run.separable.columns[j];
                if (col.state == 1 && col.count > 0) {
                    if (writeCertified<S>(run, col, pixel)) {
                        ++filled;
                        ++j;
                        continue;
                    }
                    alone = true;
                }
            }
        }
        if (rectangles && run.separable.enabled) {
            // This pixel and the next ones whose rectangles share its order.
            const AAAxisWindow* cols[kLanes];
            const AACell* cells = nullptr;
            int lanes = 0;
            try {
                const AAAxisWindow& first = columnWindow<K>(run, j);
                if (first.state == 1) cells = rectangleOrder(run, run.separable, first);
                if (cells ||
                    (first.state == 1 && (first.count == 0 || run.separable.row.count == 0))) {
                    cols[lanes++] = &first;
                    const uint64_t key = orderKey(first, run.separable.row);
                    while (!alone && lanes < kLanes && j + lanes < end &&
                           run.rowSearched[j + lanes]) {
                        const AAAxisWindow& next = columnWindow<K>(run, j + lanes);
                        if (next.state != 1 || orderKey(next, run.separable.row) != key) break;
                        cols[lanes++] = &next;
                    }
                    std::vector<double>& room = run.separable.laneWeights;
                    const std::size_t needed = static_cast<std::size_t>(first.count) * kLanes;
                    if (room.size() < needed) room.resize(needed);
                }
            } catch (const std::bad_alloc&) {
                run.separable.enabled = false;
                lanes = 0;
            }
            if (lanes > 0) {
                double sums[kLanes][3] = {}, totals[kLanes] = {};
                if (cells) {
                    for (int i = lanes; i < kLanes; ++i) cols[i] = cols[0];
                    sumRectangles<S>(run, cells, cols, sums, totals);
                }
                for (int i = 0; i < lanes; ++i)
                    writePixel<S>(run, pixel + std::ptrdiff_t{i} * bpp, sums[i], totals[i]);
                filled += lanes;
                j += lanes;
                continue;
            }
        }
        ++searched;
        const double sx = run.rowX[j], sy = run.rowY[j];
        const double xd = j + run.left - run.cxd;
        if constexpr (kHasFastForm<K> && !std::is_same_v<S, float>) {
            if (run.certifiedSums) {
                bool failed = false;
                if (searchCertified<K, S, Wrap>(run, xd, yd, sx, sy, sx + run.cxs, sy + run.cys,
                                                pixel, &failed)) {
                    ++j;
                    continue;
                }
                if (failed) return false;
            }
        }
        double sums[3], total;
        if (!searchPixel<K, S, Wrap>(run, xd, yd, sx, sy, sx + run.cxs, sy + run.cys, sums, &total))
            return false;
        writePixel<S>(run, pixel, sums, total);
        ++j;
    }
    // Most pixels of the row needing the search (an enlargement shortens
    // offsets): the run is not worth placing whole rows for.
    if (searched > filled) run.separable.enabled = false;
    return true;
}

template <class K, class S>
AARowLoop forWrap(bool wrap) {
    return wrap ? &rowLoop<K, S, true> : &rowLoop<K, S, false>;
}

}  // namespace

template <class K>
AARowLoop aaRowLoopFor(int32_t bytesPerSample, bool wrap) {
    switch (bytesPerSample) {
        case 1:
            return forWrap<K, uint8_t>(wrap);
        case 2:
            return forWrap<K, uint16_t>(wrap);
        case 4:
            return forWrap<K, float>(wrap);
        default:
            return nullptr;
    }
}

#define KV_INSTANTIATE_AA(K) template AARowLoop aaRowLoopFor<K>(int32_t, bool);

KV_INSTANTIATE_AA(AABox)
KV_INSTANTIATE_AA(AATriangle)
KV_INSTANTIATE_AA(AAHermite)
KV_INSTANTIATE_AA(AAHanning)
KV_INSTANTIATE_AA(AAHamming)
KV_INSTANTIATE_AA(AABlackman)
KV_INSTANTIATE_AA(AAGaussianWide)
KV_INSTANTIATE_AA(AAGaussianNarrow)
KV_INSTANTIATE_AA(AAQuadratic)
KV_INSTANTIATE_AA(AACubicSpline)
KV_INSTANTIATE_AA(AACatmullRom)
KV_INSTANTIATE_AA(AAMitchell)
KV_INSTANTIATE_AA(AALanczos2)
KV_INSTANTIATE_AA(AALanczos3)
KV_INSTANTIATE_AA(AABlackmanBessel)
KV_INSTANTIATE_AA(AABlackmanSinc)

#undef KV_INSTANTIATE_AA

}  // namespace kv::detail
