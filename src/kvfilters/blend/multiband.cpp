/*
 * Blends overlapping, corrected images into one panorama by frequency bands: each image's
 * difference from the seam composite is reduced to a pyramid and normalised by coverage, and its
 * Laplacian levels are averaged with seam weights and added back to the composite. Levels from
 * fine_ up are computed once for the whole panorama by coarse(); the finer ones are worked out
 * tile by tile in tile(), which continues down from the planes coarse() leaves, so coarse() has to
 * finish first. In both, gather() reads the samples, labels and cover of a region, and
 * differences() then treats one image of it, using the Work of the job's slot. Finished strips
 * pass through BandWriter, which cuts them to the band height of the sinks.
 */
#include "kvfilters/blend/multiband.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "kvfilters/blend/parallel.h"
#include "kvfilters/blend/pyramid.h"
#include "kvfilters/blend/sources.h"

namespace kv::blend_detail {

namespace {

constexpr float kHole = 1e-5f;       // coverage below this is a hole, filled from the level above
constexpr float kNoWeight = 1e-12f;  // weights below this count as none (no denormals)
constexpr int kTileSide = 128;       // output pixels a side of one job of a band
constexpr int kCoarseTile = 16;      // pixels a side of one job at the first whole-panorama level

// An image, or the part of it that a wrapping panorama's margin repeats, in
// the columns of the extended panorama.
struct Instance {
    int image = 0;
    int srcX = 0;            // its first column in the image
    // Entry 0 is the full-size extent, clipped to the extended panorama; makeInstances() grows one
    // more entry per level, so both lists have levels_ + 1 entries.
    std::vector<Span> cols;  // per level
    std::vector<Span> rows;
};

// What a job keeps from one tile to the next, so that its blocks are had once.
struct Work {
    std::vector<std::size_t> met;  // the instances the tile meets
    std::vector<uint8_t> seen;     // whether each has a pixel there
    // Parallel to met. The list grows but does not shrink between tiles, so entries from
    // met.size() on are left over from an earlier tile and must not be read.
    std::vector<Plane> source;     // theirs at level 0: alpha E and alpha
    Plane composite;               // C and beta, level 0
    std::vector<int32_t> labels;   // level 0, as composite
    std::vector<Plane> cover;      // B_k
    std::vector<Plane> diff;       // reduce^k(D_i) of the instance at hand
    std::vector<Plane> weight;     // W_i,k
    std::vector<Plane> sums;
    // Level k uses colour[k & 1] and is expanded from level k + 1 in the other one, so two planes
    // serve any number of levels. out works the same way.
    Plane colour[2];
    Plane out[2];
    Plane scratch;
    std::vector<float> factors;
    std::vector<float> alpha;
    RowReader reader;
};

// colour (holding expand(G_k+1) on entry) becomes G_k: diff / cover, or the
// expansion where the cover is a hole; the Laplacian G_k - expand(G_k+1)
// weighted by W goes into sums (colour, and the weight in the fourth
// channel) where they meet. weight holds colour's pixels, cover all of
// them; diff those where it is not 0.
void fillAndAdd(const Plane& diff, const Plane& weight, const Plane& cover, Plane* colour,
                Plane* sums) {
    // An instance that misses the tile at this level arrives here with an empty shape, and there
    // is nothing to fill or add.
    if (colour->rows.empty()) return;
    const int n = int(colour->width());
    // The offsets turn a column counted from colour's first into one counted from the other
    // plane's first. With colour starting at column 10 and weight at 8, wOffset is 2 and weight's
    // element 2 is column 10. They must not be negative, so the weight, cover and sums planes may
    // not start to the right of colour.
    const int wOffset = colour->cols.a - weight.cols.a;
    const int cOffset = colour->cols.a - cover.cols.a;
    const int sOffset = colour->cols.a - sums->cols.a;
    // diff's columns, counted from colour's first.
    const int dFrom = std::max(0, diff.cols.a - colour->cols.a);
    // When diff lies wholly to one side of colour, dTo comes out at or below dFrom and no column
    // passes the test in the loop.
    const int dTo = std::min(n, diff.cols.b - colour->cols.a);
    for (int y = colour->rows.a; y < colour->rows.b; ++y) {
        float* g = colour->row(y);
        // Shifted so that dr + 4 * c is the pixel of colour's column c. If diff starts at column
        // 12 and colour at 10, the shift is 8 floats and c = 2 gives diff's first pixel; the range
        // dFrom .. dTo keeps the reads inside the row.
        const float* dr = diff.holds(y)
                              ? diff.row(y) - std::ptrdiff_t(diff.cols.a - colour->cols.a) * 4
                              : nullptr;
        const float* wr = weight.holds(y) ? weight.row(y) + wOffset : nullptr;
        const float* cr = cover.holds(y) ? cover.row(y) + cOffset : nullptr;
        float* sr = sums->holds(y) ? sums->row(y) + std::size_t(sOffset) * 4 : nullptr;
        for (int c = 0; c < n; ++c, g += 4) {
            float v[3] = {g[0], g[1], g[2]};
            // Over a hole v stays the expansion from the level above. With cover, a pixel that
            // diff does not hold is a difference of 0, not a missing value, so it sets v to 0.
            // Example: a reduced difference of 0.2 over a cover of 0.5 gives 0.4, the difference
            // as it is where there are pixels.
            if (cr && cr[c] > kHole) {
                const float inv = 1.0f / cr[c];
                const float* q = dr && c >= dFrom && c < dTo ? dr + std::size_t(c) * 4 : nullptr;
                v[0] = q ? q[0] * inv : 0.0f;
                v[1] = q ? q[1] * inv : 0.0f;
                v[2] = q ? q[2] * inv : 0.0f;
            }
            // g still holds the expansion here, so v - g is the Laplacian; g may be overwritten
            // only after this. With v = 0.4, g = 0.1 and w = 0.5, sums gain 0.15 and a weight of
            // 0.5. In a hole the Laplacian is 0 but the weight still counts in the average.
            if (wr && sr && wr[c] > kNoWeight) {
                const float w = wr[c];
                float* sp = sr + std::size_t(c) * 4;
                sp[0] += w * (v[0] - g[0]);
                sp[1] += w * (v[1] - g[1]);
                sp[2] += w * (v[2] - g[2]);
                sp[3] += w;
            }
            // G_k is stored at every pixel, also where no weight reaches, because the caller
            // expands this plane into the next finer level and the expansion reads neighbours too.
            g[0] = v[0];
            g[1] = v[1];
            g[2] = v[2];
            g[3] = 0.0f;
        }
    }
}

// out (holding expand(out_k+1) on entry) gains the blended Laplacian, sums /
// weight; both have one shape.
void addBlended(const Plane& sums, Plane* out) {
    for (int y = out->rows.a; y < out->rows.b; ++y) {
        float* o = out->row(y);
        const float* s = sums.row(y);
        const std::size_t n = out->width();
        for (std::size_t c = 0; c < n; ++c, o += 4, s += 4) {
            // Dividing by the summed weight makes the images' shares add up to 1: sums of 0.15
            // with a weight of 0.5 give back 0.3. Where no image has weight, the pixel keeps the
            // expansion from above.
            if (s[3] > 0.0f) {
                const float inv = 1.0f / s[3];
                o[0] += s[0] * inv;
                o[1] += s[1] * inv;
                o[2] += s[2] * inv;
            }
            o[3] = 0.0f;
        }
    }
}

// Cuts v to 0 .. 1 and rounds to nearest, as the conversion to T drops the fraction: with full =
// 255, 0.5 gives 128.0 and so 128, and 1 gives 255.5 and so 255. The clamp keeps the result within
// T.
template <class T>
T quantize(float v, float full) {
    return T(std::clamp(v, 0.0f, 1.0f) * full + 0.5f);
}

// A colour of its own per image, for the seam picture.
std::array<float, 3> labelColour(int32_t label) {
    // Multiples of the golden ratio's fraction spread the hues round the circle, so that labels
    // close in number get hues far apart. Label 0 has hue 0 and gives (1, 0.4, 0.4); label 1 has
    // hue 3.708, sector 3, and gives about (0.4, 0.575, 1). The saturation of 0.6 keeps every
    // channel at 0.4 or more.
    const double hue = std::fmod(label * 0.618033988749895, 1.0) * 6.0;
    const int sector = int(hue);
    const double f = hue - sector;
    const double s = 0.6, p = 1 - s, q = 1 - s * f, t = 1 - s * (1 - f);
    const double table[6][3] = {{1, t, p}, {q, 1, p}, {p, 1, t}, {p, q, 1}, {t, p, 1}, {1, p, q}};
    return {float(table[sector % 6][0]), float(table[sector % 6][1]), float(table[sector % 6][2])};
}

// Rows to a sink in bands of a given height, in order, from strips of
// another height.
class BandWriter {
  public:
    // A null sink is allowed and makes add() do nothing. A band height below 1 is raised to 1,
    // since add() could not advance with 0 rows.
    BandWriter(PanoramaSink* sink, int rows) : sink_(sink), rows_(std::max(rows, 1)) {}

