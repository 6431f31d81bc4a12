// The weight functions of the plain kernels and the one kernel loop that
// applies them. The loop is instantiated per weight function and sample type
// (kernels.cpp) and reached through the interpolator table.
#pragma once

#include <cstdint>

namespace kv {

// Each weight type has size n and fill(f, w), filling the n weights of taps
// -(n-1)/2 .. n/2 from the fraction f.
// clang-format off
struct Poly3Weights    { static constexpr int32_t size = 4;  static void fill(double f, double* w); };
struct Spline16Weights { static constexpr int32_t size = 4;  static void fill(double f, double* w); };
struct Spline36Weights { static constexpr int32_t size = 6;  static void fill(double f, double* w); };
struct Sinc256Weights  { static constexpr int32_t size = 16; static void fill(double f, double* w); };
struct Spline64Weights { static constexpr int32_t size = 8;  static void fill(double f, double* w); };
struct BilinearWeights { static constexpr int32_t size = 2;  static void fill(double f, double* w); };
struct NearestWeights  { static constexpr int32_t size = 1;  static void fill(double f, double* w); };
struct Sinc1024Weights { static constexpr int32_t size = 32; static void fill(double f, double* w); };
// clang-format on

// The kernel of weight type Weights for samples of type Sample (uint8_t,
// uint16_t or float); signature and contract of KernelFunc (interpolators.h).
template <class Weights, class Sample>
void applyKernel(unsigned char* destinationPixel, const unsigned char* const* rowPointers,
                 double fx, double fy, int32_t channelMode, int32_t samplesPerPixel);

}  // namespace kv
