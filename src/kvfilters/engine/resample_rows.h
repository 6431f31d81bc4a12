// The plain engine's loop over the pixels of one destination row: given the
// source point of every column and whether it lies inside the source, clear
// or sample each destination pixel. One general loop calls the kernel of the
// interpolator table per pixel and serves every channel mode; specialised
// loops, one per kernel, sample size, samples per pixel, channel mode and
// gamma 1.0 or not, serve 8- and 16-bit samples with the kernel loop inlined
// (channel mode 0 also on the lanes of a vector register). All write the
// same bytes. Internal to the engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvfilters/core/pixel_layout.h"
#include "kvfilters/engine/interpolators.h"

namespace kv::detail {

// Everything a row loop needs, fixed before the first row.
struct PlainRun {
    const PixelLayout* layout;
    KernelFunc kernel;
    int32_t n;  // kernel size
    int32_t channelMode;
    bool wrap;                    // source wraps around horizontally
    bool alphaMask;               // clear where the nearest source alpha is below half (8, 16 bits)
    const unsigned char* source;  // null when the source has no pixels: nothing is inside
    std::ptrdiff_t sourceLine;
    int32_t ws, hs;              // source size
    const unsigned char** rows;  // n row pointers
    unsigned char* edge;         // n x n pixels for windows over an edge
    int32_t* deferred;           // room for the columns of a row, for the row loops
};

// Whether rowSamplerFor may choose the row loops that keep the samples of a
// pixel in the four lanes of an AVX2 register: true where the processor has
// AVX2. They write the same bytes as the plain loops; the tests switch them
// off to check the plain loops on such processors too.
extern bool laneLoopsEnabled;

// Whether, with laneLoopsEnabled, rowSamplerFor may choose the row loops that
// take two pixels at a time in the eight lanes of an AVX-512 register, each
// lane as the four-lane loops compute it: true where the processor has
// AVX-512F. The tests switch them off to check the four-lane loops too.
extern bool wideLaneLoopsEnabled;

// The general row loop: every channel mode, any run.
void sampleRowGeneral(const PlainRun& run, const double* x, const double* y,
                      const unsigned char* inside, unsigned char* destination, int32_t columns);

// The specialised row loop of weight type W for a channel mode, or null when
// there is none for the sample size and samples per pixel.
template <class W>
RowSampler rowSamplerFor(int32_t bytesPerSample, int32_t samplesPerPixel, bool identityGamma,
                         int32_t channelMode);

}  // namespace kv::detail
