/*
 * Fits a project's variables to its control points in two interchangeable ways. One runs the
 * general optimizer over the whole project up to three times, judging the points after each run;
 * the other calls fitProject twice and drops wrongly matched image pairs in between. Both work on
 * the caller's project in place, report through FitOutcome, and on success leave that project set
 * as the active one. Ctrl-C is noticed through interruptRequested, which both hand to their solver
 * by a callback.
 */
#include "commands/pano_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "kvfilters/core/info_service.h"
#include "kvfilters/core/optimizer_setup.h"
#include "kvfilters/fit/fitter.h"
#include "kvfilters/platform/interrupt.h"
#include "kvfilters/script/error_function.h"
#include "kvfilters/script/optimizer.h"

namespace kv::cli {
namespace {

// The solver's lines stay off the terminal; Ctrl-C still stops it.
class QuietInfo {
  public:
    // Swaps in a handler that prints nothing and keeps the one it replaced. It answers 0, which
    // stops the solver, when command 1 arrives with an interrupt pending, and 1 otherwise.
    QuietInfo()
        : previous_(setInfoHandler([](int32_t command, const char*) -> int32_t {
              return command == 1 && interruptRequested() ? 0 : 1;
          })) {}
    // Puts the old handler back on every way out of the scope, the early error returns included.
    ~QuietInfo() { setInfoHandler(std::move(previous_)); }
    // A copy would restore the old handler a second time, so copying is ruled out.
    QuietInfo(const QuietInfo&) = delete;
    QuietInfo& operator=(const QuietInfo&) = delete;

