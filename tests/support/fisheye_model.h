// An equidistant fisheye written from the geometry alone, beside the
// rectilinear camera of camera_model.h: the angle from the optical axis grows
// with the distance from the image centre, r = f theta, up to 180 degrees
// and more (half of a dual-fisheye camera's 360). Circular and full-frame
// fisheyes are the same lens; a full frame's corners reach past its width's
// field of view. Views are rendered here from an equirectangular panorama
// with a bilinear sampler of the test's own.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "support/camera_model.h"

namespace kv::test {

// A fisheye looking at yaw (to the right) on the horizon, hfov degrees across
// its width.
struct Fisheye {
    double yaw, hfov;
    int width, height;

    double focal() const { return (width / 2.0) / (hfov * kDeg / 2.0); }

    // The direction the lens sees at pixel (px, py) from the top left, and
    // its angle off the axis in radians.
    Direction directionAt(double px, double py, double* offAxis = nullptr) const {
        const double x = px - (width / 2.0 - 0.5), y = py - (height / 2.0 - 0.5);
        const double r = std::hypot(x, y), theta = r / focal();
        if (offAxis) *offAxis = theta;
        const double s = r > 0.0 ? std::sin(theta) / r : 0.0;
        const double v[3] = {x * s, y * s, std::cos(theta)};  // right, down, ahead
        return {std::atan2(v[0], v[2]) + yaw * kDeg, std::atan2(v[1], std::hypot(v[0], v[2]))};
    }

    // The angle between a direction and the optical axis, radians.
    double angleOff(Direction d) const {
        const double l = d.lon - yaw * kDeg;
        return std::acos(std::clamp(std::cos(d.lat) * std::cos(l), -1.0, 1.0));
    }
};

// An 8-bit RGB image, rows top down.
struct Rgb {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;

    uint8_t* at(int x, int y) { return &pixels[(std::size_t(y) * width + x) * 3]; }
    const uint8_t* at(int x, int y) const { return &pixels[(std::size_t(y) * width + x) * 3]; }

    // Bilinear at (x, y), pixel centres at whole numbers; x wraps (a 360
    // degree panorama), y is clamped.
    void sample(double x, double y, double out[3]) const {
        const double fx = std::floor(x), fy = std::floor(y);
        const double tx = x - fx, ty = y - fy;
        for (int c = 0; c < 3; ++c) out[c] = 0.0;
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 2; ++i) {
                int xi = int(fx) + i, yi = std::clamp(int(fy) + j, 0, height - 1);
                xi = ((xi % width) + width) % width;
                const double w = (i ? tx : 1.0 - tx) * (j ? ty : 1.0 - ty);
                for (int c = 0; c < 3; ++c) out[c] += w * at(xi, yi)[c];
            }
    }
};

// What the fisheye sees of a 360 x 180 degree panorama: black beyond the
// image circle of a circular fisheye (beyond hfov / 2 off the axis).
inline Rgb renderFisheye(const Fisheye& lens, const Rgb& panorama, bool circular) {
    Rgb view{lens.width, lens.height,
             std::vector<uint8_t>(std::size_t(lens.width) * lens.height * 3)};
    const Equirect pano{panorama.width, panorama.height};
    for (int y = 0; y < lens.height; ++y)
        for (int x = 0; x < lens.width; ++x) {
            double offAxis = 0.0;
            const Direction d = lens.directionAt(x, y, &offAxis);
            if (circular && offAxis > lens.hfov * kDeg / 2.0) continue;
            double px, py, rgb[3];
            pano.pixelOf(d, &px, &py);
            panorama.sample(px, py, rgb);
            for (int c = 0; c < 3; ++c) view.at(x, y)[c] = uint8_t(std::lround(rgb[c]));
        }
    return view;
}

}  // namespace kv::test
