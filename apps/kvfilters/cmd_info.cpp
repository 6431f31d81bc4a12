/*
 * Prints the format, size, sample type, alpha and ICC profile of each image named on the command
 * line. An unreadable file is passed over and the rest are still shown, but the exit code stays
 * kExitBadInput.
 */
#include <cstdio>

#include "kvfilters/commands.h"
#include "kvfilters/core/pixel_layout.h"
#include "kvfilters/image_io.h"

namespace kv::cli {

int runInfo(const Invocation& call) {
    int result = kExitOk;
    for (const std::string& path : call.args.positionals()) {
        LoadedImage image;
        FileFormat format = FileFormat::unknown;
        if (readImage(path.c_str(), &image, &format) != 0) {
            result = kExitBadInput;
            continue;
        }
        const ImageRecord& r = image.record;
        const PixelLayout* layout = findPixelLayout(r.bitsPerPixel);
        std::printf("%s: %s\n", path.c_str(), formatName(format));
        std::printf("  size: %d x %d\n", r.width, r.height);
        // The first number covers the whole pixel and the bracket one sample: four 4-byte samples
        // print as 128 and "32-bit float".
        std::printf("  bits per pixel: %d (%d-bit%s samples)\n", r.bitsPerPixel,
                    layout->bytesPerSample * 8, layout->bytesPerSample == 4 ? " float" : "");
        std::printf("  alpha: %s\n", hasAlpha(*layout) ? "yes" : "no");
        if (r.metadata.iccSize > 0)
            std::printf("  ICC profile: yes, %d bytes\n", r.metadata.iccSize);
        else
            std::printf("  ICC profile: none\n");
    }
    return result;
}

}  // namespace kv::cli
