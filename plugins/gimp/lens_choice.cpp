/*
 * Decides which lens the correct procedure uses and turns that choice into correction settings. A
 * choice comes from the call's parameters, from the one kept in GIMP's session data, or from a
 * dialog that starts with what the photograph's EXIF and the lens database yield. The EXIF is read
 * out of the image's serialised metadata. Applying a choice looks the lens up again for the actual
 * size, then fills in the radial correction and the vignetting stage. Functions that can fail
 * return false, with a reason in their error string where they take one.
 */
#include "lens_choice.h"

#include <cstring>
#include <map>
#include <string_view>

#include "kvfilters/lens/lens_database.h"
#include "kvfilters/lens/lens_profile.h"
#include "kvfilters/lens/photo_exif.h"
#include "lens_dialog.h"

namespace kv::gimp {
namespace {

// clang-format off
constexpr LensParameter kLensParameters[] = {
    {"lens",               GIMP_PDB_STRING, "The lens from the lens database: \"\" none, \"auto\" by the image's EXIF, or \"MAKER MODEL\""},
    {"lens-no-tca",        GIMP_PDB_INT32,  "With a lens: 1 leaves the lateral colour (colour fringes) as it is { 0, 1 }"},
    {"lens-no-vignetting", GIMP_PDB_INT32,  "With a lens: 1 leaves the vignetting as it is { 0, 1 }"},
};
// clang-format on

// The session's last choice, in GIMP's procedure data.
constexpr const char* kChoiceKey = "plug-in-kestrova-correct-lens";

// Stored and read back as raw bytes, so it may hold plain data only, no pointers or std::string.
// lastLensChoice ignores stored data of another size.
struct StoredChoice {
    // Room for 255 characters and the terminating zero.
    char lens[256];
    int32_t tca;
    int32_t vignetting;
};

// "&amp;" and the other entities of a serialised text.
std::string unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        const std::size_t end = text.find(';', i);
        // An ampersand without a closing semicolon ends the decoding; the rest of the text is
        // dropped.
        if (end == std::string_view::npos) break;
        const std::string_view entity = text.substr(i + 1, end - i - 1);
        if (entity == "amp")
            out += '&';
        else if (entity == "lt")
            out += '<';
        else if (entity == "gt")
            out += '>';
        else if (entity == "quot")
            out += '"';
        else if (entity == "apos")
            out += '\'';
        else if (!entity.empty() && entity[0] == '#') {
            const long code = std::strtol(std::string(entity.substr(1)).c_str(), nullptr,
                                          entity.size() > 1 && entity[1] == 'x' ? 16 : 10);
            if (code > 0 && code < 128) out += char(code);
        }
        // Moves to the semicolon, and the loop's increment steps past it. In "A&amp;B" i goes from
        // 1 to 5 and on to 6, giving "A&B".
        i = end;
    }
    return out;
}

// The image's metadata tags, as GIMP serialises them: <tag name="KEY">VALUE</tag>.
std::map<std::string, std::string> imageTags(int32_t image) {
    std::map<std::string, std::string> tags;
    GimpMetadata* metadata = gimp_image_get_metadata(image);
    // An image without metadata gives an empty map, which the callers see as missing tags.
    if (!metadata) return tags;
    gchar* xml = gimp_metadata_serialize(metadata);
    g_object_unref(metadata);
    if (!xml) return tags;
    // A view into xml, not a copy: xml may be freed only after the loop. The map holds strings of
    // its own.
    const std::string_view text = xml;
    std::size_t at = 0;
    while ((at = text.find("<tag name=\"", at)) != std::string_view::npos) {
        // 11 is the length of the searched text, from the angle bracket to the opening quote.
        const std::size_t nameStart = at + 11;
        const std::size_t nameEnd = text.find('"', nameStart);
        const std::size_t valueStart = text.find('>', nameEnd);
        const std::size_t valueEnd = text.find("</tag>", valueStart);
        // One test covers all three searches, since a find that starts at npos returns npos again.
        if (nameEnd == std::string_view::npos || valueStart == std::string_view::npos ||
            valueEnd == std::string_view::npos)
            break;
        const std::string_view attributes = text.substr(nameEnd, valueStart - nameEnd);
        // Values GIMP had to encode are not the strings and numbers looked for.
        if (attributes.find("encoding") == std::string_view::npos)
            tags[std::string(text.substr(nameStart, nameEnd - nameStart))] =
                unescaped(text.substr(valueStart + 1, valueEnd - valueStart - 1));
        at = valueEnd;
    }
    g_free(xml);
    return tags;
}

PhotoExif exifOfImage(int32_t image) {
    const std::map<std::string, std::string> tags = imageTags(image);
    // A missing tag is answered with an empty string.
    return photoExifFromTags([&](std::string_view key, bool) {
        const auto it = tags.find(std::string(key));
        return it == tags.end() ? std::string() : it->second;
    });
}

// Short form for the dialog's text: 50.0 becomes "50" and 2.8 stays "2.8".
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace

std::span<const LensParameter> lensParameters() {
    return kLensParameters;
}

