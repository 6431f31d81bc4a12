#include <cstdio>

#include "kvfilters/commands.h"
#include "kvfilters/core/pixel_layout.h"
#include "kvfilters/image_io.h"
#include "kvfilters/lens_commands.h"
#include "kvfilters/metadata.h"
#include "kvfilters/orientation.h"

namespace kv::cli {
namespace {

void printPart(const char* name, std::size_t bytes) {
    if (bytes > 0)
        std::printf("  %s: yes, %zu bytes\n", name, bytes);
    else
        std::printf("  %s: none\n", name);
}

}  // namespace

int runInfo(const Invocation& call) {
    int result = kExitOk;
    RunLensDatabase lenses;
    for (const std::string& path : call.args.positionals()) {
        LoadedImage image;
        FileFormat format = FileFormat::unknown;
        // The header tells all that is printed: no pixel is decoded.
        if (readImageHeader(path.c_str(), &image, &format) != 0) {
            result = kExitBadInput;
            continue;
        }
        const ImageRecord& r = image.record;
        const PixelLayout* layout = findPixelLayout(r.bitsPerPixel);
        std::printf("%s: %s\n", path.c_str(), formatName(format));
        std::printf("  size: %d x %d\n", r.width, r.height);
        std::printf("  bits per pixel: %d (%d-bit%s samples)\n", r.bitsPerPixel,
                    layout->bytesPerSample * 8, layout->bytesPerSample == 4 ? " float" : "");
        std::printf("  alpha: %s\n", hasAlpha(*layout) ? "yes" : "no");
        printPart("ICC profile", static_cast<std::size_t>(r.metadata.iccSize));
        printPart("EXIF", image.meta.exif.size());
        printPart("XMP", image.meta.xmp.size());
        if (image.orientation != 1)
            std::printf("  orientation: %d (%s to view): %s\n", image.orientation,
                        orientationName(image.orientation),
                        image.upright ? "turned upright on reading" : "kept as stored");
        PanoramaArea area;
        if (panoramaAreaOf(image.meta, &area))
            std::printf("  panorama: equirectangular, %lld x %lld at %lld,%lld of %lld x %lld\n",
                        static_cast<long long>(area.width), static_cast<long long>(area.height),
                        static_cast<long long>(area.left), static_cast<long long>(area.top),
                        static_cast<long long>(area.fullWidth),
                        static_cast<long long>(area.fullHeight));
        ViewPose pose;
        if (viewPoseOf(image.meta, &pose))
            std::printf("  view: yaw %g, pitch %g, roll %g, horizontal field of view %g degrees\n",
                        pose.yaw, pose.pitch, pose.roll, pose.hfov);
        printLensLines(image, &lenses);
    }
    return result;
}

}  // namespace kv::cli
