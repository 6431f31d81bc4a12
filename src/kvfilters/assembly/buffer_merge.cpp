#include "kvfilters/assembly/buffer_merge.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "kvfilters/assembly/merge_image.h"
#include "kvfilters/core/services.h"

namespace kv {
namespace {

using merge_detail::kFullScale;
using merge_detail::PixelView;
using merge_detail::SampleDepth;
using merge_detail::toSample;

constexpr int32_t kLabelBase = 255;  // distance = kLabelBase - label
constexpr int32_t kUnreached = 1;
constexpr int32_t kEdge = 254;
constexpr int32_t kSpreadPasses = 253;

// Inclusive bounds; empty while x0 > x1.
struct Box {
    int32_t x0 = INT32_MAX;
    int32_t x1 = INT32_MIN;
    int32_t y0 = INT32_MAX;
    int32_t y1 = INT32_MIN;

    bool empty() const { return x0 > x1 || y0 > y1; }
    void add(int32_t x, int32_t y) {
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
    }
    Box within(const Box& outer) const {
        Box b;
        b.x0 = std::max(x0, outer.x0);
        b.x1 = std::min(x1, outer.x1);
        b.y0 = std::max(y0, outer.y0);
        b.y1 = std::min(y1, outer.y1);
        return b;
    }
};

double randomFactor() {
    // The generator's range differs between platforms; brought to 0 ... 32767.
    const int r = std::rand() / (RAND_MAX / 32768 + 1);
    return 1.0 - 0.1 * r / 32767.0;
}

// Rows are grouped into this many bands to bound where a pass must look.
constexpr int32_t kBands = 256;

// One label channel: its own alpha plane and the other image's, which says
// where the label may spread. A pass visits only boxes that hold every pixel
// with its source label: the labels made by the previous pass (the edge labels
// 254 before the first), bounded per band of rows, and labels in 2 ... 253
// that partly transparent pixels carried before spreading. The boxes may be
// larger than needed, never smaller.
template <typename T>
struct LabelPlane {
    PixelView<T> own;
    PixelView<T> other;
    int32_t bandRows;
    Box preset[kEdge];
    Box frontier[kBands];
    Box reached[kBands];

    LabelPlane(const ImageRecord* ownImage, const ImageRecord* otherImage)
        : own(ownImage), other(otherImage), bandRows((own.height + kBands - 1) / kBands) {}

    int32_t band(int32_t y) const { return y / bandRows; }

