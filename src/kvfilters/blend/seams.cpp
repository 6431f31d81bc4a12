#include "kvfilters/blend/seams.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "kvfilters/blend/max_flow.h"
#include "kvfilters/blend/parallel.h"
#include "kvfilters/blend/sources.h"

namespace kv::blend_detail {

namespace {

// Costs of the cuts, in encoded sample units summed over the three channels.
constexpr float kGradientWeight = 1.0f;
constexpr float kMissingCost = 1.0f;  // one of the two images does not cover the pixel
constexpr float kStepCost = 0.002f;   // per neighbour pair the seam separates
constexpr float kEdgeCost = 0.02f;    // a block given to an image at its very edge
constexpr int kRounds = 2;

// A grid of labels the cuts change: width x rows, row 0 below `above` (a
// fixed row, or none).
struct Grid {
    int width = 0;
    int rows = 0;
    bool wrap = false;
    int32_t* labels = nullptr;
    const int32_t* above = nullptr;
};

struct SwapCosts {
    // The difference of images x and y at cell (cx, cy); cy -1 is the row
    // above the grid.
    std::function<float(int32_t x, int32_t y, int cx, int cy)> diff;
    // The difference of the two images of the move at a node, as the edges
    // between nodes weigh it.
    std::function<float(int cx, int cy)> pairCost;
    // A node's own cost for taking an image; may be empty.
    std::function<float(int32_t label, int cx, int cy)> data;
};

// One swap move: the cells (indexes cy * width + cx) currently a or b, both
// of which cover them, each take a or b at the least cost of the cut.
void swapMove(const Grid& grid, int32_t a, int32_t b, const std::vector<int32_t>& cells,
              std::vector<int32_t>& nodeOf, const SwapCosts& costs, MaxFlow& flow) {
    const int n = int(cells.size());
    if (n == 0) return;
    for (int k = 0; k < n; ++k) nodeOf[std::size_t(cells[std::size_t(k)])] = k;
    flow.reset(n);
    for (int k = 0; k < n; ++k) {
        const int cell = cells[std::size_t(k)];
        const int cx = cell % grid.width, cy = cell / grid.width;
        float costA = costs.data ? costs.data(a, cx, cy) : 0.0f;
        float costB = costs.data ? costs.data(b, cx, cy) : 0.0f;
        const float own = costs.pairCost(cx, cy);
        auto neighbour = [&](int qx, int qy) {
            int32_t label;
            if (qy < 0) {
                if (!grid.above) return;
                label = grid.above[qx];
            } else {
                const int q = qy * grid.width + qx;
                const int node = nodeOf[std::size_t(q)];
                if (node >= 0) {
                    if (node > k) {
                        const float v = own + costs.pairCost(qx, qy) + kStepCost;
                        flow.addEdge(k, node, v, v);
                    }
                    return;
                }
                label = grid.labels[q];
            }
            if (label == kNoImage) return;
            if (label != a)
                costA += costs.diff(a, label, cx, cy) + costs.diff(a, label, qx, qy) + kStepCost;
            if (label != b)
                costB += costs.diff(b, label, cx, cy) + costs.diff(b, label, qx, qy) + kStepCost;
        };
        if (cx > 0)
            neighbour(cx - 1, cy);
        else if (grid.wrap)
            neighbour(grid.width - 1, cy);
        if (cx + 1 < grid.width)
            neighbour(cx + 1, cy);
        else if (grid.wrap)
            neighbour(0, cy);
        neighbour(cx, cy - 1);
        if (cy + 1 < grid.rows) neighbour(cx, cy + 1);
        // Staying with the source (a) costs costA, going to the sink costB.
        flow.addTerminals(k, costB, costA);
    }
    flow.solve();
    for (int k = 0; k < n; ++k) {
        const int cell = cells[std::size_t(k)];
        grid.labels[cell] = flow.sourceSide(k) ? a : b;
        nodeOf[std::size_t(cell)] = -1;
    }
}

// Chamfer distance (3-4, in blocks) of every valid block of a grid from the
// nearest block the image does not cover whole (the box's outside included).
std::vector<float> depthOf(const BlockGrid& grid, bool aroundTheSeam) {
    const int cols = grid.box.cols, rows = grid.box.rows;
    constexpr float kFar = 1e9f;
    std::vector<float> d(std::size_t(cols) * std::size_t(rows));
    for (std::size_t k = 0; k < d.size(); ++k) d[k] = grid.blocks[k].valid ? kFar : 0.0f;
    auto at = [&](int c, int r) -> float {
        if (r < 0 || r >= rows) return 0.0f;
        if (c < 0 || c >= cols) {
            if (!aroundTheSeam) return 0.0f;
            c = (c + cols) % cols;
        }
        return d[std::size_t(r) * std::size_t(cols) + std::size_t(c)];
    };
    // Around the seam, a second sweep carries distances across it.
    for (int sweep = 0; sweep < (aroundTheSeam ? 2 : 1); ++sweep) {
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                float& v = d[std::size_t(r) * std::size_t(cols) + std::size_t(c)];
                if (v == 0.0f) continue;
                v = std::min({v, at(c - 1, r) + 3, at(c, r - 1) + 3, at(c - 1, r - 1) + 4,
                              at(c + 1, r - 1) + 4});
            }
        for (int r = rows - 1; r >= 0; --r)
            for (int c = cols - 1; c >= 0; --c) {
                float& v = d[std::size_t(r) * std::size_t(cols) + std::size_t(c)];
                if (v == 0.0f) continue;
                v = std::min({v, at(c + 1, r) + 3, at(c, r + 1) + 3, at(c + 1, r + 1) + 4,
                              at(c - 1, r + 1) + 4});
            }
    }
    for (float& v : d) v /= 3.0f;
    return d;
}

// Reduced-scale access to the images.
struct Blocks {
    const SeamInputs& in;
    const ReducedSeams& seams;

