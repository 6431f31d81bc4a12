/*
 * Frees the four arrays of a project and resets it to empty.
 */
#include "kvfilters/core/project_data.h"

#include <cstdlib>

namespace kv {

void releaseProject(ProjectData* project) {
    if (!project) return;
    std::free(project->images);
    std::free(project->optimize);
    std::free(project->points);
    std::free(project->triangles);
    // With the pointers null, a second release frees nothing; the struct itself remains allocated.
    project->images = nullptr;
    project->optimize = nullptr;
    project->points = nullptr;
    project->triangles = nullptr;
    project->imageCount = 0;
    project->pointCount = 0;
    project->triangleCount = 0;
}

}  // namespace kv
