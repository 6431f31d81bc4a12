// Cut frame: finds the rectangle of a given size whose pixels are brightest in
// total and cuts it out, for scanned slides and circular fisheye pictures that
// sit inside a dark frame.
//
// The brightness of a pixel is the sum of its colour samples (alpha left out);
// that of a rectangle the sum over its pixels. A position (x, y) is the
// rectangle's top left pixel: column x, row y, counted from 0.
#pragma once

#include <cstdint>

#include "kvfilters/core/image_record.h"
#include "kvfilters/core/transform_request.h"

namespace kv {

// The brightest w x h rectangle of image: writes its position to *x, *y and
// returns 0, or returns -1. Among equal sums the first position in the order
// "x ascending, then y ascending" wins, so a uniform image gives (0, 0). Sums of
// 8- and 16-bit samples are exact; float samples are summed in double.
// Costs a few additions per pixel whatever the rectangle's size.
//
// progress non-zero (the request's flag 0x10): caption "Finding brightest
// rectangle", a percentage report every ceil((width - w) / 50) column positions
// and the display closed at the end; zero: the same reports as command 3.
// A cancelled report returns -1 without a message.
// Failures: "Cut Frame: Wrong Parameters" when the image is smaller than the
// rectangle, w or h is negative, or the pixel block is smaller than the record
// says; "Unsupported Pixel Size: %d" for an unknown pixel size.
int32_t findBrightestRectangle(const ImageRecord* image, int32_t* x, int32_t* y, int32_t w,
                               int32_t h, int32_t progress);

// Fills request->destination (its width and height are the rectangle's) with
// the source's pixels from (x, y) on: destination pixel (i, j) becomes a copy of
// source pixel (x + i, y + j), whole pixels of every pixel size. Sets
// request->success; "Parameter Error" when the rectangle does not lie inside the
// source, the pixel sizes differ or a pixel block is missing or too small.
void copyRectangle(TransformRequest* request, int32_t x, int32_t y);

// A new image holding the brightest w x h rectangle of source: *out becomes a
// copy of the source record with width w, height h, bytesPerLine =
// bitsPerPixel * w / 8, dataSize = bytesPerLine * h and its own pixel block
// (allocHandle; the caller releases it with freeHandle). Returns 0, or -1 with
// *out unchanged.
// Failures: "Image smaller than Rectangle to cut"; those of
// findBrightestRectangle and copyRectangle; "Could not allocate %ld bytes" with
// the block size when the block cannot be had.
int32_t cutBrightestRectangle(ImageRecord* out, const ImageRecord* source, int32_t w, int32_t h,
                              int32_t progress);

}  // namespace kv