  private:
    InfoHandler previous_;
};

// distanceSquared takes just a point's index, so project must be the active project when this is
// called. Entry j belongs to point j.
std::vector<double> distancesOf(const ProjectData& project) {
    std::vector<double> d(std::size_t(project.pointCount));
    for (int32_t j = 0; j < project.pointCount; ++j)
        d[std::size_t(j)] = std::sqrt(distanceSquared(j));
    return d;
}

// The root of the mean square: distances 3 and 4 give sqrt(25 / 2) = 3.54. An empty list gives 0
// instead of a division by zero.
double rmsOf(const std::vector<double>& d) {
    double sum = 0.0;
    for (double v : d) sum += v * v;
    return d.empty() ? 0.0 : std::sqrt(sum / double(d.size()));
}

// Runs the optimizer on the active project and measures every point after each run. The active
// project is cleared when the run fails or is cancelled, so no pointer to the caller's project
// stays behind then.
class ScriptOptimizer : public ProjectFitter {
  public:
    Expected<FitOutcome> fit(ProjectData* project) override {
        if (checkProject(project) != 0) return invalidInput("the project cannot be fitted");
        FitOutcome outcome;
        setActiveProject(project);
        QuietInfo quiet;
        for (int round = 0;; ++round) {
            // Built anew for each round, because the number of points may have changed since the
            // last.
            OptimizerSetup setup{};
            setup.variableCount = project->variableCount;
            setup.pointCount = project->pointCount;
            setup.packVariables = packVariables;
            setup.unpackVariables = unpackVariables;
            setup.fcn = fcnPano;
            if (runOptimizer(&setup) != 0) {
                setActiveProject(nullptr);
                return failure("the optimizer could not run");
            }
            outcome.summary = setup.summary;
            // Asked before any distance is judged, so that the state of an interrupted run is not
            // used to choose points.
            if (interruptRequested()) {
                setActiveProject(nullptr);
                return cancellation();
            }
            const std::vector<double> d = distancesOf(*project);
            if (round == 0) outcome.firstRms = rmsOf(d);
            // nth_element reorders its input, so the median is taken from a copy; d has to stay in
            // step with the points.
            std::vector<double> sorted = d;
            std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
            // Three medians, but at least one pixel, so that a very good fit does not shed good
            // points: a median of 0.2 gives a limit of 1, a median of 0.8 one of 2.4.
            const double limit = std::max(1.0, 3.0 * sorted[sorted.size() / 2]);
            int32_t kept = 0;
            for (int32_t j = 0; j < project->pointCount; ++j)
                if (d[std::size_t(j)] <= limit) project->points[kept++] = project->points[j];
            const int32_t removed = project->pointCount - kept;
            if (round >= 2 || removed == 0 || kept < 2 * project->variableCount) break;
            outcome.removed += removed;
            project->pointCount = kept;
        }
        const std::vector<double> d = distancesOf(*project);
        for (double v : d) outcome.largest = std::max(outcome.largest, v);
        outcome.rms = rmsOf(d);
        // The active project stays set: the results writer measures its points.
        return outcome;
    }
};

// A pair of images matched wrongly (a repeated pattern a period off) keeps
// all its points together, off the rest by about the same: once the lens is
// fitted, the pairs whose median distance is five times all points' median
// and above two pixels lose their points, unless that leaves an image with
// none (the outlier rounds then have their say).
void dropWrongPairs(ProjectData* project, const std::vector<double>& distances) {
    // The smaller image number comes first in the key, so that points stored as a-b and as b-a
    // fall into one group. distances must run parallel to the project's points.
    std::map<std::pair<int32_t, int32_t>, std::vector<double>> pairs;
    for (int32_t j = 0; j < project->pointCount; ++j) {
        const ControlPoint& p = project->points[j];
        pairs[{std::min(p.image[0], p.image[1]), std::max(p.image[0], p.image[1])}].push_back(
            distances[std::size_t(j)]);
    }
    std::vector<double> all = distances;
    std::nth_element(all.begin(), all.begin() + all.size() / 2, all.end());
    // Five medians of all points, but at least two pixels: an overall median of 0.3 gives 2, one
    // of 1.2 gives 6.
    const double limit = std::max(2.0, 5.0 * (all.empty() ? 0.0 : all[all.size() / 2]));
    std::vector<int32_t> pointsOf(std::size_t(project->imageCount), 0);
    for (int32_t j = 0; j < project->pointCount; ++j)
        for (int32_t i : project->points[j].image) ++pointsOf[std::size_t(i)];
    std::set<std::pair<int32_t, int32_t>> wrong;
    for (auto& [pair, d] : pairs) {
        std::nth_element(d.begin(), d.begin() + d.size() / 2, d.end());
        const int32_t n = int32_t(d.size());
        // Both images must have more points than this pair supplies. The counts drop as pairs are
        // condemned, so the order of the map matters: if image 2 has 10 points with image 0 and 12
        // with image 1, and both pairs are off, losing the first leaves 12, and 12 > 12 fails, so
        // the second pair stays.
        if (d[d.size() / 2] > limit && pointsOf[std::size_t(pair.first)] > n &&
            pointsOf[std::size_t(pair.second)] > n) {
            wrong.insert(pair);
            pointsOf[std::size_t(pair.first)] -= n;
            pointsOf[std::size_t(pair.second)] -= n;
        }
    }
    int32_t kept = 0;
    // Packs the surviving points to the front in their old order. kept never passes j, so no point
    // is overwritten before it is read.
    for (int32_t j = 0; j < project->pointCount; ++j) {
        const ControlPoint& p = project->points[j];
        if (!wrong.count({std::min(p.image[0], p.image[1]), std::max(p.image[0], p.image[1])}))
            project->points[kept++] = p;
    }
    project->pointCount = kept;
}

// Fits twice with fitProject. Of the first result only the distances are used, to find the wrong
// pairs; its images are not copied into the project.
class SparseFitter : public ProjectFitter {
  public:
    Expected<FitOutcome> fit(ProjectData* project) override {
        FitOptions options;
        options.outlierRounds = 0;
        // Wrong pairs are still in: the first fit is not judged.
        options.unusableRms = std::numeric_limits<double>::infinity();
        options.progress = [](int32_t, int32_t, double) { return !interruptRequested(); };
        Expected<FitResult> first = fitProject(*project, options);
        if (!first) return first.error();
        FitOutcome outcome;
        outcome.firstRms = rmsOf(first->distances);
        const int32_t before = project->pointCount;
        dropWrongPairs(project, first->distances);
        // Now that the wrong pairs are out, single outliers may be removed and the result is
        // judged, by the default limit that the first call had switched off.
        options.outlierRounds = 3;
        options.outlierFactor = 5.0;
        options.outlierFloor = 1.0;
        options.unusableRms = FitOptions().unusableRms;
        Expected<FitResult> fitted = fitProject(*project, options);
        if (!fitted) return fitted.error();
        // Reached only after the second fit has succeeded, so a refused fit does not write its
        // values here. The points of wrong pairs have gone from the project by then.
        for (int32_t k = 0; k < project->imageCount; ++k)
            project->images[k] = fitted->images[std::size_t(k)];
        outcome.removed = before - project->pointCount;
        int32_t kept = 0;
        std::vector<double> inUse;
        // outliers and distances are numbered as the points were when the second fit began, so
        // both are read at j while the points move down to kept.
        for (int32_t j = 0; j < project->pointCount; ++j) {
            if (fitted->outliers[std::size_t(j)]) continue;
            project->points[kept++] = project->points[j];
            inUse.push_back(fitted->distances[std::size_t(j)]);
            outcome.largest = std::max(outcome.largest, fitted->distances[std::size_t(j)]);
        }
        // Adds the outliers to the points lost with their pairs: of 100 points, 12 in wrong pairs
        // and 5 outliers make 17 removed, and the summary says 83 of 100.
        outcome.removed += project->pointCount - kept;
        project->pointCount = kept;
        outcome.rms = rmsOf(inUse);
        char text[256];
        std::snprintf(text, sizeof text,
                      "# fitted on its sparse structure: %d iterations in %d rounds, %d of %d "
                      "points in use\n# %d variables\n# final rms error %g units\n",
                      fitted->iterations, fitted->rounds, kept, kept + outcome.removed,
                      fitted->variables, outcome.rms);
        outcome.summary = text;
        setActiveProject(project);
        return outcome;
    }
};

}  // namespace

std::unique_ptr<ProjectFitter> sparseFitter() {
    return std::make_unique<SparseFitter>();
}

std::unique_ptr<ProjectFitter> scriptOptimizer() {
    return std::make_unique<ScriptOptimizer>();
}

}  // namespace kv::cli
