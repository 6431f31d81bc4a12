// kvfilters lens find|show, correct's --lens options, info's lens lines and
// the field of view from EXIF.
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kvfilters/commands.h"
#include "kvfilters/core/services.h"
#include "kvfilters/lens/lens_profile.h"
#include "kvfilters/lens_commands.h"

namespace kv::cli {
namespace {

// clang-format off
constexpr OptionDef kLensDatabaseOptions[] = {
    {"lens",          0, "auto|NAME", "the lens from the lens database: auto (by EXIF) or \"MAKER MODEL\""},
    {"camera",        0, "NAME",      "with --lens NAME: the camera, \"MAKER MODEL\" (default: by EXIF)"},
    {"focal",         0, "MM",        "with --lens: the focal length (default: EXIF's)"},
    {"aperture",      0, "F",         "with --lens: the f-number, for the vignetting (default: EXIF's)"},
    {"distance",      0, "M",         "with --lens: the focus distance in m (default: EXIF's, else 1000)"},
    {"no-vignetting", 0, nullptr,     "with --lens: leave the vignetting as it is"},
    {"no-tca",        0, nullptr,     "with --lens: leave the lateral colour (colour fringes) as it is"},
};
// clang-format on

constexpr const char* kRadialOptions[] = {"radial", "radial-red", "radial-green", "radial-blue",
                                          "radial-mode"};

// The digits are significant ones, not decimals, and %g drops trailing zeros: with the default of
// 4, 1.6110 prints as "1.611" and 23456 as "2.346e+04". Calibration terms are therefore printed
// with 6 or 8.
std::string number(double value, int digits = 4) {
    char text[40];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return text;
}

// An empty list gives an empty string, and no separator follows the last item.
std::string joined(const std::vector<std::string>& items, const char* separator = ", ") {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : separator) + item;
    return out;
}

// The pixels as the camera stored them: turned back when reading made them upright.
void storedSize(const LoadedImage& image, int32_t* width, int32_t* height) {
    // Orientations 5 to 8 are the EXIF ones that exchange width and height; 2 to 4 mirror or turn
    // by 180 degrees and keep the size. An image read upright as 4000 x 6000 with orientation 6
    // was stored as 6000 x 4000; one that was kept as stored needs no exchange.
    const bool turned = image.upright && image.orientation >= 5 && image.orientation <= 8;
    *width = turned ? image.record.height : image.record.width;
    *height = turned ? image.record.width : image.record.height;
}

// Fields whose option is absent keep the defaults of LensRequest. The texts are checked here,
// before any database is loaded, so a bad option costs no loading time.
bool parseRequest(const Arguments& args, LensRequest* request) {
    if (const char* lens = args.value("lens")) {
        // An empty name is refused as well as one that is too long, so the search receives either
        // 1 to 255 characters or the request's own default.
        if (!*lens || std::strlen(lens) > kLongestExifText) {
            reportBadValue("--lens", "auto or a name of 1 to 255 characters", lens);
            return false;
        }
        request->lens = lens;
    }
    if (const char* camera = args.value("camera")) {
        if (!*camera || std::strlen(camera) > kLongestExifText) {
            reportBadValue("--camera", "a name of 1 to 255 characters", camera);
            return false;
        }
        request->camera = camera;
    }
    // Distortion has no switch to leave it out; the other two are on unless their option turns
    // them off.
    request->distortion = true;
    request->tca = !args.given("no-tca");
    request->vignetting = !args.given("no-vignetting");
    // A typed 0 is refused for all three. For the aperture, summaryOf and printProfile read 0 as
    // not known.
    return args.getDouble("focal", NumberRange::above(0), &request->focal) &&
           args.getDouble("aperture", NumberRange::above(0), &request->aperture) &&
           args.getDouble("distance", NumberRange::above(0), &request->distance);
}

// The a, b, c, d of the --radial options (r^4, r^3, r^2, r) for k0 .. k3.
std::string radialOption(const double* k) {
    // The order is turned round: k starts at the lowest power and the option at the highest, so k
    // = {1, 0, -0.02, 0} gives "0,-0.02,0,1". Nine significant digits keep the text precise enough
    // to be typed back as an option.
    char text[160];
    std::snprintf(text, sizeof text, "%.9g,%.9g,%.9g,%.9g", k[3], k[2], k[1], k[0]);
    return text;
}

const char* distortionName(DistortionModel model) {
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when a model is added. The value none leaves the switch for the return below.
    switch (model) {
        case DistortionModel::poly3:
            return "poly3";
        case DistortionModel::poly5:
            return "poly5";
        case DistortionModel::ptlens:
            return "ptlens";
        case DistortionModel::none:
            break;
    }
    return "none";
}

const char* tcaName(TcaModel model) {
    switch (model) {
        case TcaModel::linear:
            return "linear";
        case TcaModel::poly3:
            return "poly3";
        case TcaModel::none:
            break;
    }
    return "none";
}

// The model decides how many terms count: one for poly3, two for poly5 and three for ptlens. Terms
// beyond that number are not read.
std::string distortionWords(const DistortionCalibration& d) {
    switch (d.model) {
        case DistortionModel::poly3:
            return "poly3 k1 " + number(d.terms[0], 6);
        case DistortionModel::poly5:
            return "poly5 k1 " + number(d.terms[0], 6) + ", k2 " + number(d.terms[1], 6);
        case DistortionModel::ptlens:
            return "ptlens a " + number(d.terms[0], 6) + ", b " + number(d.terms[1], 6) + ", c " +
                   number(d.terms[2], 6);
        case DistortionModel::none:
            break;
    }
    return "none";
}

// The terms of the two channels alternate, red at the even places and blue at the odd ones. For
// poly3 the red v, c and b are therefore terms 0, 2 and 4, and the blue ones 1, 3 and 5.
std::string tcaWords(const TcaCalibration& t) {
    if (t.model == TcaModel::linear)
        return "linear kr " + number(t.terms[0], 8) + ", kb " + number(t.terms[1], 8);
    if (t.model == TcaModel::poly3)
        return "poly3 vr " + number(t.terms[0], 8) + ", cr " + number(t.terms[2], 6) + ", br " +
               number(t.terms[4], 6) + "; vb " + number(t.terms[1], 8) + ", cb " +
               number(t.terms[3], 6) + ", bb " + number(t.terms[5], 6);
    return "none";
}

std::string frameWords(const LensInfo& entry) {
    return "calibrated at crop factor " + number(entry.frame.cropFactor) + ", aspect ratio " +
           number(entry.frame.aspectRatio);
}

// What a correction does, for the one note of correct --lens.
std::string summaryOf(const LensProfile& profile, const LensCorrection& correction) {
    // An entry index of -1 means that the profile has no data of that kind, so the list names just
    // what was found.
    std::vector<std::string> parts;
    if (profile.distortionEntry >= 0) parts.push_back("distortion");
    if (profile.tcaEntry >= 0) parts.push_back("lateral colour");
    // The deviation is attached to the last part in the list, so this step has to stand after
    // distortion and lateral colour and before vignetting. It also needs a part to attach to:
    // geometry may be set only when one of the two was found. Deviations up to 0.0005 px go
    // unsaid.
    if (correction.geometry && correction.radial.largestDeviation() > 0.0005)
        parts.back() += " (within " + number(correction.radial.largestDeviation(), 2) + " px)";
    if (profile.vignettingEntry >= 0) parts.push_back("vignetting");
    std::string text = "lens " + profile.lens.lens().name() + " (" + profile.lens.foundBy + ")";
    if (profile.camera.entry) text += " on " + profile.camera.name();
    text += " at " + number(profile.focal) + " mm";
    if (profile.aperture > 0.0) text += " f/" + number(profile.aperture, 3);
    return text + ": " + joined(parts);
}

// Prints in two halves: first what the database holds for the lens and camera, then what
// lensCorrection makes of it. width and height are those of the image as read, not as stored,
// because the printed coefficients are meant for the pixels in that position.
void printProfile(const LensProfile& profile, int32_t width, int32_t height) {
    const LensInfo& lens = profile.lens.lens();
    if (profile.camera.entry)
        std::printf("  camera: %s (crop factor %s, %s), by %s\n", profile.camera.name().c_str(),
                    number(profile.camera.cropFactor).c_str(), profile.camera.mount.c_str(),
                    profile.cameraFoundBy.c_str());
    std::printf("  lens: %s (%s, %s, %s), by %s\n", lens.name().c_str(), lens.focalRange().c_str(),
                lensTypeName(lens.type), joined(lens.mounts).c_str(), profile.lens.foundBy.c_str());
    std::printf("  at: %s mm (%s)", number(profile.focal).c_str(), profile.focalFrom.c_str());
    if (profile.aperture > 0.0)
        std::printf(", f/%s (%s)", number(profile.aperture, 3).c_str(),
                    profile.apertureFrom.c_str());
    std::printf(", focus %s m (%s)\n", number(profile.distance).c_str(),
                profile.distanceFrom.c_str());
    std::printf("  crop factor: %s (%s)\n", number(profile.crop.value).c_str(),
                profile.crop.words.c_str());
    // Each kind of calibration may come from a different entry of the lens, so the index kept with
    // it selects the frame that is printed beside it. The lambda must not be called with a
    // negative index, hence the tests in front of each use.
    const auto entry = [&](int i) -> const LensInfo& {
        return profile.lens.entries[std::size_t(i)];
    };
    if (profile.distortionEntry >= 0)
        std::printf("  distortion: %s (%s)\n", distortionWords(profile.distortion).c_str(),
                    frameWords(entry(profile.distortionEntry)).c_str());
    if (profile.tcaEntry >= 0)
        std::printf("  lateral colour: %s (%s)\n", tcaWords(profile.tca).c_str(),
                    frameWords(entry(profile.tcaEntry)).c_str());
    if (profile.vignettingEntry >= 0)
        std::printf("  vignetting: pa k1 %s, k2 %s, k3 %s (%s)\n",
                    number(profile.vignetting.k[0], 6).c_str(),
                    number(profile.vignetting.k[1], 6).c_str(),
                    number(profile.vignetting.k[2], 6).c_str(),
                    frameWords(entry(profile.vignettingEntry)).c_str());
    for (const std::string& note : profile.notes) std::printf("  note: %s\n", note.c_str());

    Expected<LensCorrection> correction = lensCorrection(profile, width, height);
    // The profile above stays valid when no correction can be computed for this size, so the
    // failure becomes one more line of the report and does not reach the exit code.
    if (!correction) {
        std::printf("  the correction: %s\n", correction.error().message.c_str());
        return;
    }
    if (correction->geometry) {
        const LensGeometry& g = correction->radial;
        std::printf(
            "  correct's radial coefficients for %d x %d (a,b,c,d of r^4, r^3, r^2, r; r over "
            "half the shorter side):\n",
            width, height);
        const char* channels[3] = {"red", "green", "blue"};
        // The channel names are padded to five characters so that the numbers line up. The mark
        // "(fitted)" stands after the value and is not part of the option.
        for (int ch = 0; ch < 3; ++ch)
            std::printf("    --radial-%-5s %s%s\n", channels[ch],
                        radialOption(g.radial[ch]).c_str(), g.fitted[ch] ? "   (fitted)" : "");
        std::printf("  largest deviation from the database's model: %s px\n",
                    number(g.largestDeviation(), 3).c_str());
    }
    if (correction->vignetting) {
        const VignettingCorrection& v = correction->vignettingStage;
        // The centre of a row of n pixels lies at (n - 1) / 2, so these are the distances from the
        // image's centre to the centre of a corner pixel: 1999.5 and 1499.5 for 4000 x 3000. The
        // logarithm below turns the gain into stops, a gain of 2 being 1 stop.
        const double corner = vignettingGain(v, (width - 1) / 2.0, (height - 1) / 2.0);
        std::printf(
            "  vignetting stage: light x 1 / (1 + %s r^2 + %s r^4 + %s r^6), r over %s px; the "
            "corners x %s (%s stops)\n",
            number(v.k1, 6).c_str(), number(v.k2, 6).c_str(), number(v.k3, 6).c_str(),
            number(v.radius, 6).c_str(), number(corner, 3).c_str(),
            number(std::log2(corner), 2).c_str());
    }
}

// Lists only what was found: a text counts as absent when it is empty, a number when it is not
// above 0. With nothing to list, a sentence says so in place of an empty line.
void printExif(const PhotoExif& exif) {
    std::vector<std::string> parts;
    const auto text = [&](const char* name, const std::string& value) {
        if (!value.empty()) parts.push_back(std::string(name) + " '" + value + "'");
    };
    text("Make", exif.make);
    text("Model", exif.model);
    text("LensMake", exif.lensMake);
    text("LensModel", exif.lensModel);
    for (const std::string& name : exif.lensNames) text("lens tag", name);
    if (exif.focalLength > 0) parts.push_back("FocalLength " + number(exif.focalLength) + " mm");
    if (exif.focalLength35 > 0)
        parts.push_back("FocalLengthIn35mmFilm " + number(exif.focalLength35) + " mm");
    if (exif.fNumber > 0) parts.push_back("FNumber " + number(exif.fNumber, 3));
    if (exif.distance > 0) parts.push_back("distance " + number(exif.distance) + " m");
    std::printf("  EXIF: %s\n",
                parts.empty() ? "nothing about the camera or lens" : joined(parts).c_str());
    for (const std::string& problem : exif.problems) std::printf("  note: %s\n", problem.c_str());
}

int lensShow(const Invocation& call) {
    LensRequest request;
    if (!parseRequest(call.args, &request)) return kExitBadInput;
    // A bad option or a database that cannot be loaded ends the command, as no image could be
    // looked up. A failure with a single image only marks the result and the loop goes on.
    Expected<LensDatabase> database = loadLensDatabase();
    if (!database) {
        errorBox("%s", database.error().message.c_str());
        return kExitBadInput;
    }
    const std::vector<std::string>& positionals = call.args.positionals();
    int result = kExitOk;
    // Position 0 holds the word "show", so the images start at 1.
    for (std::size_t i = 1; i < positionals.size(); ++i) {
        const char* path = positionals[i].c_str();
        LoadedImage image;
        if (readImageHeader(path, &image) != 0) {
            result = kExitBadInput;
            continue;
        }
        std::printf("%s: %d x %d\n", path, image.record.width, image.record.height);
        const PhotoExif exif = photoExifOf(image.meta);
        printExif(exif);
        int32_t storedWidth = 0, storedHeight = 0;
        // A turned image needs both sizes: the angle asked for runs across the width as read,
        // while the lens and camera data describe the frame as the camera stored it.
        storedSize(image, &storedWidth, &storedHeight);
        Expected<FieldOfView> view =
            fieldOfViewOf(exif, &*database, image.record.width, image.record.height, storedWidth,
                          storedHeight, std::nullopt);
        if (view)
            std::printf("  horizontal field of view: %s degrees (%s)\n", number(view->hfov).c_str(),
                        view->from.c_str());
        else
            std::printf("  horizontal field of view: unknown (%s)\n", view.error().message.c_str());
        Expected<LensProfile> profile =
            findLensProfile(*database, exif, request, storedWidth, storedHeight);
        if (!profile) {
            std::printf("  lens: not found: %s\n", profile.error().message.c_str());
            // kExitToolFailed is set only over kExitOk, whereas an unreadable file sets
            // kExitBadInput whatever came before. An unreadable file thus decides the exit code in
            // whichever order the images are given.
            if (result == kExitOk) result = kExitToolFailed;
            continue;
        }
        printProfile(*profile, image.record.width, image.record.height);
    }
    return result;
}

// "crop 1, 1.611" and the models with their counts of calibrated points.
std::string entriesWords(const std::vector<LensInfo>& entries) {
    // Sets, so that a focal length calibrated in two entries counts once and the crop factors come
    // out in rising order: entries at 1.611, 1 and 1.611 print as "crop 1, 1.611".
    std::set<double> crops;
    std::set<double> distortion, tca, vignetting;
    DistortionModel dm = DistortionModel::none;
    TcaModel tm = TcaModel::none;
    std::size_t vignettingPoints = 0;
    for (const LensInfo& e : entries) {
        crops.insert(e.frame.cropFactor);
        distortion.insert(e.distortionFocals.begin(), e.distortionFocals.end());
        tca.insert(e.tcaFocals.begin(), e.tcaFocals.end());
        vignetting.insert(e.vignettingFocals.begin(), e.vignettingFocals.end());
        vignettingPoints += e.vignettingFocals.size();
        // The first model that is not none gives the name that is shown; later entries do not
        // change it.
        if (dm == DistortionModel::none) dm = e.distortionModel;
        if (tm == TcaModel::none) tm = e.tcaModel;
    }
    std::vector<std::string> cropWords;
    for (double c : crops) cropWords.push_back(number(c));
    std::vector<std::string> models;
    if (!distortion.empty())
        models.push_back(std::string("distortion ") + distortionName(dm) + " (" +
                         std::to_string(distortion.size()) +
                         (distortion.size() == 1 ? " focal length)" : " focal lengths)"));
    if (!tca.empty())
        models.push_back(std::string("lateral colour ") + tcaName(tm) + " (" +
                         std::to_string(tca.size()) + ")");
    if (!vignetting.empty())
        models.push_back("vignetting (" + std::to_string(vignetting.size()) + ")");
    if (models.empty()) models.push_back("no calibration");
    return "crop " + joined(cropWords) + "; " + joined(models);
}

int lensFind(const Invocation& call) {
    const std::vector<std::string>& positionals = call.args.positionals();
    // Position 0 is the word "find". The rest is joined with single blanks, so quotes are
    // optional: find wide 24 and find "wide 24" search for the same text.
    std::vector<std::string> words(positionals.begin() + 1, positionals.end());
    const std::string text = joined(words, " ");
    if (text.size() > kLongestExifText) {
        // The refused text is over 255 characters long, so the message quotes its first 40 only.
        reportBadValue("lens find", "at most 255 characters", text.substr(0, 40) + "...");
        return kExitBadInput;
    }
    Expected<LensDatabase> database = loadLensDatabase();
    if (!database) {
        errorBox("%s", database.error().message.c_str());
        return kExitBadInput;
    }
    const std::vector<CameraInfo> cameras = database->findCameras(text);
    const std::vector<LensInfo> lenses = database->findLenses(text);
    // One match of either kind is enough to go on. No match at all gives kExitToolFailed, which
    // tells it apart from a bad query or a database that cannot be loaded, both of which give
    // kExitBadInput.
    if (cameras.empty() && lenses.empty()) {
        errorBox("nothing in the lens database matches '%s'", text.c_str());
        return kExitToolFailed;
    }
    if (!cameras.empty()) {
        std::printf("Cameras (%zu):\n", cameras.size());
        for (const CameraInfo& c : cameras)
            std::printf("  %-40s crop %-6s %s%s%s\n", c.name().c_str(),
                        number(c.cropFactor).c_str(), c.mount.c_str(),
                        c.variant.empty() ? "" : "  ", c.variant.c_str());
    }
    if (!lenses.empty()) {
        // The blank line separates the two lists and is left out when no camera was printed before
        // it.
        std::printf("%sLenses (%zu):\n", cameras.empty() ? "" : "\n", lenses.size());
        for (const LensInfo& l : lenses) {
            // A lens can have several entries, so its mounts are merged from all those that
            // entriesOf returns; the set drops repeats and sorts the names. The same entries
            // supply the crop factors and models at the end of the line.
            const std::vector<LensInfo> entries = database->entriesOf(l);
            std::set<std::string> mounts;
            for (const LensInfo& e : entries) mounts.insert(e.mounts.begin(), e.mounts.end());
            std::printf("  %-44s %-11s %-24s %s; %s\n", l.name().c_str(), l.focalRange().c_str(),
                        lensTypeName(l.type),
                        joined(std::vector<std::string>(mounts.begin(), mounts.end())).c_str(),
                        entriesWords(entries).c_str());
        }
    }
    return kExitOk;
}

}  // namespace

