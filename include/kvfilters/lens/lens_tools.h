// The lens database's corrections as options of the correct tool on kv::Image
// (tools.h): what `correct --lens` does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvfilters/expected.h"
#include "kvfilters/lens/lens_profile.h"
#include "kvfilters/tools.h"

namespace kv {

// correct --lens: the lens database's corrections of a photograph of width x
// height pixels (storedWidth x storedHeight as its file stores them) with
// EXIF exif, as request asks: the distortion and lateral colour as radial
// coefficients per channel into options->prefs (radial on), the vignetting
// stage into options->vignetting. Returns the notes the command line prints
// on what was left out. invalid "lens NAME: REASON" with the lookup's
// reasons (lens_profile.h). The correction is made for that size: correct()
// refuses another ("the lens correction was made for W x H, the image is
// W x H").
Expected<std::vector<std::string>> setLens(CorrectOptions* options, const LensDatabase& database,
                                           const PhotoExif& exif, const LensRequest& request,
                                           int32_t width, int32_t height, int32_t storedWidth,
                                           int32_t storedHeight);

}  // namespace kv
