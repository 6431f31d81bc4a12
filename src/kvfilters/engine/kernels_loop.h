// The sample types of the kernels, and the kernel loop of the engine's row
// loops (resample_rows.cpp) for 8- and 16-bit samples in channel mode 0: the
// plain kernel loop (kernels.cpp) with the weights, the gamma conversion in
// and out and the alpha rule fixed at compile time, once on plain doubles and
// once with the samples of a pixel in the lanes of an AVX2 register. Both
// write exactly the bytes of the plain loop. Internal to the engine.
#pragma once

#include <cstdint>
#include <cstring>

#include "kvfilters/engine/gamma.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kv::detail {

template <class S>
struct SampleTraits;

template <>
struct SampleTraits<uint8_t> {
    static constexpr bool kGamma = true;
    static constexpr int32_t kTableSize = 256;
    static constexpr int32_t kOversampling = 16;
    static constexpr uint8_t kValidAlpha = 15;
    static constexpr uint8_t kFullAlpha = 255;
};

template <>
struct SampleTraits<uint16_t> {
    static constexpr bool kGamma = true;
    static constexpr int32_t kTableSize = 65536;
    static constexpr int32_t kOversampling = 4;
    static constexpr uint16_t kValidAlpha = 4095;
    static constexpr uint16_t kFullAlpha = 65535;
};

template <>
struct SampleTraits<float> {
    static constexpr bool kGamma = false;
    static constexpr float kValidAlpha = 0.0625f;
    static constexpr float kFullAlpha = 1.0f;
};

// Samples are read and written through memcpy: pixel blocks are byte arrays.
template <class S>
inline S load(const unsigned char* p) {
    S s;
    std::memcpy(&s, p, sizeof s);
    return s;
}

template <class S>
inline void store(unsigned char* p, S s) {
    std::memcpy(p, &s, sizeof s);
}

// The plain kernel loop (kernels.cpp) for 8- and 16-bit samples, channel
// mode 0 (Channels 7; AlphaRule with four samples), with the run's tables.
// IdentityGamma: the tables
// are those of gamma 1.0 (sample s -> s, inverse entry by
// invGammaIdentityEntry); the 16-bit ones are then computed instead of read
// from their 512 KB, the 8-bit forward table (2 KB) is still read, a load
// being cheaper than a conversion.
//
// Every sum is formed in the same order as in the plain loop (taps left to
// right into a row value starting at 0, rows top to bottom into the result
// starting at 0), with two liberties that leave the written samples unchanged:
// - a sum starts with its first term instead of 0 + that term. This can only
//   turn a +0 into a -0; a zero stays a zero (or becomes a NaN) through every
//   later product, quotient and sum, and invGamma maps both zeros (and every
//   NaN) to the same sample;
// - with the gamma 1.0 tables, whose values are finite, an invalid pixel
//   contributes weight 0 (a zero term) instead of nothing, which again can
//   only change the sign of a zero.
template <int N, class S, int Spp, unsigned Channels, bool AlphaRule, bool IdentityGamma>
inline void accumulateWindow(unsigned char* dst, const unsigned char* const* rows, const double* wx,
                             const double* wy, [[maybe_unused]] const double* gammaTable,
                             [[maybe_unused]] const uint16_t* invGammaTable) {
    using T = SampleTraits<S>;
    static_assert(T::kGamma, "8- and 16-bit samples only");
    constexpr int bpp = Spp * int(sizeof(S));
    constexpr int c0 = Spp == 4 ? int(sizeof(S)) : 0;
    constexpr int c1 = c0 + int(sizeof(S));
    constexpr int c2 = c1 + int(sizeof(S));

    constexpr bool convert = IdentityGamma && sizeof(S) == 2;
    [[maybe_unused]] const double* table = nullptr;
    if constexpr (!convert) table = gammaTable;
    const auto in = [=](const unsigned char* p) -> double {
        if constexpr (convert)
            return static_cast<double>(load<S>(p));
        else
            return table[load<S>(p)];
    };

    double sum0 = 0.0, sum1 = 0.0, sum2 = 0.0, total = 0.0;
    bool allValid = true;
    for (int k = 0; k < N; ++k) {
        const unsigned char* p = rows[k];
        double row0 = 0.0, row1 = 0.0, row2 = 0.0, rowTotal = 0.0;
        for (int t = 0; t < N; ++t, p += bpp) {
            double w = wx[t];
            // Only the first tap starts a sum; a skipped first tap leaves the 0.
            const bool first = t == 0;
            if constexpr (AlphaRule) {
                const bool valid = load<S>(p) >= T::kValidAlpha;
                if constexpr (IdentityGamma) {
                    allValid = allValid && valid;
                    w = valid ? w : 0.0;
                } else if (!valid) {
                    allValid = false;
                    continue;
                }
                rowTotal = first ? w : rowTotal + w;
            }
            if constexpr ((Channels & 1u) != 0)
                row0 = first ? w * in(p + c0) : row0 + w * in(p + c0);
            if constexpr ((Channels & 2u) != 0)
                row1 = first ? w * in(p + c1) : row1 + w * in(p + c1);
            if constexpr ((Channels & 4u) != 0)
                row2 = first ? w * in(p + c2) : row2 + w * in(p + c2);
        }
        const double v = wy[k];
        const bool first = k == 0;
        sum0 = first ? v * row0 : sum0 + v * row0;
        sum1 = first ? v * row1 : sum1 + v * row1;
        sum2 = first ? v * row2 : sum2 + v * row2;
        if constexpr (AlphaRule) total = first ? v * rowTotal : total + v * rowTotal;
    }

    if constexpr (AlphaRule) {
        if (!allValid) {
            if (!(total > 0.5)) {
                std::memset(dst, 0, bpp);
                return;
            }
            sum0 /= total;
            sum1 /= total;
            sum2 /= total;
        }
    }

    const auto out = [=](double v) -> S {
        if constexpr (IdentityGamma)
            return static_cast<S>(invGammaIdentityLookup(T::kTableSize, T::kOversampling, v));
        else
            return static_cast<S>(
                invGammaLookup(invGammaTable, T::kTableSize, T::kOversampling, v));
    };
    if constexpr (Spp == 4) store<S>(dst, T::kFullAlpha);
    if constexpr ((Channels & 1u) != 0) store<S>(dst + c0, out(sum0));
    if constexpr ((Channels & 2u) != 0) store<S>(dst + c1, out(sum1));
    if constexpr ((Channels & 4u) != 0) store<S>(dst + c2, out(sum2));
}

