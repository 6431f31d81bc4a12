#include "kvfilters/engine/resample_rows.h"

#include <cmath>
#include <cstring>

#include "kvfilters/engine/kernels.h"
#include "kvfilters/engine/kernels_loop.h"
#include "kvfilters/engine/resample_common.h"

namespace kv::detail {

namespace {

bool processorHasLanes() {
#ifdef KV_KERNEL_LANES
    __builtin_cpu_init();  // may run before the constructors that would call it
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

bool processorHasWideLanes() {
#ifdef KV_KERNEL_LANES
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f");
#else
    return false;
#endif
}

int32_t clampIndex(int32_t i, int32_t size) {
    return i < 0 ? 0 : (i >= size ? size - 1 : i);
}

// Sets the row pointers of the window whose top-left pixel is (firstCol,
// firstRow): in place when it lies inside the source, else through the edge
// block with rows clamped and columns wrapped (when the source wraps) and clamped.
void setWindow(const PlainRun& run, int32_t firstCol, int32_t firstRow) {
    const int32_t n = run.n;
    const int32_t bpp = run.layout->bytesPerPixel;
    if (firstCol >= 0 && firstCol <= run.ws - n && firstRow >= 0 && firstRow <= run.hs - n) {
        const unsigned char* p =
            run.source + firstRow * run.sourceLine + std::ptrdiff_t(firstCol) * bpp;
        for (int32_t k = 0; k < n; ++k, p += run.sourceLine) run.rows[k] = p;
        return;
    }
    unsigned char* block = run.edge;
    for (int32_t k = 0; k < n; ++k) {
        const unsigned char* line = run.source + clampIndex(firstRow + k, run.hs) * run.sourceLine;
        run.rows[k] = block;
        for (int32_t i = 0; i < n; ++i, block += bpp) {
            int32_t col = firstCol + i;
            if (run.wrap) {
                col %= run.ws;
                if (col < 0) col += run.ws;
            }
            std::memcpy(block, line + std::ptrdiff_t(clampIndex(col, run.ws)) * bpp, bpp);
        }
    }
}

inline bool alphaMasked(const PlainRun& run, double xs, double ys) {
    const int32_t col = clampIndex(static_cast<int32_t>(std::floor(xs)), run.ws);
    const int32_t row = clampIndex(static_cast<int32_t>(std::floor(ys)), run.hs);
    const unsigned char* p =
        run.source + row * run.sourceLine + std::ptrdiff_t(col) * run.layout->bytesPerPixel;
    if (run.layout->bytesPerSample == 1) return p[0] < 128;
    uint16_t alpha;
    std::memcpy(&alpha, p, sizeof alpha);
    return alpha < 32768;
}

// Top-left pixel of the window of the point (xs, ys): n / 2 - 1 columns and
// rows before the integer part, or the nearest pixel for n = 1.
void windowOrigin(int32_t n, double xs, double ys, double ix, double iy, int32_t* firstCol,
                  int32_t* firstRow) {
    if (n == 1) {
        *firstCol = static_cast<int32_t>(std::floor(xs + 0.5));
        *firstRow = static_cast<int32_t>(std::floor(ys + 0.5));
    } else {
        *firstCol = static_cast<int32_t>(ix) - n / 2 + 1;
        *firstRow = static_cast<int32_t>(iy) - n / 2 + 1;
    }
}

// floor(v) as an integer for a finite v within the int32 range, without the
// library call: the engine's source points lie in -1 <= v < size.
inline int32_t floorToInt(double v) {
    const int32_t i = static_cast<int32_t>(v);
    return i - (static_cast<double>(i) > v);
}

// The n weights of a fraction: inline where the weight type has them as a
// template (the polynomials), else through fill.
template <class W>
inline void weightsOf(double f, double* w) {
    if constexpr (requires { W::template weights<double>(f, w); })
        W::weights(f, w);
    else
        W::fill(f, w);
}

// One inside destination pixel from the source point (xs, ys) with weight
// type W, samples S, Spp samples per pixel: the colour channels of Channels
// (7 for channel mode 0, with the alpha rule where there is alpha).
template <class W, class S, int Spp, bool IdentityGamma, unsigned Channels = 7u>
inline void samplePixel(const PlainRun& run, double xs, double ys, unsigned char* dst) {
    constexpr int32_t n = W::size;
    constexpr int32_t bpp = Spp * int32_t(sizeof(S));
    const int32_t ix = floorToInt(xs), iy = floorToInt(ys);
    int32_t firstCol, firstRow;
    if constexpr (n == 1) {
        firstCol = floorToInt(xs + 0.5);
        firstRow = floorToInt(ys + 0.5);
    } else {
        firstCol = ix - n / 2 + 1;
        firstRow = iy - n / 2 + 1;
    }
    const unsigned char* rows[n];
    const unsigned char* const* window = rows;
    if (firstCol >= 0 && firstCol <= run.ws - n && firstRow >= 0 && firstRow <= run.hs - n) {
        const unsigned char* p =
            run.source + firstRow * run.sourceLine + std::ptrdiff_t(firstCol) * bpp;
        for (int32_t k = 0; k < n; ++k, p += run.sourceLine) rows[k] = p;
    } else {
        setWindow(run, firstCol, firstRow);
        window = run.rows;
    }
    double wx[n], wy[n];
    weightsOf<W>(xs - ix, wx);
    weightsOf<W>(ys - iy, wy);
    accumulateWindow<n, S, Spp, Channels, Channels == 7u && Spp == 4, IdentityGamma>(dst, window,
                                                                                     wx, wy);
}

// Channel mode 0 with weight type W, samples S, Spp samples per pixel.
template <class W, class S, int Spp, bool IdentityGamma>
void sampleRowAllChannels(const PlainRun& run, const double* x, const double* y,
                          const unsigned char* inside, unsigned char* dst, int32_t columns) {
    constexpr int32_t bpp = Spp * int32_t(sizeof(S));
    for (int32_t j = 0; j < columns; ++j, dst += bpp) {
        if (!inside[j] || (run.alphaMask && alphaMasked(run, x[j], y[j])))
            std::memset(dst, 0, bpp);
        else
            samplePixel<W, S, Spp, IdentityGamma>(run, x[j], y[j], dst);
    }
}

// Channel modes 1 to 6: the colour channels of Channels, as the general
// loop writes them (alpha full scale, the other channels as they were, a
// pixel outside cleared in those channels only).
template <class W, class S, int Spp, unsigned Channels, bool IdentityGamma>
void sampleRowSomeChannels(const PlainRun& run, const double* x, const double* y,
                           const unsigned char* inside, unsigned char* dst, int32_t columns) {
    constexpr int32_t bpp = Spp * int32_t(sizeof(S));
    for (int32_t j = 0; j < columns; ++j, dst += bpp) {
        if (!inside[j] || (run.alphaMask && alphaMasked(run, x[j], y[j])))
            clearPixel(dst, *run.layout, run.channelMode);
        else
            samplePixel<W, S, Spp, IdentityGamma, Channels>(run, x[j], y[j], dst);
    }
}

#ifdef KV_KERNEL_LANES

template <class W>
concept PairWeights = requires(__m128d f, __m128d* w) {
    W::weights(f, w);
};

// Whether the weights of two pixels are computed in one call on four lanes.
// Clang refuses a call that passes 256-bit vectors to the weight templates,
// which it does not take as built for AVX even where they are inlined; there
// the two pixels' weights are computed on two lanes each, the same bits.
#ifdef __clang__
inline constexpr bool kQuadWeightCalls = false;
#else
inline constexpr bool kQuadWeightCalls = true;
#endif

// Where a row loop on four lanes finds a window in place: limits for the
// window origin (origins 0 .. last are in place; negative ones compare as
// large) and the sum of the last origin. Sources too small for a window get
// limits that leave every pixel to samplePixel.
struct LaneLimits {
    uint32_t col, row;
    int32_t lastSum;
    explicit LaneLimits(const PlainRun& run) {
        const int32_t lastCol = run.ws - run.n, lastRow = run.hs - run.n;
        const bool fits = lastCol >= 0 && lastRow >= 0;
        col = fits ? uint32_t(lastCol) : 0;
        row = fits ? uint32_t(lastRow) : 0;
        lastSum = fits ? lastCol + lastRow : -1;
    }
};

// What a lane loop does with a destination pixel.
enum class LanePixel { kClear, kInPlace, kDeferred };

// The window of the pixel with source point (xs, ys) for the lane loops:
// cleared when the point is outside (or, with the alpha mask, the nearest
// source pixel is transparent); in place, with its first pixel at *origin
// and the fractions (x, y) in *fraction; or deferred to samplePixel: in the
// edge block, or with three samples per pixel the last window of the source
// (firstCol == lastCol and firstRow == lastRow, the only in-place origin
// whose sum is the largest). The alpha mask of a deferred pixel is left to
// the caller.
template <int32_t n, int32_t bpp, int Spp, bool AlphaMask>
[[gnu::target("avx2"), gnu::always_inline]] inline LanePixel placeWindow(
    const PlainRun& run, const LaneLimits& limits, double xs, double ys, bool inside,
    const unsigned char** origin, __m128d* fraction) {
    if (!inside) return LanePixel::kClear;
    const __m128d point = _mm_set_pd(ys, xs);
    const __m128d integer = _mm_floor_pd(point);
    const __m128i start = _mm_cvttpd_epi32(n == 1 ? _mm_floor_pd(point + 0.5) : integer);
    const int32_t firstCol = _mm_cvtsi128_si32(start) - (n == 1 ? 0 : n / 2 - 1);
    const int32_t firstRow = _mm_extract_epi32(start, 1) - (n == 1 ? 0 : n / 2 - 1);
    if (!(uint32_t(firstCol) <= limits.col && uint32_t(firstRow) <= limits.row &&
          (Spp == 4 ? limits.lastSum >= 0 : firstCol + firstRow < limits.lastSum)))
        return LanePixel::kDeferred;
    const unsigned char* p =
        run.source + firstRow * run.sourceLine + std::ptrdiff_t(firstCol) * bpp;
    if constexpr (AlphaMask) {
        // The nearest pixel (floor of the point) is tap n / 2 - 1 of the
        // window in both directions, inside the source.
        if constexpr (n == 1) {
            if (alphaMasked(run, xs, ys)) return LanePixel::kClear;
        } else {
            const unsigned char* nearest = p + (n / 2 - 1) * (run.sourceLine + bpp);
            if (bpp == Spp ? nearest[0] < 128 : load<uint16_t>(nearest) < 32768)
                return LanePixel::kClear;
        }
    }
    *origin = p;
    *fraction = point - integer;
    return LanePixel::kInPlace;
}

// The row pointers of an in-place window.
template <int32_t n>
[[gnu::always_inline]] inline void windowRows(const PlainRun& run, const unsigned char* p,
                                              const unsigned char** rows) {
    for (int32_t k = 0; k < n; ++k, p += run.sourceLine) rows[k] = p;
}

// The (column, row) weight pairs of each tap of a fraction pair.
template <class W>
[[gnu::target("avx2"), gnu::always_inline]] inline void pairWeights(__m128d fraction,
                                                                    __m128d* pairs) {
    constexpr int32_t n = W::size;
    if constexpr (PairWeights<W>) {
        W::weights(fraction, pairs);
    } else {
        double wx[n], wy[n];
        W::fill(fraction[0], wx);
        W::fill(fraction[1], wy);
        for (int32_t t = 0; t < n; ++t) pairs[t] = _mm_set_pd(wy[t], wx[t]);
    }
}

// One in-place destination pixel on four lanes. Whole: as for storeLanes.
template <class W, class S, int Spp>
[[gnu::target("avx2"), gnu::always_inline]] inline void sampleInPlaceLanes(
    const PlainRun& run, const unsigned char* origin, __m128d fraction, unsigned char* pixel,
    bool whole) {
    constexpr int32_t n = W::size;
    __m128d pairs[n];
    pairWeights<W>(fraction, pairs);
    __m256d wx4[n], wy4[n];
    for (int32_t t = 0; t < n; ++t) {
        const __m256d both = _mm256_castpd128_pd256(pairs[t]);
        wx4[t] = _mm256_permute4x64_pd(both, 0x00);
        wy4[t] = _mm256_permute4x64_pd(both, 0x55);
    }
    const unsigned char* rows[n];
    windowRows<n>(run, origin, rows);
    accumulateWindowLanes<n, S, Spp>(pixel, rows, wx4, wy4, whole);
}

// One destination pixel j of a row loop on four lanes; false when it is
// deferred to samplePixel (its alpha mask not yet applied).
template <class W, class S, int Spp, bool AlphaMask, bool Whole>
[[gnu::target("avx2"), gnu::always_inline]] inline bool samplePixelLanes(const PlainRun& run,
                                                                         const LaneLimits& limits,
                                                                         double xs, double ys,
                                                                         bool inside,
                                                                         unsigned char* pixel) {
    constexpr int32_t n = W::size;
    constexpr int32_t bpp = Spp * int32_t(sizeof(S));
    const unsigned char* origin = nullptr;
    __m128d fraction;
    switch (placeWindow<n, bpp, Spp, AlphaMask>(run, limits, xs, ys, inside, &origin, &fraction)) {
        case LanePixel::kClear:
            std::memset(pixel, 0, bpp);
            return true;
        case LanePixel::kDeferred:
            return false;
        case LanePixel::kInPlace:
            break;
    }
    sampleInPlaceLanes<W, S, Spp>(run, origin, fraction, pixel, Whole);
    return true;
}

// The pixels that the lane loops deferred, with the alpha mask.
template <class W, class S, int Spp, bool AlphaMask>
void sampleDeferred(const PlainRun& run, const double* x, const double* y, unsigned char* dst,
                    const int32_t* deferred, int32_t count) {
    constexpr int32_t bpp = Spp * int32_t(sizeof(S));
    for (int32_t i = 0; i < count; ++i) {
        const int32_t j = deferred[i];
        unsigned char* const pixel = dst + std::ptrdiff_t(j) * bpp;
        if (AlphaMask && alphaMasked(run, x[j], y[j]))
            std::memset(pixel, 0, bpp);
        else
            samplePixel<W, S, Spp, true>(run, x[j], y[j], pixel);
    }
}

// sampleRowAllChannels with the gamma 1.0 tables and the kernel loop on four
// lanes. The weights of x and y are computed together in the two lanes of a
// pair where the weight type allows it. The windows that samplePixelLanes
// leaves are done after the row, so that the loop itself calls nothing and
// keeps its values in registers.
template <class W, class S, int Spp, bool AlphaMask>
[[gnu::target("avx2"), gnu::always_inline]] inline void sampleRowLanesBody(
    const PlainRun& run, const double* x, const double* y, const unsigned char* inside,
    unsigned char* dst, int32_t columns) {
    constexpr int32_t bpp = Spp * int32_t(sizeof(S));
    const LaneLimits limits(run);
    int32_t* const deferred = run.deferred;
    int32_t deferredCount = 0;
    for (int32_t j = 0; j + 1 < columns; ++j)
        if (!samplePixelLanes<W, S, Spp, AlphaMask, true>(run, limits, x[j], y[j], inside[j],
                                                          dst + std::ptrdiff_t(j) * bpp))
            deferred[deferredCount++] = j;
    if (columns > 0) {
        const int32_t j = columns - 1;
        if (!samplePixelLanes<W, S, Spp, AlphaMask, false>(run, limits, x[j], y[j], inside[j],
                                                           dst + std::ptrdiff_t(j) * bpp))
            deferred[deferredCount++] = j;
    }
    sampleDeferred<W, S, Spp, AlphaMask>(run, x, y, dst, deferred, deferredCount);
}

template <class W, class S, int Spp>
[[gnu::target("avx2")]] void sampleRowLanes(const PlainRun& run, const double* x, const double* y,
                                            const unsigned char* inside, unsigned char* dst,
                                            int32_t columns) {
    if (run.alphaMask)
        sampleRowLanesBody<W, S, Spp, true>(run, x, y, inside, dst, columns);
    else
        sampleRowLanesBody<W, S, Spp, false>(run, x, y, inside, dst, columns);
}

// ---- Two pixels at once on eight lanes -------------------------------------

// The compiler's AVX-512 intrinsics start from an undefined register, which it
// then takes for an uninitialised one (GCC's warning; clang has none).
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The samples of two pixels, p[0 .. 3] in lanes 0 .. 3 and q[0 .. 3] in
// lanes 4 .. 7, as doubles (see loadLanes).
template <class S>
[[gnu::target("avx2,avx512f"), gnu::always_inline]] inline __m512d loadTwoPixels(
    const unsigned char* p, const unsigned char* q) {
    if constexpr (sizeof(S) == 1) {
        const __m128i both = _mm_unpacklo_epi32(_mm_loadu_si32(p), _mm_loadu_si32(q));
        return _mm512_cvtepi32_pd(_mm256_cvtepu8_epi32(both));
    } else {
        const __m128i both =
            _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                               _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)));
        return _mm512_cvtepi32_pd(_mm256_cvtepu16_epi32(both));
    }
}

