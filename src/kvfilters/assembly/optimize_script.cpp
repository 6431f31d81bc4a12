/*
 * Turns one script text into a fitted project and a new script text, holding everything it needs
 * for the length of a single call. The text is parsed into a guarded local project, and that
 * project is made active because the point distances are looked up by point number alone. The
 * optimizer then changes the project in place, the fit is judged from the changed values, and the
 * report is built from the same text and project. Text, project and summary buffer therefore have
 * to stay alive until the report is finished.
 */
#include "kvfilters/assembly/optimize_script.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kvfilters/core/optimizer_setup.h"
#include "kvfilters/core/project_data.h"
#include "kvfilters/core/services.h"
#include "kvfilters/geometry/projection_table.h"
#include "kvfilters/platform/text_file.h"
#include "kvfilters/script/error_function.h"
#include "kvfilters/script/optimizer.h"
#include "kvfilters/script/results_writer.h"
#include "kvfilters/script/script_parser.h"

namespace kv {
namespace {

// Lets unique_ptr hand the text from readTextFile back with free, on early returns too.
struct TextDeleter {
    void operator()(char* text) const { std::free(text); }
};

// The project and the active project's reference to it go together.
struct ProjectGuard {
    // Zeroed at the start, since the destructor releases it even when readScript gives up halfway.
    ProjectData project{};
    ~ProjectGuard() {
        // The reference goes first, so that nothing can reach a project being released. If another
        // project has become active meanwhile, its reference stays.
        if (activeProject() == &project) setActiveProject(nullptr);
        releaseProject(&project);
    }
};

// The solver builds a dense Jacobian by forward differences: every
// iteration evaluates all points once per variable and factors a matrix of
// points x variables. Beyond these counts a run takes minutes to hours.
bool withinReach(const ProjectData& project) {
    // Widened before multiplying: 1000 variables times 3000000 points is beyond 32 bits. The
    // limits are inclusive, so 1000 variables go with up to 10000 points and 100 variables with up
    // to 100000.
    const int64_t work = int64_t{project.variableCount} * project.pointCount;
    if (project.imageCount <= kMostOptimizedImages &&
        project.variableCount <= kMostOptimizedVariables && work <= kMostOptimizedWork)
        return true;
    errorBox(
        "Project too large for the optimizer: %d images, %d variables and %d control points (at "
        "most %d images, %d variables, and %lld for variables times control points)",
        project.imageCount, project.variableCount, project.pointCount, kMostOptimizedImages,
        kMostOptimizedVariables, static_cast<long long>(kMostOptimizedWork));
    return false;
}

}  // namespace

int32_t optimizeScriptFile(const char* scriptFile, int32_t showFile, bool write,
                           OptimizeResult* result) {
    // Another run that rewrites the script meanwhile would lose its change
    // to this one's rewrite: they take turns.
    const TextFileLock lock(write ? scriptFile : nullptr);
    const std::unique_ptr<char, TextDeleter> text(readTextFile(scriptFile));
    if (!text) return kOptimizeBadScript;
    // From here on, leaving by whatever return clears the active project and releases this one.
    ProjectGuard guard;
    ProjectData* project = &guard.project;
    if (readScript(text.get(), project) != 0) return kOptimizeBadScript;
    // The counts are looked at after checkProject has passed, so a project refused there does not
    // bring up a second message from withinReach.
    if (checkProject(project) != 0 || !withinReach(*project)) return kOptimizeBadScript;

    // Has to come before the run and stay until the report is made: distanceSquared receives no
    // project, only a point number.
    setActiveProject(project);
    OptimizerSetup setup{};
    setup.variableCount = project->variableCount;
    setup.pointCount = project->pointCount;
    setup.packVariables = packVariables;
    setup.unpackVariables = unpackVariables;
    setup.fcn = fcnPano;
    // A failed run does not return here. The report is still made with the summary the optimizer
    // left, and the failure shows in the outcome at the end.
    const bool ran = runOptimizer(&setup) == 0;
    std::string summary = setup.summary;
    // After a failed run the values are no fit to judge, so the list stays empty.
    const std::vector<std::string> problems =
        ran ? fitProblems(project) : std::vector<std::string>{};
    if (!problems.empty()) {
        summary += "# The fit cannot be used:\n";
        for (const std::string& problem : problems) summary += "# " + problem + "\n";
    }
    // The project takes a plain char pointer, so the summary is copied into a terminated buffer.
    // The project does not own it: kept must outlive the report calls below.
    std::vector<char> kept(summary.begin(), summary.end());
    kept.push_back('\0');
    project->summary = kept.data();
    // Filled before the writing, so a caller still gets the summary and the problems when the file
    // cannot be written. The early returns above leave result as it was.
    if (result) {
        result->summary = summary;
        result->problems = problems;
    }

    bool written = true;
    if (write) {
        written =
            writeOptimizerReport(text.get(), scriptFile, project, distanceSquared, showFile) == 0;
    } else {
        std::string report;
        written = buildOptimizerReport(text.get(), project, distanceSquared, &report) == 0;
        if (result) result->report = std::move(report);
    }
    // Failure outranks an unusable fit: with problems found and the file not written, the outcome
    // is kOptimizeFailed.
    if (!ran || !written) return kOptimizeFailed;
    return problems.empty() ? kOptimizeDone : kOptimizeUnusable;
}

// The project must be the active one, because distanceSquared measures the points of that one.
std::vector<std::string> fitProblems(const ProjectData* project) {
    std::vector<std::string> problems;
    if (!project || project->imageCount < 1) return problems;
    char line[256];
    for (int32_t i = 0; i < project->imageCount; ++i) {
        const ImageRecord& image = project->images[i];
        const FovRange range = imageFovRange(image.format);
        // A projection with an empty range sets no limit, so its images are passed over.
        if (range.empty() || range.contains(image.hfov)) continue;
        const ProjectionInfo* info = projectionInfo(image.format);
        // The bound's wording follows upToIncluded: "above 0, up to 180 degrees" when 180 itself
        // is allowed, "above 0 and below 180 degrees" when not.
        std::snprintf(line, sizeof line,
                      "image %d: hfov %g is outside what projection %d (%s) spans (above %g%s%g "
                      "degrees)",
                      i, image.hfov, image.format, info && info->name ? info->name : "unnamed",
                      range.above, range.upToIncluded ? ", up to " : " and below ", range.upTo);
        problems.emplace_back(line);
    }
    // Without points or a panorama width in degrees there is no distance to judge, and the images'
    // problems stand alone. The negated comparison also catches a NaN.
    if (project->pointCount < 1 || !(project->pano.hfov > 0.0)) return problems;
    double sum = 0.0;
    for (int32_t j = 0; j < project->pointCount; ++j) sum += distanceSquared(j);
    const double rms = std::sqrt(sum / project->pointCount);
    const double pixelsPerDegree = project->pano.width / project->pano.hfov;
    int32_t narrowest = 0;
    for (int32_t i = 1; i < project->imageCount; ++i)
        if (project->images[i].hfov < project->images[narrowest].hfov) narrowest = i;
    // A panorama 3600 pixels wide over 360 degrees has 10 pixels per degree. A narrowest image of
    // 40 degrees is then 400 pixels across, and the rms may reach 20.
    const double across = project->images[narrowest].hfov * pixelsPerDegree;
    // A NaN on either side makes the comparison false and is reported as a problem. The finite
    // test also refuses an infinite rms, whatever the width it is held against.
    if (std::isfinite(rms) && rms <= across / 20.0) return problems;
    std::snprintf(line, sizeof line,
                  "the control points lie %.4g pixels of the panorama apart (rms), more than a "
                  "twentieth of the narrowest image (image %d, %.4g pixels across)",
                  rms, narrowest, across);
    problems.emplace_back(line);
    return problems;
}

void optimizeScript(TransformRequest* request, AdjustPrefs* options) {
    const bool callersOptions = (request->mode & kRunModeMask) == 3;
    // The outcome is dropped here, as the user has already seen the failures.
    optimizeScriptFile(options->scriptFile, callersOptions ? 0 : 1, true, nullptr);
    request->success = 0;
}

}  // namespace kv