// ---- The same loop on four lanes ----------------------------------------

#if defined(__x86_64__)
#define KV_KERNEL_LANES 1

// accumulateWindow with the gamma 1.0 tables, the samples of a pixel in the
// four lanes of an AVX2 register: each lane computes exactly what
// accumulateWindow computes for its channel (the same operations in the same
// order). Only for callers compiled for AVX2, on processors that have it.

// Samples p[0 .. 3] as doubles. With three samples per pixel the fourth lane
// reads the sample after the pixel, which must exist, and is never used.
template <class S>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256d loadLanes(const unsigned char* p) {
    if constexpr (sizeof(S) == 1)
        return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_loadu_si32(p)));
    else
        return _mm256_cvtepi32_pd(
            _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// The weighted sum of the window in the lanes. Masked: the alpha rule with a
// window that is not entirely valid; the alpha lane then carries 1.0, so that
// it sums the weights of the valid pixels (w x 1.0 is w), which is the weight
// total of the rule. smallest, if given: the lane-wise minimum of the samples.
template <int N, class S, int Spp, bool Masked>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256d windowSumLanes(
    const unsigned char* const* rows, const __m256d* wx, const __m256d* wy,
    __m256d* smallest = nullptr) {
    using T = SampleTraits<S>;
    constexpr int bpp = Spp * int(sizeof(S));
    const __m256d zero = _mm256_setzero_pd();
    __m256d sum = zero;
    for (int k = 0; k < N; ++k) {
        const unsigned char* p = rows[k];
        __m256d row = zero;
        for (int t = 0; t < N; ++t, p += bpp) {
            __m256d w = wx[t];
            __m256d v = loadLanes<S>(p);
            if (smallest) *smallest = (k == 0 && t == 0) ? v : _mm256_min_pd(*smallest, v);
            if constexpr (Masked) {
                w = load<S>(p) >= T::kValidAlpha ? w : zero;
                v = _mm256_blend_pd(v, _mm256_set1_pd(1.0), 1);
            }
            const __m256d term = _mm256_mul_pd(w, v);
            row = t == 0 ? term : _mm256_add_pd(row, term);
        }
        const __m256d term = _mm256_mul_pd(wy[k], row);
        sum = k == 0 ? term : _mm256_add_pd(sum, term);
    }
    return sum;
}

// Writes the lanes of the result through invGammaIdentityLookup to the colour
// samples of dst (lanes 0 .. 2 with three samples, 1 .. 3 with four, the
// alpha sample set to full scale). Whole: the bytes after a pixel of three
// samples belong to the row and may be overwritten (they are written later).
//
// min(last, index) keeps an index that is not a number; truncation turns it,
// and every index below 0, into a negative integer or 0, which the saturating
// packs turn into sample 0, as the lookup gives. The packs' saturation at N-1
// is the clamp of invGammaIdentityEntry.
template <class S, int Spp>
[[gnu::target("avx2"), gnu::always_inline]] inline void storeLanes(unsigned char* dst, __m256d sum,
                                                                   bool whole) {
    using T = SampleTraits<S>;
    constexpr int bpp = Spp * int(sizeof(S));
    constexpr int32_t size = T::kTableSize, over = T::kOversampling;
    constexpr int shift = over == 16 ? 4 : 2;
    static_assert((1 << shift) == over && (size == 256 || size == 65536));
    const __m256d index = _mm256_mul_pd(sum, _mm256_set1_pd(double(over)));
    const __m256d clamped = _mm256_min_pd(_mm256_set1_pd(double(size) * over - 1.0), index);
    __m128i entry = _mm256_cvttpd_epi32(clamped);
    entry = _mm_srai_epi32(_mm_add_epi32(entry, _mm_set1_epi32(over / 2)), shift);
    entry = _mm_packus_epi32(entry, entry);
    if constexpr (sizeof(S) == 1) {
        uint32_t samples = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(entry, entry)));
        if constexpr (Spp == 4) samples |= T::kFullAlpha;
        if (Spp == 4 || whole)
            std::memcpy(dst, &samples, 4);
        else
            std::memcpy(dst, &samples, bpp);
    } else {
        uint64_t samples = static_cast<uint64_t>(_mm_cvtsi128_si64(entry));
        if constexpr (Spp == 4) samples |= T::kFullAlpha;
        if (Spp == 4 || whole)
            std::memcpy(dst, &samples, 8);
        else
            std::memcpy(dst, &samples, bpp);
    }
}

