// Where tiling reads its panorama from: rectangles of an equirectangular
// image, and where that image lies on the full sphere.
//
// The tilers never hold the whole panorama: each block of a face or level
// asks its source for the rectangle it needs (the block's footprint and the
// filter's reach). ImageSource serves them from an image in memory; a source
// that decodes rectangles of a tiled file implements the same interface.
#pragma once

#include <cstdint>
#include <memory>

#include "kvfilters/expected.h"
#include "kvfilters/image.h"

namespace kv::tiles {

// A rectangle of pixels: columns left .. left + width - 1, rows top .. top +
// height - 1.
struct PixelBox {
    int64_t left = 0;
    int64_t top = 0;
    int64_t width = 0;
    int64_t height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
};

// The panorama image: width() x height() pixels of channels() samples (3 RGB
// or 4 RGBA, alpha last) of sampleType(). read() may be called from several
// threads at once.
class PanoramaSource {
  public:
    virtual ~PanoramaSource() = default;
    virtual int32_t width() const = 0;
    virtual int32_t height() const = 0;
    virtual int32_t channels() const = 0;
    virtual SampleType sampleType() const = 0;

    // The pixels of box: rows within 0 .. height() - 1; columns taken modulo
    // width() when wraps is set (a box may then run past either side, at most
    // width() wide), else within 0 .. width() - 1. The image may refer to
    // the source's own memory (valid while the source lives). invalid for a
    // box outside those bounds.
    virtual Expected<Image> read(const PixelBox& box, bool wraps) const = 0;
};

// A source over an image in memory (3 or 4 channels), which it keeps.
class ImageSource final : public PanoramaSource {
  public:
    explicit ImageSource(Image image) : image_(std::move(image)) {}
    int32_t width() const override { return image_.width(); }
    int32_t height() const override { return image_.height(); }
    int32_t channels() const override { return image_.channels(); }
    SampleType sampleType() const override { return image_.sampleType(); }
    Expected<Image> read(const PixelBox& box, bool wraps) const override;
    const Image& image() const { return image_; }

  private:
    Image image_;
};

// Where the panorama image lies on the full equirectangular sphere of
// fullWidth x fullHeight pixels (360 x 180 degrees; fullHeight = fullWidth /
// 2): its top left pixel is pixel (left, top) of the sphere. A full
// panorama is {width, height, 0, 0}; a cropped one carries the GPano crop
// (FullPanoWidthPixels, FullPanoHeightPixels, CroppedAreaLeftPixels,
// CroppedAreaTopPixels).
struct SpherePlacement {
    int64_t fullWidth = 0;
    int64_t fullHeight = 0;
    int64_t left = 0;
    int64_t top = 0;
};

// The placement of a full panorama of width x height.
inline SpherePlacement fullSphere(int32_t width, int32_t height) {
    return {width, height, 0, 0};
}

// Checks a placement against an image of width x height: the sphere is at
// least as large as the image, twice as wide as high (within one pixel), and
// the image lies inside it (columns may run past the right edge only when
// the image spans the whole width). invalid with the reason.
Expected<void> checkPlacement(const SpherePlacement& placement, int32_t width, int32_t height);

}  // namespace kv::tiles
