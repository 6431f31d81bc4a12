#include "kvfilters/features/point_finder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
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
    std::vector<Match> kept;  // matches whose rays both exist
    RotationFit fit;
    bool joined = false;
};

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
        : lenses_(lenses), load_(load), options_(options), count_(int32_t(lenses.size())) {}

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
        if (Expected<void> matched = matchPairs(candidates, 0.65, small ? 0.97 : 0.88); !matched)
            return matched.error();
        markDuplicates();
        ViewGraph graph = makeGraph();
        if (!small) {
            std::vector<std::pair<int32_t, int32_t>> more = secondPairs(graph);
            if (Expected<void> matched = matchPairs(more, 0.88, 0.97); !matched)
                return matched.error();
            markDuplicates();
            graph = makeGraph();
        }
        return result(graph);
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
            0.006 * std::max(lenses_[std::size_t(i)].hfov, lenses_[std::size_t(j)].hfov) * kDeg;
        return std::min(std::max(pixels, lens), 1.0 * kDeg);
    }

    Expected<void> matchPairs(const std::vector<std::pair<int32_t, int32_t>>& pairs, double from,
                              double to) {
        const std::size_t start = pairs_.size();
        pairs_.resize(start + pairs.size());
        const RowOutcome outcome =
            runTasks(int32_t(pairs.size()), from, to, options_, [&](int32_t p) {
                matchOne(pairs[std::size_t(p)].first, pairs[std::size_t(p)].second,
                         &pairs_[start + std::size_t(p)]);
                return true;
            });
        if (outcome.stop == RowOutcome::kCancelled) return cancellation();
        for (const auto& [i, j] : pairs) tried_.emplace_back(i, j);
        return {};
    }

    void matchOne(int32_t i, int32_t j, PairResult* out) const {
        out->first = i;
        out->second = j;
        const ImageData &a = images_[std::size_t(i)], &b = images_[std::size_t(j)];
        const std::vector<Match> matches = matchFeatures(a.features, b.features, options_.ratio);
        out->matches = int32_t(matches.size());
        std::vector<Vec3> first, second;
        for (const Match& m : matches) {
            if (!a.valid[std::size_t(m.first)] || !b.valid[std::size_t(m.second)]) continue;
            out->kept.push_back(m);
            first.push_back(a.rays[std::size_t(m.first)]);
            second.push_back(b.rays[std::size_t(m.second)]);
        }
        out->fit = fitRotation(first, second, thresholdOf(i, j),
                               (uint64_t(uint32_t(i)) << 32) | uint32_t(j));
        const int32_t inliers = int32_t(out->fit.inliers.size());
        out->joined = inliers >= std::max(3, options_.minInliers) &&
                      double(inliers) > 8.0 + 0.3 * out->matches;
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

    ViewGraph makeGraph() {
        std::vector<GraphEdge> edges;
        edgeRays_.clear();
        for (const PairResult& p : pairs_) {
            if (!usable(p)) continue;
            edges.push_back({p.first, p.second, double(p.fit.inliers.size()), p.fit.rotation});
            EdgeRays rays{p.first, p.second, {}, {}};
            const ImageData &a = images_[std::size_t(p.first)], &b = images_[std::size_t(p.second)];
            for (int32_t k : p.fit.inliers) {
                const Match& m = p.kept[std::size_t(k)];
                rays.firstRays.push_back(a.rays[std::size_t(m.first)]);
                rays.secondRays.push_back(b.rays[std::size_t(m.second)]);
            }
            edgeRays_.push_back(std::move(rays));
        }
        ViewGraph graph = joinViews(count_, edges);
        refinePoses(graph, edgeRays_, 50, &graph.poses);
        return graph;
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
                    const Vec3 ai = apply(graph.poses[std::size_t(i)], {0, 0, 1});
                    const Vec3 aj = apply(graph.poses[std::size_t(j)], {0, 0, 1});
                    if (angleBetween(ai, aj) < 0.9 * (images_[std::size_t(i)].halfDiagonal +
                                                      images_[std::size_t(j)].halfDiagonal))
                        pairs.emplace_back(i, j);
                } else if (tryOutside && inI != inJ) {
                    pairs.emplace_back(i, j);
                }
            }
        return pairs;
    }

    // Up to pointsPerPair inliers spread over a 5 x 5 grid of the first
    // image: each cell gives its best (smallest residual) in turn.
    std::vector<PointPair> controlPoints(const PairResult& p) const {
        const ImageData &a = images_[std::size_t(p.first)], &b = images_[std::size_t(p.second)];
        const Lens& lens = lenses_[std::size_t(p.first)];
        constexpr int kCells = 5;
        struct Candidate {
            double residual;
            int32_t inlier;
        };
        std::vector<std::vector<Candidate>> cells(kCells * kCells);
        for (int32_t k : p.fit.inliers) {
            const Match& m = p.kept[std::size_t(k)];
            const Keypoint& q = a.features.points[std::size_t(m.first)];
            const int cx = std::clamp(int(q.x * kCells / lens.width), 0, kCells - 1);
            const int cy = std::clamp(int(q.y * kCells / lens.height), 0, kCells - 1);
            const double residual = angleBetween(
                apply(p.fit.rotation, a.rays[std::size_t(m.first)]), b.rays[std::size_t(m.second)]);
            cells[std::size_t(cy * kCells + cx)].push_back({residual, k});
        }
        for (auto& cell : cells)
            std::stable_sort(cell.begin(), cell.end(), [](const Candidate& x, const Candidate& y) {
                return x.residual < y.residual;
            });
        std::vector<int32_t> chosen;
        const std::size_t wanted = std::size_t(std::max(1, options_.pointsPerPair));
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

    FoundPoints result(const ViewGraph& graph) const {
        FoundPoints found;
        for (const ImageData& data : images_)
            found.features.push_back(int32_t(data.features.points.size()));
        found.pairsTried = int32_t(pairs_.size());
        found.component = graph.component;
        found.duplicateOf = duplicateOf_;
        found.anchor = graph.anchor;
        found.poses = graph.poses;
        std::vector<const PairResult*> joined;
        for (const PairResult& p : pairs_)
            if (usable(p)) joined.push_back(&p);
        std::sort(joined.begin(), joined.end(), [](const PairResult* x, const PairResult* y) {
            return std::make_pair(x->first, x->second) < std::make_pair(y->first, y->second);
        });
        for (const PairResult* p : joined) {
            PairLink link;
            link.first = p->first;
            link.second = p->second;
            link.matches = p->matches;
            link.inliers = int32_t(p->fit.inliers.size());
            link.confidence = link.inliers / (8.0 + 0.3 * p->matches);
            link.rmsDegrees = p->fit.rmsAngle / kDeg;
            link.rotation = p->fit.rotation;
            link.points = controlPoints(*p);
            found.links.push_back(std::move(link));
        }
        return found;
    }

    std::span<const Lens> lenses_;
    const ImageSource& load_;
    const FinderOptions& options_;
    int32_t count_;
    std::vector<std::unique_ptr<LensRays>> rays_;
    std::vector<ImageData> images_;
    std::vector<PairResult> pairs_;
    std::vector<std::pair<int32_t, int32_t>> tried_;
    std::vector<int32_t> duplicateOf_;
    std::vector<EdgeRays> edgeRays_;
};

}  // namespace

Expected<FoundPoints> findPoints(std::span<const Lens> lenses, const ImageSource& load,
                                 const FinderOptions& options) {
    Finder finder(lenses, load, options);
    return finder.run();
}

}  // namespace kv::features
