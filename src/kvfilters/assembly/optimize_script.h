// Optimizing a script file: the script is read into a project, checked,
// optimized, and the file rewritten with the results behind an end line "*"
// (script/results_writer.h), so that it can be read and optimized again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/project_data.h"
#include "kvfilters/core/transform_request.h"

namespace kv {

// Outcomes of optimizeScriptFile.
inline constexpr int32_t kOptimizeDone = 0;        // optimized, the report written or handed back
inline constexpr int32_t kOptimizeBadScript = -1;  // unreadable, not parsed or not fit: untouched
inline constexpr int32_t kOptimizeFailed = -2;     // the optimizer could not run, or the file
                                                   // could not be written
inline constexpr int32_t kOptimizeUnusable = -3;   // optimized and written, but the fit cannot
                                                   // be used (OptimizeResult::problems)

// What a run hands back besides its outcome.
struct OptimizeResult {
    std::string summary;  // the optimizer's summary (three comment lines, or four with a warning)
    std::string report;   // the new file text, when the file was not written
    std::vector<std::string> problems;  // why the fit cannot be used (fitProblems)
};

// What the optimizer takes on: projects beyond these counts would run for
// minutes or hours (a dense Jacobian by forward differences) and are refused.
inline constexpr int32_t kMostOptimizedImages = 5000;
inline constexpr int32_t kMostOptimizedVariables = 1000;
inline constexpr int64_t kMostOptimizedWork = 10000000;  // variables x control points

// Why a finished fit of the active project cannot be used, one line each,
// image by image, then the control points:
//   "image %d: hfov %g is outside what projection %d (%s) spans (%s degrees)"
//        a field of view outside imageFovRange of the image's projection;
//   "the control points lie %g pixels of the panorama apart (rms), more than
//    a twentieth of the narrowest image (image %d, %g pixels across)"
//        the points' rms distance (distanceSquared) against the span of the
//        narrowest image in the panorama (its hfov at the panorama's pixels
//        per degree): beyond it the images do not meet where the points say.
// Empty when the fit can be used, or the project has no images.
std::vector<std::string> fitProblems(const ProjectData* project);

// Reads scriptFile (readTextFile), parses it (readScript), checks the project
// (checkProject, then the counts above: "Project too large for the optimizer:
// %d images, %d variables and %d control points (at most ...)"), makes it the active project, runs
// the optimizer with packVariables, unpackVariables and fcnPano, and rewrites the file with
// writeOptimizerReport (opening it for viewing when showFile is 1). With
// write false the file is left alone and the new text goes to result->report.
// When it writes, the script's lock (TextFileLock) is held from the read to
// the rewrite, so that no other run's change is lost to this one's.
// The project is released at the end and the active project cleared. Every
// failure has been reported through errorBox by the routine that met it. A
// run the user stopped writes the values reached, with "Interrupted" in the
// summary. result may be null. A fit that fitProblems refuses is written all
// the same, its summary followed by "# The fit cannot be used:" and a "# "
// line per problem, and gives kOptimizeUnusable.
int32_t optimizeScriptFile(const char* scriptFile, int32_t showFile, bool write,
                           OptimizeResult* result);

// Mode 1 of the insert and extract tool: optimizeScriptFile on
// options->scriptFile, showing the rewritten file unless the request's run
// mode is 3 (the caller's options). Never changes the host's image: success is
// always 0.
void optimizeScript(TransformRequest* request, AdjustPrefs* options);

}  // namespace kv