    // Strips must come from top to bottom without gaps, with last set on the final one. With bands
    // of 50 rows and strips of 128, the first strip gives two bands directly and leaves 28 rows in
    // buffer_; the next strip's first 22 rows complete the band of rows 100 to 149, two more go
    // directly, and 6 rows wait.
    Expected<void> add(const Image& strip, bool last) {
        if (!sink_) return {};
        // Bands that fit the strip whole go straight to the sink.
        int r = 0;
        while (r < strip.height()) {
            if (pending_ == 0 && strip.height() - r >= rows_) {
                // The band is a view of the strip's own rows, without a copy; wrap takes a pointer
                // to writable memory, hence the cast. run() fills the same memory again for the
                // next strip.
                Expected<Image> band =
                    Image::wrap(const_cast<unsigned char*>(strip.row(r)), strip.width(), rows_,
                                strip.channels(), strip.sampleType(), strip.stride(), nullptr);
                if (!band) return band.error();
                Expected<void> done = sink_->write(next_, *band);
                if (!done) return done;
                next_ += rows_;
                r += rows_;
                continue;
            }
            // Made at the first leftover and kept for the rest, so all strips given to one writer
            // need the same width, channels and sample type.
            if (buffer_.empty()) {
                Expected<Image> made =
                    Image::make(strip.width(), rows_, strip.channels(), strip.sampleType());
                if (!made) return made.error();
                buffer_ = std::move(*made);
            }
            // Takes no more than completes the band; what remains of the strip goes round the loop
            // again and may go directly to the sink, as pending_ is 0 after the flush.
            const int take = std::min(rows_ - pending_, strip.height() - r);
            for (int k = 0; k < take; ++k)
                std::memcpy(buffer_.row(pending_ + k), strip.row(r + k), strip.rowBytes());
            pending_ += take;
            r += take;
            if (pending_ == rows_) {
                Expected<void> done = flush();
                if (!done) return done;
            }
        }
        // The last band may be shorter than rows_; it is written when the last strip is in, or its
        // rows would stay in buffer_.
        return last && pending_ > 0 ? flush() : Expected<void>();
    }

  private:
    Expected<void> flush() {
        // Wraps the pending_ rows and not the whole buffer, so that a short last band does not
        // carry rows left from the band before.
        Expected<Image> band =
            Image::wrap(buffer_.data(), buffer_.width(), pending_, buffer_.channels(),
                        buffer_.sampleType(), buffer_.stride(), nullptr);
        if (!band) return band.error();
        Expected<void> done = sink_->write(next_, *band);
        next_ += pending_;
        pending_ = 0;
        return done;
    }

    PanoramaSink* sink_;
    int rows_;
    int next_ = 0;     // the first row of the next band
    int pending_ = 0;  // rows in buffer_
    Image buffer_;
};

// Holds the state of one blend. run() sets the levels, margin and domains, lists the instances,
// calls coarse() and then has the tiles computed. While tiles run, jobs share the instances and
// coarse planes for reading and write to their slot's Work and to their own part of the strip. An
// object serves a single run(), as the lists are appended to without being cleared.
class Blender {
  public:
    explicit Blender(const MultibandInputs& in) : in_(in) {}
    Expected<void> run();

  private:
    // Undoes the margin and, in a wrapping panorama, brings the column back into range. With a
    // width of 1000 and a margin of 64, extended column 10 is -54 and so panorama column 946; the
    // added width is needed because % keeps the sign of a negative number.
    int panoramaColumn(int u) const {
        int x = u - margin_;
        if (in_.frame.wrap) x = ((x % in_.frame.width) + in_.frame.width) % in_.frame.width;
        return x;
    }
    void makeInstances();
    // The panorama columns of extended columns cols as runs; their number.
    int panoramaRuns(Span cols, Span runs[3]) const;
    // Whether the instance has a pixel in cols x rows (level 0), and
    // whether it has all of them, opaque, and is their label.
    bool touches(const Instance& inst, Span cols, Span rows) const;
    // Whether test(block) holds for every block of the instance's image that
    // cols x rows meets (null for a block outside its box).
    template <class Test>
    bool everyBlock(const Instance& inst, Span cols, Span rows, Test test) const;
    bool ownsWhole(const Instance& inst, Span cols, Span rows) const;
    Expected<void> gather(std::span<const Span> cols, std::span<const Span> rows, Work& work);
    // What differences() found: D is 0, W is 0 (the image is nowhere the label).
    struct Found {
        bool noDifference = true;
        bool noWeight = true;
    };
    Expected<Found> differences(std::size_t m, std::span<const Span> cols,
                                std::span<const Span> rows, Work& work);
    Expected<void> coarse();
    Expected<void> tile(Span cols, Span rows, Image* band, Image* picture, int bandTop, Work& work);
    // False asks for a stop; without a progress function the work goes on. The fraction runs to
    // 0.3 over the tiles of coarse(), to 0.4 over its instances, and over the strips of run() for
    // the rest.
    bool report(double fraction) { return !in_.progress || in_.progress(fraction); }

