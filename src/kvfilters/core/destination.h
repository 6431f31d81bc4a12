// Destination preparation shared by the tools (remap, perspective, correct,
// insert and extract): gives request->destination the size a tool computed and
// a pixel block of its own, unless the caller supplies the destination
// (request flag 0x40).
#pragma once

#include <cstdint>

#include "kvfilters/core/transform_request.h"

namespace kv {

// With flag 0x40 in request->mode: does nothing and returns true; the caller's
// destination keeps its size and pixels.
//
// Otherwise the destination record becomes a copy of the whole source record
// with width x height, bytesPerLine = bitsPerPixel / 8 * width, dataSize =
// bytesPerLine * height and a new zero-filled pixel block from allocHandle,
// owned by the caller of the tool (release it with freeHandle). The copied
// selection is cleared, since the new block holds the whole image. Returns
// false, with the destination's data null, when a size is negative, the block
// size does not fit the record, or the block cannot be had (allocHandle has
// then reported it); the tool adds its own line. Also false, with nothing
// touched, when the destination is missing or is the source record itself.
// Sizes are int64 so that a tool can hand over what it computed from options
// without narrowing it.
bool prepareDestination(TransformRequest* request, int64_t width, int64_t height);

// Releases the destination's pixel block after a failed run unless the caller
// supplied it (flag 0x40); the destination's data becomes null.
void releaseDestination(TransformRequest* request);

}  // namespace kv
