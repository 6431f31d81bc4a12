// Fourier filter: the correct tool's frequency-domain stage. Works on the
// spectrum of one colour channel at a time (fft.h): blurs the image with a
// point spread image (mode 0, add noise), restores a blurred image with a
// Wiener filter built from the point spread image and an estimate of the noise
// (mode 1, remove noise), or resizes it by cropping or extending its spectrum
// (mode 4, resize).
//
// Images: 8-bit (24, 32 bits per pixel) and 16-bit (48, 64) RGB, alpha first
// in four-sample pixels; sample c (0 red, 1 green, 2 blue) of a pixel is the
// c-th colour sample after the alpha. 16-bit samples follow the same rules as
// 8-bit ones with the full scale 65535 in place of 255: gamma tables of 65536
// entries, the level count 65536 in place of 256 and mid-grey 32767 in place
// of 127. The destination's alpha is the source's (from the nearest pixel
// when the sizes differ): the filters change the colours only.
//
// Spectra: W x H doubles in row-major order (index y * W + x), real and
// imaginary parts in separate arrays, allocated as pixel blocks (allocHandle).
// Forward transforms use the sign +1, inverse ones -1.
//
// Samples go to linear light through the request's gamma before the
// transform (the run's own GammaTables, engine/gamma.h) and back through
// invGamma afterwards; the tables exist only between loadChannel and
// storeChannel.
#pragma once

#include <cstdint>

#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/core/transform_request.h"
#include "kvfilters/engine/gamma.h"

