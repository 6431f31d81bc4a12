// A photograph's lens from the database: what was found for it (camera, lens,
// focal length, aperture, distance, the calibrations at those), the
// corrections that follows for the correct tool, and its field of view.
//
// Every message says what was missing or refused and how to give it:
//   "EXIF has no focal length: give --focal MM"
//   "the aperture is needed for the vignetting and EXIF has none: give
//    --aperture F, or --no-vignetting"
//   "--focal 300 mm is outside the range of LENS (24-105 mm)"
//   "camera 'X' is not in the lens database and EXIF gives no crop factor:
//    name the camera with --camera"
// and those of the lookups (lens_database.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kvfilters/expected.h"
#include "kvfilters/lens/field_of_view.h"
#include "kvfilters/lens/lens_database.h"
#include "kvfilters/lens/lens_models.h"
#include "kvfilters/lens/photo_exif.h"

namespace kv {

// What a command asks for; empty or 0 means "from EXIF".
struct LensRequest {
    std::string lens = "auto";  // "auto", or "MAKER MODEL"
    std::string camera;         // "MAKER MODEL"
    double focal = 0.0;         // mm
    double aperture = 0.0;      // f-number
    double distance = 0.0;      // focus distance, m (unknown: 1000)
    bool distortion = true;
    bool tca = true;
    bool vignetting = true;
};

// Focus distance taken when neither the request nor EXIF gives one: the
// database's own advice (vignetting depends on it but little).
inline constexpr double kUnknownDistance = 1000.0;

struct LensProfile {
    CameraInfo camera;  // entry null when the camera is not in the database
    std::string cameraFoundBy;
    LensMatch lens;
    double focal = 0.0, aperture = 0.0, distance = 0.0;
    std::string focalFrom, apertureFrom, distanceFrom;
    CropFactor crop;  // of the photograph
    // The calibrations at focal (aperture, distance) and the entry of
    // lens.entries each comes from (-1: none asked, or none there).
    DistortionCalibration distortion;
    int distortionEntry = -1;
    TcaCalibration tca;
    int tcaEntry = -1;
    VignettingCalibration vignetting;
    int vignettingEntry = -1;
    std::vector<std::string> notes;  // what was left out, and why
};

// The profile of a photograph whose pixels are storedWidth x storedHeight as
// stored (for the sensor size by focal-plane resolution). invalid or failed
// with the messages above.
Expected<LensProfile> findLensProfile(const LensDatabase& database, const PhotoExif& exif,
                                      const LensRequest& request, int32_t storedWidth,
                                      int32_t storedHeight);

// The corrections of a profile for a width x height photograph: the radial
// coefficients per channel (with the largest deviation of the conversion)
// when distortion or lateral colour was found, the vignetting stage when its
// calibration was. invalid as convertGeometry.
struct LensCorrection {
    bool geometry = false;
    LensGeometry radial;
    bool vignetting = false;
    VignettingCorrection vignettingStage;
};
Expected<LensCorrection> lensCorrection(const LensProfile& profile, int32_t width, int32_t height);

// A photograph's horizontal field of view from EXIF.
struct FieldOfView {
    double hfov = 0.0;  // degrees
    LensType type = LensType::unknown;
    std::string from;  // "EXIF FocalLength 24 mm, crop factor 1.5 (...), rectilinear"
};

// From EXIF's focal length and the crop factor (cropFactorOf), with the
// database (null: none) for the camera's crop and the lens's type and real
// focal length; `type`, when given, is the projection the command was told
// and decides instead of the lens. width x height are the upright pixels,
// storedWidth x storedHeight as stored. failed "EXIF has no focal length" /
// "EXIF gives no crop factor (no FocalLengthIn35mmFilm, a camera the lens
// database does not know, no FocalPlaneXResolution)", or the reasons of
// horizontalFieldOfView. What the database could not tell is said in `from`.
Expected<FieldOfView> fieldOfViewOf(const PhotoExif& exif, const LensDatabase* database,
                                    int32_t width, int32_t height, int32_t storedWidth,
                                    int32_t storedHeight, std::optional<LensType> type);

}  // namespace kv
