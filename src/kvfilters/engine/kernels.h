// The weight functions of the plain kernels and the one kernel loop that
// applies them. The loop is instantiated per weight function and sample type
// (kernels.cpp) and reached through the interpolator table.
#pragma once

#include <cstdint>

namespace kv {

class GammaTables;

// Each weight type has size n and fill(f, w), filling the n weights of taps
// -(n-1)/2 .. n/2 from the fraction f. The polynomial ones also have
// weights(f, w) for any number type F with the arithmetic of double, such as a
// vector of doubles that computes the weights of several fractions at once,
// each lane exactly as fill computes it.
// clang-format off
struct Poly3Weights    { static constexpr int32_t size = 4;  template <class F> static void weights(F f, F* w); static void fill(double f, double* w); };
struct Spline16Weights { static constexpr int32_t size = 4;  template <class F> static void weights(F f, F* w); static void fill(double f, double* w); };
struct Spline36Weights { static constexpr int32_t size = 6;  template <class F> static void weights(F f, F* w); static void fill(double f, double* w); };
struct Sinc256Weights  { static constexpr int32_t size = 16; static void fill(double f, double* w); };
struct Spline64Weights { static constexpr int32_t size = 8;  template <class F> static void weights(F f, F* w); static void fill(double f, double* w); };
struct BilinearWeights { static constexpr int32_t size = 2;  template <class F> static void weights(F f, F* w); static void fill(double f, double* w); };
struct NearestWeights  { static constexpr int32_t size = 1;  template <class F> static void weights(F f, F* w); static void fill(double f, double* w); };
struct Sinc1024Weights { static constexpr int32_t size = 32; static void fill(double f, double* w); };
// clang-format on

// The polynomial weights are defined here, always inlined, so that the
// engine's row loops (the AVX2 ones too) compute them in place; fill
// (kernels.cpp) computes them the same way for the interpolator table. The
// windowed sincs (kernels.cpp) keep tables of their own.
template <class F>
[[gnu::always_inline]] inline void NearestWeights::weights(F, F* w) {
    w[0] = F{} + 1.0;  // 1 in every lane
}

template <class F>
[[gnu::always_inline]] inline void BilinearWeights::weights(F f, F* w) {
    w[0] = 1.0 - f;
    w[1] = f;
}

// Cubic convolution with parameter -0.75.
template <class F>
[[gnu::always_inline]] inline void Poly3Weights::weights(F f, F* w) {
    // inner(t) = (1.25 t - 2.25) t t + 1 for 0 <= t <= 1, outer(t) =
    // ((-0.75 t + 3.75) t - 6) t + 3 for 1 <= t <= 2, written out rather than
    // as lambdas, so that vector lanes never pass through a call of their own.
    const F a = 1.0 + f, b = 1.0 - f, c = 2.0 - f;
    w[0] = ((-0.75 * a + 3.75) * a - 6.0) * a + 3.0;
    w[1] = (1.25 * f - 2.25) * f * f + 1.0;
    w[2] = (1.25 * b - 2.25) * b * b + 1.0;
    w[3] = ((-0.75 * c + 3.75) * c - 6.0) * c + 3.0;
}

template <class F>
[[gnu::always_inline]] inline void Spline16Weights::weights(F f, F* w) {
    w[0] = ((-1.0 / 3.0 * f + 4.0 / 5.0) * f - 7.0 / 15.0) * f;
    w[1] = ((f - 9.0 / 5.0) * f - 1.0 / 5.0) * f + 1.0;
    w[2] = ((-f + 6.0 / 5.0) * f + 4.0 / 5.0) * f;
    w[3] = ((1.0 / 3.0 * f - 1.0 / 5.0) * f - 2.0 / 15.0) * f;
}

template <class F>
[[gnu::always_inline]] inline void Spline36Weights::weights(F f, F* w) {
    w[0] = ((1.0 / 11.0 * f - 45.0 / 209.0) * f + 26.0 / 209.0) * f;
    w[1] = ((-6.0 / 11.0 * f + 270.0 / 209.0) * f - 156.0 / 209.0) * f;
    w[2] = ((13.0 / 11.0 * f - 453.0 / 209.0) * f - 3.0 / 209.0) * f + 1.0;
    w[3] = ((-13.0 / 11.0 * f + 288.0 / 209.0) * f + 168.0 / 209.0) * f;
    w[4] = ((6.0 / 11.0 * f - 72.0 / 209.0) * f - 42.0 / 209.0) * f;
    w[5] = ((-1.0 / 11.0 * f + 12.0 / 209.0) * f + 7.0 / 209.0) * f;
}

template <class F>
[[gnu::always_inline]] inline void Spline64Weights::weights(F f, F* w) {
    w[0] = ((-1.0 / 41.0 * f + 168.0 / 2911.0) * f - 97.0 / 2911.0) * f;
    w[1] = ((6.0 / 41.0 * f - 1008.0 / 2911.0) * f + 582.0 / 2911.0) * f;
    w[2] = ((-24.0 / 41.0 * f + 4032.0 / 2911.0) * f - 2328.0 / 2911.0) * f;
    w[3] = ((49.0 / 41.0 * f - 6387.0 / 2911.0) * f - 3.0 / 2911.0) * f + 1.0;
    w[4] = ((-49.0 / 41.0 * f + 4050.0 / 2911.0) * f + 2340.0 / 2911.0) * f;
    w[5] = ((24.0 / 41.0 * f - 1080.0 / 2911.0) * f - 624.0 / 2911.0) * f;
    w[6] = ((-6.0 / 41.0 * f + 270.0 / 2911.0) * f + 156.0 / 2911.0) * f;
    w[7] = ((1.0 / 41.0 * f - 45.0 / 2911.0) * f - 26.0 / 2911.0) * f;
}

// The kernel of weight type Weights for samples of type Sample (uint8_t,
// uint16_t or float); signature and contract of KernelFunc (interpolators.h).
template <class Weights, class Sample>
void applyKernel(unsigned char* destinationPixel, const unsigned char* const* rowPointers,
                 double fx, double fy, int32_t channelMode, int32_t samplesPerPixel,
                 const GammaTables* gamma);

}  // namespace kv
