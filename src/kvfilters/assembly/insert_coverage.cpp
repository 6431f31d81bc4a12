#include "kvfilters/assembly/insert_coverage.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "kvfilters/core/threads.h"
#include "kvfilters/engine/resample_common.h"

namespace kv {
namespace {

using detail::mapPoints;
using detail::PointMap;
using detail::pointMap;

constexpr int32_t kCoarse = 128;  // blocks the search starts from
constexpr int32_t kFine = 16;     // tame blocks are marked whole from this size down
constexpr int32_t kLeaf = 4;      // blocks this small are evaluated pixel by pixel
constexpr double kMargin = 2.0;   // pixels

// The panorama's region and the image, in pixels.
struct Frame {
    PointMap map;  // the step
    int32_t top, left, width, height;
    double cxd, cyd;  // panorama centre
    double cxs, cys;  // image centre
    double ws, hs;    // image size
    double tame;      // spreads up to this many image pixels are the image's own scale
};

// An image point; mapped when the step gave one with numbers.
struct Point {
    double x, y;
    bool mapped;
};

Point pointOf(const Frame& f, double x, double y, bool ok) {
    x += f.cxs;
    y += f.cys;
    return {x, y, ok && std::isfinite(x) && std::isfinite(y)};
}

// Up to kMaxPoints region pixels (u[j], v[j]) through the step at once, its
// row forms where it has them.
constexpr int32_t kMaxPoints = (kLeaf + 1) * (kLeaf + 1);  // a leaf's pixels, ends included

void evaluate(const Frame& f, const int32_t* u, const int32_t* v, int32_t n, Point* points) {
    double xs[kMaxPoints], ys[kMaxPoints], outX[kMaxPoints], outY[kMaxPoints];
    unsigned char valid[kMaxPoints];
    for (int32_t j = 0; j < n; ++j) {
        xs[j] = f.left + u[j] - f.cxd;
        ys[j] = f.top + v[j] - f.cyd;
    }
    mapPoints(f.map, xs, ys, n, outX, outY, valid);
    for (int32_t j = 0; j < n; ++j) points[j] = pointOf(f, outX[j], outY[j], valid[j] != 0);
}

// Pixels u0 .. u1, v0 .. v1 of the region, both ends included.
struct Block {
    int32_t u0, u1, v0, v1;
};

// The box of some image points.
struct Spread {
    int unmapped = 0, mapped = 0;
    double x0 = HUGE_VAL, x1 = -HUGE_VAL, y0 = HUGE_VAL, y1 = -HUGE_VAL;

    void add(const Point& p) {
        if (!p.mapped) {
            ++unmapped;
            return;
        }
        ++mapped;
        x0 = std::min(x0, p.x);
        x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y);
        y1 = std::max(y1, p.y);
    }
    double extent() const { return std::max(x1 - x0, y1 - y0); }
    // The box grown by `grow` on every side meets the image.
    bool meets(const Frame& f, double grow) const {
        return mapped > 0 && x1 + grow >= -1.0 && x0 - grow < f.ws && y1 + grow >= -1.0 &&
               y0 - grow < f.hs;
    }
};

class Search {
  public:
    Search(const Frame& f, std::vector<Block>* marked) : f_(f), marked_(marked) {}

    // A block whose size is above kLeaf, from its nine points: corners, edge
    // middles and centre.
    void block(const Block& b) {
        const int32_t um = b.u0 + (b.u1 - b.u0) / 2, vm = b.v0 + (b.v1 - b.v0) / 2;
        const int32_t us[9] = {b.u0, um, b.u1, b.u0, um, b.u1, b.u0, um, b.u1};
        const int32_t vs[9] = {b.v0, b.v0, b.v0, vm, vm, vm, b.v1, b.v1, b.v1};
        Point points[9];
        evaluate(f_, us, vs, 9, points);
        Spread s;
        for (const Point& p : points) s.add(p);
        const int32_t size = std::max(b.u1 - b.u0, b.v1 - b.v0);
        if (s.mapped == 0) {
            // The step may map a small part of it all the same: a corner of
            // the panorama's outline, or single pixels of a panorama whose
            // step maps hardly any.
            leaves(b);
            return;
        }
        const double e = s.extent();
        if (s.unmapped == 0 && !s.meets(f_, e + kMargin)) return;
        if (s.unmapped == 0 && e <= f_.tame) {
            if (size > kFine)
                split(b, um, vm);
            else
                marked_->push_back(b);
            return;
        }
        // Where the step stops mapping, or jumps (the seam behind the image,
        // an antipode, a singular direction): down to single pixels.
        split(b, um, vm);
    }

  private:
    void split(const Block& b, int32_t um, int32_t vm) {
        const Block parts[4] = {
            {b.u0, um, b.v0, vm}, {um, b.u1, b.v0, vm}, {b.u0, um, vm, b.v1}, {um, b.u1, vm, b.v1}};
        for (const Block& part : parts) {
            if (part.u1 - part.u0 <= kLeaf && part.v1 - part.v0 <= kLeaf)
                leaf(part);
            else
                block(part);
        }
    }

    // The block in leaves of 4 x 4 pixels that do not overlap.
    void leaves(const Block& b) {
        for (int32_t v = b.v0; v <= b.v1; v += kLeaf)
            for (int32_t u = b.u0; u <= b.u1; u += kLeaf)
                leaf({u, std::min(u + kLeaf - 1, b.u1), v, std::min(v + kLeaf - 1, b.v1)});
    }

