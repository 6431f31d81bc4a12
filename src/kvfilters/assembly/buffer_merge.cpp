#include "kvfilters/assembly/buffer_merge.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kvfilters/assembly/merge_image.h"
#include "kvfilters/core/rand_sequence.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/threads.h"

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

// The generator's range differs between platforms; brought to 0 ... 32767.
uint16_t toDraw(int32_t value) {
    return static_cast<uint16_t>(value / (RAND_MAX / 32768 + 1));
}

uint16_t randomDraw() {
    return toDraw(std::rand());
}

// Merges of fewer factors draw them on this thread.
constexpr uint64_t kFollowedDraws = uint64_t{1} << 14;

double randomFactor(uint16_t r) {
    return 1.0 - 0.1 * r / 32767.0;
}

// Feather above 0.
double blendWeightWith(int32_t dB, int32_t dD, int32_t feather, double factor) {
    return (0.5 + static_cast<double>(dD - dB) / (2.0 * feather)) * factor;
}

// Rows a thread takes at a time: at least `least`, and about 2 MB of pixels,
// so that the pages a thread faults in have page tables of their own.
template <typename T>
int32_t chunkRows(int32_t width, int32_t least) {
    const int64_t rowBytes = std::max<int64_t>(int64_t(width) * 4 * int64_t(sizeof(T)), 1);
    return int32_t(std::clamp<int64_t>((int64_t{2} << 20) / rowBytes, least, 256));
}

// Columns of one row; empty while x0 > x1.
struct Span {
    int32_t x0 = INT32_MAX;
    int32_t x1 = INT32_MIN;

    bool empty() const { return x0 > x1; }
    void add(int32_t x) {
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
    }
};

// Where one pass's labels lie: a span per row, and the rows that have one.
struct Front {
    std::vector<Span> spans;
    Box rows;  // rows y0 .. y1 (x unused)

    explicit Front(int32_t height) : spans(static_cast<std::size_t>(std::max(height, 0))) {}
    void add(int32_t x, int32_t y) {
        spans[static_cast<std::size_t>(y)].add(x);
        rows.y0 = std::min(rows.y0, y);
        rows.y1 = std::max(rows.y1, y);
    }
    void clear() {
        for (int32_t y = rows.y0; y <= rows.y1; ++y) spans[static_cast<std::size_t>(y)] = Span();
        rows = Box();
    }
};

// One label channel: its own alpha plane and the other image's, which says
// where the label may spread. A pass visits only spans that hold every pixel
// with its source label: the labels made by the previous pass (the edge labels
// 254 before the first), row by row, and labels in 2 ... 253 that partly
// transparent pixels carried before spreading, in a box per label. The spans
// and boxes may be larger than needed, never smaller.
template <typename T>
struct LabelPlane {
    PixelView<T> own;
    PixelView<T> other;
    Box preset[kEdge];
    Front frontier;
    Front reached;

    LabelPlane(const ImageRecord* ownImage, const ImageRecord* otherImage)
        : own(ownImage), other(otherImage), frontier(own.height), reached(own.height) {}
};

// Where the labels of one plane lie after the marking sweep, as one thread
// saw them: boxes of the preset labels, so that the threads' notes add up in
// any order. Edge labels go straight into the plane's frontier span of their
// row, which only the row's thread writes.
struct PlaneNotes {
    Box preset[kEdge];
    Box frontierRows;  // rows y0 .. y1 with edge labels

    template <typename T>
    void note(LabelPlane<T>& plane, T label, int32_t x, int32_t y) {
        if (label == kEdge) {
            plane.frontier.spans[static_cast<std::size_t>(y)].add(x);
            frontierRows.add(x, y);
        } else if (label >= 2 && label < kEdge) {
            preset[label].add(x, y);
        }
    }
};

void addBox(Box* into, const Box& box) {
    if (box.empty()) return;
    into->add(box.x0, box.y0);
    into->add(box.x1, box.y1);
}

// The alpha samples are read by the neighbouring rows' threads while the
// marking sweep writes them; whether a sample is 0 never changes.
template <typename T>
T alphaOf(const T* pixel) {
    return std::atomic_ref<const T>(*pixel).load(std::memory_order_relaxed);
}

template <typename T>
void setAlpha(T* pixel, T value) {
    std::atomic_ref<T>(*pixel).store(value, std::memory_order_relaxed);
}

