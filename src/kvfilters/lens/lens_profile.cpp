/*
 * Settles which camera, lens, focal length, aperture and distance a photograph was taken with, and
 * turns the matching calibrations into corrections. findLensProfile does the choosing, with the
 * request's values before EXIF's, and records where each came from; lensCorrection then converts
 * that profile for a given pixel size, so one profile can serve several sizes. The index of the
 * lens entry used for each kind of calibration links the two, and a negative index means that kind
 * is left out. fieldOfViewOf stands apart: it works out the horizontal angle of view, with or
 * without a database.
 */
#include "kvfilters/lens/lens_profile.h"

#include <cmath>
#include <cstdio>

namespace kv {
namespace {

// Four significant digits, trailing zeros dropped: 24.0 gives "24", 1.52345 gives "1.523".
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", value);
    return text;
}

// The database's camera crop, unless FocalLengthIn35mmFilm says that the
// photograph is a crop of its frame (a crop mode, digital zoom): that wins
// when the two differ by more than its rounding to whole mm explains.
CropFactor correctionCrop(const PhotoExif& exif, const CameraInfo& camera, int32_t storedWidth,
                          int32_t storedHeight) {
    // The camera's crop is passed as 0 so that the answer rests on EXIF alone and can be compared
    // with the database's.
    const CropFactor fromExif = cropFactorOf(exif, 0.0, storedWidth, storedHeight);
    if (camera.entry && camera.cropFactor > 0.0) {
        // An EXIF crop of 1.5 on a camera listed at 1.0 is 50 % off and wins; 1.54 against 1.53 is
        // under 1 % off and the database's value stays. A crop from another EXIF source does not
        // displace the database's.
        const bool cropMode = fromExif.source == CropSource::focalLength35 &&
                              std::fabs(fromExif.value / camera.cropFactor - 1.0) > 0.05;
        if (!cropMode) {
            CropFactor crop;
            crop.value = camera.cropFactor;
            crop.source = CropSource::camera;
            crop.words = "the lens database's camera";
            return crop;
        }
    }
    return fromExif;
}

// The first entry of the match that has a calibration of the kind, by focals.
template <typename Focals>
int firstEntryWith(const LensMatch& match, Focals focals) {
    // Entries are ordered best for the camera first, so the first one with data is the best that
    // can serve. The result is -1 when none has any.
    for (std::size_t i = 0; i < match.entries.size(); ++i)
        if (!focals(match.entries[i]).empty()) return int(i);
    return -1;
}

}  // namespace