std::span<const OptionDef> lensDatabaseOptionDefs() {
    // The table has static storage, so the span stays valid for callers that keep it, as
    // refuseWithScript-style loops over option names do not copy it.
    return kLensDatabaseOptions;
}

// The lens command, --lens and info's lens lines all load through here, so they look things up in
// the same database.
Expected<LensDatabase> loadLensDatabase() {
    return LensDatabase::loadDefault();
}

// Returns true in two cases: without --lens, with correction and run untouched, and with a
// correction that is ready to use. The result is split: the geometry goes into correction, the
// vignetting stage and the image's size into run. On false the command cannot go on.
bool prepareLensRun(const Arguments& args, const char* path, CorrectPrefs* correction,
                    LensRun* run) {
    if (!args.given("lens")) {
        // Without this test a lone --focal or --camera would be ignored without a word. The table
        // also holds "lens" itself, which is known to be absent in this branch.
        for (const OptionDef& def : kLensDatabaseOptions)
            if (args.given(def.longName)) {
                errorBox("--%s needs --lens", def.longName);
                return false;
            }
        return true;
    }
    // Both --lens and the radial options set the same coefficients, so giving both is refused.
    // Radial values that came from --settings are treated more mildly: they are replaced further
    // down, with a note.
    for (const char* name : kRadialOptions)
        if (args.given(name)) {
            errorBox("--lens sets the radial distortion: leave out --%s", name);
            return false;
        }
    LensRequest request;
    if (!parseRequest(args, &request)) return false;
    run->on = true;
    if (!path) {
        errorBox("--lens needs the image IN: its EXIF and size decide the correction");
        return false;
    }

    LoadedImage image;
    if (readImageHeader(path, &image) != 0) return false;
    Expected<LensDatabase> database = loadLensDatabase();
    if (!database) {
        errorBox("%s", database.error().message.c_str());
        return false;
    }
    int32_t storedWidth = 0, storedHeight = 0;
    storedSize(image, &storedWidth, &storedHeight);
    const PhotoExif exif = photoExifOf(image.meta);
    // The profile is looked up by the size as stored, but the correction below is computed for the
    // size as read, which is the one the pixels have when they are corrected.
    Expected<LensProfile> profile =
        findLensProfile(*database, exif, request, storedWidth, storedHeight);
    if (!profile) {
        errorBox("--lens %s: %s", request.lens.c_str(), profile.error().message.c_str());
        return false;
    }
    run->width = image.record.width;
    run->height = image.record.height;
    Expected<LensCorrection> lens = lensCorrection(*profile, run->width, run->height);
    if (!lens) {
        errorBox("--lens %s: %s", request.lens.c_str(), lens.error().message.c_str());
        return false;
    }
    // A lens with vignetting data alone leaves correction as it is, so radial values from
    // --settings stay in force.
    if (lens->geometry) {
        if (correction->radial)
            errorBox("note: the lens replaces the radial distortion of --settings");
        applyGeometry(lens->radial, correction);
    }
    run->vignetting = lens->vignetting;
    run->stage = lens->vignettingStage;
    // errorBox carries notes here as well as errors; these calls do not make the function fail.
    errorBox("note: %s", summaryOf(*profile, *lens).c_str());
    for (const std::string& note : profile->notes) errorBox("note: %s", note.c_str());
    return true;
}