// Every pixel inside the box holding label k + 1 gives each 4-neighbour inside
// the box that the other image covers and whose label lies in 1 ... k - 1 the
// label k. Labels k + 1 are neither made nor changed by the pass, and
// non-zero labels stay non-zero, so the order of the visits and of the two
// planes does not matter, and a pixel visited twice changes nothing more.
// The labels made go into `reached`.
template <typename T>
void spreadRow(LabelPlane<T>& plane, const Box& box, int32_t k, int32_t y, Front& reached) {
    const T source = static_cast<T>(k + 1);
    const T label = static_cast<T>(k);
    auto reach = [&](int32_t x, int32_t at) {
        T* l = plane.own.pixel(x, at);
        if (*l >= kUnreached && *l < label && plane.other.pixel(x, at)[0] != 0) {
            *l = label;
            reached.add(x, at);
        }
    };
    auto visit = [&](int32_t x0, int32_t x1) {
        x0 = std::max(x0, box.x0);
        x1 = std::min(x1, box.x1);
        if (x0 > x1) return;
        const T* p = plane.own.pixel(x0, y);
        for (int32_t x = x0; x <= x1; ++x, p += 4) {
            if (*p != source) continue;
            if (x > box.x0) reach(x - 1, y);
            if (x < box.x1) reach(x + 1, y);
            if (y > box.y0) reach(x, y - 1);
            if (y < box.y1) reach(x, y + 1);
        }
    };
    if (k + 1 < kEdge) {
        const Box& preset = plane.preset[k + 1];
        if (y >= preset.y0 && y <= preset.y1) visit(preset.x0, preset.x1);
    }
    const Span& span = plane.frontier.spans[static_cast<std::size_t>(y)];
    if (!span.empty()) visit(span.x0, span.x1);
}

// Rows a pass of a plane must visit: those of its frontier and of the box of
// its preset labels k + 1, within the box.
template <typename T>
Box passRows(const LabelPlane<T>& plane, const Box& box, int32_t k) {
    Box rows = plane.frontier.rows;
    if (k + 1 < kEdge && !plane.preset[k + 1].empty()) {
        rows.y0 = std::min(rows.y0, plane.preset[k + 1].y0);
        rows.y1 = std::max(rows.y1, plane.preset[k + 1].y1);
    }
    rows.y0 = std::max(rows.y0, box.y0);
    rows.y1 = std::min(rows.y1, box.y1);
    return rows;
}

// Pass k of a plane, after which its frontier holds the labels k it made.
template <typename T>
void spreadPass(LabelPlane<T>& plane, const Box& box, int32_t k) {
    if (k >= 2) {
        const Box rows = passRows(plane, box, k);
        for (int32_t y = rows.y0; y <= rows.y1; ++y) spreadRow(plane, box, k, y, plane.reached);
    }
    plane.frontier.clear();
    std::swap(plane.frontier, plane.reached);
}

// Runs of kRun 8-bit pixels that the sweeps pass over a run at a time, where a
// pixel at a time would find nothing to do: in the marking sweep, runs whose
// alphas are 0 or full in both images and full in at most one (no overlap, no
// label to note); in the merge, runs where at each pixel one image has alpha
// 0 (no blending, nothing drawn).
constexpr int32_t kRun = 16;

#if defined(__SSE2__)
struct RunAlphas {
    __m128i zeroB[4], zeroD[4], fullB[4], fullD[4];

    RunAlphas(const uint8_t* b, const uint8_t* d) {
        const __m128i alpha = _mm_set1_epi32(0xFF);
        for (int q = 0; q < 4; ++q) {
            const __m128i ab =
                _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * q)), alpha);
            const __m128i ad =
                _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 16 * q)), alpha);
            zeroB[q] = _mm_cmpeq_epi32(ab, _mm_setzero_si128());
            zeroD[q] = _mm_cmpeq_epi32(ad, _mm_setzero_si128());
            fullB[q] = _mm_cmpeq_epi32(ab, alpha);
            fullD[q] = _mm_cmpeq_epi32(ad, alpha);
        }
    }
};

bool allOf(const __m128i* masks) {
    const __m128i all =
        _mm_and_si128(_mm_and_si128(masks[0], masks[1]), _mm_and_si128(masks[2], masks[3]));
    return _mm_movemask_epi8(all) == 0xFFFF;
}

