// Measures of a blended panorama against the truth: one global gain per
// channel fitted first (in linear light), then the mean difference, the
// step across seams against the same measure away from them, and the energy
// of the finest Laplacian band. Panoramas are RGBA (alpha marks pixels),
// truths RGB or RGBA of the same size; 8 or 16 bits, in 8-bit levels.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kvfilters/image.h"

namespace kv::test {

inline double sampleAt(const Image& image, int x, int y, int c) {
    const std::size_t at = std::size_t(x) * std::size_t(image.channels()) + std::size_t(c);
    switch (image.sampleType()) {
        case SampleType::u8:
            return image.row(y)[at];
        case SampleType::u16:
            return image.rowAs<uint16_t>(y)[at] / 257.0;
        default:
            return image.rowAs<float>(y)[at] * 255.0;
    }
}

inline bool covered(const Image& image, int x, int y) {
    return image.channels() < 4 || sampleAt(image, x, y, 3) > 0.0;
}

// Pixels to measure: a mask over the panorama.
using Mask = std::vector<uint8_t>;

inline Mask coverage(const Image& pano) {
    Mask m(std::size_t(pano.width()) * pano.height());
    for (int y = 0; y < pano.height(); ++y)
        for (int x = 0; x < pano.width(); ++x)
            m[std::size_t(y) * pano.width() + x] =
                covered(pano, x, y) && sampleAt(pano, x, y, 3) >= 254.9;
    return m;
}

// The truth with the gain per channel (linear light, gamma) that brings it
// closest to pano over mask.
inline std::vector<std::array<double, 3>> gainedTruth(const Image& pano, const Image& truth,
                                                      const Mask& mask, double gamma = 2.2) {
    double num[3] = {0, 0, 0}, den[3] = {0, 0, 0};
    for (int y = 0; y < pano.height(); ++y)
        for (int x = 0; x < pano.width(); ++x) {
            if (!mask[std::size_t(y) * pano.width() + x]) continue;
            for (int c = 0; c < 3; ++c) {
                const double a = std::pow(sampleAt(pano, x, y, c) / 255.0, gamma);
                const double b = std::pow(sampleAt(truth, x, y, c) / 255.0, gamma);
                num[c] += a * b;
                den[c] += b * b;
            }
        }
    std::vector<std::array<double, 3>> out(std::size_t(pano.width()) * pano.height());
    for (int y = 0; y < pano.height(); ++y)
        for (int x = 0; x < pano.width(); ++x)
            for (int c = 0; c < 3; ++c) {
                const double g = den[c] > 0 ? num[c] / den[c] : 1.0;
                const double b = std::pow(sampleAt(truth, x, y, c) / 255.0, gamma) * g;
                out[std::size_t(y) * pano.width() + x][std::size_t(c)] =
                    std::min(std::pow(b, 1.0 / gamma), 1.0) * 255.0;
            }
    return out;
}

inline double meanDifference(const Image& pano, const std::vector<std::array<double, 3>>& truth,
                             const Mask& mask) {
    double sum = 0;
    int64_t n = 0;
    for (int y = 0; y < pano.height(); ++y)
        for (int x = 0; x < pano.width(); ++x) {
            const std::size_t k = std::size_t(y) * pano.width() + x;
            if (!mask[k]) continue;
            for (int c = 0; c < 3; ++c)
                sum += std::fabs(sampleAt(pano, x, y, c) - truth[k][std::size_t(c)]);
            n += 3;
        }
    return n ? sum / double(n) : 0.0;
}

// The mean over neighbour pairs (p, q) both in mask and with pairs(p, q) of
// |(pano_p - pano_q) - (truth_p - truth_q)|, in levels per channel.
template <class Pairs>
double stepDifference(const Image& pano, const std::vector<std::array<double, 3>>& truth,
                      const Mask& mask, Pairs pairs) {
    double sum = 0;
    int64_t n = 0;
    const int w = pano.width();
    for (int y = 0; y + 1 < pano.height(); ++y)
        for (int x = 0; x + 1 < w; ++x) {
            const std::size_t p = std::size_t(y) * w + x;
            const std::size_t q[2] = {p + 1, p + std::size_t(w)};
            const int qx[2] = {x + 1, x}, qy[2] = {y, y + 1};
            for (int k = 0; k < 2; ++k) {
                if (!mask[p] || !mask[q[k]] || !pairs(x, y, qx[k], qy[k])) continue;
                for (int c = 0; c < 3; ++c)
                    sum += std::fabs((sampleAt(pano, x, y, c) - sampleAt(pano, qx[k], qy[k], c)) -
                                     (truth[p][std::size_t(c)] - truth[q[k]][std::size_t(c)]));
                n += 3;
            }
        }
    return n ? sum / double(n) : 0.0;
}

// The energy (mean square) of the finest Laplacian band, the image less its
// 5 x 5 binomial blur, over mask (the blur's whole window in it).
template <class Value>
double detailEnergy(int width, int height, const Mask& mask, Value value) {
    static const double kW[5] = {1 / 16.0, 4 / 16.0, 6 / 16.0, 4 / 16.0, 1 / 16.0};
    double sum = 0;
    int64_t n = 0;
    for (int y = 2; y + 2 < height; ++y)
        for (int x = 2; x + 2 < width; ++x) {
            bool inside = true;
            for (int j = -2; j <= 2 && inside; ++j)
                for (int i = -2; i <= 2 && inside; ++i)
                    inside = mask[std::size_t(y + j) * width + x + i] != 0;
            if (!inside) continue;
            for (int c = 0; c < 3; ++c) {
                double blur = 0;
                for (int j = -2; j <= 2; ++j)
                    for (int i = -2; i <= 2; ++i)
                        blur += kW[j + 2] * kW[i + 2] * value(x + i, y + j, c);
                const double d = value(x, y, c) - blur;
                sum += d * d;
            }
            n += 3;
        }
    return n ? sum / double(n) : 0.0;
}

// Grows a mask by r pixels (square).
inline Mask dilate(const Mask& m, int width, int height, int r) {
    Mask across(m.size(), 0), out(m.size(), 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            bool any = false;
            for (int i = std::max(0, x - r); i <= std::min(width - 1, x + r) && !any; ++i)
                any = m[std::size_t(y) * width + i] != 0;
            across[std::size_t(y) * width + x] = any;
        }
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            bool any = false;
            for (int j = std::max(0, y - r); j <= std::min(height - 1, y + r) && !any; ++j)
                any = across[std::size_t(j) * width + x] != 0;
            out[std::size_t(y) * width + x] = any;
        }
    return out;
}

// The seams in a seam picture: its white pixels.
inline Mask seamsOf(const Image& picture) {
    Mask m(std::size_t(picture.width()) * picture.height());
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const unsigned char* p = picture.row(y) + std::size_t(x) * 3;
            m[std::size_t(y) * picture.width() + x] = p[0] == 255 && p[1] == 255 && p[2] == 255;
        }
    return m;
}

}  // namespace kv::test
