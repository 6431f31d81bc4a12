#include "kvfilters/features/point_finder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>

#include "kvfilters/core/threads.h"
#include "kvfilters/features/matching.h"
#include "kvfilters/features/view_graph.h"

namespace kv::features {
namespace {

constexpr double kDeg = std::numbers::pi / 180.0;

struct ImageData {
    ImageFeatures features;
    std::vector<Vec3> rays;
    std::vector<uint8_t> valid;  // per point: the lens maps it
    double detectionPixelAngle = 0.0;
    double halfDiagonal = 0.0;  // radians from the axis to the corners
};

struct PairResult {
    int32_t first = 0, second = 0;
    int32_t matches = 0;
    std::vector<Match> described;  // the descriptors' matches whose rays both exist
    std::vector<Match> kept;       // the matches the rotation was fitted to
    RotationFit fit;
    bool joined = false;
};

// The bilinear value of a grey image at (x, y) (pixel centres at whole
// numbers) and that surface's slopes; false within a pixel of the border.
bool sampleGrey(const Image& grey, double x, double y, double* value, double* gx, double* gy) {
    if (!(x >= 0.0 && y >= 0.0 && x <= grey.width() - 2.0 && y <= grey.height() - 2.0))
        return false;
    const int ix = int(x), iy = int(y);
    const double fx = x - ix, fy = y - iy;
    const uint8_t* r0 = grey.row(iy) + ix;
    const uint8_t* r1 = grey.row(iy + 1) + ix;
    const double a = r0[0], b = r0[1], c = r1[0], d = r1[1];
    *value = (1 - fy) * ((1 - fx) * a + fx * b) + fy * ((1 - fx) * c + fx * d);
    *gx = (1 - fy) * (b - a) + fy * (d - c);
    *gy = (1 - fx) * (c - a) + fx * (d - b);
    return true;
}

// Runs task(k) for k = 0 .. count - 1 on the pool, reporting from..to of the
// whole job; false when a task failed or the progress cancelled.
RowOutcome runTasks(int32_t count, double from, double to, const FinderOptions& options,
                    const std::function<bool(int32_t)>& task) {
    RowJob job;
    job.first = 0;
    job.last = count;
    job.slots = rowSlots(count, 1);
    job.row = [&](int32_t k, int32_t) { return task(k); };
    if (options.progress)
        job.beforeRow = [&](int32_t k) {
            return options.progress(from + (to - from) * double(k) / std::max(count, 1));
        };
    return runRows(job);
}

class Finder {
  public:
    Finder(std::span<const Lens> lenses, const ImageSource& load, const FinderOptions& options)
        : lenses_(lenses.begin(), lenses.end()),
          load_(load),
          options_(options),
          count_(int32_t(lenses.size())) {}

    Expected<FoundPoints> run() {
        for (int32_t k = 0; k < count_; ++k) {
            Expected<void> checked = checkLens(lenses_[std::size_t(k)]);
            if (!checked) return checked.error();
            rays_.push_back(std::make_unique<LensRays>(lenses_[std::size_t(k)]));
        }
        images_.resize(std::size_t(count_));
        if (Expected<void> done = detect(); !done) return done.error();

        std::vector<std::pair<int32_t, int32_t>> candidates;
        const bool small = count_ <= options_.allPairsUpTo;
        if (small) {
            for (int32_t i = 0; i < count_; ++i)
                for (int32_t j = i + 1; j < count_; ++j) candidates.emplace_back(i, j);
        } else if (Expected<void> voted = coarsePairs(&candidates); !voted) {
            return voted.error();
        }
        if (Expected<void> matched = describePairs(candidates, 0.65, 0.88); !matched)
            return matched.error();
        if (Expected<void> estimated = estimateLenses(); !estimated) return estimated.error();
        if (Expected<void> fitted = fitPairs(0, small ? 0.97 : 0.94); !fitted)
            return fitted.error();
        markDuplicates();
        ViewGraph graph = makeGraph();
        if (!small) {
            std::vector<std::pair<int32_t, int32_t>> more = secondPairs(graph);
            const std::size_t from = pairs_.size();
            if (Expected<void> matched = describePairs(more, 0.94, 0.96); !matched)
                return matched.error();
            if (Expected<void> fitted = fitPairs(from, 0.98); !fitted) return fitted.error();
            markDuplicates();
            graph = makeGraph();
        }
        if (Expected<void> rejoined = rejoinOverlaps(graph); !rejoined) return rejoined.error();
        if (rejoined_) graph = makeGraph();
        auto r = result(graph);
        return r;
    }