    // Held by reference, so the inputs have to outlive the Blender.
    const MultibandInputs& in_;
    // The index of the top level; lists that go by level have levels_ + 1 entries, with level 0 at
    // full size.
    int levels_ = 1;
    // Levels 0 .. fine_ - 1 are computed per tile; level fine_ is the first one held for the whole
    // panorama.
    int fine_ = 1;
    // Columns repeated at each side of a wrapping panorama, so that filters near its edges see
    // what lies across the wrap; 0 without wrap.
    int margin_ = 0;
    std::vector<Span> domainCols_, domainRows_;
    std::vector<Instance> instances_;
    // Indexed by the slot that forEachIndex gives a job, so that jobs running at the same time do
    // not share scratch planes.
    std::vector<Work> work_;  // per slot
    // Per instance, its G at the first whole-panorama level; and there the
    // blended differences collapsed down from the top.
    std::vector<Plane> coarseColour_;
    Plane coarseOut_;
    std::vector<std::array<float, 3>> hues_;
};

// Lists where each image appears in the extended panorama. With wrap it is tried one panorama
// width to the left, in place and one to the right, and each copy is clipped to the domain. With a
// width of 1000, a margin of 64 and an image at x = 900, w = 100, the left copy would start at
// -36: it covers columns 0 .. 64 and starts at image column 36. The copy in place covers 964 ..
// 1064, and the right one falls outside.
void Blender::makeInstances() {
    const Frame& frame = in_.frame;
    const int domain = frame.width + 2 * margin_;
    for (std::size_t i = 0; i < in_.inputs.size(); ++i) {
        const Placement& place = in_.places[i];
        const int top = firstRow(frame, place), bottom = lastRow(frame, place);
        // An image without rows in the panorama gets no instance, and one image may have several,
        // so an index into instances_ is not an image number; inst.image is.
        if (bottom <= top) continue;
        for (int copy = frame.wrap ? -1 : 0; copy <= (frame.wrap ? 1 : 0); ++copy) {
            const int start = place.x + margin_ + copy * frame.width;
            const int a = std::max(start, 0), b = std::min(start + place.w, domain);
            if (b <= a) continue;
            Instance inst;
            inst.image = int(i);
            inst.srcX = a - start;
            inst.cols.push_back({a, b});
            inst.rows.push_back({top, bottom});
            for (int k = 0; k < levels_; ++k) {
                inst.cols.push_back(grow(inst.cols.back()));
                inst.rows.push_back(grow(inst.rows.back()));
            }
            instances_.push_back(std::move(inst));
        }
    }
}

// Splits extended columns wherever they pass the panorama's right edge. With a width of 1000 and a
// margin of 64, columns 50 .. 80 become 986 .. 1000 and 0 .. 16. The columns must lie in the
// extended panorama: touches() clips them first and ownsWhole() checks them.
int Blender::panoramaRuns(Span cols, Span runs[3]) const {
    int count = 0;
    for (int u = cols.a; u < cols.b && count < 3;) {
        const int x = panoramaColumn(u);
        const int run = std::min(cols.b - u, in_.frame.width - x);
        if (!in_.frame.wrap && (u < margin_ || u >= margin_ + in_.frame.width)) {
            u += run > 0 ? run : 1;
            continue;
        }
        runs[count++] = {x, x + run};
        u += run;
    }
    return count;
}

// Walks the blocks by rows and then by runs and stops at the first that fails. The end of a span
// is exclusive, so the last block comes from its last pixel: with a scale of 8, columns 10 .. 17
// meet blocks 1 and 2. An empty set of columns passes any test, which is why touches() tests for
// that beforehand.
template <class Test>
bool Blender::everyBlock(const Instance& inst, Span cols, Span rows, Test test) const {
    const BlockGrid& grid = in_.grids[std::size_t(inst.image)];
    const int s = in_.reduction.scale;
    Span runs[3];
    const int n = panoramaRuns(cols, runs);
    for (int by = rows.a / s; by <= (rows.b - 1) / s; ++by)
        for (int r = 0; r < n; ++r)
            for (int bx = runs[r].a / s; bx <= (runs[r].b - 1) / s; ++bx) {
                const int k = grid.box.index(in_.reduction, in_.frame.wrap, bx, by);
                if (!test(k >= 0 ? &grid.blocks[std::size_t(k)] : nullptr)) return false;
            }
    return true;
}

// Answers by whole blocks, so it can say yes for a region that meets a block but none of its
// pixels. gather() settles this by pixel in work.seen.
bool Blender::touches(const Instance& inst, Span cols, Span rows) const {
    cols = meet(cols, inst.cols[0]);
    rows = meet(rows, inst.rows[0]);
    if (cols.empty() || rows.empty()) return false;
    return !everyBlock(inst, cols, rows, [](const Block* b) { return !b || !b->seen; });
}

// The region must lie wholly inside the instance, since clipping may not shorten it. The few
// blocks are tested before the many label rows. A block that is not opaque outside the region also
// gives false, which costs time but not correctness: coarse() then takes the general path.
bool Blender::ownsWhole(const Instance& inst, Span cols, Span rows) const {
    if (meet(cols, inst.cols[0]).b - meet(cols, inst.cols[0]).a != cols.b - cols.a ||
        meet(rows, inst.rows[0]).b - meet(rows, inst.rows[0]).a != rows.b - rows.a)
        return false;
    if (!everyBlock(inst, cols, rows, [](const Block* b) { return b && b->opaque; })) return false;
    Span runs[3];
    const int n = panoramaRuns(cols, runs);
    for (int y = rows.a; y < rows.b; ++y)
        for (int r = 0; r < n; ++r)
            if (!in_.labels->only(y, runs[r].a, runs[r].b, inst.image)) return false;
    return true;
}

// The images a region meets at level 0 (cols[0] x rows[0] of the extended
// panorama): their samples, the composite, the labels, and the cover B_k on
// cols[k] x rows[k] for every level k given.
Expected<void> Blender::gather(std::span<const Span> cols, std::span<const Span> rows, Work& work) {
    // Fills work for one region in a fixed order: the labels must be there before the samples,
    // which use them to choose the composite's colour, and all images must be in before the cover
    // is taken from the composite's alpha. The region may reach beyond the panorama; there the
    // labels stay kNoImage and the composite 0.
    const Span c0 = cols[0], r0 = rows[0];
    work.met.clear();
    for (std::size_t i = 0; i < instances_.size(); ++i)
        if (touches(instances_[i], c0, r0)) work.met.push_back(i);
    if (work.source.size() < work.met.size()) work.source.resize(work.met.size());
    work.seen.assign(work.met.size(), 0);

    // Labels and composite over the region.
    const int width = c0.b - c0.a;
    // Uses allocate() where the samples below use shape(): pixels that no image writes have to
    // read as 0, and the maximum of the alphas has to start from 0.
    Expected<void> made = work.composite.allocate(c0, r0, 4);
    if (!made) return made;
    try {
        work.labels.assign(std::size_t(width) * std::size_t(r0.b - r0.a), kNoImage);
    } catch (const std::bad_alloc&) {
        return Error{ErrorCode::noMemory, "no memory for the labels of a tile"};
    }
    // Rows and columns outside the extended panorama are left out of the copy and keep kNoImage.
    const Span inside = meet(c0, Span{0, in_.frame.width + 2 * margin_});
    for (int y = std::max(r0.a, 0); y < std::min(r0.b, in_.frame.height); ++y) {
        int32_t* l =
            work.labels.data() + std::size_t(y - r0.a) * std::size_t(width) + (inside.a - c0.a);
        for (int u = inside.a; u < inside.b;) {
            // A row of labels is fetched in runs that end at the panorama's right edge; the next
            // run starts again at column 0, which fills the margins of a wrapping panorama.
            const int x = panoramaColumn(u);
            const int run = std::min(inside.b - u, in_.frame.width - x);
            in_.labels->row(y, x, x + run, l);
            l += run;
            u += run;
        }
    }

    for (std::size_t m = 0; m < work.met.size(); ++m) {
        const Instance& inst = instances_[work.met[m]];
        const BlendInput& input = in_.inputs[std::size_t(inst.image)];
        const Placement& place = in_.places[std::size_t(inst.image)];
        const Correction& correction = in_.corrections[std::size_t(inst.image)];
        Plane& p0 = work.source[m];
        made = p0.shape(meet(c0, inst.cols[0]), meet(r0, inst.rows[0]), 4);
        if (!made) return made;
        // The corrected samples, premultiplied.
        const int w = int(p0.width());
        // The image column of p0's first column. An instance that starts at extended column 0 with
        // image column 36, met by a region from column 10 on, is read from image column 46.
        const int srcX = inst.srcX + (p0.cols.a - inst.cols[0].a);
        Expected<const unsigned char*> read =
            work.reader.readRaw(*input.source, srcX, p0.rows.a - place.y, w, p0.rows.b - p0.rows.a);
        if (!read) return read.error();
        try {
            work.factors.resize(std::size_t(w) * 3);
        } catch (const std::bad_alloc&) {
            return Error{ErrorCode::noMemory, "no memory for a row of factors"};
        }
        const int32_t image = inst.image;
        const bool varies = correction.varies();
        // The samples as floats of 0 .. 1, as samplesToFloat gives them.
        auto convert = [&](const auto* raw, float scale) {
            for (int y = p0.rows.a; y < p0.rows.b; ++y) {
                if (varies) correction.rowFactors(y - place.y, srcX, srcX + w, work.factors.data());
                // The raw rows lie w * 4 samples apart, without padding.
                const auto* s = raw + std::size_t(y - p0.rows.a) * std::size_t(w) * 4;
                float* d = p0.row(y);
                float* comp = work.composite.row(y) + std::size_t(p0.cols.a - c0.a) * 4;
                const int32_t* l = work.labels.data() + std::size_t(y - r0.a) * std::size_t(width) +
                                   (p0.cols.a - c0.a);
                const float* f = varies ? work.factors.data() : correction.constant();
                // A correction that does not vary has one set of three factors; a step of 0 keeps
                // f on it for the whole row.
                const int fStep = varies ? 3 : 0;
                bool any = false;
                for (int c = 0; c < w; ++c, s += 4, d += 4, f += fStep, comp += 4) {
                    const float alpha = std::min(float(s[3]) * scale, 1.0f);
                    // Written as a negation so that an alpha that is not a number also counts as
                    // no pixel. The zeros have to be stored, since p0 still holds values of an
                    // earlier tile.
                    if (!(alpha > 0.0f)) {
                        d[0] = d[1] = d[2] = d[3] = 0.0f;
                        continue;
                    }
                    any = true;
                    const float e[3] = {float(s[0]) * scale * f[0], float(s[1]) * scale * f[1],
                                        float(s[2]) * scale * f[2]};
                    // The source is kept premultiplied, the composite not. An 8-bit sample of 102
                    // is 0.4; with a factor of 1.5 it becomes 0.6, and with an alpha of 0.5 the
                    // source gets 0.3 and the composite, if this image is the label, 0.6.
                    // Corrected colours may exceed 1 and are not cut here.
                    d[0] = alpha * e[0];
                    d[1] = alpha * e[1];
                    d[2] = alpha * e[2];
                    d[3] = alpha;
                    // The composite's alpha is the largest of all images at the pixel, whichever
                    // is the label, while the colour comes from the label's image alone. Neither
                    // depends on the order of the images.
                    comp[3] = std::max(comp[3], alpha);
                    if (l[c] == image) {
                        comp[0] = e[0];
                        comp[1] = e[1];
                        comp[2] = e[2];
                    }
                }
                // Set when the image really has a pixel in the region, which touches() could not
                // tell from blocks.
                if (any) work.seen[m] = 1;
            }
        };
        switch (input.source->sampleType()) {
            case SampleType::u8:
                convert(*read, 1.0f / 255.0f);
                break;
            case SampleType::u16:
                convert(reinterpret_cast<const uint16_t*>(*read), 1.0f / 65535.0f);
                break;
            default:
                convert(reinterpret_cast<const float*>(*read), 1.0f);
                break;
        }
    }

    // The cover: beta and its reductions.
    if (work.cover.size() < cols.size()) work.cover.resize(cols.size());
    // The cover goes through the same reduction as the differences, so that their quotient in
    // fillAndAdd() takes out the share of empty pixels: of two pixels with equal weight, one with
    // a difference of 0.4 and one empty, the reductions are 0.2 and 0.5, and the quotient is 0.4
    // again.
    made = work.cover[0].shape(c0, r0, 1);
    if (!made) return made;
    for (int y = r0.a; y < r0.b; ++y) {
        const float* comp = work.composite.row(y);
        float* d = work.cover[0].row(y);
        for (int c = 0; c < width; ++c) d[c] = comp[std::size_t(c) * 4 + 3];
    }
    // Each level is made from the one below, so cols[k - 1] and rows[k - 1] must hold what the
    // reduction to cols[k] x rows[k] reads; the callers build the spans with reduceSource() for
    // that.
    for (std::size_t k = 1; k < cols.size(); ++k) {
        made = work.cover[k].shape(cols[k], rows[k], 1);
        if (made) made = reduceInto(work.cover[k - 1], &work.cover[k], &work.scratch);
        if (!made) return made;
    }
    return {};
}

// The met instance m's differences D from the composite and its seam
// weights, reduced to every level given (D not at all when it is 0).
Expected<Blender::Found> Blender::differences(std::size_t m, std::span<const Span> cols,
                                              std::span<const Span> rows, Work& work) {
    // Needs gather() to have run on the same spans, as it reads that region's samples, composite
    // and labels. The results lie in work.diff and work.weight, and the next call overwrites them,
    // so the caller has to use or copy them before going on to the next image.
    const Instance& inst = instances_[work.met[m]];
    const std::size_t levels = cols.size();
    if (work.diff.size() < levels) work.diff.resize(levels);
    if (work.weight.size() < levels) work.weight.resize(levels);
    for (std::size_t k = 0; k < levels; ++k) {
        const Span c = meet(cols[k], inst.cols[k]), r = meet(rows[k], inst.rows[k]);
        Expected<void> made = work.diff[k].shape(c, r, 4);
        if (made) made = work.weight[k].shape(c, r, 1);
        if (!made) return made.error();
    }
    Found found;
    const Plane& p0 = work.source[m];
    Plane& d0 = work.diff[0];
    Plane& w0 = work.weight[0];
    const Span c0 = cols[0], r0 = rows[0];
    const int width = c0.b - c0.a;
    const int32_t image = inst.image;
    // D is not 0 only where the image has a pixel it is not the label of.
    Span dc{d0.cols.b, d0.cols.a}, dr{d0.rows.b, d0.rows.a};
    // dc and dr start inside out, so that the first pixel found sets both ends: for columns 10 ..
    // 20, dc is {20, 10}, and a pixel at 14 makes it {14, 15}. If none is found, dc stays empty.
    for (int y = d0.rows.a; y < d0.rows.b; ++y) {
        const float* s = p0.row(y);
        const float* comp = work.composite.row(y) + std::size_t(d0.cols.a - c0.a) * 4;
        const int32_t* l =
            work.labels.data() + std::size_t(y - r0.a) * std::size_t(width) + (d0.cols.a - c0.a);
        float* d = d0.row(y);
        float* w = w0.row(y);
        const int n = int(d0.width());
        int first = -1, last = -1;
        bool anyMine = false;
        for (int c = 0; c < n; ++c, s += 4, d += 4, comp += 4) {
            const bool mine = l[c] == image;
            w[c] = mine ? 1.0f : 0.0f;
            anyMine = anyMine || mine;
            // Where the image is the label, the composite is its own colour and D is 0 by
            // definition. Storing 0 and not the computed difference keeps rounding from leaving
            // small values that would defeat noDifference.
            if (mine || !(s[3] > 0.0f)) {
                d[0] = d[1] = d[2] = d[3] = 0.0f;
                continue;
            }
            const float alpha = s[3];
            // s already holds alpha times the colour, so this is alpha * (E - C): with alpha 0.5,
            // a colour of 0.6 and a composite of 0.4, it is 0.3 - 0.2 = 0.1.
            d[0] = s[0] - alpha * comp[0];
            d[1] = s[1] - alpha * comp[1];
            d[2] = s[2] - alpha * comp[2];
            d[3] = 0.0f;
            if (first < 0) first = c;
            last = c;
        }
        found.noWeight = found.noWeight && !anyMine;
        if (first >= 0) {
            dc = {std::min(dc.a, d0.cols.a + first), std::max(dc.b, d0.cols.a + last + 1)};
            dr = {std::min(dr.a, y), std::max(dr.b, y + 1)};
        }
    }
    found.noDifference = dc.empty();
    if (found.noDifference) {
        // With empty rows the planes hold no row, so fillAndAdd() takes the difference as 0
        // wherever there is cover, and the reductions of D below can be left out.
        for (Plane& plane : work.diff) plane.rows = Span{};
    } else {
        // Above level 0, D only where its pixels that are not 0 reach.
        for (std::size_t k = 1; k < levels; ++k) {
            // One reduction spreads a pixel to its neighbours, so the box grows at each level. It
            // is cut to the weight's plane, which has the instance's full extent in the region.
            dc = grow(dc);
            dr = grow(dr);
            Expected<void> made =
                work.diff[k].shape(meet(dc, work.weight[k].cols), meet(dr, work.weight[k].rows), 4);
            if (!made) return made.error();
        }
    }
    for (std::size_t k = 1; k < levels; ++k) {
        Expected<void> done = found.noDifference
                                  ? Expected<void>()
                                  : reduceInto(work.diff[k - 1], &work.diff[k], &work.scratch);
        // Reduced even when D is 0: an image without differences still has its share of weight in
        // the average, and without it the other images would count for too much. The reductions
        // also turn the hard mask of 0 and 1 into the soft transition of each level.
        if (done) done = reduceInto(work.weight[k - 1], &work.weight[k], &work.scratch);
        if (!done) return done.error();
    }
    return found;
}

// Works in three steps: jobs compute level k0 of each instance and of the cover from full-size
// pixels; the levels above are reduced from these, and each instance is collapsed from the top to
// k0 while its Laplacians are added to sums; then the sums are collapsed to k0. Leaves each
// instance's G at k0 in coarseColour_ and the blended result in coarseOut_, from which tile() goes
// on.
Expected<void> Blender::coarse() {
    const int k0 = fine_, top = levels_;
    // The first whole-panorama level, a tile of it per job: each instance's
    // reduced differences and weights, and the cover.
    struct Coarse {
        // Entry 0 is level k0, so level k is at k - k0; cover and sums below are indexed by the
        // level itself.
        std::vector<Plane> diff, weight;
    };
    std::vector<Coarse> planes(instances_.size());
    for (std::size_t i = 0; i < instances_.size(); ++i) {
        const Span c = instances_[i].cols[std::size_t(k0)], r = instances_[i].rows[std::size_t(k0)];
        // These start at 0, since jobs that find nothing, or no difference, leave their part
        // unwritten.
        Expected<void> made = planes[i].diff.emplace_back().allocate(c, r, 4);
        if (made) made = planes[i].weight.emplace_back().allocate(c, r, 1);
        if (!made) return made;
    }
    std::vector<Plane> cover(std::size_t(top + 1));
    Expected<void> done = cover[std::size_t(k0)].allocate(domainCols_[std::size_t(k0)],
                                                          domainRows_[std::size_t(k0)], 1);
    if (!done) return done;
    const Span allCols = domainCols_[std::size_t(k0)], allRows = domainRows_[std::size_t(k0)];
    // Rounded up so that the rest gets a tile of its own: 100 columns give 7 tiles of 16, the last
    // 4 wide.
    const int across = (allCols.b - allCols.a + kCoarseTile - 1) / kCoarseTile;
    const int down = (allRows.b - allRows.a + kCoarseTile - 1) / kCoarseTile;
    // The jobs write to shared planes without a lock; this works because each copies just its own
    // square of level k0, and the squares do not overlap.
    done = forEachIndex(
        0, across * down, 1,
        [&](int32_t t, int32_t slot) -> Expected<void> {
            const int x = allCols.a + (t % across) * kCoarseTile,
                      y = allRows.a + (t / across) * kCoarseTile;
            std::vector<Span> cols(std::size_t(k0 + 1)), rows(std::size_t(k0 + 1));
            cols[std::size_t(k0)] = {x, std::min(x + kCoarseTile, allCols.b)};
            rows[std::size_t(k0)] = {y, std::min(y + kCoarseTile, allRows.b)};
            // Goes back from the square at level k0 to the pixels it depends on, one level at a
            // time, so that gather() and differences() can reduce up to k0 without missing
            // neighbours.
            for (int k = k0 - 1; k >= 0; --k) {
                cols[std::size_t(k)] = reduceSource(cols[std::size_t(k + 1)]);
                rows[std::size_t(k)] = reduceSource(rows[std::size_t(k + 1)]);
            }
            // One opaque image alone, the label everywhere: D is 0 and W and
            // B are 1 at every level, as the steps below would find.
            std::size_t owner = instances_.size();
            // The count stops at two, as it matters just whether none, one or more images touch
            // the region.
            int touching = 0;
            for (std::size_t i = 0; i < instances_.size() && touching < 2; ++i)
                if (touches(instances_[i], cols[0], rows[0])) {
                    owner = i;
                    ++touching;
                }
            if (touching == 1 && ownsWhole(instances_[owner], cols[0], rows[0])) {
                const Span c = cols[std::size_t(k0)], r = rows[std::size_t(k0)];
                Plane& w = planes[owner].weight[0];
                for (int yy = r.a; yy < r.b; ++yy) {
                    std::fill_n(cover[std::size_t(k0)].row(yy) + (c.a - allCols.a), c.b - c.a,
                                1.0f);
                    std::fill_n(w.row(yy) + (c.a - w.cols.a), c.b - c.a, 1.0f);
                }
                return {};
            }
            if (touching == 0) return {};  // nothing there: all 0
            Work& work = work_[std::size_t(slot)];
            Expected<void> step = gather(cols, rows, work);
            if (!step) return step;
            // work.cover belongs to the slot and the next job on it overwrites it, so the square
            // is copied out now.
            const Plane& b = work.cover[std::size_t(k0)];
            for (int yy = b.rows.a; yy < b.rows.b; ++yy)
                std::memcpy(cover[std::size_t(k0)].row(yy) + (b.cols.a - allCols.a), b.row(yy),
                            b.width() * sizeof(float));
            for (std::size_t m = 0; m < work.met.size(); ++m) {
                if (!work.seen[m]) continue;  // its planes stay 0 there
                Expected<Found> found = differences(m, cols, rows, work);
                if (!found) return found.error();
                const Plane& d = work.diff[std::size_t(k0)];
                const Plane& w = work.weight[std::size_t(k0)];
                Coarse& to = planes[work.met[m]];
                for (int yy = w.rows.a; yy < w.rows.b; ++yy)
                    std::memcpy(to.weight[0].row(yy) + (w.cols.a - to.weight[0].cols.a), w.row(yy),
                                w.width() * sizeof(float));
                // Tested after the weight is copied: an image that is the label all over the
                // region has no differences but must keep its weight.
                if (found->noDifference) continue;
                for (int yy = d.rows.a; yy < d.rows.b; ++yy)
                    std::memcpy(to.diff[0].row(yy) + std::size_t(d.cols.a - to.diff[0].cols.a) * 4,
                                d.row(yy), d.width() * 4 * sizeof(float));
            }
            return {};
        },
        [&](int32_t t) { return report(0.3 * double(t) / double(across * down)); });
    if (!done) return done;

    // The whole-panorama levels: sums per level, then collapsed to k0.
    Plane scratch;
    // Each of these levels needs the whole level below it, so they start after all jobs are done.
    for (int k = k0 + 1; k <= top; ++k) {
        done = cover[std::size_t(k)].shape(domainCols_[std::size_t(k)], domainRows_[std::size_t(k)],
                                           1);
        if (done) done = reduceInto(cover[std::size_t(k - 1)], &cover[std::size_t(k)], &scratch);
        if (!done) return done;
    }
    std::vector<Plane> sums(std::size_t(top + 1));
    for (int k = k0; k <= top; ++k) {
        done = sums[std::size_t(k)].allocate(domainCols_[std::size_t(k)],
                                             domainRows_[std::size_t(k)], 4);
        if (!done) return done;
    }
    // Sized and indexed as instances_, so that tile() can use the numbers in work.met.
    coarseColour_.clear();
    coarseColour_.resize(instances_.size());
    for (std::size_t i = 0; i < instances_.size(); ++i) {
        if (!report(0.3 + 0.1 * double(i) / double(instances_.size()))) return cancellation();
        const Instance& inst = instances_[i];
        Coarse& pl = planes[i];
        for (int k = k0 + 1; k <= top; ++k) {
            const Span c = inst.cols[std::size_t(k)], r = inst.rows[std::size_t(k)];
            done = pl.diff.emplace_back().shape(c, r, 4);
            if (done) done = pl.weight.emplace_back().shape(c, r, 1);
            if (done)
                done = reduceInto(pl.diff[std::size_t(k - k0 - 1)], &pl.diff[std::size_t(k - k0)],
                                  &scratch);
            if (done)
                done = reduceInto(pl.weight[std::size_t(k - k0 - 1)],
                                  &pl.weight[std::size_t(k - k0)], &scratch);
            if (!done) return done;
        }
        // The top: the differences where there is cover, nothing elsewhere; then down.
        Plane colour;
        // fillAndAdd() takes colour as the expansion of a level above. The top has none, so it
        // starts from 0 and the Laplacian there is G itself.
        done = colour.allocate(inst.cols[std::size_t(top)], inst.rows[std::size_t(top)], 4);
        if (!done) return done;
        fillAndAdd(pl.diff.back(), pl.weight.back(), cover[std::size_t(top)], &colour,
                   &sums[std::size_t(top)]);
        for (int k = top - 1; k >= k0; --k) {
            Plane next;
            // shape() is enough here, as expandInto() fills next before fillAndAdd() reads it as
            // the expansion.
            done = next.shape(inst.cols[std::size_t(k)], inst.rows[std::size_t(k)], 4);
            if (done) done = expandInto(colour, &next, &scratch);
            if (!done) return done;
            fillAndAdd(pl.diff[std::size_t(k - k0)], pl.weight[std::size_t(k - k0)],
                       cover[std::size_t(k)], &next, &sums[std::size_t(k)]);
            colour = std::move(next);
        }
        // Kept because an instance's finer levels are collapsed later, in tile(), and their
        // Laplacians need the expansion of this G.
        coarseColour_[i] = std::move(colour);
        // Frees the instance's pyramids as soon as they are in the sums, so that the upper levels
        // of all instances are not held together.
        pl = Coarse{};
    }
    Plane out;
    // Starts at 0, so the top of the result is just the weighted mean of the images' top levels.
    done = out.allocate(domainCols_[std::size_t(top)], domainRows_[std::size_t(top)], 4);
    if (!done) return done;
    addBlended(sums[std::size_t(top)], &out);
    for (int k = top - 1; k >= k0; --k) {
        Plane next;
        done = next.shape(domainCols_[std::size_t(k)], domainRows_[std::size_t(k)], 4);
        if (done) done = expandInto(out, &next, &scratch);
        if (!done) return done;
        // Must follow the expansion: it adds this level's detail to what next received from the
        // level above.
        addBlended(sums[std::size_t(k)], &next);
        out = std::move(next);
        sums[std::size_t(k + 1)].release();
    }
    coarseOut_ = std::move(out);
    return {};
}

// One tile of a band: the columns cols (of the extended panorama, within the
// panorama proper) of the panorama rows `rows`, into band and picture, whose
// first row is panorama row bandTop.
Expected<void> Blender::tile(Span cols, Span rows, Image* band, Image* picture, int bandTop,
                             Work& work) {
    const int k0 = fine_;
    const Frame& frame = in_.frame;
    // Per level: what is collapsed, and what the pyramid's steps need.
    std::vector<Span> collapseCols(std::size_t(k0 + 1)), collapseRows(std::size_t(k0 + 1));
    std::vector<Span> needCols(static_cast<std::size_t>(k0)),
        needRows(static_cast<std::size_t>(k0));
    collapseCols[0] = cols;
    collapseRows[0] = rows;
    // To compute a span of level k, the expansion reads a somewhat larger area of level k + 1, so
    // the spans are followed up from the tile to k0.
    for (int k = 0; k < k0; ++k) {
        collapseCols[std::size_t(k + 1)] = expandSource(collapseCols[std::size_t(k)]);
        collapseRows[std::size_t(k + 1)] = expandSource(collapseRows[std::size_t(k)]);
    }
    needCols[std::size_t(k0 - 1)] = collapseCols[std::size_t(k0 - 1)];
    needRows[std::size_t(k0 - 1)] = collapseRows[std::size_t(k0 - 1)];
    // A level must hold what the collapse uses there and also what the reduction to the next level
    // reads. It starts at k0 - 1, because level k0 comes ready from coarse() and is not reduced
    // again per tile.
    for (int k = k0 - 2; k >= 0; --k) {
        needCols[std::size_t(k)] =
            join(collapseCols[std::size_t(k)], reduceSource(needCols[std::size_t(k + 1)]));
        needRows[std::size_t(k)] =
            join(collapseRows[std::size_t(k)], reduceSource(needRows[std::size_t(k + 1)]));
    }
    // The seam picture wants the labels one pixel round the tile.
    needCols[0] = join(needCols[0], Span{cols.a - 1, cols.b + 1});
    needRows[0] = join(needRows[0], Span{rows.a - 1, rows.b + 1});
    Expected<void> done = gather(needCols, needRows, work);
    if (!done) return done;

    // One image alone in the region, and the label wherever it has pixels:
    // its differences are 0, and the blend adds only the whole-panorama
    // levels' correction, expand^k0(out_k0 - G_k0).
    std::size_t alone = work.met.size();
    int seen = 0;
    for (std::size_t m = 0; m < work.met.size(); ++m)
        if (work.seen[m]) {
            ++seen;
            alone = m;
        }
    if (seen == 1) {
        Expected<Found> found = differences(alone, needCols, needRows, work);
        if (!found) return found.error();
        // If the image has a pixel where it is not the label, its differences count and the
        // general path is needed; met.size() stands for no such image.
        if (!found->noDifference) alone = work.met.size();
    } else {
        alone = work.met.size();
    }

    // With one image, each level's weighted mean is that image's own Laplacian, so out_k - G_k is
    // the expansion of out_k+1 - G_k+1. G_0 is 0 where there is cover, as the differences are 0,
    // so expanding the difference at k0 down to level 0 gives out_0 without sums.
    if (alone < work.met.size()) {
        // Levels alternate between the two planes by k & 1. Level 0 is even, so both branches
        // leave their result in work.out[0].
        Plane& top = work.out[k0 & 1];
        const Plane& colour = coarseColour_[work.met[alone]];
        done = top.shape(collapseCols[std::size_t(k0)], collapseRows[std::size_t(k0)], 4);
        if (!done) return done;
        for (int y = top.rows.a; y < top.rows.b; ++y) {
            const float* o = coarseOut_.row(y) + std::size_t(top.cols.a - coarseOut_.cols.a) * 4;
            const float* g = colour.holds(y) ? colour.row(y) : nullptr;
            float* d = top.row(y);
            for (int u = top.cols.a; u < top.cols.b; ++u, o += 4, d += 4) {
                const bool inside = g && u >= colour.cols.a && u < colour.cols.b;
                const float* gu = inside ? g + std::size_t(u - colour.cols.a) * 4 : nullptr;
                // Outside the instance's own extent its G counts as 0, and the pixel is the
                // blended value alone.
                for (int c = 0; c < 3; ++c) d[c] = o[c] - (gu ? gu[c] : 0.0f);
                d[3] = 0.0f;
            }
        }
        for (int k = k0 - 1; k >= 0; --k) {
            Plane& next = work.out[k & 1];
            done = next.shape(collapseCols[std::size_t(k)], collapseRows[std::size_t(k)], 4);
            if (done) done = expandInto(work.out[(k + 1) & 1], &next, &work.scratch);
            if (!done) return done;
        }
    } else {
        // The sums need just the collapse spans; the wider spans of gather() are for the
        // reductions. They have to start at 0 for every tile.
        if (work.sums.size() < std::size_t(k0)) work.sums.resize(std::size_t(k0));
        for (int k = 0; k < k0; ++k) {
            done = work.sums[std::size_t(k)].allocate(collapseCols[std::size_t(k)],
                                                      collapseRows[std::size_t(k)], 4);
            if (!done) return done;
        }
        for (std::size_t m = 0; m < work.met.size(); ++m) {
            // Without pixels, or nowhere the label, an image adds nothing here.
            if (!work.seen[m]) continue;
            const Instance& inst = instances_[work.met[m]];
            Expected<Found> found = differences(m, needCols, needRows, work);
            if (!found) return found.error();
            if (found->noWeight) continue;
            // The first expansion starts from the whole-panorama G at k0; after that, above points
            // to the plane of the level just done, which is the other one of the pair.
            const Plane* above = &coarseColour_[work.met[m]];
            for (int k = k0 - 1; k >= 0; --k) {
                Plane& next = work.colour[k & 1];
                done = next.shape(meet(collapseCols[std::size_t(k)], inst.cols[std::size_t(k)]),
                                  meet(collapseRows[std::size_t(k)], inst.rows[std::size_t(k)]), 4);
                if (done) done = expandInto(*above, &next, &work.scratch);
                if (!done) return done;
                fillAndAdd(work.diff[std::size_t(k)], work.weight[std::size_t(k)],
                           work.cover[std::size_t(k)], &next, &work.sums[std::size_t(k)]);
                above = &next;
            }
        }

        // The blended differences collapsed from the whole-panorama level down.
        const Plane* above = &coarseOut_;
        // Runs once all images are in the sums, as the division by the summed weight is right only
        // then.
        for (int k = k0 - 1; k >= 0; --k) {
            Plane& next = work.out[k & 1];
            done = next.shape(collapseCols[std::size_t(k)], collapseRows[std::size_t(k)], 4);
            if (done) done = expandInto(*above, &next, &work.scratch);
            if (!done) return done;
            addBlended(work.sums[std::size_t(k)], &next);
            above = &next;
        }
    }
    const Plane& out = work.out[0];

    // The composite and the blend into the band, in the images' samples.
    const float full = fullScale(in_.type);
    // Tiles lie in the panorama proper, so taking off the margin is enough to get the band's
    // column, without wrapping.
    const int x0 = cols.a - margin_;
    const int width = cols.b - cols.a;
    const Plane& comp = work.composite;
    auto put = [&](auto* sample) {
        using T = std::remove_pointer_t<decltype(sample)>;
        for (int y = rows.a; y < rows.b; ++y) {
            const float* o = out.row(y);
            const float* cp = comp.row(y) + std::size_t(cols.a - comp.cols.a) * 4;
            T* d = reinterpret_cast<T*>(band->row(y - bandTop)) + std::size_t(x0) * 4;
            for (int c = 0; c < width; ++c, o += 4, cp += 4, d += 4) {
                // The expansions also give values beyond the edge of the images; without this test
                // they would show as colour in pixels that no image covers.
                const bool has = cp[3] > 0.0f;
                const float v[4] = {has ? cp[0] + o[0] : 0.0f, has ? cp[1] + o[1] : 0.0f,
                                    has ? cp[2] + o[2] : 0.0f, cp[3]};
                for (int k = 0; k < 4; ++k) {
                    // Floats are stored as they come and may lie outside 0 .. 1; whole-number
                    // samples are cut and rounded. A composite of 0.4 with a correction of 0.05
                    // gives 115 in 8 bits.
                    if constexpr (std::is_same_v<T, float>)
                        d[k] = v[k];
                    else
                        d[k] = quantize<T>(v[k], full);
                }
            }
        }
    };
    // The null pointers just carry the sample type to put(), which does not read them.
    if (in_.type == SampleType::u8)
        put(static_cast<uint8_t*>(nullptr));
    else if (in_.type == SampleType::u16)
        put(static_cast<uint16_t*>(nullptr));
    else
        put(static_cast<float*>(nullptr));

    if (picture) {
        const int span = needCols[0].b - needCols[0].a;
        // The label at an extended position, or kNoImage off the panorama. Columns need no test
        // against needCols, which were widened by one pixel for this. In a wrapping panorama the
        // column next to the edge lies in the margin, so a seam on the wrap itself is found too.
        auto label = [&](int u, int y) -> int32_t {
            if (y < needRows[0].a || y >= needRows[0].b) return kNoImage;
            if (!frame.wrap && (u < margin_ || u >= margin_ + frame.width)) return kNoImage;
            return work.labels[std::size_t(y - needRows[0].a) * std::size_t(span) +
                               std::size_t(u - needCols[0].a)];
        };
        for (int y = rows.a; y < rows.b; ++y) {
            const float* o = out.row(y);
            const float* cp = comp.row(y) + std::size_t(cols.a - comp.cols.a) * 4;
            unsigned char* d = picture->row(y - bandTop) + std::size_t(x0) * 3;
            for (int c = 0; c < width; ++c, o += 4, cp += 4, d += 3) {
                const int u = cols.a + c;
                const int32_t l = label(u, y);
                if (l == kNoImage) {
                    d[0] = d[1] = d[2] = 0;
                    continue;
                }
                const int32_t around[4] = {label(u - 1, y), label(u + 1, y), label(u, y - 1),
                                           label(u, y + 1)};
                // A neighbour without an image does not make a seam, so the outer border of the
                // images stays unmarked. The pixels on both sides of a seam see each other, so the
                // white line is two pixels wide.
                bool seam = false;
                for (int32_t other : around) seam = seam || (other != kNoImage && other != l);
                if (seam) {
                    d[0] = d[1] = d[2] = 255;
                    continue;
                }
                const std::array<float, 3>& rgb = hues_[std::size_t(l)];
                const float luma = std::clamp(
                    0.299f * (cp[0] + o[0]) + 0.587f * (cp[1] + o[1]) + 0.114f * (cp[2] + o[2]),
                    0.0f, 1.0f);
                // The hue is scaled between 0.25 and 1 by brightness, so that images can be told
                // apart in black areas too. With a luma of 0.5 the scale is 0.625, and a channel
                // of 0.4 is stored as 64.
                for (int k = 0; k < 3; ++k)
                    d[k] = quantize<uint8_t>(rgb[std::size_t(k)] * (0.25f + 0.75f * luma), 255.0f);
            }
        }
    }
    return {};
}

Expected<void> Blender::run() {
    // At least one level, so that there is a level above 0 for coarse() to hold whole, even if
    // none is asked for.
    levels_ = std::max(in_.levels, 1);
    fine_ = std::min(kFineLevels, levels_);
    margin_ = in_.frame.wrap ? wrapMargin(levels_) : 0;
    work_.resize(std::size_t(threadCount()));
    domainCols_.push_back({0, in_.frame.width + 2 * margin_});
    domainRows_.push_back({0, in_.frame.height});
    for (int k = 0; k < levels_; ++k) {
        domainCols_.push_back(grow(domainCols_.back()));
        domainRows_.push_back(grow(domainRows_.back()));
    }
    makeInstances();
    // One hue per image and not per instance, as the labels are image numbers; the copies of a
    // wrapped image share it.
    for (std::size_t i = 0; i < in_.inputs.size(); ++i) hues_.push_back(labelColour(int32_t(i)));
    // The sinks begin before any pixel is read, so one that refuses ends the run before the work
    // of coarse().
    Expected<void> done = in_.panorama->begin(in_.frame.width, in_.frame.height, 4, in_.type);
    if (done && in_.seams)
        done = in_.seams->begin(in_.frame.width, in_.frame.height, 3, SampleType::u8);
    if (done) done = coarse();
    if (!done) return done;

    // Strips of kTileSide rows, whatever the bands the sinks take: the tiles
    // lie on one grid.
    const int stripRows = std::min(kTileSide, in_.frame.height);
    Expected<Image> stripImage = Image::make(in_.frame.width, stripRows, 4, in_.type);
    if (!stripImage) return stripImage.error();
    Image pictureImage;
    if (in_.seams) {
        Expected<Image> made = Image::make(in_.frame.width, stripRows, 3, SampleType::u8);
        if (!made) return made.error();
        pictureImage = std::move(*made);
    }
    BandWriter panorama(in_.panorama, in_.bandRows), seams(in_.seams, in_.bandRows);
    const int across = (in_.frame.width + kTileSide - 1) / kTileSide;
    // With a height of 300 the strips have 128, 128 and 44 rows. Each strip is finished by all its
    // jobs before it is handed on, which keeps the rows in order for the writers.
    for (int y = 0; y < in_.frame.height; y += kTileSide) {
        if (!report(0.4 + 0.6 * double(y) / in_.frame.height)) return cancellation();
        const Span rows{y, std::min(y + kTileSide, in_.frame.height)};
        const int height = rows.b - rows.a;
        // Views the one strip buffer with the strip's actual height, so that a short last strip
        // does not pass on rows of the strip before.
        Expected<Image> strip = Image::wrap(stripImage->data(), in_.frame.width, height, 4,
                                            in_.type, stripImage->stride(), nullptr);
        if (!strip) return strip.error();
        Expected<Image> picture = Image();
        if (in_.seams)
            picture = Image::wrap(pictureImage.data(), in_.frame.width, height, 3, SampleType::u8,
                                  pictureImage.stride(), nullptr);
        if (!picture) return picture.error();
        done = forEachIndex(0, across, 1, [&](int32_t t, int32_t slot) -> Expected<void> {
            // Tiles are counted in panorama columns; adding the margin gives the extended columns
            // that tile() expects. They do not overlap, so the jobs can write to the same strip at
            // once.
            const Span cols{margin_ + t * kTileSide,
                            margin_ + std::min((t + 1) * kTileSide, in_.frame.width)};
            return tile(cols, rows, &*strip, in_.seams ? &*picture : nullptr, rows.a,
                        work_[std::size_t(slot)]);
        });
        // The last strip is marked so that the writer also gives out a band that is not full.
        if (done) done = panorama.add(*strip, rows.b == in_.frame.height);
        if (done && in_.seams) done = seams.add(*picture, rows.b == in_.frame.height);
        if (!done) return done;
    }
    return {};
}

}  // namespace

// The Blender lives for this one call, so in and all it refers to are needed until it returns.
Expected<void> blendBands(const MultibandInputs& in) {
    Blender blender(in);
    return blender.run();
}

}  // namespace kv::blend_detail
