/*
 * Turns the EXIF block of an image into a horizontal field of view. exifLensOf gathers the focal
 * lengths and the camera and lens names into an ExifLens and reports no errors: a block it cannot
 * read gives an empty one. exifFieldOfView then does the judging, and refuses with a message when
 * the numbers are absent or implausible. The angle is computed from the 35 mm equivalent alone;
 * the real focal length is merely checked for its range.
 */
#include "commands/exif_lens.h"

#include <cmath>
#include <cstdio>
#include <exiv2/exiv2.hpp>
#include <numbers>

#include "kvfilters/geometry/projection_table.h"

namespace kv::cli {
namespace {

// The square root of 36 * 36 + 24 * 24 = 1872.
constexpr double kFrameDiagonal = 43.2666;  // mm, of the 36 x 24 mm frame
constexpr double kLargestFocal = 5000.0;    // mm

// False when the key is absent, holds no value or holds no finite number. A rational with a zero
// denominator is not divided but goes through the library's own conversion.
bool readNumber(const Exiv2::ExifData& exif, const char* key, double* out) {
    const auto it = exif.findKey(Exiv2::ExifKey(key));
    if (it == exif.end() || it->count() == 0) return false;
    const Exiv2::Rational r = it->toRational();
    *out = r.second != 0 ? double(r.first) / r.second : double(it->toFloat());
    return std::isfinite(*out);
}

std::string readText(const Exiv2::ExifData& exif, const char* key) {
    const auto it = exif.findKey(Exiv2::ExifKey(key));
    return it == exif.end() ? std::string() : it->toString();
}

// The angle from the axis of a lens of projection format that images a
// point r mm from the centre with focal length f, or NaN beyond the lens.
double angleOfRadius(int format, double r, double f) {
    // The radius in focal lengths. Each case inverts the lens's own law: at q = 1 a rectilinear
    // lens sees 45 degrees off the axis, an equidistant one 57.3 and an orthographic one 90, its
    // limit.
    const double q = r / f;
    switch (format) {
        case 0:
            return std::atan(q);
        case 8:
            return q <= 1.0 ? std::asin(q) : NAN;
        case 10:
            return 2.0 * std::atan(q / 2.0);
        case 21:
            return q <= 2.0 ? 2.0 * std::asin(q / 2.0) : NAN;
        default:
            return q;  // the equidistant fisheyes, and the scale-only images
    }
}

}  // namespace

ExifLens exifLensOf(const FileMetadata& meta) {
    ExifLens lens;
    if (meta.exif.empty()) return lens;
    try {
        Exiv2::ExifData exif;
        if (Exiv2::ExifParser::decode(exif, meta.exif.data(), uint32_t(meta.exif.size())) ==
            Exiv2::invalidByteOrder)
            return lens;
        lens.hasFocalLength = readNumber(exif, "Exif.Photo.FocalLength", &lens.focalLength);
        lens.hasFocalLength35 =
            readNumber(exif, "Exif.Photo.FocalLengthIn35mmFilm", &lens.focalLength35);
        lens.camera = readText(exif, "Exif.Image.Make") + " " + readText(exif, "Exif.Image.Model");
        lens.lens =
            readText(exif, "Exif.Photo.LensMake") + " " + readText(exif, "Exif.Photo.LensModel");
    } catch (const std::exception&) {
        // A fresh object, because lens may be half filled when the exception arrives.
        return ExifLens();
    }
    return lens;
}

Expected<double> exifFieldOfView(const ExifLens& exif, int width, int height, int format) {
    char text[200];
    if (!exif.hasFocalLength && !exif.hasFocalLength35)
        return invalidInput("has no focal length in its EXIF");
    if (exif.hasFocalLength && !(exif.focalLength > 0.0 && exif.focalLength <= kLargestFocal)) {
        std::snprintf(text, sizeof text, "its EXIF focal length is %g mm, which no lens has",
                      exif.focalLength);
        return invalidInput(text);
    }
    // EXIF writes 0 here for an unknown equivalent, so 0 counts as absent and not as a bad length.
    if (!exif.hasFocalLength35 || exif.focalLength35 == 0.0)
        return invalidInput(
            "its EXIF gives no 35 mm equivalent (FocalLengthIn35mmFilm), so the size of its "
            "sensor is unknown");
    if (!(exif.focalLength35 >= 2.0 && exif.focalLength35 <= kLargestFocal)) {
        std::snprintf(text, sizeof text,
                      "its EXIF 35 mm equivalent focal length is %g mm, which no lens has",
                      exif.focalLength35);
        return invalidInput(text);
    }
    // The image's diagonal is laid on the frame's, whatever its shape: 6000 x 4000 gives 43.2666 /
    // 2 * 6000 / 7211.1 = 18 mm, and a rectilinear 18 mm lens then spans 2 * atan(1) = 90 degrees.
    const double halfWidth = 0.5 * kFrameDiagonal * width / std::hypot(width, height);
    const double hfov =
        2.0 * angleOfRadius(format, halfWidth, exif.focalLength35) * 180.0 / std::numbers::pi;
    // NaN means that the image's edge lies beyond what the lens can show; the message then says
    // 360, as there is no angle to print.
    if (!std::isfinite(hfov) || !imageFovRange(format).contains(hfov)) {
        const ProjectionInfo* info = projectionInfo(format);
        std::snprintf(text, sizeof text,
                      "its EXIF focal length gives a field of view of %.4g degrees, more than a "
                      "%s lens shows",
                      std::isfinite(hfov) ? hfov : 360.0, info ? info->shortName : "?");
        return invalidInput(text);
    }
    return hfov;
}

}  // namespace kv::cli