// storeLanes of both halves, the second pixel whole; the first, which the
// second follows, only its own bytes, so that the two stores do not overlap.
template <class S, int Spp>
[[gnu::target("avx2,avx512f"), gnu::always_inline]] inline void storeTwoPixels(
    unsigned char* first, unsigned char* second, __m512d sum) {
    using T = SampleTraits<S>;
    constexpr int bpp = Spp * int(sizeof(S));
    constexpr int32_t size = T::kTableSize, over = T::kOversampling;
    constexpr int shift = over == 16 ? 4 : 2;
    const __m512d index = _mm512_mul_pd(sum, _mm512_set1_pd(double(over)));
    const __m512d clamped = _mm512_min_pd(_mm512_set1_pd(double(size) * over - 1.0), index);
    __m256i entry = _mm512_cvttpd_epi32(clamped);
    entry = _mm256_srai_epi32(_mm256_add_epi32(entry, _mm256_set1_epi32(over / 2)), shift);
    entry = _mm256_packus_epi32(entry, entry);  // per 128-bit half, as storeLanes
    if constexpr (sizeof(S) == 1) {
        const __m256i bytes = _mm256_packus_epi16(entry, entry);
        uint32_t a = static_cast<uint32_t>(_mm256_cvtsi256_si32(bytes));
        uint32_t b = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm256_extracti128_si256(bytes, 1)));
        if constexpr (Spp == 4) {
            a |= T::kFullAlpha;
            b |= T::kFullAlpha;
        }
        std::memcpy(first, &a, bpp);
        std::memcpy(second, &b, 4);
    } else {
        uint64_t a = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(entry)));
        uint64_t b = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm256_extracti128_si256(entry, 1)));
        if constexpr (Spp == 4) {
            a |= T::kFullAlpha;
            b |= T::kFullAlpha;
        }
        std::memcpy(first, &a, bpp);
        std::memcpy(second, &b, 8);
    }
}

