#include "kvfilters/core/kernels.h"

#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

#include "kvfilters/core/kernels_loop.h"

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

template <class W, class S, int Spp, unsigned Channels, bool AlphaRule>
void accumulate(unsigned char* dst, const unsigned char* const* rows, const double* wx,
                const double* wy) {
    detail::accumulateWindow<W::size, S, Spp, Channels, AlphaRule, false>(dst, rows, wx, wy);
}

// Channel modes: 0 all, 1 red, 2 green, 3 blue, 4 red+green, 5 red+blue, 6 green+blue.
template <class W, class S, int Spp>
void byChannelMode(unsigned char* dst, const unsigned char* const* rows, const double* wx,
                   const double* wy, int32_t channelMode) {
    switch (channelMode) {
        case 0:
            accumulate<W, S, Spp, 7u, Spp == 4>(dst, rows, wx, wy);
            break;
        case 1:
            accumulate<W, S, Spp, 1u, false>(dst, rows, wx, wy);
            break;
        case 2:
            accumulate<W, S, Spp, 2u, false>(dst, rows, wx, wy);
            break;
        case 3:
            accumulate<W, S, Spp, 4u, false>(dst, rows, wx, wy);
            break;
        case 4:
            accumulate<W, S, Spp, 3u, false>(dst, rows, wx, wy);
            break;
        case 5:
            accumulate<W, S, Spp, 5u, false>(dst, rows, wx, wy);
            break;
        case 6:
            accumulate<W, S, Spp, 6u, false>(dst, rows, wx, wy);
            break;
        default:
            break;
    }
}

}  // namespace

template <class W, class S>
void applyKernel(unsigned char* destinationPixel, const unsigned char* const* rowPointers,
                 double fx, double fy, int32_t channelMode, int32_t samplesPerPixel) {
    double wx[W::size];
    double wy[W::size];
    W::fill(fx, wx);
    W::fill(fy, wy);
    if (samplesPerPixel == 3)
        byChannelMode<W, S, 3>(destinationPixel, rowPointers, wx, wy, channelMode);
    else if (samplesPerPixel == 4)
        byChannelMode<W, S, 4>(destinationPixel, rowPointers, wx, wy, channelMode);
}

#define KV_INSTANTIATE_KERNEL(W)                                                                \
    template void applyKernel<W, uint8_t>(unsigned char*, const unsigned char* const*, double,  \
                                          double, int32_t, int32_t);                            \
    template void applyKernel<W, uint16_t>(unsigned char*, const unsigned char* const*, double, \
                                           double, int32_t, int32_t);                           \
    template void applyKernel<W, float>(unsigned char*, const unsigned char* const*, double,    \
                                        double, int32_t, int32_t);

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
