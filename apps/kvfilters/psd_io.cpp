// PSD files of the command line, through the library's reader and writers.
#include <string>
#include <utility>

#include "kvfilters/assembly/psd.h"
#include "kvfilters/core/services.h"
#include "kvfilters/image_formats.h"

namespace kv::cli {
namespace {

// Runs a library call with its messages collected, so that a failure becomes
// the command line's one line "cannot <verb> '<path>': <the library's words>".
template <typename Call>
int folded(const char* verb, const char* path, Call call) {
    std::string reasons;
    MessageHandler previous = setMessageHandler([&reasons](const char* text) {
        if (!reasons.empty()) reasons += "; ";
        reasons += text;
    });
    const int32_t result = call();
    setMessageHandler(std::move(previous));
    if (result == 0) return 0;
    errorBox("cannot %s '%s': %s", verb, path, reasons.empty() ? "PSD error" : reasons.c_str());
    return -1;
}

}  // namespace

int readPsd(const char* path, LoadedImage* image) {
    if (folded("read", path, [&] { return readPSD(&image->record, path, 1); }) != 0) return -1;
    image->record.metadata.iccSize = 0;
    image->record.metadata.iccProfile = nullptr;
    return 0;
}

int writePsd(AtomicFile* out, const ImageRecord* image, bool layered) {
    // The writers open the file by name: they fill the temporary file, which
    // the caller then commits over the target.
    const char* path = out->temporaryPath().c_str();
    return folded("write", out->target().c_str(), [&] {
        return layered ? writeLayeredPSD(image, path) : writeFlatPSD(image, path);
    });
}

}  // namespace kv::cli
