/*
 * Checks the pixel container against the record form: images of several channel counts and sample
 * types go to a record and back, with bytes compared at both ends. The other tests cover the
 * shapes and strides that are refused, rows with padding between them, and the count of live
 * handles around a record's lifetime. The round trip is driven by one table of shapes, which also
 * says which shapes have no record form.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kvfilters/core/image_records.h"
#include "kvfilters/core/services.h"
#include "kvfilters/image.h"

namespace kv {
namespace {

struct Shape {
    int channels;
    SampleType type;
    int32_t recordBits;  // 0: no record holds it
};

// clang-format off
constexpr Shape kShapes[] = {
    {1, SampleType::u8,   8},  {2, SampleType::u8,   0},
    {3, SampleType::u8,  24},  {4, SampleType::u8,  32},
    {1, SampleType::u16,  0},  {3, SampleType::u16, 48}, {4, SampleType::u16, 64},
    {3, SampleType::f32, 96},  {4, SampleType::f32, 128},
};
// clang-format on

// A 3 x 2 image whose every byte is distinct.
Image numbered(const Shape& shape) {
    Image image = *Image::make(3, 2, shape.channels, shape.type);
    // The widest row is 3 x 4 x 4 = 48 bytes, so row 0 holds 1 to 48 and row 1 holds 65 to 112:
    // the rows never overlap and nothing wraps past 255.
    for (int y = 0; y < image.height(); ++y)
        for (std::size_t i = 0; i < image.rowBytes(); ++i)
            image.row(y)[i] = static_cast<unsigned char>(y * 64 + i + 1);
    return image;
}

TEST(Image, RecordsCarryAlphaFirstAndComeBackAsTheyWere) {
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(testing::Message() << shape.channels << " channels of "
                                        << bytesPerSample(shape.type) << " bytes");
        const Image image = numbered(shape);
        Expected<OwnedRecord> record = recordFromImage(image);
        // A shape with recordBits 0, such as two 8-bit channels, must fail here; the branch below
        // then checks the error code and skips the record checks.
        ASSERT_EQ(record.has_value(), shape.recordBits != 0);
        if (!record) {
            EXPECT_EQ(record.error().code, ErrorCode::invalid);
            continue;
        }
        const ImageRecord& r = record->record;
        EXPECT_EQ(r.bitsPerPixel, shape.recordBits);
        EXPECT_EQ(r.bytesPerLine, int32_t(image.rowBytes()));
        const int bytes = bytesPerSample(shape.type);
        if (image.hasAlpha()) {
            // The record's first sample of a pixel is the image's last.
            const unsigned char* px = *r.data + r.bytesPerLine;  // row 1, pixel 0
            // With four 16-bit channels the image's alpha lies 3 * 2 = 6 bytes into the pixel.
            EXPECT_EQ(std::memcmp(px, image.row(1) + (shape.channels - 1) * bytes, bytes), 0);
            EXPECT_EQ(std::memcmp(px + bytes, image.row(1), bytes), 0);
        }
        Expected<Image> back = imageFromRecord(r);
        ASSERT_TRUE(back);
        ASSERT_EQ(back->channels(), shape.channels);
        for (int y = 0; y < 2; ++y)
            EXPECT_EQ(std::memcmp(back->row(y), image.row(y), image.rowBytes()), 0);
    }
}

TEST(Image, RefusesShapesItCannotHold) {
    EXPECT_EQ(Image::make(0, 5, 3, SampleType::u8).error().code, ErrorCode::invalid);
    EXPECT_EQ(Image::make(5, -1, 3, SampleType::u8).error().code, ErrorCode::invalid);
    EXPECT_EQ(Image::make(5, 5, 5, SampleType::u8).error().code, ErrorCode::invalid);
    // 2^31 x 2^31 x 16 bytes cannot be addressed: refused before any allocation.
    EXPECT_EQ(Image::make(2147483647, 2147483647, 4, SampleType::f32).error().code,
              ErrorCode::invalid);
    std::vector<unsigned char> buffer(64);
    // Four pixels of 3 bytes need 12 bytes a row, so a stride of 11 is too short. The next call
    // has a sufficient stride, leaving the null pointer as the reason to refuse.
    EXPECT_FALSE(Image::wrap(buffer.data(), 4, 2, 3, SampleType::u8, 11, nullptr));
    EXPECT_FALSE(Image::wrap(nullptr, 4, 2, 3, SampleType::u8, 12, nullptr));
}

TEST(Image, WrappedRowsKeepTheirStrideAndCloneIsPacked) {
    std::vector<unsigned char> buffer(2 * 16);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<unsigned char>(i);
    // Each row has 9 pixel bytes and 7 of padding. Every byte equals its offset, so row 1 starts
    // with 16.
    Image view = *Image::wrap(buffer.data(), 3, 2, 3, SampleType::u8, 16, nullptr);
    EXPECT_FALSE(view.packed());
    EXPECT_EQ(view.row(1)[0], 16);
    Image copy = *view.clone();
    EXPECT_TRUE(copy.packed());
    EXPECT_EQ(copy.row(1)[0], 16);
    EXPECT_EQ(copy.row(1)[8], 24);
    // A record made from the strided view has packed rows of the same pixels.
    Expected<OwnedRecord> record = recordFromImage(view);
    ASSERT_TRUE(record);
    // Packed rows are 9 bytes long, so index 9 is the start of row 1.
    EXPECT_EQ((*record->record.data)[9], 16);
}

TEST(Image, OwnedRecordsReleaseTheirBlock) {
    const long before = liveHandles();
    {
        Expected<OwnedRecord> record = recordFromImage(numbered(kShapes[3]));
        ASSERT_TRUE(record);
        // Moving must hand over the one block: the count stays one above the start, and returns to
        // it once both objects are gone.
        OwnedRecord moved = std::move(*record);
        EXPECT_EQ(liveHandles(), before + 1);
    }
    EXPECT_EQ(liveHandles(), before);
}

}  // namespace
}  // namespace kv
