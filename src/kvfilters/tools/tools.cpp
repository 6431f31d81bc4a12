/*
 * Turns each tool call on a kv::Image into a checked request to the engine. The image tools share
 * one path: a ToolCall takes the tool turn and makes the source record, the options are copied and
 * checked against that record, the result size is tested, and only then does call.run() start the
 * tool with a lambda that fills in the request. A bad option returns through call.refuse() before
 * any pixel work, so the order of checks decides which message the caller sees. insert and extract
 * also look at the buffer outcome after the tool, and optimize uses the ToolCall only for its turn
 * and its messages.
 */
#include "kvfilters/tools.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>

#include "kvfilters/assembly/adjust.h"
#include "kvfilters/assembly/filter_image_files.h"
#include "kvfilters/assembly/insert_extract_geometry.h"
#include "kvfilters/assembly/optimize_script.h"
#include "kvfilters/io/psd.h"
#include "kvfilters/engine/interpolators.h"
#include "kvfilters/filters/correct.h"
#include "kvfilters/filters/remap.h"
#include "kvfilters/filters/turn_view.h"
#include "kvfilters/geometry/corrections.h"
#include "kvfilters/geometry/projection_table.h"
#include "kvfilters/platform/temp_file.h"
#include "kvfilters/tools/tool_call.h"