// P pairs of in-place destination pixels (origins, fractions and pixels
// 2i and 2i + 1 make pair i), each lane exactly as sampleInPlaceLanes
// computes it, the pairs' sums side by side so that one's additions wait
// less for the last. Each pair's second pixel is whole (see storeTwoPixels);
// the pairs are stored in order. A pair whose window has a pixel of invalid
// alpha takes the four-lane loop for both its pixels.
template <class W, class S, int Spp, int P>
[[gnu::target("avx2,avx512f"), gnu::always_inline]] inline void samplePairsInPlace(
    const PlainRun& run, const unsigned char* const* origins, const __m128d* fractions,
    unsigned char* const* pixels) {
    using T = SampleTraits<S>;
    constexpr int32_t n = W::size;
    constexpr int32_t bpp = Spp * int32_t(sizeof(S));
    __m512d wx[P][n], wy[P][n];
    const __m512i xLanes = _mm512_set_epi64(2, 2, 2, 2, 0, 0, 0, 0);
    const __m512i yLanes = _mm512_set_epi64(3, 3, 3, 3, 1, 1, 1, 1);
    for (int i = 0; i < P; ++i) {
        // (x, y) of the first and (x, y) of the second pixel in the four
        // lanes of each tap's weights; weights that take pairs are templates
        // that take quads as well.
        __m256d quads[n];
        if constexpr (kQuadWeightCalls && PairWeights<W>) {
            W::weights(_mm256_set_m128d(fractions[2 * i + 1], fractions[2 * i]), quads);
        } else {
            __m128d a[n], b[n];
            pairWeights<W>(fractions[2 * i], a);
            pairWeights<W>(fractions[2 * i + 1], b);
            for (int32_t t = 0; t < n; ++t) quads[t] = _mm256_set_m128d(b[t], a[t]);
        }
        for (int32_t t = 0; t < n; ++t) {
            const __m512d all = _mm512_zextpd256_pd512(quads[t]);
            wx[i][t] = _mm512_permutexvar_pd(xLanes, all);
            wy[i][t] = _mm512_permutexvar_pd(yLanes, all);
        }
    }
    const std::ptrdiff_t line = run.sourceLine;
    const __m512d zero = _mm512_setzero_pd();
    __m512d sum[P], smallest[P];
    for (int i = 0; i < P; ++i) sum[i] = smallest[i] = zero;
    for (int32_t k = 0; k < n; ++k) {
        __m512d row[P];
        for (int32_t t = 0; t < n; ++t) {
            for (int i = 0; i < P; ++i) {
                const std::ptrdiff_t at = k * line + t * bpp;
                const __m512d v = loadTwoPixels<S>(origins[2 * i] + at, origins[2 * i + 1] + at);
                if constexpr (Spp == 4)
                    smallest[i] = (k == 0 && t == 0) ? v : _mm512_min_pd(smallest[i], v);
                const __m512d term = _mm512_mul_pd(wx[i][t], v);
                row[i] = t == 0 ? term : _mm512_add_pd(row[i], term);
            }
        }
        for (int i = 0; i < P; ++i) {
            const __m512d term = _mm512_mul_pd(wy[i][k], row[i]);
            sum[i] = k == 0 ? term : _mm512_add_pd(sum[i], term);
        }
    }
    for (int i = 0; i < P; ++i) {
        if constexpr (Spp == 4) {
            // The alpha lanes are 0 and 4.
            const __mmask8 valid =
                _mm512_cmp_pd_mask(smallest[i], _mm512_set1_pd(double(T::kValidAlpha)), _CMP_GE_OQ);
            if ((valid & 0x11) != 0x11) {
                for (int h = 2 * i; h < 2 * i + 2; ++h)
                    sampleInPlaceLanes<W, S, Spp>(run, origins[h], fractions[h], pixels[h], true);
                continue;
            }
        }
        storeTwoPixels<S, Spp>(pixels[2 * i], pixels[2 * i + 1], sum[i]);
    }
}

