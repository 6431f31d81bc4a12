// Pieces the insert, extract and demo commands share around the insert and
// extract tool: giving a view an alpha channel, and running the tool on an
// image in memory.
#pragma once

#include <cstdint>

#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/image_io.h"
#include "kvfilters/options.h"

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

// Runs the insert/extract tool with options on source (whose geometry the tool
// overwrites) as the command line does: run mode 3 with the resampling options
// and progress. tool is 16 (insert) or 17 (extract). 0 with the result in
// *result; -1 when the tool failed (it has reported why).
int runAdjust(int32_t tool, ImageRecord* source, AdjustPrefs* options,
              const ResamplingOptions& resampling, LoadedImage* result);

}  // namespace kv::cli
