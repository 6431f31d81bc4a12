#include "kvfilters/assembly/insert_coverage.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "kvfilters/core/threads.h"

namespace kv {
namespace {

constexpr int32_t kBlock = 16;           // fine blocks, pixels
constexpr int32_t kSpacing = kBlock / 2;  // lattice, pixels
constexpr int32_t kFinePerCoarse = 8;     // fine blocks along a coarse block's side
constexpr int32_t kLatticePerCoarse = 2 * kFinePerCoarse;
constexpr double kMargin = 2.0;

// The panorama's region and the image, in pixels.
struct Frame {
    TransformStep step;
    int32_t top, left, width, height;
    double cxd, cyd;  // panorama centre
    double cxs, cys;  // image centre
    double ws, hs;    // image size
    int32_t lastU, lastV;  // last lattice index along a row and a column
};

// An image point; mapped when the step gave one with numbers.
struct Point {
    double x, y;
    bool mapped;
};

int32_t latticeOffset(int32_t k, int32_t size) {
    return std::min<int64_t>(int64_t{k} * kSpacing, size - 1);
}

Point evaluate(const Frame& f, int32_t ku, int32_t kv) {
    const int32_t u = latticeOffset(std::min(ku, f.lastU), f.width);
    const int32_t v = latticeOffset(std::min(kv, f.lastV), f.height);
    double x = 0.0, y = 0.0;
    const int32_t ok = f.step.function(f.left + u - f.cxd, f.top + v - f.cyd, &x, &y, f.step.params);
    const Point p{x + f.cxs, y + f.cys, ok != 0};
    return {p.x, p.y, p.mapped && std::isfinite(p.x) && std::isfinite(p.y)};
}

// Whether a block whose nine lattice points are these may hold a pixel that
// maps inside the image. allUnmappedIsEmpty: a block at whose points the
// step gives nothing holds none (fine blocks).
bool mayHold(const Point* const* points, const Frame& f, bool allUnmappedIsEmpty) {
    int unmapped = 0;
    double x0 = HUGE_VAL, x1 = -HUGE_VAL, y0 = HUGE_VAL, y1 = -HUGE_VAL;
    for (int i = 0; i < 9; ++i) {
        const Point& p = *points[i];
        if (!p.mapped) {
            ++unmapped;
            continue;
        }
        x0 = std::min(x0, p.x);
        x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y);
        y1 = std::max(y1, p.y);
    }
    if (unmapped == 9) return !allUnmappedIsEmpty;
    if (unmapped > 0) return true;
    const double m = std::max(x1 - x0, y1 - y0) + kMargin;
    return x1 + m >= -1.0 && x0 - m < f.ws && y1 + m >= -1.0 && y0 - m < f.hs;
}

// The lattice points of one coarse block row or of one coarse block, row by
// row.
struct Patch {
    int32_t columns = 0;
    std::vector<Point> points;
    const Point* at(int32_t c, int32_t r) const {
        return &points[std::size_t(r) * std::size_t(columns) + std::size_t(c)];
    }
};

}  // namespace

