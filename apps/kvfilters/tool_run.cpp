#include "kvfilters/tool_run.h"

#include <cstring>
#include <string>

#include "kvfilters/core/services.h"
#include "kvfilters/image_io.h"

namespace kv::cli {

bool checkResultSize(int64_t width, int64_t height, int32_t bitsPerPixel,
                     const ResamplingOptions& resampling) {
    if (width > 0 && height > 0 && width <= resampling.maxPixels &&
        height <= resampling.maxPixels / width) {
        const std::string refused =
            bitsPerPixel > 0 ? checkImageSize(width, height, bitsPerPixel) : std::string();
        if (refused.empty()) return true;
        errorBox("cannot make the result: %s", refused.c_str());
        return false;
    }
    if (width < 1 || height < 1) {
        errorBox("cannot make the result: it would be empty (%lld x %lld pixels)",
                 static_cast<long long>(width), static_cast<long long>(height));
    } else {
        errorBox(
            "cannot make the result: %lld x %lld pixels are more than --max-pixels allows (%lld)",
            static_cast<long long>(width), static_cast<long long>(height),
            static_cast<long long>(resampling.maxPixels));
    }
    return false;
}

int runTool(const Invocation& call, const ResamplingOptions& resampling,
            const ResultSize& resultSize, const ToolCall& tool,
            const OptionsDialog& dialog) {
    const char* in = call.args.positionals()[0].c_str();
    const char* out = call.args.positionals()[1].c_str();
    if (checkOutputPath(out) != 0) return kExitBadInput;
    LoadedImage source;
    if (readImage(in, &source) != 0) return kExitBadInput;
    if (checkWritable(out, &source.record) != 0) return kExitBadInput;
    if (dialog && !dialog(&source.record)) return kExitToolFailed;
    if (resultSize) {
        int64_t width = 0, height = 0;
        if (!resultSize(source.record, &width, &height)) return kExitBadInput;
        if (width > 0 && height > 0 &&
            !checkResultSize(width, height, source.record.bitsPerPixel, resampling))
            return kExitBadInput;
    }

    LoadedImage result;
    if (runToolInMemory(&source.record, resampling, tool, &result) != 0) return kExitToolFailed;
    return writeImage(out, &result.record) == 0 ? kExitOk : kExitToolFailed;
}

int runToolInMemory(ImageRecord* source, const ResamplingOptions& resampling, const ToolCall& tool,
                    LoadedImage* result) {
    ImageRecord produced;
    std::memset(&produced, 0, sizeof produced);
    setImageDefaults(&produced);
    TransformRequest request{};
    request.source = source;
    request.destination = &produced;
    request.mode = 3;  // the caller's options
    applyResamplingOptions(resampling, &request);
    tool(&request);
    if (!request.success) {
        freeHandle(produced.data);  // the tool released it already; kept for safety
        return -1;
    }
    result->adopt(&produced);
    return 0;
}

}  // namespace kv::cli
