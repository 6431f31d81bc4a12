/*
 * Serves an in-memory image to the blender as a source read by rectangles, collects finished rows
 * into an image, and turns source samples into floats or linear light. A RowReader asks a
 * BlendSource for packed rows in raw_ and, for float reads, passes them through samplesToFloat
 * into rows_. ImageSink needs a successful begin before write accepts rows.
 */
#include "kvfilters/blend/sources.h"

#include <cmath>
#include <cstring>
#include <new>
#include <string>

namespace kv {

namespace {

class ImageSource final : public BlendSource {
  public:
    explicit ImageSource(Image image) : image_(std::move(image)) {}
    int width() const override { return image_.width(); }
    int height() const override { return image_.height(); }
    int channels() const override { return image_.channels(); }
    SampleType sampleType() const override { return image_.sampleType(); }
    Expected<void> read(int x, int y, int columns, int rows, unsigned char* out,
                        std::ptrdiff_t stride) const override {
        // The ends are exclusive, so a rectangle touching the border passes: in an image 100 wide,
        // x 90 with 10 columns gives 100. Zero columns or rows pass too and copy nothing.
        if (x < 0 || y < 0 || columns < 0 || rows < 0 || x + columns > image_.width() ||
            y + rows > image_.height())
            return invalidInput("pixels " + std::to_string(x) + "," + std::to_string(y) + " to " +
                                std::to_string(x + columns - 1) + "," +
                                std::to_string(y + rows - 1) + " lie outside the image");
        const std::size_t pixel = std::size_t(image_.bytesPerPixel());
        // stride spaces the rows of out only; the image's own rows are found through row(), so the
        // two spacings may differ.
        for (int r = 0; r < rows; ++r)
            std::memcpy(out + stride * r, image_.row(y + r) + pixel * std::size_t(x),
                        pixel * std::size_t(columns));
        return {};
    }

  private:
    Image image_;
};

}  // namespace

std::shared_ptr<const BlendSource> imageSource(Image image) {
    return std::make_shared<ImageSource>(std::move(image));
}

// image_ is replaced only once the new image exists, so a failed begin leaves the earlier one in
// place. Image::make zeroes the block, so rows that are not written stay zero.
Expected<void> ImageSink::begin(int width, int height, int channels, SampleType type) {
    Expected<Image> made = Image::make(width, height, channels, type);
    if (!made) return made.error();
    image_ = std::move(*made);
    return {};
}

Expected<void> ImageSink::write(int y, const Image& rows) {
    // The empty test turns away rows that come before begin. The strip must fit as a whole: in a
    // panorama 100 high, 10 rows at y 90 pass and at y 91 are refused without a partial copy.
    if (image_.empty() || rows.width() != image_.width() || rows.channels() != image_.channels() ||
        rows.sampleType() != image_.sampleType() || y < 0 || y + rows.height() > image_.height())
        return invalidInput("rows that do not fit the panorama");
    for (int r = 0; r < rows.height(); ++r)
        std::memcpy(image_.row(y + r), rows.row(r), image_.rowBytes());
    return {};
}

namespace blend_detail {

// n counts pixels of four samples each, so out needs n * 4 floats. An 8-bit 51 becomes 0.2; float
// samples are copied as they are and may lie outside 0 .. 1.
void samplesToFloat(const unsigned char* in, SampleType type, int n, float* out) {
    const int count = n * 4;
    if (type == SampleType::u8) {
        for (int i = 0; i < count; ++i) out[i] = float(in[i]) * (1.0f / 255.0f);
    } else if (type == SampleType::u16) {
        const uint16_t* s = reinterpret_cast<const uint16_t*>(in);
        for (int i = 0; i < count; ++i) out[i] = float(s[i]) * (1.0f / 65535.0f);
    } else {
        std::memcpy(out, in, sizeof(float) * std::size_t(count));
    }
}

// Float samples leave table_ empty, which is what sends operator() to pow. For 8 bits scale_ is
// 255 and the table has 256 entries; with gamma 2, entry 51 holds 0.2 squared, 0.04.
Linearizer::Linearizer(SampleType type, double gamma) : gamma_(gamma) {
    if (type == SampleType::f32) return;
    const int levels = type == SampleType::u8 ? 256 : 65536;
    scale_ = float(levels - 1);
    table_.resize(std::size_t(levels));
    for (int i = 0; i < levels; ++i)
        table_[std::size_t(i)] = float(std::pow(i / double(levels - 1), gamma));
}

// pow of a negative base with a fractional exponent gives NaN, which would spread through later
// sums. The comparison is also false for NaN, so that gives 0 as well.
float Linearizer::linearFloat(float encoded) const {
    return encoded > 0.0f ? float(std::pow(double(encoded), gamma_)) : 0.0f;
}

// The floats stay in rows_ and hold until the next read on this reader; readRaw overwrites only
// raw_. The sizes assume four samples per pixel, whatever the source.
Expected<const float*> RowReader::read(const BlendSource& source, int x, int y, int columns,
                                       int rows) {
    const std::size_t pixels = std::size_t(columns) * std::size_t(rows);
    const std::size_t sampleBytes = std::size_t(bytesPerSample(source.sampleType()));
    if (!raw_.grow(pixels * 4 * sampleBytes) || !rows_.grow(pixels * 4))
        return Error{ErrorCode::noMemory,
                     "no memory for " + std::to_string(rows) + " rows of an image to blend"};
    const std::ptrdiff_t stride = std::ptrdiff_t(columns) * 4 * std::ptrdiff_t(sampleBytes);
    Expected<void> done = source.read(x, y, columns, rows, raw_.data(), stride);
    if (!done) return done.error();
    samplesToFloat(raw_.data(), source.sampleType(), int(pixels), rows_.data());
    return static_cast<const float*>(rows_.data());
}

Expected<const unsigned char*> RowReader::readRaw(const BlendSource& source, int x, int y,
                                                  int columns, int rows) {
    const std::size_t sampleBytes = std::size_t(bytesPerSample(source.sampleType()));
    // Rows are packed: 100 columns of 16-bit samples are 800 bytes apart.
    const std::ptrdiff_t stride = std::ptrdiff_t(columns) * 4 * std::ptrdiff_t(sampleBytes);
    if (!raw_.grow(std::size_t(stride) * std::size_t(rows)))
        return Error{ErrorCode::noMemory,
                     "no memory for " + std::to_string(rows) + " rows of an image to blend"};
    Expected<void> done = source.read(x, y, columns, rows, raw_.data(), stride);
    if (!done) return done.error();
    return static_cast<const unsigned char*>(raw_.data());
}

}  // namespace blend_detail
}  // namespace kv