    // The block index of image i at (x, y), -1 where it does not cover it whole.
    int valid(int32_t i, int x, int y) const {
        const BlockGrid& grid = in.grids[std::size_t(i)];
        const int k = grid.box.index(in.reduction, in.frame.wrap, x, y);
        return k >= 0 && grid.blocks[std::size_t(k)].valid ? k : -1;
    }
    float depth(int32_t i, int x, int y) const {
        const BlockGrid& grid = in.grids[std::size_t(i)];
        const int k = grid.box.index(in.reduction, in.frame.wrap, x, y);
        return k >= 0 ? seams.depth[std::size_t(i)][std::size_t(k)] : 0.0f;
    }
    int right(int x) const { return x + 1 < in.reduction.width ? x + 1 : (in.frame.wrap ? 0 : -1); }
    float diff(int32_t a, int32_t b, int x, int y) const {
        const int ka = valid(a, x, y), kb = valid(b, x, y);
        if (ka < 0 || kb < 0) return kMissingCost;
        const float* ca = &seams.colour[std::size_t(a)][std::size_t(ka) * 3];
        const float* cb = &seams.colour[std::size_t(b)][std::size_t(kb) * 3];
        float d = std::fabs(ca[0] - cb[0]) + std::fabs(ca[1] - cb[1]) + std::fabs(ca[2] - cb[2]);
        const int nx[2] = {right(x), x}, ny[2] = {y, y + 1 < in.reduction.height ? y + 1 : -1};
        for (int k = 0; k < 2; ++k) {
            if (nx[k] < 0 || ny[k] < 0) continue;
            const int qa = valid(a, nx[k], ny[k]), qb = valid(b, nx[k], ny[k]);
            if (qa < 0 || qb < 0) continue;
            const float* na = &seams.colour[std::size_t(a)][std::size_t(qa) * 3];
            const float* nb = &seams.colour[std::size_t(b)][std::size_t(qb) * 3];
            for (int c = 0; c < 3; ++c)
                d += kGradientWeight * std::fabs((na[c] - ca[c]) - (nb[c] - cb[c]));
        }
        return d;
    }
};

}  // namespace

LabelMap::LabelMap(int width, int height) : width_(width), height_(height) {}

void LabelMap::appendRow(const int32_t* labels) {
    int32_t current = labels[0];
    for (int x = 1; x < width_; ++x) {
        if (labels[x] == current) continue;
        runs_.push_back(Run{x, current});
        current = labels[x];
    }
    runs_.push_back(Run{width_, current});
    rowStart_.push_back(uint32_t(runs_.size()));
}

