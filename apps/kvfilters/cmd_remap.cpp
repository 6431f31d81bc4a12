#include <numbers>
#include <string>

#include "kvfilters/commands.h"
#include "kvfilters/core/remap_prefs.h"
#include "kvfilters/core/services.h"
#include "kvfilters/filters/remap.h"
#include "kvfilters/image_io.h"
#include "kvfilters/metadata.h"
#include "kvfilters/tool_run.h"

namespace kv::cli {
namespace {

// "normal, cylindrical (qtvr), ..." from the tool's table.
std::string projectionNames(const char* lastJoin) {
    std::string names;
    for (int i = 0; i < kRemapProjectionCount; ++i) {
        const RemapProjection& p = kRemapProjections[i];
        if (i > 0) names += i + 1 == kRemapProjectionCount ? lastJoin : ", ";
        names += p.name;
        if (p.alias) names += std::string(" (") + p.alias + ")";
    }
    return names;
}

bool getProjection(const Arguments& args, const char* longName, int32_t* number) {
    if (!requireOption(args, longName)) return false;
    const char* text = args.value(longName);
    const RemapProjection* p = findRemapProjection(std::string_view(text));
    if (!p) {
        reportBadValue((std::string("--") + longName).c_str(), projectionNames(" or "), text);
        return false;
    }
    *number = p->number;
    return true;
}

constexpr int32_t kEquirectangular = 4;  // projection number

// Where an equirectangular result lies in the full sphere. A vertical fisheye
// or mirror source unrolls from its centre, put at the zenith, over a full turn
// of d pi^2 pixels; every other source keeps its radius d and its centre on
// the horizon.
PanoramaArea remappedArea(const RemapPrefs& options, const RemapPlan& plan,
                          const ImageRecord& result) {
    const double d = plan.block.distance;
    if (options.from == 5 || options.from == 7)
        return equirectangularAreaOfRadius(result.width, result.height, d * std::numbers::pi / 2.0,
                                           0.0);
    const double halfHeight = result.height / 2.0 / d * 180.0 / std::numbers::pi;
    return equirectangularAreaOfRadius(result.width, result.height, d, 90.0 - halfHeight);
}

}  // namespace

const char* remapDetails() {
    static const std::string text = [] {
        std::string t = "Projections (--from, --to; aliases in brackets):\n";
        for (const RemapProjection& p : kRemapProjections) {
            std::string names = p.name;
            if (p.alias) names += std::string(" (") + p.alias + ")";
            t += "  " + names + std::string(22 > names.size() ? 22 - names.size() : 1, ' ') +
                 p.label + "\n";
        }
        t += "The result's size follows from the source's size and field of view.";
        return t;
    }();
    return text.c_str();
}

int runRemap(const Invocation& call) {
    RemapPrefs options;
    setRemapDefaults(&options);
    ResamplingOptions resampling;
    const Arguments& args = call.args;
    if (!parseResamplingOptions(args, &resampling)) return kExitBadInput;
    if (!getProjection(args, "from", &options.from) || !getProjection(args, "to", &options.to))
        return kExitBadInput;
    if (!requireOption(args, "hfov") ||
        !args.getDouble("hfov", NumberRange::any(), &options.hfov) ||
        !args.getDouble("vfov", NumberRange::any(), &options.vfov))
        return kExitBadInput;

    RemapPlan plan;
    const ResultSize planned = [&](const ImageRecord& source, int64_t* width, int64_t* height) {
        planRemap(&options, source.width, source.height, &plan);
        *width = plan.message[0] ? 0 : plan.width;
        *height = plan.message[0] ? 0 : plan.height;
    };
    const ResultTags panorama = [&](const ImageRecord& result, FileMetadata* meta) {
        if (options.to == kEquirectangular)
            tagEquirectangular(meta, remappedArea(options, plan, result));
    };
    return runTool(
        call, resampling, planned,
        [&](TransformRequest* request) {
            request->tool = 2;
            remap(request, &options);
        },
        panorama);
}

}  // namespace kv::cli