bool plainRun(const uint8_t* b, const uint8_t* d) {
    const RunAlphas a(b, d);
    __m128i plain[4];
    for (int q = 0; q < 4; ++q)
        plain[q] = _mm_andnot_si128(_mm_and_si128(a.fullB[q], a.fullD[q]),
                                    _mm_and_si128(_mm_or_si128(a.zeroB[q], a.fullB[q]),
                                                  _mm_or_si128(a.zeroD[q], a.fullD[q])));
    return allOf(plain);
}

bool oneSided(const RunAlphas& a) {
    __m128i one[4];
    for (int q = 0; q < 4; ++q) one[q] = _mm_or_si128(a.zeroB[q], a.zeroD[q]);
    return allOf(one);
}

// Whether the run is one-sided; with kApply it is then merged: where the
// buffer has a pixel its colour, opaque; where the destination has it its
// own, opaque. Nothing changes when it is not.
template <bool kApply>
bool mergeOneSidedRun(uint8_t* d, const uint8_t* b) {
    const RunAlphas a(b, d);
    if (!oneSided(a)) return false;
    if (!kApply) return true;
    const __m128i alpha = _mm_set1_epi32(0xFF);
    for (int q = 0; q < 4; ++q) {
        // Pixels that neither image has, or that are opaque in the
        // destination alone, stay as they are: a quarter of such pixels is
        // not written, so that pages nothing was written to stay unwritten.
        const __m128i same = _mm_and_si128(a.zeroB[q], _mm_or_si128(a.zeroD[q], a.fullD[q]));
        if (_mm_movemask_epi8(same) == 0xFFFF) continue;
        __m128i* at = reinterpret_cast<__m128i*>(d + 16 * q);
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * q));
        const __m128i vd = _mm_loadu_si128(at);
        const __m128i fromB = _mm_andnot_si128(a.zeroB[q], _mm_or_si128(vb, alpha));
        const __m128i fromD =
            _mm_and_si128(a.zeroB[q], _mm_or_si128(vd, _mm_andnot_si128(a.zeroD[q], alpha)));
        _mm_storeu_si128(at, _mm_or_si128(fromB, fromD));
    }
    return true;
}
#else
bool plainRun(const uint8_t*, const uint8_t*) {
    return false;
}
template <bool kApply>
bool mergeOneSidedRun(uint8_t*, const uint8_t*) {
    return false;
}
#endif