Expected<LensProfile> findLensProfile(const LensDatabase& database, const PhotoExif& exif,
                                      const LensRequest& request, int32_t storedWidth,
                                      int32_t storedHeight) {
    LensProfile profile;
    const bool automatic = request.lens == "auto";
    const struct {
        double value;
        const char* what;
    } given[] = {{request.focal, "--focal must be above 0 mm"},
                 {request.aperture, "--aperture must be an f-number above 0"},
                 {request.distance, "--distance must be above 0 m"}};
    // A 0 means not given and passes here; the later steps test for values above 0 and then fall
    // back to EXIF.
    for (const auto& g : given)
        if (g.value < 0.0 || !std::isfinite(g.value)) return invalidInput(g.what);

    // A camera named in the request must be found, or the call fails. One that EXIF names may be
    // missing: that leaves a note and an empty record.
    if (!request.camera.empty()) {
        Expected<CameraInfo> camera = database.cameraByName(request.camera);
        if (!camera) return camera.error();
        profile.camera = *camera;
        profile.cameraFoundBy = "--camera '" + request.camera + "'";
    } else if (Expected<CameraInfo> camera = database.cameraOfPhoto(exif)) {
        profile.camera = *camera;
        profile.cameraFoundBy = "EXIF Make '" + exif.make + "', Model '" + exif.model + "'";
    } else {
        profile.notes.push_back(camera.error().message + ": the lens is looked up for any camera");
    }
    // Null makes the lens lookup accept any camera. Otherwise it points into profile, which must
    // stay in place while it is used.
    const CameraInfo* camera = profile.camera.entry ? &profile.camera : nullptr;

    profile.crop = correctionCrop(exif, profile.camera, storedWidth, storedHeight);
    // Reached when neither the database nor EXIF gives a crop factor; without one the calibrated
    // radii cannot be scaled to this photograph.
    if (!(profile.crop.value > 0.0)) {
        const std::string who =
            exif.make.empty() && exif.model.empty()
                ? "EXIF names no camera"
                : "camera '" + exif.make + " " + exif.model + "' is not in the lens database";
        return invalidInput(who + " and EXIF gives no crop factor: name the camera with --camera");
    }

    Expected<LensMatch> lens =
        automatic ? database.lensOfPhoto(camera, exif) : database.lensByName(camera, request.lens);
    if (!lens) return lens.error();
    profile.lens = std::move(*lens);
    // Refers into profile.lens, so it is taken after the move, and the entries must not be changed
    // from here on.
    const LensInfo& first = profile.lens.lens();

    if (request.focal > 0.0) {
        profile.focal = request.focal;
        profile.focalFrom = "--focal";
    } else if (exif.focalLength > 0.0) {
        profile.focal = exif.focalLength;
        // A lens that does not zoom leaves no doubt about its focal length, so EXIF may lack it.
        profile.focalFrom = "EXIF FocalLength";
    } else if (!first.zoom() && first.minFocal > 0.0) {
        profile.focal = first.minFocal;
        profile.focalFrom = "the lens's one focal length";
    } else {
        std::string why = "EXIF has no focal length";
        // The space after the tag's name keeps a problem with FocalLengthIn35mmFilm from being
        // given as the reason. The last match is the one reported.
        for (const std::string& problem : exif.problems)
            if (problem.find("EXIF FocalLength ") != std::string::npos) why = problem;
        return invalidInput(why + ": give --focal MM");
    }
    // Applies to EXIF's focal length as well as a given one, before any calibration is
    // interpolated: 200 mm is refused for a 24-105 mm lens.
    if (!first.reaches(profile.focal))
        return invalidInput((profile.focalFrom == "--focal" ? "--focal " : "the focal length ") +
                            number(profile.focal) + " mm is outside the range of " + first.name() +
                            " (" + first.focalRange() + ")");

    // Each kind is searched for by itself, so distortion may come from one entry and vignetting
    // from another, each with its own calibration frame.
    if (request.distortion)
        profile.distortionEntry =
            firstEntryWith(profile.lens, [](const LensInfo& l) { return l.distortionFocals; });
    if (request.tca)
        profile.tcaEntry =
            firstEntryWith(profile.lens, [](const LensInfo& l) { return l.tcaFocals; });
    if (request.vignetting)
        profile.vignettingEntry =
            firstEntryWith(profile.lens, [](const LensInfo& l) { return l.vignettingFocals; });

    if (request.aperture > 0.0) {
        profile.aperture = request.aperture;
        profile.apertureFrom = "--aperture";
    } else if (exif.fNumber > 0.0) {
        // The test for a missing aperture needs vignettingEntry, so the entries are chosen first.
        // Without vignetting to correct, a missing aperture is no error.
        profile.aperture = exif.fNumber;
        profile.apertureFrom = "EXIF FNumber";
    } else if (profile.vignettingEntry >= 0) {
        return invalidInput(
            "the aperture is needed for the vignetting and EXIF has none: give --aperture F, or "
            "--no-vignetting");
    }
    if (request.distance > 0.0) {
        profile.distance = request.distance;
        profile.distanceFrom = "--distance";
    } else if (exif.distance > 0.0) {
        profile.distance = exif.distance;
        profile.distanceFrom = "EXIF";
    } else {
        // Unlike focal length and aperture, a missing distance is not refused; a far one stands
        // in, and distanceFrom says so.
        profile.distance = kUnknownDistance;
        profile.distanceFrom = "unknown, taken as 1000 m";
    }

    const auto entry = [&](int i) -> const LensInfo& {
        return profile.lens.entries[std::size_t(i)];
    };
    if (profile.distortionEntry >= 0)
        profile.distortion = database.distortionAt(entry(profile.distortionEntry), profile.focal);
    else if (request.distortion)
        profile.notes.push_back("the database has no distortion calibration for " + first.name());
    if (profile.tcaEntry >= 0)
        profile.tca = database.tcaAt(entry(profile.tcaEntry), profile.focal);
    else if (request.tca)
        profile.notes.push_back("the database has no lateral colour calibration for " +
                                first.name());
    if (profile.vignettingEntry >= 0) {
        profile.vignetting = database.vignettingAt(entry(profile.vignettingEntry), profile.focal,
                                                   profile.aperture, profile.distance);
        // Having calibrated focal lengths does not ensure a result at this focal length, aperture
        // and distance. The index is dropped then, as convertVignetting would refuse the absent
        // calibration and fail the whole correction.
        if (!profile.vignetting.present) profile.vignettingEntry = -1;
    } else if (request.vignetting) {
        profile.notes.push_back("the database has no vignetting calibration for " + first.name());
    }
    // The conversion measures its radii from the image centre and has no place for a shift, so the
    // user is told.
    if (first.centreX != 0.0 || first.centreY != 0.0)
        profile.notes.push_back("the calibrated shift of the lens's centre is left out");

    // Comes after the vignetting lookup, which may have dropped its index. A profile that is
    // returned thus has at least one entry to work with.
    if (profile.distortionEntry < 0 && profile.tcaEntry < 0 && profile.vignettingEntry < 0)
        return invalidInput("the lens database has no calibration of " + first.name() +
                            " for what was asked");
    return profile;
}

