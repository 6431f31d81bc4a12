#include "kvfilters/io/file_formats.h"

namespace kv::io {

// clang-format off
const FormatLimits kFormatLimits[4] = {
    {FileFormat::tiff, "TIFF", 4294967295},
    {FileFormat::png,  "PNG",  1000000},
    {FileFormat::jpeg, "JPEG", 65500},
    {FileFormat::psd,  "PSD",  30000},
};
// clang-format on

const FormatLimits* formatLimits(FileFormat format) {
    for (const FormatLimits& limits : kFormatLimits)
        if (limits.format == format) return &limits;
    return nullptr;
}

std::string formatSizeProblem(FileFormat format, int64_t width, int64_t height) {
    const FormatLimits* limits = formatLimits(format);
    if (!limits || (width <= limits->largestSide && height <= limits->largestSide)) return {};
    const std::string side = std::to_string(limits->largestSide);
    return std::string(limits->name) + " files hold at most " + side + " x " + side +
           " pixels, not " + std::to_string(width) + " x " + std::to_string(height);
}

}  // namespace kv::io
