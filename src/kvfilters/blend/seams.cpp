/*
 * Decides which image each panorama pixel is taken from, so that the borders between images run
 * where the two differ little. startSeams gives blocks of the reduced panorama to the image that
 * covers them most deeply, cutReducedSeams improves those labels by graph cuts between pairs of
 * images, and refineSeams carries them to full scale in bands, cutting again only in a corridor
 * around the seams. They run in that order, handing ReducedSeams on. Both cutting stages use
 * swapMove, which sees only a grid of labels and cost functions. The result is a LabelMap, which
 * stores each row as runs.
 */
#include "kvfilters/blend/seams.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "kvfilters/blend/buffer.h"
#include "kvfilters/blend/max_flow.h"
#include "kvfilters/blend/parallel.h"
#include "kvfilters/blend/pyramid.h"
#include "kvfilters/blend/sources.h"

namespace kv::blend_detail {

namespace {

// Costs of the cuts, in encoded sample units summed over the three channels.
constexpr float kGradientWeight = 1.0f;
constexpr float kMissingCost = 1.0f;  // one of the two images does not cover the pixel
// Keeps a seam from wandering where the images agree: with no difference at all, a seam along 100
// pairs costs 0.2 and one along 60 pairs 0.12.
constexpr float kStepCost = 0.002f;   // per neighbour pair the seam separates
constexpr float kEdgeCost = 0.02f;    // a block given to an image at its very edge
constexpr int kRounds = 3;            // at most; rounds stop once one changes nothing

// A grid of labels the cuts change: width x rows, row 0 below `above` (a
// fixed row, or none).
struct Grid {
    int width = 0;
    int rows = 0;
    bool wrap = false;
    int32_t* labels = nullptr;
    const int32_t* above = nullptr;
};

// diff prices a border with a cell outside the move, whose label may be a third image. pairCost
// prices one between two cells of the move, where only the move's two images matter, so it may
// hold a widened difference.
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
// of which cover them, each take a or b at the least cost of the cut; the
// number of cells that changed.
int swapMove(const Grid& grid, int32_t a, int32_t b, const std::vector<int32_t>& cells,
             std::vector<int32_t>& nodeOf, const SwapCosts& costs, MaxFlow& flow,
             std::vector<float>& own, int32_t* stamps = nullptr, int32_t stamp = 0) {
    const int n = int(cells.size());
    if (n == 0) return 0;
    own.resize(std::size_t(n));
    // All nodes are numbered before any edge is built, because a cell must recognise a later
    // neighbour as a node too. nodeOf must hold -1 for the other cells on entry, or a fixed cell
    // would pass for a node.
    for (int k = 0; k < n; ++k) {
        const int cell = cells[std::size_t(k)];
        nodeOf[std::size_t(cell)] = k;
        own[std::size_t(k)] = costs.pairCost(cell % grid.width, cell / grid.width);
    }
    flow.reset(n);
    for (int k = 0; k < n; ++k) {
        const int cell = cells[std::size_t(k)];
        const int cx = cell % grid.width, cy = cell / grid.width;
        float costA = costs.data ? costs.data(a, cx, cy) : 0.0f;
        float costB = costs.data ? costs.data(b, cx, cy) : 0.0f;
        // Adds the cost of the border towards (qx, qy): an edge if that cell takes part in the
        // move, else a terminal cost of cell k against the neighbour's fixed label.
        auto neighbour = [&](int qx, int qy) {
            int32_t label;
            if (qy < 0) {
                if (!grid.above) return;
                label = grid.above[qx];
            } else {
                const int q = qy * grid.width + qx;
                const int node = nodeOf[std::size_t(q)];
                if (node >= 0) {
                    // Both ends come across the pair, so only the lower-numbered one adds the
                    // edge. Its capacity is the same both ways, since the cost does not depend on
                    // which of the two takes a.
                    if (node > k) {
                        const float v = own[std::size_t(k)] + own[std::size_t(node)] + kStepCost;
                        flow.addEdge(k, node, v, v);
                    }
                    return;
                }
                label = grid.labels[q];
            }
            // A neighbour without an image costs nothing, whichever image the cell takes.
            if (label == kNoImage) return;
            // A fixed neighbour charges only the choices that differ from it. If it is labelled a,
            // and a and b differ by 0.1 at both cells, costB grows by 0.202 and costA by nothing;
            // a third image charges both.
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
        // In the first row this is row -1, which reads grid.above. The last row is charged nothing
        // towards what lies below the grid.
        neighbour(cx, cy - 1);
        if (cy + 1 < grid.rows) neighbour(cx, cy + 1);
        // Staying with the source (a) costs costA, going to the sink costB.
        flow.addTerminals(k, costB, costA);
    }
    flow.solve();
    int changed = 0;
    for (int k = 0; k < n; ++k) {
        const int cell = cells[std::size_t(k)];
        // A node left on the source's side has had its link to the sink cut, at the price of
        // costA, so it takes a.
        const int32_t label = flow.sourceSide(k) ? a : b;
        if (grid.labels[cell] != label) {
            ++changed;
            if (stamps) stamps[cell] = stamp;
        }
        grid.labels[cell] = label;
        // Puts nodeOf back to -1 at just these cells, so the next move can use it without clearing
        // the whole array.
        nodeOf[std::size_t(cell)] = -1;
    }
    return changed;
}

// Calls f(x, y) for block (bx, by) and its eight neighbours within the
// reduced panorama (across the 360-degree seam when it wraps) until f
// returns false; whether it never did.
template <class F>
bool aroundBlock(const Reduction& red, bool wrap, int bx, int by, F f) {
    // The block itself is visited too, at dx = dy = 0.
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            int nx = bx + dx;
            const int ny = by + dy;
            if (ny < 0 || ny >= red.height) continue;
            if (nx < 0 || nx >= red.width) {
                if (!wrap) continue;
                nx = (nx + red.width) % red.width;
            }
            if (!f(nx, ny)) return false;
        }
    return true;
}

// out = the largest value of in within radius along lines of count values
// (step apart), lines of them lineStep apart.
void largestWithin(const float* in, float* out, int count, int step, int lines, int lineStep,
                   int radius) {
    // in and out must be different arrays, since values behind c are still read for later outputs.
    // The window is shortened at the ends of a line, and each output costs up to 2 * radius + 1
    // reads.
    for (int line = 0; line < lines; ++line) {
        const float* i = in + std::ptrdiff_t(line) * lineStep;
        float* o = out + std::ptrdiff_t(line) * lineStep;
        for (int c = 0; c < count; ++c) {
            // Starting from 0 suits differences, which are not negative.
            float m = 0;
            for (int k = std::max(0, c - radius); k <= std::min(count - 1, c + radius); ++k)
                m = std::max(m, i[std::ptrdiff_t(k) * step]);
            o[std::ptrdiff_t(c) * step] = m;
        }
    }
}

// Chamfer distance (3-4, in blocks) of every valid block of a grid from the
// nearest block the image does not cover whole (the box's outside included).
std::vector<float> depthOf(const BlockGrid& grid, bool aroundTheSeam) {
    const int cols = grid.box.cols, rows = grid.box.rows;
    constexpr float kFar = 1e9f;
    std::vector<float> d(std::size_t(cols) * std::size_t(rows));
    // Blocks not covered whole are where distances start and stay 0; the others begin farther away
    // than any real distance.
    for (std::size_t k = 0; k < d.size(); ++k) d[k] = grid.blocks[k].valid ? kFar : 0.0f;
    auto at = [&](int c, int r) -> float {
        // Above and below the box counts as uncovered, and so do its sides unless the box goes
        // right round the panorama.
        if (r < 0 || r >= rows) return 0.0f;
        if (c < 0 || c >= cols) {
            if (!aroundTheSeam) return 0.0f;
            c = (c + cols) % cols;
        }
        return d[std::size_t(r) * std::size_t(cols) + std::size_t(c)];
    };
    // Around the seam, a second sweep carries distances across it.
    for (int sweep = 0; sweep < (aroundTheSeam ? 2 : 1); ++sweep) {
        // Each block takes the best of the neighbours this pass has already visited, to the left
        // and above; the pass below does the same from the right and from below.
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
    // A straight step counted 3, so this turns the sums into blocks. In a box of 3 x 3 covered
    // blocks that does not go round, the centre gets 6 / 3 = 2 and the eight around it get 1.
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
        // The index counts within image i's own box, so it fits the depth and colour of that image
        // only.
        const int k = grid.box.index(in.reduction, in.frame.wrap, x, y);
        return k >= 0 && grid.blocks[std::size_t(k)].valid ? k : -1;
    }
    // Whether image i has a pixel in block (x, y).
    bool seen(int32_t i, int x, int y) const {
        const BlockGrid& grid = in.grids[std::size_t(i)];
        const int k = grid.box.index(in.reduction, in.frame.wrap, x, y);
        return k >= 0 && grid.blocks[std::size_t(k)].seen;
    }
    // 0 both outside the image's box and in a block it covers only in part, so either counts as
    // the very edge.
    float depth(int32_t i, int x, int y) const {
        const BlockGrid& grid = in.grids[std::size_t(i)];
        const int k = grid.box.index(in.reduction, in.frame.wrap, x, y);
        return k >= 0 ? seams.depth[std::size_t(i)][std::size_t(k)] : 0.0f;
    }
    // The block to the right, going round when the panorama wraps; -1 after the last column when
    // it does not.
    int right(int x) const { return x + 1 < in.reduction.width ? x + 1 : (in.frame.wrap ? 0 : -1); }
    float diff(int32_t a, int32_t b, int x, int y) const {
        const int ka = valid(a, x, y), kb = valid(b, x, y);
        if (ka < 0 || kb < 0) return kMissingCost;
        const float* ca = &seams.colour[std::size_t(a)][std::size_t(ka) * 3];
        const float* cb = &seams.colour[std::size_t(b)][std::size_t(kb) * 3];
        // The colour difference, to which the loop below adds how differently the two images
        // change towards the right and lower blocks. A steady offset of 0.1 per channel costs 0.3
        // and adds no gradient cost, while an edge that only one image shows adds to it.
        float d = std::fabs(ca[0] - cb[0]) + std::fabs(ca[1] - cb[1]) + std::fabs(ca[2] - cb[2]);
        const int nx[2] = {right(x), x}, ny[2] = {y, y + 1 < in.reduction.height ? y + 1 : -1};
        for (int k = 0; k < 2; ++k) {
            if (nx[k] < 0 || ny[k] < 0) continue;
            const int qa = valid(a, nx[k], ny[k]), qb = valid(b, nx[k], ny[k]);
            // A neighbour that one of the two does not cover leaves its gradient out instead of
            // being charged as missing.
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

// Rows must come from the top down, since a row is found by its place in rowStart_. The labels 2 2
// 5 become the runs (end 2, label 2) and (end 3, label 5). The width must be at least 1, because
// labels[0] is read at once.
void LabelMap::appendRow(const int32_t* labels) {
    int32_t current = labels[0];
    for (int x = 1; x < width_; ++x) {
        if (labels[x] == current) continue;
        runs_.push_back(Run{x, current});
        current = labels[x];
    }
    // The last run closes at the width, so a row's runs leave no column out.
    runs_.push_back(Run{width_, current});
    // Where this row's runs end is where the next row's begin, which is why runAt reads entries y
    // and y + 1.
    rowStart_.push_back(uint32_t(runs_.size()));
}

// end is exclusive, so the run holding x is the first whose end exceeds it: with ends 2 and 3,
// column 2 lies in the second run. x must be below the width, or the result points past the row's
// runs.
const LabelMap::Run* LabelMap::runAt(int y, int x) const {
    const Run* first = runs_.data() + rowStart_[std::size_t(y)];
    const Run* last = runs_.data() + rowStart_[std::size_t(y) + 1];
    return std::upper_bound(first, last, x, [](int v, const Run& run) { return v < run.end; });
}

// The inner loop moves x0 on, so the outer one steps to the next run just when the current one is
// used up. x1 must not exceed the width.
void LabelMap::row(int y, int x0, int x1, int32_t* labels) const {
    for (const Run* run = runAt(y, x0); x0 < x1; ++run)
        for (const int end = std::min(run->end, x1); x0 < end; ++x0) *labels++ = run->label;
}

// Compares whole runs, so the time taken depends on the runs crossed and not on the columns. An
// empty range gives true.
bool LabelMap::only(int y, int x0, int x1, int32_t label) const {
    for (const Run* run = runAt(y, x0); x0 < x1; x0 = run->end, ++run)
        if (run->label != label) return false;
    return true;
}

// Writes 1 where the run carries label and 0 elsewhere, which is one image's seam mask over the
// range; out[0] belongs to column x0.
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
    // Sized before the loop over the images, so that each thread fills only its own image's
    // entries and the outer vectors do not move under the others.
    seams.depth.resize(std::size_t(n));
    seams.colour.resize(std::size_t(n));
    (void)forEachIndex(0, n, 1, [&](int32_t i, int32_t) -> Expected<void> {
        const BlockGrid& grid = in.grids[std::size_t(i)];
        // Only a box spanning all the columns has its last column next to its first, so only then
        // may distances pass across the seam.
        const bool around = in.frame.wrap && grid.box.cols >= red.width;
        seams.depth[std::size_t(i)] = depthOf(grid, around);
        // Corrected encoded colours at the blocks' centres.
        std::vector<float>& colour = seams.colour[std::size_t(i)];
        // Three floats per block, in the order of grid.blocks. Blocks not covered whole stay 0 and
        // are not read, since diff asks valid first.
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
                // The panorama's edge may cut the last block short, so half its real width is
                // used: with s = 8 and a width of 100, block 12 has 4 columns and its centre is
                // 98.
                const int px = bx * s + std::min(s, in.frame.width - bx * s) / 2;
                const int py = (grid.box.y0 + r) * s +
                               std::min(s, in.frame.height - (grid.box.y0 + r) * s) / 2;
                int ic = imageColumn(in.frame, place, px);
                // Keeps the column handed to rowFactors inside the image when the centre has none
                // there; the row is clamped for the same reason.
                if (ic < 0) ic = 0;
                const int ir = std::clamp(py - place.y, 0, place.h - 1);
                float factor[3];
                correction.rowFactors(ir, ic, ic + 1, factor);
                // The value is encoded first and the factor applied afterwards, the order
                // refineSeams also follows with its samples. Negative values are raised to 0,
                // because pow of a negative number with a fractional exponent is not a number.
                for (int ch = 0; ch < 3; ++ch)
                    colour[k * 3 + ch] =
                        float(std::pow(std::max(double(block.linear[ch]), 0.0), 1.0 / in.gamma)) *
                        factor[ch];
            }
        return {};
    });

    // Each block to the image that covers it deepest inside.
    seams.labels.assign(std::size_t(red.width) * std::size_t(red.height), kNoImage);
    // A block covered whole is at least 1 deep, so it beats this 0; a block that no image covers
    // whole keeps kNoImage.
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
                // Strict, so on equal depth the image with the lower index stays.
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
            // Looking only right and down comes across each pair of neighbouring blocks from one
            // side.
            const int qx[2] = {blocks.right(x), x}, qy[2] = {y, y + 1 < red.height ? y + 1 : -1};
            for (int k = 0; k < 2; ++k) {
                if (qx[k] < 0 || qy[k] < 0) continue;
                const int32_t b = seams.labels[std::size_t(qy[k]) * red.width + qx[k]];
                if (b == kNoImage || b == a) continue;
                // Measures only where both images cover both blocks; elsewhere there is no overlap
                // to measure.
                if (blocks.valid(b, x, y) < 0 || blocks.valid(a, qx[k], qy[k]) < 0) continue;
                // At each of the two blocks the shallower image limits the overlap, and the two
                // limits are averaged: 3 and 4 give 3.5 blocks, which is 28 pixels at a scale of
                // 8.
                widths.push_back(0.5f * (std::min(blocks.depth(a, x, y), blocks.depth(b, x, y)) +
                                         std::min(blocks.depth(a, qx[k], qy[k]),
                                                  blocks.depth(b, qx[k], qy[k]))));
            }
        }
    if (!widths.empty()) {
        // The median, so that a few very narrow or very wide places do not decide; of an even
        // count it is the upper of the middle two. With nothing measured, halfWidth is left as it
        // was made.
        std::nth_element(widths.begin(), widths.begin() + widths.size() / 2, widths.end());
        seams.halfWidth = double(widths[widths.size() / 2]) * red.scale;
    }
    return seams;
}

// Changes seams->labels in place, by swap moves over the pairs of images whose boxes meet. A move
// relabels only blocks that both images cover whole, so no block ends up with an image that covers
// it in part.
void cutReducedSeams(const SeamInputs& in, double reach, ReducedSeams* seams) {
    const int n = int(in.inputs.size());
    const Reduction& red = in.reduction;
    const Blocks blocks{in, *seams};
    // The reach in blocks: 64 pixels at a scale of 8 give 8. The upper limit also bounds the
    // window that largestWithin scans for each block.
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

    std::vector<float> own;
    // A move gives the same cut again unless another one changed a label
    // among its cells or next to them since it ran: each change carries the
    // number of its move.
    std::vector<int32_t> stamps(seams->labels.size(), -1);
    // Indexed by a * n + b with a below b; -1 says that the pair has not been cut yet.
    std::vector<int32_t> lastRun(std::size_t(n) * std::size_t(n), -1);
    int32_t moves = 0;
    int changed = 1;
    for (int round = 0; round < kRounds && changed > 0; ++round) {
        changed = 0;
        for (int32_t a = 0; a < n; ++a)
            for (int32_t b = a + 1; b < n; ++b) {
                const BlockGrid& ga = in.grids[std::size_t(a)];
                if (!boxesMeet(ga.box, in.grids[std::size_t(b)].box, red, in.frame.wrap)) continue;
                // The cells of the move, and the box of a's cells b covers too.
                const BlockGrid& gb = in.grids[std::size_t(b)];
                const int cols = ga.box.cols;
                // The rows both boxes share, counted from the top of a's box. When there are none
                // the loop below does not run, and the empty list of cells ends the move.
                const int rowFrom = std::max(ga.box.y0, gb.box.y0) - ga.box.y0;
                const int rowTo =
                    std::min(ga.box.y0 + ga.box.rows, gb.box.y0 + gb.box.rows) - ga.box.y0;
                cells.clear();
                // Kept in a's own columns and not the panorama's, so that the box stays in one
                // piece where a runs across the 360-degree seam.
                int c0 = cols, c1 = -1, r0 = rowTo, r1 = -1;
                for (int r = rowFrom; r < rowTo; ++r)
                    for (int c = 0; c < cols; ++c) {
                        if (!ga.blocks[std::size_t(r) * cols + c].valid) continue;
                        const int x = ga.box.blockColumn(red, in.frame.wrap, c), y = ga.box.y0 + r;
                        if (blocks.valid(b, x, y) < 0) continue;
                        c0 = std::min(c0, c);
                        c1 = std::max(c1, c);
                        r0 = std::min(r0, r);
                        r1 = std::max(r1, r);
                        // The box takes in all blocks both images cover, the cells only those now
                        // labelled a or b. Blocks held by a third image thus still bring their
                        // differences into the widening below.
                        const int32_t label = seams->labels[std::size_t(y) * red.width + x];
                        if (label == a || label == b) cells.push_back(y * red.width + x);
                    }
                if (cells.empty()) continue;
                int32_t& last = lastRun[std::size_t(a) * std::size_t(n) + std::size_t(b)];
                if (last >= 0) {
                    bool stale = false;
                    for (int r = std::max(r0 - 1, 0);
                         r <= std::min(r1 + 1, ga.box.rows - 1) && !stale; ++r)
                        for (int c = c0 - 1; c <= c1 + 1 && !stale; ++c) {
                            int x = ga.box.x0 + c;
                            // c0 - 1 can be negative and % keeps the sign, hence the addition and
                            // the second %.
                            if (in.frame.wrap) x = (x % red.width + red.width) % red.width;
                            if (x < 0 || x >= red.width) continue;
                            // Strictly later: changes made by the pair's own last run carry the
                            // number held in last and do not call for another.
                            stale = stamps[std::size_t(ga.box.y0 + r) * red.width + x] > last;
                        }
                    if (!stale) continue;
                }
                // The same number that the cut below stamps on the labels it changes.
                last = moves;
                // The pair's difference there, and its largest within reach.
                const int pc = c1 - c0 + 1, pr = r1 - r0 + 1;
                // Blocks that one of the two does not cover stay 0 here, so the widening does not
                // spread a cost inwards from the edge of the overlap.
                pair.assign(std::size_t(pc) * std::size_t(pr), 0.0f);
                for (int r = r0; r <= r1; ++r)
                    for (int c = c0; c <= c1; ++c) {
                        if (!ga.blocks[std::size_t(r) * cols + c].valid) continue;
                        const int x = ga.box.blockColumn(red, in.frame.wrap, c), y = ga.box.y0 + r;
                        if (blocks.valid(b, x, y) < 0) continue;
                        pair[std::size_t(r - r0) * pc + (c - c0)] = blocks.diff(a, b, x, y);
                    }
                widened.assign(pair.size(), 0.0f);
                // Across into widened, then down and back into pair: together the largest
                // difference in a square of 2 * widen + 1 blocks a side. Seams are thus pushed
                // away from a mismatch by up to widen blocks, not merely off the block that shows
                // it.
                largestWithin(pair.data(), widened.data(), pc, 1, pr, pc, widen);
                largestWithin(widened.data(), pair.data(), pr, pc, pc, 1, widen);
                SwapCosts costs;
                // Borders with blocks outside the move use the plain difference, since they may
                // concern a third image, of which pair holds nothing.
                costs.diff = [&](int32_t x, int32_t y, int cx, int cy) {
                    return blocks.diff(x, y, cx, cy);
                };
                costs.pairCost = [&](int cx, int cy) {
                    // From the panorama's block to a's box, and from there to the smaller box that
                    // pair covers.
                    const int k = ga.box.index(red, in.frame.wrap, cx, cy);
                    if (k < 0) return kMissingCost;
                    const int r = k / cols - r0, c = k % cols - c0;
                    return r >= 0 && r < pr && c >= 0 && c < pc ? pair[std::size_t(r) * pc + c]
                                                                : kMissingCost;
                };
                costs.data = [&](int32_t label, int cx, int cy) {
                    // Falls from kEdgeCost at the image's edge to 0 at edgeReach: with widen = 8,
                    // a depth of 5 costs 0.02 * (1 - 5 / 10) = 0.01. It keeps seams off the edges
                    // where the differences are small too.
                    return kEdgeCost *
                           std::max(0.0f, 1.0f - blocks.depth(label, cx, cy) / edgeReach);
                };
                changed +=
                    swapMove(grid, a, b, cells, nodeOf, costs, flow, own, stamps.data(), moves);
                ++moves;
            }
    }
}

namespace {

// One image's rows of a band at full scale: corrected encoded RGB and 1 where
// the image has the pixel, 0 where not.
struct BandImage {
    int first = 0;  // panorama row of the data's first row
    int rows = 0;
    Buffer<float> pixels;  // w x rows x 4; only the columns loaded are written
};

}  // namespace

// Goes down the panorama in bands. For each it loads the columns near seams, gives every pixel a
// first label from the reduced ones, moves the seams within the corridor by one swap move per pair
// of images, and appends the rows to the map. The band's last row is passed on to the next as
// fixed, so that seams continue from band to band.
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
    std::vector<uint8_t> corridor, loadedColumns;
    std::vector<int32_t> nodeOf, cells, inCorridor;
    std::vector<float> own;
    // One reader per thread slot, as several images are read at once.
    std::vector<RowReader> readers(static_cast<std::size_t>(threadCount()));
    MaxFlow flow;
    // Within half a block of where the seams on the reduced scale run.
    const int corridorRadius = std::max(1, s / 2);
    // Keeps a band several blocks high however small bandRows is: with s = 8 it has at least 36
    // rows, against a corridor radius of 4.
    const int rowsPerBand = std::max(bandRows, 4 * s + 4);
    // This and nodeOf are sized once for a full band. They must be all 0 and all -1 when a band
    // begins, and each band resets only the entries it touched.
    corridor.assign(std::size_t(width) * std::size_t(rowsPerBand), 0);
    nodeOf.assign(corridor.size(), -1);