// The placed windows of pixels j0 .. j0 + 2P - 1 of a row: two at a time
// where the whole group is in place, else pair by pair, two at a time where
// both are in place, else one by one; the deferred ones are listed.
template <class W, class S, int Spp, int P>
[[gnu::target("avx2,avx512f"), gnu::always_inline]] inline void samplePlaced(
    const PlainRun& run, const LanePixel* placed, const unsigned char* const* origins,
    const __m128d* fractions, unsigned char* const* pixels, int32_t j0, int32_t* deferred,
    int32_t* deferredCount) {
    constexpr int32_t bpp = Spp * int32_t(sizeof(S));
    bool all = true;
    for (int h = 0; h < 2 * P; ++h) all = all && placed[h] == LanePixel::kInPlace;
    if (all) {
        samplePairsInPlace<W, S, Spp, P>(run, origins, fractions, pixels);
        return;
    }
    if constexpr (P > 1) {
        for (int i = 0; i < P; ++i)
            samplePlaced<W, S, Spp, 1>(run, placed + 2 * i, origins + 2 * i, fractions + 2 * i,
                                       pixels + 2 * i, j0 + 2 * i, deferred, deferredCount);
    } else {
        for (int h = 0; h < 2; ++h) {
            if (placed[h] == LanePixel::kInPlace)
                sampleInPlaceLanes<W, S, Spp>(run, origins[h], fractions[h], pixels[h], true);
            else if (placed[h] == LanePixel::kClear)
                std::memset(pixels[h], 0, bpp);
            else
                deferred[(*deferredCount)++] = j0 + h;
        }
    }
}