    // Pairs of the largest group that did not join although their poses
    // say they overlap (a smooth or repeated scene gave too few matches of
    // their own) are matched again, guided by the turn the poses give.
    Expected<void> rejoinOverlaps(const ViewGraph& graph) {
        std::vector<int32_t> again;
        for (std::size_t k = 0; k < pairs_.size(); ++k) {
            const PairResult& p = pairs_[k];
            if (p.joined || graph.component[std::size_t(p.first)] != 0 ||
                graph.component[std::size_t(p.second)] != 0 ||
                duplicateOf_[std::size_t(p.first)] >= 0 || duplicateOf_[std::size_t(p.second)] >= 0)
                continue;
            const Vec3 ai = times(graph.poses[std::size_t(p.first)], {0, 0, 1});
            const Vec3 aj = times(graph.poses[std::size_t(p.second)], {0, 0, 1});
            if (angleBetween(ai, aj) < 0.9 * (images_[std::size_t(p.first)].halfDiagonal +
                                              images_[std::size_t(p.second)].halfDiagonal))
                again.push_back(int32_t(k));
        }
        const RowOutcome outcome =
            runTasks(int32_t(again.size()), 0.97, 0.98, options_, [&](int32_t n) {
                PairResult& p = pairs_[std::size_t(again[std::size_t(n)])];
                const ImageData &a = images_[std::size_t(p.first)],
                                &b = images_[std::size_t(p.second)];
                const Mat3 turn = multiply(transpose(graph.poses[std::size_t(p.second)]),
                                           graph.poses[std::size_t(p.first)]);
                const double threshold = thresholdOf(p.first, p.second);
                std::vector<Match> kept = guidedMatches(a, b, turn, threshold);
                std::vector<Vec3> first, second;
                for (const Match& m : kept) {
                    first.push_back(a.rays[std::size_t(m.first)]);
                    second.push_back(b.rays[std::size_t(m.second)]);
                }
                RotationFit fit =
                    fitRotation(first, second, threshold,
                                (uint64_t(uint32_t(p.first)) << 32) | uint32_t(p.second));
                // The pair joins when its own fit agrees with the poses (which
                // vouch for it: two thirds of the inliers of a pair on its own).
                if (3 * int32_t(fit.inliers.size()) >= 2 * std::max(3, options_.minInliers) &&
                    rotationAngle(multiply(transpose(turn), fit.rotation)) < 2.0 * threshold) {
                    p.kept = std::move(kept);
                    p.fit = std::move(fit);
                    p.joined = true;
                }
                return true;
            });
        if (outcome.stop == RowOutcome::kCancelled) return cancellation();
        for (int32_t k : again) rejoined_ = rejoined_ || pairs_[std::size_t(k)].joined;
        return {};
    }

  private:
    Expected<void> detect() {
        std::vector<std::optional<Error>> errors(static_cast<std::size_t>(count_));
        const RowOutcome outcome = runTasks(count_, 0.0, 0.6, options_, [&](int32_t k) {
            Expected<void> done = detectOne(k);
            if (!done) errors[std::size_t(k)] = done.error();
            return bool(done);
        });
        if (outcome.stop == RowOutcome::kCancelled) return cancellation();
        if (outcome.stop == RowOutcome::kFailed) return *errors[std::size_t(outcome.row)];
        return {};
    }

    Expected<void> detectOne(int32_t k) {
        const Lens& lens = lenses_[std::size_t(k)];
        Expected<Image> image = load_(k);
        if (!image) return image.error();
        if (image->width() != lens.width || image->height() != lens.height) {
            char text[160];
            std::snprintf(text, sizeof text, "image %d is %d x %d, its lens says %d x %d", k,
                          image->width(), image->height(), lens.width, lens.height);
            return invalidInput(text);
        }
        DetectOptions detect = options_.detect;
        detect.circle = detect.circle || lens.format == 2;
        Expected<ImageFeatures> features = detectFeatures(*image, detect);
        if (!features) return features.error();
        ImageData& data = images_[std::size_t(k)];
        data.features = std::move(*features);
        const LensRays& rays = *rays_[std::size_t(k)];
        data.rays.resize(data.features.points.size());
        data.valid.resize(data.features.points.size());
        for (std::size_t p = 0; p < data.features.points.size(); ++p)
            data.valid[p] =
                rays.ray(data.features.points[p].x, data.features.points[p].y, &data.rays[p]);
        const double pixels = double(lens.width) * lens.height;
        const double reduction = std::max(
            1.0,
            std::sqrt(pixels / double(std::max<int64_t>(options_.detect.detectionPixels, 10000))));
        data.detectionPixelAngle = rays.pixelAngle() * reduction;
        Vec3 centre, corner;
        const bool haveCentre = rays.ray((lens.width - 1) / 2.0, (lens.height - 1) / 2.0, &centre);
        data.halfDiagonal =
            haveCentre && rays.ray(0.0, 0.0, &corner)
                ? angleBetween(centre, corner)
                : 0.5 * lens.hfov * kDeg * std::hypot(lens.width, lens.height) / lens.width;
        return {};
    }

    // Candidate pairs of a large set: votes of each image's strongest
    // descriptors among all the others', and the neighbours in the order
    // given.
    Expected<void> coarsePairs(std::vector<std::pair<int32_t, int32_t>>* pairs) {
        DescriptorPool pool;
        for (int32_t k = 0; k < count_; ++k) {
            const ImageFeatures& f = images_[std::size_t(k)].features;
            if (f.points.empty()) continue;
            pool.dimension = f.dimension;
            pool.binary = f.binary;
            const int32_t n = std::min<int32_t>(options_.coarsePoints, int32_t(f.points.size()));
            for (int32_t p = 0; p < n; ++p) {
                pool.descriptors.push_back(f.bytes.data() + std::size_t(p) * f.dimension);
                pool.image.push_back(k);
            }
        }
        std::vector<std::vector<int32_t>> votes(static_cast<std::size_t>(count_));
        const RowOutcome outcome = runTasks(count_, 0.6, 0.65, options_, [&](int32_t k) {
            votes[std::size_t(k)].assign(std::size_t(count_), 0);
            const ImageFeatures& f = images_[std::size_t(k)].features;
            std::vector<int32_t> queries(
                std::size_t(std::min<int32_t>(options_.coarsePoints, int32_t(f.points.size()))));
            for (std::size_t q = 0; q < queries.size(); ++q) queries[q] = int32_t(q);
            votePool(pool, f, queries, k, options_.ratio, &votes[std::size_t(k)]);
            return true;
        });
        if (outcome.stop == RowOutcome::kCancelled) return cancellation();
        std::vector<std::vector<bool>> chosen(std::size_t(count_),
                                              std::vector<bool>(std::size_t(count_), false));
        auto choose = [&](int32_t a, int32_t b) {
            if (a == b || a < 0 || b < 0 || a >= count_ || b >= count_) return;
            chosen[std::size_t(std::min(a, b))][std::size_t(std::max(a, b))] = true;
        };
        for (int32_t k = 0; k < count_; ++k) {
            for (int32_t d = 1; d <= 2; ++d) choose(k, k + d);
            std::vector<int32_t> order;
            for (int32_t j = 0; j < count_; ++j)
                if (j != k && votes[std::size_t(k)][std::size_t(j)] >= 2) order.push_back(j);
            std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
                return votes[std::size_t(k)][std::size_t(a)] >
                       votes[std::size_t(k)][std::size_t(b)];
            });
            for (std::size_t n = 0; n < order.size() && int32_t(n) < options_.candidatesPerImage;
                 ++n)
                choose(k, order[n]);
        }
        for (int32_t i = 0; i < count_; ++i)
            for (int32_t j = i + 1; j < count_; ++j)
                if (chosen[std::size_t(i)][std::size_t(j)]) pairs->emplace_back(i, j);
        return {};
    }

