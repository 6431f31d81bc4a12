// kvfilters extract and insert: the insert and extract tool on image files,
// with the view and panorama described by options and buffers by name.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvfilters/alpha_channel.h"
#include "kvfilters/assembly/adjust.h"
#include "kvfilters/assembly/buffer_merge.h"
#include "kvfilters/commands.h"
#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/services.h"
#include "kvfilters/geometry/projection_table.h"
#include "kvfilters/image_io.h"
#include "kvfilters/lens_options.h"
#include "kvfilters/metadata.h"
#include "kvfilters/platform/temp_file.h"
#include "kvfilters/tool_run.h"

namespace kv::cli {
namespace {

constexpr int32_t kMaxFeather = 1000;
constexpr int32_t kEquirectangular = 4;  // projection number

// The projections a view (an image) or a panorama may have: the image list,
// and the panorama list with the plane projections, which the dialogs leave
// out but whose plane angle --pano-param sets.
bool allowedProjection(const ProjectionInfo& info, bool panorama) {
    if (panorama) return info.asPanorama == PanoramaUse::Yes;
    for (const ProjectionListEntry* e = kImageProjectionList; e->name; ++e)
        if (e->number == info.number) return true;
    return false;
}

std::vector<const ProjectionInfo*> allowedProjections(bool panorama) {
    std::vector<const ProjectionInfo*> list;
    for (const ProjectionInfo& info : projectionTable())
        if (info.shortName && allowedProjection(info, panorama)) list.push_back(&info);
    return list;
}

bool getProjection(const Arguments& args, const char* longName, bool panorama, int32_t* number) {
    const char* text = args.value(longName);
    if (!text) return true;
    const ProjectionInfo* info = projectionByShortName(text);
    if (!info) {
        int32_t n = -1;
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (*text && end && *end == '\0' && value >= 0 && value < kProjectionCount)
            n = int32_t(value);
        info = n >= 0 ? projectionInfo(n) : nullptr;
    }
    if (!info || !allowedProjection(*info, panorama)) {
        reportBadValue(
            (std::string("--") + longName).c_str(),
            panorama ? "a panorama projection (see --help)" : "a view projection (see --help)",
            text);
        return false;
    }
    *number = info->number;
    return true;
}

// A buffer is named, not placed: a plain file name inside the temporary folder.
bool getBufferName(const Arguments& args, const char* longName, char (&field)[256]) {
    const char* text = args.value(longName);
    if (!text) return true;
    if (!isPlainFileName(text) || std::strlen(text) >= sizeof field) {
        reportBadValue((std::string("--") + longName).c_str(),
                       "a plain file name of at most 255 characters", text);
        return false;
    }
    std::strcpy(field, text);
    return true;
}

// The view's orientation and field of view (both commands).
bool parseView(const Arguments& args, ImageRecord* image) {
    return getProjection(args, "format", false, &image->format) && requireOption(args, "hfov") &&
           args.getDouble("hfov", NumberRange::above(0), &image->hfov) &&
           args.getDouble("yaw", NumberRange::any(), &image->yaw) &&
           args.getDouble("pitch", NumberRange::any(), &image->pitch) &&
           args.getDouble("roll", NumberRange::any(), &image->roll) &&
           parseLensOptions(args, &image->correction);
}

bool parsePanorama(const Arguments& args, ImageRecord* pano) {
    pano->format = 4;
    pano->hfov = 360.0;
    std::vector<double> params;
    if (!getProjection(args, "pano-format", true, &pano->format) ||
        !args.getDouble("pano-hfov", NumberRange::above(0), &pano->hfov) ||
        !args.getList("pano-param", 1, 2, &params))
        return false;
    pano->formatParamCount = int32_t(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) pano->formatParam[i] = params[i];
    return true;
}

bool parseStitch(const Arguments& args, StitchOptions* stitch) {
    if (!getBufferName(args, "load-buffer", stitch->loadBuffer) ||
        !getBufferName(args, "save-buffer", stitch->saveBuffer) ||
        !args.getInt("feather", 0, kMaxFeather, &stitch->feather))
        return false;
    if (args.given("blend") && args.given("paste")) {
        errorBox("--blend and --paste exclude each other");
        return false;
    }
    if (args.given("paste")) stitch->blendMode = kMergePaste;
    if (args.given("blend")) stitch->blendMode = kMergeBlend;
    if (const char* text = args.value("colour")) {
        static const char* const kNames[] = {"none", "image", "buffer", "both"};
        int32_t which = -1;
        for (int32_t i = 0; i < 4; ++i)
            if (std::strcmp(text, kNames[i]) == 0) which = i;
        if (which < 0) {
            reportBadValue("--colour", "none, image, buffer or both", text);
            return false;
        }
        stitch->colourCorrect = which;
    }
    return true;
}

// "  NN short-name  Display name" lines of the allowed projections.
std::string projectionListing(bool panorama) {
    std::string text;
    for (const ProjectionInfo* info : allowedProjections(panorama)) {
        char line[96];
        std::snprintf(line, sizeof line, "  %2d %-22s%s\n", info->number, info->shortName,
                      info->name);
        text += line;
    }
    return text;
}

std::string projectionListings() {
    std::string text = "View projections (--format):\n" + projectionListing(false) +
                       "Panorama projections (--pano-format):\n" + projectionListing(true);
    text.pop_back();
    return text;
}

}  // namespace

const char* extractDetails() {
    static const std::string text =
        "Renders a view of a panorama: PANO spans --pano-hfov degrees across its width in\n"
        "the projection --pano-format; the view looks in the direction --yaw (degrees to\n"
        "the right), --pitch (degrees up) and --roll (about the view axis). The lens\n"
        "options describe the view's lens as the correct command takes them.\n" +
        projectionListings();
    return text.c_str();
}

const char* insertDetails() {
    static const std::string text =
        "Renders IMAGE, a view with the given projection, field of view and direction,\n"
        "into a panorama; the panorama is transparent where the image does not reach.\n"
        "Without --pano-size the panorama is sized so that IMAGE keeps its resolution.\n"
        "With --load-buffer the panorama built so far (a buffer kept by an earlier\n"
        "--save-buffer) is merged in: blended with a feathered seam (--blend, default)\n"
        "or under the new image (--paste), colours matched as --colour says. Buffers\n"
        "are files named after NAME in the temporary folder ($TMPDIR). The lens options\n"
        "describe IMAGE's lens as the correct command takes them.\n" +
        projectionListings();
    return text.c_str();
}

int runExtract(const Invocation& call) {
    const Arguments& args = call.args;
    AdjustPrefs options;
    setAdjustDefaults(&options);
    options.mode = kAdjustExtract;
    ResamplingOptions resampling;
    if (!parseResamplingOptions(args, &resampling) || !parseView(args, &options.image) ||
        !parsePanorama(args, &options.pano) ||
        !args.getSize("size", &options.image.width, &options.image.height) ||
        !getBufferName(args, "save-buffer", options.stitch.saveBuffer))
        return kExitBadInput;

    const ResultTags pose = [&](const ImageRecord&, FileMetadata* meta) {
        const ImageRecord& view = options.image;
        tagView(meta, ViewPose{view.yaw, view.pitch, view.roll, view.hfov, view.format == 0});
    };
    return runTool(
        call, resampling, nullptr,
        [&](TransformRequest* request) {
            request->tool = 17;
            adjust(request, &options);
        },
        pose);
}

int runInsert(const Invocation& call) {
    const Arguments& args = call.args;
    AdjustPrefs options;
    setAdjustDefaults(&options);
    options.mode = kAdjustInsert;
    ResamplingOptions resampling;
    if (!parseResamplingOptions(args, &resampling) || !parseView(args, &options.image) ||
        !parsePanorama(args, &options.pano) ||
        !args.getSize("pano-size", &options.pano.width, &options.pano.height) ||
        !parseStitch(args, &options.stitch) || !parseCutFrame(args, &options.image.correction))
        return kExitBadInput;
    // The result carries alpha, which the output's format must take.
    if (checkAlphaWritable(call.args.positionals()[1].c_str()) != 0) return kExitBadInput;

    const ResultTags panorama = [&](const ImageRecord& result, FileMetadata* meta) {
        if (options.pano.format == kEquirectangular)
            tagEquirectangular(meta,
                               equirectangularArea(result.width, result.height, options.pano.hfov));
    };
    return runTool(
        call, resampling, nullptr,
        [&](TransformRequest* request) {
            request->tool = 16;
            if (addOpaqueAlpha(request->source) != 0) {
                request->success = 0;
                return;
            }
            adjust(request, &options);
        },
        panorama);
}

}  // namespace kv::cli
