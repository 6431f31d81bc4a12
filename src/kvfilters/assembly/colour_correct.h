// Colour matching of a freshly inserted panorama (the destination) and the
// panorama built so far (the buffer) before they are merged: a straight line
// per colour channel fitted between the two where both have pixels, then
// applied to one image, the other, or halfway to both.
//
// Images are ImageRecords with alpha first: 32 bits per pixel (8-bit samples,
// full scale 255) or 64 bits per pixel (16-bit samples in machine order, full
// scale 65535). Alpha 0 means no pixel. Nothing here allocates memory or
// reports a message; images of another pixel size, without pixel blocks, or
// (for the pair functions) of differing layouts are left alone.
#pragma once

#include <cstdint>

#include "kvfilters/core/image_record.h"

namespace kv {

// A colour map of one channel: a sample v becomes a * v + b (sample units).
// The identity is a = 1, b = 0.
struct ColourMap {
    double a;
    double b;
};

// Matches the colours of destination and buffer. which: the colourCorrect
// option of StitchOptions, of which only the two low bits count: 0 nothing,
// 1 correct the destination towards the buffer, 2 correct the buffer towards
// the destination, 3 both, meeting halfway. The maps come from fitColourMap:
//   1: (a, b) applied to the destination;
//   2: (1 / a, -b / a) applied to the buffer;
//   3: (a', b') = ((a + 1) / 2, b / 2) to the destination, then
//      (1 / a', -b' / a') to the buffer.
// A channel whose map to be inverted has the gain 0 has no inverse: that
// channel of the buffer is left as it is.
// Both images must agree in width, height, bytesPerLine, bitsPerPixel and
// dataSize; otherwise nothing is changed.
void colourCorrect(ImageRecord* destination, ImageRecord* buffer, int32_t which);

// Fits, per colour channel (maps[0] red, [1] green, [2] blue), the least-squares
// line buffer ~ a * destination + b over sample pairs. A pair is taken at every
// pixel at least two pixels from each edge where both alphas are non-zero and
// whose smoothing window meets no alpha 0 in either image; each image then
// gives one smoothed sample per channel: the weighted mean over the 5 x 5
// window of weights (rows top to bottom)
//   {0, .1, .2, .1, 0}, {.1, .2, .5, .2, .1}, {.2, .5, 1, .5, .2},
//   {.1, .2, .5, .2, .1}, {0, .1, .2, .1, 0}   (sum 5.4).
// The window "meets" an alpha 0 when one of its 21 pixels of non-zero weight
// has it. Sums are kept exactly, so the result does not depend on the order of
// the pixels. Without pairs, when a channel's destination samples are all
// equal (the fit's denominator is 0), or when the images cannot be paired as
// for colourCorrect, the map is the identity.
void fitColourMap(const ImageRecord* destination, const ImageRecord* buffer, ColourMap maps[3]);

// Replaces each colour sample v of every pixel whose alpha is not 0 by
// maps[c].a * v + maps[c].b: above full scale gives full scale, below 0 gives
// 0, else rounded half up. Pixels with alpha 0 keep their samples.
void applyColourMap(ImageRecord* image, const ColourMap maps[3]);

}  // namespace kv
