/*
 * Builds the engine's error values, each a code with the message text shown to people, and
 * displays a failed outcome's message one error box per line.
 */
#include "kvfilters/engine/outcome.h"

#include <string>

#include "kvfilters/core/services.h"

namespace kv {

Error unsupportedPixelSize(int32_t bitsPerPixel) {
    return invalidInput("Unsupported Pixel Size: " + std::to_string(bitsPerPixel));
}

Error invalidInterpolator(const char* message) {
    return invalidInput(message);
}

Error engineNoMemory() {
    return Error{ErrorCode::noMemory, kEngineNoMemory};
}

Error gammaFailure(const Error& tables) {
    std::string message = tables.message;
    if (!message.empty()) message += '\n';
    return Error{ErrorCode::noMemory, message + kGammaFailed};
}

Error silentFailure() {
    return failure("");
}

void reportOutcome(const Expected<void>& outcome) {
    if (outcome || outcome.error().code == ErrorCode::cancelled) return;
    const std::string& message = outcome.error().message;
    std::size_t start = 0;
    // A message "a\nb" moves start from 0 to 2 to 4 and shows two boxes. A trailing newline adds
    // no empty box, because start then equals the size.
    while (start < message.size()) {
        const std::size_t end = message.find('\n', start);
        const std::size_t stop = end == std::string::npos ? message.size() : end;
        errorBox("%s", message.substr(start, stop - start).c_str());
        start = stop + 1;
    }
}

}  // namespace kv