namespace kv {

using tools::badValue;
using tools::ToolCall;

namespace {

constexpr int32_t kNormal = 0;
constexpr int32_t kCircularFisheye = 2;
// The tail of the "shows nothing" and "nothing lands" messages of extract and insert, kept in one
// place so both name the same options.
constexpr const char* kSeeOptions = "hfov, yaw, pitch, pano-format and pano-hfov";
// The longest side perspective accepts and the one remap's message names. Several messages spell
// out 1000000 as text, so a change here must be made in them too.
constexpr int32_t kMaxSide = 1000000;

// "above 0 and below 180", the words of a field-of-view range.
std::string rangeWords(const FovRange& range) {
    // FovRange{0, 360, true} gives "a number above 0 and at most 360"; with upToIncluded false the
    // last part reads "below 360".
    char text[96];
    std::snprintf(text, sizeof text, "a number above %g and %s %g", range.above,
                  range.upToIncluded ? "at most" : "below", range.upTo);
    return text;
}

// A projection without an entry or a short name appears as its plain number, so a message can be
// built for any format.
std::string projectionName(int32_t number) {
    const ProjectionInfo* info = projectionInfo(number);
    return info && info->shortName ? info->shortName : std::to_string(number);
}

// The projections a view or a panorama may have, as the command line allows them.
bool allowedProjection(int32_t number, bool panorama) {
    // The number is tested against the table's range before the lookup. After that a panorama is
    // judged by its entry's asPanorama, while a view must also appear in kImageProjectionList,
    // which ends at the entry with a null name.
    const ProjectionInfo* info =
        number >= 0 && number < kProjectionCount ? projectionInfo(number) : nullptr;
    if (!info || !info->shortName) return false;
    if (panorama) return info->asPanorama == PanoramaUse::Yes;
    for (const ProjectionListEntry* e = kImageProjectionList; e->name; ++e)
        if (e->number == number) return true;
    return false;
}

// The standard parallels of an Albers panorama or the plane angle of a two- or
// three-plane one, within what their set-ups keep; no other takes any.
std::string checkPanoramaParameters(const ImageRecord& pano) {
    // No parameters is fine for every format, so the checks below concern only a caller that gave
    // some.
    if (pano.formatParamCount == 0) return {};
    const std::string what = "for pano-format " + projectionName(pano.format);
    const PanoramaParameters taken = panoramaParameters(pano.format);
    if (taken.most == 0) return "pano-param: expected no parameters " + what;
    // The count is tested before any value is read: with taken.most 2 and a count of 3, good is
    // already false and the loop never runs. A negative count fails the same way. The loop stops
    // at the first value outside lowest to highest.
    bool good = pano.formatParamCount >= 0 && pano.formatParamCount <= taken.most;
    for (int32_t i = 0; good && i < pano.formatParamCount; ++i)
        good = pano.formatParam[i] >= taken.lowest && pano.formatParam[i] <= taken.highest;
    if (good) return {};
    char range[64];
    std::snprintf(range, sizeof range, "from %g to %g", taken.lowest, taken.highest);
    return std::string("pano-param: expected ") +
           (taken.most == 2 ? "one or two standard parallels, each " : "a plane angle, ") + range +
           ", " + what;
}

// The view and panorama of insert and extract: projections they may have and
// the fields of view those can show; empty when fine.
std::string checkViewAndPanorama(const AdjustPrefs& o) {
    // Both formats are checked first, since the ranges and the names in later messages are looked
    // up by them. The first problem found is the one reported.
    if (!allowedProjection(o.image.format, false))
        return badValue("format", "a view projection", o.image.format);
    if (!allowedProjection(o.pano.format, true))
        return badValue("pano-format", "a panorama projection", o.pano.format);
    const FovRange view = imageFovRange(o.image.format);
    if (!view.contains(o.image.hfov))
        return badValue("hfov", rangeWords(view) + " for format " + projectionName(o.image.format),
                        o.image.hfov);
    // The three angles have no range, only the need to be finite; the message names them together
    // and shows the first value that is not.
    for (double angle : {o.image.yaw, o.image.pitch, o.image.roll})
        if (!std::isfinite(angle)) return badValue("yaw, pitch and roll", "finite numbers", angle);
    // The parameters must pass before panoramaFovRange, which works out the panorama's range from
    // them.
    if (std::string refused = checkPanoramaParameters(o.pano); !refused.empty()) return refused;
    const FovRange pano =
        panoramaFovRange(o.pano.format, o.pano.formatParamCount, o.pano.formatParam);
    if (!pano.contains(o.pano.hfov))
        return badValue("pano-hfov",
                        rangeWords(pano) + " for pano-format " + projectionName(o.pano.format),
                        o.pano.hfov);
    return {};
}

// Taking the field as a reference to an array of 256 keeps its size known here. An empty field
// means the buffer is not wanted and passes. strnlen comes before isPlainFileName, so a field
// filled to its last byte with no terminator is refused without being read as a string; 255
// characters and the terminator just fit.
std::string checkBufferName(const char* option, const char (&field)[256]) {
    if (!field[0]) return {};
    if (strnlen(field, sizeof field) >= sizeof field || !isPlainFileName(field))
        return std::string(option) + ": expected a plain file name of at most 255 characters";
    return {};
}

// The command line fails an insert or extract whose buffers were not kept, as
// the tool's own messages alone would let it pass.
std::string lostBuffers(const StitchOptions& stitch) {
    // The outcome is the process's record of the last run, not this call's own. It is therefore
    // read inside the lambda given to call.run(), while the ToolCall still holds the tool turn and
    // no other tool can replace it.
    const BufferOutcome& outcome = lastBufferOutcome();
    std::string text;
    auto add = [&](const BufferProblem& problem, const char* verb, const char* name) {
        if (!problem.happened()) return;
        char line[600];
        // Without a path the name is cut to 64 characters and marked with "...": a name of 70
        // shows its first 64 and then the dots. With a path, both are given whole, up to the 600
        // bytes of the line.
        if (problem.path.empty())
            std::snprintf(line, sizeof line, "cannot %s buffer '%.64s%s': %s", verb, name,
                          std::strlen(name) > 64 ? "..." : "", problem.reason.c_str());
        else
            std::snprintf(line, sizeof line, "cannot %s buffer '%s' (%s): %s", verb, name,
                          problem.path.c_str(), problem.reason.c_str());
        if (!text.empty()) text += '\n';
        text += line;
    };
    add(outcome.load, "load", stitch.loadBuffer);
    // Merging works on the buffer that was loaded, so its problem is reported under the load name.
    // Several problems are joined, one to a line, and an empty text means that every buffer was
    // kept.
    add(outcome.merge, "merge", stitch.loadBuffer);
    add(outcome.save, "save", stitch.saveBuffer);
    return text;
}

// The Fourier filter's images as files it reads: PSD copies for the call.
// False with the reason in *refused, or with it empty when the copy reported
// why it could not be made.
bool placeFilterImage(FilterImageFiles* files, const char* option, const Image& image,
                      char (&field)[260], std::string* refused) {
    // Float samples are refused before any copy is made, with a message that names the option at
    // fault.
    if (image.sampleType() == SampleType::f32) {
        *refused = std::string(option) +
                   ": the image has float samples; 8 or 16 bits per sample are needed";
        return false;
    }
    // Starts as an error only because it needs some value. It is declared outside the grey branch
    // so that pixels can point into it until the record has been made.
    Expected<Image> colour = invalidInput("");
    const Image* pixels = &image;
    if (image.colourChannels() == 1) {
        colour = tools::colourOf(image);
        if (!colour) {
            *refused = colour.error().message;
            return false;
        }
        pixels = &*colour;
    }
    Expected<OwnedRecord> record = recordFromImage(*pixels);
    if (!record) {
        *refused = std::string(option) + ": " + record.error().message;
        return false;
    }
    // A nonzero result leaves *refused empty. The caller passes that empty text to call.refuse(),
    // which then answers with the messages the copy reported into the call's scope.
    return files->place(record->record, field) == 0;
}

// The radius limits follow from the coefficients, as the command line and the
// dialogs set them.
void completeRadialLimits(CorrectPrefs* c) {
    // Slot 4 of each channel is overwritten, so a limit the caller set there has no effect.
    // correct, extract and insert each do this on their own copy of the options.
    for (auto& channel : c->radial_params) channel[4] = radiusLimitOfCoefficients(channel);
}

// A plane (a normal source or result) cannot span 180 degrees; every other
// source spans at most a full turn.
FovRange sourceFovRange(bool plane) {
    // The bool says whether the upper end itself is allowed: 180 is refused for a plane, while 360
    // is accepted for the rest.
    return plane ? FovRange{0.0, 180.0, false} : FovRange{0.0, 360.0, true};
}

// Vignetting is not part of CorrectPrefs, so correct() tests it beside this. A new correction flag
// must be added here, or a call that sets only that flag is refused as "no correction given".
bool anyCorrection(const CorrectPrefs& c) {
    return c.luminance || c.fourier || c.resize || c.shear || c.horizontal || c.vertical ||
           c.radial || c.cut_frame;
}

}  // namespace

// prefs{} clears every field before the defaults are set, so a field the defaults leave alone is
// zero. The other option constructors do the same.
RemapOptions::RemapOptions() : prefs{} {
    setRemapDefaults(&prefs);
}

PerspectiveOptions::PerspectiveOptions() : prefs{} {
    setPerspectiveDefaults(&prefs);
    // Zero sides stand for "the source's size", which perspective() fills in once it knows the
    // source.
    prefs.width = 0;
    prefs.height = 0;
}

CorrectOptions::CorrectOptions() : prefs{} {
    setCorrectDefaults(&prefs);
}

ExtractOptions::ExtractOptions() : prefs{} {
    setAdjustDefaults(&prefs);
    // extract() sets the mode again on its copy, as insert() does with its own, so changing it in
    // the options has no effect. The panorama format and field of view are starting values that a
    // caller may replace.
    prefs.mode = kAdjustExtract;
    prefs.pano.format = kFirstRunPanoramaFormat;
    prefs.pano.hfov = kFirstRunPanoramaHfov;
}

InsertOptions::InsertOptions() : prefs{} {
    setAdjustDefaults(&prefs);
    prefs.mode = kAdjustInsert;
    prefs.pano.format = kFirstRunPanoramaFormat;
    prefs.pano.hfov = kFirstRunPanoramaHfov;
}

// Constant, since a ToolCall holds the process's tool turn for as long as it lives: calls from
// several threads take turns instead of running side by side.
bool toolRunsOverlap() {
    return false;
}

Expected<Image> remap(const Image& image, const RemapOptions& options, const RunControl& control) {
    // Made first, so that the turn is held and messages are collected from the first check on. It
    // must outlive the source record, which belongs to it.
    ToolCall call(options.resampling, control);
    Expected<ImageRecord*> source = call.source(image);
    if (!source) return source.error();
    // A copy, because planRemap and the tool take the settings by pointer while the caller's
    // options stay const.
    RemapPrefs prefs = options.prefs;
    const RemapProjection* from = findRemapProjection(prefs.from);
    const RemapProjection* to = findRemapProjection(prefs.to);
    // When both projections are unknown, from is the one reported.
    if (!from || !to)
        return call.refuse(
            badValue(from ? "to" : "from", "a remap projection", from ? prefs.to : prefs.from));
    std::string reason;
    if (!remapConverts(prefs.from, prefs.to, &reason))
        return call.refuse(std::string("remap cannot convert ") + from->name + " to " + to->name +
                           " (" + reason + ")");
    // One normal side is enough to bring the limit down to below 180 degrees, whichever side it
    // is.
    const bool normal = prefs.from == kNormal || prefs.to == kNormal;
    const FovRange hfov = sourceFovRange(normal);
    if (!hfov.contains(prefs.hfov))
        return call.refuse(badValue(
            "hfov", rangeWords(hfov) + (normal ? " where a side is normal" : ""), prefs.hfov));
    if (!(prefs.vfov > 0.0 && prefs.vfov < 180.0))
        return call.refuse(badValue("vfov", "a number above 0 and below 180", prefs.vfov));

    const ImageRecord& r = (**source);
    RemapPlan plan;
    // The plan gives the result's size before any pixel is touched. Its own message comes first,
    // then an empty side, then a negative one, which stands for a side too long to make, and last
    // the general size check.
    planRemap(&prefs, r.width, r.height, &plan);
    if (plan.message[0]) return call.refuse(plan.message);
    if ((plan.width == 0 || plan.height == 0) && prefs.from == kNormal) {
        // hfov * pi / 360 is half the angle in radians, so this is the focal length in pixels: a
        // 1000 pixel wide image of 90 degrees gives 1000 / (2 * tan 45°) = 500. It is shown
        // because a very small focal length explains why the result came out empty.
        const double f = r.width / (2.0 * std::tan(prefs.hfov * std::numbers::pi / 360.0));
        char text[256];
        std::snprintf(text, sizeof text,
                      "cannot make the result: it would be empty (%lld x %lld pixels): a normal "
                      "image %d pixels wide of %g degrees has a focal length of %.3g pixels",
                      static_cast<long long>(plan.width), static_cast<long long>(plan.height),
                      r.width, prefs.hfov, f);
        return call.refuse(text);
    }
    if (plan.width < 0 || plan.height < 0)
        return call.refuse("cannot make the result: a side would exceed " +
                           std::to_string(kMaxSide) + " pixels");
    if (Expected<void> size = call.checkResultSize(plan.width, plan.height); !size)
        return size.error();
    // The lambda refers to the local prefs, which is sound because run() finishes the tool before
    // it returns. kv::remap with a request is the tool itself, an overload of this function.
    return call.run(*source, [&](TransformRequest* request) {
        request->tool = 2;
        kv::remap(request, &prefs);
    });
}

Expected<Image> perspective(const Image& image, const PerspectiveOptions& options,
                            const RunControl& control) {
    ToolCall call(options.resampling, control);
    Expected<ImageRecord*> source = call.source(image);
    if (!source) return source.error();
    PerspectivePrefs prefs = options.prefs;
    // Only interpolators numbered below kPlainInterpolatorCount work here, a limit of this tool
    // alone.
    if (options.resampling.interpolator >= kPlainInterpolatorCount)
        return call.refuse(badValue("interpolator",
                                    "a plain interpolator (0 to " +
                                        std::to_string(kPlainInterpolatorCount - 1) +
                                        ") for perspective",
                                    options.resampling.interpolator));
    // The two entries of kPerspectiveFormats are the only formats accepted. The message below
    // writes their numbers out by hand and must follow the table.
    const bool normal = prefs.format == kPerspectiveFormats[0].number;
    if (!normal && prefs.format != kPerspectiveFormats[1].number)
        return call.refuse(badValue("format", "0 (normal) or 6 (fisheye)", prefs.format));
    const FovRange hfov = sourceFovRange(normal);
    if (!hfov.contains(prefs.hfov))
        return call.refuse(badValue(
            "hfov", rangeWords(hfov) + (normal ? " for a normal source" : " for a fisheye"),
            prefs.hfov));
    for (double value : {prefs.turnX, prefs.turnY, prefs.rotate})
        if (!std::isfinite(value))
            return call.refuse(badValue("turn and rotate", "finite numbers", value));
    // Zero passes, as it means "not given". The message shows the width if that is the side out of
    // range, else the height.
    if (prefs.width < 0 || prefs.height < 0 || prefs.width > kMaxSide || prefs.height > kMaxSide)
        return call.refuse(
            badValue("size", "sides from 1 to 1000000",
                     prefs.width < 0 || prefs.width > kMaxSide ? prefs.width : prefs.height));
    // One missing side replaces both: 800 x 0 on a 4000 x 3000 source gives 4000 x 3000, not a
    // height in proportion.
    if (prefs.width == 0 || prefs.height == 0) {
        prefs.width = (**source).width;
        prefs.height = (**source).height;
    }
    if (Expected<void> size = call.checkResultSize(prefs.width, prefs.height); !size)
        return size.error();
    return call.run(*source, [&](TransformRequest* request) {
        request->tool = 0;
        kv::perspective(request, &prefs);
    });
}

Expected<Image> correct(const Image& image, const CorrectOptions& options,
                        const RunControl& control) {
    ToolCall call(options.resampling, control);
    Expected<ImageRecord*> source = call.source(image);
    if (!source) return source.error();
    CorrectPrefs prefs = options.prefs;
    // Done before correctedSize and the tool, which both read these prefs.
    completeRadialLimits(&prefs);
    if (!anyCorrection(prefs) && !options.vignetting) return call.refuse("no correction given");
    // A lensWidth of 0 means the correction is not tied to a size. Otherwise both sides must match
    // the image exactly.
    if (options.lensWidth > 0 &&
        (options.lensWidth != (**source).width || options.lensHeight != (**source).height)) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "the lens correction was made for %d x %d, the image is %d x %d",
                      options.lensWidth, options.lensHeight, (**source).width, (**source).height);
        return call.refuse(text);
    }
    // Declared outside the branch so that it lives until call.run() has returned; the tool reads
    // the placed copies by the names in prefs.
    FilterImageFiles images;
    if (prefs.fourier) {
        const char* missing = nullptr;
        // Mode 4 needs at least one new side. Modes 0 and 1 need the point spread image, and mode
        // 1 needs the noise image too unless fourier_noise is 2. Other modes get no check here.
        if (prefs.fourier_mode == 4) {
            if (prefs.resize_width <= 0 && prefs.resize_height <= 0)
                missing = "the new size (resize WxH)";
        } else if (prefs.fourier_mode == 0 || prefs.fourier_mode == 1) {
            const bool needsNoise = prefs.fourier_mode == 1 && prefs.fourier_noise != 2;
            if (!options.psf)
                missing = "the point spread image (psf)";
            else if (needsNoise && !options.noise)
                missing = "the noise filter image (noise)";
            std::string refused;
            // The order of the conditions matters: nothing is placed while an image is missing, so
            // neither optional is read when empty, and the noise image is placed only after the
            // point spread image succeeded.
            if (!missing &&
                (!placeFilterImage(&images, "psf", *options.psf, prefs.psf_name, &refused) ||
                 (needsNoise &&
                  !placeFilterImage(&images, "noise", *options.noise, prefs.noise_name, &refused))))
                return call.refuse(refused);
        }
        if (missing) return call.refuse(std::string("fourier: ") + missing + " is missing");
    }
    const ImageRecord& r = (**source);
    // The frame is compared with the source as given; a frame of exactly the image's size is
    // allowed.
    if (prefs.cut_frame && (prefs.frame_width > r.width || prefs.frame_height > r.height)) {
        char text[160];
        std::snprintf(text, sizeof text, "the cut frame %d x %d is larger than the image (%d x %d)",
                      prefs.frame_width, prefs.frame_height, r.width, r.height);
        return call.refuse(text);
    }
    int32_t width = 0, height = 0;
    correctedSize(&prefs, r.width, r.height, &width, &height);
    // A side below 1 is the tool's to refuse, in its words.
    if (width > 0 && height > 0)
        if (Expected<void> size = call.checkResultSize(width, height); !size) return size.error();
    // The vignetting is passed as a pointer into the caller's options, or null when there is none,
    // so options must stay alive until run() returns.
    return call.run(*source, [&](TransformRequest* request) {
        request->tool = 1;
        kv::correct(request, &prefs,
                    LensStages{options.vignetting ? &*options.vignetting : nullptr});
    });
}