    // Blocks no image touches.
    std::vector<uint8_t> empty(std::size_t(red.width) * std::size_t(red.height), 1);
    for (int32_t i = 0; i < n; ++i) {
        const BlockGrid& grid = in.grids[std::size_t(i)];
        for (int r = 0; r < grid.box.rows; ++r)
            for (int c = 0; c < grid.box.cols; ++c)
                if (grid.blocks[std::size_t(r) * grid.box.cols + c].seen)
                    empty[std::size_t(grid.box.y0 + r) * red.width +
                          grid.box.blockColumn(red, frame.wrap, c)] = 0;
    }
    // For kNoImage this asks that no image has a pixel in the block; for an image, that it covers
    // the block whole.
    auto whole = [&](int32_t l, int bx, int by) {
        return l == kNoImage ? empty[std::size_t(by) * red.width + bx] != 0
                             : blocks.valid(l, bx, by) >= 0;
    };
    // The one image that touches each block and its eight neighbours, if
    // only one does (kNoImage where none does, -2 where several do).
    constexpr int32_t kSeveral = -2;
    std::vector<int32_t> alone(std::size_t(red.width) * std::size_t(red.height), kNoImage);
    for (int32_t i = 0; i < n; ++i) {
        const BlockGrid& grid = in.grids[std::size_t(i)];
        for (int r = 0; r < grid.box.rows; ++r)
            for (int c = 0; c < grid.box.cols; ++c) {
                if (!grid.blocks[std::size_t(r) * grid.box.cols + c].seen) continue;
                const int bx = grid.box.blockColumn(red, frame.wrap, c), by = grid.box.y0 + r;
                aroundBlock(red, frame.wrap, bx, by, [&](int nx, int ny) {
                    int32_t& a = alone[std::size_t(ny) * red.width + nx];
                    // Once two images have met at a block it stays kSeveral, whichever images come
                    // later.
                    a = a == kNoImage || a == i ? i : kSeveral;
                    return true;
                });
            }
    }
    // Blocks no seam comes near: one image alone touches them and their
    // neighbours (it is the label of all their pixels, whether it has them
    // or not: where it has none, nothing shows), or their image covers them
    // whole, and their eight neighbours, which have the same image, too.
    std::vector<uint8_t> settled(std::size_t(red.width) * std::size_t(red.height), 0);
    std::vector<int32_t> settledLabel(settled.size(), kNoImage);
    // At a scale of 1 the reduced labels already are one per pixel and are copied further down, so
    // no block is settled.
    for (int by = 0; by < red.height && s > 1; ++by)
        for (int bx = 0; bx < red.width; ++bx) {
            const std::size_t at = std::size_t(by) * red.width + bx;
            if (alone[at] != kSeveral) {
                settled[at] = 1;
                settledLabel[at] = alone[at];
                continue;
            }
            const int32_t l = seams.labels[at];
            settledLabel[at] = l;
            // The block itself is among those visited, so its own image must cover it whole as
            // well.
            const bool calm = aroundBlock(red, frame.wrap, bx, by, [&](int nx, int ny) {
                return seams.labels[std::size_t(ny) * red.width + nx] == l && whole(l, nx, ny);
            });
            settled[std::size_t(by) * red.width + bx] = calm;
        }