// No values at all is valid and leaves the default choice. On failure, error names the parameter
// at fault.
bool lensChoiceOf(std::span<const ParameterValue> values, LensChoice* choice, std::string* error) {
    *choice = LensChoice{};
    if (!values.empty()) {
        if (values[0].text.size() > kLongestExifText) {
            *error = "lens: a name of at most 255 characters";
            return false;
        }
        choice->lens = values[0].text;
    }
    // The parameters say what to leave out, the choice says what to do, so the value is inverted:
    // lens-no-tca 1 makes tca false. Values missing at the end keep their defaults.
    for (std::size_t i = 1; i < values.size() && i < 3; ++i) {
        if (values[i].integer != 0 && values[i].integer != 1) {
            *error = std::string(kLensParameters[i].name) + ": 0 or 1";
            return false;
        }
        (i == 1 ? choice->tca : choice->vignetting) = values[i].integer == 0;
    }
    return true;
}

LensChoice lastLensChoice() {
    LensChoice choice;
    StoredChoice stored{};
    // The size is compared first, because gimp_get_data copies the whole stored block into the
    // buffer, whatever its length.
    if (gimp_get_data_size(kChoiceKey) == int(sizeof stored) &&
        gimp_get_data(kChoiceKey, &stored)) {
        // Guarantees an end to the string before it is read as one.
        stored.lens[sizeof stored.lens - 1] = '\0';
        choice.lens = stored.lens;
        choice.tca = stored.tca != 0;
        choice.vignetting = stored.vignetting != 0;
    }
    return choice;
}

void keepLensChoice(const LensChoice& choice) {
    StoredChoice stored{};
    // Copies at most 255 characters; the zeroed struct supplies the terminator.
    std::strncpy(stored.lens, choice.lens.c_str(), sizeof stored.lens - 1);
    stored.tca = choice.tca;
    stored.vignetting = choice.vignetting;
    // GIMP holds the data for its session, so it outlasts this plug-in process and the next run
    // can read it.
    gimp_set_data(kChoiceKey, &stored, sizeof stored);
}

// Returns false only when the dialog does, and the choice is then untouched.
bool askLensChoice(int32_t image, LensChoice* choice) {
    const PhotoExif exif = exifOfImage(image);
    // Without a camera or lens name there is nothing to look up: no dialog appears, and the choice
    // passed in stands.
    if (exif.make.empty() && exif.model.empty() && exif.lensModel.empty()) return true;
    std::string finding;
    bool found = false, tca = false, vignetting = false;
    Expected<LensDatabase> database = LensDatabase::loadDefault();
    if (!database) {
        finding = database.error().message;
    } else {
        LensRequest request;
        request.vignetting = false;  // the aperture is asked for below
        Expected<LensProfile> profile = findLensProfile(*database, exif, request, 0, 0);
        if (!profile) {
            finding =
                "The lens database has nothing for this photograph: " + profile.error().message;
        } else {
            found = true;
            const LensInfo& lens = profile->lens.lens();
            // One entry with the data is enough to offer a correction. Vignetting also needs the
            // aperture from the EXIF.
            for (const LensInfo& entry : profile->lens.entries) {
                tca = tca || !entry.tcaFocals.empty();
                vignetting = vignetting || (!entry.vignettingFocals.empty() && exif.fNumber > 0.0);
            }
            finding = "EXIF names " + lens.name() + " at " + number(profile->focal) + " mm" +
                      (exif.fNumber > 0.0 ? " f/" + number(exif.fNumber) : std::string()) +
                      (profile->camera.entry ? " on " + profile->camera.name() : std::string()) +
                      ".\nThe lens database corrects its distortion" +
                      (tca ? ", its lateral colour" : "") +
                      (vignetting ? " and its vignetting" : "") + ".";
        }
    }
    // The lens starts switched on only if one was found and the last choice was "auto"; a lens
    // chosen by name starts switched off.
    LensDialogChoice record{found && choice->lens == "auto", choice->tca, choice->vignetting};
    if (!runLensDialog(finding, found, tca, vignetting, &record)) return false;
    // The dialog yields "auto" or no lens, never a name, so a name passed in is replaced here.
    choice->lens = record.use && found ? "auto" : "";
    choice->tca = record.tca != 0;
    choice->vignetting = record.vignetting != 0;
    return true;
}

bool applyLensChoice(const LensChoice& choice, int32_t image, int32_t drawable, int32_t width,
                     int32_t height, bool wholeImage, CorrectPrefs* correction,
                     VignettingCorrection* stage, bool* vignetting, std::string* error) {
    *vignetting = false;
    // Comes before the test for the whole image, so that a correction without a lens still works
    // on a selection.
    if (choice.lens.empty()) return true;
    (void)drawable;
    if (!wholeImage) {
        *error =
            "the lens correction works on the whole photograph: select none, and run it on a "
            "layer of the image's size";
        return false;
    }
    Expected<LensDatabase> database = LensDatabase::loadDefault();
    if (!database) {
        *error = database.error().message;
        return false;
    }
    LensRequest request;
    request.lens = choice.lens;
    request.tca = choice.tca;
    request.vignetting = choice.vignetting;
    const PhotoExif exif = exifOfImage(image);
    // Unlike the lookup for the dialog, this one has the real size and the confirmed vignetting
    // setting.
    Expected<LensProfile> profile = findLensProfile(*database, exif, request, width, height);
    if (!profile) {
        *error = profile.error().message;
        return false;
    }
    Expected<LensCorrection> lens = lensCorrection(*profile, width, height);
    if (!lens) {
        *error = lens.error().message;
        return false;
    }
    // correction and stage are written only after the steps that can fail, so an error leaves both
    // as they were. Without geometry data, the radial settings stay the user's own.
    if (lens->geometry) applyGeometry(lens->radial, correction);
    *vignetting = lens->vignetting;
    *stage = lens->vignettingStage;
    return true;
}

}  // namespace kv::gimp
