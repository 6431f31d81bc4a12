/*
 * Gives a tool's result a record and a pixel block of its own and frees that block after a failed
 * run, in both cases only when the request flag says the caller did not supply the destination.
 */
#include "kvfilters/core/destination.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "kvfilters/core/services.h"

namespace kv {

bool prepareDestination(TransformRequest* request, int64_t width, int64_t height) {
    if (request->mode & kModeCallerDestination) return true;
    ImageRecord* destination = request->destination;
    // The source's own record must not become the destination: its handle would be lost.
    if (!destination || !request->source || destination == request->source) return false;
    std::memcpy(destination, request->source, sizeof *destination);
    // The copied handle still names the source's pixels; clearing it before the size checks keeps
    // releaseDestination from freeing them after an early false.
    destination->data = nullptr;
    destination->selection = PixelRect{0, 0, 0, 0};

    constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
    const int64_t bytesPerPixel = destination->bitsPerPixel / 8;
    if (width < 0 || height < 0 || width > kInt32Max || height > kInt32Max || bytesPerPixel < 0)
        return false;
    const int64_t bytesPerLine = bytesPerPixel * width;
    // The record stores the row size as int32: at 16 bytes per pixel a width of 134217728 gives
    // 2147483648, one too many.
    if (bytesPerLine > kInt32Max) return false;
    // Dividing the limit instead of multiplying keeps the test itself from overflowing; the zero
    // check guards the division.
    if (height != 0 && bytesPerLine > std::numeric_limits<int64_t>::max() / height) return false;
    const int64_t dataSize = bytesPerLine * height;
    if (static_cast<uint64_t>(dataSize) > std::numeric_limits<std::size_t>::max()) return false;

    destination->width = static_cast<int32_t>(width);
    destination->height = static_cast<int32_t>(height);
    destination->bytesPerLine = static_cast<int32_t>(bytesPerLine);
    destination->dataSize = dataSize;
    destination->data = allocHandle(static_cast<std::size_t>(dataSize));
    return destination->data != nullptr;
}

void releaseDestination(TransformRequest* request) {
    if (request->mode & kModeCallerDestination) return;
    if (!request->destination) return;
    freeHandle(request->destination->data);
    request->destination->data = nullptr;
}

}  // namespace kv