// Marks the overlap and its edges in one sweep over the whole image, rows on
// the pool. A pixel's labels change only while its own row is swept: whether
// a neighbour is covered by one image alone does not change during the
// sweep, so each overlap pixel can look for such neighbours itself, and the
// rows can be swept in any order.
template <typename T, bool kBlend>
Box markOverlap(LabelPlane<T>& bufferPlane, LabelPlane<T>& destPlane) {
    const PixelView<T>& buf = bufferPlane.own;
    const PixelView<T>& dest = destPlane.own;
    const int32_t w = buf.width;
    const int32_t h = buf.height;
    auto bufferOnly = [&](int32_t x, int32_t y) {
        return alphaOf(buf.pixel(x, y)) != 0 && alphaOf(dest.pixel(x, y)) == 0;
    };
    auto destOnly = [&](int32_t x, int32_t y) {
        return alphaOf(buf.pixel(x, y)) == 0 && alphaOf(dest.pixel(x, y)) != 0;
    };
    auto besideOnly = [&](auto only, int32_t x, int32_t y) {
        return (x > 0 && only(x - 1, y)) || (x + 1 < w && only(x + 1, y)) ||
               (y > 0 && only(x, y - 1)) || (y + 1 < h && only(x, y + 1));
    };
    constexpr T kFull = static_cast<T>(kFullScale<T>);
    struct Notes {
        Box overlap;
        PlaneNotes buffer, destination;
    };
    const int32_t kChunk = chunkRows<T>(buf.width, 16);
    std::vector<Notes> notes(static_cast<std::size_t>(rowSlots(h, kChunk)));
    RowJob job;
    job.first = 0;
    job.last = h;
    job.chunk = kChunk;
    job.slots = static_cast<int32_t>(notes.size());
    job.row = [&](int32_t y, int32_t slot) {
        Notes& n = notes[static_cast<std::size_t>(slot)];
        T* b = buf.row(y);
        T* d = dest.row(y);
        for (int32_t x = 0; x < w; ++x, b += 4, d += 4) {
            if constexpr (sizeof(T) == 1) {
                // From every kRun-th column on.
                while (x % kRun == 0 && x + kRun <= w && plainRun(b, d)) {
                    x += kRun;
                    b += 4 * kRun;
                    d += 4 * kRun;
                }
                if (x == w) break;
            }
            T labelB = b[0], labelD = d[0];
            if (labelB == kFull && labelD == kFull) {
                labelB = kUnreached;
                setAlpha(b, labelB);
                if (kBlend) {
                    labelD = kUnreached;
                    setAlpha(d, labelD);
                }
                n.overlap.add(x, y);
            }
            if (labelB == kUnreached && labelD != 0 && besideOnly(bufferOnly, x, y)) {
                labelB = kEdge;
                setAlpha(b, labelB);
            }
            if (kBlend && labelD == kUnreached && labelB != 0 && besideOnly(destOnly, x, y)) {
                labelD = kEdge;
                setAlpha(d, labelD);
            }
            n.buffer.note(bufferPlane, labelB, x, y);
            if (kBlend) n.destination.note(destPlane, labelD, x, y);
        }
        return true;
    };
    runRows(job);
    Box overlap;
    for (const Notes& n : notes) {
        addBox(&overlap, n.overlap);
        for (int32_t k = 0; k < kEdge; ++k) {
            addBox(&bufferPlane.preset[k], n.buffer.preset[k]);
            addBox(&destPlane.preset[k], n.destination.preset[k]);
        }
        addBox(&bufferPlane.frontier.rows, n.buffer.frontierRows);
        addBox(&destPlane.frontier.rows, n.destination.frontierRows);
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

// One row of the merge. Counting (kApply false) gives the number of random
// factors the row draws and changes nothing; applying takes them from
// `draws`, in the order one thread draws them. The buffer's colour where a
// paste distance d <= 0: a full-scale buffer label beside a partly
// transparent destination pixel, where d / feather would be meaningless (and
// nothing is drawn).
template <typename T, bool kBlend, bool kApply>
int32_t mergeRow(const PixelView<T>& dest, const PixelView<T>& buf, int32_t feather, int32_t y,
                 const uint16_t* draws) {
    T* d = dest.row(y);
    const T* b = buf.row(y);
    const int64_t f = feather;
    constexpr T kFull = static_cast<T>(kFullScale<T>);
    int32_t drawn = 0;
    for (int32_t x = 0; x < dest.width; ++x, d += 4, b += 4) {
        if constexpr (sizeof(T) == 1) {
            // One-sided runs draw nothing.
            while (x % kRun == 0 && x + kRun <= dest.width && mergeOneSidedRun<kApply>(d, b)) {
                x += kRun;
                b += 4 * kRun;
                d += 4 * kRun;
            }
            if (x == dest.width) break;
        }
        const int32_t labelB = b[0];
        const int32_t labelD = d[0];
        if (labelB == 0) {
            // the destination as it is
        } else if (labelD == 0) {
            if (!kApply) continue;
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
                    if (kApply) {
                        d[1] = b[1];
                        d[2] = b[2];
                        d[3] = b[3];
                    }
                } else if (feather <= 0) {
                    if (kApply) {
                        const double w = blendWeight(dB, dD, feather);
                        for (int c = 1; c <= 3; ++c)
                            d[c] = toSample<T>(b[c] * w + d[c] * (1.0 - w));
                    }
                } else {
                    const uint16_t r = kApply ? draws[drawn] : 0;
                    ++drawn;
                    if (kApply) {
                        const double w = blendWeightWith(dB, dD, feather, randomFactor(r));
                        for (int c = 1; c <= 3; ++c)
                            d[c] = toSample<T>(b[c] * w + d[c] * (1.0 - w));
                    }
                }
            }
        } else {
            const int32_t dist = kLabelBase - labelB;
            if (dist <= f) {
                double w = 0.0;
                if (dist > 0) {
                    const uint16_t r = kApply ? draws[drawn] : 0;
                    ++drawn;
                    w = static_cast<double>(dist) / feather * randomFactor(r);
                }
                if (kApply)
                    for (int c = 1; c <= 3; ++c) d[c] = toSample<T>(b[c] * (1.0 - w) + d[c] * w);
            }
        }
        if (kApply && labelD != 0) d[0] = kFull;
    }
    return drawn;
}

// Random factors drawn per band of rows at most; a band has at least one row.
constexpr int64_t kBandDraws = int64_t{1} << 20;