    // Every pixel: the block is marked when one of them maps within a pixel
    // of the image, or when the step maps only some of them and those lie
    // near it.
    void leaf(const Block& b) {
        int32_t us[kMaxPoints], vs[kMaxPoints];
        int32_t n = 0;
        for (int32_t v = b.v0; v <= b.v1; ++v)
            for (int32_t u = b.u0; u <= b.u1; ++u) {
                us[n] = u;
                vs[n++] = v;
            }
        Point points[kMaxPoints];
        evaluate(f_, us, vs, n, points);
        Spread s;
        bool near = false;
        for (int32_t j = 0; j < n && !near; ++j) {
            const Point& p = points[j];
            s.add(p);
            near = p.mapped && p.x >= -2.0 && p.x < f_.ws + 1.0 && p.y >= -2.0 && p.y < f_.hs + 1.0;
        }
        if (near || (s.unmapped > 0 && s.meets(f_, s.extent() + kMargin))) marked_->push_back(b);
    }

    const Frame& f_;
    std::vector<Block>* marked_;
};

}  // namespace

bool insertCoverage(const TransformStep& forward, const ImageRecord& image,
                    const ImageRecord& panorama, InsertCoverage* out) {
    if (!forward.function) return false;
    Frame f{};
    f.map = pointMap(forward);
    const PixelRect& s = panorama.selection;
    if (s.bottom != 0 || s.right != 0) {
        f.top = s.top;
        f.left = s.left;
        f.width = std::max(s.right - s.left, 0);
        f.height = std::max(s.bottom - s.top, 0);
    } else {
        f.top = f.left = 0;
        f.width = std::max(panorama.width, 0);
        f.height = std::max(panorama.height, 0);
    }
    f.cxd = panorama.width / 2.0 - 0.5;
    f.cyd = panorama.height / 2.0 - 0.5;
    f.cxs = image.width / 2.0 - 0.5;
    f.cys = image.height / 2.0 - 0.5;
    f.ws = image.width;
    f.hs = image.height;
    f.tame = 2.0 * (f.ws + f.hs) + kCoarse;

    try {
        out->rowStart.assign(std::size_t(f.height) + 1, 0);
        out->spans.clear();
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (f.width == 0 || f.height == 0) return true;

    // Coarse blocks on the pool, row by row of them; block (i, j) covers
    // region columns 128 i .. 128 i + 128 and rows 128 j .. 128 j + 128, the
    // last column and row shared with the next. Each is its own job row: the
    // work gathers where the image's outline runs.
    const int32_t coarseRows = std::max((f.height - 2) / kCoarse + 1, 1);
    const int32_t coarseColumns = std::max((f.width - 2) / kCoarse + 1, 1);
    const int32_t blockCount = coarseRows * coarseColumns;
    std::vector<std::vector<Block>> marked(static_cast<std::size_t>(blockCount));
    RowJob job;
    job.first = 0;
    job.last = blockCount;
    job.slots = rowSlots(blockCount, 1);
    job.row = [&](int32_t k, int32_t) {
        Search search(f, &marked[std::size_t(k)]);
        const int32_t i = k % coarseColumns, j = k / coarseColumns;
        const int32_t v0 = j * kCoarse, v1 = std::min(v0 + kCoarse, f.height - 1);
        const int32_t u0 = i * kCoarse, u1 = std::min(u0 + kCoarse, f.width - 1);
        search.block({u0, u1, v0, v1});
        return true;
    };
    if (runRows(job).stop != RowOutcome::kDone) return false;

    // The marked blocks' columns per row, merged, rows on the pool: a row
    // lies in the coarse blocks of its coarse row and, on a shared row, of
    // the one above.
    std::vector<std::vector<ColumnSpan>> rows;
    try {
        rows.resize(std::size_t(f.height));
    } catch (const std::bad_alloc&) {
        return false;
    }
    RowJob merge;
    merge.first = 0;
    merge.last = f.height;
    merge.chunk = 8;
    merge.slots = rowSlots(f.height, merge.chunk);
    merge.row = [&](int32_t v, int32_t) {
        std::vector<ColumnSpan>& row = rows[std::size_t(v)];
        for (int32_t j = v / kCoarse - 1; j <= v / kCoarse; ++j) {
            if (j < 0 || j >= coarseRows) continue;
            for (int32_t k = j * coarseColumns; k < (j + 1) * coarseColumns; ++k)
                for (const Block& b : marked[std::size_t(k)])
                    if (b.v0 <= v && v <= b.v1) row.push_back({f.left + b.u0, f.left + b.u1 + 1});
        }
        std::sort(row.begin(), row.end(),
                  [](const ColumnSpan& a, const ColumnSpan& b) { return a.left < b.left; });
        std::size_t kept = 0;
        for (const ColumnSpan& span : row) {
            if (kept > 0 && span.left <= row[kept - 1].right) {
                row[kept - 1].right = std::max(row[kept - 1].right, span.right);
                continue;
            }
            row[kept++] = span;
        }
        row.resize(kept);
        return true;
    };
    // A row that cannot have its spans fails the run: the caller walks every pixel.
    if (runRows(merge).stop != RowOutcome::kDone) return false;
    try {
        std::size_t total = 0;
        for (const std::vector<ColumnSpan>& row : rows) total += row.size();
        out->spans.reserve(total);
        for (int32_t v = 0; v < f.height; ++v) {
            out->rowStart[std::size_t(v)] = static_cast<int32_t>(out->spans.size());
            out->spans.insert(out->spans.end(), rows[std::size_t(v)].begin(),
                              rows[std::size_t(v)].end());
        }
        out->rowStart[std::size_t(f.height)] = static_cast<int32_t>(out->spans.size());
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace kv
