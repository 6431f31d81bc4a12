/*
 * Estimates how much brighter or darker each image is than the others, and how its lens darkens
 * towards the edge, then turns both into multipliers for encoded samples. fitExposure pairs images
 * whose block boxes meet, has collectPair gather the blocks clean in both, and refines one vector
 * of unknowns by repeatedly weighting the residuals and solving the normal equations with
 * choleskySolve. The result becomes one Correction per image, in input order. addFallOff must have
 * filled a Correction's grid before rowFactors can vary over the image; without it the factors are
 * constant.
 */
#include "kvfilters/blend/exposure.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kvfilters/blend/parallel.h"

namespace kv::blend_detail {

namespace {

// Bounds the work per image pair; longer lists are thinned evenly by collectPair.
constexpr int kMaxSamplesPerPair = 4096;
// Pairs with fewer common clean blocks than this take no part in the fit.
constexpr int kMinSamplesPerPair = 8;
constexpr int kIterations = 12;
// Floor for the fall-off polynomial, which may otherwise reach zero or below while the
// coefficients are being fitted and break the logarithm, the division and the negative power taken
// of it.
constexpr double kLowestFallOff = 0.05;

// One panorama block seen by both images of a pair. A radius may be negative (unknown) when that
// image has no fitted lens; it is then not read.
struct Sample {
    float li[3];
    float lj[3];
    float ri;
    float rj;
};

struct Pair {
    int i = 0;
    int j = 0;
    std::vector<Sample> samples;
};

// Walks a's blocks and looks each up in b, so samples come out in a's row order. Only *pair is
// written.
void collectPair(const BlockGrid& a, const BlockGrid& b, const Reduction& reduction, bool wrap,
                 bool radiusA, bool radiusB, Pair* pair) {
    std::vector<Sample>& out = pair->samples;
    for (int r = 0; r < a.box.rows; ++r) {
        const int y = a.box.y0 + r;
        for (int c = 0; c < a.box.cols; ++c) {
            const Block& p = a.blocks[std::size_t(r) * std::size_t(a.box.cols) + std::size_t(c)];
            if (!p.clean) continue;
            // Both boxes may start at different columns, so a's local column goes through the
            // panorama's block column. With a reduced width of 100 and wrap, column 7 of a box
            // starting at 95 is block 2, which is column 4 of a box starting at 98.
            const int k = b.box.index(reduction, wrap, a.box.blockColumn(reduction, wrap, c), y);
            if (k < 0) continue;
            const Block& q = b.blocks[std::size_t(k)];
            if (!q.clean) continue;
            // An unknown radius costs the sample only on a side whose lens is fitted; gains alone
            // need no radius.
            if ((radiusA && p.radius < 0) || (radiusB && q.radius < 0)) continue;
            Sample s;
            for (int ch = 0; ch < 3; ++ch) {
                s.li[ch] = p.linear[ch];
                s.lj[ch] = q.linear[ch];
            }
            s.ri = p.radius;
            s.rj = q.radius;
            out.push_back(s);
        }
    }
    if (out.size() > std::size_t(kMaxSamplesPerPair)) {
        // Rounding the stride up guarantees the limit: 10000 samples give stride 3 and 3334 kept,
        // 4097 give stride 2 and 2049 kept. The compaction can run in place because kept never
        // passes k.
        const std::size_t stride = (out.size() + kMaxSamplesPerPair - 1) / kMaxSamplesPerPair;
        std::size_t kept = 0;
        for (std::size_t k = 0; k < out.size(); k += stride) out[kept++] = out[k];
        out.resize(kept);
    }
}

// Evaluates the polynomial in r squared by nested multiplication; v holds the three coefficients,
// and r = 0 gives exactly 1.
double fallOff(const double* v, double r) {
    const double r2 = r * r;
    return std::max(1.0 + r2 * (v[0] + r2 * (v[1] + r2 * v[2])), kLowestFallOff);
}

// Solves H x = b in place (H symmetric positive definite, n x n, row major);
// false when it is not.
bool choleskySolve(std::vector<double>& h, std::vector<double>& b, int n) {
    // Factors H into L times its transpose, writing L over the lower triangle; the upper triangle
    // is never read.
    for (int j = 0; j < n; ++j) {
        double d = h[std::size_t(j) * n + j];
        for (int k = 0; k < j; ++k) d -= h[std::size_t(j) * n + k] * h[std::size_t(j) * n + k];
        // Written as a negation so that a NaN pivot fails too. b is still untouched here, but h is
        // already partly overwritten.
        if (!(d > 0.0)) return false;
        d = std::sqrt(d);
        h[std::size_t(j) * n + j] = d;
        for (int i = j + 1; i < n; ++i) {
            double s = h[std::size_t(i) * n + j];
            for (int k = 0; k < j; ++k) s -= h[std::size_t(i) * n + k] * h[std::size_t(j) * n + k];
            h[std::size_t(i) * n + j] = s / d;
        }
    }
    // Forward substitution with L, leaving the intermediate vector in b.
    for (int i = 0; i < n; ++i) {
        double s = b[std::size_t(i)];
        for (int k = 0; k < i; ++k) s -= h[std::size_t(i) * n + k] * b[std::size_t(k)];
        b[std::size_t(i)] = s / h[std::size_t(i) * n + i];
    }
    // Back substitution with the transpose of L, hence the swapped indices; b ends up as the
    // solution.
    for (int i = n - 1; i >= 0; --i) {
        double s = b[std::size_t(i)];
        for (int k = i + 1; k < n; ++k) s -= h[std::size_t(k) * n + i] * b[std::size_t(k)];
        b[std::size_t(i)] = s / h[std::size_t(i) * n + i];
    }
    return true;
}

}  // namespace

Correction::Correction(const std::array<double, 3>& gains, double gamma) {
    // The exponent moves a linear gain into the encoded domain and inverts it: gain 4 at gamma 2
    // gives factor 0.5.
    for (int c = 0; c < 3; ++c) factor_[c] = float(std::pow(gains[std::size_t(c)], -1.0 / gamma));
}

void Correction::rowFactors(int y, int c0, int c1, float* out) const {
    if (grid_.empty()) {
        for (int c = c0; c < c1; ++c, out += 3) {
            out[0] = factor_[0];
            out[1] = factor_[1];
            out[2] = factor_[2];
        }
        return;
    }
    // Within the image y / kGridStep is at most gridRows_ - 2, so the row below r0 exists for the
    // interpolation. The columns follow the same rule.
    const int r0 = std::min(y / kGridStep, gridRows_ - 2);
    const float ty = float(y - r0 * kGridStep) / kGridStep;
    const float* top = grid_.data() + std::size_t(r0) * std::size_t(gridCols_);
    const float* bottom = top + gridCols_;
    for (int c = c0; c < c1; ++c, out += 3) {
        const int k = std::min(c / kGridStep, gridCols_ - 2);
        const float tx = float(c - k * kGridStep) / kGridStep;
        const float upper = top[k] + (top[k + 1] - top[k]) * tx;
        const float lower = bottom[k] + (bottom[k + 1] - bottom[k]) * tx;
        // Bilinear: along the two grid rows first, then between them. The fall-off is common to
        // the three channels, so one f scales all the gain factors.
        const float f = upper + (lower - upper) * ty;
        out[0] = factor_[0] * f;
        out[1] = factor_[1] * f;
        out[2] = factor_[2] * f;
    }
}

void Correction::addFallOff(int w, int h, const std::array<double, 3>& coefficients, double gamma,
                            const std::function<bool(double, double, double*)>& radius) {
    // One point past the last pixel's cell, so that every pixel lies between two points: w = 100
    // gives 8 columns, at 0 to 112.
    gridCols_ = (w - 1) / kGridStep + 2;
    gridRows_ = (h - 1) / kGridStep + 2;
    // NaN marks points whose radius is not known yet; the filling loop below depends on it.
    grid_.assign(std::size_t(gridCols_) * std::size_t(gridRows_),
                 std::numeric_limits<float>::quiet_NaN());
    bool any = false;
    for (int r = 0; r < gridRows_; ++r)
        for (int c = 0; c < gridCols_; ++c) {
            double rad = 0;
            // The outermost points may lie beyond the image, so the radius function is asked there
            // as well. A negative radius counts as unknown.
            if (!radius(double(c * kGridStep), double(r * kGridStep), &rad) || rad < 0) continue;
            grid_[std::size_t(r) * gridCols_ + c] =
                float(std::pow(fallOff(coefficients.data(), rad), -1.0 / gamma));
            any = true;
        }
    // With no known point the filling loop would never end, so the fall-off becomes neutral.
    if (!any) {
        std::fill(grid_.begin(), grid_.end(), 1.0f);
        return;
    }
    // Points the radius does not reach take a known neighbour's factor.
    for (bool missing = true; missing;) {
        missing = false;
        // Reading the old grid while writing a copy spreads known values by one point per pass in
        // all four directions. Filling in place would drag them along the scan order instead.
        std::vector<float> next = grid_;
        for (int r = 0; r < gridRows_; ++r)
            for (int c = 0; c < gridCols_; ++c) {
                float& v = next[std::size_t(r) * gridCols_ + c];
                if (!std::isnan(v)) continue;
                const int dr[4] = {-1, 1, 0, 0}, dc[4] = {0, 0, -1, 1};
                for (int k = 0; k < 4 && std::isnan(v); ++k) {
                    const int rr = r + dr[k], cc = c + dc[k];
                    if (rr < 0 || rr >= gridRows_ || cc < 0 || cc >= gridCols_) continue;
                    v = grid_[std::size_t(rr) * gridCols_ + cc];
                }
                missing = missing || std::isnan(v);
            }
        grid_.swap(next);
    }
}

ExposureFit fitExposure(std::span<const BlendInput> inputs, std::span<const BlockGrid> grids,
                        const Frame& frame, std::span<const Placement> places,
                        const Reduction& reduction, SampleType type, double gamma,
                        bool vignetting) {
    // The gains are overwritten at the end even when no pair is usable; theta is then all zero and
    // each gain comes out as 1.
    const int n = int(inputs.size());
    ExposureFit fit;
    fit.gains.assign(std::size_t(n), {1.0, 1.0, 1.0});

    // Lenses whose fall-off is fitted: those of images with radii.
    std::vector<int> lensOf(std::size_t(n), -1);
    // Maps lens numbers to dense indices in order of first appearance: lenses 7, 7, 3 give lensOf
    // 0, 0, 1. An image without a radius function keeps -1, even if it shares its lens with
    // others.
    std::vector<int> lensNumbers;
    if (vignetting)
        for (int i = 0; i < n; ++i) {
            if (!inputs[std::size_t(i)].radius) continue;
            const int number = inputs[std::size_t(i)].lens;
            auto at = std::find(lensNumbers.begin(), lensNumbers.end(), number);
            if (at == lensNumbers.end()) at = lensNumbers.insert(lensNumbers.end(), number);
            lensOf[std::size_t(i)] = int(at - lensNumbers.begin());
        }
    const int lenses = int(lensNumbers.size());

    std::vector<Pair> pairs;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            if (boxesMeet(grids[std::size_t(i)].box, grids[std::size_t(j)].box, reduction,
                          frame.wrap))
                pairs.push_back(Pair{i, j, {}});
    (void)forEachIndex(0, int32_t(pairs.size()), 1, [&](int32_t k, int32_t) -> Expected<void> {
        // Each index writes its own Pair only, so the calls need no locking.
        Pair& pair = pairs[std::size_t(k)];
        // Radii are needed only where a lens is fitted.
        collectPair(grids[std::size_t(pair.i)], grids[std::size_t(pair.j)], reduction, frame.wrap,
                    lensOf[std::size_t(pair.i)] >= 0, lensOf[std::size_t(pair.j)] >= 0, &pair);
        return {};
    });
    std::erase_if(pairs, [](const Pair& p) { return int(p.samples.size()) < kMinSamplesPerPair; });

    // Layout of theta: three log gains per image, then three coefficients per lens. With 4 images,
    // image 2's channel 1 is at 7 and lens 0 starts at 12. Zeros mean gain 1 and no fall-off.
    const int unknowns = 3 * n + 3 * lenses;
    std::vector<double> theta(std::size_t(unknowns), 0.0);
    const double quantum = (type == SampleType::u8 ? 0.5 / 255.0 : 0.5 / 65535.0) + 0.002;
    // Variance of log(linear) caused by an error of quantum in the encoded value: since linear =
    // encoded ^ gamma, the relative error grows by gamma / encoded. Dark samples therefore weigh
    // less, and the floor on encoded keeps the variance finite for black.
    auto noiseVariance = [&](double linear) {
        const double encoded = std::max(std::pow(std::max(linear, 0.0), 1.0 / gamma), 0.02);
        const double s = gamma * quantum / encoded;
        return s * s;
    };

    // Per pair and channel: the observed log ratio and its noise weight.
    struct Obs {
        double y;
        double w;
    };
    std::vector<std::vector<Obs>> observations(pairs.size());
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const Pair& pair = pairs[k];
        // Flat layout, entry s * 3 + c for sample s and channel c.
        observations[k].resize(pair.samples.size() * 3);
        for (std::size_t s = 0; s < pair.samples.size(); ++s) {
            const Sample& sample = pair.samples[s];
            for (int c = 0; c < 3; ++c) {
                // Keeps the logarithm finite when a block's mean is zero.
                const double li = std::max<double>(sample.li[c], 1e-6);
                const double lj = std::max<double>(sample.lj[c], 1e-6);
                observations[k][s * 3 + c] = {std::log(li) - std::log(lj),
                                              1.0 / (noiseVariance(li) + noiseVariance(lj))};
            }
        }
    }

