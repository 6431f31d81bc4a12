/*
 * Turns EXIF data and the lens database's camera crop into a crop factor, and a crop factor with a
 * focal length into a horizontal angle. A table ties each lens type to its name and projection
 * number and serves lookups both ways. cropFactorOf tries its sources in order and records the one
 * used; the 0 it returns when none serves is refused by horizontalFieldOfView as invalid input.
 */
#include "kvfilters/lens/field_of_view.h"

#include <cmath>
#include <cstdio>
#include <numbers>

namespace kv {
namespace {

// The comparisons are also false for NaN, and the 0 that stands for an unknown camera crop fails
// the lower bound.
bool plausibleCrop(double crop) {
    return crop >= 0.1 && crop <= 20.0;
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", value);
    return text;
}

}  // namespace

namespace {

// One row per lens type: its name and the projection of its images.
struct LensTypeRow {
    LensType type;
    const char* name;
    // Types may share a number, so the order of the rows decides a lookup by projection: 21 gives
    // equisolid because that row stands before thoby.
    int32_t projection;
};

// clang-format off
constexpr LensTypeRow kLensTypes[] = {
    {LensType::unknown,         "unknown (taken as rectilinear)", 0},
    {LensType::rectilinear,     "rectilinear",                    0},
    {LensType::fisheye,         "fisheye (equidistant)",          3},
    {LensType::panoramic,       "panoramic (cylindrical)",        1},
    {LensType::equirectangular, "equirectangular",                4},
    {LensType::orthographic,    "fisheye (orthographic)",         8},
    {LensType::stereographic,   "fisheye (stereographic)",        10},
    {LensType::equisolid,       "fisheye (equisolid)",            21},
    {LensType::thoby,           "fisheye (Thoby)",                21},
};
// clang-format on

const LensTypeRow& rowOf(LensType type) {
    for (const LensTypeRow& row : kLensTypes)
        if (row.type == type) return row;
    return kLensTypes[0];
}

}  // namespace

const char* lensTypeName(LensType type) {
    return rowOf(type).name;
}

int32_t projectionOfLensType(LensType type) {
    return rowOf(type).projection;
}

std::optional<LensType> lensTypeOfProjection(int32_t projection) {
    if (projection == 2) return LensType::fisheye;
    // The first row of the projection; Thoby's fisheye is no projection's.
    for (const LensTypeRow& row : kLensTypes)
        if (row.projection == projection && row.type != LensType::unknown) return row.type;
    return std::nullopt;
}

CropFactor cropFactorOf(const PhotoExif& exif, double cameraCrop, int32_t storedWidth,
                        int32_t storedHeight) {
    CropFactor crop;
    // Both lengths must be above 0, which also keeps the division defined; 75 mm over 50 mm gives
    // 1.5.
    if (exif.focalLength > 0.0 && exif.focalLength35 > 0.0) {
        const double value = exif.focalLength35 / exif.focalLength;
        if (plausibleCrop(value)) {
            crop.value = value;
            crop.source = CropSource::focalLength35;
            crop.words = "FocalLengthIn35mmFilm " + number(exif.focalLength35) +
                         " mm over FocalLength " + number(exif.focalLength) + " mm";
            return crop;
        }
    }
    if (plausibleCrop(cameraCrop)) {
        crop.value = cameraCrop;
        crop.source = CropSource::camera;
        crop.words = "the lens database's camera";
        return crop;
    }
    const double w = exif.pixelWidth > 0 ? exif.pixelWidth : storedWidth;
    const double h = exif.pixelHeight > 0 ? exif.pixelHeight : storedHeight;
    const double xr = exif.focalPlaneXResolution;
    // A missing vertical resolution is taken to equal the horizontal one, that is, square pixels.
    const double yr = exif.focalPlaneYResolution > 0.0 ? exif.focalPlaneYResolution : xr;
    if (xr > 0.0 && w > 0.0 && h > 0.0) {
        // 6000 x 4000 pixels at 250 per mm make 24 x 16 mm, a diagonal of 28.84 mm and a crop of
        // 1.5.
        const double diagonal = std::hypot(w / xr, h / yr);
        const double value = kFullFrameDiagonal / diagonal;
        if (plausibleCrop(value)) {
            crop.value = value;
            crop.source = CropSource::focalPlane;
            crop.words = "the sensor size by FocalPlaneXResolution (" + number(w / xr) + " x " +
                         number(h / yr) + " mm)";
        }
    }
    return crop;
}

Expected<double> horizontalFieldOfView(double focal, double crop, int32_t width, int32_t height,
                                       LensType type) {
    // The negated comparison refuses NaN as well; infinity passes it and needs the second test.
    if (!(focal > 0.0) || !std::isfinite(focal))
        return invalidInput("the focal length must be above 0 mm");
    if (!(crop > 0.0) || !std::isfinite(crop))
        return invalidInput("the crop factor must be above 0");
    if (width < 1 || height < 1) return invalidInput("the photograph has no pixels");
    const double w = double(width), h = double(height);
    // 6000 x 4000 pixels at crop 1.5 span 24 mm. With a 50 mm lens x is 0.48, and the rectilinear
    // case gives 2 atan(0.24), about 27 degrees.
    const double span = kFullFrameDiagonal / crop * w / std::hypot(w, h);
    const double x = span / focal;
    double radians = 0.0;
    bool fits = true;
    switch (type) {
        case LensType::unknown:
        case LensType::rectilinear:
            radians = 2.0 * std::atan(x / 2.0);
            break;
        case LensType::fisheye:
        case LensType::panoramic:
        case LensType::equirectangular:
            radians = x;
            break;
        case LensType::orthographic:
            // asin is defined only up to 1, so a frame too wide for the projection clears fits and
            // leaves radians at 0.
            fits = x / 2.0 <= 1.0;
            radians = fits ? 2.0 * std::asin(x / 2.0) : 0.0;
            break;
        case LensType::stereographic:
            radians = 4.0 * std::atan(x / 4.0);
            break;
        case LensType::equisolid:
            fits = x / 4.0 <= 1.0;
            radians = fits ? 4.0 * std::asin(x / 4.0) : 0.0;
            break;
        case LensType::thoby:
            fits = x / 2.94 <= 1.0;
            radians = fits ? 2.0 * std::asin(x / 2.94) / 0.713 : 0.0;
            break;
    }
    const double degrees = radians * 180.0 / std::numbers::pi;
    // The equidistant case has no limit of its own: an x above 2 pi exceeds 360 degrees and is
    // refused here.
    if (!fits || !(degrees > 0.0) || degrees > 360.0) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "a %s lens of %g mm cannot draw a frame %.3g mm wide (crop factor %.3g)",
                      lensTypeName(type), focal, span, crop);
        return invalidInput(text);
    }
    return degrees;
}

}  // namespace kv
