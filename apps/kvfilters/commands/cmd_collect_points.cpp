// kvfilters collect-points: the control points marked in an image, added to a
// script as the insert and extract tool's collecting mode adds them.
#include <cstdio>
#include <string>

#include "kvfilters/assembly/script_runs.h"
#include "cli/commands.h"
#include "kvfilters/core/services.h"
#include "kvfilters/io/image_io.h"

namespace kv::cli {

int runCollectPoints(const Invocation& call) {
    const std::string& script = call.args.positionals()[0];
    const std::string& path = call.args.positionals()[1];
    LoadedImage image;
    if (readImage(path.c_str(), &image) != 0) return kExitBadInput;
    // Markers are exact 8-bit colours; the collector reads no other samples.
    if (image.record.bitsPerPixel != 24 && image.record.bitsPerPixel != 32) {
        errorBox("cannot read markers from '%s': markers are read from 8-bit RGB images only",
                 path.c_str());
        return kExitBadInput;
    }
    CollectResult result{};
    const int32_t outcome = collectPointsInto(script.c_str(), &image.record, &result);
    if (outcome == kCollectBadScript) return kExitBadInput;
    if (outcome != kCollectDone) return kExitToolFailed;
    if (result.points == 0)
        std::printf("no control-point markers in '%s'\n", path.c_str());
    else if (result.pending > 0)
        std::printf("%d of %d waiting control points completed with image %d\n", result.points,
                    result.pending, result.imageNumber);
    else
        std::printf("%d control points of image %d added; they wait for their second image\n",
                    result.points, result.imageNumber);
    return kExitOk;
}

}  // namespace kv::cli
