#include "kvfilters/blend/multiband.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "kvfilters/blend/parallel.h"
#include "kvfilters/blend/pyramid.h"
#include "kvfilters/blend/sources.h"

namespace kv::blend_detail {

namespace {

constexpr float kHole = 1e-5f;       // alpha below this is a hole, filled from the level above
constexpr float kNoWeight = 1e-12f;  // weights below this count as none (no denormals)
constexpr int kTileSide = 256;       // output pixels a side of one job of a band
constexpr int kCoarseTile = 32;      // pixels a side of one job at the first whole-panorama level

// An image, or the part of it that a wrapping panorama's margin repeats, in
// the columns of the extended panorama.
struct Instance {
    int image = 0;
    int srcX = 0;            // its first column in the image
    std::vector<Span> cols;  // per level
    std::vector<Span> rows;
};

struct Planes {
    std::vector<Plane> p;  // premultiplied colour and alpha
    std::vector<Plane> w;  // seam weights
};

// What a job keeps from one tile to the next, so that its blocks are had once.
struct Work {
    Planes built;
    std::vector<Plane> sums;
    Plane colour[2];
    Plane out[2];
    Plane scratch;
    std::vector<float> alpha;
    std::vector<float> factors;
    std::vector<int32_t> labels;
    RowReader reader;
};

// colour (holding expand(G_k+1) on entry) becomes G_k: P / A, or the
// expansion where A is a hole; the Laplacian G_k - expand(G_k+1) weighted by
// W goes into sums (colour, and the weight in the fourth channel) where they
// meet. p and w hold colour's pixels at least.
void fillAndAdd(const Plane& p, const Plane& w, Plane* colour, Plane* sums) {
    if (colour->rows.empty()) return;
    const int n = int(colour->width());
    const int pOffset = colour->cols.a - p.cols.a;
    const int wOffset = colour->cols.a - w.cols.a;
    const int sOffset = colour->cols.a - sums->cols.a;
    for (int y = colour->rows.a; y < colour->rows.b; ++y) {
        float* g = colour->row(y);
        const float* pr = p.holds(y) ? p.row(y) + std::size_t(pOffset) * 4 : nullptr;
        const float* wr = w.holds(y) ? w.row(y) + wOffset : nullptr;
        float* sr = sums->holds(y) ? sums->row(y) + std::size_t(sOffset) * 4 : nullptr;
        for (int c = 0; c < n; ++c, g += 4) {
            float v[3] = {g[0], g[1], g[2]};
            if (pr) {
                const float* q = pr + std::size_t(c) * 4;
                if (q[3] > kHole) {
                    const float inv = 1.0f / q[3];
                    v[0] = q[0] * inv;
                    v[1] = q[1] * inv;
                    v[2] = q[2] * inv;
                }
            }
            if (wr && sr) {
                const float weight = wr[c];
                if (weight > kNoWeight) {
                    float* s = sr + std::size_t(c) * 4;
                    s[0] += weight * (v[0] - g[0]);
                    s[1] += weight * (v[1] - g[1]);
                    s[2] += weight * (v[2] - g[2]);
                    s[3] += weight;
                }
            }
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

template <class T>
T quantize(float v, float full) {
    return T(std::clamp(v, 0.0f, 1.0f) * full + 0.5f);
}

// A colour of its own per image, for the seam picture.
std::array<float, 3> labelColour(int32_t label) {
    const double hue = std::fmod(label * 0.618033988749895, 1.0) * 6.0;
    const int sector = int(hue);
    const double f = hue - sector;
    const double s = 0.6, p = 1 - s, q = 1 - s * f, t = 1 - s * (1 - f);
    const double table[6][3] = {{1, t, p}, {q, 1, p}, {p, 1, t}, {p, q, 1}, {t, p, 1}, {1, p, q}};
    return {float(table[sector % 6][0]), float(table[sector % 6][1]), float(table[sector % 6][2])};
}

class Blender {
  public:
    explicit Blender(const MultibandInputs& in) : in_(in) {}
    Expected<void> run();

  private:
    int panoramaColumn(int u) const {
        int x = u - margin_;
        if (in_.frame.wrap) x = ((x % in_.frame.width) + in_.frame.width) % in_.frame.width;
        return x;
    }
    void makeInstances();
    Expected<void> buildPlanes(const Instance& inst, std::span<const Span> cols,
                               std::span<const Span> rows, Work& work);
    Expected<void> coarse();
    Expected<void> tile(Span cols, Span rows, Image* band, Image* picture, int bandTop, Work& work);
    bool report(double fraction) { return !in_.progress || in_.progress(fraction); }

    const MultibandInputs& in_;
    int levels_ = 1;
    int fine_ = 1;
    int margin_ = 0;
    std::vector<Span> domainCols_, domainRows_;
    std::vector<Instance> instances_;
    std::vector<Work> work_;  // per slot
    // Per instance, its colour at the first whole-panorama level.
    std::vector<Plane> coarseColour_;
    Plane coarseOut_;  // the blend collapsed down to that level
    std::vector<std::array<float, 3>> hues_;
};

void Blender::makeInstances() {
    const Frame& frame = in_.frame;
    const int domain = frame.width + 2 * margin_;
    for (std::size_t i = 0; i < in_.inputs.size(); ++i) {
        const Placement& place = in_.places[i];
        const int top = firstRow(frame, place), bottom = lastRow(frame, place);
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

// Levels 0 .. cols.size() - 1 of an instance, each where it meets cols x rows.
Expected<void> Blender::buildPlanes(const Instance& inst, std::span<const Span> cols,
                                    std::span<const Span> rows, Work& work) {
    const std::size_t levels = cols.size();
    Planes& out = work.built;
    if (out.p.size() < levels) out.p.resize(levels);
    if (out.w.size() < levels) out.w.resize(levels);
    for (std::size_t k = 0; k < levels; ++k) {
        const Span c = meet(cols[k], inst.cols[k]), r = meet(rows[k], inst.rows[k]);
        Expected<void> made = out.p[k].shape(c, r, 4);
        if (made) made = out.w[k].shape(c, r, 1);
        if (!made) return made;
    }
    const BlendInput& input = in_.inputs[std::size_t(inst.image)];
    const Placement& place = in_.places[std::size_t(inst.image)];
    const Correction& correction = in_.corrections[std::size_t(inst.image)];
    Plane& p0 = out.p[0];
    Plane& w0 = out.w[0];
    if (!p0.rows.empty()) {
        // Level 0 from the samples, corrected.
        const int width = int(p0.width());
        const int srcX = inst.srcX + (p0.cols.a - inst.cols[0].a);
        Expected<const float*> read = work.reader.read(*input.source, srcX, p0.rows.a - place.y,
                                                       width, p0.rows.b - p0.rows.a);
        if (!read) return read.error();
        try {
            work.factors.resize(std::size_t(width) * 3);
        } catch (const std::bad_alloc&) {
            return Error{ErrorCode::noMemory, "no memory for a row of factors"};
        }
        for (int y = p0.rows.a; y < p0.rows.b; ++y) {
            correction.rowFactors(y - place.y, srcX, srcX + width, work.factors.data());
            const float* s = *read + std::size_t(y - p0.rows.a) * std::size_t(width) * 4;
            float* d = p0.row(y);
            const float* f = work.factors.data();
            for (int c = 0; c < width; ++c, s += 4, d += 4, f += 3) {
                const float alpha = std::min(s[3], 1.0f);
                if (!(alpha > 0.0f)) {
                    d[0] = d[1] = d[2] = d[3] = 0.0f;
                    continue;
                }
                d[0] = alpha * s[0] * f[0];
                d[1] = alpha * s[1] * f[1];
                d[2] = alpha * s[2] * f[2];
                d[3] = alpha;
            }
        }
        // And from the labels: the columns run on across the 360-degree seam.
        const int32_t image = inst.image;
        for (int y = w0.rows.a; y < w0.rows.b; ++y) {
            float* d = w0.row(y);
            int u = w0.cols.a;
            while (u < w0.cols.b) {
                const int x = panoramaColumn(u);
                const int run = std::min(w0.cols.b - u, in_.frame.width - x);
                in_.labels->mark(y, x, x + run, image, d);
                d += run;
                u += run;
            }
        }
    }
    for (std::size_t k = 1; k < levels; ++k) {
        Expected<void> done = reduceInto(out.p[k - 1], &out.p[k], &work.scratch);
        if (done) done = reduceInto(out.w[k - 1], &out.w[k], &work.scratch);
        if (!done) return done;
    }
    return {};
}

Expected<void> Blender::coarse() {
    const int k0 = fine_, top = levels_;
    // The instances' first whole-panorama level, a tile per job.
    std::vector<Planes> planes(instances_.size());
    struct Job {
        std::size_t instance;
        Span cols, rows;
    };
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < instances_.size(); ++i) {
        const Instance& inst = instances_[i];
        const Span c = inst.cols[std::size_t(k0)], r = inst.rows[std::size_t(k0)];
        Expected<void> made = planes[i].p.emplace_back().allocate(c, r, 4);
        if (made) made = planes[i].w.emplace_back().allocate(c, r, 1);
        if (!made) return made;
        for (int y = r.a; y < r.b; y += kCoarseTile)
            for (int x = c.a; x < c.b; x += kCoarseTile)
                jobs.push_back(
                    {i, {x, std::min(x + kCoarseTile, c.b)}, {y, std::min(y + kCoarseTile, r.b)}});
    }
    Expected<void> done = forEachIndex(
        0, int32_t(jobs.size()), 1,
        [&](int32_t j, int32_t slot) -> Expected<void> {
            const Job& job = jobs[std::size_t(j)];
            std::vector<Span> cols(std::size_t(k0 + 1)), rows(std::size_t(k0 + 1));
            cols[std::size_t(k0)] = job.cols;
            rows[std::size_t(k0)] = job.rows;
            for (int k = k0 - 1; k >= 0; --k) {
                cols[std::size_t(k)] = reduceSource(cols[std::size_t(k + 1)]);
                rows[std::size_t(k)] = reduceSource(rows[std::size_t(k + 1)]);
            }
            Work& work = work_[std::size_t(slot)];
            Expected<void> built = buildPlanes(instances_[job.instance], cols, rows, work);
            if (!built) return built;
            const Plane& p = work.built.p[std::size_t(k0)];
            const Plane& w = work.built.w[std::size_t(k0)];
            Plane& toP = planes[job.instance].p[0];
            Plane& toW = planes[job.instance].w[0];
            for (int y = p.rows.a; y < p.rows.b; ++y) {
                std::memcpy(toP.row(y) + std::size_t(p.cols.a - toP.cols.a) * 4, p.row(y),
                            p.width() * 4 * sizeof(float));
                std::memcpy(toW.row(y) + (p.cols.a - toW.cols.a), w.row(y),
                            w.width() * sizeof(float));
            }
            return {};
        },
        [&](int32_t j) { return report(0.3 * double(j) / double(jobs.size())); });
    if (!done) return done;

    // The whole-panorama levels: sums per level, then collapsed to k0.
    std::vector<Plane> sums(std::size_t(top + 1));
    for (int k = k0; k <= top; ++k) {
        Expected<void> made = sums[std::size_t(k)].allocate(domainCols_[std::size_t(k)],
                                                            domainRows_[std::size_t(k)], 4);
        if (!made) return made;
    }
    coarseColour_.assign(instances_.size(), Plane{});
    Plane scratch;
    for (std::size_t i = 0; i < instances_.size(); ++i) {
        if (!report(0.3 + 0.1 * double(i) / double(instances_.size()))) return cancellation();
        const Instance& inst = instances_[i];
        Planes& pl = planes[i];
        for (int k = k0 + 1; k <= top; ++k) {
            const Span c = inst.cols[std::size_t(k)], r = inst.rows[std::size_t(k)];
            Expected<void> made = pl.p.emplace_back().shape(c, r, 4);
            if (made) made = pl.w.emplace_back().shape(c, r, 1);
            if (made)
                made =
                    reduceInto(pl.p[std::size_t(k - k0 - 1)], &pl.p[std::size_t(k - k0)], &scratch);
            if (made)
                made =
                    reduceInto(pl.w[std::size_t(k - k0 - 1)], &pl.w[std::size_t(k - k0)], &scratch);
            if (!made) return made;
        }
        // The top: its colour where it has any, nothing elsewhere; then down.
        Plane colour;
        done = colour.allocate(inst.cols[std::size_t(top)], inst.rows[std::size_t(top)], 4);
        if (!done) return done;
        fillAndAdd(pl.p.back(), pl.w.back(), &colour, &sums[std::size_t(top)]);
        for (int k = top - 1; k >= k0; --k) {
            Plane next;
            done = next.shape(inst.cols[std::size_t(k)], inst.rows[std::size_t(k)], 4);
            if (done) done = expandInto(colour, &next, &scratch);
            if (!done) return done;
            fillAndAdd(pl.p[std::size_t(k - k0)], pl.w[std::size_t(k - k0)], &next,
                       &sums[std::size_t(k)]);
            colour = std::move(next);
        }
        coarseColour_[i] = std::move(colour);
        pl = Planes{};
    }
    Plane out;
    done = out.allocate(domainCols_[std::size_t(top)], domainRows_[std::size_t(top)], 4);
    if (!done) return done;
    addBlended(sums[std::size_t(top)], &out);
    for (int k = top - 1; k >= k0; --k) {
        Plane next;
        done = next.shape(domainCols_[std::size_t(k)], domainRows_[std::size_t(k)], 4);
        if (done) done = expandInto(out, &next, &scratch);
        if (!done) return done;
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
    for (int k = 0; k < k0; ++k) {
        collapseCols[std::size_t(k + 1)] = expandSource(collapseCols[std::size_t(k)]);
        collapseRows[std::size_t(k + 1)] = expandSource(collapseRows[std::size_t(k)]);
    }
    needCols[std::size_t(k0 - 1)] = collapseCols[std::size_t(k0 - 1)];
    needRows[std::size_t(k0 - 1)] = collapseRows[std::size_t(k0 - 1)];
    for (int k = k0 - 2; k >= 0; --k) {
        needCols[std::size_t(k)] =
            join(collapseCols[std::size_t(k)], reduceSource(needCols[std::size_t(k + 1)]));
        needRows[std::size_t(k)] =
            join(collapseRows[std::size_t(k)], reduceSource(needRows[std::size_t(k + 1)]));
    }

    if (work.sums.size() < std::size_t(k0)) work.sums.resize(std::size_t(k0));
    for (int k = 0; k < k0; ++k) {
        Expected<void> made = work.sums[std::size_t(k)].allocate(collapseCols[std::size_t(k)],
                                                                 collapseRows[std::size_t(k)], 4);
        if (!made) return made;
    }
    const int width = cols.b - cols.a, height = rows.b - rows.a;
    try {
        work.alpha.assign(std::size_t(width) * std::size_t(height), 0.0f);
    } catch (const std::bad_alloc&) {
        return Error{ErrorCode::noMemory, "no memory for the alpha of a tile"};
    }

    for (std::size_t i = 0; i < instances_.size(); ++i) {
        const Instance& inst = instances_[i];
        bool meets = false;
        for (int k = 0; k < k0 && !meets; ++k)
            meets = !meet(needCols[std::size_t(k)], inst.cols[std::size_t(k)]).empty() &&
                    !meet(needRows[std::size_t(k)], inst.rows[std::size_t(k)]).empty();
        if (!meets) continue;
        Expected<void> done = buildPlanes(inst, needCols, needRows, work);
        if (!done) return done;
        // The panorama's alpha: the largest of the images'.
        const Plane& p0 = work.built.p[0];
        const Span ac = meet(cols, p0.cols), ar = meet(rows, p0.rows);
        for (int y = ar.a; y < ar.b; ++y) {
            const float* s = p0.row(y) + std::size_t(ac.a - p0.cols.a) * 4;
            float* a =
                work.alpha.data() + std::size_t(y - rows.a) * std::size_t(width) + (ac.a - cols.a);
            for (int u = ac.a; u < ac.b; ++u, s += 4, ++a) *a = std::max(*a, s[3]);
        }
        const Plane* above = &coarseColour_[i];
        for (int k = k0 - 1; k >= 0; --k) {
            Plane& next = work.colour[k & 1];
            done = next.shape(meet(collapseCols[std::size_t(k)], inst.cols[std::size_t(k)]),
                              meet(collapseRows[std::size_t(k)], inst.rows[std::size_t(k)]), 4);
            if (done) done = expandInto(*above, &next, &work.scratch);
            if (!done) return done;
            fillAndAdd(work.built.p[std::size_t(k)], work.built.w[std::size_t(k)], &next,
                       &work.sums[std::size_t(k)]);
            above = &next;
        }
    }

    // Collapse from the whole-panorama level down.
    const Plane* above = &coarseOut_;
    for (int k = k0 - 1; k >= 0; --k) {
        Plane& next = work.out[k & 1];
        Expected<void> done =
            next.shape(collapseCols[std::size_t(k)], collapseRows[std::size_t(k)], 4);
        if (done) done = expandInto(*above, &next, &work.scratch);
        if (!done) return done;
        addBlended(work.sums[std::size_t(k)], &next);
        above = &next;
    }
    const Plane& out = work.out[0];

    // Into the band, in the images' samples.
    const float full = fullScale(in_.type);
    const int x0 = cols.a - margin_;
    for (int y = rows.a; y < rows.b; ++y) {
        const float* o = out.row(y);
        const float* a = work.alpha.data() + std::size_t(y - rows.a) * std::size_t(width);
        unsigned char* d =
            band->row(y - bandTop) + std::size_t(x0) * std::size_t(band->bytesPerPixel());
        for (int c = 0; c < width; ++c, o += 4) {
            const bool has = a[c] > 0.0f;
            const float v[4] = {has ? o[0] : 0.0f, has ? o[1] : 0.0f, has ? o[2] : 0.0f, a[c]};
            for (int k = 0; k < 4; ++k) {
                if (in_.type == SampleType::u8)
                    d[4 * c + k] = quantize<uint8_t>(v[k], full);
                else if (in_.type == SampleType::u16)
                    reinterpret_cast<uint16_t*>(d)[4 * c + k] = quantize<uint16_t>(v[k], full);
                else
                    reinterpret_cast<float*>(d)[4 * c + k] = v[k];
            }
        }
    }

    if (picture) {
        // Labels of the tile and one pixel around it.
        const int span = width + 2;
        work.labels.assign(std::size_t(span) * std::size_t(height + 2), kNoImage);
        for (int r = 0; r < height + 2; ++r) {
            const int y = rows.a - 1 + r;
            if (y < 0 || y >= frame.height) continue;
            int32_t* l = work.labels.data() + std::size_t(r) * std::size_t(span);
            in_.labels->row(y, x0, x0 + width, l + 1);
            const int left = x0 > 0 ? x0 - 1 : (frame.wrap ? frame.width - 1 : -1);
            const int right = x0 + width < frame.width ? x0 + width : (frame.wrap ? 0 : -1);
            if (left >= 0) in_.labels->row(y, left, left + 1, l);
            if (right >= 0) in_.labels->row(y, right, right + 1, l + span - 1);
        }
        for (int y = rows.a; y < rows.b; ++y) {
            const float* o = out.row(y);
            const int32_t* l =
                work.labels.data() + std::size_t(y - rows.a + 1) * std::size_t(span) + 1;
            unsigned char* d = picture->row(y - bandTop) + std::size_t(x0) * 3;
            for (int c = 0; c < width; ++c, o += 4, d += 3, ++l) {
                const int32_t label = *l;
                if (label == kNoImage) {
                    d[0] = d[1] = d[2] = 0;
                    continue;
                }
                const int32_t around[4] = {l[-1], l[1], l[-span], l[span]};
                bool seam = false;
                for (int32_t other : around) seam = seam || (other != kNoImage && other != label);
                if (seam) {
                    d[0] = d[1] = d[2] = 255;
                    continue;
                }
                const std::array<float, 3>& rgb = hues_[std::size_t(label)];
                const float luma =
                    std::clamp(0.299f * o[0] + 0.587f * o[1] + 0.114f * o[2], 0.0f, 1.0f);
                for (int k = 0; k < 3; ++k)
                    d[k] = quantize<uint8_t>(rgb[std::size_t(k)] * (0.25f + 0.75f * luma), 255.0f);
            }
        }
    }
    return {};
}

Expected<void> Blender::run() {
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
    for (std::size_t i = 0; i < in_.inputs.size(); ++i) hues_.push_back(labelColour(int32_t(i)));
    Expected<void> done = in_.panorama->begin(in_.frame.width, in_.frame.height, 4, in_.type);
    if (done && in_.seams)
        done = in_.seams->begin(in_.frame.width, in_.frame.height, 3, SampleType::u8);
    if (done) done = coarse();
    if (!done) return done;

    const int step = std::max(1, in_.bandRows);
    const int bandHeight = std::min(step, in_.frame.height);
    Expected<Image> bandImage = Image::make(in_.frame.width, bandHeight, 4, in_.type);
    if (!bandImage) return bandImage.error();
    Image pictureImage;
    if (in_.seams) {
        Expected<Image> made = Image::make(in_.frame.width, bandHeight, 3, SampleType::u8);
        if (!made) return made.error();
        pictureImage = std::move(*made);
    }
    const int across = (in_.frame.width + kTileSide - 1) / kTileSide;
    for (int y = 0; y < in_.frame.height; y += step) {
        if (!report(0.4 + 0.6 * double(y) / in_.frame.height)) return cancellation();
        const Span rows{y, std::min(y + step, in_.frame.height)};
        const int height = rows.b - rows.a;
        Expected<Image> band = Image::wrap(bandImage->data(), in_.frame.width, height, 4, in_.type,
                                           bandImage->stride(), nullptr);
        if (!band) return band.error();
        Expected<Image> picture = Image();
        if (in_.seams)
            picture = Image::wrap(pictureImage.data(), in_.frame.width, height, 3, SampleType::u8,
                                  pictureImage.stride(), nullptr);
        if (!picture) return picture.error();
        const int down = (height + kTileSide - 1) / kTileSide;
        done = forEachIndex(0, across * down, 1, [&](int32_t t, int32_t slot) -> Expected<void> {
            const int tx = t % across, ty = t / across;
            const Span cols{margin_ + tx * kTileSide,
                            margin_ + std::min((tx + 1) * kTileSide, in_.frame.width)};
            const Span tileRows{rows.a + ty * kTileSide,
                                std::min(rows.a + (ty + 1) * kTileSide, rows.b)};
            return tile(cols, tileRows, &*band, in_.seams ? &*picture : nullptr, rows.a,
                        work_[std::size_t(slot)]);
        });
        if (done) done = in_.panorama->write(rows.a, *band);
        if (done && in_.seams) done = in_.seams->write(rows.a, *picture);
        if (!done) return done;
    }
    return {};
}

}  // namespace

Expected<void> blendBands(const MultibandInputs& in) {
    Blender blender(in);
    return blender.run();
}

}  // namespace kv::blend_detail