// The merge, rows on the pool: each row's factors are counted, then drawn in
// the order one thread draws them.
template <typename T, bool kBlend>
void mergePixels(const ImageRecord* destination, const ImageRecord* buffer, int32_t feather) {
    const PixelView<T> dest(destination);
    const PixelView<T> buf(buffer);
    const int32_t h = dest.height;
    const int32_t kChunk = chunkRows<T>(dest.width, 8);
    std::vector<int32_t> counts(static_cast<std::size_t>(h));
    RowJob count;
    count.first = 0;
    count.last = h;
    count.chunk = kChunk;
    count.slots = rowSlots(h, kChunk);
    count.row = [&](int32_t y, int32_t) {
        counts[static_cast<std::size_t>(y)] =
            mergeRow<T, kBlend, false>(dest, buf, feather, y, nullptr);
        return true;
    };
    runRows(count);

    // Where the C library's generator can be followed, each row draws its
    // own factors from its place in the sequence.
    std::vector<uint64_t> offsets(static_cast<std::size_t>(h) + 1, 0);
    for (int32_t y = 0; y < h; ++y)
        offsets[static_cast<std::size_t>(y) + 1] =
            offsets[static_cast<std::size_t>(y)] + uint64_t(counts[static_cast<std::size_t>(y)]);
    RandSequence sequence;
    std::vector<int32_t> drawn;
    if (offsets.back() >= kFollowedDraws && sequence.follow(RandSequence::leastCheck(), &drawn)) {
        std::vector<RandSequence::Cursor> cursors(static_cast<std::size_t>(rowSlots(h, kChunk)));
        std::vector<std::vector<uint16_t>> factors(cursors.size());
        // Rows ask for no memory.
        const std::size_t longest =
            static_cast<std::size_t>(*std::max_element(counts.begin(), counts.end()));
        for (std::size_t i = 0; i < cursors.size(); ++i) {
            RandSequence::reserve(cursors[i], longest);
            factors[i].reserve(longest);
        }
        RowJob merge;
        merge.first = 0;
        merge.last = h;
        merge.chunk = kChunk;
        merge.slots = static_cast<int32_t>(cursors.size());
        merge.row = [&](int32_t y, int32_t slot) {
            const uint64_t first = offsets[static_cast<std::size_t>(y)];
            const std::size_t n = static_cast<std::size_t>(counts[static_cast<std::size_t>(y)]);
            RandSequence::Cursor& cursor = cursors[static_cast<std::size_t>(slot)];
            std::vector<uint16_t>& row = factors[static_cast<std::size_t>(slot)];
            row.resize(n);
            if (n > 0) {
                if (cursor.position != first) sequence.seek(cursor, first);
                const int32_t* values = sequence.next(cursor, n);
                for (std::size_t i = 0; i < n; ++i) row[i] = toDraw(values[i]);
            }
            mergeRow<T, kBlend, true>(dest, buf, feather, y, row.data());
            return true;
        };
        runRows(merge);
        sequence.finish(offsets.back());
        return;
    }

    // Otherwise drawn on this thread in row order band by band (the values
    // already drawn first), then the band's rows merged.
    std::size_t used = 0;
    std::vector<uint16_t> draws;
    std::vector<std::size_t> rowStart;
    for (int32_t y0 = 0; y0 < h;) {
        int32_t y1 = y0;
        int64_t total = 0;
        while (y1 < h && (y1 == y0 || total + counts[static_cast<std::size_t>(y1)] <= kBandDraws))
            total += counts[static_cast<std::size_t>(y1++)];
        draws.resize(static_cast<std::size_t>(total));
        rowStart.resize(static_cast<std::size_t>(y1 - y0));
        std::size_t at = 0;
        for (int32_t y = y0; y < y1; ++y) {
            rowStart[static_cast<std::size_t>(y - y0)] = at;
            for (int32_t i = 0; i < counts[static_cast<std::size_t>(y)]; ++i)
                draws[at++] = used < drawn.size() ? toDraw(drawn[used++]) : randomDraw();
        }
        RowJob merge;
        merge.first = y0;
        merge.last = y1;
        merge.chunk = kChunk;
        merge.slots = rowSlots(y1 - y0, kChunk);
        merge.row = [&](int32_t y, int32_t) {
            mergeRow<T, kBlend, true>(dest, buf, feather, y,
                                      draws.data() + rowStart[static_cast<std::size_t>(y - y0)]);
            return true;
        };
        runRows(merge);
        y0 = y1;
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
    return blendWeightWith(dB, dD, feather, randomFactor(randomDraw()));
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
