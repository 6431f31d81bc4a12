/*
 * Serves pixel rectangles from an image held in memory and validates where a panorama lies on its
 * sphere. ImageSource::read hands out a view of the stored rows when the box is contiguous and
 * builds a new image only when it crosses the seam. checkPlacement is independent of it and works
 * on sizes alone.
 */
#include "kvfilters/tiles/panorama_source.h"

#include <cstring>
#include <string>

namespace kv::tiles {

Expected<Image> ImageSource::read(const PixelBox& box, bool wraps) const {
    const int64_t w = image_.width(), h = image_.height();
    // With the width capped at w, a wrapped box crosses the seam at most once, so two copies per
    // row suffice below.
    if (image_.empty() || box.empty() || box.top < 0 || box.top + box.height > h || box.width > w ||
        (!wraps && (box.left < 0 || box.left + box.width > w)))
        return invalidInput("the box lies outside the panorama");
    // The % of C++ keeps the sign of the dividend, hence the second step: with w = 100, a left of
    // -10 becomes 90.
    const int64_t left = ((box.left % w) + w) % w;
    // Inside the image: the rows as they are, no copy.
    if (left + box.width <= w) {
        auto* first = const_cast<unsigned char*>(image_.row(int32_t(box.top))) +
                      left * image_.bytesPerPixel();
        return Image::wrap(first, int32_t(box.width), int32_t(box.height), image_.channels(),
                           image_.sampleType(), image_.stride(), nullptr);
    }
    // Across the seam: the right part of each row, then its left part.
    auto out = Image::make(int32_t(box.width), int32_t(box.height), image_.channels(),
                           image_.sampleType());
    if (!out) return out.error();
    const std::size_t pixel = std::size_t(image_.bytesPerPixel());
    // For w = 100, left = 90 and a box 30 wide, 10 pixels come from the right end and 20 from
    // column 0 on.
    const std::size_t rightPart = std::size_t(w - left) * pixel;
    const std::size_t leftPart = std::size_t(box.width) * pixel - rightPart;
    for (int32_t y = 0; y < int32_t(box.height); ++y) {
        const unsigned char* from = image_.row(int32_t(box.top) + y);
        unsigned char* to = out->row(y);
        std::memcpy(to, from + std::size_t(left) * pixel, rightPart);
        std::memcpy(to + rightPart, from, leftPart);
    }
    return out;
}

Expected<void> checkPlacement(const SpherePlacement& p, int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) return invalidInput("the panorama has no pixels");
    if (p.fullWidth < width || p.fullHeight < height)
        return invalidInput("the full panorama (" + std::to_string(p.fullWidth) + " x " +
                            std::to_string(p.fullHeight) + ") is smaller than the image (" +
                            std::to_string(width) + " x " + std::to_string(height) + ")");
    // The slack of 2 admits odd widths: 4001 x 2000 passes, as 4000 lies within 3999 .. 4003.
    if (p.fullHeight * 2 < p.fullWidth - 2 || p.fullHeight * 2 > p.fullWidth + 2)
        return invalidInput("the full panorama (" + std::to_string(p.fullWidth) + " x " +
                            std::to_string(p.fullHeight) + ") is not twice as wide as high");
    if (p.top < 0 || p.top + height > p.fullHeight || p.left < 0 || p.left >= p.fullWidth ||
        (width < p.fullWidth && p.left + width > p.fullWidth))
        return invalidInput("the cropped area lies outside the full panorama");
    return {};
}

}  // namespace kv::tiles
