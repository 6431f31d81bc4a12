// Alpha for images that go into a panorama: the insert and demo commands give
// their views an opaque alpha channel so that the panorama is transparent
// where no view reaches and buffers can be merged.
#pragma once

#include <cstdint>

#include "kvfilters/core/image_record.h"

namespace kv::cli {

// Gives an image without alpha (24, 48 or 96 bits per pixel) an opaque alpha
// channel in front of its colour samples (32, 64, 128 bits), replacing its
// pixel block; images with alpha stay as they are. The record owns its block
// through its handle. 0 on success; -1 after reporting (an unsupported pixel
// size, or allocHandle's message).
int addOpaqueAlpha(ImageRecord* image);

// Reports, like checkWritable, that path's format cannot carry the alpha of a
// result and returns -1; 0 when it can.
int checkAlphaWritable(const char* path);

}  // namespace kv::cli