const LabelMap::Run* LabelMap::runAt(int y, int x) const {
    const Run* first = runs_.data() + rowStart_[std::size_t(y)];
    const Run* last = runs_.data() + rowStart_[std::size_t(y) + 1];
    return std::upper_bound(first, last, x, [](int v, const Run& run) { return v < run.end; });
}

void LabelMap::row(int y, int x0, int x1, int32_t* labels) const {
    for (const Run* run = runAt(y, x0); x0 < x1; ++run)
        for (const int end = std::min(run->end, x1); x0 < end; ++x0) *labels++ = run->label;
}

void LabelMap::mark(int y, int x0, int x1, int32_t label, float* out) const {
    for (const Run* run = runAt(y, x0); x0 < x1; ++run) {
        const int end = std::min(run->end, x1);
        const float v = run->label == label ? 1.0f : 0.0f;
        std::fill(out, out + (end - x0), v);
        out += end - x0;
        x0 = end;
    }
}

ReducedSeams startSeams(const SeamInputs& in) {
    const int n = int(in.inputs.size());
    const Reduction& red = in.reduction;
    ReducedSeams seams;
    seams.depth.resize(std::size_t(n));
    seams.colour.resize(std::size_t(n));
    (void)forEachIndex(0, n, 1, [&](int32_t i, int32_t) -> Expected<void> {
        const BlockGrid& grid = in.grids[std::size_t(i)];
        const bool around = in.frame.wrap && grid.box.cols >= red.width;
        seams.depth[std::size_t(i)] = depthOf(grid, around);
        // Corrected encoded colours at the blocks' centres.
        std::vector<float>& colour = seams.colour[std::size_t(i)];
        colour.assign(grid.blocks.size() * 3, 0.0f);
        const Placement& place = in.places[std::size_t(i)];
        const Correction& correction = in.corrections[std::size_t(i)];
        const int s = red.scale;
        for (int r = 0; r < grid.box.rows; ++r)
            for (int c = 0; c < grid.box.cols; ++c) {
                const std::size_t k = std::size_t(r) * std::size_t(grid.box.cols) + std::size_t(c);
                const Block& block = grid.blocks[k];
                if (!block.valid) continue;
                const int bx = grid.box.blockColumn(red, in.frame.wrap, c);
                const int px = bx * s + std::min(s, in.frame.width - bx * s) / 2;
                const int py = (grid.box.y0 + r) * s +
                               std::min(s, in.frame.height - (grid.box.y0 + r) * s) / 2;
                int ic = imageColumn(in.frame, place, px);
                if (ic < 0) ic = 0;
                const int ir = std::clamp(py - place.y, 0, place.h - 1);
                float factor[3];
                correction.rowFactors(ir, ic, ic + 1, factor);
                for (int ch = 0; ch < 3; ++ch)
                    colour[k * 3 + ch] =
                        float(std::pow(std::max(double(block.linear[ch]), 0.0), 1.0 / in.gamma)) *
                        factor[ch];
            }
        return {};
    });

    // Each block to the image that covers it deepest inside.
    seams.labels.assign(std::size_t(red.width) * std::size_t(red.height), kNoImage);
    std::vector<float> best(seams.labels.size(), 0.0f);
    for (int i = 0; i < n; ++i) {
        const BlockGrid& grid = in.grids[std::size_t(i)];
        for (int r = 0; r < grid.box.rows; ++r)
            for (int c = 0; c < grid.box.cols; ++c) {
                const std::size_t k = std::size_t(r) * std::size_t(grid.box.cols) + std::size_t(c);
                if (!grid.blocks[k].valid) continue;
                const float d = seams.depth[std::size_t(i)][k];
                const std::size_t at = std::size_t(grid.box.y0 + r) * std::size_t(red.width) +
                                       std::size_t(grid.box.blockColumn(red, in.frame.wrap, c));
                if (d > best[at]) {
                    best[at] = d;
                    seams.labels[at] = i;
                }
            }
    }

    // The overlaps' half width where the first seams run.
    const Blocks blocks{in, seams};
    std::vector<float> widths;
    for (int y = 0; y < red.height; ++y)
        for (int x = 0; x < red.width; ++x) {
            const int32_t a = seams.labels[std::size_t(y) * red.width + x];
            if (a == kNoImage) continue;
            const int qx[2] = {blocks.right(x), x}, qy[2] = {y, y + 1 < red.height ? y + 1 : -1};
            for (int k = 0; k < 2; ++k) {
                if (qx[k] < 0 || qy[k] < 0) continue;
                const int32_t b = seams.labels[std::size_t(qy[k]) * red.width + qx[k]];
                if (b == kNoImage || b == a) continue;
                if (blocks.valid(b, x, y) < 0 || blocks.valid(a, qx[k], qy[k]) < 0) continue;
                widths.push_back(0.5f * (std::min(blocks.depth(a, x, y), blocks.depth(b, x, y)) +
                                         std::min(blocks.depth(a, qx[k], qy[k]),
                                                  blocks.depth(b, qx[k], qy[k]))));
            }
        }
    if (!widths.empty()) {
        std::nth_element(widths.begin(), widths.begin() + widths.size() / 2, widths.end());
        seams.halfWidth = double(widths[widths.size() / 2]) * red.scale;
    }
    return seams;
}

