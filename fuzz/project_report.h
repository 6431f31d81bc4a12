// What the script targets do with a project that reads and passes the check:
// measure every control point and build the optimizer's report, as the
// results writer would after a run.
#pragma once

#include <string>

#include "kvfilters/core/project_data.h"
#include "kvfilters/script/error_function.h"
#include "kvfilters/script/results_writer.h"

namespace kv::fuzz {

inline void measureAndReport(const char* text, ProjectData* project) {
    setActiveProject(project);
    double sum = 0.0;
    for (int32_t j = 0; j < project->pointCount; ++j) sum += distanceSquared(j);
    std::string report;
    buildOptimizerReport(text, project, distanceSquared, &report);
    setActiveProject(nullptr);
    volatile double keep = sum;
    (void)keep;
}

}  // namespace kv::fuzz
