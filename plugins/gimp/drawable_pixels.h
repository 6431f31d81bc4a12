// Pixels between GIMP drawables and the interleaved pixel blocks the tools work
// on. A drawable's buffer is read and written in its own format (its image's
// precision, perceptual or linear as stored), so samples pass unchanged: 8-bit
// samples as they stand, 16-bit samples on GIMP's full scale 0..65535, which
// is the block's. Components go to block channels as a host's planes do
// (plane_copy.h): red, green, blue, and alpha first in a block of four.
#pragma once

#include <cstdint>
#include <string>

#include "kvfilters/core/image_record.h"

extern "C" {
#include <libgimp/gimp.h>
}

namespace kv::gimp {

// A rectangle of a drawable, in the drawable's own pixels.
struct Region {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};

// Bits per sample of an image precision the filters take (8 or 16 bits,
// perceptual or linear), or 0 for any other precision.
int32_t bitsOfPrecision(GimpPrecision precision);

// A readable name of a precision, for messages: "32-bit floating point linear".
std::string precisionName(GimpPrecision precision);

// Describes block as width x height pixels of channels (3 or 4) samples of
// bits (8 or 16): bitsPerPixel, bytesPerLine, dataSize; nothing else changes.
// true; false after "The image is too large: %d x %d pixels" when its rows or
// bytes cannot be described, or "The image is too large: %d x %d pixels need
// %lld MiB, more than the %lld MiB of memory available" when the machine
// cannot give them (machineMemoryAvailable: memory, limits, control groups).
bool describeBlock(ImageRecord* block, int32_t width, int32_t height, int32_t channels,
                   int32_t bits);

// A record with the image defaults, described so, with a zero-filled pixel
// block. 0; -1 after describeBlock's or allocHandle's message.
int32_t allocateBlock(ImageRecord* block, int32_t width, int32_t height, int32_t channels,
                      int32_t bits);

// Reads region of drawable into block (of the region's size, and the
// drawable's sample size; three channels for an RGB drawable, four for RGBA
// or where the caller wants alpha). A block of four channels from an RGB
// drawable gets full alpha. true; false when the block does not fit.
bool readRegion(int32_t drawable, const Region& region, ImageRecord* block);

// Writes block into the rectangle of its size at (x, y) of drawable: with
// Undoable through the shadow buffer, merged as one undo step (and, as GIMP
// merges, only inside the selection); with Direct straight into the
// drawable's buffer (a new layer's). A block of four channels into an RGB drawable leaves its
// alpha out; a block of three into an RGBA drawable gives full alpha. The
// drawable is updated on the display. true; false when the block's sample
// size is not the drawable's or the rectangle does not fit.
enum class WriteMode { Undoable, Direct };
bool writeBlock(const ImageRecord* block, int32_t drawable, int32_t x, int32_t y, WriteMode mode);

}  // namespace kv::gimp