// Pixels j .. j + 2P - 1 of a row, the last of them not the row's last.
template <class W, class S, int Spp, bool AlphaMask, int P>
[[gnu::target("avx2,avx512f"), gnu::always_inline]] inline void sampleGroup(
    const PlainRun& run, const LaneLimits& limits, const double* x, const double* y,
    const unsigned char* inside, unsigned char* dst, int32_t j, int32_t* deferred,
    int32_t* deferredCount) {
    constexpr int32_t n = W::size;
    constexpr int32_t bpp = Spp * int32_t(sizeof(S));
    LanePixel placed[2 * P];
    const unsigned char* origins[2 * P];
    __m128d fractions[2 * P];
    unsigned char* pixels[2 * P];
    for (int h = 0; h < 2 * P; ++h) {
        origins[h] = nullptr;
        fractions[h] = _mm_setzero_pd();
        pixels[h] = dst + std::ptrdiff_t(j + h) * bpp;
        placed[h] = placeWindow<n, bpp, Spp, AlphaMask>(run, limits, x[j + h], y[j + h],
                                                        inside[j + h], &origins[h], &fractions[h]);
    }
    samplePlaced<W, S, Spp, P>(run, placed, origins, fractions, pixels, j, deferred, deferredCount);
}

// sampleRowLanesBody with the pixels of a row taken two at a time on eight
// lanes where both windows are in place, two such pairs side by side; the
// others, and the last column, as there.
template <class W, class S, int Spp, bool AlphaMask>
[[gnu::target("avx2,avx512f"), gnu::always_inline]] inline void sampleRowWideBody(
    const PlainRun& run, const double* x, const double* y, const unsigned char* inside,
    unsigned char* dst, int32_t columns) {
    constexpr int32_t bpp = Spp * int32_t(sizeof(S));
    const LaneLimits limits(run);
    int32_t* const deferred = run.deferred;
    int32_t deferredCount = 0;
    int32_t j = 0;
    for (; j + 4 < columns; j += 4)
        sampleGroup<W, S, Spp, AlphaMask, 2>(run, limits, x, y, inside, dst, j, deferred,
                                             &deferredCount);
    for (; j + 2 < columns; j += 2)
        sampleGroup<W, S, Spp, AlphaMask, 1>(run, limits, x, y, inside, dst, j, deferred,
                                             &deferredCount);
    for (; j + 1 < columns; ++j)
        if (!samplePixelLanes<W, S, Spp, AlphaMask, true>(run, limits, x[j], y[j], inside[j],
                                                          dst + std::ptrdiff_t(j) * bpp))
            deferred[deferredCount++] = j;
    if (j < columns) {
        if (!samplePixelLanes<W, S, Spp, AlphaMask, false>(run, limits, x[j], y[j], inside[j],
                                                           dst + std::ptrdiff_t(j) * bpp))
            deferred[deferredCount++] = j;
    }
    sampleDeferred<W, S, Spp, AlphaMask>(run, x, y, dst, deferred, deferredCount);
}

