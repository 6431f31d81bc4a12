/*
 * Looks up a photograph's lens profile, turns it into corrections for the given size and stores
 * them in the correct tool's options, returning the profile's notes. If either step fails, the
 * error names the requested lens.
 */
#include "kvfilters/lens/lens_tools.h"

#include <utility>

namespace kv {

Expected<std::vector<std::string>> setLens(CorrectOptions* options, const LensDatabase& database,
                                           const PhotoExif& exif, const LensRequest& request,
                                           int32_t width, int32_t height, int32_t storedWidth,
                                           int32_t storedHeight) {
    Expected<LensProfile> profile =
        findLensProfile(database, exif, request, storedWidth, storedHeight);
    if (!profile) return invalidInput("lens " + request.lens + ": " + profile.error().message);
    Expected<LensCorrection> lens = lensCorrection(*profile, width, height);
    if (!lens) return invalidInput("lens " + request.lens + ": " + lens.error().message);
    // The options are first touched here, after both steps have succeeded, so a failure leaves
    // them as they were.
    if (lens->geometry) applyGeometry(lens->radial, &options->prefs);
    // Cleared first so that a stage set earlier does not survive when this profile has none.
    options->vignetting.reset();
    if (lens->vignetting) options->vignetting = lens->vignettingStage;
    options->lensWidth = width;
    options->lensHeight = height;
    return std::move(profile->notes);
}

}  // namespace kv
