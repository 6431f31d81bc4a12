// Row conversions between file sample order (colour first, alpha last; grey
// or RGB) and record order (alpha first, then R, G, B), and between sample
// types (8-bit, 16-bit, float; full scale 255, 65535, 1.0).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "kvfilters/io/samples.h"

namespace kv::cli {

using io::fullScale;

// One sample from type From to type To, rounding and clamping to To's range.
template <class To, class From>
inline To convertSample(From value) {
    if constexpr (std::is_same_v<To, From>) {
        return value;
    } else if constexpr (std::is_same_v<To, uint16_t> && std::is_same_v<From, uint8_t>) {
        return static_cast<uint16_t>(value * 257);
    } else if constexpr (std::is_same_v<To, uint8_t> && std::is_same_v<From, uint16_t>) {
        return static_cast<uint8_t>((value * 255u + 32767u) / 65535u);
    } else if constexpr (std::is_floating_point_v<To>) {
        return static_cast<To>(value / fullScale<From>());
    } else {
        const double v = static_cast<double>(value) * fullScale<To>();
        if (!(v > 0.0)) return 0;  // also NaN
        return static_cast<To>(std::min(v, fullScale<To>()) + 0.5);
    }
}

// How a file lays out the samples of one pixel.
struct FileRowLayout {
    int32_t colourSamples;    // 1 grey or 3 RGB
    int32_t samplesPerPixel;  // colour samples plus extra samples
    bool alpha;               // the first extra sample is alpha
    bool premultiplied;       // that alpha is associated (colour multiplied by it)
};

// File row -> record row of the same sample type: grey becomes RGB, alpha
// moves to the front and becomes unassociated, further extra samples are
// dropped. The record row has 3 samples per pixel, or 4 with alpha.
template <class T>
void fileToRecordRow(const T* in, const FileRowLayout& layout, T* out, int32_t width) {
    const int32_t step = layout.samplesPerPixel;
    for (int32_t x = 0; x < width; ++x, in += step) {
        T r = in[0], g = in[0], b = in[0];
        if (layout.colourSamples == 3) {
            g = in[1];
            b = in[2];
        }
        if (!layout.alpha) {
            out[0] = r;
            out[1] = g;
            out[2] = b;
            out += 3;
            continue;
        }
        const T a = in[layout.colourSamples];
        if (layout.premultiplied) {
            r = io::unassociated(r, a);
            g = io::unassociated(g, a);
            b = io::unassociated(b, a);
        }
        out[0] = a;
        out[1] = r;
        out[2] = g;
        out[3] = b;
        out += 4;
    }
}

// Record row (alpha first when recordAlpha) -> file row R, G, B[, A] of type
// To; fileAlpha chooses whether the alpha sample is written.
template <class To, class From>
void recordToFileRow(const From* in, bool recordAlpha, bool fileAlpha, To* out, int32_t width) {
    const int32_t colour = recordAlpha ? 1 : 0;
    const int32_t step = recordAlpha ? 4 : 3;
    for (int32_t x = 0; x < width; ++x, in += step) {
        out[0] = convertSample<To>(in[colour]);
        out[1] = convertSample<To>(in[colour + 1]);
        out[2] = convertSample<To>(in[colour + 2]);
        if (fileAlpha) {
            out[3] = recordAlpha ? convertSample<To>(in[0]) : static_cast<To>(fullScale<To>());
            out += 4;
        } else {
            out += 3;
        }
    }
}

}  // namespace kv::cli
