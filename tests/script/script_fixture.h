// Pieces of the script tests: a script read from a string with its messages,
// a project built by hand, and the error function's active project for the
// length of a test.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "kvfilters/core/info_service.h"
#include "kvfilters/core/project_data.h"
#include "kvfilters/script/error_function.h"
#include "kvfilters/script/script_parser.h"
#include "support/service_capture.h"

namespace kv::test {

// A project that releases its arrays and leaves the active project.
struct OwnedProject {
    ProjectData project{};
    OwnedProject() = default;
    OwnedProject(const OwnedProject&) = delete;
    OwnedProject& operator=(const OwnedProject&) = delete;
    ~OwnedProject() {
        if (activeProject() == &project) setActiveProject(nullptr);
        releaseProject(&project);
    }
    ProjectData* operator->() { return &project; }
};

// readScript on a writable copy of text, with the messages it reported.
struct ReadScript : OwnedProject {
    explicit ReadScript(const std::string& script) : text(script) {
        MessageRecorder recorder;
        result = readScript(text.data(), &project);
        std::fflush(stdout);
        messages = recorder.messages;
    }
    std::string text;  // as readScript left it
    int32_t result = 0;
    std::vector<std::string> messages;
};

// The information window's calls while alive: (command, text), answered 1
// except from the report number stopAt on (commands 1, counted from 1).
class InfoRecorder {
  public:
    InfoRecorder() {
        previous_ = setInfoHandler([this](int32_t command, const char* text) {
            calls.emplace_back(command, text);
            if (command == 1 && ++reports_ >= stopAt && stopAt > 0) return 0;
            return 1;
        });
    }
    ~InfoRecorder() { setInfoHandler(std::move(previous_)); }
    InfoRecorder(const InfoRecorder&) = delete;
    InfoRecorder& operator=(const InfoRecorder&) = delete;

    std::vector<std::pair<int32_t, std::string>> calls;
    int stopAt = 0;

  private:
    InfoHandler previous_;
    int reports_ = 0;
};

// An image of a hand-built project: defaults, then size, projection and view.
inline ImageRecord makeImage(int32_t width, int32_t height, int32_t format, double hfov,
                             double yaw = 0.0, double pitch = 0.0, double roll = 0.0) {
    ImageRecord image;
    setImageDefaults(&image);
    image.width = width;
    image.height = height;
    image.format = format;
    image.hfov = hfov;
    image.yaw = yaw;
    image.pitch = pitch;
    image.roll = roll;
    return image;
}

// A project of the given images, panorama and points, built the way readScript
// allocates (std::malloc'd arrays), with all flags 0.
inline void buildProject(ProjectData* project, const std::vector<ImageRecord>& images,
                         const ImageRecord& pano, const std::vector<ControlPoint>& points) {
    *project = ProjectData{};
    project->imageCount = int32_t(images.size());
    project->pointCount = int32_t(points.size());
    project->images =
        static_cast<ImageRecord*>(std::calloc(images.size() + 1, sizeof(ImageRecord)));
    project->optimize =
        static_cast<OptimizeFlags*>(std::calloc(images.size() + 1, sizeof(OptimizeFlags)));
    project->points =
        static_cast<ControlPoint*>(std::calloc(points.size() + 1, sizeof(ControlPoint)));
    for (std::size_t i = 0; i < images.size(); ++i) project->images[i] = images[i];
    for (std::size_t j = 0; j < points.size(); ++j) project->points[j] = points[j];
    project->pano = pano;
    setStitchDefaults(&project->stitch);
}

inline ControlPoint makePoint(int32_t image0, double x0, double y0, int32_t image1, double x1,
                              double y1, int32_t type = 0) {
    ControlPoint p{};
    p.image[0] = image0;
    p.image[1] = image1;
    p.x[0] = x0;
    p.y[0] = y0;
    p.x[1] = x1;
    p.y[1] = y1;
    p.type = type;
    return p;
}

}  // namespace kv::test
