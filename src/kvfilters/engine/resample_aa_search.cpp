#include "kvfilters/engine/resample_aa_search.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "kvfilters/engine/aa_kernels.h"

namespace kv::detail {

bool AASearch::allocate(int32_t ws, int32_t hs) {
    const auto pixels = static_cast<std::size_t>(ws > 0 ? ws : 0) * (hs > 0 ? hs : 0);
    visitedWords = pixels / 32 + 1;
    cache.reset(static_cast<AAPosition*>(std::malloc(sizeof(AAPosition) * kPositionCacheSize)));
    pendingRoom = kPendingRoom;
    pending.reset(static_cast<AAPixel*>(std::malloc(sizeof(AAPixel) * pendingRoom)));
    // Zeroed pages come lazily: a large source costs only the rows searched.
    visited.reset(static_cast<uint32_t*>(std::calloc(visitedWords, sizeof(uint32_t))));
    touchedRoom = visitedWords < 4096 ? visitedWords : 4096;
    touched.reset(static_cast<std::size_t*>(std::malloc(sizeof(std::size_t) * touchedRoom)));
    touchedCount = 0;
    if (!cache || !pending || !visited || !touched) return false;
    for (int32_t i = 0; i < kPositionCacheSize; ++i) cache[i] = AAPosition{-1, -1, 0.0, 0.0};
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
        return static_cast<S>(
            invGammaLookup(run.inverseGamma, run.gammaSize, run.oversampling, v));
}

// Marks (column, row) visited and puts it on the pending list unless it lies
// outside the source or was visited already; columns wrap around first when
// the source wraps. False when the lists cannot grow.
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
    AASearch& s = run.search;
    const std::size_t bit = static_cast<std::size_t>(row) * run.ws + column;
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
template <class K, class S, bool Wrap>
bool searchPixel(AARun& run, double xd, double yd, double sx, double sy, double xs, double ys,
                 double sums[3], double* total) {
    constexpr double G = K::kSupport;
    AASearch& s = run.search;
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
        const double dd = std::sqrt(ex * ex + ey * ey);
        const double ds = std::sqrt(fx * fx + fy * fy);
        if (ds < dd) {
            const double shorten = ds / dd;
            ex *= shorten;
            ey *= shorten;
        }
        if (!(std::fabs(ex) < G && std::fabs(ey) < G)) continue;
        const double weight = K::weight(ey, G) * K::weight(ex, G);
        if (weight == 0.0) continue;

        const unsigned char* pixel = colours + p.row * run.sourceLine + std::ptrdiff_t{p.column} * bpp;
        r += weight * linearValue(run, loadSample<S>(pixel));
        g += weight * linearValue(run, loadSample<S>(pixel + sizeof(S)));
        b += weight * linearValue(run, loadSample<S>(pixel + 2 * sizeof(S)));
        w += weight;

        const int32_t c = p.column, row = p.row;
        if (!visit<Wrap>(run, c - 1, row - 1, &top) || !visit<Wrap>(run, c - 1, row, &top) ||
            !visit<Wrap>(run, c - 1, row + 1, &top) || !visit<Wrap>(run, c + 1, row - 1, &top) ||
            !visit<Wrap>(run, c + 1, row, &top) || !visit<Wrap>(run, c + 1, row + 1, &top) ||
            !visit<Wrap>(run, c, row - 1, &top) || !visit<Wrap>(run, c, row + 1, &top))
            return false;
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

template <class K, class S, bool Wrap>
bool rowLoop(AARun& run, int32_t row, unsigned char* dst) {
    const double yd = row - run.cyd;
    const double ws = run.ws, hs = run.hs;
    const PixelLayout& layout = *run.layout;
    for (int32_t c = run.left; c < run.right; ++c, dst += layout.bytesPerPixel) {
        const double xd = c - run.cxd;
        double sx = 0.0, sy = 0.0;
        const int32_t mapped = mapPoint(run.forward, xd, yd, &sx, &sy);
        const double xs = sx + run.cxs, ys = sy + run.cys;
        if (!mapped || !run.source || !insideSource(xs, ys, ws, hs) ||
            (run.alphaMask && alphaIsZero<S>(run, xs, ys))) {
            clearPixel(dst, layout, run.channelMode);
            continue;
        }
        double sums[3], total;
        if (!searchPixel<K, S, Wrap>(run, xd, yd, sx, sy, xs, ys, sums, &total)) return false;
        writePixel<S>(run, dst, sums, total);
    }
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