// Fills image->hfov from EXIF, and image->format too when the user gave none. option selects the
// wording: with a name, the angle stands in for that missing option; with null, the messages name
// the image file instead.
bool fieldOfViewFromExif(const char* path, const LoadedImage& loaded, bool formatGiven,
                         ImageRecord* image, const char* option, RunLensDatabase* database) {
    const std::string missing = option ? std::string("option '") + option + "' is required"
                                       : std::string("'") + path + "' has no field of view";
    std::optional<LensType> type;
    if (formatGiven) {
        // A given projection must correspond to a type of lens, or the focal length says nothing
        // about the angle. Testing this first avoids loading the database for a case that fails
        // anyway.
        type = lensTypeOfProjection(image->format);
        if (!type) {
            errorBox("%s: EXIF gives no field of view for this projection", missing.c_str());
            return false;
        }
    }
    // db may be null when the database could not be loaded. The search goes ahead without it, and
    // if an angle is found all the same, the note gives the reason for the missing database.
    const LensDatabase* db = database->get();
    const PhotoExif exif = photoExifOf(loaded.meta);
    int32_t storedWidth = 0, storedHeight = 0;
    storedSize(loaded, &storedWidth, &storedHeight);
    Expected<FieldOfView> view = fieldOfViewOf(exif, db, loaded.record.width, loaded.record.height,
                                               storedWidth, storedHeight, type);
    if (!view) {
        errorBox("%s: EXIF of '%s' gives none: %s", missing.c_str(), path,
                 view.error().message.c_str());
        return false;
    }
    image->hfov = view->hfov;
    // The type of lens that was found decides the projection only when none was given; otherwise
    // the given one had already steered the search through type.
    if (!formatGiven) image->format = projectionOfLensType(view->type);
    std::string from = view->from;
    if (!db) from += "; " + database->reason();
    if (option)
        errorBox("note: %s %s from EXIF: %s", option, number(view->hfov).c_str(), from.c_str());
    else
        errorBox("note: '%s': field of view %s degrees from EXIF: %s", path,
                 number(view->hfov).c_str(), from.c_str());
    return true;
}

