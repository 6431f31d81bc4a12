#include "kvfilters/assembly/optimize_script.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "kvfilters/core/optimizer_setup.h"
#include "kvfilters/core/project_data.h"
#include "kvfilters/core/services.h"
#include "kvfilters/platform/text_file.h"
#include "kvfilters/script/error_function.h"
#include "kvfilters/script/optimizer.h"
#include "kvfilters/script/results_writer.h"
#include "kvfilters/script/script_parser.h"

namespace kv {
namespace {

struct TextDeleter {
    void operator()(char* text) const { std::free(text); }
};

// The project and the active project's reference to it go together.
struct ProjectGuard {
    ProjectData project{};
    ~ProjectGuard() {
        if (activeProject() == &project) setActiveProject(nullptr);
        releaseProject(&project);
    }
};

// The solver builds a dense Jacobian by forward differences: every
// iteration evaluates all points once per variable and factors a matrix of
// points x variables. Beyond these counts a run takes minutes to hours.
bool withinReach(const ProjectData& project) {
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
    ProjectGuard guard;
    ProjectData* project = &guard.project;
    if (readScript(text.get(), project) != 0) return kOptimizeBadScript;
    if (checkProject(project) != 0 || !withinReach(*project)) return kOptimizeBadScript;

    setActiveProject(project);
    OptimizerSetup setup{};
    setup.variableCount = project->variableCount;
    setup.pointCount = project->pointCount;
    setup.packVariables = packVariables;
    setup.unpackVariables = unpackVariables;
    setup.fcn = fcnPano;
    const bool ran = runOptimizer(&setup) == 0;
    project->summary = setup.summary;
    if (result) result->summary = setup.summary;

    bool written = true;
    if (write) {
        written =
            writeOptimizerReport(text.get(), scriptFile, project, distanceSquared, showFile) == 0;
    } else {
        std::string report;
        written = buildOptimizerReport(text.get(), project, distanceSquared, &report) == 0;
        if (result) result->report = std::move(report);
    }
    return ran && written ? kOptimizeDone : kOptimizeFailed;
}

void optimizeScript(TransformRequest* request, AdjustPrefs* options) {
    const bool callersOptions = (request->mode & kRunModeMask) == 3;
    optimizeScriptFile(options->scriptFile, callersOptions ? 0 : 1, true, nullptr);
    request->success = 0;
}

}  // namespace kv
