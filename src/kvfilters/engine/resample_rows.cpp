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

// Channel mode 0: one inside destination pixel from the source point (xs, ys)
// with weight type W, samples S, Spp samples per pixel.
template <class W, class S, int Spp, bool IdentityGamma>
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
    accumulateWindow<n, S, Spp, 7u, Spp == 4, IdentityGamma>(dst, window, wx, wy);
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

#ifdef KV_KERNEL_LANES

template <class W>
concept PairWeights = requires(__m128d f, __m128d* w) {
    W::weights(f, w);
};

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

// One destination pixel j of a row loop on four lanes; false when its window
// is left for samplePixel: in the edge block, or with three samples per pixel
// the last window of the source (firstCol == lastCol and firstRow ==
// lastRow, the only in-place origin whose sum is the largest). Whole: as for
// storeLanes.
template <class W, class S, int Spp, bool AlphaMask, bool Whole>
[[gnu::target("avx2"), gnu::always_inline]] inline bool samplePixelLanes(const PlainRun& run,
                                                                         const LaneLimits& limits,
                                                                         double xs, double ys,
                                                                         bool inside,
                                                                         unsigned char* pixel) {
    constexpr int32_t n = W::size;
    constexpr int32_t bpp = Spp * int32_t(sizeof(S));
    if (!inside || (AlphaMask && alphaMasked(run, xs, ys))) {
        std::memset(pixel, 0, bpp);
        return true;
    }
    const __m128d point = _mm_set_pd(ys, xs);
    const __m128d integer = _mm_floor_pd(point);
    const __m128i origin = _mm_cvttpd_epi32(n == 1 ? _mm_floor_pd(point + 0.5) : integer);
    const int32_t firstCol = _mm_cvtsi128_si32(origin) - (n == 1 ? 0 : n / 2 - 1);
    const int32_t firstRow = _mm_extract_epi32(origin, 1) - (n == 1 ? 0 : n / 2 - 1);
    if (!(uint32_t(firstCol) <= limits.col && uint32_t(firstRow) <= limits.row &&
          (Spp == 4 ? limits.lastSum >= 0 : firstCol + firstRow < limits.lastSum)))
        return false;

    __m128d pairs[n];  // (column weight, row weight) of each tap
    const __m128d fraction = point - integer;
    if constexpr (PairWeights<W>) {
        W::weights(fraction, pairs);
    } else {
        double wx[n], wy[n];
        W::fill(fraction[0], wx);
        W::fill(fraction[1], wy);
        for (int32_t t = 0; t < n; ++t) pairs[t] = _mm_set_pd(wy[t], wx[t]);
    }
    __m256d wx4[n], wy4[n];
    for (int32_t t = 0; t < n; ++t) {
        const __m256d both = _mm256_castpd128_pd256(pairs[t]);
        wx4[t] = _mm256_permute4x64_pd(both, 0x00);
        wy4[t] = _mm256_permute4x64_pd(both, 0x55);
    }
    const unsigned char* rows[n];
    const unsigned char* p =
        run.source + firstRow * run.sourceLine + std::ptrdiff_t(firstCol) * bpp;
    for (int32_t k = 0; k < n; ++k, p += run.sourceLine) rows[k] = p;
    accumulateWindowLanes<n, S, Spp>(pixel, rows, wx4, wy4, Whole);
    return true;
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
    for (int32_t i = 0; i < deferredCount; ++i) {
        const int32_t j = deferred[i];
        samplePixel<W, S, Spp, true>(run, x[j], y[j], dst + std::ptrdiff_t(j) * bpp);
    }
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

#endif

template <class W, class S>
RowSampler forSamples(int32_t samplesPerPixel, bool identityGamma) {
#ifdef KV_KERNEL_LANES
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

}  // namespace

bool laneLoopsEnabled = processorHasLanes();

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
RowSampler rowSamplerFor(int32_t bytesPerSample, int32_t samplesPerPixel, bool identityGamma) {
    // Float samples keep the general loop and with it the kernel of the
    // interpolator table, whose results (the sign of a NaN included) are
    // the definition.
    switch (bytesPerSample) {
        case 1:
            return forSamples<W, uint8_t>(samplesPerPixel, identityGamma);
        case 2:
            return forSamples<W, uint16_t>(samplesPerPixel, identityGamma);
        default:
            return nullptr;
    }
}

#define KV_INSTANTIATE_ROWS(W) template RowSampler rowSamplerFor<W>(int32_t, int32_t, bool);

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
