/*
 * Turns stored pixels upright for an EXIF orientation and names each such turn for people.
 * applyOrientation sizes a new block, picks the copyOriented instance for the pixel size and then
 * swaps the block into the image's record. The copy walks the upright result and asks SourceOf
 * which stored pixel belongs at each place, so every result pixel is written exactly once. Only
 * the record changes: the image's metadata keeps its orientation, and a second call would turn the
 * pixels again.
 */
#include "kvfilters/io/orientation.h"

#include <algorithm>
#include <cstring>

#include "kvfilters/core/services.h"

namespace kv::cli {
namespace {

// Upright pixel (x, y) of the W' x H' result comes from stored pixel
// (sx, sy) of the W x H source.
struct SourceOf {
    int32_t orientation;
    int64_t w, h;  // stored size
    // With orientation 6 and a stored size of 4 x 3, the result is 3 x 4 and its pixel (0, 0)
    // comes from stored (0, 2), the bottom left corner.
    void operator()(int64_t x, int64_t y, int64_t* sx, int64_t* sy) const {
        switch (orientation) {
            case 2:
                *sx = w - 1 - x, *sy = y;
                break;
            case 3:
                *sx = w - 1 - x, *sy = h - 1 - y;
                break;
            case 4:
                *sx = x, *sy = h - 1 - y;
                break;
            // From here to 8 the sides are swapped: x stays below h and y below w, so sx has to
            // come from y and sy from x.
            case 5:
                *sx = y, *sy = x;
                break;
            case 6:
                *sx = y, *sy = h - 1 - x;
                break;
            case 7:
                *sx = w - 1 - y, *sy = h - 1 - x;
                break;
            case 8:
                *sx = w - 1 - y, *sy = x;
                break;
            default:
                *sx = x, *sy = y;
                break;
        }
    }
};

// Copies pixels of Bytes bytes in tiles, so that turned reads stay in cache.
template <int Bytes>
void copyOriented(const unsigned char* from, int64_t fromLine, unsigned char* to, int64_t toLine,
                  int64_t width, int64_t height, const SourceOf& source) {
    // In a turned read each step in x moves a whole stored line, so a tile touches at most 64
    // stored lines before it returns to them.
    constexpr int64_t kTile = 64;
    for (int64_t y0 = 0; y0 < height; y0 += kTile)
        for (int64_t x0 = 0; x0 < width; x0 += kTile)
            for (int64_t y = y0; y < std::min(height, y0 + kTile); ++y) {
                unsigned char* out = to + y * toLine + x0 * Bytes;
                for (int64_t x = x0; x < std::min(width, x0 + kTile); ++x, out += Bytes) {
                    int64_t sx, sy;
                    source(x, y, &sx, &sy);
                    std::memcpy(out, from + sy * fromLine + sx * Bytes, Bytes);
                }
            }
}

}  // namespace

const char* orientationName(int32_t orientation) {
    switch (orientation) {
        case 2:
            return "mirror";
        case 3:
            return "turn 180 degrees";
        case 4:
            return "flip";
        case 5:
            return "transpose";
        case 6:
            return "turn 90 degrees clockwise";
        case 7:
            return "transverse";
        case 8:
            return "turn 90 degrees anticlockwise";
        default:
            return "as stored";
    }
}

int applyOrientation(LoadedImage* image, int32_t orientation) {
    // An image without pixels also returns 0 and keeps its stored width and height, even for 5 to
    // 8.
    if (orientation < 2 || orientation > 8 || !image->pixels()) return 0;
    const ImageRecord before = image->record;
    const bool swap = orientationSwapsSides(orientation);
    const int32_t width = swap ? before.height : before.width;
    const int32_t height = swap ? before.width : before.height;
    const int32_t bytes = before.bitsPerPixel / 8;
    // The new rows are packed without padding, whatever bytesPerLine was before.
    const int64_t line = int64_t{width} * bytes;
    Handle block = allocHandle(static_cast<std::size_t>(line * height));
    // Nothing has been changed yet, so on failure the image keeps its old pixels.
    if (!block) return -1;
    const SourceOf source{orientation, before.width, before.height};
    const unsigned char* from = *before.data;
    switch (bytes) {
        case 3:
            copyOriented<3>(from, before.bytesPerLine, *block, line, width, height, source);
            break;
        case 4:
            copyOriented<4>(from, before.bytesPerLine, *block, line, width, height, source);
            break;
        case 6:
            copyOriented<6>(from, before.bytesPerLine, *block, line, width, height, source);
            break;
        case 8:
            copyOriented<8>(from, before.bytesPerLine, *block, line, width, height, source);
            break;
        case 12:
            copyOriented<12>(from, before.bytesPerLine, *block, line, width, height, source);
            break;
        // Every size not listed is copied as 16 bytes, which is right only for 128-bit pixels.
        default:
            copyOriented<16>(from, before.bytesPerLine, *block, line, width, height, source);
            break;
    }
    // The old block can go only now, since from points into it during the copy.
    freeHandle(image->record.data);
    image->record.data = block;
    image->record.width = width;
    image->record.height = height;
    image->record.bytesPerLine = static_cast<int32_t>(line);
    image->record.dataSize = line * height;
    return 0;
}

}  // namespace kv::cli
