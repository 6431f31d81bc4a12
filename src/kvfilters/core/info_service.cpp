/*
 * Passes information requests to a single process-wide handler that is never empty, because
 * installing an empty one puts the default back.
 */
#include "kvfilters/core/info_service.h"

#include <utility>

namespace kv {
namespace {

int32_t defaultInfo(int32_t, const char*) {
    return 1;
}

InfoHandler& infoHandler() {
    // Built on first use, so it is ready even for calls made during static initialization.
    static InfoHandler handler = defaultInfo;
    return handler;
}

}  // namespace

int32_t infoWindow(int32_t command, const char* text) {
    return infoHandler()(command, text ? text : "");
}

InfoHandler setInfoHandler(InfoHandler handler) {
    if (!handler) handler = defaultInfo;
    return std::exchange(infoHandler(), std::move(handler));
}

}  // namespace kv