// accumulateWindow<N, S, Spp, 7, Spp == 4, true> on the lanes. wx, wy: the
// n column and row weights, each in all four lanes. The window must not end
// at the last sample of the source when there are three samples per pixel
// (see loadLanes). Whole: as for storeLanes.
template <int N, class S, int Spp>
[[gnu::target("avx2"), gnu::always_inline]] inline void accumulateWindowLanes(
    unsigned char* dst, const unsigned char* const* rows, const __m256d* wx, const __m256d* wy,
    bool whole) {
    using T = SampleTraits<S>;
    constexpr int bpp = Spp * int(sizeof(S));
    if constexpr (Spp == 4) {
        // Mostly every pixel is valid: then the sum needs no masks. The
        // smallest alpha is that of the alpha lane (exact as a double).
        __m256d smallest = _mm256_setzero_pd();  // set by the first sample
        __m256d sum = windowSumLanes<N, S, Spp, false>(rows, wx, wy, &smallest);
        if (!(_mm256_cvtsd_f64(smallest) >= double(T::kValidAlpha))) {
            sum = windowSumLanes<N, S, Spp, true>(rows, wx, wy);
            const double total = _mm256_cvtsd_f64(sum);
            if (!(total > 0.5)) {
                std::memset(dst, 0, bpp);
                return;
            }
            sum = _mm256_div_pd(sum, _mm256_set1_pd(total));
        }
        storeLanes<S, Spp>(dst, sum, whole);
    } else {
        storeLanes<S, Spp>(dst, windowSumLanes<N, S, Spp, false>(rows, wx, wy), whole);
    }
}

#endif

}  // namespace kv::detail