void cutReducedSeams(const SeamInputs& in, double reach, ReducedSeams* seams) {
    const int n = int(in.inputs.size());
    const Reduction& red = in.reduction;
    const Blocks blocks{in, *seams};
    const int widen = std::clamp(int(std::lround(reach / red.scale)), 1, 16);
    const float edgeReach = float(widen + 2);

    Grid grid;
    grid.width = red.width;
    grid.rows = red.height;
    grid.wrap = in.frame.wrap;
    grid.labels = seams->labels.data();
    std::vector<int32_t> nodeOf(seams->labels.size(), -1);
    MaxFlow flow;
    std::vector<int32_t> cells;
    std::vector<float> pair, widened;

    for (int round = 0; round < kRounds; ++round)
        for (int32_t a = 0; a < n; ++a)
            for (int32_t b = a + 1; b < n; ++b) {
                const BlockGrid& ga = in.grids[std::size_t(a)];
                if (!boxesMeet(ga.box, in.grids[std::size_t(b)].box, red, in.frame.wrap)) continue;
                // The cells of the move, and the pair's difference over a's box.
                const int cols = ga.box.cols, rows = ga.box.rows;
                cells.clear();
                pair.assign(std::size_t(cols) * std::size_t(rows), 0.0f);
                bool both = false;
                for (int r = 0; r < rows; ++r)
                    for (int c = 0; c < cols; ++c) {
                        const int x = ga.box.blockColumn(red, in.frame.wrap, c), y = ga.box.y0 + r;
                        if (!ga.blocks[std::size_t(r) * cols + c].valid ||
                            blocks.valid(b, x, y) < 0)
                            continue;
                        both = true;
                        pair[std::size_t(r) * cols + c] = blocks.diff(a, b, x, y);
                        const int32_t label = seams->labels[std::size_t(y) * red.width + x];
                        if (label == a || label == b) cells.push_back(y * red.width + x);
                    }
                if (!both || cells.empty()) continue;
                // The largest difference within reach, rows then columns.
                widened.assign(pair.size(), 0.0f);
                for (int r = 0; r < rows; ++r)
                    for (int c = 0; c < cols; ++c) {
                        float m = 0;
                        for (int k = std::max(0, c - widen); k <= std::min(cols - 1, c + widen);
                             ++k)
                            m = std::max(m, pair[std::size_t(r) * cols + k]);
                        widened[std::size_t(r) * cols + c] = m;
                    }
                for (int c = 0; c < cols; ++c)
                    for (int r = 0; r < rows; ++r) {
                        float m = 0;
                        for (int k = std::max(0, r - widen); k <= std::min(rows - 1, r + widen);
                             ++k)
                            m = std::max(m, widened[std::size_t(k) * cols + c]);
                        pair[std::size_t(r) * cols + c] = m;
                    }
                SwapCosts costs;
                costs.diff = [&](int32_t x, int32_t y, int cx, int cy) {
                    return blocks.diff(x, y, cx, cy);
                };
                costs.pairCost = [&](int cx, int cy) {
                    const int k = ga.box.index(red, in.frame.wrap, cx, cy);
                    return k >= 0 ? pair[std::size_t(k)] : kMissingCost;
                };
                costs.data = [&](int32_t label, int cx, int cy) {
                    return kEdgeCost *
                           std::max(0.0f, 1.0f - blocks.depth(label, cx, cy) / edgeReach);
                };
                swapMove(grid, a, b, cells, nodeOf, costs, flow);
            }
}

