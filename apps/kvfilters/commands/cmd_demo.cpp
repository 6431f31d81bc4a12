// kvfilters demo [DIR]: the main job on the built-in sample. Writes the
// sample, extracts three overlapping views, inserts them one after another
// into a new panorama through a buffer with blending and colour matching,
// renders one view through a lens with barrel distortion and corrects it back,
// remaps another view to a cylinder, and prints one line per file written.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>
#include <system_error>
#include <vector>

#include "commands/alpha_channel.h"
#include "kvfilters/assembly/adjust.h"
#include "kvfilters/assembly/buffer_merge.h"
#include "cli/commands.h"
#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/core/remap_prefs.h"
#include "kvfilters/core/services.h"
#include "kvfilters/filters/correct.h"
#include "kvfilters/filters/remap.h"
#include "kvfilters/io/image_io.h"
#include "cli/lens_options.h"
#include "kvfilters/io/metadata.h"
#include "commands/run_buffer.h"
#include "commands/sample.h"
#include "commands/tool_run.h"

namespace kv::cli {
namespace {

constexpr const char* kDefaultFolder = "demo-out";
constexpr double kViewYaws[3] = {-40.0, 0.0, 40.0};
constexpr double kViewHfov = 60.0;
// Barrel distortion: r_source = (1 - kBarrel) r + kBarrel r^2, r normalised to
// half the shorter side, so that the image is squeezed towards its edges.
constexpr double kBarrel = -0.15;

// Sizes scale with the sample: 4000 x 2000 gives 800 x 600 views and a
// 2000 x 1000 panorama.
struct DemoSizes {
    int32_t sample;
    int32_t viewWidth, viewHeight;
    int32_t panoWidth, panoHeight;
};

DemoSizes sizesFor(int32_t sampleWidth) {
    return {sampleWidth, sampleWidth / 5, sampleWidth * 3 / 20, sampleWidth / 2, sampleWidth / 4};
}

ToolCall adjustCall(int32_t tool, AdjustPrefs* options) {
    return [tool, options](TransformRequest* request) {
        request->tool = tool;
        adjust(request, options);
        if (request->success && !buffersKept(options->stitch)) request->success = 0;
    };
}

class Demo {
  public:
    Demo(std::string folder, const ResamplingOptions& resampling)
        : folder_(std::move(folder)), resampling_(resampling) {}

    // Writes image as folder/name and prints the line for it.
    bool write(const char* name, const ImageRecord* image, const char* what,
               const FileMetadata* meta = nullptr) {
        const std::string path = (std::filesystem::path(folder_) / name).string();
        if (writeImage(path.c_str(), image, meta) != 0) return false;
        std::printf("%s  %s (%d x %d)\n", path.c_str(), what, image->width, image->height);
        std::fflush(stdout);
        return true;
    }

    bool extract(ImageRecord* sample, const DemoSizes& sizes, double yaw, LoadedImage* view,
                 const CorrectPrefs* lens = nullptr) {
        AdjustPrefs options;
        setAdjustDefaults(&options);
        options.mode = kAdjustExtract;
        options.image.format = 0;
        options.image.hfov = kViewHfov;
        options.image.yaw = yaw;
        options.image.width = sizes.viewWidth;
        options.image.height = sizes.viewHeight;
        options.pano.format = 4;
        options.pano.hfov = 360.0;
        if (lens) options.image.correction = *lens;
        return runToolInMemory(sample, resampling_, adjustCall(17, &options), view) == 0;
    }

    // Inserts view (given alpha here) into the panorama kept in buffer: the
    // first insert starts it, the later ones blend into it with their
    // colours matched to it.
    bool insert(ImageRecord* view, const DemoSizes& sizes, double yaw, const RunBuffer& buffer,
                bool first, LoadedImage* panorama) {
        if (addOpaqueAlpha(view) != 0) return false;
        AdjustPrefs options;
        setAdjustDefaults(&options);
        options.mode = kAdjustInsert;
        options.image.format = 0;
        options.image.hfov = kViewHfov;
        options.image.yaw = yaw;
        options.pano.format = 4;
        options.pano.hfov = 360.0;
        options.pano.width = sizes.panoWidth;
        options.pano.height = sizes.panoHeight;
        if (!first) std::strcpy(options.stitch.loadBuffer, buffer.name().c_str());
        std::strcpy(options.stitch.saveBuffer, buffer.name().c_str());
        options.stitch.blendMode = kMergeBlend;
        options.stitch.colourCorrect = 1;
        return runToolInMemory(view, resampling_, adjustCall(16, &options), panorama) == 0;
    }