Expected<LensCorrection> lensCorrection(const LensProfile& profile, int32_t width, int32_t height) {
    LensCorrection correction;
    const PhotoFrame photo{width, height, profile.crop.value};
    // A kind without an entry gets the default frame, which passes the checks in convertGeometry;
    // its model is none, so the frame has no effect on the result.
    const auto frameOf = [&](int i) {
        return i >= 0 ? profile.lens.entries[std::size_t(i)].frame : CalibrationFrame{};
    };
    // Distortion and lateral colour are converted in one call, because red and blue are scaled at
    // radii that the distortion has already moved.
    if (profile.distortionEntry >= 0 || profile.tcaEntry >= 0) {
        Expected<LensGeometry> geometry =
            convertGeometry(profile.distortion, frameOf(profile.distortionEntry), profile.tca,
                            frameOf(profile.tcaEntry), photo);
        if (!geometry) return geometry.error();
        correction.geometry = true;
        correction.radial = *geometry;
    }
    if (profile.vignettingEntry >= 0) {
        Expected<VignettingCorrection> stage =
            convertVignetting(profile.vignetting, frameOf(profile.vignettingEntry), photo);
        if (!stage) return stage.error();
        correction.vignetting = true;
        correction.vignettingStage = *stage;
    }
    return correction;
}

Expected<FieldOfView> fieldOfViewOf(const PhotoExif& exif, const LensDatabase* database,
                                    int32_t width, int32_t height, int32_t storedWidth,
                                    int32_t storedHeight, std::optional<LensType> type) {
    FieldOfView view;
    double cameraCrop = 0.0;
    // Holds why the camera or the lens was not found. These failures do not stop the calculation;
    // the text is used at the end if no lens turns up.
    std::vector<std::string> unknown;
    std::optional<LensInfo> lens;
    if (database) {
        if (Expected<CameraInfo> camera = database->cameraOfPhoto(exif)) {
            cameraCrop = camera->cropFactor;
            if (Expected<LensMatch> match = database->lensOfPhoto(&*camera, exif))
                lens = match->lens();
            else
                unknown.push_back(match.error().message);
        } else {
            // An unknown camera still leaves a lookup for any camera, since the lens type is worth
            // having. If that fails too, the camera's message is the one kept.
            unknown.push_back(camera.error().message);
            if (Expected<LensMatch> match = database->lensOfPhoto(nullptr, exif))
                lens = match->lens();
        }
    }
    double focal = exif.focalLength;
    CropFactor crop = cropFactorOf(exif, cameraCrop, storedWidth, storedHeight);
    std::string focalWords = "FocalLength " + number(exif.focalLength) + " mm";
    // The equivalent already includes the crop, so it goes with a factor of 1: 75 mm at crop 1
    // sees what 50 mm sees at crop 1.5.
    if (!(focal > 0.0) && exif.focalLength35 > 0.0) {
        focal = exif.focalLength35;
        crop.value = 1.0;
        crop.words = "its 35 mm equivalent";
        focalWords = "FocalLengthIn35mmFilm " + number(focal) + " mm";
    }
    if (!(focal > 0.0)) {
        std::string why = "EXIF has no focal length";
        // Either focal length tag could have served here, so a problem with either is accepted as
        // the reason.
        for (const std::string& problem : exif.problems)
            if (problem.find("FocalLength") != std::string::npos) why = problem;
        return failure(why);
    }
    if (!(crop.value > 0.0))
        return failure(
            "EXIF gives no crop factor (no FocalLengthIn35mmFilm, a camera the lens database does "
            "not know, no FocalPlaneXResolution)");

    // The caller's type comes first, then the lens's; without both it is unknown, which the text
    // below reports as taken as rectilinear.
    view.type = type ? *type : lens ? lens->type : LensType::unknown;
    double real = focal;
    // The nominal length is replaced just where the type came from the lens and is known not to be
    // rectilinear. With a type given by the caller the nominal one is kept.
    if (lens && !type && database && crop.source != CropSource::none &&
        view.type != LensType::rectilinear && view.type != LensType::unknown)
        real = database->realFocalLength(*lens, focal);
    Expected<double> hfov = horizontalFieldOfView(real, crop.value, width, height, view.type);
    if (!hfov) return failure(hfov.error().message);
    view.hfov = *hfov;
    view.from = focalWords;
    // Names the real length when it differs, as in "FocalLength 8 mm (real 7.5 mm)", so that the
    // angle can be followed from the text.
    if (real != focal) view.from += " (real " + number(real) + " mm)";
    view.from += ", crop factor " + number(crop.value) + " by " + crop.words + ", " +
                 (view.type == LensType::unknown ? std::string("taken as rectilinear")
                                                 : std::string(lensTypeName(view.type)));
    if (type)
        view.from += " (as given)";
    else if (lens)
        view.from += " (" + lens->name() + ")";
    else if (!unknown.empty())
        view.from += " (" + unknown.back() + ")";
    return view;
}

}  // namespace kv