// database_ is a std::unique_ptr, and destroying it needs the complete LensDatabase type. Defining
// both members here, where lens_profile.h is included, means that users of the class do not need
// that type.
RunLensDatabase::RunLensDatabase() = default;
RunLensDatabase::~RunLensDatabase() = default;

// Loads on the first call and at most once. tried_ is set before the attempt, so a failed load is
// not repeated for each image either: later calls return null again and reason_ keeps the message.
const LensDatabase* RunLensDatabase::get() {
    if (!tried_) {
        tried_ = true;
        Expected<LensDatabase> loaded = loadLensDatabase();
        if (loaded)
            database_ = std::make_unique<LensDatabase>(std::move(*loaded));
        else
            reason_ = loaded.error().message;
    }
    return database_.get();
}

void printLensLines(const LoadedImage& image, RunLensDatabase* database) {
    const PhotoExif exif = photoExifOf(image.meta);
    // Returns before get() is called, so a run over images without camera data never loads the
    // database.
    if (exif.empty()) return;
    const LensDatabase* db = database->get();
    if (!db) std::printf("  %s\n", database->reason().c_str());
    if (db) {
        LensRequest request;
        // The search is made without vignetting, yet the line below can still name it, because the
        // kinds are read from the lens's entries and not from what the profile selected.
        request.vignetting = false;
        int32_t storedWidth = 0, storedHeight = 0;
        storedSize(image, &storedWidth, &storedHeight);
        Expected<LensProfile> profile =
            findLensProfile(*db, exif, request, storedWidth, storedHeight);
        if (profile) {
            bool distortion = false, tca = false, vignetting = false;
            // One calibrated focal length in one entry is enough for a kind to be listed: the line
            // tells what the database has for the lens, not what would apply at this photo's focal
            // length.
            for (const LensInfo& entry : profile->lens.entries) {
                distortion = distortion || !entry.distortionFocals.empty();
                tca = tca || !entry.tcaFocals.empty();
                vignetting = vignetting || !entry.vignettingFocals.empty();
            }
            std::vector<std::string> kinds;
            if (distortion) kinds.push_back("distortion");
            if (tca) kinds.push_back("lateral colour");
            if (vignetting) kinds.push_back("vignetting");
            const LensInfo& found = profile->lens.lens();
            std::printf("  lens database: %s (%s), %s\n", found.name().c_str(),
                        lensTypeName(found.type), joined(kinds).c_str());
        } else {
            std::printf("  lens database: %s\n", profile.error().message.c_str());
        }
    }
    int32_t storedWidth = 0, storedHeight = 0;
    storedSize(image, &storedWidth, &storedHeight);
    // Runs with or without a database, since db may be null here. When no angle is found nothing
    // is printed, whereas lensShow gives the reason.
    Expected<FieldOfView> view = fieldOfViewOf(exif, db, image.record.width, image.record.height,
                                               storedWidth, storedHeight, std::nullopt);
    if (view)
        std::printf("  horizontal field of view: %s degrees (%s)\n", number(view->hfov).c_str(),
                    view->from.c_str());
}

int runLens(const Invocation& call) {
    // Expects at least one positional argument. lensFind and lensShow receive the whole list and
    // start at position 1 themselves.
    const std::string& what = call.args.positionals()[0];
    if (what == "find") return lensFind(call);
    if (what == "show") return lensShow(call);
    errorBox("usage: kvfilters lens find TEXT... | show IMAGE... (not '%s')", what.c_str());
    return kExitBadInput;
}

}  // namespace kv::cli
