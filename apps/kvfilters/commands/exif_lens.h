// An image's field of view from its EXIF focal lengths: FocalLength (mm) with
// FocalLengthIn35mmFilm, which gives the crop factor. A small lookup of its
// own, meant to be replaced by the lens database's fuller one.
#pragma once

#include <string>

#include "kvfilters/expected.h"
#include "kvfilters/io/metadata.h"

namespace kv::cli {

// What EXIF says about the camera and lens; 0 (or empty) where it says nothing.
struct ExifLens {
    double focalLength = 0.0;    // FocalLength, mm (0 when absent; may be 0 or negative as written)
    double focalLength35 = 0.0;  // FocalLengthIn35mmFilm, mm
    bool hasFocalLength = false;
    bool hasFocalLength35 = false;
    std::string camera;  // Make and Model
    std::string lens;    // LensMake and LensModel
};

ExifLens exifLensOf(const FileMetadata& meta);

// The horizontal field of view in degrees of a width x height image through
// a lens of image projection format (0 rectilinear, 2 and 3 equidistant, 8
// orthographic, 10 stereographic, 21 equisolid fisheyes) with the 35 mm
// equivalent focal length f35: the frame's diagonal counts as the 43.27 mm
// of the 36 x 24 mm frame, as cameras compute the equivalent. invalid when
// EXIF has no usable focal length:
//   "has no focal length in its EXIF"
//   "its EXIF focal length is F mm, which no lens has"     (0, negative, above 5000)
//   "its EXIF gives no 35 mm equivalent (FocalLengthIn35mmFilm), so the size of its sensor is
//   unknown"
//   "its EXIF 35 mm equivalent focal length is F mm, which no lens has"  (below 2 or above 5000)
//   "its EXIF focal length gives a field of view of D degrees, more than a PROJECTION lens shows"
// The messages are to follow the image's name.
Expected<double> exifFieldOfView(const ExifLens& exif, int width, int height, int format);

}  // namespace kv::cli
