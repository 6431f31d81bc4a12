/*
 * Fits a straight line per colour channel between two overlapping images and uses it to bring
 * their colours together. fitPairs smooths both images around each usable pixel, gathers sums over
 * these pairs and solves for gain and offset; colourCorrect turns the fit into one map per image,
 * and applyMaps rewrites the samples in place. The fit reads both images, so it has to be finished
 * before either is changed. The depth checks come before any pixel view is made, since a view
 * checks nothing itself.
 */
#include "kvfilters/assembly/colour_correct.h"

#include <cstddef>
#include <iterator>

#include "kvfilters/assembly/merge_image.h"

namespace kv {
namespace {

using merge_detail::PixelView;
using merge_detail::SampleDepth;

// Sums of squares over tens of millions of 16-bit pixels exceed 64 bits; kept
// exact so that a zero denominator means exactly "all samples equal".
__extension__ typedef __int128 WideSum;

// The smoothing window in tenths: weights of the pixels at (dx, dy) from the
// centre. Its 21 entries of non-zero weight, summing to 54 (5.4 in tenths).
struct WindowTap {
    int32_t dx;
    int32_t dy;
    int32_t weight;
};

// clang-format off
constexpr WindowTap kWindow[] = {
                  {-1, -2, 1}, {0, -2,  2}, {1, -2, 1},
    {-2, -1, 1},  {-1, -1, 2}, {0, -1,  5}, {1, -1, 2}, {2, -1, 1},
    {-2,  0, 2},  {-1,  0, 5}, {0,  0, 10}, {1,  0, 5}, {2,  0, 2},
    {-2,  1, 1},  {-1,  1, 2}, {0,  1,  5}, {1,  1, 2}, {2,  1, 1},
                  {-1,  2, 1}, {0,  2,  2}, {1,  2, 1},
};
// clang-format on
constexpr int32_t kWindowWeight = 54;
constexpr int32_t kWindowReach = 2;

// X is the destination and Y the buffer, both as window sums. A window sum is at most 54 * 65535 =
// 3538890, so 64 bits hold the plain sums of any image that fits in memory, while the products
// need WideSum.
struct ChannelSums {
    int64_t sumX = 0;
    int64_t sumY = 0;
    WideSum sumXX = 0;
    WideSum sumXY = 0;
};

constexpr ColourMap kIdentity = {1.0, 0.0};

// The window's taps as sample offsets from the centre pixel's alpha.
template <typename T>
struct WindowOffsets {
    std::ptrdiff_t offset[std::size(kWindow)];

