#include "kvfilters/blend/pyramid.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "kvfilters/blend/parallel.h"

namespace kv::blend_detail {

namespace {

constexpr int kRowChunk = 4;

// One row reduced across: out[j - ox] for j in [o.a, o.b) from in over [i.a, i.b).
template <int CH>
void reduceAcross(const float* in, Span i, float* out, Span o) {
    for (int j = o.a; j < o.b; ++j) {
        float* d = out + std::size_t(j - o.a) * CH;
        const int c = 2 * j;
        if (c - 2 >= i.a && c + 2 < i.b) {
            const float* s = in + std::size_t(c - 2 - i.a) * CH;
            for (int k = 0; k < CH; ++k)
                d[k] = (s[k] + s[4 * CH + k] + 4.0f * (s[CH + k] + s[3 * CH + k]) +
                        6.0f * s[2 * CH + k]) *
                       (1.0f / 16.0f);
            continue;
        }
        static constexpr float kW[5] = {1.0f, 4.0f, 6.0f, 4.0f, 1.0f};
        float sum[CH] = {};
        for (int t = 0; t < 5; ++t) {
            const int x = c - 2 + t;
            if (x < i.a || x >= i.b) continue;
            const float* s = in + std::size_t(x - i.a) * CH;
            for (int k = 0; k < CH; ++k) sum[k] += kW[t] * s[k];
        }
        for (int k = 0; k < CH; ++k) d[k] = sum[k] * (1.0f / 16.0f);
    }
}

// One row expanded across.
template <int CH>
void expandAcross(const float* in, Span i, float* out, Span o) {
    auto at = [&](int j, int k) {
        return j >= i.a && j < i.b ? in[std::size_t(j - i.a) * CH + k] : 0.0f;
    };
    for (int x = o.a; x < o.b; ++x) {
        float* d = out + std::size_t(x - o.a) * CH;
        const int j = x >> 1;
        if (j - 1 >= i.a && j + 1 < i.b) {
            const float* s = in + std::size_t(j - i.a) * CH;
            if ((x & 1) == 0) {
                for (int k = 0; k < CH; ++k)
                    d[k] = (s[k - CH] + s[k + CH] + 6.0f * s[k]) * (1.0f / 8.0f);
            } else {
                for (int k = 0; k < CH; ++k) d[k] = (s[k] + s[k + CH]) * 0.5f;
            }
            continue;
        }
        if ((x & 1) == 0) {
            for (int k = 0; k < CH; ++k)
                d[k] = (at(j - 1, k) + at(j + 1, k) + 6.0f * at(j, k)) * (1.0f / 8.0f);
        } else {
            for (int k = 0; k < CH; ++k) d[k] = (at(j, k) + at(j + 1, k)) * 0.5f;
        }
    }
}

template <int CH>
Expected<void> reduceTyped(const Plane& in, Plane* out, Plane* scratch) {
    // Across first, into rows of the output's width, then down.
    const Span needed = meet(reduceSource(out->rows), in.rows);
    Plane& across = *scratch;
    across.rows = Span{};
    if (!needed.empty()) {
        Expected<void> made = across.shape(out->cols, needed, CH);
        if (!made) return made;
        Expected<void> done =
            forEachIndex(needed.a, needed.b, kRowChunk, [&](int32_t y, int32_t) -> Expected<void> {
                reduceAcross<CH>(in.row(y), in.cols, across.row(y), out->cols);
                return {};
            });
        if (!done) return done;
    }
    const std::size_t n = out->width() * CH;
    return forEachIndex(
        out->rows.a, out->rows.b, kRowChunk, [&](int32_t j, int32_t) -> Expected<void> {
            float* d = out->row(j);
            std::fill(d, d + n, 0.0f);
            static constexpr float kW[5] = {1.0f / 16, 4.0f / 16, 6.0f / 16, 4.0f / 16, 1.0f / 16};
            for (int t = 0; t < 5; ++t) {
                const int y = 2 * j - 2 + t;
                if (!across.holds(y)) continue;
                const float* s = across.row(y);
                const float w = kW[t];
                for (std::size_t k = 0; k < n; ++k) d[k] += w * s[k];
            }
            return {};
        });
}

template <int CH>
Expected<void> expandTyped(const Plane& in, Plane* out, Plane* scratch) {
    const Span needed = meet(expandSource(out->rows), in.rows);
    Plane& across = *scratch;
    across.rows = Span{};
    if (!needed.empty()) {
        Expected<void> made = across.shape(out->cols, needed, CH);
        if (!made) return made;
        Expected<void> done =
            forEachIndex(needed.a, needed.b, kRowChunk, [&](int32_t y, int32_t) -> Expected<void> {
                expandAcross<CH>(in.row(y), in.cols, across.row(y), out->cols);
                return {};
            });
        if (!done) return done;
    }
    const std::size_t n = out->width() * CH;
    return forEachIndex(
        out->rows.a, out->rows.b, kRowChunk, [&](int32_t x, int32_t) -> Expected<void> {
            float* d = out->row(x);
            const int j = x >> 1;
            const float* mid = across.holds(j) ? across.row(j) : nullptr;
            const float* next = across.holds(j + 1) ? across.row(j + 1) : nullptr;
            if ((x & 1) == 0) {
                const float* prev = across.holds(j - 1) ? across.row(j - 1) : nullptr;
                for (std::size_t k = 0; k < n; ++k) {
                    const float p = prev ? prev[k] : 0.0f;
                    const float q = next ? next[k] : 0.0f;
                    const float m = mid ? mid[k] : 0.0f;
                    d[k] = (p + q + 6.0f * m) * (1.0f / 8.0f);
                }
            } else {
                for (std::size_t k = 0; k < n; ++k) {
                    const float m = mid ? mid[k] : 0.0f;
                    const float q = next ? next[k] : 0.0f;
                    d[k] = (m + q) * 0.5f;
                }
            }
            return {};
        });
}

}  // namespace

Expected<void> Plane::shape(Span columns, Span rowSpan, int channels) {
    ch = channels;
    if (columns.empty() || rowSpan.empty()) {
        cols = rows = Span{};
        return {};
    }
    cols = columns;
    rows = rowSpan;
    const std::size_t count = std::size_t(columns.b - columns.a) *
                              std::size_t(rowSpan.b - rowSpan.a) * std::size_t(channels);
    try {
        if (data.size() < count) data.resize(count);
    } catch (const std::bad_alloc&) {
        cols = rows = Span{};
        return Error{ErrorCode::noMemory, "no memory for " +
                                              std::to_string(count / std::size_t(channels)) +
                                              " pixels of a blend level"};
    }
    return {};
}

Expected<void> Plane::allocate(Span columns, Span rowSpan, int channels) {
    Expected<void> made = shape(columns, rowSpan, channels);
    if (!made || rows.empty()) return made;
    const std::size_t n = width() * std::size_t(ch);
    return forEachIndex(rows.a, rows.b, 16, [&](int32_t y, int32_t) -> Expected<void> {
        std::fill(row(y), row(y) + n, 0.0f);
        return {};
    });
}

Expected<void> reduceInto(const Plane& in, Plane* out, Plane* scratch) {
    if (out->rows.empty()) return {};
    return in.ch == 1 ? reduceTyped<1>(in, out, scratch) : reduceTyped<4>(in, out, scratch);
}

Expected<void> expandInto(const Plane& in, Plane* out, Plane* scratch) {
    if (out->rows.empty()) return {};
    return in.ch == 1 ? expandTyped<1>(in, out, scratch) : expandTyped<4>(in, out, scratch);
}

}  // namespace kv::blend_detail
