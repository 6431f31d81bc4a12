// kvfilters extract and insert: the insert and extract tool on image files,
// with the view and panorama described by options and buffers by name, or
// taken from the next image line of a script (--script).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commands/alpha_channel.h"
#include "kvfilters/assembly/adjust.h"
#include "kvfilters/assembly/buffer_merge.h"
#include "kvfilters/assembly/insert_extract_geometry.h"
#include "kvfilters/io/psd.h"
#include "cli/commands.h"
#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/services.h"
#include "kvfilters/geometry/projection_table.h"
#include "kvfilters/io/image_io.h"
#include "commands/insert_extract.h"
#include "commands/lens_commands.h"
#include "cli/lens_options.h"
#include "kvfilters/io/metadata.h"
#include "kvfilters/platform/temp_file.h"
#include "kvfilters/platform/text_file.h"
#include "kvfilters/script/adjust_script.h"
#include "commands/tool_run.h"

namespace kv::cli {
namespace {

// Turns the arguments of the extract and insert commands into an AdjustPrefs, refuses what cannot
// work as early as it is known, and hands the run to runTool. runExtract and runInsert are the
// entry points and branch at once to their script counterparts when --script is given. Each builds
// callbacks for runTool: one checks or plans the size once the source is known, one calls adjust,
// and others tag the result or pad and cut cropped panoramas. The callbacks refer to the caller's
// local options, so these must live until runTool returns, and changes made to them meanwhile are
// seen.
constexpr int32_t kMaxFeather = 1000;
// The projections a view (an image) or a panorama may have: the image list,
// and the panorama list with the plane projections, which the dialogs leave
// out but whose plane angle --pano-param sets.
bool allowedProjection(const ProjectionInfo& info, bool panorama) {
    // A panorama is judged by the flag in its table entry, a view by a walk over the image list,
    // which ends at the entry with a null name.
    if (panorama) return info.asPanorama == PanoramaUse::Yes;
    for (const ProjectionListEntry* e = kImageProjectionList; e->name; ++e)
        if (e->number == info.number) return true;
    return false;
}

// Entries without a short name are skipped, since projectionListing prints that name as the word
// to type. The list holds pointers to the entries, not copies.
std::vector<const ProjectionInfo*> allowedProjections(bool panorama) {
    std::vector<const ProjectionInfo*> list;
    for (const ProjectionInfo& info : projectionTable())
        if (info.shortName && allowedProjection(info, panorama)) list.push_back(&info);
    return list;
}

// An absent option leaves *number as it is, so the caller sets the default first. The text is
// tried as a name and then as a projection number.
bool getProjection(const Arguments& args, const char* longName, bool panorama, int32_t* number) {
    const char* text = args.value(longName);
    if (!text) return true;
    const ProjectionInfo* info = projectionByName(text);
    if (!info) {
        // n stays -1 unless the whole text is a number in range: "4x" stops strtol at the x, so
        // *end is not the terminator and the text is refused, as is an empty one.
        int32_t n = -1;
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (*text && end && *end == '\0' && value >= 0 && value < kProjectionCount)
            n = int32_t(value);
        info = n >= 0 ? projectionInfo(n) : nullptr;
    }
    // An unknown name and a known projection that this side does not take end in the same message.
    // The suggestions are filtered by the same rule, so that a name offered here is not refused on
    // the next try.
    if (!info || !allowedProjection(*info, panorama)) {
        std::vector<std::string> names;
        for (const std::string& name : projectionNames()) {
            const ProjectionInfo* named = projectionByName(name);
            if (named && allowedProjection(*named, panorama)) names.push_back(name);
        }
        reportBadValue(
            (std::string("--") + longName).c_str(),
            panorama ? "a panorama projection (see --help)" : "a view projection (see --help)",
            text, didYouMean(text, names));
        return false;
    }
    *number = info->number;
    return true;
}

// A buffer is named, not placed: a plain file name inside the temporary folder.
bool getBufferName(const Arguments& args, const char* longName, char (&field)[256]) {
    const char* text = args.value(longName);
    if (!text) return true;
    // The length test must stay ahead of the strcpy below: 255 characters and the terminator just
    // fill the 256 bytes of field.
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
    // The text is parsed without limits first, so that parseDouble reports what is no number and
    // the test below reports what is outside the projection's range, naming that projection. *out
    // is written only after both have passed.
    if (!parseDouble(option.c_str(), text, NumberRange::any(), &value)) return false;
    if (!range.contains(value)) {
        // The lower bound is always exclusive. The upper one is exclusive unless the range says
        // that it is included, hence the negation.
        const NumberRange allowed{range.above, range.upTo, true, !range.upToIncluded};
        reportBadValue(option.c_str(), allowed.describe() + " for " + what, text);
        return false;
    }
    *out = value;
    return true;
}

// The view's orientation and field of view (both commands); hfovKnown: the
// field of view was taken from the image's EXIF.
bool parseView(const Arguments& args, ImageRecord* image, bool hfovKnown = false) {
    // The projection is read before the field of view, because imageFovRange below depends on it.
    // When hfovKnown is set, image->hfov already holds a value, and a missing --hfov is no error.
    if (!getProjection(args, "format", false, &image->format) ||
        (!hfovKnown && !requireOption(args, "hfov")))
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
    const ProjectionInfo& info = *projectionInfo(pano.format);
    const std::string what = std::string("for --pano-format ") + info.shortName;
    const PanoramaParameters taken = panoramaParameters(pano.format);
    if (taken.most == 0) {
        reportBadValue("--pano-param", "no parameters " + what, text);
        return false;
    }
    // Both the number of values and each value must fit: two values for a projection that takes
    // one are refused even when both lie in the range.
    bool good = pano.formatParamCount <= taken.most;
    for (int32_t i = 0; i < pano.formatParamCount; ++i)
        good = good && pano.formatParam[i] >= taken.lowest && pano.formatParam[i] <= taken.highest;
    if (good) return true;
    const NumberRange range = NumberRange::closed(taken.lowest, taken.highest);
    reportBadValue("--pano-param",
                   (taken.most == 2 ? "one or two standard parallels, each " : "a plane angle, ") +
                       range.describe() + ", " + what,
                   text);
    return false;
}

// Sets the first-run defaults, then reads the projection, its parameters and last the field of
// view. The order matters, since the range that --pano-hfov is checked against depends on the
// projection and on its parameters.
bool parsePanorama(const Arguments& args, ImageRecord* pano) {
    pano->format = kFirstRunPanoramaFormat;
    pano->hfov = kFirstRunPanoramaHfov;
    std::vector<double> params;
    if (!getProjection(args, "pano-format", true, &pano->format) ||
        !args.getList("pano-param", 1, 2, &params))
        return false;
    // getList takes one or two values, so at most two elements of formatParam are written. Without
    // --pano-param the list is empty, the count becomes 0 and the parameter check is skipped.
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
    // Format 2 is the circular fisheye. The projection must be final when this is called, so
    // runInsert calls it after parseView.
    if (!image.correction.cut_frame || image.format == 2) return true;
    errorBox("--cut-frame: only a circular fisheye (--format fisheye-circular) is cut");
    return false;
}

// Needs the size of the loaded image, so it runs from the planning step of runInsert and not while
// the options are parsed.
bool cutFrameFits(const CorrectPrefs& correction, const ImageRecord& source) {
    if (!correction.cut_frame ||
        (correction.frame_width <= source.width && correction.frame_height <= source.height))
        return true;
    errorBox("the cut frame %d x %d is larger than the image (%d x %d)", correction.frame_width,
             correction.frame_height, source.width, source.height);
    return false;
}

// An insert or extract whose geometry puts nothing into its result is
// refused before it runs: "cannot make the result: nothing of the image
// lands in the panorama (see ...)". checked holds the sizes the run will have.
bool coversSomething(const AdjustPrefs& checked, const char* see) {
    // The caller must have set mode: it picks the wording of the message and the second argument
    // of geometryCovers, which is true only for an extract from a panorama of exactly 360 degrees.
    const bool insert = (checked.mode & kAdjustModeMask) == kAdjustInsert;
    if (geometryCovers(&checked, !insert && checked.pano.hfov == 360.0)) return true;
    errorBox("cannot make the result: %s (see %s)",
             insert ? "nothing of the image lands in the panorama"
                    : "the view shows nothing of the panorama",
             see);
    return false;
}

constexpr const char* kSeeOptions = "--hfov, --yaw, --pitch, --pano-format and --pano-hfov";
constexpr const char* kSeeScript = "the script's image and panorama lines";

// The fields of view a range allows, in words: "below 180", "up to 360".
std::string rangeWords(const FovRange& range) {
    char text[64];
    // A lower bound of 0 is left out of the words: a range above 0 and below 180 reads "below
    // 180", while one that starts higher names both ends.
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
        // The range of a two- or three-plane panorama depends on its plane angle. The listing asks
        // for it without parameters, so the line adds the angle that the printed range belongs to.
        const bool planes =
            info->radiusRule == RadiusRule::TwoPlane || info->radiusRule == RadiusRule::ThreePlane;
        const FovRange range =
            panorama ? panoramaFovRange(info->number, 0, nullptr) : imageFovRange(info->number);
        std::string words = rangeWords(range);
        if (planes) words += " (plane angle 45)";
        const std::string others = projectionNamesOf(info->number, {info->shortName});
        if (!others.empty()) words += "; also " + others;
        // The whole line with its newline must fit into 127 characters, as snprintf cuts off the
        // rest. Keep this in mind when a projection gets longer names or more aliases.
        char line[128];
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
    // Takes off the newline of the last listing line, so that the details text ends without one.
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
    // The refused names come from the command's own option table, the lens options and three
    // resampling options. An option added to either table is therefore refused together with
    // --script without a change here; --script itself is skipped in the loop.
    std::vector<const char*> names;
    for (const OptionDef& def : call.command->options) names.push_back(def.longName);
    for (const OptionDef& def : lensOptionDefs()) names.push_back(def.longName);
    for (const char* name : {"interpolator", "gamma", "fast"}) names.push_back(name);
    for (const char* name : names) {
        if (std::strcmp(name, "script") == 0 || !call.args.given(name)) continue;
        errorBox("--%s cannot be given with --script: the script sets it", name);
        return false;
    }
    return true;
}

// The insert tool on options, fisheyes of up to 360 degrees taken: the image
// gets an opaque alpha first, and with buffers the run fails when one was not
// kept (buffersKept).
ToolCall insertCall(AdjustPrefs* options, bool buffers) {
    // The lambda keeps the pointer and not a copy, so *options must outlive the run, and a value
    // changed before the tool starts is the one it uses.
    return [options, buffers](TransformRequest* request) {
        request->tool = 16;
        request->mode |= kModeWideFisheye;
        // Without the alpha the tool is not run at all: success is cleared and the request goes
        // back as failed.
        if (addOpaqueAlpha(request->source) != 0) {
            request->success = 0;
            return;
        }
        adjust(request, options);
        // The buffers are looked at only after a successful run, and one that was not kept turns
        // the success into a failure.
        if (buffers && request->success && !buffersKept(options->stitch)) request->success = 0;
    };
}

// An extract's view of width x height out of source, the panorama.
bool viewCovers(const AdjustPrefs& options, int32_t width, int32_t height,
                const ImageRecord& source, const char* see) {
    // Works on a copy, so that planning leaves the caller's options as they are. The panorama's
    // size is taken from the source, whatever the options say.
    AdjustPrefs checked = options;
    checked.mode = kAdjustExtract;
    checked.image.width = width;
    checked.image.height = height;
    checked.pano.width = source.width;
    checked.pano.height = source.height;
    return coversSomething(checked, see);
}

// Options that take everything from the script file, and the options the
// tool will read from its next image line, read without marking the line so
// that a script the tool would refuse is refused before any work.
bool scriptRun(const Invocation& call, int32_t mode, AdjustPrefs* options, AdjustPrefs* next) {
    // The option must have been given, since its text is measured at once; both callers are
    // reached only when --script is present. options is what the tool runs with and holds the
    // script's path, while next is a preview used for planning and for the result's tags.
    const char* script = call.args.value("script");
    // Keeps the strcpy below within scriptFile, its terminator included.
    if (std::strlen(script) >= sizeof options->scriptFile) {
        reportBadValue("--script", "a path of at most 259 characters", script);
        return false;
    }
    if (!checkScriptLines(script, nullptr, ScriptReader::Adjust)) return false;
    setAdjustDefaults(options);
    options->mode = mode | kAdjustFromScript;
    std::strcpy(options->scriptFile, script);
    // readAdjust wants a place for the general preferences too. They are not needed here and are
    // dropped on return.
    GeneralPrefs general{};
    return readAdjust(next, script, 0, &general) == 0;
}

int extractFromScript(const Invocation& call) {
    ResamplingOptions resampling;
    AdjustPrefs options, next;
    if (!refuseWithScript(call) || !parseResamplingOptions(call.args, &resampling) ||
        !scriptRun(call, kAdjustExtract, &options, &next))
        return kExitBadInput;
    // A size of 0 in the script means the default: the width becomes kDefaultViewWidth and the
    // height four fifths of the width in whole pixels, so a width of 501 gives 2004 / 5 = 400.
    // Both are checked before the panorama is loaded.
    const int32_t width = next.image.width != 0 ? next.image.width : kDefaultViewWidth;
    const int32_t height = next.image.height != 0 ? next.image.height : 4 * width / 5;
    if (!checkResultSize(width, height, 0, resampling) ||
        checkOutputSize(call.args.positionals()[1].c_str(), width, height) != 0)
        return kExitBadInput;
    // The size pointers are left alone, because the size was checked above. What is still open is
    // whether the view meets a panorama of the source's size.
    const ResultSize planned = [&](const ImageRecord& source, int64_t*, int64_t*) {
        return viewCovers(next, width, height, source, kSeeScript);
    };
    // The tool gets options and not next: it reads the script itself, which also lets it mark the
    // line as done.
    return runTool(call, resampling, planned, [&](TransformRequest* request) {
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
    // The panorama must overwrite neither the image nor the script it is described by, so both are
    // passed as inputs.
    if (checkAlphaWritable(call.args.positionals()[1].c_str()) != 0 ||
        checkNotAnInput(call.args.positionals()[1].c_str(),
                        {call.args.positionals()[0], options.scriptFile}) != 0)
        return kExitBadInput;
    const ResultSize planned = [&](const ImageRecord& source, int64_t* width, int64_t* height) {
        return planScriptInsert(next, source, resampling, width, height) &&
               insertCovers(next, source, *width, *height, kSeeScript);
    };
    // The result is no longer the picture a lens took, so the lens tags go. The area is worked out
    // from the size of the finished result, which may have been decided in the tool.
    const ResultTags panorama = [&](const ImageRecord& result, FileMetadata* meta) {
        dropLensTags(meta);
        if (next.pano.format == kEquirectangularProjection)
            tagEquirectangular(meta,
                               equirectangularArea(result.width, result.height, next.pano.hfov));
    };
    // The buffer check is off, because options holds just the defaults and the script's path: the
    // buffers named in the script are not in its stitch.
    return runTool(call, resampling, planned, insertCall(&options, false), {}, panorama);
}

// How --script reads the script, for both commands' usage.
constexpr const char* kScriptDetails =
    "With --script FILE the view, the panorama, the buffers and the resampling\n"
    "settings come from the next image line of FILE (an \"o\" line, as \"kvfilters\n"
    "optimize\" writes them, else an \"i\" line), its \"p\" and \"m\" lines; the line\n"
    "is marked \"!\" so that the next run takes the next one, and after the last\n"
    "the marks go. An image line with the token \"o\" is morphed by the script's \"C\"\n"
    "lines for it. The options that the script sets cannot be given with it. The\n"
    "script format: docs/script-format.md in the sources, installed as\n"
    "share/doc/KVFilters/script-format.md.\n";

}  // namespace

bool parseStitch(const Arguments& args, StitchOptions* stitch) {
    if (!getBufferName(args, "load-buffer", stitch->loadBuffer) ||
        !getBufferName(args, "save-buffer", stitch->saveBuffer) ||
        !args.getInt("feather", 0, kMaxFeather, &stitch->feather))
        return false;
    if (args.given("blend") && args.given("paste")) {
        errorBox("--blend and --paste exclude each other");
        return false;
    }
    // With neither option given, blendMode keeps what the caller put there, which is how the
    // default stays in force.
    if (args.given("paste")) stitch->blendMode = kMergePaste;
    if (args.given("blend")) stitch->blendMode = kMergeBlend;
    if (const char* text = args.value("colour")) {
        // The position in this list is the value stored in colourCorrect: none is 0, image 1,
        // buffer 2 and both 3. Reordering the names changes what the tool is told.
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

bool insertCovers(const AdjustPrefs& options, const ImageRecord& source, int64_t width,
                  int64_t height, const char* see) {
    // A circular fisheye cut first, or a panorama sized by its buffer, is
    // left to the tool, which checks it too.
    // So is a size that the result's own check refuses.
    if ((options.image.format == 2 && options.image.correction.cut_frame) || width < 1 ||
        height < 1 || width > kMaxImageDimension || height > kMaxImageDimension ||
        width * height > imageLimits().maxPixels)
        return true;
    // Past the test above both sides lie between 1 and kMaxImageDimension, so the casts to int32_t
    // below lose nothing. That test also bounds each side before it multiplies them.
    AdjustPrefs checked = options;
    checked.mode = kAdjustInsert;
    checked.image.width = source.width;
    checked.image.height = source.height;
    checked.pano.width = int32_t(width);
    checked.pano.height = int32_t(height);
    return coversSomething(checked, see ? see : kSeeScript);
}

bool parsePanoramaCrop(const Arguments& args, PanoramaArea* crop, bool* given) {
    *given = args.given("pano-crop");
    if (!*given) return true;
    std::vector<double> v;
    const char* text = args.value("pano-crop");
    if (!args.getList("pano-crop", 4, 4, &v)) return false;
    bool whole = true;
    // Comparing with floor refuses fractions and NaN, and the bounds keep the later casts to
    // int64_t exact.
    for (double x : v) whole = whole && x == std::floor(x) && x >= 0.0 && x <= kMaxImageDimension;
    // Left and top may be 0, but a full size of 0 would later be divided by. The panorama's own
    // width and height are not part of the option: they are stored as 0, and the caller fills them
    // in before checkPanoramaCrop.
    if (!whole || v[2] < 1.0 || v[3] < 1.0) {
        reportBadValue("--pano-crop",
                       "LEFT,TOP,FULLWIDTH,FULLHEIGHT in whole pixels, the full sizes from 1",
                       text);
        return false;
    }
    *crop = PanoramaArea{int64_t(v[2]), int64_t(v[3]), int64_t(v[0]), int64_t(v[1]), 0, 0};
    return true;
}

// Returns 0 when the area is the whole panorama and nothing needs to be done, 1 for a real crop
// and -1 after reporting one that does not fit.
int checkPanoramaCrop(const PanoramaArea& crop, const char* what) {
    if (crop.width == crop.fullWidth && crop.height == crop.fullHeight && crop.left == 0 &&
        crop.top == 0)
        return 0;
    // Top and height must fit together, but the width need only start inside the full one, because
    // a full turn wraps round: with a full width of 1000, an area of width 200 at left 900 is
    // accepted and covers columns 900 to 999 and 0 to 99.
    if (crop.width < 1 || crop.height < 1 || crop.width > crop.fullWidth ||
        crop.top + crop.height > crop.fullHeight || crop.left >= crop.fullWidth) {
        errorBox(
            "%s: a panorama of %lld x %lld at %lld,%lld does not fit a full one of %lld x "
            "%lld",
            what, static_cast<long long>(crop.width), static_cast<long long>(crop.height),
            static_cast<long long>(crop.left), static_cast<long long>(crop.top),
            static_cast<long long>(crop.fullWidth), static_cast<long long>(crop.fullHeight));
        return -1;
    }
    return 1;
}

// Only the height is padded. The width stays that of the crop, and runExtract makes up for it with
// a smaller field of view and a turned yaw.
bool padToFullHeight(const PanoramaArea& crop, LoadedImage* image) {
    LoadedImage full;
    const ImageRecord& r = image->record;
    if (allocatePixels(&full, r.width, int32_t(crop.fullHeight), r.bitsPerPixel) != 0) return false;
    // Counts the pixels of a row without any padding at its end, so that source and target may
    // have different line lengths.
    const std::size_t rowBytes = std::size_t(r.width) * std::size_t(r.bitsPerPixel / 8);
    for (int32_t y = 0; y < r.height; ++y)
        std::memcpy(full.pixels() + std::size_t(crop.top + y) * full.record.bytesPerLine,
                    image->pixels() + std::size_t(y) * r.bytesPerLine, rowBytes);
    // The buffers change places, so image owns the new pixels and full is left with the old ones.
    // The size fields must follow the data; the other fields of the record and the image's
    // metadata stay as they were.
    std::swap(image->record.data, full.record.data);
    image->record.height = full.record.height;
    image->record.bytesPerLine = full.record.bytesPerLine;
    image->record.dataSize = full.record.dataSize;
    return true;
}

// Expects image to be the full panorama, its width equal to crop.fullWidth, as the column below
// wraps at the image's own width.
bool cutCrop(const PanoramaArea& crop, LoadedImage* image) {
    const ImageRecord& r = image->record;
    LoadedImage part;
    if (allocatePixels(&part, int32_t(crop.width), int32_t(crop.height), r.bitsPerPixel) != 0)
        return false;
    const std::size_t pixel = std::size_t(r.bitsPerPixel / 8);
    // Copies pixel by pixel because a row of the crop may run over the right edge: at left 900 of
    // a width of 1000, x = 99 reads column 999 and x = 100 reads column 0.
    for (int64_t y = 0; y < crop.height; ++y)
        for (int64_t x = 0; x < crop.width; ++x)
            std::memcpy(part.pixels() + std::size_t(y) * part.record.bytesPerLine + x * pixel,
                        image->pixels() + std::size_t(crop.top + y) * r.bytesPerLine +
                            std::size_t((crop.left + x) % r.width) * pixel,
                        pixel);
    std::swap(image->record.data, part.record.data);
    image->record.width = part.record.width;
    image->record.height = part.record.height;
    image->record.bytesPerLine = part.record.bytesPerLine;
    image->record.dataSize = part.record.dataSize;
    return true;
}

// Returning true with *width and *height untouched means that the tool will decide the size. The
// work is done on a copy, so next stays as the script gave it.
bool planScriptInsert(const AdjustPrefs& next, const ImageRecord& source,
                      const ResamplingOptions& resampling, int64_t* width, int64_t* height) {
    // A circular fisheye that is cut first, or a buffer to merge with, decides
    // the size in the tool.
    AdjustPrefs checked = next;
    checked.mode = kAdjustInsert;
    if (checked.image.format == 2 && checked.image.correction.cut_frame) return true;
    checked.image.width = source.width;
    checked.image.height = source.height;
    // From here on the image has the source's size, which both the geometry check and the width
    // worked out from the view need.
    if (checkGeometry(&checked, true) != 0) return false;
    if (checked.stitch.loadBuffer[0] != '\0') return true;
    // A size given by the script wins. A missing width is worked out so that the view keeps its
    // resolution, and a missing height is half the width, so 4000 gives 4000 x 2000. With no field
    // of view the width stays 0 and ends in the check below.
    if (checked.pano.width == 0 && checked.image.hfov != 0)
        checked.pano.width = panoramaWidthFromView(&checked);
    if (checked.pano.height == 0) checked.pano.height = checked.pano.width / 2;
    *width = checked.pano.width;
    *height = checked.pano.height;
    if (*width < 1 || *height < 1) return checkResultSize(*width, *height, 0, resampling);
    return true;
}

bool checkScriptLines(const char* path, const char* text, ScriptReader reader) {
    // Owns the text only when it is read here; a text passed in stays the caller's. In both cases
    // path is what the messages name.
    std::unique_ptr<char, decltype(&std::free)> read(nullptr, &std::free);
    if (!text) {
        read.reset(readTextFile(path));
        if (!read) return false;
        text = read.get();
    }
    // The loop goes on after a refusal, so that one run reports all findings. Notes are printed
    // too but do not refuse the script.
    bool refused = false;
    for (const ScriptFinding& finding : checkScript(text, reader)) {
        errorBox("%s%s: line %d: %s", finding.refused ? "" : "note: ", path, finding.line,
                 finding.text.c_str());
        refused = refused || finding.refused;
    }
    return !refused;
}

const char* extractDetails() {
    // Built on the first call and kept for the rest of the program, so the returned pointer stays
    // valid.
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
        "the correct command takes them. Here (and in stitch) fisheyes up to 360 degrees\n"
        "are taken, circular and full frame, the two lenses of a dual-fisheye camera\n"
        "among them; the plug-in module, GIMP and the host keep to 179 degrees.\n" +
        kScriptDetails + projectionListings();
    return text.c_str();
}

int runExtract(const Invocation& call) {
    if (call.args.given("script")) return extractFromScript(call);
    const Arguments& args = call.args;
    AdjustPrefs options;
    setAdjustDefaults(&options);
    options.mode = kAdjustExtract;
    ResamplingOptions resampling;
    // Reads every option before any file is opened, so a bad one costs no work. Here --save-buffer
    // is the one buffer option, since an extract merges nothing.
    if (!parseResamplingOptions(args, &resampling) || !parseView(args, &options.image) ||
        !parsePanorama(args, &options.pano) ||
        !args.getSize("size", &options.image.width, &options.image.height) ||
        !getBufferName(args, "save-buffer", options.stitch.saveBuffer))
        return kExitBadInput;
    PanoramaArea crop{};
    bool cropGiven = false;
    if (!parsePanoramaCrop(args, &crop, &cropGiven)) return kExitBadInput;
    if (cropGiven && options.pano.format != kEquirectangularProjection) {
        errorBox("--pano-crop: only an equirectangular panorama is cropped this way");
        return kExitBadInput;
    }
    // The size the tool gives a view without --size.
    const int32_t width = args.given("size") ? options.image.width : kDefaultViewWidth;
    const int32_t height = args.given("size") ? options.image.height : 4 * width / 5;
    if (!checkResultSize(width, height, 0, resampling) ||
        checkOutputSize(call.args.positionals()[1].c_str(), width, height) != 0)
        return kExitBadInput;

    // Reads options when the tags are written, and not the copy made by run below, so the pose is
    // that relative to the full panorama, without the turn made for a crop.
    const ResultTags pose = [&](const ImageRecord&, FileMetadata* meta) {
        const ImageRecord& view = options.image;
        tagView(meta, ViewPose{view.yaw, view.pitch, view.roll, view.hfov, view.format == 0});
    };
    // A cropped panorama (--pano-crop, or its GPano tags) is laid into its
    // full height; it spans its share of 360 degrees, and the view turns by
    // where its centre lies in the full panorama.
    bool cropped = false;
    ToolSteps steps;
    // Must run before the size is planned and the tool starts, as both read cropped through run.
    steps.prepareSource = [&](LoadedImage* pano) {
        if (options.pano.format != kEquirectangularProjection) return true;
        // With --pano-crop the tags are not even read; without either source of an area the
        // panorama is taken as whole.
        if (!cropGiven && !panoramaAreaOf(pano->meta, &crop)) return true;
        // The size of the loaded pixels counts, not the one a tag may state.
        crop.width = pano->record.width;
        crop.height = pano->record.height;
        const int kind =
            checkPanoramaCrop(crop, cropGiven ? "--pano-crop" : "the panorama's GPano tags");
        // A whole panorama (0) goes on unchanged, and an area that does not fit (-1) stops the
        // run.
        if (kind <= 0) return kind == 0;
        cropped = true;
        return padToFullHeight(crop, pano);
    };
    // Gives a fresh copy on each call, because planning and the tool both ask for it: correcting
    // options itself would turn the view twice.
    const auto run = [&]() {
        AdjustPrefs o = options;
        if (!cropped) return o;
        // For a crop of width 2000 at left 4000 in a full width of 8000, the span is 360 * 2000 /
        // 8000 = 90 degrees. Its centre lies at 5000, 1000 columns right of the full centre, which
        // is 45 degrees, so yaw is lowered by 45. Pitch needs no such step, since the height was
        // padded.
        o.pano.hfov = 360.0 * double(crop.width) / double(crop.fullWidth);
        o.image.yaw -= (double(crop.left) + crop.width / 2.0 - crop.fullWidth / 2.0) * 360.0 /
                       double(crop.fullWidth);
        return o;
    };
    // After a --gui dialog, whose options may give another size.
    const ResultSize planned = [&](const ImageRecord& source, int64_t*, int64_t*) {
        // The size is worked out again from options rather than taken from width and height above,
        // which were fixed before the dialog.
        const int32_t w = options.image.width != 0 ? options.image.width : kDefaultViewWidth;
        const int32_t h = options.image.height != 0 ? options.image.height : 4 * w / 5;
        return viewCovers(run(), w, h, source, kSeeOptions);
    };
    return runTool(
        call, resampling, planned,
        [&](TransformRequest* request) {
            request->tool = 17;
            AdjustPrefs o = run();
            adjust(request, &o);
            if (request->success && !buffersKept(o.stitch)) request->success = 0;
        },
        optionsDialog(args, 17, &options, &resampling), pose, steps);
}

int runInsert(const Invocation& call) {
    if (call.args.given("script")) return insertFromScript(call);
    const Arguments& args = call.args;
    AdjustPrefs options;
    setAdjustDefaults(&options);
    options.mode = kAdjustInsert;
    ResamplingOptions resampling;
    // Without --hfov, IMAGE's EXIF gives it (and the projection of its lens).
    const bool fromExif = !args.given("hfov") && !args.given("gui");
    // With --gui a missing field of view is not looked up here, as the dialog can still supply it.
    if (fromExif) {
        LoadedImage header;
        RunLensDatabase lenses;
        const char* path = call.args.positionals()[0].c_str();
        // --format is read ahead of parseView because the EXIF lookup must know whether the
        // projection was given. parseView reads it again later, and without the option it leaves
        // the projection found here alone.
        if (!getProjection(args, "format", false, &options.image.format) ||
            readImageHeader(path, &header) != 0 ||
            !fieldOfViewFromExif(path, header, args.given("format"), &options.image, "--hfov",
                                 &lenses))
            return kExitBadInput;
    }
    // checkCutFrame comes last, since it needs both the final projection and the parsed frame.
    if (!parseResamplingOptions(args, &resampling) ||
        !parseView(args, &options.image, fromExif) || !parsePanorama(args, &options.pano) ||
        !args.getSize("pano-size", &options.pano.width, &options.pano.height) ||
        !parseStitch(args, &options.stitch) || !parseCutFrame(args, &options.image.correction) ||
        !checkCutFrame(options.image))
        return kExitBadInput;
    // --pano-crop: the panorama of --pano-size lies there in a full one of
    // 360 degrees, which is rendered and cut.
    PanoramaArea crop{};
    bool cropGiven = false;
    if (!parsePanoramaCrop(args, &crop, &cropGiven)) return kExitBadInput;
    if (cropGiven) {
        if (options.pano.format != kEquirectangularProjection || options.pano.hfov != 360.0 ||
            !args.given("pano-size")) {
            errorBox(
                "--pano-crop: needs --pano-size, and an equirectangular panorama of 360 "
                "degrees");
            return kExitBadInput;
        }
        // With --pano-size 2000 x 1000 and --pano-crop 500,200,8000,4000, the crop becomes 2000 x
        // 1000 at 500,200 and options.pano becomes 8000 x 4000. The geometry that follows
        // therefore works on the full panorama, and cutCrop takes the part out at the end.
        crop.width = options.pano.width;
        crop.height = options.pano.height;
        const int kind = checkPanoramaCrop(crop, "--pano-crop");
        if (kind < 0) return kExitBadInput;
        // An area that is the whole panorama counts as no crop from here on, so nothing is cut and
        // the tags take the ordinary way.
        cropGiven = kind > 0;
        options.pano.width = int32_t(crop.fullWidth);
        options.pano.height = int32_t(crop.fullHeight);
    }
    const bool sized = args.given("pano-size");
    // What is written: the cut of --pano-crop, else the panorama.
    const int64_t outWidth = cropGiven ? int64_t(crop.width) : options.pano.width;
    const int64_t outHeight = cropGiven ? int64_t(crop.height) : options.pano.height;
    // Two sizes are checked: the rendered one against the limits of a result, and the written one
    // against what the output file can hold. They differ when a crop is cut.
    if (sized && (!checkResultSize(options.pano.width, options.pano.height, 0, resampling) ||
                  checkOutputSize(call.args.positionals()[1].c_str(), outWidth, outHeight) != 0))
        return kExitBadInput;
    // The result carries alpha, which the output's format must take; the
    // image it renders is not replaced by the panorama.
    if (checkAlphaWritable(call.args.positionals()[1].c_str()) != 0 ||
        checkNotAnInput(call.args.positionals()[1].c_str(), {call.args.positionals()[0]}) != 0)
        return kExitBadInput;

    const ResultTags panorama = [&](const ImageRecord& result, FileMetadata* meta) {
        dropLensTags(meta);
        if (cropGiven)
            tagEquirectangular(meta, crop);
        else if (options.pano.format == kEquirectangularProjection)
            tagEquirectangular(meta,
                               equirectangularArea(result.width, result.height, options.pano.hfov));
    };
    ToolSteps steps;
    // Runs on the finished panorama. Without a crop the step stays unset.
    if (cropGiven) steps.finishResult = [&](LoadedImage* result) { return cutCrop(crop, result); };
    // What the image's size decides: the frame to cut, the fisheye limit and,
    // unless given or taken from a buffer, the panorama's size (the image
    // keeps its resolution).
    const ResultSize planned = [&](const ImageRecord& source, int64_t* width, int64_t* height) {
        if (!cutFrameFits(options.image.correction, source)) return false;
        AdjustPrefs checked = options;
        // When a frame is cut first, the tool sees an image of the frame's size, so the geometry
        // is checked with that size and not with the file's.
        checked.image.width = options.image.correction.cut_frame
                                  ? options.image.correction.frame_width
                                  : source.width;
        checked.image.height = options.image.correction.cut_frame
                                   ? options.image.correction.frame_height
                                   : source.height;
        if (checkGeometry(&checked, true) != 0) return false;
        if (!sized && options.stitch.loadBuffer[0] != '\0') {
            // The panorama takes the buffer's size: that is the result's.
            ImageRecord header;
            setImageDefaults(&header);
            // A buffer that cannot be read is no error at this point: the size is then left open,
            // and the tool and the buffer check after it settle the matter. The handler is
            // silenced for this one read and must be put back right after it, or later errors
            // would go unseen.
            MessageHandler previous = setMessageHandler([](const char*) {});
            const int32_t read = readBufferFile(&header, options.stitch.loadBuffer, 0);
            setMessageHandler(std::move(previous));
            if (read == 0) {
                *width = header.width;
                *height = header.height;
            }
        }
        // With neither a size nor a buffer, the width comes from the view's resolution and the
        // height is half of it, the shape of a full equirectangular panorama.
        if (!sized && options.stitch.loadBuffer[0] == '\0') {
            *width = panoramaWidthFromView(&checked);
            *height = *width / 2;
            if (*width < 1 || *height < 1) return checkResultSize(*width, *height, 0, resampling);
        }
        // For a crop this is the full size, because that is what gets rendered.
        if (sized) {
            *width = options.pano.width;
            *height = options.pano.height;
        }
        // Takes options rather than checked, as insertCovers fills in the sizes itself and leaves
        // the case of a cut circular fisheye to the tool.
        return insertCovers(options, source, *width, *height, kSeeOptions);
    };
    return runTool(call, resampling, planned, insertCall(&options, true),
                   optionsDialog(args, 16, &options, &resampling), panorama, steps);
}

}  // namespace kv::cli