    double thresholdOf(int32_t i, int32_t j) const {
        if (options_.threshold > 0.0) return options_.threshold;
        const ImageData &a = images_[std::size_t(i)], &b = images_[std::size_t(j)];
        const double pixels = 3.0 * std::max(a.detectionPixelAngle, b.detectionPixelAngle);
        const double lens =
            0.01 * std::max(lenses_[std::size_t(i)].hfov, lenses_[std::size_t(j)].hfov) * kDeg;
        return std::min(std::max(pixels, lens), 1.0 * kDeg);
    }

    // The descriptors of each pair matched, on the pool.
    Expected<void> describePairs(const std::vector<std::pair<int32_t, int32_t>>& pairs, double from,
                                 double to) {
        const std::size_t start = pairs_.size();
        pairs_.resize(start + pairs.size());
        dropped_.resize(pairs_.size(), false);
        const RowOutcome outcome =
            runTasks(int32_t(pairs.size()), from, to, options_, [&](int32_t p) {
                PairResult& out = pairs_[start + std::size_t(p)];
                out.first = pairs[std::size_t(p)].first;
                out.second = pairs[std::size_t(p)].second;
                const ImageData &a = images_[std::size_t(out.first)],
                                &b = images_[std::size_t(out.second)];
                const std::vector<Match> matches =
                    matchFeatures(a.features, b.features, options_.ratio);
                out.matches = int32_t(matches.size());
                for (const Match& m : matches)
                    if (a.valid[std::size_t(m.first)] && b.valid[std::size_t(m.second)])
                        out.described.push_back(m);
                return true;
            });
        if (outcome.stop == RowOutcome::kCancelled) return cancellation();
        for (const auto& [i, j] : pairs) tried_.emplace_back(i, j);
        return {};
    }

    // The rotation of every pair from start on, on the pool.
    Expected<void> fitPairs(std::size_t start, double to) {
        const RowOutcome outcome =
            runTasks(int32_t(pairs_.size() - start), to - 0.02, to, options_, [&](int32_t p) {
                fitOne(&pairs_[start + std::size_t(p)]);
                return true;
            });
        if (outcome.stop == RowOutcome::kCancelled) return cancellation();
        return {};
    }

    // Each lens as its images' pairs see it: a lens given a little off (EXIF
    // keeps whole millimetres) or with distortion bends the rays of a pair
    // away from one rotation. For up to 16 pairs of each lens (those with the
    // most matches) the lens whose rays let one rotation carry their matches
    // best (bestLens); when those lenses carry them clearly better than the
    // lens given (a fifth less cost), the medians of their fields of view and
    // coefficients become the lens's, and its images' rays are made again.
    Expected<void> estimateLenses() {
        std::vector<int32_t> groupOf(static_cast<std::size_t>(count_), -1);
        std::vector<int32_t> heads;
        for (int32_t k = 0; k < count_; ++k) {
            for (int32_t h : heads)
                if (sameLens(lenses_[std::size_t(h)], lenses_[std::size_t(k)]))
                    groupOf[std::size_t(k)] = groupOf[std::size_t(h)];
            if (groupOf[std::size_t(k)] < 0) {
                groupOf[std::size_t(k)] = int32_t(heads.size());
                heads.push_back(k);
            }
        }
        std::vector<int32_t> chosen;
        for (std::size_t g = 0; g < heads.size(); ++g) {
            std::vector<int32_t> ofGroup;
            for (std::size_t p = 0; p < pairs_.size(); ++p)
                if (groupOf[std::size_t(pairs_[p].first)] == int32_t(g) &&
                    groupOf[std::size_t(pairs_[p].second)] == int32_t(g) &&
                    pairs_[p].described.size() >= 12)
                    ofGroup.push_back(int32_t(p));
            std::stable_sort(ofGroup.begin(), ofGroup.end(), [&](int32_t x, int32_t y) {
                return pairs_[std::size_t(x)].described.size() >
                       pairs_[std::size_t(y)].described.size();
            });
            if (ofGroup.size() > 16) ofGroup.resize(16);
            chosen.insert(chosen.end(), ofGroup.begin(), ofGroup.end());
        }
        std::vector<Lens> seen(chosen.size());
        std::vector<double> cost(chosen.size()), givenCost(chosen.size());
        const RowOutcome outcome =
            runTasks(int32_t(chosen.size()), 0.88, 0.92, options_, [&](int32_t c) {
                seen[std::size_t(c)] = bestLens(pairs_[std::size_t(chosen[std::size_t(c)])],
                                                &cost[std::size_t(c)], &givenCost[std::size_t(c)]);
                return true;
            });
        if (outcome.stop == RowOutcome::kCancelled) return cancellation();
        for (std::size_t g = 0; g < heads.size(); ++g) {
            std::vector<double> fovs;
            double found = 0.0, given = 0.0;
            for (std::size_t c = 0; c < chosen.size(); ++c)
                if (seen[c].width > 0 &&
                    groupOf[std::size_t(pairs_[std::size_t(chosen[c])].first)] == int32_t(g)) {
                    fovs.push_back(seen[c].hfov);
                    found += cost[c];
                    given += givenCost[c];
                }
            // A lens close enough already stays: for narrow views the pairs
            // tell its field of view less well than EXIF does.
            if (fovs.empty() || !(found < 0.8 * given)) continue;
            std::sort(fovs.begin(), fovs.end());
            Lens lens = lenses_[std::size_t(heads[g])];
            lens.hfov = fovs[fovs.size() / 2];
            if (sameLens(lens, lenses_[std::size_t(heads[g])]) || !checkLens(lens)) continue;
            for (int32_t k = 0; k < count_; ++k) {
                if (groupOf[std::size_t(k)] != int32_t(g)) continue;
                lenses_[std::size_t(k)] = lens;
                rays_[std::size_t(k)] = std::make_unique<LensRays>(lens);
                ImageData& data = images_[std::size_t(k)];
                for (std::size_t q = 0; q < data.features.points.size(); ++q)
                    data.valid[q] = rays_[std::size_t(k)]->ray(
                        data.features.points[q].x, data.features.points[q].y, &data.rays[q]);
            }
        }
        return {};
    }

