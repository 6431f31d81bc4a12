// The fitting step of the pano command, behind an interface of its own so
// that another fitter can take its place: a project's variables (the "v"
// lines of its script) fitted to its control points, and the points far off
// the fit removed in rounds, the fit repeated after each.
#pragma once

#include <memory>
#include <string>

#include "kvfilters/core/project_data.h"
#include "kvfilters/expected.h"

namespace kv::cli {

struct FitOutcome {
    std::string summary;    // the optimizer's summary (comment lines of the script's report)
    double rms = 0.0;       // of the control points' distances after the fit, panorama pixels
    double firstRms = 0.0;  // of all the points given, after the first round
    double largest = 0.0;   // the largest distance
    int32_t removed = 0;    // control points removed as far off the fit
};

class ProjectFitter {
  public:
    virtual ~ProjectFitter() = default;
    // Fits project in place (its images hold the fitted values, its points
    // those that are kept). invalid when the project cannot be fitted (the
    // checker's message), cancelled on Ctrl-C, failed when the solver could
    // not run.
    virtual Expected<FitOutcome> fit(ProjectData* project) = 0;
};

// The optimizer of the script commands (Levenberg-Marquardt over the error
// function of "optimize"); up to two rounds that remove the points more than
// three times the median distance off (and more than a pixel).
std::unique_ptr<ProjectFitter> scriptOptimizer();

// The fitter of large projects (fit/fitter.h: the same error, solved on its
// sparse structure, on the pool's threads): a first fit of every point, after
// which the pairs of images whose points lie together far off the rest (a
// pair matched wrongly) lose them, then a fit with up to three rounds that
// remove the points more than five times the median distance off (and more
// than a pixel of their images). Its summary names its iterations, rounds and
// points; an unusable fit (a field of view out of range, a lens that folds,
// points too far apart) fails with the fitter's message.
std::unique_ptr<ProjectFitter> sparseFitter();

}  // namespace kv::cli
