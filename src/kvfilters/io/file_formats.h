// The image file formats and the largest image each can hold, so that a run
// whose result a format cannot take is refused before it starts rather than
// when the file is written.
//
// JPEG's frame header holds 16-bit sides, and libjpeg takes at most 65500. PNG
// allows 2^31 - 1, libpng refuses more than 1000000 unless told otherwise
// (our writer keeps that). A PSD file holds 30000 pixels a side, a large
// document (PSB, which the PSD writer turns to beyond that) 300000. TIFF
// sides are 32-bit; a classic TIFF file addresses 4 GiB, beyond which the
// TIFF writer turns to BigTIFF by itself (tiff_writer.h), so size alone never
// refuses a TIFF.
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

// clang-format off
inline constexpr FormatLimits kFormatLimits[4] = {
    {FileFormat::tiff, "TIFF", 4294967295},
    {FileFormat::png,  "PNG",  1000000},
    {FileFormat::jpeg, "JPEG", 65500},
    {FileFormat::psd,  "PSD",  300000},
};
// clang-format on

// The row of a format; null for unknown.
constexpr const FormatLimits* formatLimits(FileFormat format) {
    for (const FormatLimits& limits : kFormatLimits)
        if (limits.format == format) return &limits;
    return nullptr;
}

// Empty when the format can hold an image of width x height pixels; else the
// reason: "JPEG files hold at most 65500 x 65500 pixels, not 70000 x 35000".
std::string formatSizeProblem(FileFormat format, int64_t width, int64_t height);

}  // namespace kv::io