    static bool sameLens(const Lens& a, const Lens& b) {
        return a.width == b.width && a.height == b.height && a.format == b.format &&
               a.hfov == b.hfov && a.a == b.a && a.b == b.b && a.c == b.c;
    }

    // The lens of a pair's images whose rays let one rotation carry the
    // matches of one image onto the other's best: the least truncated sum of
    // squared angles (each match counts at most the threshold squared), over
    // the field of view within 10 % of the lens's, in steps of 1 %, then of
    // 0.2 %; each grid's best refined by the parabola through it and its
    // neighbours. (A pair's overlap is a strip, along which field of view and
    // distortion bend the rays alike: the distortion is left to the fit of
    // all images.)
    // lens.width 0 when the matches hold fewer than 8 inliers. *cost and
    // *givenCost: the sums of the lens found and of the lens given.
    Lens bestLens(const PairResult& p, double* cost, double* givenCost) const {
        const ImageData &a = images_[std::size_t(p.first)], &b = images_[std::size_t(p.second)];
        const double threshold = thresholdOf(p.first, p.second) / 2;
        int32_t inliers = 0;
        auto costOf = [&](const Lens& lens) -> double {
            if (!checkLens(lens)) return std::numeric_limits<double>::infinity();
            const LensRays rays(lens);
            std::vector<Vec3> first, second;
            for (const Match& m : p.described) {
                Vec3 u, v;
                const Keypoint &ka = a.features.points[std::size_t(m.first)],
                               &kb = b.features.points[std::size_t(m.second)];
                if (!rays.ray(ka.x, ka.y, &u) || !rays.ray(kb.x, kb.y, &v)) continue;
                first.push_back(u);
                second.push_back(v);
            }
            const RotationFit fit = fitRotation(first, second, threshold, 1);
            inliers = int32_t(fit.inliers.size());
            double sum = 0.0;
            for (std::size_t k = 0; k < first.size(); ++k) {
                const double d = angleBetween(times(fit.rotation, first[k]), second[k]);
                sum += std::min(d * d, threshold * threshold);
            }
            return sum;
        };
        // The best of value +- count steps, refined by a parabola.
        auto search = [&](Lens around, double Lens::*field, double step, int count, bool relative) {
            const double centre = around.*field;
            std::vector<double> costs;
            for (int k = -count; k <= count; ++k) {
                Lens lens = around;
                lens.*field = relative ? centre * (1.0 + k * step) : centre + k * step;
                costs.push_back(costOf(lens));
            }
            const int best = int(std::min_element(costs.begin(), costs.end()) - costs.begin());
            double offset = best - count;
            if (best > 0 && best + 1 < int(costs.size())) {
                const double l = costs[std::size_t(best - 1)], c = costs[std::size_t(best)],
                             r = costs[std::size_t(best + 1)];
                const double curve = l - 2 * c + r;
                if (curve > 0) offset += std::clamp(0.5 * (l - r) / curve, -0.5, 0.5);
            }
            around.*field = relative ? centre * (1.0 + offset * step) : centre + offset * step;
            return around;
        };
        Lens best = lenses_[std::size_t(p.first)];
        *givenCost = costOf(best);
        best = search(best, &Lens::hfov, 0.01, 10, true);
        best = search(best, &Lens::hfov, 0.002, 5, true);
        *cost = costOf(best);
        if (inliers < 8) best.width = 0;
        return best;
    }

