// Small alpha-first RGBA images of 8- or 16-bit samples for the merge and
// colour tests, with colours given in 8-bit units.
#pragma once

#include <cstdint>
#include <limits>

#include "support/test_image.h"

namespace kv::test {

template <typename T>
inline constexpr int32_t kFull = std::numeric_limits<T>::max();

// Sample scale: 8-bit values are written as they are, 16-bit ones times 257,
// so that 255 maps to 65535 and the expected results scale the same way.
template <typename T>
inline constexpr int32_t kScale = sizeof(T) == 1 ? 1 : 257;

struct Colour {
    int32_t r, g, b;
};

// A TestImage of 32 (T = uint8_t) or 64 bits (T = uint16_t) per pixel.
template <typename T>
class RgbaImage : public TestImage {
  public:
    RgbaImage(int32_t width, int32_t height)
        : TestImage(width, height, 32 * static_cast<int32_t>(sizeof(T))) {}

    // Alpha, red, green, blue of pixel (x, y).
    T* at(int32_t x, int32_t y) { return samples<T>(x, y); }
    int32_t alpha(int32_t x, int32_t y) { return at(x, y)[0]; }
    // Colour channel c (0 red, 1 green, 2 blue).
    int32_t colour(int32_t x, int32_t y, int c) { return at(x, y)[c + 1]; }

    // Fills columns x0..x1 of every row: full alpha and the colour in 8-bit
    // units (scaled for 16-bit samples).
    void cover(int32_t x0, int32_t x1, Colour colour) {
        for (int32_t y = 0; y < record.height; ++y)
            for (int32_t x = x0; x <= x1; ++x) paint(x, y, kFull<T>, colour);
    }
    void paint(int32_t x, int32_t y, int32_t alpha, Colour colour) {
        T* p = at(x, y);
        p[0] = static_cast<T>(alpha);
        p[1] = static_cast<T>(colour.r * kScale<T>);
        p[2] = static_cast<T>(colour.g * kScale<T>);
        p[3] = static_cast<T>(colour.b * kScale<T>);
    }
};

}  // namespace kv::test
