/*
 * Checks the requested width and the output path before making any pixels, then builds the sample
 * image, tags it as a 360-degree equirectangular panorama and writes it.
 */
#include <string>

#include "cli/commands.h"
#include "kvfilters/core/services.h"
#include "kvfilters/io/image_io.h"
#include "kvfilters/io/metadata.h"
#include "commands/sample.h"

namespace kv::cli {

int runSample(const Invocation& call) {
    const char* out = call.args.positionals()[0].c_str();
    int32_t width = kSampleWidth;
    if (!call.args.getInt("width", 360, kMaxImageDimension, &width)) return kExitBadInput;
    // The height is width / 2, so an odd width would break the 2:1 shape: 361 would give 180 rows.
    if (width % 2 != 0) {
        errorBox("--width: expected an even number, got '%d'", width);
        return kExitBadInput;
    }
    // An empty string means the size is accepted; otherwise it holds the reason shown.
    const std::string refused = checkImageSize(width, width / 2, 24);
    if (!refused.empty()) {
        errorBox("--width: %s", refused.c_str());
        return kExitBadInput;
    }
    if (checkOutputPath(out) != 0 || checkOutputSize(out, width, width / 2) != 0)
        return kExitBadInput;
    LoadedImage sample;
    if (makeSample(&sample, width) != 0) return kExitToolFailed;
    // The tags must be in place before writeImage, which takes the metadata along with the pixels.
    tagEquirectangular(&sample.meta,
                       equirectangularArea(sample.record.width, sample.record.height, 360.0));
    return writeImage(out, &sample.record, &sample.meta) == 0 ? kExitOk : kExitToolFailed;
}

}  // namespace kv::cli
