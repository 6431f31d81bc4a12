// kvfilters extract and insert: the insert and extract tool on image files,
// with the view and panorama described by options and buffers by name, or
// taken from the next image line of a script (--script).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kvfilters/alpha_channel.h"
#include "kvfilters/assembly/adjust.h"
#include "kvfilters/assembly/buffer_merge.h"
#include "kvfilters/assembly/insert_extract_geometry.h"
#include "kvfilters/assembly/psd.h"
#include "kvfilters/commands.h"
#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/services.h"
#include "kvfilters/geometry/projection_table.h"
#include "kvfilters/image_io.h"
#include "kvfilters/insert_extract.h"
#include "kvfilters/lens_options.h"
#include "kvfilters/metadata.h"
#include "kvfilters/platform/temp_file.h"
#include "kvfilters/script/adjust_script.h"
#include "kvfilters/tool_run.h"

namespace kv::cli {
namespace {

// The largest --feather that parseStitch accepts; the smallest is 0.
constexpr int32_t kMaxFeather = 1000;
// The projections a view (an image) or a panorama may have: the image list,
// and the panorama list with the plane projections, which the dialogs leave
// out but whose plane angle --pano-param sets.
bool allowedProjection(const ProjectionInfo& info, bool panorama) {
    // The two uses have different sources: a panorama goes by the projection's own asPanorama
    // value, a view by membership in the image list, which ends at the entry whose name is null.
    if (panorama) return info.asPanorama == PanoramaUse::Yes;
    for (const ProjectionListEntry* e = kImageProjectionList; e->name; ++e)
        if (e->number == info.number) return true;
    return false;
}

// Keeps the order of the projection table. Entries without a short name are left out because
// projectionListing prints that name.
std::vector<const ProjectionInfo*> allowedProjections(bool panorama) {
    std::vector<const ProjectionInfo*> list;
    for (const ProjectionInfo& info : projectionTable())
        if (info.shortName && allowedProjection(info, panorama)) list.push_back(&info);
    return list;
}

// Leaves *number alone when the option is absent, so the caller's default stands. The text is
// tried as a short name first and then as a projection number; both ways end at allowedProjection,
// so a number cannot select a projection that the name would be refused for.
bool getProjection(const Arguments& args, const char* longName, bool panorama, int32_t* number) {
    const char* text = args.value(longName);
    if (!text) return true;
    const ProjectionInfo* info = projectionByShortName(text);
    if (!info) {
        int32_t n = -1;
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        // The whole text has to be a number: "", "4x", "-1" and a value of kProjectionCount or
        // more leave n at -1 and end in the error below. The range is tested on the long, before
        // it is narrowed to int32_t.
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
    // The length test keeps one byte for the terminating zero, so 255 characters pass and 256 are
    // refused. The strcpy below depends on it.
    if (!isPlainFileName(text) || std::strlen(text) >= sizeof field) {
        reportBadValue((std::string("--") + longName).c_str(),
                       "a plain file name of at most 255 characters", text);
        return false;
    }
    std::strcpy(field, text);
    return true;
}

// A field of view against the range its projection can show: "--hfov:
// expected a number above 0 and below 180 for --format rectilinear, got '200'".
bool getFov(const Arguments& args, const char* longName, const FovRange& range,
            const std::string& what, double* out) {
    const char* text = args.value(longName);
    if (!text) return true;
    const std::string option = std::string("--") + longName;
    double value = 0.0;
    // Any number is let through here, so that the range test below can name the projection in its
    // message.
    if (!parseDouble(option.c_str(), text, NumberRange::any(), &value)) return false;
    if (!range.contains(value)) {
        // The last two values mark an end of the range as excluded: the lower end is, the upper
        // one unless upToIncluded is set. That is how a range from 0 to 180 reads "above 0 and
        // below 180".
        const NumberRange allowed{range.above, range.upTo, true, !range.upToIncluded};
        reportBadValue(option.c_str(), allowed.describe() + " for " + what, text);
        return false;
    }
    *out = value;
    return true;
}

// The view's orientation and field of view (both commands).
bool parseView(const Arguments& args, ImageRecord* image) {
    // The projection is settled first because the range for --hfov depends on it. The field of
    // view has no default here: without the option the command stops.
    if (!getProjection(args, "format", false, &image->format) || !requireOption(args, "hfov"))
        return false;
    const std::string what = std::string("--format ") + projectionInfo(image->format)->shortName;
    return getFov(args, "hfov", imageFovRange(image->format), what, &image->hfov) &&
           args.getDouble("yaw", NumberRange::any(), &image->yaw) &&
           args.getDouble("pitch", NumberRange::any(), &image->pitch) &&
           args.getDouble("roll", NumberRange::any(), &image->roll) &&
           parseLensOptions(args, &image->correction);
}

// --pano-param: the standard parallels of an Albers panorama (one or two, in
// degrees of latitude) or the plane angle of a two- or three-plane one, in
// the range its set-up keeps; no other projection takes parameters.
bool checkPanoramaParameters(const ImageRecord& pano, const char* text) {
    // pano.format is either the default that parsePanorama sets or a number that getProjection
    // accepted, so it has an entry in the table.
    const ProjectionInfo& info = *projectionInfo(pano.format);
    const std::string what = std::string("for --pano-format ") + info.shortName;
    double lowest = 0.0, highest = 0.0;
    int32_t most = 0;
    switch (info.radiusRule) {
        // Albers is the one rule here that takes two values; most also selects the wording of the
        // message at the end.
        case RadiusRule::Albers:
            lowest = -90.0, highest = 90.0, most = 2;
            break;
        case RadiusRule::TwoPlane:
            lowest = 1.0, highest = 179.0, most = 1;
            break;
        case RadiusRule::ThreePlane:
            lowest = 1.0, highest = 120.0, most = 1;
            break;
        default:
            reportBadValue("--pano-param", "no parameters " + what, text);
            return false;
    }
    // Count and range are judged together: for a two-plane panorama "45,60" fails on the count and
    // "200" on the range 1 to 179, and both get the same message.
    bool good = pano.formatParamCount <= most;
    for (int32_t i = 0; i < pano.formatParamCount; ++i)
        good = good && pano.formatParam[i] >= lowest && pano.formatParam[i] <= highest;
    if (good) return true;
    const NumberRange range = NumberRange::closed(lowest, highest);
    reportBadValue("--pano-param",
                   (most == 2 ? "one or two standard parallels, each " : "a plane angle, ") +
                       range.describe() + ", " + what,
                   text);
    return false;
}

// Starts from projection 4 at 360 degrees and lets the options override it. The order is fixed:
// the projection decides which parameters are allowed, and the projection and its parameters
// together decide the range for --pano-hfov.
bool parsePanorama(const Arguments& args, ImageRecord* pano) {
    pano->format = 4;
    pano->hfov = 360.0;
    std::vector<double> params;
    if (!getProjection(args, "pano-format", true, &pano->format) ||
        !args.getList("pano-param", 1, 2, &params))
        return false;
    // getList admits one or two values, so formatParam is filled up to its second element at most.
    // Without the option the count becomes 0, which stands for no parameters.
    pano->formatParamCount = int32_t(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) pano->formatParam[i] = params[i];
    if (!params.empty() && !checkPanoramaParameters(*pano, args.value("pano-param"))) return false;
    const FovRange range =
        panoramaFovRange(pano->format, pano->formatParamCount, pano->formatParam);
    const std::string what =
        std::string("--pano-format ") + projectionInfo(pano->format)->shortName;
    return getFov(args, "pano-hfov", range, what, &pano->hfov);
}

// --cut-frame cuts a circular fisheye only, and must fit inside it.
bool checkCutFrame(const ImageRecord& image) {
    // Format 2 is the circular fisheye. Without a cut frame every projection passes.
    if (!image.correction.cut_frame || image.format == 2) return true;
    errorBox("--cut-frame: only a circular fisheye (--format fisheye-circular) is cut");
    return false;
}

// A frame exactly as large as the image passes. The test needs the size of the source, so
// runInsert makes it in its planning step and not while it parses the options.
bool cutFrameFits(const CorrectPrefs& correction, const ImageRecord& source) {
    if (!correction.cut_frame ||
        (correction.frame_width <= source.width && correction.frame_height <= source.height))
        return true;
    errorBox("the cut frame %d x %d is larger than the image (%d x %d)", correction.frame_width,
             correction.frame_height, source.width, source.height);
    return false;
}

// The fields of view a range allows, in words: "below 180", "up to 360".
std::string rangeWords(const FovRange& range) {
    char text[64];
    // A lower limit of 0 goes unsaid. A range from 180 up to and including 360 would read "above
    // 180, up to 360".
    if (range.above > 0.0) {
        std::snprintf(text, sizeof text, "above %.3g, %s %.3g", range.above,
                      range.upToIncluded ? "up to" : "below", range.upTo);
    } else {
        std::snprintf(text, sizeof text, "%s %.3g", range.upToIncluded ? "up to" : "below",
                      range.upTo);
    }
    return text;
}

// "  NN short-name  Display name  range" lines of the allowed projections.
std::string projectionListing(bool panorama) {
    std::string text;
    for (const ProjectionInfo* info : allowedProjections(panorama)) {
        const bool planes =
            info->radiusRule == RadiusRule::TwoPlane || info->radiusRule == RadiusRule::ThreePlane;
        // No parameters are known when the help is printed, so a panorama's range is the one for a
        // parameter count of 0; for the plane projections the words added below say which angle
        // that means.
        const FovRange range =
            panorama ? panoramaFovRange(info->number, 0, nullptr) : imageFovRange(info->number);
        std::string words = rangeWords(range);
        if (planes) words += " (plane angle 45)";
        char line[128];
        // The columns are 20 and 33 characters wide and line holds 127 characters, so a longer
        // display name needs the widths and the buffer looked at together.
        std::snprintf(line, sizeof line, "  %2d %-20s %-33s%s\n", info->number, info->shortName,
                      info->name, words.c_str());
        text += line;
    }
    return text;
}

std::string projectionListings() {
    std::string text = "\nView projections (--format) and the --hfov they take, in degrees:\n" +
                       projectionListing(false) +
                       "Panorama projections (--pano-format) and their --pano-hfov:\n" +
                       projectionListing(true);
    // Takes off the newline that ends the last line of the listing, so the text ends without one.
    text.pop_back();
    return text;
}

// How a view is turned, and what a mirror view shows.
constexpr const char* kDirections =
    "--yaw turns the view to the right of the panorama's centre (left when\n"
    "negative), --pitch up (down when negative), and a positive --roll turns it\n"
    "clockwise about its axis, so that the scene in it appears turned\n"
    "counter-clockwise. A mirror view is the picture of a convex mirror ball: its\n"
    "centre shows the direction of --yaw and --pitch (back towards the camera), its\n"
    "rim the opposite direction, mirror-reversed as the ball shows them.\n";

// With --script the script's lines set the view, the panorama, the buffers
// and the resampling settings: an option that would set them is refused.
bool refuseWithScript(const Invocation& call) {
    // The names come from the command's own option table, from the lens options and from the three
    // resampling options named here. An option added to the command's table is therefore refused
    // together with --script until it is exempted below.
    std::vector<const char*> names;
    for (const OptionDef& def : call.command->options) names.push_back(def.longName);
    for (const OptionDef& def : lensOptionDefs()) names.push_back(def.longName);
    for (const char* name : {"interpolator", "gamma", "fast"}) names.push_back(name);
    for (const char* name : names) {
        // The option "script" has to be skipped, or --script would refuse itself.
        if (std::strcmp(name, "script") == 0 || !call.args.given(name)) continue;
        errorBox("--%s cannot be given with --script: the script sets it", name);
        return false;
    }
    return true;
}

// Options that take everything from the script file, and the options the
// tool will read from its next image line, read without marking the line so
// that a script the tool would refuse is refused before any work.
bool scriptRun(const Invocation& call, int32_t mode, AdjustPrefs* options, AdjustPrefs* next) {
    const char* script = call.args.value("script");
    // The path and its terminating zero must fit the fixed field that strcpy fills below.
    if (std::strlen(script) >= sizeof options->scriptFile) {
        reportBadValue("--script", "a path of at most 259 characters", script);
        return false;
    }
    // The two results have different jobs: options carries the mode and the script's path to the
    // tool, with the rest at its defaults, while next is a preview of the coming image line that
    // the callers use for checks and sizes before the run.
    setAdjustDefaults(options);
    options->mode = mode | kAdjustFromScript;
    std::strcpy(options->scriptFile, script);
    GeneralPrefs general{};
    return readAdjust(next, script, 0, &general) == 0;
}

int extractFromScript(const Invocation& call) {
    ResamplingOptions resampling;
    AdjustPrefs options, next;
    if (!refuseWithScript(call) || !parseResamplingOptions(call.args, &resampling) ||
        !scriptRun(call, kAdjustExtract, &options, &next))
        return kExitBadInput;
    // A width or height of 0 in the script counts as not given. The height then becomes four
    // fifths of the width, so a width of 1000 gives 800. Working the size out here lets one that
    // is too large be refused before runTool starts.
    const int32_t width = next.image.width != 0 ? next.image.width : kDefaultViewWidth;
    const int32_t height = next.image.height != 0 ? next.image.height : 4 * width / 5;
    if (!checkResultSize(width, height, 0, resampling)) return kExitBadInput;
    return runTool(call, resampling, nullptr, [&](TransformRequest* request) {
        // 17 is the number of extract, the same as in runExtract; insert runs as 16.
        request->tool = 17;
        adjust(request, &options);
    });
}

int insertFromScript(const Invocation& call) {
    ResamplingOptions resampling;
    AdjustPrefs options, next;
    if (!refuseWithScript(call) || !parseResamplingOptions(call.args, &resampling) ||
        !scriptRun(call, kAdjustInsert, &options, &next))
        return kExitBadInput;
    // The script is listed as an input next to the image: the run still reads it and marks a line
    // in it, so the result must not be written over it.
    if (checkAlphaWritable(call.args.positionals()[1].c_str()) != 0 ||
        checkNotAnInput(call.args.positionals()[1].c_str(),
                        {call.args.positionals()[0], options.scriptFile}) != 0)
        return kExitBadInput;
    // The size of a script's panorama can depend on the source image, so it is planned in a
    // callback that receives the source's record. The lambda refers to next and resampling on this
    // stack frame and must not outlive the call.
    const ResultSize planned = [&](const ImageRecord& source, int64_t* width, int64_t* height) {
        return planScriptInsert(next, source, resampling, width, height);
    };
    return runTool(call, resampling, planned, [&](TransformRequest* request) {
        request->tool = 16;
        // The alpha has to be there before adjust runs: it marks the whole source as image, as
        // opposed to the parts of the panorama that the image does not reach. The lambda returns
        // nothing, so a failure is passed on through success.
        if (addOpaqueAlpha(request->source) != 0) {
            request->success = 0;
            return;
        }
        adjust(request, &options);
    });
}

// How --script reads the script, for both commands' usage.
constexpr const char* kScriptDetails =
    "With --script FILE the view, the panorama, the buffers and the resampling\n"
    "settings come from the next image line of FILE (an \"o\" line, as \"kvfilters\n"
    "optimize\" writes them, else an \"i\" line), its \"p\" and \"m\" lines; the line\n"
    "is marked \"!\" so that the next run takes the next one, and after the last\n"
    "the marks go. An image line with the token \"o\" is morphed by the script's \"C\"\n"
    "lines for it. The options that the script sets cannot be given with it.\n";

}  // namespace

bool parseStitch(const Arguments& args, StitchOptions* stitch) {
    // Both buffer names go through getBufferName, so the fixed fields receive only plain names
    // that fit.
    if (!getBufferName(args, "load-buffer", stitch->loadBuffer) ||
        !getBufferName(args, "save-buffer", stitch->saveBuffer) ||
        !args.getInt("feather", 0, kMaxFeather, &stitch->feather))
        return false;
    // The pair is refused so that neither flag silently wins over the other. With neither given,
    // blendMode keeps the value it had on entry.
    if (args.given("blend") && args.given("paste")) {
        errorBox("--blend and --paste exclude each other");
        return false;
    }
    if (args.given("paste")) stitch->blendMode = kMergePaste;
    if (args.given("blend")) stitch->blendMode = kMergeBlend;
    if (const char* text = args.value("colour")) {
        // The position of a word is the value stored in colourCorrect, "none" being 0 and "both"
        // 3, so the order must not change; the loop's bound of 4 goes with the list.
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

// Returns false to stop the run. When it returns true without setting *width and *height, the size
// is left to the tool. The checks and sums below work on a copy, so the caller's preview stays as
// it was read.
bool planScriptInsert(const AdjustPrefs& next, const ImageRecord& source,
                      const ResamplingOptions& resampling, int64_t* width, int64_t* height) {
    // A circular fisheye that is cut first, or a buffer to merge with, decides
    // the size in the tool.
    AdjustPrefs checked = next;
    checked.mode = kAdjustInsert;
    if (checked.image.format == 2 && checked.image.correction.cut_frame) return true;
    // The size of the real image replaces the one from the script, because the panorama's width is
    // derived from it below.
    checked.image.width = source.width;
    checked.image.height = source.height;
    if (checkGeometry(&checked) != 0) return false;
    if (checked.stitch.loadBuffer[0] != '\0') return true;
    // The width is derived from the view only when the script gives none and the view has a field
    // of view to go by. A missing height is half the width, so 4000 gives 2000.
    if (checked.pano.width == 0 && checked.image.hfov != 0)
        checked.pano.width = panoramaWidthFromView(&checked);
    if (checked.pano.height == 0) checked.pano.height = checked.pano.width / 2;
    *width = checked.pano.width;
    *height = checked.pano.height;
    // A size below 1 is put to checkResultSize for its verdict and not passed on as a plain
    // success.
    if (*width < 1 || *height < 1) return checkResultSize(*width, *height, 0, resampling);
    return true;
}

const char* extractDetails() {
    // Static, because the caller receives a bare pointer into the string. The text with its
    // listings is built once, on the first call.
    static const std::string text =
        std::string(
            "Renders a view of a panorama: PANO spans --pano-hfov degrees across its width\n"
            "in the projection --pano-format.\n") +
        kDirections +
        "The lens options describe the view's lens as the correct command takes them.\n" +
        kScriptDetails + projectionListings();
    return text.c_str();
}

const char* insertDetails() {
    // Static for the same reason as in extractDetails: the returned pointer has to outlive this
    // call.
    static const std::string text =
        std::string(
            "Renders IMAGE, a view with the given projection, field of view and direction,\n"
            "into a panorama; the panorama is transparent where the image does not reach.\n") +
        kDirections +
        "Without --pano-size the panorama is sized so that IMAGE keeps its resolution.\n"
        "With --load-buffer the panorama built so far (a buffer kept by an earlier\n"
        "--save-buffer) is merged in: blended with a feathered seam (--blend, default)\n"
        "or under the new image (--paste), colours matched as --colour says. Buffers\n"
        "are files named after NAME in a folder of the user's own: kvfilters-<uid> in\n"
        "$TMPDIR when that is set, else kvfilters in $XDG_RUNTIME_DIR, else\n"
        "/tmp/kvfilters-<uid>. A buffer that cannot be loaded, merged or saved fails\n"
        "the command (exit code 1, no OUT). The lens options describe IMAGE's lens as\n"
        "the correct command takes them.\n" +
        kScriptDetails + projectionListings();
    return text.c_str();
}

int runExtract(const Invocation& call) {
    if (call.args.given("script")) return extractFromScript(call);
    const Arguments& args = call.args;
    AdjustPrefs options;
    // The defaults go in before the parsing, since getProjection, getFov and getBufferName leave a
    // field alone when its option is absent. Called later, this would wipe out what the options
    // set.
    setAdjustDefaults(&options);
    options.mode = kAdjustExtract;
    ResamplingOptions resampling;
    if (!parseResamplingOptions(args, &resampling) || !parseView(args, &options.image) ||
        !parsePanorama(args, &options.pano) ||
        !args.getSize("size", &options.image.width, &options.image.height) ||
        !getBufferName(args, "save-buffer", options.stitch.saveBuffer))
        return kExitBadInput;
    // The size the tool gives a view without --size.
    const int32_t width = args.given("size") ? options.image.width : kDefaultViewWidth;
    // Width and height serve the check alone and are not written back to options. A change to the
    // tool's default view size has to be repeated here and in extractFromScript.
    const int32_t height = args.given("size") ? options.image.height : 4 * width / 5;
    if (!checkResultSize(width, height, 0, resampling)) return kExitBadInput;

    // Refers to options and reads it when called, not when built, so the tags follow changes made
    // through the pointer that optionsDialog receives.
    const ResultTags pose = [&](const ImageRecord&, FileMetadata* meta) {
        const ImageRecord& view = options.image;
        tagView(meta, ViewPose{view.yaw, view.pitch, view.roll, view.hfov, view.format == 0});
    };
    return runTool(
        call, resampling, nullptr,
        [&](TransformRequest* request) {
            // The number has to agree with the one given to optionsDialog below.
            request->tool = 17;
            adjust(request, &options);
            // A buffer that was to be saved but was not kept fails the run, even when the view
            // itself was rendered.
            if (request->success && !buffersKept(options.stitch)) request->success = 0;
        },
        optionsDialog(args, 17, &options, &resampling), pose);
}

int runInsert(const Invocation& call) {
    if (call.args.given("script")) return insertFromScript(call);
    const Arguments& args = call.args;
    AdjustPrefs options;
    setAdjustDefaults(&options);
    options.mode = kAdjustInsert;
    ResamplingOptions resampling;
    // checkCutFrame comes last because it compares the frame read by parseCutFrame with the
    // projection read by parseView.
    if (!parseResamplingOptions(args, &resampling) || !parseView(args, &options.image) ||
        !parsePanorama(args, &options.pano) ||
        !args.getSize("pano-size", &options.pano.width, &options.pano.height) ||
        !parseStitch(args, &options.stitch) || !parseCutFrame(args, &options.image.correction) ||
        !checkCutFrame(options.image))
        return kExitBadInput;
    // A size given by the user can be checked at once; a missing one is worked out in the planning
    // step from the image or the buffer.
    const bool sized = args.given("pano-size");
    if (sized && !checkResultSize(options.pano.width, options.pano.height, 0, resampling))
        return kExitBadInput;
    // The result carries alpha, which the output's format must take; the
    // image it renders is not replaced by the panorama.
    if (checkAlphaWritable(call.args.positionals()[1].c_str()) != 0 ||
        checkNotAnInput(call.args.positionals()[1].c_str(), {call.args.positionals()[0]}) != 0)
        return kExitBadInput;

    // The area is computed from the result's own size, which may have come from a buffer or from
    // the image and is not known while the options are parsed. Other projections get no such tag.
    const ResultTags panorama = [&](const ImageRecord& result, FileMetadata* meta) {
        if (options.pano.format == kEquirectangularProjection)
            tagEquirectangular(meta,
                               equirectangularArea(result.width, result.height, options.pano.hfov));
    };
    // What the image's size decides: the frame to cut, the fisheye limit and,
    // unless given or taken from a buffer, the panorama's size (the image
    // keeps its resolution).
    const ResultSize planned = [&](const ImageRecord& source, int64_t* width, int64_t* height) {
        // Must precede the lines that take the frame's size for the image's size.
        if (!cutFrameFits(options.image.correction, source)) return false;
        AdjustPrefs checked = options;
        // With a cut frame the geometry is worked out for the frame: a 3000 x 3000 cut from a 6000
        // x 4000 image counts as an image of 3000 x 3000 pixels.
        checked.image.width = options.image.correction.cut_frame
                                  ? options.image.correction.frame_width
                                  : source.width;
        checked.image.height = options.image.correction.cut_frame
                                   ? options.image.correction.frame_height
                                   : source.height;
        if (checkGeometry(&checked) != 0) return false;
        if (!sized && options.stitch.loadBuffer[0] != '\0') {
            // The panorama takes the buffer's size: that is the result's.
            ImageRecord header;
            setImageDefaults(&header);
            // The header is read only to learn the size, so messages are swallowed during the
            // call. If it fails, *width and *height stay unset and the run goes on, leaving it to
            // the tool to deal with the buffer. The previous handler has to be put back straight
            // away, or later errors would be swallowed as well.
            MessageHandler previous = setMessageHandler([](const char*) {});
            const int32_t read = readBufferFile(&header, options.stitch.loadBuffer, 0);
            setMessageHandler(std::move(previous));
            if (read == 0) {
                *width = header.width;
                *height = header.height;
            }
        }
        // Neither a size nor a buffer was given, so the image decides. The height is half the
        // width, as in planScriptInsert: a width of 9001 gives 4500.
        if (!sized && options.stitch.loadBuffer[0] == '\0') {
            *width = panoramaWidthFromView(&checked);
            *height = *width / 2;
            if (*width < 1 || *height < 1) return checkResultSize(*width, *height, 0, resampling);
        }
        return true;
    };
    return runTool(
        call, resampling, planned,
        [&](TransformRequest* request) {
            request->tool = 16;
            // Comes before adjust for the same reason as in insertFromScript.
            if (addOpaqueAlpha(request->source) != 0) {
                request->success = 0;
                return;
            }
            adjust(request, &options);
            if (request->success && !buffersKept(options.stitch)) request->success = 0;
        },
        optionsDialog(args, 16, &options, &resampling), panorama);
}

}  // namespace kv::cli