Expected<Image> extract(const Image& pano, const ExtractOptions& options,
                        const RunControl& control) {
    ToolCall call(options.resampling, control);
    Expected<ImageRecord*> source = call.source(pano);
    if (!source) return source.error();
    AdjustPrefs prefs = options.prefs;
    prefs.mode = kAdjustExtract;
    completeRadialLimits(&prefs.image.correction);
    // Morph points are not supported through this call. Clearing the count and both pointers keeps
    // the tool from following whatever the options held.
    prefs.morphCount = 0;
    prefs.morphEnd = prefs.morphStart = nullptr;
    if (std::string refused = checkViewAndPanorama(prefs); !refused.empty())
        return call.refuse(refused);
    if (std::string refused = checkBufferName("save-buffer", prefs.stitch.saveBuffer);
        !refused.empty())
        return call.refuse(refused);
    // The size used for the checks: a side not given takes the default width, or four fifths of
    // the width as height, so a width of 1000 gives 800. A negative side also takes the default
    // here, but is refused just below before the values are used.
    const int32_t width = prefs.image.width > 0 ? prefs.image.width : kDefaultViewWidth;
    const int32_t height = prefs.image.height > 0 ? prefs.image.height : 4 * width / 5;
    if (prefs.image.width < 0 || prefs.image.height < 0)
        return call.refuse(badValue("size", "sides from 1 to 1000000",
                                    std::min(prefs.image.width, prefs.image.height)));
    if (Expected<void> size = call.checkResultSize(width, height); !size) return size.error();
    // A second copy for the geometry test, with the view's and the panorama's real sizes filled
    // in. The tool itself gets prefs, where sides not given remain 0.
    AdjustPrefs checked = prefs;
    checked.image.width = width;
    checked.image.height = height;
    checked.pano.width = (**source).width;
    checked.pano.height = (**source).height;
    // The flag is true only for a panorama of exactly 360 degrees, a full turn.
    if (!geometryCovers(&checked, prefs.pano.hfov == 360.0))
        return call.refuse(std::string("cannot make the result: the view shows nothing of the "
                                       "panorama (see ") +
                           kSeeOptions + ")");
    // Filled inside the lambda, where the request and its outcome are at hand, and used after
    // run(). A lost buffer turns a good result into a failure; if the run itself failed, its own
    // error is returned instead.
    std::string lost;
    Expected<Image> result = call.run(*source, [&](TransformRequest* request) {
        request->tool = 17;
        adjust(request, &prefs);
        if (request->success) lost = lostBuffers(prefs.stitch);
    });
    if (result && !lost.empty()) return failure(lost);
    return result;
}

