// Pyramid levels as planes of floats, and the two steps between levels, with
// the 5-tap kernel (1 4 6 4 1) / 16 in both directions:
//   reduce  out[j] = sum over t = -2 .. 2 of w(t) in[2j + t]
//   expand  out[2j] = (in[j - 1] + 6 in[j] + in[j + 1]) / 8,
//           out[2j + 1] = (in[j] + in[j + 1]) / 2
// A plane holds rows y0 .. y1 - 1 and columns x0 .. x1 - 1 of its level, ch
// floats per pixel (1 or 4); everything outside it is 0. Each output value is
// computed from the same inputs in the same order wherever the planes lie,
// so values agree bit for bit between planes that hold them. Rows run on the
// thread pool. Internal to the blend folder.
#pragma once

#include <cstddef>
#include <vector>

#include "kvfilters/blend/buffer.h"
#include "kvfilters/expected.h"

namespace kv::blend_detail {

// Rows or columns a .. b - 1 of a level.
struct Span {
    int a = 0;
    int b = 0;
    bool empty() const { return b <= a; }
};

inline Span meet(Span s, Span t) {
    return {s.a > t.a ? s.a : t.a, s.b < t.b ? s.b : t.b};
}
inline Span join(Span s, Span t) {
    if (s.empty()) return t;
    if (t.empty()) return s;
    return {s.a < t.a ? s.a : t.a, s.b > t.b ? s.b : t.b};
}
// Entries may lie before 0: a level reaches past the edges of the one below.
inline int half(int v) {
    return v >> 1;
}  // rounded down
// The entries of the level below that reduce reads for s.
inline Span reduceSource(Span s) {
    return {2 * s.a - 2, 2 * s.b + 1};
}
// The entries of the level above that expand reads for s.
inline Span expandSource(Span s) {
    return {half(s.a + 1) - 1, half(s.b + 1) + 1};
}
// The entries of the level above that entries of s can reach.
inline Span grow(Span s) {
    return {half(s.a) - 1, half(s.b + 1) + 1};
}

struct Plane {
    Span cols;
    Span rows;
    int ch = 4;
    Buffer<float> data;

    // Room for the rows and columns, its contents left as they are (the
    // block is kept from use to use); noMemory when it cannot be had.
    Expected<void> shape(Span columns, Span rowSpan, int channels);
    // The same, zero-filled.
    Expected<void> allocate(Span columns, Span rowSpan, int channels);
    void release() {
        data.release();
        cols = rows = Span{};
    }
    bool holds(int y) const { return y >= rows.a && y < rows.b; }
    float* row(int y) { return data.data() + std::size_t(y - rows.a) * width() * ch; }
    const float* row(int y) const { return data.data() + std::size_t(y - rows.a) * width() * ch; }
    std::size_t width() const { return std::size_t(cols.b - cols.a); }
};

// out's rows and columns reduced from in (a level below); out is shaped by
// the caller and overwritten whole. scratch holds the rows between the two
// directions.
Expected<void> reduceInto(const Plane& in, Plane* out, Plane* scratch);

// out's rows and columns expanded from in (a level above).
Expected<void> expandInto(const Plane& in, Plane* out, Plane* scratch);

}  // namespace kv::blend_detail