    void note(T label, int32_t x, int32_t y) {
        if (label == kEdge)
            frontier[band(y)].add(x, y);
        else if (label >= 2 && label < kEdge)
            preset[label].add(x, y);
    }
};

// Every pixel inside the box holding label k + 1 gives each 4-neighbour inside
// the box that the other image covers and whose label lies in 1 ... k - 1 the
// label k. Labels k + 1 are neither made nor changed by the pass, and
// non-zero labels stay non-zero, so the order of the visits and of the two
// planes does not matter, and a pixel visited twice changes nothing more.
template <typename T>
void spreadPass(LabelPlane<T>& plane, const Box& box, int32_t k) {
    const T source = static_cast<T>(k + 1);
    const T label = static_cast<T>(k);
    auto reach = [&](int32_t x, int32_t y) {
        T& l = plane.own.pixel(x, y)[0];
        if (l >= kUnreached && l < label && plane.other.pixel(x, y)[0] != 0) {
            l = label;
            plane.reached[plane.band(y)].add(x, y);
        }
    };
    auto visit = [&](const Box& sources) {
        const Box from = sources.within(box);
        if (from.empty()) return;
        for (int32_t y = from.y0; y <= from.y1; ++y) {
            const T* p = plane.own.pixel(from.x0, y);
            for (int32_t x = from.x0; x <= from.x1; ++x, p += 4) {
                if (*p != source) continue;
                if (x > box.x0) reach(x - 1, y);
                if (x < box.x1) reach(x + 1, y);
                if (y > box.y0) reach(x, y - 1);
                if (y < box.y1) reach(x, y + 1);
            }
        }
    };
    if (k >= 2) {
        if (k + 1 < kEdge) visit(plane.preset[k + 1]);
        for (const Box& sources : plane.frontier) visit(sources);
    }
    for (int32_t b = 0; b < kBands; ++b) {
        plane.frontier[b] = plane.reached[b];
        plane.reached[b] = Box();
    }
}

// Marks the overlap and its edges in one sweep over the whole image. A pixel's
// labels change only while it is visited: whether a neighbour is covered by one
// image alone does not change during the sweep, so each overlap pixel can look
// for such neighbours itself.
template <typename T, bool kBlend>
Box markOverlap(LabelPlane<T>& bufferPlane, LabelPlane<T>& destPlane) {
    const PixelView<T>& buf = bufferPlane.own;
    const PixelView<T>& dest = destPlane.own;
    const int32_t w = buf.width;
    const int32_t h = buf.height;
    auto bufferOnly = [&](int32_t x, int32_t y) {
        return buf.pixel(x, y)[0] != 0 && dest.pixel(x, y)[0] == 0;
    };
    auto destOnly = [&](int32_t x, int32_t y) {
        return buf.pixel(x, y)[0] == 0 && dest.pixel(x, y)[0] != 0;
    };
    auto besideOnly = [&](auto only, int32_t x, int32_t y) {
        return (x > 0 && only(x - 1, y)) || (x + 1 < w && only(x + 1, y)) ||
               (y > 0 && only(x, y - 1)) || (y + 1 < h && only(x, y + 1));
    };
    constexpr T kFull = static_cast<T>(kFullScale<T>);
    Box overlap;
    for (int32_t y = 0; y < h; ++y) {
        T* b = buf.row(y);
        T* d = dest.row(y);
        for (int32_t x = 0; x < w; ++x, b += 4, d += 4) {
            if (b[0] == kFull && d[0] == kFull) {
                b[0] = kUnreached;
                if (kBlend) d[0] = kUnreached;
                overlap.add(x, y);
            }
            if (b[0] == kUnreached && d[0] != 0 && besideOnly(bufferOnly, x, y)) b[0] = kEdge;
            if (kBlend && d[0] == kUnreached && b[0] != 0 && besideOnly(destOnly, x, y))
                d[0] = kEdge;
            bufferPlane.note(b[0], x, y);
            if (kBlend) destPlane.note(d[0], x, y);
        }
    }
    return overlap;
}

template <typename T, bool kBlend>
void labelImages(const ImageRecord* buffer, const ImageRecord* destination, int32_t progress,
                 int32_t passes) {
    LabelPlane<T> bufferPlane(buffer, destination);
    LabelPlane<T> destPlane(destination, buffer);
    if (progress) progressWindow(0, "Merging Images");
    const Box overlap = markOverlap<T, kBlend>(bufferPlane, destPlane);
    for (int32_t pass = 1; pass <= passes; ++pass) {
        if (progress && pass % 5 == 0) {
            char percent[16];
            std::snprintf(percent, sizeof percent, "%d", (200 + 100 * (pass - 1)) / 255);
            if (!progressWindow(1, percent)) return;
        }
        const int32_t k = kSpreadPasses + 1 - pass;
        spreadPass(bufferPlane, overlap, k);
        if (kBlend) spreadPass(destPlane, overlap, k);
    }
    if (progress) progressWindow(2, "");
}

int32_t pasteSpreadPasses(int32_t feather) {
    return std::clamp(feather, 0, kSpreadPasses);
}

// The buffer's colour where d <= 0: a full-scale buffer label beside a partly
// transparent destination pixel, where d / feather would be meaningless.
double pasteWeight(int32_t d, int32_t feather) {
    if (d <= 0) return 0.0;
    return static_cast<double>(d) / feather * randomFactor();
}

template <typename T, bool kBlend>
void mergePixels(const ImageRecord* destination, const ImageRecord* buffer, int32_t feather) {
    const PixelView<T> dest(destination);
    const PixelView<T> buf(buffer);
    const int64_t f = feather;
    constexpr T kFull = static_cast<T>(kFullScale<T>);
    for (int32_t y = 0; y < dest.height; ++y) {
        T* d = dest.row(y);
        const T* b = buf.row(y);
        for (int32_t x = 0; x < dest.width; ++x, d += 4, b += 4) {
            const int32_t labelB = b[0];
            const int32_t labelD = d[0];
            if (labelB == 0) {
                // the destination as it is
            } else if (labelD == 0) {
                d[1] = b[1];
                d[2] = b[2];
                d[3] = b[3];
                d[0] = kFull;
                continue;
            } else if (kBlend) {
                if (labelB != kUnreached) {
                    const int32_t dB = kLabelBase - labelB;
                    const int32_t dD = kLabelBase - labelD;
                    if (dB > dD + f) {
                    } else if (dD > dB + f) {
                        d[1] = b[1];
                        d[2] = b[2];
                        d[3] = b[3];
                    } else {
                        const double w = blendWeight(dB, dD, feather);
                        for (int c = 1; c <= 3; ++c)
                            d[c] = toSample<T>(b[c] * w + d[c] * (1.0 - w));
                    }
                }
            } else {
                const int32_t dist = kLabelBase - labelB;
                if (dist <= f) {
                    const double w = pasteWeight(dist, feather);
                    for (int c = 1; c <= 3; ++c) d[c] = toSample<T>(b[c] * (1.0 - w) + d[c] * w);
                }
            }
            if (labelD != 0) d[0] = kFull;
        }
    }
}

template <typename T>
void mergeImages(const ImageRecord* destination, const ImageRecord* buffer, int32_t feather,
                 int32_t progress, int32_t blendMode) {
    if (blendMode == kMergeBlend) {
        labelImages<T, true>(buffer, destination, progress, kSpreadPasses);
        mergePixels<T, true>(destination, buffer, feather);
    } else {
        labelImages<T, false>(buffer, destination, progress, pasteSpreadPasses(feather));
        mergePixels<T, false>(destination, buffer, feather);
    }
}

}  // namespace

double blendWeight(int32_t dB, int32_t dD, int32_t feather) {
    if (feather <= 0) return dB == dD ? 0.5 : (dD > dB ? 1.0 : 0.0);
    return (0.5 + static_cast<double>(dD - dB) / (2.0 * feather)) * randomFactor();
}

void labelForBlend(ImageRecord* buffer, ImageRecord* destination, int32_t progress) {
    switch (merge_detail::pairDepth(destination, buffer)) {
        case SampleDepth::k8:
            return labelImages<uint8_t, true>(buffer, destination, progress, kSpreadPasses);
        case SampleDepth::k16:
            return labelImages<uint16_t, true>(buffer, destination, progress, kSpreadPasses);
        case SampleDepth::kNone:
            return;
    }
}

void labelForPaste(ImageRecord* destination, ImageRecord* buffer, int32_t progress,
                   int32_t feather) {
    const int32_t passes = pasteSpreadPasses(feather);
    switch (merge_detail::pairDepth(destination, buffer)) {
        case SampleDepth::k8:
            return labelImages<uint8_t, false>(buffer, destination, progress, passes);
        case SampleDepth::k16:
            return labelImages<uint16_t, false>(buffer, destination, progress, passes);
        case SampleDepth::kNone:
            return;
    }
}

int32_t mergeBuffer(ImageRecord* destination, ImageRecord* buffer, int32_t feather,
                    int32_t progress, int32_t blendMode) {
    const SampleDepth depth = merge_detail::pairDepth(destination, buffer);
    if (depth == SampleDepth::kNone) return -1;
    if (blendMode != kMergeBlend && blendMode != kMergePaste) {
        errorBox("Error in function merge");
        return -1;
    }
    if (depth == SampleDepth::k8)
        mergeImages<uint8_t>(destination, buffer, feather, progress, blendMode);
    else
        mergeImages<uint16_t>(destination, buffer, feather, progress, blendMode);
    return 0;
}

}  // namespace kv