    void fitOne(PairResult* out) const {
        const int32_t i = out->first, j = out->second;
        const ImageData &a = images_[std::size_t(i)], &b = images_[std::size_t(j)];
        std::vector<Vec3> first, second;
        for (const Match& m : out->described) {
            first.push_back(a.rays[std::size_t(m.first)]);
            second.push_back(b.rays[std::size_t(m.second)]);
        }
        out->kept = out->described;
        const double threshold = thresholdOf(i, j);
        const uint64_t seed = (uint64_t(uint32_t(i)) << 32) | uint32_t(j);
        const RotationFit initial = fitRotation(first, second, threshold, seed);
        const int32_t found = int32_t(initial.inliers.size());
        // Too few to be more than chance: the pair does not join.
        if (found < 6 || double(found) < 3.0 + 0.1 * out->matches) {
            out->fit = initial;
            return;
        }
        // Guided by that rotation, every point is matched again among the
        // points near where it should be (repeated patterns and smooth
        // scenes give many more), and the rotation fitted to those.
        // Twice: the second time among the points as near as the first fit
        // puts them (fewer look-alikes of a repeated pattern to tell apart).
        double radius = 2.0 * threshold;
        RotationFit guide = initial;
        for (int pass = 0; pass < 2; ++pass) {
            out->kept = guidedMatches(a, b, guide.rotation, radius);
            first.clear();
            second.clear();
            for (const Match& m : out->kept) {
                first.push_back(a.rays[std::size_t(m.first)]);
                second.push_back(b.rays[std::size_t(m.second)]);
            }
            out->fit = fitRotation(first, second, threshold, seed);
            if (out->fit.inliers.size() < 6) break;
            guide = out->fit;
            radius = std::min(
                radius, std::max(3.0 * out->fit.rmsAngle,
                                 2.0 * std::max(a.detectionPixelAngle, b.detectionPixelAngle)));
        }
        out->joined = int32_t(out->fit.inliers.size()) >= std::max(3, options_.minInliers);
    }

    // The matches of a's points with b's points whose rays lie within radius
    // of where rotation puts them: the nearest descriptor among those, when
    // clearly nearer than the second (ratio 0.9), and mutual.
    std::vector<Match> guidedMatches(const ImageData& a, const ImageData& b, const Mat3& rotation,
                                     double radius) const {
        const double near = std::cos(radius);
        constexpr int64_t kFar = std::numeric_limits<int64_t>::max();
        const int32_t m = int32_t(b.rays.size());
        std::vector<int64_t> bestOfB(static_cast<std::size_t>(m), kFar);
        std::vector<int32_t> nearestOfB(static_cast<std::size_t>(m), -1);
        std::vector<int32_t> nearest(a.rays.size(), -1);
        // b's points by the x of their rays: a ray within radius of another
        // has its x within radius too.
        std::vector<std::pair<double, int32_t>> byX;
        for (int32_t q = 0; q < m; ++q)
            if (b.valid[std::size_t(q)]) byX.emplace_back(b.rays[std::size_t(q)].x, q);
        std::sort(byX.begin(), byX.end());
        for (std::size_t p = 0; p < a.rays.size(); ++p) {
            if (!a.valid[p]) continue;
            const Vec3 predicted = times(rotation, a.rays[p]);
            int64_t d1 = kFar, d2 = kFar;
            int32_t q1 = -1;
            auto from = std::lower_bound(byX.begin(), byX.end(),
                                         std::make_pair(predicted.x - radius, INT32_MIN));
            for (auto it = from; it != byX.end() && it->first <= predicted.x + radius; ++it) {
                const int32_t q = it->second;
                if (dot(predicted, b.rays[std::size_t(q)]) < near) continue;
                const int64_t d = descriptorDistance(a.features, int32_t(p), b.features, q);
                if (d < d1 || (d == d1 && q < q1)) {
                    d2 = d1;
                    d1 = d;
                    q1 = q;
                } else if (d < d2) {
                    d2 = d;
                }
            }
            if (q1 < 0 || (d2 != kFar && double(d1) >= 0.81 * double(d2))) continue;
            nearest[p] = q1;
            if (d1 < bestOfB[std::size_t(q1)]) {
                bestOfB[std::size_t(q1)] = d1;
                nearestOfB[std::size_t(q1)] = int32_t(p);
            }
        }
        std::vector<Match> matches;
        for (std::size_t p = 0; p < nearest.size(); ++p)
            if (nearest[p] >= 0 && nearestOfB[std::size_t(nearest[p])] == int32_t(p))
                matches.push_back({int32_t(p), nearest[p]});
        return matches;
    }

    // A pair whose views are the same: its second image is a duplicate of its
    // first (or of what that one duplicates).
    void markDuplicates() {
        duplicateOf_.resize(std::size_t(count_), -1);
        for (const PairResult& p : pairs_) {
            if (!p.joined) continue;
            const int32_t inliers = int32_t(p.fit.inliers.size());
            if (rotationAngle(p.fit.rotation) > 0.02 * kDeg || inliers < 0.9 * p.matches ||
                lenses_[std::size_t(p.first)].width != lenses_[std::size_t(p.second)].width ||
                lenses_[std::size_t(p.first)].height != lenses_[std::size_t(p.second)].height)
                continue;
            if (duplicateOf_[std::size_t(p.second)] >= 0) continue;
            const int32_t original = duplicateOf_[std::size_t(p.first)] >= 0
                                         ? duplicateOf_[std::size_t(p.first)]
                                         : p.first;
            duplicateOf_[std::size_t(p.second)] = original;
        }
    }

    bool usable(const PairResult& p) const {
        return p.joined && duplicateOf_[std::size_t(p.first)] < 0 &&
               duplicateOf_[std::size_t(p.second)] < 0;
    }

