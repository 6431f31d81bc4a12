/*
 * Converts between Image and ImageRecord, copying the pixels in both directions. Images keep alpha
 * as the last sample of a pixel and records as the first, so rows with alpha go through rotateRow
 * and others are copied straight. OwnedRecord holds the pixel handle of a record and frees it,
 * which also covers the error returns.
 */
#include "kvfilters/core/image_records.h"

#include <cstring>
#include <utility>

#include "kvfilters/core/pixel_layout.h"
#include "kvfilters/core/services.h"

namespace kv {
namespace {

// Copies one row of n pixels of `samples` samples of `bytes` bytes each,
// moving the first sample of each pixel to the end (toEnd) or the last to the
// front.
void rotateRow(const unsigned char* from, unsigned char* to, int n, int samples, int bytes,
               bool toEnd) {
    // For four 16-bit samples a pixel is 8 bytes: toEnd moves bytes 2 to 7 to the front and puts
    // bytes 0 and 1 last. The rows must not overlap, as memcpy does not allow it.
    const int pixelBytes = samples * bytes;
    for (int i = 0; i < n; ++i, from += pixelBytes, to += pixelBytes) {
        if (toEnd) {
            std::memcpy(to, from + bytes, pixelBytes - bytes);
            std::memcpy(to + pixelBytes - bytes, from, bytes);
        } else {
            std::memcpy(to, from + pixelBytes - bytes, bytes);
            std::memcpy(to + bytes, from, pixelBytes - bytes);
        }
    }
}

}  // namespace

OwnedRecord::OwnedRecord() { setImageDefaults(&record); }

OwnedRecord::~OwnedRecord() { freeHandle(record.data); }

// The record is copied field by field, handle included, so the other's handle has to be cleared or
// both destructors would free the same block.
OwnedRecord::OwnedRecord(OwnedRecord&& other) noexcept : record(other.record) {
    other.record.data = nullptr;
}

OwnedRecord& OwnedRecord::operator=(OwnedRecord&& other) noexcept {
    // Without this test a self-move would free the block and then lose the handle.
    if (this != &other) {
        freeHandle(record.data);
        record = other.record;
        other.record.data = nullptr;
    }
    return *this;
}

// 0 means that records have no such layout: two channels, or one channel of more than 8 bits. Four
// 16-bit channels give 64, three float ones 96.
int32_t recordBitsPerPixel(int channels, SampleType type) {
    if (channels == 1) return type == SampleType::u8 ? 8 : 0;
    if (channels != 3 && channels != 4) return 0;
    return channels * 8 * bytesPerSample(type);
}

Expected<OwnedRecord> recordFromImage(const Image& image) {
    if (image.empty()) return invalidInput("the image has no pixels");
    const int32_t bits = recordBitsPerPixel(image.channels(), image.sampleType());
    if (bits == 0)
        return invalidInput("an image of " + std::to_string(image.channels()) +
                            " channels has no record layout");
    // Fields not set below keep the values of setImageDefaults.
    OwnedRecord out;
    ImageRecord& r = out.record;
    r.width = image.width();
    r.height = image.height();
    r.bitsPerPixel = bits;
    r.bytesPerLine = int32_t(image.rowBytes());
    // Widened before multiplying, so that the product is formed in 64 bits.
    r.dataSize = int64_t(r.bytesPerLine) * r.height;
    r.data = allocHandle(std::size_t(r.dataSize));
    if (!r.data)
        return Error{ErrorCode::noMemory, "Error allocating " +
                                              std::to_string(r.dataSize / 1024) + " KB of memory"};
    const int bytes = bytesPerSample(image.sampleType());
    for (int y = 0; y < image.height(); ++y) {
        // data is a handle, a pointer to the block's pointer, hence the extra dereference.
        unsigned char* to = *r.data + std::size_t(r.bytesPerLine) * y;
        if (image.hasAlpha())
            rotateRow(image.row(y), to, image.width(), image.channels(), bytes, false);
        else
            std::memcpy(to, image.row(y), image.rowBytes());
    }
    return out;
}

// The record keeps its block; the image gets its own. Source rows are stepped by bytesPerLine, so
// they may be padded, while only the image's rowBytes are copied from each.
Expected<Image> imageFromRecord(const ImageRecord& record) {
    const PixelLayout* layout = findPixelLayout(record.bitsPerPixel);
    if (!layout) return invalidInput("unknown pixel size " + std::to_string(record.bitsPerPixel));
    // Either level of the handle can be null, and both are read in the loop below.
    if (!record.data || !*record.data) return invalidInput("the image has no pixels");
    const SampleType type = layout->bytesPerSample == 1   ? SampleType::u8
                            : layout->bytesPerSample == 2 ? SampleType::u16
                                                          : SampleType::f32;
    Expected<Image> image =
        Image::make(record.width, record.height, layout->samplesPerPixel, type);
    // Image::make has refused sizes of zero or less by now, so the loop runs on a valid width and
    // height.
    if (!image) return image;
    for (int y = 0; y < record.height; ++y) {
        const unsigned char* from = *record.data + std::size_t(record.bytesPerLine) * y;
        if (hasAlpha(*layout))
            rotateRow(from, image->row(y), record.width, layout->samplesPerPixel,
                      layout->bytesPerSample, true);
        else
            std::memcpy(image->row(y), from, image->rowBytes());
    }
    return image;
}

}  // namespace kv