template <class W, class S, int Spp>
[[gnu::target("avx2,avx512f")]] void sampleRowWide(const PlainRun& run, const double* x,
                                                   const double* y, const unsigned char* inside,
                                                   unsigned char* dst, int32_t columns) {
    if (run.alphaMask)
        sampleRowWideBody<W, S, Spp, true>(run, x, y, inside, dst, columns);
    else
        sampleRowWideBody<W, S, Spp, false>(run, x, y, inside, dst, columns);
}

#pragma GCC diagnostic pop

#endif

template <class W, class S>
RowSampler forSamples(int32_t samplesPerPixel, bool identityGamma) {
#ifdef KV_KERNEL_LANES
    // The windowed sincs' windows are too large for two at a time in registers.
    if (identityGamma && laneLoopsEnabled && wideLaneLoopsEnabled && W::size <= 8) {
        if (samplesPerPixel == 3) return &sampleRowWide<W, S, 3>;
        if (samplesPerPixel == 4) return &sampleRowWide<W, S, 4>;
    }
    if (identityGamma && laneLoopsEnabled) {
        if (samplesPerPixel == 3) return &sampleRowLanes<W, S, 3>;
        if (samplesPerPixel == 4) return &sampleRowLanes<W, S, 4>;
    }
#endif
    if (samplesPerPixel == 3)
        return identityGamma ? &sampleRowAllChannels<W, S, 3, true>
                             : &sampleRowAllChannels<W, S, 3, false>;
    if (samplesPerPixel == 4)
        return identityGamma ? &sampleRowAllChannels<W, S, 4, true>
                             : &sampleRowAllChannels<W, S, 4, false>;
    return nullptr;
}