    std::vector<double> residuals;
    // Skipping the loop without pairs also keeps the median below from indexing an empty vector.
    for (int iteration = 0; iteration < kIterations && !pairs.empty(); ++iteration) {
        // Residuals with the current values, and their robust scale.
        residuals.clear();
        // The model's log ratio; dvi and dvj get the derivatives of the two
        // fall-off terms by the lens coefficients (0 where no lens is fitted).
        auto predicted = [&](const Pair& pair, const Sample& sample, int c, double* dvi,
                             double* dvj) {
            double model = theta[std::size_t(3 * pair.i + c)] - theta[std::size_t(3 * pair.j + c)];
            auto term = [&](int lens, float radius, double* d) {
                d[0] = d[1] = d[2] = 0.0;
                // Returning here matters: the radius may be -1 for an image without a fitted lens.
                if (lens < 0) return 0.0;
                const double f = fallOff(&theta[std::size_t(3 * n + 3 * lens)], radius);
                const double r2 = double(radius) * radius;
                // Derivatives of log V by its coefficients: the matching power of r divided by V.
                d[0] = r2 / f;
                d[1] = r2 * r2 / f;
                d[2] = r2 * r2 * r2 / f;
                return std::log(f);
            };
            model += term(lensOf[std::size_t(pair.i)], sample.ri, dvi);
            // dvj comes back unsigned by the subtraction; the minus is applied where the Jacobian
            // is built.
            model -= term(lensOf[std::size_t(pair.j)], sample.rj, dvj);
            return model;
        };
        for (std::size_t k = 0; k < pairs.size(); ++k)
            for (std::size_t s = 0; s < pairs[k].samples.size(); ++s)
                for (int c = 0; c < 3; ++c) {
                    double dvi[3], dvj[3];
                    residuals.push_back(observations[k][s * 3 + c].y -
                                        predicted(pairs[k], pairs[k].samples[s], c, dvi, dvj));
                }
        std::vector<double> magnitudes(residuals.size());
        for (std::size_t k = 0; k < residuals.size(); ++k) magnitudes[k] = std::fabs(residuals[k]);
        std::nth_element(magnitudes.begin(), magnitudes.begin() + magnitudes.size() / 2,
                         magnitudes.end());
        // The factor scales a median absolute deviation to the standard deviation of normal noise.
        // nth_element finds the median without a full sort.
        const double sigma = 1.4826 * magnitudes[magnitudes.size() / 2];
        // The floor keeps the division by cauchy defined when the residuals are all zero. A median
        // of 0.01 gives about 0.037.
        const double cauchy = std::max(2.5 * sigma, 0.004);

        // Built afresh in each iteration, since the weights change and choleskySolve overwrites
        // both.
        std::vector<double> h(std::size_t(unknowns) * unknowns, 0.0), b(std::size_t(unknowns), 0.0);
        // Runs through residuals in the order they were pushed: pair, sample, channel. Both loops
        // must keep that nesting.
        std::size_t at = 0;
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            const Pair& pair = pairs[k];
            const int li = lensOf[std::size_t(pair.i)], lj = lensOf[std::size_t(pair.j)];
            for (std::size_t s = 0; s < pair.samples.size(); ++s)
                for (int c = 0; c < 3; ++c, ++at) {
                    const double e = residuals[at];
                    const double t = e / cauchy;
                    // The noise weight is halved when the residual equals cauchy and falls to a
                    // tenth at three times that.
                    const double w = observations[k][s * 3 + c].w / (1.0 + t * t);
                    double dvi[3] = {0, 0, 0}, dvj[3] = {0, 0, 0};
                    (void)predicted(pair, pair.samples[s], c, dvi, dvj);
                    // At most eight unknowns touch one observation: two gains and three
                    // coefficients for each of two lenses.
                    int index[8];
                    double jac[8];
                    int m = 0;
                    index[m] = 3 * pair.i + c;
                    jac[m++] = 1.0;
                    index[m] = 3 * pair.j + c;
                    jac[m++] = -1.0;
                    for (int q = 0; q < 3; ++q) {
                        if (li >= 0) {
                            index[m] = 3 * n + 3 * li + q;
                            jac[m++] = dvi[q];
                        }
                        if (lj >= 0) {
                            index[m] = 3 * n + 3 * lj + q;
                            jac[m++] = -dvj[q];
                        }
                    }
                    // When both images share a lens, its indices occur twice in the list.
                    // Accumulating with += makes the entries add up to the difference dvi - dvj,
                    // as the model requires.
                    for (int p = 0; p < m; ++p) {
                        b[std::size_t(index[p])] += w * jac[p] * e;
                        double* row = &h[std::size_t(index[p]) * unknowns];
                        for (int q = 0; q < m; ++q) row[index[q]] += w * jac[p] * jac[q];
                    }
                }
        }
        // Small ridges: images without overlaps keep gain 1, and a fall-off
        // the overlaps do not pin down stays near none.
        double scale = 0;
        // The mean diagonal of the gain part ties the ridges to the size of the weights. They are
        // also needed for solvability: adding one constant to all log gains of a channel changes
        // no ratio, so H alone is singular.
        for (int u = 0; u < 3 * n; ++u) scale += h[std::size_t(u) * unknowns + u];
        scale = std::max(scale / (3 * n), 1e-12);
        for (int u = 0; u < unknowns; ++u)
            h[std::size_t(u) * unknowns + u] += (u < 3 * n ? 1e-6 : 1e-3) * scale;
        // On failure theta keeps the values of the previous iteration.
        if (!choleskySolve(h, b, unknowns)) break;
        double largest = 0;
        for (int u = 0; u < unknowns; ++u) {
            theta[std::size_t(u)] += b[std::size_t(u)];
            largest = std::max(largest, std::fabs(b[std::size_t(u)]));
        }
        if (largest < 1e-8) break;
    }

    for (int c = 0; c < 3; ++c) {
        double mean = 0;
        for (int i = 0; i < n; ++i) mean += theta[std::size_t(3 * i + c)];
        // Subtracting the mean log divides by the geometric mean: gains 2 and 8 become 0.5 and 2.
        mean /= std::max(n, 1);
        for (int i = 0; i < n; ++i)
            fit.gains[std::size_t(i)][std::size_t(c)] =
                std::exp(theta[std::size_t(3 * i + c)] - mean);
    }
    // Keeps the order of lensNumbers, so that lensOf indexes fit.lenses below.
    for (int l = 0; l < lenses; ++l) {
        LensFallOff lens;
        lens.lens = lensNumbers[std::size_t(l)];
        for (int q = 0; q < 3; ++q)
            lens.coefficients[std::size_t(q)] = theta[std::size_t(3 * n + 3 * l + q)];
        fit.lenses.push_back(lens);
    }
    fit.corrections.reserve(std::size_t(n));
    for (int i = 0; i < n; ++i) {
        fit.corrections.emplace_back(fit.gains[std::size_t(i)], gamma);
        const int l = lensOf[std::size_t(i)];
        if (l < 0) continue;
        const Placement& place = places[std::size_t(i)];
        const auto& fn = inputs[std::size_t(i)].radius;
        fit.corrections.back().addFallOff(place.w, place.h, fit.lenses[std::size_t(l)].coefficients,
                                          gamma, [&](double c, double r, double* radius) {
                                              // From image to panorama coordinates, carried over
                                              // the seam: in a frame 4000 wide, column 160 of an
                                              // image placed at 3900 is panorama column 60.
                                              double x = place.x + c;
                                              if (frame.wrap && x >= frame.width) x -= frame.width;
                                              return fn(x, place.y + r, radius);
                                          });
    }
    return fit;
}

}  // namespace kv::blend_detail
