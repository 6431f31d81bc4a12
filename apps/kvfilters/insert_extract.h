// Pieces of the insert command that the stitch command shares.
#pragma once

#include <cstdint>

#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/metadata.h"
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

// Where a cropped equirectangular panorama lies in its full 360 x 180 degree
// panorama (the GPano CroppedArea and FullPano tags, or --pano-crop
// LEFT,TOP,FULLW,FULLH): left, top, fullWidth and fullHeight; width and
// height are the image's own.
// --pano-crop into *crop (width and height 0: the image gives them); false
// after reporting a bad value. *given says whether it was given.
bool parsePanoramaCrop(const Arguments& args, PanoramaArea* crop, bool* given);

// Whether a crop of a width x height image is one and fits its full
// panorama: 1 cropped, 0 the whole panorama (nothing to do), -1 after
// "<what>: ... does not fit ..." for one that does not fit.
int checkPanoramaCrop(const PanoramaArea& crop, const char* what);

// The crop of a panorama as one of the full height: the image laid at its
// top row into a new image of the full height, zeros (transparent) above and
// below. False after reporting (memory).
bool padToFullHeight(const PanoramaArea& crop, LoadedImage* image);

// The crop cut out of a full panorama image (fullWidth x fullHeight),
// columns wrapping round. False after reporting.
bool cutCrop(const PanoramaArea& crop, LoadedImage* image);

}  // namespace kv::cli
