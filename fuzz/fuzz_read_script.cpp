// libFuzzer target: readScript and the line readers (panorama, mode, control
// point) on arbitrary text; a project that reads and passes the check is also
// measured and its report built, as the results writer would after a run.
// Built with -DKVFILTERS_FUZZ=ON and clang; seed corpus in corpus/read_script/.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kvfilters/core/project_data.h"
#include "kvfilters/core/services.h"
#include "kvfilters/script/error_function.h"
#include "kvfilters/script/results_writer.h"
#include "kvfilters/script/script_parser.h"
#include "project_report.h"

namespace {

struct Quiet {
    Quiet() {
        kv::setMessageHandler([](const char*) {});
        // The reader's image count goes to standard output.
        if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    }
};

// The text as readTextFile gives it: ending at the first NUL.
std::vector<char> textOf(const uint8_t* data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    return text;
}

void readWholeScript(const uint8_t* data, size_t size) {
    std::vector<char> text = textOf(data, size);
    kv::ProjectData project;
    const int32_t result = kv::readScript(text.data(), &project);
    if (result == 0 && kv::checkProject(&project) == 0)
        kv::fuzz::measureAndReport(text.data(), &project);
    // Every array is as long as its count says.
    if (project.imageCount > 0) {
        volatile int32_t w = project.images[project.imageCount - 1].width;
        volatile int32_t f = project.optimize[project.imageCount - 1].testP3opt;
        (void)w;
        (void)f;
    }
    if (project.pointCount > 0) {
        volatile int32_t t = project.points[project.pointCount - 1].type;
        (void)t;
    }
    if (project.triangleCount > 0) {
        volatile int32_t i = project.triangles[project.triangleCount - 1].image;
        (void)i;
    }
    kv::releaseProject(&project);
}

void readLines(const uint8_t* data, size_t size) {
    const std::vector<char> text = textOf(data, size);
    kv::ImageRecord pano;
    kv::setImageDefaults(&pano);
    kv::StitchOptions stitch;
    kv::setStitchDefaults(&stitch);
    kv::readPanoLine(&pano, &stitch, text.data());
    kv::GeneralPrefs general{};
    kv::readModeLine(&general, text.data());
    kv::ControlPoint point{};
    kv::readControlPoint(&point, text.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Quiet quiet;
    readWholeScript(data, size);
    readLines(data, size);
    return 0;
}