    // The correct tool with the lens's own coefficients maps each corrected
    // pixel to where the lens put it.
    bool correctLens(ImageRecord* distorted, const CorrectPrefs& lens, LoadedImage* corrected) {
        const ToolCall call = [&lens](TransformRequest* request) {
            request->tool = 1;
            correct(request, &lens);
        };
        return runToolInMemory(distorted, resampling_, call, corrected) == 0;
    }

    // A rectilinear view as a cylindrical panorama of the view's vertical
    // field of view.
    bool remapToCylinder(ImageRecord* view, LoadedImage* cylinder) {
        RemapPrefs options;
        setRemapDefaults(&options);
        options.from = 0;
        options.to = 1;
        options.hfov = kViewHfov;
        const double halfWidth = std::tan(kViewHfov / 2 * std::numbers::pi / 180);
        options.vfov =
            2 * std::atan(halfWidth * view->height / view->width) * 180 / std::numbers::pi;
        const ToolCall call = [&options](TransformRequest* request) {
            request->tool = 2;
            remap(request, &options);
        };
        return runToolInMemory(view, resampling_, call, cylinder) == 0;
    }

  private:
    std::string folder_;
    ResamplingOptions resampling_;
};

}  // namespace

int runDemo(const Invocation& call) {
    const Arguments& args = call.args;
    const std::string folder = args.positionals().empty() ? kDefaultFolder : args.positionals()[0];
    ResamplingOptions resampling;
    int32_t sampleWidth = kSampleWidth;
    if (!parseResamplingOptions(args, &resampling) ||
        !args.getInt("sample-width", 400, kMaxImageDimension, &sampleWidth))
        return kExitBadInput;
    if (sampleWidth % 20 != 0) {
        errorBox("--sample-width: expected a multiple of 20, got '%d'", sampleWidth);
        return kExitBadInput;
    }
    // The sample is the largest image the demo makes.
    if (!checkResultSize(sampleWidth, sampleWidth / 2, 0, resampling)) return kExitBadInput;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        errorBox("cannot make the folder '%s': %s", folder.c_str(), error.message().c_str());
        return kExitBadInput;
    }

    const DemoSizes sizes = sizesFor(sampleWidth);
    Demo demo(folder, resampling);
    RunBuffer buffer("kvdemo");

    LoadedImage sample;
    if (makeSample(&sample, sizes.sample) != 0) return kExitToolFailed;
    tagEquirectangular(&sample.meta,
                       equirectangularArea(sample.record.width, sample.record.height, 360.0));
    if (!demo.write("sample.png", &sample.record, "the built-in sample, equirectangular 360 x 180",
                    &sample.meta))
        return kExitToolFailed;

    LoadedImage views[3];
    for (int i = 0; i < 3; ++i) {
        char name[32], what[96];
        std::snprintf(name, sizeof name, "view-%d.png", i + 1);
        std::snprintf(what, sizeof what, "rectilinear view of 60 degrees at yaw %g", kViewYaws[i]);
        if (!demo.extract(&sample.record, sizes, kViewYaws[i], &views[i])) return kExitToolFailed;
        tagView(&views[i].meta, ViewPose{kViewYaws[i], 0.0, 0.0, kViewHfov, true});
        if (!demo.write(name, &views[i].record, what, &views[i].meta)) return kExitToolFailed;
    }

    CorrectPrefs barrel;
    std::memset(&barrel, 0, sizeof barrel);
    setCorrectDefaults(&barrel);
    for (int channel = 0; channel < 3; ++channel)
        setRadialChannel(&barrel, channel, {0.0, 0.0, kBarrel});
    LoadedImage distorted, corrected;
    if (!demo.extract(&sample.record, sizes, kViewYaws[0], &distorted, &barrel) ||
        !demo.write("view-1-barrel.png", &distorted.record,
                    "view 1 through a lens with barrel distortion") ||
        !demo.correctLens(&distorted.record, barrel, &corrected) ||
        !demo.write("view-1-corrected.png", &corrected.record,
                    "view 1 with the barrel distortion corrected"))
        return kExitToolFailed;

    LoadedImage cylinder;
    if (!demo.remapToCylinder(&views[2].record, &cylinder) ||
        !demo.write("view-3-cylindrical.png", &cylinder.record,
                    "view 3 remapped from rectilinear to cylindrical"))
        return kExitToolFailed;

    LoadedImage panorama;
    for (int i = 0; i < 3; ++i)
        if (!demo.insert(&views[i].record, sizes, kViewYaws[i], buffer, i == 0, &panorama))
            return kExitToolFailed;
    tagEquirectangular(&panorama.meta,
                       equirectangularArea(panorama.record.width, panorama.record.height, 360.0));
    if (!demo.write("panorama.png", &panorama.record,
                    "the three views blended into an equirectangular panorama", &panorama.meta))
        return kExitToolFailed;
    return kExitOk;
}

}  // namespace kv::cli