    // The graph of the usable pairs. A pair whose inliers do not meet in the
    // world once every pose is refined (a repeated pattern fitted to the
    // wrong turn) is dropped and the graph made again, the worst first.
    ViewGraph makeGraph() {
        for (;;) {
            std::vector<GraphEdge> edges;
            std::vector<std::size_t> source;
            edgeRays_.clear();
            for (std::size_t k = 0; k < pairs_.size(); ++k) {
                const PairResult& p = pairs_[k];
                if (!usable(p) || dropped_[k]) continue;
                edges.push_back({p.first, p.second, double(p.fit.inliers.size()), p.fit.rotation});
                source.push_back(k);
                EdgeRays rays{p.first, p.second, {}, {}};
                const ImageData &a = images_[std::size_t(p.first)],
                                &b = images_[std::size_t(p.second)];
                for (int32_t i : p.fit.inliers) {
                    const Match& m = p.kept[std::size_t(i)];
                    rays.firstRays.push_back(a.rays[std::size_t(m.first)]);
                    rays.secondRays.push_back(b.rays[std::size_t(m.second)]);
                }
                edgeRays_.push_back(std::move(rays));
            }
            ViewGraph graph = joinViews(count_, edges);
            refinePoses(graph, edgeRays_, 50, &graph.poses);
            // The worst edge goes when it is far off both the threshold and
            // what the other edges show (a lens still a little off leaves
            // every edge somewhat off).
            std::vector<double> rms(edges.size(), 0.0);
            for (std::size_t e = 0; e < edges.size(); ++e) {
                const EdgeRays& rays = edgeRays_[e];
                if (graph.component[std::size_t(rays.first)] != 0) continue;
                double sum = 0.0;
                for (std::size_t k = 0; k < rays.firstRays.size(); ++k) {
                    const double d = angleBetween(
                        times(graph.poses[std::size_t(rays.first)], rays.firstRays[k]),
                        times(graph.poses[std::size_t(rays.second)], rays.secondRays[k]));
                    sum += d * d;
                }
                rms[e] = std::sqrt(sum / std::max<std::size_t>(1, rays.firstRays.size())) /
                         thresholdOf(rays.first, rays.second);
            }
            std::vector<double> sorted = rms;
            std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
            const double median = sorted.empty() ? 0.0 : sorted[sorted.size() / 2];
            const std::size_t worst =
                std::size_t(std::max_element(rms.begin(), rms.end()) - rms.begin());
            const bool changed = !rms.empty() && rms[worst] > std::max(8.0, 6.0 * median);
            if (changed) dropped_[source[worst]] = true;
            if (!changed) return graph;
        }
    }

    // Pairs the first pass did not try: those of the largest group whose
    // poses overlap, and the images outside it against the images in it.
    std::vector<std::pair<int32_t, int32_t>> secondPairs(const ViewGraph& graph) const {
        std::vector<std::vector<bool>> done(std::size_t(count_),
                                            std::vector<bool>(std::size_t(count_), false));
        for (const auto& [i, j] : tried_) done[std::size_t(i)][std::size_t(j)] = true;
        std::vector<int32_t> outside;
        for (int32_t k = 0; k < count_; ++k)
            if (graph.component[std::size_t(k)] != 0 && duplicateOf_[std::size_t(k)] < 0)
                outside.push_back(k);
        const bool tryOutside = outside.size() <= std::max<std::size_t>(4, std::size_t(count_) / 5);
        std::vector<std::pair<int32_t, int32_t>> pairs;
        for (int32_t i = 0; i < count_; ++i)
            for (int32_t j = i + 1; j < count_; ++j) {
                if (done[std::size_t(i)][std::size_t(j)] || duplicateOf_[std::size_t(i)] >= 0 ||
                    duplicateOf_[std::size_t(j)] >= 0)
                    continue;
                const bool inI = graph.component[std::size_t(i)] == 0,
                           inJ = graph.component[std::size_t(j)] == 0;
                if (inI && inJ) {
                    const Vec3 ai = times(graph.poses[std::size_t(i)], {0, 0, 1});
                    const Vec3 aj = times(graph.poses[std::size_t(j)], {0, 0, 1});
                    if (angleBetween(ai, aj) < 0.9 * (images_[std::size_t(i)].halfDiagonal +
                                                      images_[std::size_t(j)].halfDiagonal))
                        pairs.emplace_back(i, j);
                } else if (tryOutside && inI != inJ) {
                    pairs.emplace_back(i, j);
                }
            }
        return pairs;
    }

    // Up to count inliers spread over a 5 x 5 grid of the first
    // image: each cell gives its best (smallest residual) in turn; none more
    // than three times the pair's median residual off (and 1.5 detection
    // pixels).
    std::vector<PointPair> controlPoints(const PairResult& p, int32_t count) const {
        const ImageData &a = images_[std::size_t(p.first)], &b = images_[std::size_t(p.second)];
        const Lens& lens = lenses_[std::size_t(p.first)];
        constexpr int kCells = 5;
        struct Candidate {
            double residual;
            int32_t inlier;
        };
        std::vector<double> residuals;
        for (int32_t k : p.fit.inliers) {
            const Match& m = p.kept[std::size_t(k)];
            residuals.push_back(angleBetween(times(p.fit.rotation, a.rays[std::size_t(m.first)]),
                                             b.rays[std::size_t(m.second)]));
        }
        // Inliers far above the pair's own spread are left out: the
        // threshold leaves room for a lens still to be fitted, which the
        // points of one pair do not need.
        std::vector<double> sorted = residuals;
        std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
        const double bound =
            sorted.empty() ? 0.0
                           : std::max(3.0 * sorted[sorted.size() / 2],
                                      1.5 * std::max(a.detectionPixelAngle, b.detectionPixelAngle));
        std::vector<std::vector<Candidate>> cells(kCells * kCells);
        for (std::size_t n = 0; n < p.fit.inliers.size(); ++n) {
            if (residuals[n] > bound) continue;
            const int32_t k = p.fit.inliers[n];
            const Match& m = p.kept[std::size_t(k)];
            const Keypoint& q = a.features.points[std::size_t(m.first)];
            const int cx = std::clamp(int(q.x * kCells / lens.width), 0, kCells - 1);
            const int cy = std::clamp(int(q.y * kCells / lens.height), 0, kCells - 1);
            cells[std::size_t(cy * kCells + cx)].push_back({residuals[n], k});
        }
        for (auto& cell : cells)
            std::stable_sort(cell.begin(), cell.end(), [](const Candidate& x, const Candidate& y) {
                return x.residual < y.residual;
            });
        std::vector<int32_t> chosen;
        const std::size_t wanted = std::size_t(std::max(1, count));
        for (std::size_t round = 0; chosen.size() < wanted; ++round) {
            bool any = false;
            for (const auto& cell : cells) {
                if (round >= cell.size() || chosen.size() >= wanted) continue;
                any = true;
                chosen.push_back(cell[round].inlier);
            }
            if (!any) break;
        }
        std::sort(chosen.begin(), chosen.end());
        std::vector<PointPair> points;
        for (int32_t k : chosen) {
            const Match& m = p.kept[std::size_t(k)];
            const Keypoint& q0 = a.features.points[std::size_t(m.first)];
            const Keypoint& q1 = b.features.points[std::size_t(m.second)];
            points.push_back({q0.x, q0.y, q1.x, q1.y});
        }
        return points;
    }

