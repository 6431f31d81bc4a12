#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "kvfilters/commands.h"
#include "kvfilters/core/remap_prefs.h"
#include "kvfilters/core/services.h"
#include "kvfilters/filters/remap.h"
#include "kvfilters/geometry/projection_table.h"
#include "kvfilters/image_io.h"
#include "kvfilters/metadata.h"
#include "kvfilters/tool_run.h"

namespace kv::cli {
namespace {

constexpr int32_t kNormal = 0;

// "normal, cylindrical (qtvr), ..." from the tool's table.
std::string remapNames(const char* lastJoin) {
    std::string names;
    for (int i = 0; i < kRemapProjectionCount; ++i) {
        const RemapProjection& p = kRemapProjections[i];
        if (i > 0) names += i + 1 == kRemapProjectionCount ? lastJoin : ", ";
        names += p.name;
        if (p.alias) names += std::string(" (") + p.alias + ")";
    }
    return names;
}

// "cylindrical, equirect or fisheye-h": what a source converts to.
std::string pairNames(int32_t from) {
    std::vector<const char*> names;
    for (const RemapProjection& to : kRemapProjections)
        if (remapConverts(from, to.number)) names.push_back(to.name);
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
        text += names[i];
    }
    return text;
}

// One line per source: "  normal        to cylindrical, equirect or fisheye-h".
std::string conversionLines() {
    std::string lines;
    for (const RemapProjection& from : kRemapProjections) {
        char line[128];
        std::snprintf(line, sizeof line, "  %-12s to %s\n", from.name,
                      pairNames(from.number).c_str());
        lines += line;
    }
    return lines;
}

bool getProjection(const Arguments& args, const char* longName, int32_t* number) {
    if (!requireOption(args, longName)) return false;
    const char* text = args.value(longName);
    if (!text) return true;  // --gui: the dialog asks
    const RemapProjection* p = findRemapProjection(std::string_view(text));
    // The names every command takes: "rectilinear" is normal.
    if (const ProjectionInfo* info = p ? nullptr : projectionByName(text))
        p = findRemapProjection(info->number);
    if (!p) {
        std::vector<std::string> names;
        for (const std::string& name : projectionNames())
            if (findRemapProjection(projectionByName(name)->number)) names.push_back(name);
        for (const RemapProjection& r : kRemapProjections) names.emplace_back(r.name);
        reportBadValue((std::string("--") + longName).c_str(), remapNames(" or "), text,
                       didYouMean(text, names));
        return false;
    }
    *number = p->number;
    return true;
}

// A pair the tool never converts is refused with the tool's reason and the
// pairs it does convert.
bool checkPair(const RemapPrefs& options) {
    std::string reason;
    if (remapConverts(options.from, options.to, &reason)) return true;
    // One message per line: the list is longer than one message may be.
    errorBox("remap cannot convert %s to %s (%s); it converts",
             findRemapProjection(options.from)->name, findRemapProjection(options.to)->name,
             reason.c_str());
    for (const RemapProjection& from : kRemapProjections)
        errorBox("  %-12s to %s", from.name, pairNames(from.number).c_str());
    return false;
}

// A plane on either side (normal) cannot span 180 degrees; every other
// source spans at most a full turn.
NumberRange hfovRange(const RemapPrefs& options) {
    if (options.from == kNormal || options.to == kNormal) return {0.0, 180.0, true, true};
    return {0.0, 360.0, true, false};
}

bool getFieldsOfView(const Arguments& args, RemapPrefs* options) {
    if (!requireOption(args, "hfov")) return false;
    const NumberRange range = hfovRange(*options);
    const char* text = args.value("hfov");
    if (!text) return args.getDouble("vfov", {0.0, 180.0, true, true}, &options->vfov);  // --gui
    const bool normal = options->from == kNormal || options->to == kNormal;
    if (!parseDouble("--hfov", text, NumberRange::any(), &options->hfov) ||
        !range.contains(options->hfov)) {
        reportBadValue("--hfov", range.describe() + (normal ? " where a side is normal" : ""),
                       text);
        return false;
    }
    return args.getDouble("vfov", {0.0, 180.0, true, true}, &options->vfov);
}

// Why a planned result has no pixels: a normal source's sphere radius is its
// focal length, which goes to 0 as its field of view nears 180 degrees.
void reportEmpty(const RemapPrefs& options, const ImageRecord& source, const RemapPlan& plan) {
    if (options.from == kNormal) {
        const double f = source.width / (2.0 * std::tan(options.hfov * std::numbers::pi / 360.0));
        errorBox(
            "cannot make the result: it would be empty (%lld x %lld pixels): a normal image "
            "%d pixels wide of %g degrees has a focal length of %.3g pixels",
            static_cast<long long>(plan.width), static_cast<long long>(plan.height), source.width,
            options.hfov, f);
    } else {
        errorBox("cannot make the result: it would be empty (%lld x %lld pixels)",
                 static_cast<long long>(plan.width), static_cast<long long>(plan.height));
    }
}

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
        std::string t = "Projections (--from, --to; other names in brackets):\n";
        for (const RemapProjection& p : kRemapProjections) {
            std::vector<std::string> shown = {p.name};
            if (p.alias) shown.emplace_back(p.alias);
            const std::string others = projectionNamesOf(p.number, shown);
            std::string names = p.name;
            if (p.alias || !others.empty())
                names += std::string(" (") + (p.alias ? p.alias : "") +
                         (p.alias && !others.empty() ? ", " : "") + others + ")";
            t += "  " + names + std::string(50 > names.size() ? 50 - names.size() : 1, ' ') +
                 p.label + "\n";
        }
        t += "Conversions (--from to --to):\n" + conversionLines();
        t += "--hfov is below 180 degrees where either side is normal, else at most 360;\n"
             "--vfov, below 180, sizes the cylindrical result of a fisheye-v or mirror\n"
             "source. The result's size follows from the source's size and field of view.";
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
    if (!getProjection(args, "from", &options.from) || !getProjection(args, "to", &options.to) ||
        !checkPair(options) || !getFieldsOfView(args, &options))
        return kExitBadInput;

    // What the tool refuses for this source (a field of view its height
    // cannot take, the fisheye limit) is bad input too, as is a result of no
    // pixels.
    RemapPlan plan;
    const ResultSize planned = [&](const ImageRecord& source, int64_t* width, int64_t* height) {
        planRemap(&options, source.width, source.height, &plan);
        if (plan.message[0]) {
            errorBox("%s", plan.message);
            return false;
        }
        if (plan.width == 0 || plan.height == 0) {
            reportEmpty(options, source, plan);
            return false;
        }
        // -1: a side beyond what a size can hold.
        if (plan.width < 0 || plan.height < 0) {
            errorBox("cannot make the result: a side would exceed %d pixels", kMaxImageDimension);
            return false;
        }
        *width = plan.width;
        *height = plan.height;
        return true;
    };
    const ResultTags panorama = [&](const ImageRecord& result, FileMetadata* meta) {
        if (options.to == kEquirectangularProjection)
            tagEquirectangular(meta, remappedArea(options, plan, result));
    };
    return runTool(
        call, resampling, planned,
        [&](TransformRequest* request) {
            request->tool = 2;
            remap(request, &options);
        },
        optionsDialog(args, 2, &options, &resampling), panorama);
}

}  // namespace kv::cli
