// The field of view of a photograph from its focal length and the size of
// its frame, for rectilinear lenses and the fisheyes.
//
// The frame's size is a crop factor: the diagonal of a 36 x 24 mm frame
// (43.27 mm) over the photograph's diagonal in mm. A photograph of w x h
// pixels then spans a width of (43.27 / crop) w / sqrt(w^2 + h^2) mm; the
// horizontal field of view follows from that width W and the focal length f
// by the lens's projection:
//     rectilinear    2 atan(W / 2f)        stereographic  4 atan(W / 4f)
//     equidistant    W / f (radians)       equisolid      4 asin(W / 4f)
//     orthographic   2 asin(W / 2f)        Thoby          2 asin(W / 2.94f) / 0.713
// (the asin forms need W below 4f, 2f, 2.94f).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kvfilters/expected.h"
#include "kvfilters/lens/photo_exif.h"

namespace kv {

inline constexpr double kFullFrameDiagonal = 43.266615305567875;  // mm, sqrt(36^2 + 24^2)

// How a lens draws the scene: the database's lens types.
enum class LensType : uint8_t {
    unknown,
    rectilinear,
    fisheye,  // equidistant
    panoramic,
    equirectangular,
    orthographic,
    stereographic,
    equisolid,
    thoby,
};

// "rectilinear", "fisheye (equidistant)", ...
const char* lensTypeName(LensType type);

// The projection number (geometry/projection_table.h) of an image taken with
// a lens of that type: 0 rectilinear, 3 fisheye (full frame), 1 cylindrical,
// 4 equirectangular, 8 orthographic, 10 stereographic, 21 equisolid (also
// for Thoby's fisheye, which none of ours draws exactly). Unknown gives 0.
int32_t projectionOfLensType(LensType type);

// The lens type whose field of view a projection has (2, the circular
// fisheye, is equidistant too); none for projections no lens draws.
std::optional<LensType> lensTypeOfProjection(int32_t projection);

enum class CropSource : uint8_t { none, focalLength35, camera, focalPlane };

struct CropFactor {
    double value = 0.0;
    CropSource source = CropSource::none;
    std::string words;  // where it came from: "FocalLengthIn35mmFilm 75 mm over FocalLength 50 mm"
};

// The crop factor of a photograph, first found of: FocalLengthIn35mmFilm over
// FocalLength; cameraCrop (the database's camera, 0 when unknown); the sensor
// size from FocalPlaneX/YResolution and the image size the camera wrote
// (PixelX/YDimension, else storedWidth x storedHeight: the pixels as stored,
// before any turn to upright). Values outside 0.1 to 20 are not crop factors
// and are passed over. value 0 when none is found.
CropFactor cropFactorOf(const PhotoExif& exif, double cameraCrop, int32_t storedWidth,
                        int32_t storedHeight);

// The horizontal field of view in degrees (above 0, at most 360). invalid
// "...": focal or crop not above 0, no pixels, or a frame too wide for the
// projection to take at that focal length.
Expected<double> horizontalFieldOfView(double focal, double crop, int32_t width, int32_t height,
                                       LensType type);

}  // namespace kv