    Expected<FoundPoints> result(const ViewGraph& graph) const {
        FoundPoints found;
        for (const ImageData& data : images_)
            found.features.push_back(int32_t(data.features.points.size()));
        found.pairsTried = int32_t(pairs_.size());
        found.component = graph.component;
        found.duplicateOf = duplicateOf_;
        found.anchor = graph.anchor;
        found.poses = graph.poses;
        found.lenses.assign(lenses_.begin(), lenses_.end());
        std::vector<const PairResult*> joined;
        for (std::size_t k = 0; k < pairs_.size(); ++k)
            if (usable(pairs_[k]) && !dropped_[k]) joined.push_back(&pairs_[k]);
        std::sort(joined.begin(), joined.end(), [](const PairResult* x, const PairResult* y) {
            return std::make_pair(x->first, x->second) < std::make_pair(y->first, y->second);
        });
        found.links.resize(joined.size());
        const int32_t perPair = std::max(
            std::min(options_.pointsPerPair, 20),
            std::min<int32_t>(options_.pointsPerPair,
                              options_.pointsInAll / std::max<int32_t>(1, int32_t(joined.size()))));
        const RowOutcome outcome =
            runTasks(int32_t(joined.size()), 0.98, 1.0, options_, [&](int32_t k) {
                const PairResult& p = *joined[std::size_t(k)];
                PairLink& link = found.links[std::size_t(k)];
                link.first = p.first;
                link.second = p.second;
                link.matches = p.matches;
                link.inliers = int32_t(p.fit.inliers.size());
                link.confidence = link.inliers / (8.0 + 0.3 * p.matches);
                link.rmsDegrees = p.fit.rmsAngle / kDeg;
                link.rotation = p.fit.rotation;
                link.points = controlPoints(p, perPair);
                if (options_.refine) {
                    // Points on a straight edge slide along it: they go when
                    // the pair keeps enough others.
                    std::vector<PointPair> sharp;
                    for (PointPair& point : link.points)
                        if (refinePoint(p, &point)) sharp.push_back(point);
                    if (sharp.size() >= 8) link.points = std::move(sharp);
                }
                return true;
            });
        if (outcome.stop == RowOutcome::kCancelled) return cancellation();
        return found;
    }

