/*
 * Words the refusal of an image whose width or height exceeds what its format can hold.
 */
#include "kvfilters/io/file_formats.h"

namespace kv::io {

std::string formatSizeProblem(FileFormat format, int64_t width, int64_t height) {
    const FormatLimits* limits = formatLimits(format);
    // A side equal to the limit still passes, and so does a format without a row, such as unknown.
    if (!limits || (width <= limits->largestSide && height <= limits->largestSide)) return {};
    const std::string side = std::to_string(limits->largestSide);
    return std::string(limits->name) + " files hold at most " + side + " x " + side +
           " pixels, not " + std::to_string(width) + " x " + std::to_string(height);
}

}  // namespace kv::io
