// The image file formats and the largest image each can hold, so that a run
// whose result a format cannot take is refused before it starts rather than
// when the file is written.
//
// JPEG's frame header holds 16-bit sides, and libjpeg takes at most 65500. PNG
// allows 2^31 - 1, libpng refuses more than 1000000 unless told otherwise
// (our writer keeps that). A version-1 PSD holds at most 30000 pixels a side.
// TIFF sides are 32-bit; a classic TIFF file addresses 4 GiB, beyond which
// the TIFF writer turns to BigTIFF by itself (tiff_writer.h), so size alone
// never refuses a TIFF.
#pragma once

#include <cstdint>
#include <string>

namespace kv::io {

enum class FileFormat { unknown, tiff, png, jpeg, psd };

struct FormatLimits {
    FileFormat format;
    const char* name;     // "TIFF", "PNG", "JPEG", "PSD"
    int64_t largestSide;  // pixels across or down
};

extern const FormatLimits kFormatLimits[4];

// The row of a format; null for unknown.
const FormatLimits* formatLimits(FileFormat format);

// Empty when the format can hold an image of width x height pixels; else the
// reason: "JPEG files hold at most 65500 x 65500 pixels, not 70000 x 35000".
std::string formatSizeProblem(FileFormat format, int64_t width, int64_t height);

}  // namespace kv::io
