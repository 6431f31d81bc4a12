// Merging of the panorama built so far (the buffer) into a freshly inserted
// panorama (the destination), so that the destination becomes the union of
// both. Blend places a feathered seam midway between the parts that only one
// of the two covers; paste keeps the new image on top and feathers only along
// its border.
//
// Images are ImageRecords with alpha first: 32 bits per pixel (8-bit samples,
// full scale 255) or 64 bits per pixel (16-bit samples in machine order, full
// scale 65535), of identical width, height, bytesPerLine, bitsPerPixel and
// dataSize. Alpha 0 means no pixel. The merge works in place and uses no image
// memory of its own: during labelling the alpha samples of both images hold
// distance labels (the same numbers for both sample sizes):
//   0            no pixel
//   full scale   a pixel only this image has (outside the overlap)
//   1            overlap pixel not reached by a distance
//   254 ... 2    overlap pixel at distance d = 255 - label (1 ... 253) in
//                4-neighbour steps from the relevant edge
// The overlap is where both alphas were full scale; its bounding rectangle is
// the overlap box, to which the spreading of distances is confined.
//
// Progress (when `progress` is non-zero), through kv::progressWindow: command 0
// with "Merging Images" before labelling; before every fifth spreading pass
// (pass numbers p = 5, 10, ...) command 1 with the decimal text of
// (200 + 100 * (p - 1)) / 255 (integer division); command 2 after the last
// pass. When command 1 answers 0 (the user cancelled, and the display is then
// closed) labelling stops at once with the labels reached, no command 2 follows,
// and the merge goes on. The merge loop reports nothing.
//
// Blend and paste weights are multiplied by a random factor 1 - 0.1 * r / 32767
// (r from the process's std::rand, brought to 0 ... 32767), drawn afresh per
// weighted pixel, which hides banding along the seam.
//
// Labelling and merging run their rows on the threads of core/threads.h; the
// random values are drawn on the calling thread in the order of the weighted
// pixels, row by row, so the result is the same at every thread count.
#pragma once

#include <cstdint>

#include "kvfilters/core/image_record.h"

namespace kv {

inline constexpr int32_t kMergeBlend = 0;
inline constexpr int32_t kMergePaste = 1;

// Merges the buffer into the destination. feather: width of the seam in
// pixels; progress: non-zero to show progress (request flag 0x10); blendMode:
// kMergeBlend or kMergePaste. Per pixel, with B the buffer label, D the
// destination label:
//   both: B = 0 keeps the destination; else D = 0 takes the buffer's colour.
//   blend: B = 1 keeps the destination; else with dB = 255 - B, dD = 255 - D:
//     dB > dD + feather keeps the destination, dD > dB + feather takes the
//     buffer, otherwise each colour sample becomes buffer * w + destination *
//     (1 - w) with w = blendWeight(dB, dD, feather).
//   paste: with d = 255 - B: d > feather keeps the destination; otherwise the
//     samples become buffer * (1 - w) + destination * w with w = d / feather
//     times the random factor, and w = 0 (the buffer) where d <= 0, which a
//     full-scale buffer label next to a partly transparent destination gives.
// Weighted samples are clamped to 0 ... full scale and rounded half up.
// Finally every destination alpha that is not 0 becomes full scale: the
// destination's alpha is an opaque mask of the union. The buffer's alpha is
// left holding its labels.
// Returns 0, or -1 without a message when the two images differ in layout,
// have another pixel size than 32 or 64 bits, lack a pixel block or describe
// rows that do not fit it; -1 after "Error in function merge" for a blendMode
// other than 0 or 1. Nothing is changed when -1 is returned.
int32_t mergeBuffer(ImageRecord* destination, ImageRecord* buffer, int32_t feather,
                    int32_t progress, int32_t blendMode);

// Labels both alphas for blend: overlap pixels become 1 in both; overlap
// pixels next to a part only the buffer covers get buffer label 254, next to a
// part only the destination covers destination label 254; then 253 passes
// (k = 253 ... 1) spread each label one step further inside the overlap box,
// the buffer labels through pixels the destination covers and the destination
// labels through pixels the buffer covers. Does nothing for images mergeBuffer
// would refuse.
void labelForBlend(ImageRecord* buffer, ImageRecord* destination, int32_t progress);

// Labels the buffer's alpha for paste: overlap pixels get buffer label 1 (the
// destination keeps its alpha), those next to a part only the buffer covers
// 254, spread as for blend in min(feather, 253) passes (none for feather 0 or
// less). Does nothing for images mergeBuffer would refuse.
void labelForPaste(ImageRecord* destination, ImageRecord* buffer, int32_t progress,
                   int32_t feather);

// The buffer's weight in a blended pixel at distance dB from the buffer-only
// part and dD from the destination-only part: (0.5 + (dD - dB) / (2 feather))
// times the random factor; 0.5 midway, 1 where dD - dB = feather, 0 where
// dB - dD = feather. For feather 0 or less the seam has no width: 0.5 when
// dB = dD, else 1 (dD > dB) or 0 (dB > dD), without random factor.
double blendWeight(int32_t dB, int32_t dD, int32_t feather);

}  // namespace kv
