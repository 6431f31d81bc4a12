// Radial luminance correction: evens out the darkening towards the corners by
// adding to every sample a brightness that grows with the square of the
// distance from the image centre, dithered against banding. Built on a general
// per-pixel pass that applies one sample function to each sample of an image.
#pragma once

#include <cstdint>

#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/core/transform_request.h"

namespace kv {

// Sample functions of a pixel pass: (sample value, x, y, parameter block) -> new
// sample value. x and y are the pixel's column and row relative to the
// destination centre (pixels, y downwards); params is the pass's block, not owned.
using SampleFunction8 = uint8_t (*)(uint8_t value, int32_t x, int32_t y, const void* params);
using SampleFunction16 = uint16_t (*)(uint16_t value, int32_t x, int32_t y, const void* params);
using SampleFunctionFloat = float (*)(float value, int32_t x, int32_t y, const void* params);

// Parameter block of the luminance functions: a sample v loses (x^2 + y^2) * k + c
// in 8-bit sample units (k = -L / f, c = L / 2 for a correction of L, f the
// squared radius of the largest centred circle).
struct LuminanceParams {
    double k;
    double c;
};

// The per-pixel pass from request->source to request->destination, on the
// calling thread (the functions may keep state).
//
// Pixel sizes 8, 24, 32, 48, 64, 96 and 128 (core/pixel_layout.h); the
// destination has the source's pixel size. Each sample goes through the function
// of its sample type (function8 for 8-bit, function16 for 16-bit, functionFloat
// for float samples); a null function makes that sample type unsupported.
// channel 0: every colour sample; 1 to 3: only colour sample channel - 1 (the
// other colour samples of the destination stay as they were). Alpha is copied
// from the source.
//
// Region: the destination's selection when its bottom or right is not 0, else
// the whole destination; the destination's block holds the region only (pixel
// (i, j) at (j - top) * bytesPerLine + (i - left) * bytes per pixel). A region
// pixel outside the source, or whose source alpha is 0 under the alpha-mask flag
// 0x08, becomes all zero bytes.
//
// Progress: caption by channel ("Image Conversion", "Red Channel" / "Lightness",
// "Green Channel" / "Color A", "Blue Channel" / "Color B") with flag 0x10, and a
// report every ceil(height / 50) rows (command 1 with flag 0x10, else 3); a
// cancel leaves success 0 and the destination partly written.
//
// Failures (success 0): "Unsupported Pixel Size: %d" for an unknown pixel size
// or a sample type without function; "Parameter Error" for missing records,
// differing pixel sizes, a channel the pixel does not have, or pixel blocks
// smaller than their records say.
void pixelPass(TransformRequest* request, SampleFunction8 function8, SampleFunction16 function16,
               SampleFunctionFloat functionFloat, const void* params, int32_t channel);

// The radial luminance correction of request->source into request->destination
// (both prepared by the caller, same size and pixel size) with
// correction->lum_params (8-bit sample units, per channel). Equal values: one
// pass over all colour samples; else one pass per channel 1, 2, 3 with its own
// value, each after the previous one succeeded. Sets request->success.
// Dithering draws on std::rand (one value per colour sample, in memory order),
// which is never seeded here: after the same srand the result is the same.
// The rows run on the threads of core/threads.h: the values of a band of rows
// are drawn first on the calling thread, in that order, then the band's rows
// are computed, so the result is the same at every thread count (a cancel
// may have drawn the values of its band's later rows).
void radialLuminance(TransformRequest* request, const CorrectPrefs* correction);

// v' = (v - ((x^2 + y^2) * k + c)) * d with the dither d = 1.0035 - r * 0.007 / 32767,
// r = 0..32767 drawn as std::rand() / ((RAND_MAX + 1) / 32768), which is std::rand()
// itself where RAND_MAX is 32767; clamped to 0..255 and rounded.
uint8_t luminance8(uint8_t value, int32_t x, int32_t y, const void* params);

// v' = (v - ((x^2 + y^2) * k + c) * 256) * d with d = 1.0000245 - r * 0.000049 / 32767;
// clamped to 0..65535 and rounded.
uint16_t luminance16(uint16_t value, int32_t x, int32_t y, const void* params);

// Float samples, full scale 1.0: v' = (v - ((x^2 + y^2) * k + c) / 255) * d with the
// dither of luminance8; clamped to 0..1, not rounded.
float luminanceFloat(float value, int32_t x, int32_t y, const void* params);

}  // namespace kv
