#include "kvfilters/engine/kernels.h"

#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

#include "kvfilters/engine/kernels_loop.h"

namespace kv {

// ---- Weights -------------------------------------------------------------

namespace {

constexpr double kPi = std::numbers::pi;

double sinc(double u) {
    return u == 0.0 ? 1.0 : std::sin(kPi * u) / (kPi * u);
}

// sin and cos of pi t / H for the taps t = -(H-1) .. H of a windowed sinc;
// exact at t = H, where sin(pi) would otherwise leave a rounding residue.
template <int H>
struct TapAngles {
    std::array<double, 2 * H> sine;
    std::array<double, 2 * H> cosine;
    TapAngles() {
        for (int i = 0; i < 2 * H; ++i) {
            const int t = i - (H - 1);
            sine[i] = t == H ? 0.0 : std::sin(kPi * t / H);
            cosine[i] = t == H ? -1.0 : std::cos(kPi * t / H);
        }
    }
};

// sinc(d) sinc(d / H) with d = f - t for the 2H taps. Away from the point the
// sines follow from sin(pi f), sin(pi f / H) and cos(pi f / H) by the angle
// difference formulas (five sines per row of weights instead of 4H); the two
// taps next to the point, where d can be tiny, use the formula directly.
template <int H>
void windowedSinc(double f, double* w, const TapAngles<H>& angles) {
    // sin(pi f) = sin(pi (1 - f)), and 1 - f is exact for f >= 0.5.
    const double sinF = f < 0.5 ? std::sin(kPi * f) : std::sin(kPi * (1.0 - f));
    const double sinWindow = std::sin(kPi * f / H);
    const double cosWindow = std::cos(kPi * f / H);
    for (int i = 0; i < 2 * H; ++i) {
        const int t = i - (H - 1);
        const double d = f - t;
        if (t == 0 || t == 1) {
            w[i] = sinc(d) * sinc(d / H);
            continue;
        }
        const double sinMain = (t % 2 == 0) ? sinF : -sinF;  // sin(pi (f - t))
        const double sinW = sinWindow * angles.cosine[i] - cosWindow * angles.sine[i];
        w[i] = sinMain * sinW * H / (kPi * kPi * d * d);
    }
}

}  // namespace

void NearestWeights::fill(double f, double* w) {
    weights(f, w);
}

void BilinearWeights::fill(double f, double* w) {
    weights(f, w);
}

void Poly3Weights::fill(double f, double* w) {
    weights(f, w);
}

void Spline16Weights::fill(double f, double* w) {
    weights(f, w);
}

void Spline36Weights::fill(double f, double* w) {
    weights(f, w);
}

void Spline64Weights::fill(double f, double* w) {
    weights(f, w);
}

// Function-local tables: ready whenever a kernel first runs, whatever the
// order of static initialisation.
void Sinc256Weights::fill(double f, double* w) {
    static const TapAngles<8> angles;
    windowedSinc<8>(f, w, angles);
}

void Sinc1024Weights::fill(double f, double* w) {
    static const TapAngles<16> angles;
    windowedSinc<16>(f, w, angles);
}

// ---- The kernel loop -----------------------------------------------------

namespace {

using detail::load;
using detail::SampleTraits;
using detail::store;

// The plain definition of a kernel, for every channel mode and sample type;
// the engine's row loops (kernels_loop.h) compute the same bytes faster for
// the cases they take. Channels: bit c set = colour channel c is computed and
// written. AlphaRule: channel mode 0 on four samples, where only pixels of
// valid alpha count.
template <class W, class S, int Spp, unsigned Channels, bool AlphaRule>
void accumulate(unsigned char* dst, const unsigned char* const* rows, const double* wx,
                const double* wy, const GammaTables* gamma) {
    using T = SampleTraits<S>;
    constexpr int n = W::size;
    constexpr int bpp = Spp * int(sizeof(S));
    constexpr int c0 = Spp == 4 ? int(sizeof(S)) : 0;
    constexpr int c1 = c0 + int(sizeof(S));
    constexpr int c2 = c1 + int(sizeof(S));

    [[maybe_unused]] const double* table = nullptr;
    [[maybe_unused]] const uint16_t* inverse = nullptr;
    if constexpr (T::kGamma) {
        table = gamma->gammaTable();
        inverse = gamma->invGammaTable();
    }
    const auto in = [=](const unsigned char* p) -> double {
        if constexpr (T::kGamma)
            return table[load<S>(p)];
        else
            return load<S>(p);
    };

    double sum0 = 0.0, sum1 = 0.0, sum2 = 0.0, total = 0.0;
    bool allValid = true;
    for (int k = 0; k < n; ++k) {
        const unsigned char* p = rows[k];
        double row0 = 0.0, row1 = 0.0, row2 = 0.0, rowTotal = 0.0;
        for (int t = 0; t < n; ++t, p += bpp) {
            const double w = wx[t];
            if constexpr (AlphaRule) {
                if (!(load<S>(p) >= T::kValidAlpha)) {
                    allValid = false;
                    continue;
                }
                rowTotal += w;
            }
            if constexpr ((Channels & 1u) != 0) row0 += w * in(p + c0);
            if constexpr ((Channels & 2u) != 0) row1 += w * in(p + c1);
            if constexpr ((Channels & 4u) != 0) row2 += w * in(p + c2);
        }
        const double v = wy[k];
        sum0 += v * row0;
        sum1 += v * row1;
        sum2 += v * row2;
        if constexpr (AlphaRule) total += v * rowTotal;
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
        if constexpr (T::kGamma)
            return static_cast<S>(invGammaLookup(inverse, T::kTableSize, T::kOversampling, v));
        else
            return static_cast<float>(v);
    };
    if constexpr (Spp == 4) store<S>(dst, T::kFullAlpha);
    if constexpr ((Channels & 1u) != 0) store<S>(dst + c0, out(sum0));
    if constexpr ((Channels & 2u) != 0) store<S>(dst + c1, out(sum1));
    if constexpr ((Channels & 4u) != 0) store<S>(dst + c2, out(sum2));
}

// Channel modes: 0 all, 1 red, 2 green, 3 blue, 4 red+green, 5 red+blue, 6 green+blue.
template <class W, class S, int Spp>
void byChannelMode(unsigned char* dst, const unsigned char* const* rows, const double* wx,
                   const double* wy, int32_t channelMode, const GammaTables* gamma) {
    switch (channelMode) {
        case 0:
            accumulate<W, S, Spp, 7u, Spp == 4>(dst, rows, wx, wy, gamma);
            break;
        case 1:
            accumulate<W, S, Spp, 1u, false>(dst, rows, wx, wy, gamma);
            break;
        case 2:
            accumulate<W, S, Spp, 2u, false>(dst, rows, wx, wy, gamma);
            break;
        case 3:
            accumulate<W, S, Spp, 4u, false>(dst, rows, wx, wy, gamma);
            break;
        case 4:
            accumulate<W, S, Spp, 3u, false>(dst, rows, wx, wy, gamma);
            break;
        case 5:
            accumulate<W, S, Spp, 5u, false>(dst, rows, wx, wy, gamma);
            break;
        case 6:
            accumulate<W, S, Spp, 6u, false>(dst, rows, wx, wy, gamma);
            break;
        default:
            break;
    }
}

}  // namespace

template <class W, class S>
void applyKernel(unsigned char* destinationPixel, const unsigned char* const* rowPointers,
                 double fx, double fy, int32_t channelMode, int32_t samplesPerPixel,
                 const GammaTables* gamma) {
    double wx[W::size];
    double wy[W::size];
    W::fill(fx, wx);
    W::fill(fy, wy);
    if (samplesPerPixel == 3)
        byChannelMode<W, S, 3>(destinationPixel, rowPointers, wx, wy, channelMode, gamma);
    else if (samplesPerPixel == 4)
        byChannelMode<W, S, 4>(destinationPixel, rowPointers, wx, wy, channelMode, gamma);
}

#define KV_INSTANTIATE_KERNEL(W)                                                                \
    template void applyKernel<W, uint8_t>(unsigned char*, const unsigned char* const*, double,  \
                                          double, int32_t, int32_t, const GammaTables*);        \
    template void applyKernel<W, uint16_t>(unsigned char*, const unsigned char* const*, double, \
                                           double, int32_t, int32_t, const GammaTables*);       \
    template void applyKernel<W, float>(unsigned char*, const unsigned char* const*, double,    \
                                        double, int32_t, int32_t, const GammaTables*);

KV_INSTANTIATE_KERNEL(Poly3Weights)
KV_INSTANTIATE_KERNEL(Spline16Weights)
KV_INSTANTIATE_KERNEL(Spline36Weights)
KV_INSTANTIATE_KERNEL(Sinc256Weights)
KV_INSTANTIATE_KERNEL(Spline64Weights)
KV_INSTANTIATE_KERNEL(BilinearWeights)
KV_INSTANTIATE_KERNEL(NearestWeights)
KV_INSTANTIATE_KERNEL(Sinc1024Weights)

#undef KV_INSTANTIATE_KERNEL

}  // namespace kv
