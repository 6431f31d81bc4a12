/*
 * Tilts a normal picture or turns a fisheye: the options are checked into one PerspectivePrefs,
 * and runTool then does the work through callbacks that supply the result size and the transform
 * request. The callbacks and the dialog, when there is one, share that struct, which is how the
 * dialog's edits can reach the request. The format has to be settled before the field of view,
 * because it decides which angles are allowed.
 */
#include <string>
#include <vector>

#include "kvfilters/commands.h"
#include "kvfilters/core/turn_view_prefs.h"
#include "kvfilters/engine/interpolators.h"
#include "kvfilters/filters/turn_view.h"
#include "kvfilters/geometry/projection_table.h"
#include "kvfilters/image_io.h"
#include "kvfilters/tool_run.h"

namespace kv::cli {
namespace {

// Joins the format table for the help and the error messages, with commas between names and "or"
// before the last, so three names read "a, b or c". Other projection names for the same number
// follow in brackets.
std::string formatNames() {
    std::string names;
    for (int i = 0; i < kPerspectiveFormatCount; ++i) {
        if (i > 0) names += i + 1 == kPerspectiveFormatCount ? " or " : ", ";
        names += kPerspectiveFormats[i].name;
        const std::string others =
            projectionNamesOf(kPerspectiveFormats[i].number, {kPerspectiveFormats[i].name});
        if (!others.empty()) names += " (also " + others + ")";
    }
    return names;
}

}  // namespace

const char* perspectiveDetails() {
    static const std::string text =
        "Formats (--format): " + formatNames() +
        ".\n"
        "A normal picture is tilted about its centre, which stays in place; a fisheye\n"
        "is turned so that the result's centre shows the chosen direction or point.\n"
        "--turn X,Y turns the view X degrees to the right and Y degrees up (negative:\n"
        "left and down); a positive --rotate turns it clockwise about its axis, so that\n"
        "the scene appears turned counter-clockwise. With --by-point, X,Y is a point of\n"
        "the source: a fisheye turns to look at it, a normal picture is tilted by the\n"
        "point's angles off the centre the other way, away from it. --hfov is below 180\n"
        "for a normal source and at most 360 for a fisheye.";
    return text.c_str();
}

int runPerspective(const Invocation& call) {
    PerspectivePrefs options;
    setPerspectiveDefaults(&options);
    ResamplingOptions resampling;
    const Arguments& args = call.args;
    if (!parseResamplingOptions(args, &resampling)) return kExitBadInput;
    // The tool resamples with the plain engine only.
    if (resampling.interpolator >= kPlainInterpolatorCount) {
        reportBadValue("--interpolator",
                       "a plain interpolator (0 to " + std::to_string(kPlainInterpolatorCount - 1) +
                           ") for perspective",
                       args.value("interpolator"));
        return kExitBadInput;
    }
    if (const char* text = args.value("format")) {
        // A format's own name wins; projection names are tried only when that fails, and are then
        // matched to a format by number. If the first lookup succeeds, info is null and the loop
        // below changes nothing. A known projection without a format here is still refused.
        const PerspectiveFormat* format = findPerspectiveFormat(text);
        // The names every command takes: "rectilinear" is normal.
        const ProjectionInfo* info = format ? nullptr : projectionByName(text);
        for (const PerspectiveFormat& f : kPerspectiveFormats)
            if (info && f.number == info->number) format = &f;
        if (!format) {
            std::vector<std::string> names;
            for (const PerspectiveFormat& f : kPerspectiveFormats) {
                names.emplace_back(f.name);
                for (const std::string& name : projectionNames())
                    if (projectionByName(name)->number == f.number) names.push_back(name);
            }
            reportBadValue("--format", formatNames(), text, didYouMean(text, names));
            return kExitBadInput;
        }
        options.format = format->number;
    }
    std::vector<double> turn = {0.0, 0.0};
    // A normal picture is a plane, which cannot span 180 degrees.
    const bool normal = options.format == kPerspectiveFormats[0].number;
    // The two flags leave out the lower and the upper bound: a normal source takes 0 < hfov < 180
    // and a fisheye 0 < hfov <= 360, so 180 is refused for the first and 360 accepted for the
    // second.
    const NumberRange fov =
        normal ? NumberRange{0.0, 180.0, true, true} : NumberRange{0.0, 360.0, true, false};
    if (!requireOption(args, "hfov")) return kExitBadInput;
    // Without --hfov (--gui) the dialog asks.
    if (args.value("hfov") &&
        (!parseDouble("--hfov", args.value("hfov"), NumberRange::any(), &options.hfov) ||
         !fov.contains(options.hfov))) {
        reportBadValue("--hfov",
                       fov.describe() + (normal ? " for a normal source" : " for a fisheye"),
                       args.value("hfov"));
        return kExitBadInput;
    }
    if (!args.getList("turn", 2, 2, &turn) ||
        !args.getDouble("rotate", NumberRange::any(), &options.rotate))
        return kExitBadInput;
    options.turnX = turn[0];
    options.turnY = turn[1];
    options.turnByPoint = args.given("by-point") ? 1 : 0;
    bool sized = args.given("size");
    if (!args.getSize("size", &options.width, &options.height)) return kExitBadInput;

    // Without a given size the result takes the source's, which is known only once there is an
    // image. It is stored in options too, because the request is made from them.
    const ResultSize size = [&](const ImageRecord& source, int64_t* width, int64_t* height) {
        if (!sized) {
            options.width = source.width;
            options.height = source.height;
        }
        *width = options.width;
        *height = options.height;
        return true;
    };
    OptionsDialog dialog = optionsDialog(args, 0, &options, &resampling);
    // An empty dialog stays empty; otherwise it is moved into the wrapper's edit before the
    // wrapper takes its place.
    if (dialog)
        dialog = [&, edit = std::move(dialog)](ImageRecord* source) {
            // The dialog starts from the source's size and decides it.
            if (!sized) {
                options.width = source->width;
                options.height = source->height;
            }
            // From here on the size callback keeps the dimensions in options, so a size chosen in
            // the dialog is not replaced by the source's.
            sized = true;
            return edit(source);
        };
    // The callbacks refer to local variables, so they must not be kept beyond this call.
    return runTool(
        call, resampling, size,
        [&](TransformRequest* request) {
            request->tool = 0;
            perspective(request, &options);
        },
        dialog);
}

}  // namespace kv::cli