template <class W, class S, int Spp, bool IdentityGamma>
RowSampler forChannels(int32_t channelMode) {
    switch (channelMode) {
        case 1:
            return &sampleRowSomeChannels<W, S, Spp, 1u, IdentityGamma>;
        case 2:
            return &sampleRowSomeChannels<W, S, Spp, 2u, IdentityGamma>;
        case 3:
            return &sampleRowSomeChannels<W, S, Spp, 4u, IdentityGamma>;
        case 4:
            return &sampleRowSomeChannels<W, S, Spp, 3u, IdentityGamma>;
        case 5:
            return &sampleRowSomeChannels<W, S, Spp, 5u, IdentityGamma>;
        case 6:
            return &sampleRowSomeChannels<W, S, Spp, 6u, IdentityGamma>;
        default:
            return nullptr;
    }
}

template <class W, class S>
RowSampler forSamples(int32_t samplesPerPixel, bool identityGamma, int32_t channelMode) {
    if (channelMode == 0) return forSamples<W, S>(samplesPerPixel, identityGamma);
    if (samplesPerPixel == 3)
        return identityGamma ? forChannels<W, S, 3, true>(channelMode)
                             : forChannels<W, S, 3, false>(channelMode);
    if (samplesPerPixel == 4)
        return identityGamma ? forChannels<W, S, 4, true>(channelMode)
                             : forChannels<W, S, 4, false>(channelMode);
    return nullptr;
}

}  // namespace