    for (int y0 = 0; y0 < frame.height; y0 += rowsPerBand) {
        if (progress && !progress(double(y0) / frame.height)) return cancellation();
        const int y1 = std::min(frame.height, y0 + rowsPerBand);
        const int rows = y1 - y0;
        // The columns each row of the band needs, with its neighbours': those
        // of unsettled blocks and two more on either side.
        std::vector<std::vector<Span>> needed(std::size_t(rows + 2));
        // Entry r + 1 serves row y0 + r, so the first and last entries are the rows just outside
        // the band, which the differences at its edges read. Rows beyond the panorama stay without
        // spans.
        for (int r = -1; r <= rows; ++r) {
            const int y = y0 + r;
            if (y < 0 || y >= frame.height) continue;
            std::vector<Span>& spans = needed[std::size_t(r + 1)];
            for (int bx = 0; bx < red.width; ++bx) {
                bool open = false;
                for (int dy = -1; dy <= 1 && !open; ++dy) {
                    // A row is loaded as well when the one above or below it lies in an unsettled
                    // block, because differences and borders look one row further.
                    const int by = std::clamp(y + dy, 0, frame.height - 1) / s;
                    open = !settled[std::size_t(by) * red.width + bx];
                }
                if (!open) continue;
                const Span run{bx * s - 2, std::min(bx * s + s, width) + 2};
                // The margins make neighbouring open blocks overlap, and they become one span:
                // with s = 8, blocks 3 and 4 give 22 to 34 and 30 to 42, joined as 22 to 42.
                if (!spans.empty() && spans.back().b >= run.a)
                    spans.back().b = run.b;
                else
                    spans.push_back(run);
            }
        }
        // The columns loaded, per row: the others are no pixel of any image
        // to the steps below (which need none of them).
        loadedColumns.assign(std::size_t(rows + 2) * std::size_t(width), 0);
        for (int r = -1; r <= rows; ++r)
            for (Span span : needed[std::size_t(r + 1)])
                for (int x = span.a; x < span.b; ++x)
                    loadedColumns[std::size_t(r + 1) * width +
                                  std::size_t((x % width + width) % width)] = 1;
        // Those columns of every image the band reaches, one row more above
        // and below.
        Expected<void> loaded =
            forEachIndex(0, n, 1, [&](int32_t i, int32_t slot) -> Expected<void> {
                BandImage& image = band[std::size_t(i)];
                const Placement& place = in.places[std::size_t(i)];
                const int top = std::max(firstRow(frame, place), y0 - 1);
                const int bottom = std::min(lastRow(frame, place), y1 + 1);
                // Cleared first: the buffer is kept from band to band, and with 0 rows pixel
                // returns null for an image that does not reach this one.
                image.rows = 0;
                // At a scale of 1 no cut follows, so no pixels are needed.
                if (bottom <= top || s == 1) return {};
                image.first = top;
                image.rows = bottom - top;
                if (!image.pixels.grow(std::size_t(place.w) * std::size_t(image.rows) * 4))
                    return Error{ErrorCode::noMemory, "no memory for the seams' rows"};
                std::vector<float> factors;
                for (int y = top; y < bottom; ++y) {
                    for (Span span : needed[std::size_t(y - y0 + 1)]) {
                        // The span's columns of the image, in runs of its own columns.
                        int x = span.a;
                        while (x < span.b) {
                            const int px = frame.wrap ? (x % width + width) % width : x;
                            const int c =
                                px >= 0 && px < width ? imageColumn(frame, place, px) : -1;
                            // The span may begin before the image or run past it; such columns are
                            // stepped over one by one.
                            if (c < 0) {
                                ++x;
                                continue;
                            }
                            // Stops at the end of the span, of the image or of the panorama,
                            // whichever comes first: with place.w = 100 and c = 95, at most 5
                            // columns are read before the image's column is worked out anew.
                            const int run = std::min({span.b - x, place.w - c, width - px});
                            Expected<const float*> read = readers[std::size_t(slot)].read(
                                *in.inputs[std::size_t(i)].source, c, y - place.y, run, 1);
                            if (!read) return read.error();
                            factors.resize(std::size_t(run) * 3);
                            in.corrections[std::size_t(i)].rowFactors(y - place.y, c, c + run,
                                                                      factors.data());
                            float* dst =
                                image.pixels.data() +
                                (std::size_t(y - top) * std::size_t(place.w) + std::size_t(c)) * 4;
                            const float* src = *read;
                            for (int k = 0; k < run; ++k, src += 4, dst += 4) {
                                // An alpha above 0, however small, counts as having the pixel. The
                                // 1 or 0 stored last is what pixel tests.
                                const bool has = src[3] > 0.0f;
                                for (int ch = 0; ch < 3; ++ch)
                                    dst[ch] =
                                        has ? src[ch] * factors[std::size_t(k) * 3 + ch] : 0.0f;
                                dst[3] = has ? 1.0f : 0.0f;
                            }
                            x += run;
                        }
                    }
                }
                return {};
            });
        if (!loaded) return loaded.error();

        // The pixel of image i at panorama (x, y), or null where it has none.
        auto pixel = [&](int32_t i, int x, int y) -> const float* {
            const BandImage& image = band[std::size_t(i)];
            const int r = y - image.first;
            // Must come before loadedColumns is indexed: the image's rows lie at most one row
            // outside the band, which keeps that index within the array.
            if (r < 0 || r >= image.rows) return nullptr;
            // The buffers are not cleared between bands, so columns that were not loaded may hold
            // old values and must count as no pixel.
            if (!loadedColumns[std::size_t(y - y0 + 1) * width + std::size_t(x)]) return nullptr;
            const int c = imageColumn(frame, in.places[std::size_t(i)], x);
            if (c < 0) return nullptr;
            const float* p =
                image.pixels.data() +
                (std::size_t(r) * std::size_t(in.places[std::size_t(i)].w) + std::size_t(c)) * 4;
            return p[3] > 0.0f ? p : nullptr;
        };

        // First labels: the block's image where it has the pixel. A block
        // its image covers whole takes it whole.
        labels.assign(std::size_t(width) * std::size_t(rows), kNoImage);
        if (s == 1) {
            for (int r = 0; r < rows; ++r)
                std::copy_n(seams.labels.begin() + std::ptrdiff_t(y0 + r) * width, width,
                            labels.begin() + std::ptrdiff_t(r) * width);
        } else {
            Expected<void> started =
                forEachIndex(0, rows, 4, [&](int32_t r, int32_t) -> Expected<void> {
                    const int y = y0 + r, by = y / s;
                    int32_t* out = labels.data() + std::size_t(r) * width;
                    for (int bx = 0; bx < red.width; ++bx) {
                        const int x0 = bx * s, x1 = std::min(x0 + s, width);
                        const std::size_t at = std::size_t(by) * red.width + bx;
                        const int32_t block = seams.labels[at];
                        if (settled[at]) {
                            std::fill(out + x0, out + x1, settledLabel[at]);
                            continue;
                        }
                        // True for kNoImage too when no image has a pixel in the block, which then
                        // skips the search below.
                        if (whole(block, bx, by)) {
                            std::fill(out + x0, out + x1, block);
                            continue;
                        }
                        for (int x = x0; x < x1; ++x) {
                            int32_t chosen = kNoImage;
                            // From here on a label is taken only if its image has this very pixel;
                            // if none has, the pixel keeps kNoImage.
                            if (block != kNoImage && pixel(block, x, y)) chosen = block;
                            // A neighbouring block's image, else the deepest one.
                            for (int k = 0; k < 8 && chosen == kNoImage; ++k) {
                                // The four sides come before the corners, so an image next to the
                                // block along a whole side is preferred to one that touches it at
                                // a corner.
                                static const int dx[8] = {-1, 1, 0, 0, -1, 1, -1, 1};
                                static const int dy[8] = {0, 0, -1, 1, -1, -1, 1, 1};
                                int nx = bx + dx[k];
                                const int ny = by + dy[k];
                                if (ny < 0 || ny >= red.height) continue;
                                if (nx < 0 || nx >= red.width) {
                                    if (!frame.wrap) continue;
                                    nx = (nx + red.width) % red.width;
                                }
                                const int32_t other =
                                    seams.labels[std::size_t(ny) * red.width + nx];
                                if (other != kNoImage && pixel(other, x, y)) chosen = other;
                            }
                            // Below any depth, because an image that covers the block only in part
                            // has depth 0 there and must still be able to win. On a tie the lower
                            // index stays.
                            float deepest = -1.0f;
                            if (chosen == kNoImage)
                                for (int32_t i = 0; i < n; ++i) {
                                    if (!blocks.seen(i, bx, by) || !pixel(i, x, y)) continue;
                                    const float d = blocks.depth(i, bx, by);
                                    if (d > deepest) {
                                        deepest = d;
                                        chosen = i;
                                    }
                                }
                            out[x] = chosen;
                        }
                    }
                    return {};
                });
            if (!started) return started.error();
        }

        if (s > 1) {
            // The corridor: pixels within corridorRadius of a seam, which
            // lie in unsettled blocks only.
            auto label = [&](int x, int r) -> int32_t {
                // Row -1 is the last row of the band above, already final. The first band has none
                // and finds no image there, hence no seam.
                if (r < 0) return previous.empty() ? kNoImage : previous[std::size_t(x)];
                return labels[std::size_t(r) * width + x];
            };
            inCorridor.clear();
            std::vector<std::pair<int32_t, int32_t>> pairs;
            auto mark = [&](int x, int r) {
                for (int dy = -corridorRadius; dy <= corridorRadius; ++dy) {
                    const int rr = r + dy;
                    // Rows outside the band are left out: those above are already in the map, and
                    // those below belong to the next band's corridor.
                    if (rr < 0 || rr >= rows) continue;
                    for (int dx = -corridorRadius; dx <= corridorRadius; ++dx) {
                        int xx = x + dx;
                        if (xx < 0 || xx >= width) {
                            if (!frame.wrap) continue;
                            xx = (xx + width) % width;
                        }
                        // Settled blocks keep their labels (a seam the band
                        // above moved may come up to them).
                        if (settled[std::size_t((y0 + rr) / s) * red.width + xx / s]) continue;
                        uint8_t& m = corridor[std::size_t(rr) * width + xx];
                        // Squares around neighbouring seam pixels overlap. Without the flag a
                        // pixel would be listed several times and become several nodes of one cut.
                        if (m) continue;
                        m = 1;
                        inCorridor.push_back(rr * width + xx);
                    }
                }
            };
            for (int r = 0; r < rows; ++r) {
                const int by = (y0 + r) / s;
                for (int bx = 0; bx < red.width; ++bx) {
                    if (settled[std::size_t(by) * red.width + bx]) continue;
                    for (int x = bx * s; x < std::min(bx * s + s, width); ++x) {
                        const int32_t a = label(x, r);
                        if (a == kNoImage) continue;
                        const int xr = x + 1 < width ? x + 1 : (frame.wrap ? 0 : -1);
                        // Right, below and above. Looking up finds seams towards settled blocks
                        // and towards the previous band's last row, pixels from which this loop
                        // does not start.
                        const int nx[3] = {xr, x, x}, nr[3] = {r, r + 1, r - 1};
                        for (int k = 0; k < 3; ++k) {
                            if (nx[k] < 0 || nr[k] >= rows) continue;
                            const int32_t b = label(nx[k], nr[k]);
                            if (b == kNoImage || b == a) continue;
                            // Smaller index first, so that both directions of a border become the
                            // same pair.
                            pairs.emplace_back(std::min(a, b), std::max(a, b));
                            mark(x, r);
                            if (nr[k] >= 0) mark(nx[k], nr[k]);
                        }
                    }
                }
            }
            // The list now holds the pixels, so the flags are cleared here and the next band finds
            // them all 0.
            for (int32_t cell : inCorridor) corridor[std::size_t(cell)] = 0;
            // Sorting puts the pairs in a fixed order, whatever order the scan met them in, and
            // lets repeats be dropped so that each pair is cut once.
            std::sort(pairs.begin(), pairs.end());
            pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

            auto diff = [&](int32_t a, int32_t b, int x, int r) {
                const int y = y0 + r;
                // The same measure as Blocks::diff, taken on pixels. r may be -1 for the row
                // above, and the band's last row looks at y1; both are the extra rows loaded
                // around the band.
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
            // Ties the first row to the band above. Nothing ties the last row downwards: the next
            // band starts from wherever this one ends.
            grid.above = previous.empty() ? nullptr : previous.data();
            SwapCosts costs;
            // data stays empty, so at full scale closeness to an image's edge is not charged.
            costs.diff = diff;
            // pairCost reads both by reference, so they must be set before each swapMove.
            int32_t moveA = 0, moveB = 0;
            costs.pairCost = [&](int x, int r) { return diff(moveA, moveB, x, r); };
            for (const auto& [a, b] : pairs) {
                moveA = a;
                moveB = b;
                cells.clear();
                for (int32_t cell : inCorridor) {
                    // Read anew for each pair, since an earlier move may have relabelled the
                    // pixel.
                    const int32_t l = labels[std::size_t(cell)];
                    if (l != a && l != b) continue;
                    const int x = cell % width, y = y0 + cell / width;
                    // The cut may give the pixel to either image, so both must have it.
                    if (pixel(a, x, y) && pixel(b, x, y)) cells.push_back(cell);
                }
                swapMove(grid, a, b, cells, nodeOf, costs, flow, own);
            }
        }

        // The map takes rows strictly in order, so they are appended here one by one and not in
        // the parallel loops.
        for (int r = 0; r < rows; ++r) map.appendRow(labels.data() + std::size_t(r) * width);
        // Taken after the cuts, so that the next band continues the seams from where they now run.
        previous.assign(labels.end() - width, labels.end());
    }
    return map;
}

}  // namespace kv::blend_detail