Expected<Image> insert(const Image& image, const InsertOptions& options,
                       const RunControl& control) {
    ToolCall call(options.resampling, control);
    // The source gets an alpha channel if it has none; extract does without this.
    Expected<ImageRecord*> source = call.source(image, true);
    if (!source) return source.error();
    AdjustPrefs prefs = options.prefs;
    prefs.mode = kAdjustInsert;
    completeRadialLimits(&prefs.image.correction);
    prefs.morphCount = 0;
    prefs.morphEnd = prefs.morphStart = nullptr;
    if (std::string refused = checkViewAndPanorama(prefs); !refused.empty())
        return call.refuse(refused);
    // Both fields have the same array type, so one loop checks them, and load-buffer is reported
    // first if both are bad.
    for (const auto& [option, field] : {std::pair{"load-buffer", &prefs.stitch.loadBuffer},
                                        std::pair{"save-buffer", &prefs.stitch.saveBuffer}})
        if (std::string refused = checkBufferName(option, *field); !refused.empty())
            return call.refuse(refused);
    const StitchOptions& stitch = prefs.stitch;
    if (stitch.feather < 0 || stitch.feather > 1000)
        return call.refuse(badValue("feather", "0 to 1000", stitch.feather));
    if (stitch.blendMode != 0 && stitch.blendMode != 1)
        return call.refuse(badValue("blend-mode", "0 (blend) or 1 (paste)", stitch.blendMode));
    if (stitch.colourCorrect < 0 || stitch.colourCorrect > 3)
        return call.refuse(
            badValue("colour", "0 to 3 (none, image, buffer, both)", stitch.colourCorrect));
    const CorrectPrefs& correction = prefs.image.correction;
    const ImageRecord& r = (**source);
    // Format first, then size: a frame on any other projection is refused even if it would fit the
    // image.
    if (correction.cut_frame && prefs.image.format != kCircularFisheye)
        return call.refuse("cut-frame: only a circular fisheye (format fisheye-circular) is cut");
    if (correction.cut_frame &&
        (correction.frame_width > r.width || correction.frame_height > r.height)) {
        char text[160];
        std::snprintf(text, sizeof text, "the cut frame %d x %d is larger than the image (%d x %d)",
                      correction.frame_width, correction.frame_height, r.width, r.height);
        return call.refuse(text);
    }
    const bool sized = prefs.pano.width > 0 && prefs.pano.height > 0;
    if (prefs.pano.width < 0 || prefs.pano.height < 0 || (prefs.pano.width > 0) != sized)
        return call.refuse(badValue("pano-size", "both sides from 1 to 1000000, or neither",
                                    std::min(prefs.pano.width, prefs.pano.height)));
    AdjustPrefs checked = prefs;
    // With a cut frame the geometry is that of the frame, since the cut comes before the
    // projection: a 3000 x 3000 frame from a 4000 x 3000 image is checked as 3000 x 3000.
    checked.image.width = correction.cut_frame ? correction.frame_width : r.width;
    checked.image.height = correction.cut_frame ? correction.frame_height : r.height;
    // checkGeometry reports its reason into the call's scope, so refuse() needs no text of its
    // own.
    if (checkGeometry(&checked, true) != 0) return call.refuse();
    int64_t width = prefs.pano.width, height = prefs.pano.height;
    if (!sized && stitch.loadBuffer[0] != '\0') {
        // The panorama takes the buffer's size; the tool says why it has none.
        ImageRecord header;
        setImageDefaults(&header);
        // Swallows the messages of this trial read, so a buffer that cannot be read is reported
        // once, by the tool. The scope ends with this block, and the call's own scope collects
        // messages again.
        ServiceScope quiet([](const char*) {}, nullptr);
        if (readBufferFile(&header, stitch.loadBuffer, 0) == 0) {
            width = header.width;
            height = header.height;
        }
    } else if (!sized) {
        // The height is half the width, so a computed width of 4000 gives a panorama of 4000 x
        // 2000.
        width = panoramaWidthFromView(&checked);
        height = width / 2;
    }
    // Both sides are still 0 when the buffer could not be read; the size check would reject that
    // as empty, so it is skipped and the tool gives the reason.
    if (width != 0 || height != 0)
        if (Expected<void> size = call.checkResultSize(width, height); !size) return size.error();
    // A circular fisheye cut first, or a panorama of a buffer that could not
    // be read, is the tool's to check.
    if (!(prefs.image.format == kCircularFisheye && correction.cut_frame) && width > 0 &&
        height > 0) {
        checked.pano.width = int32_t(width);
        checked.pano.height = int32_t(height);
        if (!geometryCovers(&checked, false))
            return call.refuse(std::string("cannot make the result: nothing of the image lands "
                                           "in the panorama (see ") +
                               kSeeOptions + ")");
    }
    std::string lost;
    Expected<Image> result = call.run(*source, [&](TransformRequest* request) {
        // The mode below is added with |= so that the run mode run() has already set is kept.
        request->tool = 16;
        // Fisheyes of up to 360 degrees, as the command line's insert.
        request->mode |= kModeWideFisheye;
        adjust(request, &prefs);
        // Read only after a successful adjust, as in extract: a failed run is reported through its
        // own messages.
        if (request->success) lost = lostBuffers(prefs.stitch);
    });
    if (result && !lost.empty()) return failure(lost);
    return result;
}

Expected<OptimizeOutput> optimize(const std::string& script, const OptimizeOptions& options,
                                  const RunControl& control) {
    // The optimizer's active project is the process's: the tools' turn.
    ToolCall call(Resampling{}, control);
    // Works on a script file, so there is no source record and no call.run(). The ToolCall's scope
    // still collects the optimizer's messages, which become the error's text below.
    OptimizeResult result;
    const int32_t outcome = optimizeScriptFile(script.c_str(), 0, !options.dryRun, &result);
    // A bad script is the caller's input and gives an invalid error; any other unfinished outcome
    // is a failure, or noMemory if a message says so.
    if (outcome == kOptimizeBadScript) return call.refuse();
    if (outcome != kOptimizeDone) return call.scope().error(ErrorCode::failed);
    // The optimizer can finish with kOptimizeDone although a cancel was asked for, so the cancel
    // is looked up in the scope before a result is given.
    if (call.scope().cancelled()) return cancellation();
    // The messages go to the caller as notes only on success; on the error paths above they are
    // already part of the error.
    call.scope().passNotes();
    return OptimizeOutput{std::move(result.summary), std::move(result.report)};
}

}  // namespace kv