    // The stride is in bytes but the offsets count samples, hence the division. With 16-bit
    // samples and a stride of 4000, the tap (2, -1) lies at -2000 + 8 = -1992.
    explicit WindowOffsets(std::ptrdiff_t stride) {
        for (std::size_t i = 0; i < std::size(kWindow); ++i)
            offset[i] = kWindow[i].dy * (stride / static_cast<std::ptrdiff_t>(sizeof(T))) +
                        4 * kWindow[i].dx;
    }
};

template <typename T>
bool windowOpaque(const T* centre, const WindowOffsets<T>& taps) {
    for (std::ptrdiff_t offset : taps.offset)
        if (centre[offset] == 0) return false;
    return true;
}

// The window's weighted sums per colour channel, in 54ths of a sample.
template <typename T>
void windowSums(const T* centre, const WindowOffsets<T>& taps, int64_t sums[3]) {
    int64_t r = 0, g = 0, b = 0;
    for (std::size_t i = 0; i < std::size(kWindow); ++i) {
        const T* p = centre + taps.offset[i];
        const int64_t weight = kWindow[i].weight;
        r += weight * p[1];
        g += weight * p[2];
        b += weight * p[3];
    }
    sums[0] = r;
    sums[1] = g;
    sums[2] = b;
}

template <typename T>
void fitPairs(const ImageRecord* destination, const ImageRecord* buffer, ColourMap maps[3]) {
    const PixelView<T> dest(destination);
    const PixelView<T> buf(buffer);
    // One offset table serves both images because pairDepth has already required equal
    // bytesPerLine.
    const WindowOffsets<T> taps(dest.stride);
    ChannelSums channel[3];
    int64_t pairs = 0;
    // The margin keeps every tap inside the image. An image less than 5 pixels wide or high gives
    // no pairs and ends with identity maps.
    for (int32_t y = kWindowReach; y < dest.height - kWindowReach; ++y) {
        for (int32_t x = kWindowReach; x < dest.width - kWindowReach; ++x) {
            const T* d = dest.pixel(x, y);
            const T* b = buf.pixel(x, y);
            if (d[0] == 0 || b[0] == 0) continue;
            if (!windowOpaque(d, taps) || !windowOpaque(b, taps)) continue;
            int64_t xs[3];
            int64_t ys[3];
            windowSums(d, taps, xs);
            windowSums(b, taps, ys);
            for (int c = 0; c < 3; ++c) {
                channel[c].sumX += xs[c];
                channel[c].sumY += ys[c];
                channel[c].sumXX += static_cast<WideSum>(xs[c]) * xs[c];
                channel[c].sumXY += static_cast<WideSum>(xs[c]) * ys[c];
            }
            ++pairs;
        }
    }
    for (int c = 0; c < 3; ++c) {
        maps[c] = kIdentity;
        const ChannelSums& s = channel[c];
        const WideSum n = pairs;
        // Smoothed pairs (1, 12) and (2, 14) have X sums 54 and 108 and Y sums 648 and 756. The
        // denominator is 2 * 14580 - 162 * 162 = 2916 and the numerator 2 * 116640 - 162 * 1404 =
        // 5832, so a = 2 and b = (1404 - 324) / 108 = 10.
        const WideSum denominator = n * s.sumXX - static_cast<WideSum>(s.sumX) * s.sumX;
        if (pairs == 0 || denominator == 0) continue;
        const WideSum numerator = n * s.sumXY - static_cast<WideSum>(s.sumX) * s.sumY;
        const long double a =
            static_cast<long double>(numerator) / static_cast<long double>(denominator);
        // b = (sum y - a sum x) / n, equal to the closed form of the fit; the
        // window sums are 54 times the smoothed samples.
        const long double b = (static_cast<long double>(s.sumY) - a * s.sumX) /
                              (static_cast<long double>(kWindowWeight) * pairs);
        maps[c] = {static_cast<double>(a), static_cast<double>(b)};
    }
}

template <typename T>
void applyMaps(const ImageRecord* image, const ColourMap maps[3]) {
    const PixelView<T> view(image);
    for (int32_t y = 0; y < view.height; ++y) {
        T* p = view.row(y);
        for (int32_t x = 0; x < view.width; ++x, p += 4) {
            if (p[0] == 0) continue;
            for (int c = 0; c < 3; ++c)
                p[c + 1] = merge_detail::toSample<T>(maps[c].a * p[c + 1] + maps[c].b);
        }
    }
}

// Solves w = a * v + b for v: the map (2, 10) gives (0.5, -5), which takes 110 back to 50.
ColourMap inverseOf(const ColourMap& map) {
    if (map.a == 0.0) return kIdentity;
    return {1.0 / map.a, -map.b / map.a};
}

}  // namespace

void fitColourMap(const ImageRecord* destination, const ImageRecord* buffer, ColourMap maps[3]) {
    switch (merge_detail::pairDepth(destination, buffer)) {
        case SampleDepth::k8:
            return fitPairs<uint8_t>(destination, buffer, maps);
        case SampleDepth::k16:
            return fitPairs<uint16_t>(destination, buffer, maps);
        case SampleDepth::kNone:
            break;
    }
    maps[0] = maps[1] = maps[2] = kIdentity;
}

void applyColourMap(ImageRecord* image, const ColourMap maps[3]) {
    switch (merge_detail::imageDepth(image)) {
        case SampleDepth::k8:
            return applyMaps<uint8_t>(image, maps);
        case SampleDepth::k16:
            return applyMaps<uint16_t>(image, maps);
        case SampleDepth::kNone:
            return;
    }
}

void colourCorrect(ImageRecord* destination, ImageRecord* buffer, int32_t which) {
    which &= 3;
    if (which == 0 || merge_detail::pairDepth(destination, buffer) == SampleDepth::kNone) return;
    ColourMap fit[3];
    fitColourMap(destination, buffer, fit);
    ColourMap toDestination[3];
    ColourMap toBuffer[3];
    for (int c = 0; c < 3; ++c) {
        // For a fit of (1.2, 10), a destination sample 100 pairs with a buffer sample 130.
        // Halfway, the destination map is (1.1, 5) and gives 115, and its inverse takes 130 to
        // about 113.6, so the two nearly meet.
        toDestination[c] = which == 3 ? ColourMap{(fit[c].a + 1.0) / 2.0, fit[c].b / 2.0} : fit[c];
        toBuffer[c] = inverseOf(toDestination[c]);
    }
    if (which != 2) applyColourMap(destination, toDestination);
    if (which != 1) applyColourMap(buffer, toBuffer);
}

}  // namespace kv
