// Pieces of the insert command that the stitch command shares.
#pragma once

#include <cstdint>

#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/options.h"
#include "kvfilters/script/script_check.h"

namespace kv::cli {

// --load-buffer, --save-buffer, --blend / --paste, --feather and --colour
// into stitch; what is not given stays. False after reporting a bad value.
bool parseStitch(const Arguments& args, StitchOptions* stitch);

// The size of the panorama that inserting source with next (options read
// from a script) makes, into *width and *height, left alone when the tool
// decides it (a circular fisheye cut first, a buffer to merge with). False
// after reporting when the geometry is refused or the size is empty.
bool planScriptInsert(const AdjustPrefs& next, const ImageRecord& source,
                      const ResamplingOptions& resampling, int64_t* width, int64_t* height);

// Whether inserting source with options into a panorama of width x height
// puts anything into it (geometryCovers); else reports "cannot make the
// result: nothing of the image lands in the panorama (see <see>)" and returns
// false. True, unchecked, when the tool decides the size (a circular fisheye
// cut first, a size below 1: a buffer's that could not be read).
bool insertCovers(const AdjustPrefs& options, const ImageRecord& source, int64_t width,
                  int64_t height, const char* see);

// Checks a script's lines before a script command runs it (checkScript,
// script/script_check.h): each note once on stderr, "note: SCRIPT: line N:
// ...", each refusal as "SCRIPT: line N: ..."; false when there was a
// refusal (the command exits with kExitBadInput). text null: the file at
// path is read first (false after its message when it cannot be).
bool checkScriptLines(const char* path, const char* text, ScriptReader reader);

}  // namespace kv::cli
