/*
 * Reduces images to grids of blocks that hold mean linear colour and flags for how completely a
 * block is covered, opaque and unclipped. Blocks lie on the panorama's grid, not the image's, so
 * those of overlapping images can be compared directly. Images are read a few rows at a time into
 * sums, which are turned into blocks once the whole image has been seen. Radii are added in a
 * second pass, because they are computed for clean blocks alone.
 */
#include "kvfilters/blend/block_stats.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "kvfilters/blend/parallel.h"
#include "kvfilters/blend/sources.h"

namespace kv::blend_detail {

namespace {

// Bounds the pixels held per image to this many rows, however tall the image is.
constexpr int kRowsPerRead = 16;

// Running totals of one block. The counts are nested: a clean pixel is also opaque, and an opaque
// one is also seen.
struct Sums {
    double linear[3] = {0, 0, 0};
    int32_t seen = 0;    // pixels with alpha above 0
    int32_t opaque = 0;  // full alpha
    int32_t clean = 0;   // full alpha, nothing clipped
};

// Fills one grid, whose box and blocks must have been set up already. Running out of memory for
// the sums comes back as an error, as does a failed read.
Expected<void> reduceOne(const BlendInput& input, const Frame& frame, const Placement& place,
                         const Reduction& reduction, const Linearizer& linear, BlockGrid* grid) {
    const BlockBox& box = grid->box;
    const int s = reduction.scale;
    const BlendSource& source = *input.source;
    std::vector<Sums> sums;
    try {
        sums.resize(std::size_t(box.cols) * std::size_t(box.rows));
    } catch (const std::bad_alloc&) {
        return Error{ErrorCode::noMemory, "no memory for the reduced images"};
    }
    RowReader reader;
    const int top = firstRow(frame, place), bottom = lastRow(frame, place);
    // The block column of every image column (-1 outside the panorama).
    std::vector<int> column(static_cast<std::size_t>(place.w));
    // Worked out once per image, as the mapping is the same in each row.
    for (int c = 0; c < place.w; ++c) {
        int x = place.x + c;
        // One subtraction is enough, since a wrapped image starts inside the panorama and is no
        // wider than it.
        if (frame.wrap && x >= frame.width) x -= frame.width;
        if (x < 0 || x >= frame.width) {
            column[std::size_t(c)] = -1;
            continue;
        }
        int b = x / s - box.x0;
        // A box across the seam counts its columns on past the right edge. With width 1000, scale
        // 8 and x0 123, pixel 5 lies in block 0, which gives -123, and adding the 125 blocks of
        // the width makes it column 2.
        if (frame.wrap && b < 0) b += reduction.width;
        column[std::size_t(c)] = b < box.cols ? b : -1;
    }
    const SampleType type = source.sampleType();
    const float full = fullScale(type);
    for (int y = top; y < bottom; y += kRowsPerRead) {
        const int rows = std::min(kRowsPerRead, bottom - y);
        // The reader counts rows from the image's top, the loop from the panorama's.
        Expected<const unsigned char*> read = reader.readRaw(source, y - place.y, rows);
        if (!read) return read.error();
        for (int r = 0; r < rows; ++r) {
            Sums* rowSums = sums.data() + std::size_t((y + r) / s - box.y0) * std::size_t(box.cols);
            const std::size_t at = std::size_t(r) * std::size_t(place.w) * 4;
            // Samples of any type, the gamma by table for the integer ones.
            auto add = [&](const auto* px, auto high, auto low, auto value) {
                for (int c = 0; c < place.w; ++c, px += 4) {
                    const int b = column[std::size_t(c)];
                    // Transparent pixels and those beside the panorama add nothing; the negation
                    // drops a NaN alpha as well.
                    if (b < 0 || !(px[3] > 0)) continue;
                    Sums& sum = rowSums[b];
                    ++sum.seen;
                    const bool opaque = px[3] >= decltype(px[3])(full);
                    sum.opaque += opaque ? 1 : 0;
                    // Starting from not opaque means a partly transparent pixel cannot count as
                    // clean, whatever its colours.
                    bool clipped = !opaque;
                    for (int k = 0; k < 3; ++k) {
                        // Not weighted by alpha: a faint pixel counts as much towards the mean as
                        // a full one.
                        sum.linear[k] += value(px[k]);
                        // One clipped channel is enough, as the colour can then no longer be
                        // compared with another image's.
                        clipped = clipped || px[k] >= high || px[k] <= low;
                    }
                    sum.clean += clipped ? 0 : 1;
                }
            };
            if (type == SampleType::u8) {
                const float* table = linear.table();
                // Rounding the high limit up and the low one down gives whole numbers that sort
                // integer samples as the fractional limits would.
                add(*read + at, uint8_t(std::ceil(kClipHigh * 255)), uint8_t(kClipLow * 255),
                    [table](uint8_t v) { return table[v]; });
            } else if (type == SampleType::u16) {
                const float* table = linear.table();
                add(reinterpret_cast<const uint16_t*>(*read) + at,
                    uint16_t(std::ceil(kClipHigh * 65535)), uint16_t(kClipLow * 65535),
                    [table](uint16_t v) { return table[v]; });
            } else {
                add(reinterpret_cast<const float*>(*read) + at, kClipHigh, kClipLow,
                    [&linear](float v) { return linear(v); });
            }
        }
    }
    for (int r = 0; r < box.rows; ++r) {
        const int by = box.y0 + r;
        // Blocks at the right and bottom edges may be cut short. With width 1000 and scale 16 the
        // last block starts at 992 and has 8 columns, and measuring it against 16 would keep it
        // from ever counting as full.
        const int blockRows = std::min(s, frame.height - by * s);
        for (int c = 0; c < box.cols; ++c) {
            const int bx = box.blockColumn(reduction, frame.wrap, c);
            const int blockCols = std::min(s, frame.width - bx * s);
            const int32_t pixels = blockRows * blockCols;
            const Sums& sum = sums[std::size_t(r) * std::size_t(box.cols) + std::size_t(c)];
            Block& block = grid->blocks[std::size_t(r) * std::size_t(box.cols) + std::size_t(c)];
            // The mean is over the pixels seen, so a partly covered block still has a colour. An
            // unseen one keeps its initial value, which also avoids dividing by zero.
            if (sum.seen > 0)
                for (int k = 0; k < 3; ++k) block.linear[k] = float(sum.linear[k] / sum.seen);
            block.seen = sum.seen > 0 ? 1 : 0;
            // This flag and the two below demand the whole block: one missing, translucent or
            // clipped pixel clears the matching flag.
            block.valid = sum.seen >= pixels ? 1 : 0;
            block.opaque = sum.opaque >= pixels ? 1 : 0;
            block.clean = sum.clean >= pixels ? 1 : 0;
        }
    }
    return {};
}

}  // namespace

Expected<std::vector<BlockGrid>> reduceImages(std::span<const BlendInput> inputs,
                                              const Frame& frame, std::span<const Placement> places,
                                              const Reduction& reduction, double gamma,
                                              bool radii) {
    std::vector<BlockGrid> grids(inputs.size());
    // The grids get their final size before the parallel part, where a task then writes to its own
    // grid and needs no lock.
    try {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            grids[i].box = blockBox(frame, places[i], reduction);
            grids[i].blocks.resize(std::size_t(grids[i].box.cols) * std::size_t(grids[i].box.rows));
        }
    } catch (const std::bad_alloc&) {
        return Error{ErrorCode::noMemory, "no memory for the reduced images"};
    }
    // Shared by the tasks and built for image 0's sample type, so the images must agree in type.
    const Linearizer linear(inputs.empty() ? SampleType::u8 : inputs[0].source->sampleType(),
                            gamma);
    Expected<void> done =
        forEachIndex(0, int32_t(inputs.size()), 1, [&](int32_t i, int32_t) -> Expected<void> {
            return reduceOne(inputs[std::size_t(i)], frame, places[std::size_t(i)], reduction,
                             linear, &grids[std::size_t(i)]);
        });
    if (!done) return done.error();
    if (radii) {
        // Rows of blocks in parallel: the radius functions are pure.
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            // Images without a radius function keep the radius their blocks were created with.
            if (!inputs[i].radius) continue;
            BlockGrid& grid = grids[i];
            const int s = reduction.scale;
            done = forEachIndex(0, grid.box.rows, 4, [&](int32_t r, int32_t) -> Expected<void> {
                const int by = grid.box.y0 + r;
                // The centre of the block's pixels, counted from pixel centres: rows 32 to 47 give
                // 32 + 15 / 2 = 39.5. A block cut short at the edge gets the centre of what is
                // left.
                const double cy = by * s + (std::min(s, frame.height - by * s) - 1) / 2.0;
                for (int c = 0; c < grid.box.cols; ++c) {
                    Block& block =
                        grid.blocks[std::size_t(r) * std::size_t(grid.box.cols) + std::size_t(c)];
                    // Skips the radius call for blocks with clipped or missing pixels.
                    if (!block.clean) continue;
                    const int bx = grid.box.blockColumn(reduction, frame.wrap, c);
                    const double cx = bx * s + (std::min(s, frame.width - bx * s) - 1) / 2.0;
                    double radius = 0;
                    // A refused or negative radius leaves the block's value alone; a NaN fails the
                    // comparison too.
                    if (inputs[i].radius(cx, cy, &radius) && radius >= 0.0)
                        block.radius = float(radius);
                }
                return {};
            });
            if (!done) return done.error();
        }
    }
    return grids;
}

}  // namespace kv::blend_detail
