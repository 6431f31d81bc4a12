#include "kvfilters/lens/field_of_view.h"

#include <cmath>
#include <cstdio>
#include <numbers>

namespace kv {
namespace {

bool plausibleCrop(double crop) {
    return crop >= 0.1 && crop <= 20.0;
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", value);
    return text;
}

}  // namespace

const char* lensTypeName(LensType type) {
    switch (type) {
        case LensType::unknown:
            return "unknown (taken as rectilinear)";
        case LensType::rectilinear:
            return "rectilinear";
        case LensType::fisheye:
            return "fisheye (equidistant)";
        case LensType::panoramic:
            return "panoramic (cylindrical)";
        case LensType::equirectangular:
            return "equirectangular";
        case LensType::orthographic:
            return "fisheye (orthographic)";
        case LensType::stereographic:
            return "fisheye (stereographic)";
        case LensType::equisolid:
            return "fisheye (equisolid)";
        case LensType::thoby:
            return "fisheye (Thoby)";
    }
    return "unknown";
}

int32_t projectionOfLensType(LensType type) {
    switch (type) {
        case LensType::fisheye:
            return 3;
        case LensType::panoramic:
            return 1;
        case LensType::equirectangular:
            return 4;
        case LensType::orthographic:
            return 8;
        case LensType::stereographic:
            return 10;
        case LensType::equisolid:
        case LensType::thoby:
            return 21;
        case LensType::unknown:
        case LensType::rectilinear:
            return 0;
    }
    return 0;
}

CropFactor cropFactorOf(const PhotoExif& exif, double cameraCrop, int32_t storedWidth,
                        int32_t storedHeight) {
    CropFactor crop;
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
    const double yr = exif.focalPlaneYResolution > 0.0 ? exif.focalPlaneYResolution : xr;
    if (xr > 0.0 && w > 0.0 && h > 0.0) {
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
    if (!(focal > 0.0) || !std::isfinite(focal))
        return invalidInput("the focal length must be above 0 mm");
    if (!(crop > 0.0) || !std::isfinite(crop))
        return invalidInput("the crop factor must be above 0");
    if (width < 1 || height < 1) return invalidInput("the photograph has no pixels");
    const double w = double(width), h = double(height);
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