namespace {

// One image's rows of a band at full scale: corrected encoded RGB and 1 where
// the image has the pixel, 0 where not.
struct BandImage {
    int first = 0;  // panorama row of the data's first row
    int rows = 0;
    std::vector<float> pixels;  // w x rows x 4
};

}  // namespace

Expected<LabelMap> refineSeams(const SeamInputs& in, const ReducedSeams& seams, int bandRows,
                               const std::function<bool(double)>& progress) {
    const int n = int(in.inputs.size());
    const Frame& frame = in.frame;
    const Reduction& red = in.reduction;
    const int s = red.scale;
    const int width = frame.width;
    LabelMap map(width, frame.height);
    const Blocks blocks{in, seams};

    std::vector<BandImage> band(static_cast<std::size_t>(n));
    std::vector<int32_t> labels, previous;
    std::vector<uint8_t> corridor, boundary;
    std::vector<int32_t> nodeOf, cells, inCorridor;
    std::vector<RowReader> readers(static_cast<std::size_t>(threadCount()));
    MaxFlow flow;
    const int corridorRadius = s;
    const int rowsPerBand = std::max(bandRows, 4 * corridorRadius + 4);

    for (int y0 = 0; y0 < frame.height; y0 += rowsPerBand) {
        if (progress && !progress(double(y0) / frame.height)) return cancellation();
        const int y1 = std::min(frame.height, y0 + rowsPerBand);
        const int rows = y1 - y0;
        // Rows of every image the band reaches, one more above and below.
        Expected<void> loaded =
            forEachIndex(0, n, 1, [&](int32_t i, int32_t slot) -> Expected<void> {
                BandImage& image = band[std::size_t(i)];
                const Placement& place = in.places[std::size_t(i)];
                const int top = std::max(firstRow(frame, place), y0 - 1);
                const int bottom = std::min(lastRow(frame, place), y1 + 1);
                image.rows = 0;
                if (bottom <= top || s == 1) return {};
                image.first = top;
                image.rows = bottom - top;
                try {
                    image.pixels.resize(std::size_t(place.w) * std::size_t(image.rows) * 4);
                } catch (const std::bad_alloc&) {
                    return Error{ErrorCode::noMemory, "no memory for the seams' rows"};
                }
                Expected<const float*> read = readers[std::size_t(slot)].read(
                    *in.inputs[std::size_t(i)].source, top - place.y, image.rows);
                if (!read) return read.error();
                std::vector<float> factors(std::size_t(place.w) * 3);
                for (int r = 0; r < image.rows; ++r) {
                    in.corrections[std::size_t(i)].rowFactors(top + r - place.y, 0, place.w,
                                                              factors.data());
                    const float* src = *read + std::size_t(r) * std::size_t(place.w) * 4;
                    float* dst = image.pixels.data() + std::size_t(r) * std::size_t(place.w) * 4;
                    for (int c = 0; c < place.w; ++c) {
                        const bool has = src[4 * c + 3] > 0.0f;
                        for (int k = 0; k < 3; ++k)
                            dst[4 * c + k] =
                                has ? src[4 * c + k] * factors[std::size_t(c) * 3 + k] : 0.0f;
                        dst[4 * c + 3] = has ? 1.0f : 0.0f;
                    }
                }
                return {};
            });
        if (!loaded) return loaded.error();

        // The pixel of image i at panorama (x, y), or null where it has none.
        auto pixel = [&](int32_t i, int x, int y) -> const float* {
            const BandImage& image = band[std::size_t(i)];
            const int r = y - image.first;
            if (r < 0 || r >= image.rows) return nullptr;
            const int c = imageColumn(frame, in.places[std::size_t(i)], x);
            if (c < 0) return nullptr;
            const float* p =
                image.pixels.data() +
                (std::size_t(r) * std::size_t(in.places[std::size_t(i)].w) + std::size_t(c)) * 4;
            return p[3] > 0.0f ? p : nullptr;
        };

        // First labels: the block's image where it has the pixel.
        labels.assign(std::size_t(width) * std::size_t(rows), kNoImage);
        if (s == 1) {
            for (int r = 0; r < rows; ++r)
                std::copy_n(seams.labels.begin() + std::ptrdiff_t(y0 + r) * width, width,
                            labels.begin() + std::ptrdiff_t(r) * width);
        } else {
            // Which images reach each row of the band.
            Expected<void> started =
                forEachIndex(0, rows, 4, [&](int32_t r, int32_t) -> Expected<void> {
                    const int y = y0 + r, by = y / s;
                    std::vector<int32_t> reach;
                    for (int32_t i = 0; i < n; ++i) {
                        const BandImage& image = band[std::size_t(i)];
                        if (image.rows > 0 && y >= image.first && y < image.first + image.rows)
                            reach.push_back(i);
                    }
                    for (int x = 0; x < width; ++x) {
                        const int bx = x / s;
                        int32_t chosen = seams.labels[std::size_t(by) * red.width + bx];
                        if (chosen != kNoImage && pixel(chosen, x, y)) {
                            labels[std::size_t(r) * width + x] = chosen;
                            continue;
                        }
                        chosen = kNoImage;
                        // A neighbouring block's image, else the deepest one.
                        for (int k = 0; k < 8 && chosen == kNoImage; ++k) {
                            static const int dx[8] = {-1, 1, 0, 0, -1, 1, -1, 1};
                            static const int dy[8] = {0, 0, -1, 1, -1, -1, 1, 1};
                            int nx = bx + dx[k];
                            const int ny = by + dy[k];
                            if (ny < 0 || ny >= red.height) continue;
                            if (nx < 0 || nx >= red.width) {
                                if (!frame.wrap) continue;
                                nx = (nx + red.width) % red.width;
                            }
                            const int32_t other = seams.labels[std::size_t(ny) * red.width + nx];
                            if (other != kNoImage && pixel(other, x, y)) chosen = other;
                        }
                        float deepest = -1.0f;
                        if (chosen == kNoImage)
                            for (int32_t i : reach) {
                                if (!pixel(i, x, y)) continue;
                                const float d = blocks.depth(i, bx, by);
                                if (d > deepest) {
                                    deepest = d;
                                    chosen = i;
                                }
                            }
                        labels[std::size_t(r) * width + x] = chosen;
                    }
                    return {};
                });
            if (!started) return started.error();
        }

        if (s > 1) {
            // The corridor: pixels within corridorRadius of a seam.
            auto label = [&](int x, int r) -> int32_t {
                if (r < 0) return previous.empty() ? kNoImage : previous[std::size_t(x)];
                return labels[std::size_t(r) * width + x];
            };
            boundary.assign(labels.size(), 0);
            for (int r = 0; r < rows; ++r)
                for (int x = 0; x < width; ++x) {
                    const int32_t a = label(x, r);
                    if (a == kNoImage) continue;
                    const int xr = x + 1 < width ? x + 1 : (frame.wrap ? 0 : -1);
                    const int32_t others[3] = {xr >= 0 ? label(xr, r) : kNoImage,
                                               r + 1 < rows ? label(x, r + 1) : kNoImage,
                                               label(x, r - 1)};
                    for (int k = 0; k < 3; ++k) {
                        if (others[k] == kNoImage || others[k] == a) continue;
                        boundary[std::size_t(r) * width + x] = 1;
                        if (k == 0) boundary[std::size_t(r) * width + xr] = 1;
                        if (k == 1) boundary[std::size_t(r + 1) * width + x] = 1;
                    }
                }
            corridor.assign(labels.size(), 0);
            std::vector<uint8_t> across(labels.size(), 0);
            for (int r = 0; r < rows; ++r) {
                const uint8_t* b = boundary.data() + std::size_t(r) * width;
                uint8_t* o = across.data() + std::size_t(r) * width;
                int last = -1000000;  // the last boundary pixel seen, going right
                for (int pass = 0; pass < (frame.wrap ? 2 : 1); ++pass)
                    for (int x = 0; x < width; ++x) {
                        if (b[x]) last = x + pass * width;
                        if (x + pass * width - last <= corridorRadius) o[x] = 1;
                    }
                last = 1000000;
                for (int pass = 0; pass < (frame.wrap ? 2 : 1); ++pass)
                    for (int x = width - 1; x >= 0; --x) {
                        if (b[x]) last = x - pass * width;
                        if (last - (x - pass * width) <= corridorRadius) o[x] = 1;
                    }
            }
            for (int x = 0; x < width; ++x) {
                int last = -1000000;
                for (int r = 0; r < rows; ++r) {
                    if (across[std::size_t(r) * width + x]) last = r;
                    if (r - last <= corridorRadius) corridor[std::size_t(r) * width + x] = 1;
                }
                last = 1000000;
                for (int r = rows - 1; r >= 0; --r) {
                    if (across[std::size_t(r) * width + x]) last = r;
                    if (last - r <= corridorRadius) corridor[std::size_t(r) * width + x] = 1;
                }
            }
            // The pairs of images that meet in the corridor.
            inCorridor.clear();
            std::vector<std::pair<int32_t, int32_t>> pairs;
            for (int r = 0; r < rows; ++r)
                for (int x = 0; x < width; ++x) {
                    if (!corridor[std::size_t(r) * width + x]) continue;
                    inCorridor.push_back(r * width + x);
                    const int32_t a = label(x, r);
                    if (a == kNoImage) continue;
                    const int xr = x + 1 < width ? x + 1 : (frame.wrap ? 0 : -1);
                    const int32_t others[3] = {xr >= 0 ? label(xr, r) : kNoImage,
                                               r + 1 < rows ? label(x, r + 1) : kNoImage,
                                               label(x, r - 1)};
                    for (int32_t b : others)
                        if (b != kNoImage && b != a)
                            pairs.emplace_back(std::min(a, b), std::max(a, b));
                }
            std::sort(pairs.begin(), pairs.end());
            pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

            auto diff = [&](int32_t a, int32_t b, int x, int r) {
                const int y = y0 + r;
                const float* pa = pixel(a, x, y);
                const float* pb = pixel(b, x, y);
                if (!pa || !pb) return kMissingCost;
                float d =
                    std::fabs(pa[0] - pb[0]) + std::fabs(pa[1] - pb[1]) + std::fabs(pa[2] - pb[2]);
                const int nx[2] = {x + 1 < width ? x + 1 : (frame.wrap ? 0 : -1), x};
                const int ny[2] = {y, y + 1};
                for (int k = 0; k < 2; ++k) {
                    if (nx[k] < 0) continue;
                    const float* qa = pixel(a, nx[k], ny[k]);
                    const float* qb = pixel(b, nx[k], ny[k]);
                    if (!qa || !qb) continue;
                    for (int c = 0; c < 3; ++c)
                        d += kGradientWeight * std::fabs((qa[c] - pa[c]) - (qb[c] - pb[c]));
                }
                return d;
            };
            Grid grid;
            grid.width = width;
            grid.rows = rows;
            grid.wrap = frame.wrap;
            grid.labels = labels.data();
            grid.above = previous.empty() ? nullptr : previous.data();
            nodeOf.assign(labels.size(), -1);
            SwapCosts costs;
            costs.diff = diff;
            int32_t moveA = 0, moveB = 0;
            costs.pairCost = [&](int x, int r) { return diff(moveA, moveB, x, r); };
            for (const auto& [a, b] : pairs) {
                moveA = a;
                moveB = b;
                cells.clear();
                for (int32_t cell : inCorridor) {
                    const int32_t l = labels[std::size_t(cell)];
                    if (l != a && l != b) continue;
                    const int x = cell % width, y = y0 + cell / width;
                    if (pixel(a, x, y) && pixel(b, x, y)) cells.push_back(cell);
                }
                swapMove(grid, a, b, cells, nodeOf, costs, flow);
            }
        }

        for (int r = 0; r < rows; ++r) map.appendRow(labels.data() + std::size_t(r) * width);
        previous.assign(labels.end() - width, labels.end());
    }
    return map;
}

}  // namespace kv::blend_detail