namespace kv {

// The stage, on request->source into request->destination (both with pixel
// blocks and the same pixel size; the destination of the source's size in
// modes 0 and 1, of the new size in mode 4). Sets request->success (1 done).
//   mode 0: reads the point spread image P from correction->psf_name (a PSD
//     file, read whole) and runs convolutionFilter.
//   mode 1: reads P likewise; the noise filter image N is, with fourier_noise
//     2, the source smoothed by smoothImage, else read from noise_name and
//     required to match the source's width, height, bytesPerLine,
//     bitsPerPixel and dataSize; then wienerFilter(N, P, filter_factor,
//     fourier_frame).
//   mode 4: resizeFilter when resize_width or resize_height is above 0.
// The images read are released again.
//
// Messages (errorBox, success 0): "Error reading Point Spread Image" (after
// the reader's own), "Not enough memory" (no block for the smoothed image),
// "Error reading Filtered Image" (after the reader's own), "Filtered Image and
// Source must have equal Size and Pixel Size", "Parameter error: New image
// dimensions" (mode 4 without a size above 0), "Unknown Error" (any other
// mode), "Parameter Error" (missing images or pixel blocks, differing pixel
// sizes, or a destination of the wrong size), "Unsupported Pixel Size: %d"
// (not 24, 32, 48 or 64 bits per pixel), and those of the modes.
void fourierFilter(TransformRequest* request, const CorrectPrefs* correction);

// Each mode below runs channel by channel (c = 0, 1, 2): it sets its caption
// (progressWindow command 0), reports the percentages listed (command 1 with
// "%d"; an answer of 0 cancels: success 0, no message) and sets success 1
// after the third channel. On every way out it closes the display (command 2),
// releases the FFT's work storage (fftFree), the gamma tables and its arrays.
// Failures common to the modes (success 0): "Not enough memory" when the
// arrays cannot be had (after allocHandle's own message); "Could not make
// Real-version of image" when the gamma tables cannot be built; "Point Spread
// Image has no bright pixel inside its border" when the kernel of psfArray
// sums to 0; "Fourier transform failed" when fftn fails (after its message on
// stderr).

// Mode 0, caption "Convolution Filter": each channel of the source convolved
// (circularly) with the kernel psfArray(+1) of channel c of psf; reports
// 30 c + 6, 12, 18, 24, 30. The destination gets storeChannel's result.
void convolutionFilter(TransformRequest* request, const ImageRecord* psf);

// Mode 1, caption "Wiener Filter"; reports 27 c + 3, 6, ..., 27. With A the
// transform of the gamma-converted noise filter image N, B that of the raw
// difference source - N, and H that of the mirrored kernel psfArray(-1):
// signal power Ps = |A|^2, noise power Pn = |B|^2, and at every frequency the
// filter H / (|H|^2 + Pn K / Ps), 0 where Ps or that denominator is 0. The
// filter multiplies the transform of the gamma-converted source, whose
// edges are first faded by windowFunction(a) when a > 0; the inverse
// transform, scaled by 1 / (W H), goes through storeChannel. Gamma failure
// message here: "Could not make Real-Version of image".
void wienerFilter(TransformRequest* request, const ImageRecord* noise, const ImageRecord* psf,
                  double K, double a);

// Mode 4, caption "Resize Filter"; reports 32 c + 8, 16, 24, 32. The source's
// spectrum (Ws x Hs, scaled by 1 / (Ws Hs)) becomes the destination's (Wd x
// Hd): destination row r and column k take source row r (r < ch) or
// r + Hs - Hd, and source column k (k < cw) or k + Ws - Wd, with
// cw = min(Ws / 2, Wd / 2) and ch = min(Hs / 2, Hd / 2), so that the low
// frequencies in the four corners survive; where the destination is larger,
// the positions between the kept corners are 0 (nothing is read outside the
// source spectrum). Then the unscaled inverse transform and storeChannel.
void resizeFilter(TransformRequest* request);

// The helpers below take images of the filter's pixel sizes; with any other
// they do nothing (loadChannel and psfArray return -1) and c is 0, 1 or 2.

// re[y W + x] = gammaTable[sample c of pixel (x, y)], im = 0, for the
// image's W x H pixels, with *tables replaced by setupGamma(gamma, bytes per
// sample). Returns 0, or -1 when the tables cannot be built (after their
// message, "Not enough memory"; *tables is then empty) or after "Unsupported
// Pixel Size: %d".
int32_t loadChannel(const ImageRecord* image, double* re, double* im, int32_t c, double gamma,
                    GammaTables* tables);

// re[y W + x] = (sample c of S) - (sample c of N) as raw sample values, no
// gamma; im = 0. N has S's layout.
void loadDifference(const ImageRecord* S, const ImageRecord* N, double* re, double* im, int32_t c);

// Writes channel c of D from re (D's W x H entries): with m the largest entry
// (0 when none is above 0) and L the level count (256 or 65536), every entry
// is scaled by L / m when m > L or 0 < m < L / 3 and then turned into a sample
// by the invGamma of *tables (those loadChannel built; nothing is written
// when they are empty); the other samples stay. Releases the tables (*tables
// becomes empty).
void storeChannel(ImageRecord* D, const double* re, int32_t c, GammaTables* tables);

// The kernel of channel c of P in W x H arrays, its centre at index 0: with
// h = min(W, P's width) / 2, v = min(H, P's height) / 2 and (cx, cy) = (P's
// width / 2, P's height / 2), for -v < y < v and -h < x < h,
// re[(y mod H) W + (x mod W)] = sample c of P at (cx + x, cy + y) with
// direction +1, at (cx - x, cy - y) with -1 (the mirrored kernel); every
// other entry and all of im are 0; then re is divided by its sum so that the
// kernel sums to 1. Returns 0, or -1 when the sum is 0 (nothing bright inside
// P's border; re is then left unnormalised) or P's pixel size is not one of
// the filter's.
int32_t psfArray(int32_t W, int32_t H, const ImageRecord* P, double* re, double* im, int32_t c,
                 int32_t direction);

// Fades the edges of the W x H channel re towards mid-grey: a value v at
// (x, y) becomes (v - g) f[min(dx, dy)] + g, clamped to 0 .. fullScale and
// rounded (floor(v + 0.5)), where g = floor(fullScale / 2) (127 for 8-bit),
// dx = x for x < W / 2 else W - x - 1 (dy likewise), f[0] = 0 and
// f[i] = exp(-a / i). When the factors cannot be allocated: "Not enough
// memory to apply windowfunction. Trying without..." and re stays.
void windowFunction(double* re, int32_t W, int32_t H, double a, double fullScale = 255.0);

// out (S's layout, a block of its own) becomes a copy of S whose pixels off
// the border have each colour sample replaced by its 3 x 3 neighbourhood
// weighted 0.1 0.3 0.1 / 0.3 1.0 0.3 / 0.1 0.3 0.1 and divided by 2.6,
// clamped to 0 .. full scale and rounded (floor(v + 0.5)). Border pixels and
// alpha keep S's values.
void smoothImage(ImageRecord* out, const ImageRecord* S);

}  // namespace kv
