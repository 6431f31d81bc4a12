#include "kvfilters/filters/cut_frame.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "kvfilters/core/pixel_layout.h"
#include "kvfilters/core/services.h"

namespace kv {
namespace {

struct HandleDeleter {
    void operator()(unsigned char** handle) const { freeHandle(handle); }
};
using OwnedHandle = std::unique_ptr<unsigned char*, HandleDeleter>;

bool blockHolds(const ImageRecord& image, int64_t rows, int64_t columns, int32_t bytesPerPixel) {
    if (rows <= 0 || columns <= 0) return true;
    if (!image.data || !*image.data || image.bytesPerLine < 0) return false;
    return (rows - 1) * image.bytesPerLine + columns * bytesPerPixel <= image.dataSize;
}

// Integer samples are summed exactly in int64; float samples in double.
template <typename T, int Colours>
struct Brightness {
    using Sum = std::conditional_t<std::is_floating_point_v<T>, double, int64_t>;
    static Sum of(const unsigned char* colour) {
        Sum sum = 0;
        for (int k = 0; k < Colours; ++k) {
            T sample;
            std::memcpy(&sample, colour + k * sizeof(T), sizeof sample);
            sum += Sum(sample);
        }
        return sum;
    }
};

// The rows are scanned from top to bottom: columnSum[c] holds the brightness of
// column c over the h rows from y on and moves down one row per y by adding the
// row below and subtracting the top row; the rectangle sum slides along it. So
// every pixel row is read twice, in memory order, and each position costs two
// additions whatever w and h are.
//
// Results follow the order "x, then y": of equal sums the smaller x wins, and of
// equal x the smaller y, which comes first here. The progress reports are the
// ones a scan over the column positions would make (every ceil(n / 50) positions
// x, saying x * 100 / n), each made once the same share of the rows is done.
template <typename T, int Colours>
int32_t search(const ImageRecord& image, const PixelLayout& layout, int32_t w, int32_t h,
               bool showProgress, int32_t* bestX, int32_t* bestY) {
    using B = Brightness<T, Colours>;
    using Sum = typename B::Sum;
    const int32_t width = image.width;
    const int32_t n = width - w;
    const int32_t rowPositions = image.height - h + 1;
    const int64_t bpp = layout.bytesPerPixel;
    const int64_t bytesPerLine = image.bytesPerLine;

    OwnedHandle buffer(allocHandle(size_t(width) * sizeof(Sum)));
    if (!buffer) return -1;
    Sum* columnSum = reinterpret_cast<Sum*>(*buffer);
    const unsigned char* first =
        width > 0 && image.data && *image.data ? *image.data + layout.alphaOffset : nullptr;
    for (int32_t r = 0; r < h && first; ++r) {
        const unsigned char* row = first + r * bytesPerLine;
        for (int32_t c = 0; c < width; ++c) columnSum[c] += B::of(row + c * bpp);
    }

    // Report k (k = 1, 2, ...) stands for column position k * reportEvery - 1.
    const int32_t reportEvery = (n + 49) / 50;
    const int32_t reports = reportEvery > 0 ? (n + 1) / reportEvery : 0;
    const int32_t scale = n > 0 ? n : 1;
    int32_t reportsMade = 0;
    auto reportUpTo = [&](int64_t rowsDone) {
        // Reports whose position lies within the share of the rows done.
        while (reportsMade < reports) {
            const int64_t position = int64_t(reportsMade + 1) * reportEvery - 1;
            if (position * rowPositions >= rowsDone * (int64_t(n) + 1)) return true;
            ++reportsMade;
            char text[24];
            std::snprintf(text, sizeof text, "%d", int32_t(position * 100 / scale));
            if (progressWindow(showProgress ? 1 : 3, text) == 0) return false;
        }
        return true;
    };

    Sum best = std::numeric_limits<Sum>::lowest();
    int32_t foundX = 0, foundY = 0;
    for (int32_t y = 0; y < rowPositions; ++y) {
        if (!reportUpTo(y + 1)) return -1;
        Sum sum = 0;
        for (int32_t c = 0; c < w; ++c) sum += columnSum[c];
        if (sum > best || (sum == best && foundX > 0)) {
            best = sum;
            foundX = 0;
            foundY = y;
        }
        for (int32_t x = 1; x <= n; ++x) {
            sum += columnSum[x - 1 + w] - columnSum[x - 1];
            if (sum > best || (sum == best && x < foundX)) {
                best = sum;
                foundX = x;
                foundY = y;
            }
        }
        if (y + 1 < rowPositions && first) {
            const unsigned char* leaving = first + y * bytesPerLine;
            const unsigned char* entering = first + (int64_t(y) + h) * bytesPerLine;
            for (int32_t c = 0; c < width; ++c)
                columnSum[c] += B::of(entering + c * bpp) - B::of(leaving + c * bpp);
        }
    }
    *bestX = foundX;
    *bestY = foundY;
    return 0;
}

bool copyPixels(const ImageRecord& source, ImageRecord& destination, int32_t x, int32_t y) {
    const PixelLayout* layout = findPixelLayout(source.bitsPerPixel);
    if (!layout || destination.bitsPerPixel != source.bitsPerPixel || x < 0 || y < 0 ||
        destination.width < 0 || destination.height < 0 ||
        int64_t(x) + destination.width > source.width ||
        int64_t(y) + destination.height > source.height)
        return false;
    const int32_t bpp = layout->bytesPerPixel;
    if (!blockHolds(source, source.height, source.width, bpp) ||
        !blockHolds(destination, destination.height, destination.width, bpp))
        return false;
    if (destination.width == 0 || destination.height == 0) return true;
    const size_t rowBytes = size_t(destination.width) * bpp;
    for (int32_t j = 0; j < destination.height; ++j)
        std::memmove(*destination.data + int64_t(j) * destination.bytesPerLine,
                     *source.data + int64_t(y + j) * source.bytesPerLine + int64_t(x) * bpp,
                     rowBytes);
    return true;
}

}  // namespace

int32_t findBrightestRectangle(const ImageRecord* image, int32_t* x, int32_t* y, int32_t w,
                               int32_t h, int32_t progress) {
    if (!image || !x || !y || w < 0 || h < 0 || image->height < h || image->width < w) {
        errorBox("Cut Frame: Wrong Parameters");
        return -1;
    }
    const PixelLayout* layout = findPixelLayout(image->bitsPerPixel);
    if (!layout) {
        errorBox("Unsupported Pixel Size: %d", image->bitsPerPixel);
        return -1;
    }
    if (!blockHolds(*image, image->height, image->width, layout->bytesPerPixel)) {
        errorBox("Cut Frame: Wrong Parameters");
        return -1;
    }
    const bool showProgress = progress != 0;
    if (showProgress) progressWindow(0, "Finding brightest rectangle");
    int32_t bestX = 0, bestY = 0;
    const bool grey = layout->samplesPerPixel == 1;
    int32_t result = 0;
    if (layout->bytesPerSample == 4)
        result = search<float, 3>(*image, *layout, w, h, showProgress, &bestX, &bestY);
    else if (layout->bytesPerSample == 2)
        result = search<uint16_t, 3>(*image, *layout, w, h, showProgress, &bestX, &bestY);
    else if (grey)
        result = search<uint8_t, 1>(*image, *layout, w, h, showProgress, &bestX, &bestY);
    else
        result = search<uint8_t, 3>(*image, *layout, w, h, showProgress, &bestX, &bestY);
    if (result != 0) return -1;
    *x = bestX;
    *y = bestY;
    if (showProgress) progressWindow(2, "");
    return 0;
}

void copyRectangle(TransformRequest* request, int32_t x, int32_t y) {
    request->success = 0;
    if (!request->source || !request->destination ||
        !copyPixels(*request->source, *request->destination, x, y)) {
        errorBox("Parameter Error");
        return;
    }
    request->success = 1;
}

int32_t cutBrightestRectangle(ImageRecord* out, const ImageRecord* source, int32_t w, int32_t h,
                              int32_t progress) {
    if (!out || !source) {
        errorBox("Parameter Error");
        return -1;
    }
    if (source->width < w || source->height < h) {
        errorBox("Image smaller than Rectangle to cut");
        return -1;
    }
    int32_t x = 0, y = 0;
    if (findBrightestRectangle(source, &x, &y, w, h, progress) != 0) return -1;

    // Built aside and handed over only when complete, so that *out may be the
    // source itself and stays as it was on failure.
    ImageRecord cut = *source;
    const int64_t bytesPerLine = int64_t(source->bitsPerPixel) * w / 8;
    const int64_t size = bytesPerLine * h;
    cut.width = w;
    cut.height = h;
    cut.bytesPerLine = int32_t(bytesPerLine);
    cut.dataSize = size;
    cut.data =
        bytesPerLine <= std::numeric_limits<int32_t>::max() ? allocHandle(size_t(size)) : nullptr;
    if (!cut.data) {
        errorBox("Could not allocate %ld bytes", long(size));
        return -1;
    }
    if (!copyPixels(*source, cut, x, y)) {
        errorBox("Parameter Error");
        freeHandle(cut.data);
        return -1;
    }
    *out = cut;
    return 0;
}

}  // namespace kv
