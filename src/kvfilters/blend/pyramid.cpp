/*
 * Takes a plane of floats one pyramid level down or up in two one-dimensional passes. The source
 * rows that the output needs are first filtered across into scratch, already in the output's
 * columns; the output's rows are then filtered down from scratch. reduceInto and expandInto pick
 * the channel count and share that path, differing in the kernels and the source rows they hand to
 * it. The caller shapes the output beforehand, since its spans decide what is read and written.
 */
#include "kvfilters/blend/pyramid.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "kvfilters/blend/layout.h"
#include "kvfilters/blend/parallel.h"

namespace kv::blend_detail {

namespace {

constexpr int kRowChunk = 4;

// One row reduced across: out[j] for j in [o.a, o.b) from in over [i.a, i.b).
template <int CH>
void reduceAcross(const float* in, Span i, float* out, Span o) {
    // Whole-number weights; the division by 16 comes once, after the sum.
    static constexpr float kW[5] = {1.0f, 4.0f, 6.0f, 4.0f, 1.0f};
    // For outputs near the row's ends. Inputs outside i are skipped, which counts them as 0 while
    // the divisor stays 16, so values fade towards the ends.
    auto edge = [&](int j) {
        float* d = out + std::size_t(j - o.a) * CH;
        float sum[CH] = {};
        for (int t = 0; t < 5; ++t) {
            const int x = 2 * j - 2 + t;
            if (x < i.a || x >= i.b) continue;
            const float* s = in + std::size_t(x - i.a) * CH;
            for (int k = 0; k < CH; ++k) sum[k] += kW[t] * s[k];
        }
        for (int k = 0; k < CH; ++k) d[k] = sum[k] * (1.0f / 16.0f);
    };
    // Outputs whose five inputs all lie in the row.
    const int from = std::max(o.a, half(i.a + 3)), to = std::min(o.b, half(i.b - 3) + 1);
    // With i = [0, 10) and enough outputs, from is 1 and to is 4: j = 3 reads inputs 4 to 8, while
    // j = 4 would need input 10.
    int j = o.a;
    // Bounded by o.b too, because for a short row from can lie past the last output asked for.
    for (; j < std::min(from, o.b); ++j) edge(j);
    for (; j < to; ++j) {
        const float* __restrict s = in + std::size_t(2 * j - 2 - i.a) * CH;
        float* __restrict d = out + std::size_t(j - o.a) * CH;
        for (int k = 0; k < CH; ++k)
            d[k] =
                (s[k] + s[4 * CH + k] + 4.0f * (s[CH + k] + s[3 * CH + k]) + 6.0f * s[2 * CH + k]) *
                (1.0f / 16.0f);
    }
    for (; j < o.b; ++j) edge(j);
}

// One row expanded across: out[2j] = (in[j-1] + 6 in[j] + in[j+1]) / 8,
// out[2j+1] = (in[j] + in[j+1]) / 2.
template <int CH>
void expandAcross(const float* in, Span i, float* out, Span o) {
    auto at = [&](int j, int k) {
        return j >= i.a && j < i.b ? in[std::size_t(j - i.a) * CH + k] : 0.0f;
    };
    auto edge = [&](int x) {
        float* d = out + std::size_t(x - o.a) * CH;
        // The shift rounds down, so x = -1 gives j = -1 and becomes the mean of entries -1 and 0.
        const int j = x >> 1;
        if ((x & 1) == 0) {
            for (int k = 0; k < CH; ++k)
                d[k] = (at(j - 1, k) + at(j + 1, k) + 6.0f * at(j, k)) * (1.0f / 8.0f);
        } else {
            for (int k = 0; k < CH; ++k) d[k] = (at(j, k) + at(j + 1, k)) * 0.5f;
        }
    };
    // Outputs whose inputs all lie in the row: x from 2 (i.a + 1) to 2 (i.b - 1) - 1.
    const int from = std::max(o.a, 2 * (i.a + 1)), to = std::min(o.b, 2 * (i.b - 1));
    // No output has all its inputs in the row. from may then lie past o.b, so the loop that runs
    // up to it must not be reached.
    if (from >= to) {
        for (int x = o.a; x < o.b; ++x) edge(x);
        return;
    }
    int x = o.a;
    for (; x < from; ++x) edge(x);
    // The loop below writes an even and an odd output together and must start at an even x.
    if (x & 1) {
        edge(x);
        ++x;
    }
    for (; x + 1 < to; x += 2) {
        const float* s = in + std::size_t((x >> 1) - i.a) * CH;
        float* d = out + std::size_t(x - o.a) * CH;
        for (int k = 0; k < CH; ++k) {
            d[k] = (s[k - CH] + s[k + CH] + 6.0f * s[k]) * (1.0f / 8.0f);
            d[k + CH] = (s[k] + s[k + CH]) * 0.5f;
        }
    }
    // Takes what the pairs left over, a last even x without its partner included.
    for (; x < o.b; ++x) edge(x);
}

// out from in in two passes: the rows of in that `needed` names across into
// scratch (with out's columns), then each row j of out by down(d, j, rowOf,
// n), rowOf(y) giving scratch's row y (zeros where scratch has none) and n
// the floats of a row.
template <int CH, class Across, class Down>
Expected<void> acrossThenDown(const Plane& in, Plane* out, Plane* scratch, Span needed,
                              Across across, Down down) {
    Plane& rows = *scratch;
    // Emptied first, so that when nothing is needed rowOf finds no rows of an earlier use and
    // gives zeros.
    rows.rows = Span{};
    if (!needed.empty()) {
        Expected<void> made = rows.shape(out->cols, needed, CH);
        if (!made) return made;
        Expected<void> done =
            forEachIndex(needed.a, needed.b, kRowChunk, [&](int32_t y, int32_t) -> Expected<void> {
                across(in.row(y), in.cols, rows.row(y), out->cols);
                return {};
            });
        if (!done) return done;
    }
    const std::size_t n = out->width() * CH;
    std::vector<float> zeros(n, 0.0f);
    auto rowOf = [&](int y) -> const float* { return rows.holds(y) ? rows.row(y) : zeros.data(); };
    return forEachIndex(out->rows.a, out->rows.b, kRowChunk,
                        [&](int32_t j, int32_t) -> Expected<void> {
                            down(out->row(j), j, rowOf, n);
                            return {};
                        });
}

// Row j is summed from scratch rows 2j - 2 to 2j + 2: row 3 takes rows 4 to 8. Those outside in
// read as zeros.
template <int CH>
Expected<void> reduceTyped(const Plane& in, Plane* out, Plane* scratch) {
    // The sums taken in the kernel's order.
    return acrossThenDown<CH>(
        in, out, scratch, meet(reduceSource(out->rows), in.rows), reduceAcross<CH>,
        [](float* __restrict d, int j, const auto& rowOf, std::size_t n) {
            const float* __restrict s0 = rowOf(2 * j - 2);
            const float* __restrict s1 = rowOf(2 * j - 1);
            const float* __restrict s2 = rowOf(2 * j);
            const float* __restrict s3 = rowOf(2 * j + 1);
            const float* __restrict s4 = rowOf(2 * j + 2);
            for (std::size_t k = 0; k < n; ++k)
                d[k] = 0.0f + (1.0f / 16) * s0[k] + (4.0f / 16) * s1[k] + (6.0f / 16) * s2[k] +
                       (4.0f / 16) * s3[k] + (1.0f / 16) * s4[k];
        });
}

// The column pass mirrors expandAcross, with x now a row: row 5 is the mean of scratch rows 2 and
// 3, row 4 is centred on row 2.
template <int CH>
Expected<void> expandTyped(const Plane& in, Plane* out, Plane* scratch) {
    return acrossThenDown<CH>(
        in, out, scratch, meet(expandSource(out->rows), in.rows), expandAcross<CH>,
        [](float* __restrict d, int x, const auto& rowOf, std::size_t n) {
            const int j = x >> 1;
            const float* __restrict mid = rowOf(j);
            const float* __restrict next = rowOf(j + 1);
            if ((x & 1) == 0) {
                const float* __restrict prev = rowOf(j - 1);
                for (std::size_t k = 0; k < n; ++k)
                    d[k] = (prev[k] + next[k] + 6.0f * mid[k]) * (1.0f / 8.0f);
            } else {
                for (std::size_t k = 0; k < n; ++k) d[k] = (mid[k] + next[k]) * 0.5f;
            }
        });
}

}  // namespace

// Sets the extent before growing the block and takes it back on failure, so the plane does not
// claim rows it has no room for. An empty span gives an empty plane and counts as success.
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
    if (!data.grow(count)) {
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

// A channel count other than 1 is handled as 4. out must have in's channel count, and in, out and
// scratch must be three different planes.
Expected<void> reduceInto(const Plane& in, Plane* out, Plane* scratch) {
    if (out->rows.empty()) return {};
    return in.ch == 1 ? reduceTyped<1>(in, out, scratch) : reduceTyped<4>(in, out, scratch);
}

Expected<void> expandInto(const Plane& in, Plane* out, Plane* scratch) {
    if (out->rows.empty()) return {};
    return in.ch == 1 ? expandTyped<1>(in, out, scratch) : expandTyped<4>(in, out, scratch);
}

}  // namespace kv::blend_detail