    // The second position of a control point moved to where the surroundings
    // of the first are seen best: a patch of 15 x 15 pixels of the first
    // image (detection scale) against the second, mapped between them by the
    // pair's rotation (its local linear part, through both lenses), the
    // shift found by Gauss-Newton on the brightness, each patch taken to zero
    // mean and unit spread (views of other exposure). Kept as found when the
    // patches correlate less than 0.85 or the shift exceeds 2 pixels of
    // detection. True
    // when the point was refined and its patch has texture both ways (the
    // smaller eigenvalue of its normal matrix at least a twentieth of the
    // larger): a point on a straight edge is placed along it by nothing.
    bool refinePoint(const PairResult& p, PointPair* point) const {
        const ImageData &a = images_[std::size_t(p.first)], &b = images_[std::size_t(p.second)];
        const LensRays &ra = *rays_[std::size_t(p.first)], &rb = *rays_[std::size_t(p.second)];
        const ImageFeatures &fa = a.features, &fb = b.features;
        if (fa.grey.empty() || fb.grey.empty()) return false;
        Vec3 d0, dx, dy, e0, ex, ey;
        if (!ra.ray(point->x0, point->y0, &d0) || !ra.ray(point->x0 + fa.scaleX, point->y0, &dx) ||
            !ra.ray(point->x0, point->y0 + fa.scaleY, &dy) || !rb.ray(point->x1, point->y1, &e0) ||
            !rb.ray(point->x1 + fb.scaleX, point->y1, &ex) ||
            !rb.ray(point->x1, point->y1 + fb.scaleY, &ey))
            return false;
        const Mat3& r = p.fit.rotation;
        d0 = times(r, d0);
        dx = times(r, dx);
        dy = times(r, dy);
        const Vec3 t1 = normalised(cross(e0, std::abs(e0.y) < 0.9 ? Vec3{0, 1, 0} : Vec3{1, 0, 0}));
        const Vec3 t2 = cross(e0, t1);
        const double ma[4] = {dot(t1, dx - d0), dot(t1, dy - d0), dot(t2, dx - d0),
                              dot(t2, dy - d0)};
        const double mb[4] = {dot(t1, ex - e0), dot(t1, ey - e0), dot(t2, ex - e0),
                              dot(t2, ey - e0)};
        const double det = mb[0] * mb[3] - mb[1] * mb[2];
        if (std::abs(det) < 1e-18) return false;
        const double inv[4] = {mb[3] / det, -mb[1] / det, -mb[2] / det, mb[0] / det};
        const double j[4] = {inv[0] * ma[0] + inv[1] * ma[2], inv[0] * ma[1] + inv[1] * ma[3],
                             inv[2] * ma[0] + inv[3] * ma[2], inv[2] * ma[1] + inv[3] * ma[3]};
        const double ax = (point->x0 + 0.5) / fa.scaleX - 0.5,
                     ay = (point->y0 + 0.5) / fa.scaleY - 0.5;
        const double bx = (point->x1 + 0.5) / fb.scaleX - 0.5,
                     by = (point->y1 + 0.5) / fb.scaleY - 0.5;
        constexpr int kHalf = 7;
        constexpr int kSize = (2 * kHalf + 1) * (2 * kHalf + 1);
        double patch[kSize];
        double mean = 0.0, spread = 0.0;
        int n = 0;
        for (int v = -kHalf; v <= kHalf; ++v)
            for (int u = -kHalf; u <= kHalf; ++u) {
                double g, gx, gy;
                if (!sampleGrey(fa.grey, ax + u, ay + v, &g, &gx, &gy)) return false;
                patch[n++] = g;
                mean += g;
            }
        mean /= kSize;
        for (double& g : patch) {
            g -= mean;
            spread += g * g;
        }
        spread = std::sqrt(spread / kSize);
        if (spread < 2.0) return false;
        for (double& g : patch) g /= spread;
        double tx = 0.0, ty = 0.0, correlation = 0.0;
        bool sharp = false;
        // Two pixels of detection, in pixels of the refinement.
        const double reach =
            2.0 * std::max(1.0, fb.detectionScale / std::sqrt(fb.scaleX * fb.scaleY));
        double values[kSize], gradX[kSize], gradY[kSize];
        for (int iteration = 0; iteration < 12; ++iteration) {
            n = 0;
            double bMean = 0.0;
            for (int v = -kHalf; v <= kHalf; ++v)
                for (int u = -kHalf; u <= kHalf; ++u) {
                    const double x = bx + tx + j[0] * u + j[1] * v;
                    const double y = by + ty + j[2] * u + j[3] * v;
                    if (!sampleGrey(fb.grey, x, y, &values[n], &gradX[n], &gradY[n])) return false;
                    bMean += values[n++];
                }
            bMean /= kSize;
            double bSpread = 0.0;
            for (double& g : values) {
                g -= bMean;
                bSpread += g * g;
            }
            bSpread = std::sqrt(bSpread / kSize);
            if (bSpread < 1e-6) return false;
            double h[3] = {0, 0, 0}, rhs[2] = {0, 0};
            correlation = 0.0;
            for (int k = 0; k < kSize; ++k) {
                const double value = values[k] / bSpread, gx = gradX[k] / bSpread,
                             gy = gradY[k] / bSpread;
                const double residual = patch[k] - value;
                correlation += patch[k] * value;
                h[0] += gx * gx;
                h[1] += gx * gy;
                h[2] += gy * gy;
                rhs[0] += gx * residual;
                rhs[1] += gy * residual;
            }
            correlation /= kSize;
            const double hd = h[0] * h[2] - h[1] * h[1];
            if (!(hd > 1e-12)) return false;
            const double mean2 = 0.5 * (h[0] + h[2]);
            const double spread2 = std::sqrt(std::max(0.0, mean2 * mean2 - hd));
            sharp = mean2 - spread2 >= 0.05 * (mean2 + spread2);
            const double sx = (h[2] * rhs[0] - h[1] * rhs[1]) / hd;
            const double sy = (h[0] * rhs[1] - h[1] * rhs[0]) / hd;
            tx += sx;
            ty += sy;
            if (std::hypot(tx, ty) > reach) return false;
            if (std::hypot(sx, sy) < 0.002) break;
        }
        if (correlation < 0.85) return false;
        // The patch may slide to a look-alike in a repeated pattern: a move
        // away from where the pair's rotation puts the point, by more than
        // a pixel of detection, is not taken.
        Vec3 moved;
        const double x1 = point->x1 + tx * fb.scaleX, y1 = point->y1 + ty * fb.scaleY;
        if (!rb.ray(x1, y1, &moved)) return false;
        if (angleBetween(d0, moved) > angleBetween(d0, e0) + b.detectionPixelAngle) return false;
        point->x1 = x1;
        point->y1 = y1;
        return sharp;
    }

    std::vector<Lens> lenses_;
    const ImageSource& load_;
    const FinderOptions& options_;
    int32_t count_;
    std::vector<std::unique_ptr<LensRays>> rays_;
    std::vector<ImageData> images_;
    std::vector<PairResult> pairs_;
    std::vector<bool> dropped_;  // per pair: joined, but at odds with the rest
    bool rejoined_ = false;      // rejoinOverlaps joined a pair
    std::vector<std::pair<int32_t, int32_t>> tried_;
    std::vector<int32_t> duplicateOf_;
    std::vector<EdgeRays> edgeRays_;
};

}  // namespace

Expected<FoundPoints> findPoints(std::span<const Lens> lenses, const ImageSource& load,
                                 const FinderOptions& options) {
    const SerialDetectors serial;
    Finder finder(lenses, load, options);
    return finder.run();
}

}  // namespace kv::features