bool insertCoverage(const TransformStep& forward, const ImageRecord& image,
                    const ImageRecord& panorama, InsertCoverage* out) {
    if (!forward.function) return false;
    Frame f{};
    f.step = forward;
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
    f.lastU = f.width > 1 ? (f.width - 2) / kSpacing + 1 : 0;
    f.lastV = f.height > 1 ? (f.height - 2) / kSpacing + 1 : 0;

    const int32_t fineColumns = std::max((f.lastU + 1) / 2, 1);
    const int32_t fineRows = std::max((f.lastV + 1) / 2, 1);
    const int32_t coarseColumns = (fineColumns + kFinePerCoarse - 1) / kFinePerCoarse;
    const int32_t coarseRows = (fineRows + kFinePerCoarse - 1) / kFinePerCoarse;
    std::vector<uint8_t> marks;
    try {
        out->rowStart.assign(std::size_t(f.height) + 1, 0);
        out->spans.clear();
        if (f.width == 0 || f.height == 0) return true;
        marks.assign(std::size_t(fineRows) * std::size_t(fineColumns), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }

    struct Scratch {
        Patch coarse, fine;
    };
    std::vector<Scratch> scratch(std::size_t(rowSlots(coarseRows, 1)));
    RowJob job;
    job.first = 0;
    job.last = coarseRows;
    job.slots = static_cast<int32_t>(scratch.size());
    job.row = [&](int32_t cj, int32_t slot) {
        Scratch& mine = scratch[std::size_t(slot)];
        // Lattice points every 64 pixels along the block row's three lines.
        Patch& coarse = mine.coarse;
        coarse.columns = 2 * coarseColumns + 1;
        coarse.points.resize(std::size_t(coarse.columns) * 3);
        for (int32_t r = 0; r < 3; ++r)
            for (int32_t c = 0; c < coarse.columns; ++c)
                coarse.points[std::size_t(r) * coarse.columns + c] =
                    evaluate(f, c * kFinePerCoarse, cj * kLatticePerCoarse + r * kFinePerCoarse);
        Patch& fine = mine.fine;
        fine.columns = kLatticePerCoarse + 1;
        fine.points.resize(std::size_t(fine.columns) * fine.columns);
        for (int32_t ci = 0; ci < coarseColumns; ++ci) {
            const Point* nine[9];
            for (int32_t r = 0; r < 3; ++r)
                for (int32_t c = 0; c < 3; ++c) nine[r * 3 + c] = coarse.at(2 * ci + c, r);
            if (!mayHold(nine, f, false)) continue;
            const int32_t u0 = ci * kLatticePerCoarse, v0 = cj * kLatticePerCoarse;
            for (int32_t r = 0; r < fine.columns; ++r)
                for (int32_t c = 0; c < fine.columns; ++c)
                    fine.points[std::size_t(r) * fine.columns + c] = evaluate(f, u0 + c, v0 + r);
            for (int32_t j = 0; j < kFinePerCoarse; ++j) {
                const int32_t row = cj * kFinePerCoarse + j;
                if (row >= fineRows) break;
                for (int32_t i = 0; i < kFinePerCoarse; ++i) {
                    const int32_t column = ci * kFinePerCoarse + i;
                    if (column >= fineColumns) break;
                    for (int32_t r = 0; r < 3; ++r)
                        for (int32_t c = 0; c < 3; ++c)
                            nine[r * 3 + c] = fine.at(2 * i + c, 2 * j + r);
                    if (mayHold(nine, f, true))
                        marks[std::size_t(row) * fineColumns + column] = 1;
                }
            }
        }
        return true;
    };
    if (runRows(job).stop != RowOutcome::kDone) return false;

    // Fine block (i, j) covers the pixels from its first lattice line to its
    // last, both included: columns 16 i .. min(16 i + 16, width - 1).
    try {
        for (int32_t v = 0; v < f.height; ++v) {
            out->rowStart[std::size_t(v)] = static_cast<int32_t>(out->spans.size());
            const int32_t below = v / kBlock;
            const int32_t j0 = std::max(below - (v % kBlock == 0 ? 1 : 0), 0);
            const int32_t j1 = std::min(below, fineRows - 1);
            int32_t open = -1;
            for (int32_t i = 0; i <= fineColumns; ++i) {
                bool marked = false;
                for (int32_t j = j0; i < fineColumns && j <= j1; ++j)
                    marked = marked || marks[std::size_t(j) * fineColumns + i] != 0;
                if (marked && open < 0) open = i;
                if (!marked && open >= 0) {
                    const int32_t last = std::min((i - 1) * kBlock + kBlock, f.width - 1);
                    out->spans.push_back({f.left + open * kBlock, f.left + last + 1});
                    open = -1;
                }
            }
        }
        out->rowStart[std::size_t(f.height)] = static_cast<int32_t>(out->spans.size());
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace kv
