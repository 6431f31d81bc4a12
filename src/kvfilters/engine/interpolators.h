// The interpolator table: every interpolator number with its display name, its
// command-line name and, for the plain engine, its kernel size, weight function
// and one kernel per sample size. Dialogs, the command line, the engines and
// the tests all read this one table.
//
// Numbers 0 to 7 are the plain kernels; 8 to 23 are the anti-aliasing
// filters of the anti-aliased engine, with their supports and kernels.
#pragma once

#include <cstdint>

namespace kv {

// Fills the n weights of a kernel row or column from the fraction f in [0, 1).
// Weight i belongs to tap t = i - (n - 1) / 2, that is to the source column
// ix + t; tap 0 (index (n - 1) / 2) is the pixel at the integer part.
using WeightFunc = void (*)(double f, double* weights);

// Computes one destination pixel from a window of n x n source pixels.
// destinationPixel: first byte of the destination pixel. rowPointers: n
// pointers, each at the leftmost pixel of one window row (pixels follow each
// other without gaps). fx, fy: fractions in [0, 1). channelMode 0 to 6 (see
// resample.h); other modes write nothing. samplesPerPixel 3 or 4 (alpha first);
// other counts write nothing. 8- and 16-bit variants need the gamma tables.
using KernelFunc = void (*)(unsigned char* destinationPixel,
                            const unsigned char* const* rowPointers, double fx, double fy,
                            int32_t channelMode, int32_t samplesPerPixel);

namespace detail {
struct PlainRun;  // a run of the plain engine (resample_rows.h)
struct AARun;     // a run of the anti-aliased engine (resample_aa_search.h)
}  // namespace detail

// The plain engine's loop over one destination row: for columns j = 0 ..
// columns-1, the source point (x[j], y[j]) in source pixels and inside[j]
// non-zero when it lies inside the source; destination: the row's first pixel.
using RowSampler = void (*)(const detail::PlainRun& run, const double* x, const double* y,
                            const unsigned char* inside, unsigned char* destination,
                            int32_t columns);

// The row loop of a kernel specialised by bytes per sample, samples per pixel
// (3, 4), whether the gamma tables are those of gamma 1.0 and channel mode;
// null when there is none (float samples, other sizes): the engine then calls
// the kernel per pixel.
using RowSamplerChoice = RowSampler (*)(int32_t bytesPerSample, int32_t samplesPerPixel,
                                        bool identityGamma, int32_t channelMode);

// An anti-aliasing kernel K(x, G) of an offset x in destination pixels and
// the support G; 0 unless |x| < G.
using AAKernelFunc = double (*)(double offset, double support);

// The anti-aliased engine's loop over region columns first .. end - 1 of one
// destination row r (destination columns left + first .. left + end - 1);
// destination: the region row's first pixel. False when the pending list
// could not grow.
using AARowLoop = bool (*)(detail::AARun& run, int32_t row, int32_t first, int32_t end,
                           unsigned char* destination);

// The row loop of a filter by bytes per sample (1, 2, 4) and whether source
// columns wrap around; null for other sample sizes.
using AARowLoopChoice = AARowLoop (*)(int32_t bytesPerSample, bool wrap);

// One anti-aliasing filter: a source pixel weighs K(ey, G) x K(ex, G) by its
// destination-space offset (ex, ey), considered only when |ex| < G and
// |ey| < G. Zero in the entries of the plain kernels.
struct AAFilter {
    double support;           // G, destination pixels
    AAKernelFunc kernel;      // K(x, G)
    AARowLoopChoice rowLoop;  // the engine's row loops
};

struct Interpolator {
    const char* name;             // display label, exactly as shown; null ends the table
    int32_t number;               // interpolator number; -1 ends the table
    const char* shortName;        // command-line name
    int32_t kernelSize;           // n pixels per window row and column; 0 = anti-aliased
    WeightFunc weights;           // null for anti-aliased entries
    KernelFunc kernels[3];        // 8-bit, 16-bit and float samples; null for anti-aliased
    RowSamplerChoice rowSampler;  // the engine's row loops; null for anti-aliased
    AAFilter filter;              // anti-aliased entries only
};

inline constexpr int32_t kPlainInterpolatorCount = 8;  // numbers 0 .. 7
inline constexpr int32_t kInterpolatorCount = 24;      // numbers 0 .. 23

// The 24 interpolators in number order, then the terminator {null, -1}.
extern const Interpolator interpolators[kInterpolatorCount + 1];

// The entry of an interpolator number, or null outside 0 .. 23.
const Interpolator* findInterpolator(int32_t number);

// The entry of a command-line name (case ignored) or of a decimal number
// 0 .. 23; null for anything else.
const Interpolator* lookupInterpolator(const char* nameOrNumber);

// The filter of an anti-aliased interpolator number (8 .. 23), else null.
const AAFilter* findAAFilter(int32_t number);

// The kernel of a plain entry for 1, 2 or 4 bytes per sample; null for other
// sizes and for anti-aliased entries.
KernelFunc kernelFor(const Interpolator& interpolator, int32_t bytesPerSample);

}  // namespace kv
