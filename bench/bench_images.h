// Source images of the benchmarks: an 8-bit pattern that is smooth with some
// texture, so that every kernel has work; opaque alpha first when it has one.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/core/services.h"
#include "kvfilters/geometry/corrections.h"

namespace kv::bench {

// width x height of 24 or 32 bits per pixel; data is null when the block
// cannot be had. The caller owns the block.
inline ImageRecord makePatternImage(int32_t width, int32_t height, int32_t bitsPerPixel) {
    ImageRecord r;
    std::memset(&r, 0, sizeof r);
    setImageDefaults(&r);
    const int32_t bytes = bitsPerPixel / 8;
    const int32_t first = bytes == 4 ? 1 : 0;  // colour after alpha
    r.width = width;
    r.height = height;
    r.bitsPerPixel = bitsPerPixel;
    r.bytesPerLine = width * bytes;
    r.dataSize = int64_t(r.bytesPerLine) * height;
    r.data = allocHandle(static_cast<std::size_t>(r.dataSize));
    for (int32_t row = 0; r.data && row < height; ++row) {
        unsigned char* p = *r.data + int64_t(row) * r.bytesPerLine;
        for (int32_t col = 0; col < width; ++col, p += bytes) {
            const double v = 0.5 + 0.25 * std::sin(col * 0.013) * std::cos(row * 0.021) +
                             0.2 * std::sin((col + 2 * row) * 0.31);
            if (first) p[0] = 255;
            p[first + 0] = static_cast<unsigned char>(255.0 * v);
            p[first + 1] = static_cast<unsigned char>(255.0 * (1.0 - v));
            p[first + 2] = static_cast<unsigned char>((col ^ row) & 0xff);
        }
    }
    return r;
}

// width x height of 24 bits per pixel that compresses like a photograph: soft
// shapes with hard edges under sensor-like noise of a few levels, so that
// lossless coders find neither flat runs nor pure noise. The caller owns the
// block; data is null when it cannot be had.
inline ImageRecord makePhotoLikeImage(int32_t width, int32_t height) {
    ImageRecord r = makePatternImage(width, height, 24);
    uint32_t seed = 12345;
    for (int32_t row = 0; r.data && row < height; ++row) {
        unsigned char* p = *r.data + int64_t(row) * r.bytesPerLine;
        for (int32_t col = 0; col < width; ++col, p += 3) {
            const double fx = double(col) / width, fy = double(row) / height;
            const bool disc = (fx - 0.6) * (fx - 0.6) + (fy - 0.4) * (fy - 0.4) < 0.04;
            const double sky = 150 + 60 * fy + 20 * std::sin(fx * 9.0 + fy * 4.0);
            for (int c = 0; c < 3; ++c) {
                seed = seed * 1664525u + 1013904223u;
                // Sum of three uniform draws: roughly Gaussian, -6..6 levels.
                const int noise =
                    int((seed >> 8) % 5) + int((seed >> 16) % 5) + int((seed >> 24) % 5) - 6;
                const double base =
                    disc ? 60 + 40 * c + 30 * std::cos(fx * 40.0) : sky - 35 * c + 0.15 * p[c];
                const int v = int(base) + noise;
                p[c] = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        }
    }
    return r;
}

// The correct tool's settings for a barrel distortion r' = (a r^3 + b r^2 + c r
// + d) r with d = 1 - (a + b + c), on every channel.
inline CorrectPrefs barrelCorrection(double a, double b, double c) {
    CorrectPrefs prefs;
    std::memset(&prefs, 0, sizeof prefs);
    setCorrectDefaults(&prefs);
    prefs.radial = 1;
    for (auto& channel : prefs.radial_params) {
        channel[0] = 1.0 - (a + b + c);
        channel[1] = c;
        channel[2] = b;
        channel[3] = a;
        channel[4] = radiusLimitOfCoefficients(channel);
    }
    return prefs;
}

}  // namespace kv::bench
