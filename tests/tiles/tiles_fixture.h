// Panoramas for the tiling tests, and an independent model of the cube: the
// direction of a face pixel and the face pixel of a direction, written from
// the faces' definition (90-degree views at their yaw and pitch, x right, y
// up, z forward), not from the library's stacks.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>

#include "kvfilters/image.h"
#include "kvfilters/tiles/cube_faces.h"

namespace kv::test {

struct Direction {
    double x, y, z;  // right, up, forward
};

// Pixel (c, r) (fractions allowed) of a face n pixels wide, as a direction.
inline Direction faceDirection(tiles::Face face, double c, double r, int32_t n) {
    const tiles::FaceInfo& f = tiles::faceInfo(face);
    const double u = 2.0 * (c + 0.5) / n - 1.0, v = 1.0 - 2.0 * (r + 0.5) / n;
    const double p = f.pitch * std::numbers::pi / 180.0, y = f.yaw * std::numbers::pi / 180.0;
    // Pitch about the x axis (up), then yaw about the vertical (to the right).
    const double y1 = v * std::cos(p) + std::sin(p), z1 = -v * std::sin(p) + std::cos(p);
    return {u * std::cos(y) + z1 * std::sin(y), y1, -u * std::sin(y) + z1 * std::cos(y)};
}

// The face a direction falls on and its pixel position there.
inline tiles::Face facePixel(const Direction& d, int32_t n, double* c, double* r) {
    for (const tiles::FaceInfo& f : tiles::faceTable()) {
        const Direction centre = faceDirection(f.face, n / 2.0 - 0.5, n / 2.0 - 0.5, n);
        const double along = d.x * centre.x + d.y * centre.y + d.z * centre.z;
        const double most = std::max({std::abs(d.x), std::abs(d.y), std::abs(d.z)});
        if (along < most - 1e-12) continue;
        const Direction right = faceDirection(f.face, n - 0.5, n / 2.0 - 0.5, n);
        const Direction down = faceDirection(f.face, n / 2.0 - 0.5, n - 0.5, n);
        const double u =
            (d.x * (right.x - centre.x) + d.y * (right.y - centre.y) + d.z * (right.z - centre.z)) /
            along;
        const double v =
            (d.x * (down.x - centre.x) + d.y * (down.y - centre.y) + d.z * (down.z - centre.z)) /
            along;
        *c = (u + 1.0) * n / 2.0 - 0.5;
        *r = (v + 1.0) * n / 2.0 - 0.5;
        return f.face;
    }
    return tiles::Face::front;
}

// An equirectangular panorama width x width / 2 whose colour is a smooth
// function of the direction: red, green and blue follow its x, y and z.
inline Image smoothPanorama(int32_t width, int32_t channels = 3) {
    auto image = Image::make(width, width / 2, channels, SampleType::u8);
    EXPECT_TRUE(image.has_value());
    const int32_t height = width / 2;
    for (int32_t r = 0; r < height; ++r) {
        const double phi = -(r - (height / 2.0 - 0.5)) * std::numbers::pi / height;
        uint8_t* row = image->rowAs<uint8_t>(r);
        for (int32_t c = 0; c < width; ++c) {
            const double lambda = (c - (width / 2.0 - 0.5)) * 2.0 * std::numbers::pi / width;
            const double d[3] = {std::cos(phi) * std::sin(lambda), std::sin(phi),
                                 std::cos(phi) * std::cos(lambda)};
            for (int32_t k = 0; k < 3; ++k)
                row[c * channels + k] = uint8_t(std::lround(127.5 + 120.0 * d[k]));
            if (channels == 4) row[c * channels + 3] = 255;
        }
    }
    return std::move(*image);
}

inline double sampleAt(const Image& image, int32_t c, int32_t r, int32_t k) {
    return image.rowAs<uint8_t>(r)[c * image.channels() + k];
}

}  // namespace kv::test
