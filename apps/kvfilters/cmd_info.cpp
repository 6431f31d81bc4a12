/*
 * Prints what an image's header and metadata say, one block of lines for each path on the command
 * line. Each path goes through readImageHeader into one LoadedImage; the lines on size, samples,
 * profile, EXIF, XMP, panorama and view are drawn from it, and printLensLines adds the lens lines
 * last. A path that cannot be read is skipped and turns the exit code into kExitBadInput, while
 * the paths after it are still printed. One RunLensDatabase serves the whole run, so the lens
 * database is loaded at most once.
 */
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
    // Lives outside the loop: the first image that needs the database loads it, and later ones
    // reuse it or the reason why it failed to load.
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
        // The depth in brackets is per sample, not per pixel: 2 bytes per sample print as
        // "16-bit", 4 as "32-bit float".
        std::printf("  bits per pixel: %d (%d-bit%s samples)\n", r.bitsPerPixel,
                    layout->bytesPerSample * 8, layout->bytesPerSample == 4 ? " float" : "");
        std::printf("  alpha: %s\n", hasAlpha(*layout) ? "yes" : "no");
        if (!image.stored.empty()) std::printf("  stored as: %s\n", image.stored.c_str());
        printPart("ICC profile", static_cast<std::size_t>(r.metadata.iccSize));
        // Tags decide, not bytes: EXIF data in which the summary counts no tags prints as "none",
        // or as "thumbnail only" when a thumbnail is there.
        const ExifSummary exif = summarizeExif(image.meta.exif);
        if (exif.tags == 0 && image.exifThumbnail)
            std::printf("  EXIF: thumbnail only\n");
        else
            printPart("EXIF", exif.tags > 0 ? image.meta.exif.size() : 0);
        if (!exif.camera.empty()) std::printf("  camera: %s\n", exif.camera.c_str());
        if (!exif.lens.empty()) std::printf("  lens: %s\n", exif.lens.c_str());
        // A focal length of 0 means not given; with neither of the two no line is printed.
        if (exif.focalLength > 0.0 && exif.focalLength35 > 0.0)
            std::printf("  focal length: %g mm (%g mm on 35 mm film)\n", exif.focalLength,
                        exif.focalLength35);
        else if (exif.focalLength > 0.0)
            std::printf("  focal length: %g mm\n", exif.focalLength);
        else if (exif.focalLength35 > 0.0)
            std::printf("  focal length: %g mm on 35 mm film\n", exif.focalLength35);
        printPart("XMP", image.meta.xmp.size());
        if (image.meta.xDpi > 0.0)
            std::printf("  resolution: %g x %g pixels per inch\n", image.meta.xDpi,
                        image.meta.yDpi);
        // Orientation 1 needs no turning, so it gets no line.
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
