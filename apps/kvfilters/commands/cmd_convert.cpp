/*
 * Converts one image file into another, reading the whole image only after the output path and the
 * size from the header have passed, and writing only after the output is found able to take the
 * decoded image.
 */
#include "cli/commands.h"
#include "kvfilters/io/image_io.h"

namespace kv::cli {

int runConvert(const Invocation& call) {
    const char* in = call.args.positionals()[0].c_str();
    const char* out = call.args.positionals()[1].c_str();
    if (checkOutputPath(out) != 0) return kExitBadInput;
    LoadedImage header;
    if (readImageHeader(in, &header) != 0) return kExitBadInput;
    if (checkOutputSize(out, header.record.width, header.record.height) != 0) return kExitBadInput;
    LoadedImage image;
    if (readImage(in, &image) != 0) return kExitBadInput;
    if (checkWritable(out, &image.record) != 0) return kExitBadInput;
    return writeImage(out, &image.record, &image.meta) == 0 ? kExitOk : kExitToolFailed;
}

}  // namespace kv::cli
