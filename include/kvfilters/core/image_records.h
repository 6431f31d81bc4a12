// Between kv::Image (alpha last, any stride) and the tools' ImageRecord (alpha
// first, packed rows, a pixel block behind a memory handle).
#pragma once

#include "kvfilters/core/image_record.h"
#include "kvfilters/image.h"

namespace kv {

// An ImageRecord that owns its pixel block (allocHandle) and frees it when
// destroyed. The record's other fields are setImageDefaults' until the caller
// sets them; a tool may replace record.data, and whatever it holds then is
// freed.
class OwnedRecord {
  public:
    OwnedRecord();
    ~OwnedRecord();
    OwnedRecord(OwnedRecord&& other) noexcept;
    OwnedRecord& operator=(OwnedRecord&& other) noexcept;
    OwnedRecord(const OwnedRecord&) = delete;
    OwnedRecord& operator=(const OwnedRecord&) = delete;

    ImageRecord record;
};

// The record's pixel size for an image of `channels` samples of `type`: 3 and
// 4 channels (colour, with alpha) give 24/32, 48/64 or 96/128 bits; 1 (grey,
// 8-bit only) gives 8; anything else 0 (no record can hold it).
int32_t recordBitsPerPixel(int channels, SampleType type);

// A record holding a copy of image's pixels, alpha moved first. invalid when
// no record pixel size fits (grey with alpha, 16-bit or float grey).
Expected<OwnedRecord> recordFromImage(const Image& image);

// A packed kv::Image holding a copy of the record's pixels, alpha moved last.
// invalid when the record has no pixels or an unknown pixel size.
Expected<Image> imageFromRecord(const ImageRecord& record);

}  // namespace kv