bool laneLoopsEnabled = processorHasLanes();
bool wideLaneLoopsEnabled = processorHasWideLanes();

void sampleRowGeneral(const PlainRun& run, const double* x, const double* y,
                      const unsigned char* inside, unsigned char* dst, int32_t columns) {
    const int32_t bpp = run.layout->bytesPerPixel;
    for (int32_t j = 0; j < columns; ++j, dst += bpp) {
        const double xs = x[j], ys = y[j];
        if (!inside[j] || !run.source || (run.alphaMask && alphaMasked(run, xs, ys))) {
            clearPixel(dst, *run.layout, run.channelMode);
            continue;
        }
        const double ix = std::floor(xs), iy = std::floor(ys);
        int32_t firstCol, firstRow;
        windowOrigin(run.n, xs, ys, ix, iy, &firstCol, &firstRow);
        setWindow(run, firstCol, firstRow);
        run.kernel(dst, run.rows, xs - ix, ys - iy, run.channelMode, run.layout->samplesPerPixel);
    }
}

template <class W>
RowSampler rowSamplerFor(int32_t bytesPerSample, int32_t samplesPerPixel, bool identityGamma,
                         int32_t channelMode) {
    // Float samples keep the general loop and with it the kernel of the
    // interpolator table, whose results (the sign of a NaN included) are
    // the definition.
    switch (bytesPerSample) {
        case 1:
            return forSamples<W, uint8_t>(samplesPerPixel, identityGamma, channelMode);
        case 2:
            return forSamples<W, uint16_t>(samplesPerPixel, identityGamma, channelMode);
        default:
            return nullptr;
    }
}

#define KV_INSTANTIATE_ROWS(W) \
    template RowSampler rowSamplerFor<W>(int32_t, int32_t, bool, int32_t);

KV_INSTANTIATE_ROWS(Poly3Weights)
KV_INSTANTIATE_ROWS(Spline16Weights)
KV_INSTANTIATE_ROWS(Spline36Weights)
KV_INSTANTIATE_ROWS(Sinc256Weights)
KV_INSTANTIATE_ROWS(Spline64Weights)
KV_INSTANTIATE_ROWS(BilinearWeights)
KV_INSTANTIATE_ROWS(NearestWeights)
KV_INSTANTIATE_ROWS(Sinc1024Weights)

#undef KV_INSTANTIATE_ROWS

}  // namespace kv::detail
