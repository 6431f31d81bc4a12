// What a photograph's EXIF says about the camera, the lens and the exposure:
// the fields the lens lookup and the field of view need, read through a tag
// source so that every front end can use its own EXIF reader (the command
// line's exiv2, GIMP's metadata).
//
// Strings are taken as the camera wrote them, less control characters and
// the spaces and NULs around them (Olympus pads its Make with spaces). A
// string longer than kLongestExifText, a number that is not one, a focal
// length or an aperture of 0 or below, is refused: the field stays empty (0)
// and `problems` says why, in words people are shown ("EXIF Model is 4000
// characters long; a camera's name has at most 255").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

inline constexpr std::size_t kLongestExifText = 255;

struct PhotoExif {
    std::string make;       // Exif.Image.Make: "Canon", "NIKON CORPORATION"
    std::string model;      // Exif.Image.Model: "Canon EOS 70D", "NIKON D800"
    std::string lensMake;   // Exif.Photo.LensMake
    std::string lensModel;  // Exif.Photo.LensModel: "EF50mm f/1.8 II"
    // Lens names from the makers' own tags (lens ids as the reader names
    // them, "Nikon AF-S Nikkor 24-70mm f/2.8G ED"), in the order they are
    // trusted; unknown ids and "or" lists are left out.
    std::vector<std::string> lensNames;
    double focalLength = 0.0;    // mm, above 0; 0 when absent
    double focalLength35 = 0.0;  // FocalLengthIn35mmFilm, mm
    double fNumber = 0.0;        // FNumber, else from ApertureValue
    double distance = 0.0;       // subject or focus distance, m; 0 when absent
    // Sensor resolution, pixels per mm (FocalPlaneX/YResolution in their unit).
    double focalPlaneXResolution = 0.0;
    double focalPlaneYResolution = 0.0;
    // The image size the camera wrote (PixelX/YDimension); 0 when absent.
    int32_t pixelWidth = 0;
    int32_t pixelHeight = 0;
    std::vector<std::string> problems;

    bool empty() const {
        return make.empty() && model.empty() && lensModel.empty() && lensNames.empty() &&
               focalLength == 0.0 && focalLength35 == 0.0;
    }
};

// A tag's value as text, "" when the photograph has no such tag. Keys are
// exiv2's ("Exif.Photo.FocalLength"); raw values are exiv2's value text
// ("280/10", "42", the string), interpreted ones its printed form (lens ids
// as names: "Canon EF 35mm f/2", focus distances as "2.66 m").
using ExifTagText = std::function<std::string(std::string_view key, bool interpreted)>;

// The keys photoExifFromTags asks for, raw and interpreted, in its order: a
// reader that can only list the tags it has may fetch these.
std::vector<std::string_view> photoExifKeys();

PhotoExif photoExifFromTags(const ExifTagText& tags);

// "n/d" or a decimal number; false for anything else, a zero denominator or
// a value that is not finite.
bool parseExifNumber(std::string_view text, double* value);

}  // namespace kv
