/*
 * Turns the tag texts of a photograph into a PhotoExif. photoExifFromTags asks the tag source for
 * one key after another; a Reader cleans and checks names, focal lengths, the f-number and pixel
 * sizes, and adds refusals of the first three to the result's problems. The aperture fallback,
 * distances and focal-plane values are parsed directly, and an unusable one just leaves its field
 * at 0. Numbers all go through parseExifNumber, and names from the makers' tags must also pass
 * namesOneLens.
 */
#include "kvfilters/lens/photo_exif.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kv {
namespace {

// The makers' lens tags, most trusted first: names the camera wrote, then lens
// ids the reader names from its tables.
struct LensTag {
    const char* key;
    // Asks the tag source for the printed form. A lens id's raw value is a bare number, which
    // namesOneLens would turn down for having no letter.
    bool interpreted;
};
// clang-format off
constexpr LensTag kLensTags[] = {
    {"Exif.Canon.LensModel",          false},
    {"Exif.CanonCs.LensType",         true},
    {"Exif.NikonLd3.LensIDNumber",    true},
    {"Exif.NikonLd2.LensIDNumber",    true},
    {"Exif.NikonLd1.LensIDNumber",    true},
    {"Exif.Sony2.LensID",             true},
    {"Exif.Sony1.LensID",             true},
    {"Exif.Pentax.LensType",          true},
    {"Exif.PentaxDng.LensType",       true},
    {"Exif.OlympusEq.LensType",       true},
    {"Exif.Panasonic.LensType",       false},
    {"Exif.Samsung2.LensType",        true},
    {"Exif.Minolta.LensID",           true},
    {"Xmp.aux.Lens",                  false},
};

// Focus distances the makers write, printed as "2.66 m".
constexpr const char* kDistanceTags[] = {
    "Exif.NikonLd3.FocusDistance", "Exif.NikonLd2.FocusDistance", "Exif.CanonFi.FocusDistanceUpper",
};
// clang-format on

// Trimmed of spaces and NULs, control characters dropped.
std::string cleaned(std::string_view text) {
    // Control characters go first, so spaces that stood before a trailing NUL become the end of
    // the string and are trimmed too. The unsigned comparison keeps bytes from 0x80 up, such as
    // those of UTF-8 letters.
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
    const std::size_t first = out.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    const std::size_t last = out.find_last_not_of(' ');
    return out.substr(first, last - first + 1);
}

// Reads single tags and reports refusals into the PhotoExif being filled. It keeps only a
// reference and a pointer, so both the tag source and the result must outlive it.
class Reader {
  public:
    Reader(const ExifTagText& tags, PhotoExif* exif) : tags_(tags), exif_(exif) {}

    // `key` is what the tag source is asked for, `name` what people see in the message. An
    // overlong string is dropped whole instead of being cut, since a cut name could match the
    // wrong entry.
    std::string text(const char* key, const char* name, bool interpreted = false) {
        std::string value = cleaned(tags_(key, interpreted));
        if (value.size() > kLongestExifText) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "EXIF %s is %zu characters long; a name there has at most %zu", name,
                          value.size(), kLongestExifText);
            exif_->problems.push_back(line);
            return {};
        }
        return value;
    }

    // A number above 0, else 0 (with a problem when the tag is there but
    // holds no usable value).
    double positive(const char* key, const char* name, const char* unit) {
        const std::string raw = cleaned(tags_(key, false));
        if (raw.empty()) return 0.0;
        double value = 0.0;
        if (raw.size() > 64 || !parseExifNumber(raw, &value)) {
            exif_->problems.push_back(std::string("EXIF ") + name + " is not a number");
            return 0.0;
        }
        // A tag such as "0/1" parses but ends here, giving "EXIF FocalLength is 0 mm"; an absent
        // tag has already returned without a problem.
        if (!(value > 0.0)) {
            char line[128];
            std::snprintf(line, sizeof line, "EXIF %s is %g%s", name, value, unit);
            exif_->problems.push_back(line);
            return 0.0;
        }
        return value;
    }

    // A whole number from 1 to 2^31 - 1, else 0 (silently: sizes are hints).
    int32_t size(const char* key) {
        double value = 0.0;
        const std::string raw = cleaned(tags_(key, false));
        // The range is checked before the cast because converting a double that does not fit
        // int32_t is undefined. An empty text fails to parse and so gives 0; a fraction is cut
        // off.
        if (raw.size() > 32 || !parseExifNumber(raw, &value) || !(value >= 1.0) ||
            value > 2147483647.0)
            return 0;
        return static_cast<int32_t>(value);
    }

  private:
    const ExifTagText& tags_;
    PhotoExif* exif_;
};

// A printed lens id that names one lens: not a number, not "Unknown", not a
// list of candidates.
bool namesOneLens(const std::string& name) {
    if (name.empty() || name.front() == '(' || name == "Manual lens" || name == "n/a") return false;
    // These match anywhere in the name. The spaces in " or " keep a word that merely contains
    // those letters from being taken for a list of candidates.
    for (const char* word : {"Unknown", "unknown", " or ", "*OR*", "N/A", "None"})
        if (name.find(word) != std::string::npos) return false;
    // Both are required: "EF50mm f/1.8 II" passes, while a bare id such as "198" has no letter and
    // is refused.
    bool letter = false, digit = false;
    for (char c : name) {
        letter = letter || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        digit = digit || (c >= '0' && c <= '9');
    }
    return letter && digit;
}

// "2.66 m" (or "2.66") in metres; 0 for "inf" or anything else.
double metres(const std::string& text) {
    // The unit is cut off at the first space because parseExifNumber accepts nothing after the
    // number: "2.66 m" becomes "2.66". "inf" is refused there as not finite.
    double value = 0.0;
    std::string number = text;
    if (const std::size_t space = number.find(' '); space != std::string::npos)
        number = number.substr(0, space);
    if (!parseExifNumber(number, &value) || !(value > 0.0) || value > 1e6) return 0.0;
    return value;
}

}  // namespace

// from_chars ignores the locale, so the decimal sign is always a point. `*value` may be written
// even when the result is false ("12abc" stores 12), so callers must test the result before using
// it.
bool parseExifNumber(std::string_view text, double* value) {
    const auto number = [](std::string_view part, double* out) {
        if (part.empty()) return false;
        const char* end = part.data() + part.size();
        const auto result = std::from_chars(part.data(), end, *out);
        return result.ec == std::errc() && result.ptr == end && std::isfinite(*out);
    };
    // Split at the first slash: "280/10" gives 28, while "1/2/3" fails because "2/3" is not a
    // plain number.
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return number(text, value);
    double n = 0.0, d = 0.0;
    if (!number(text.substr(0, slash), &n) || !number(text.substr(slash + 1), &d) || d == 0.0)
        return false;
    *value = n / d;
    // Two finite parts can still overflow when divided, as 1e300/1e-300 does.
    return std::isfinite(*value);
}

// The views point at string literals, so they stay valid after the call. A key read in
// photoExifFromTags must be listed here as well, or a front end that fetches only these will never
// supply it.
std::vector<std::string_view> photoExifKeys() {
    std::vector<std::string_view> keys = {
        "Exif.Image.Make",
        "Exif.Image.Model",
        "Exif.Photo.LensMake",
        "Exif.Photo.LensModel",
        "Exif.Photo.FocalLength",
        "Exif.Image.FocalLength",
        "Exif.Photo.FocalLengthIn35mmFilm",
        "Exif.Photo.FNumber",
        "Exif.Photo.ApertureValue",
        "Exif.Photo.SubjectDistance",
        "Exif.Photo.FocalPlaneXResolution",
        "Exif.Photo.FocalPlaneYResolution",
        "Exif.Photo.FocalPlaneResolutionUnit",
        "Exif.Photo.PixelXDimension",
        "Exif.Photo.PixelYDimension",
    };
    for (const LensTag& tag : kLensTags) keys.push_back(tag.key);
    for (const char* key : kDistanceTags) keys.push_back(key);
    return keys;
}

PhotoExif photoExifFromTags(const ExifTagText& tags) {
    PhotoExif exif;
    Reader read(tags, &exif);
    exif.make = read.text("Exif.Image.Make", "Make");
    exif.model = read.text("Exif.Image.Model", "Model");
    exif.lensMake = read.text("Exif.Photo.LensMake", "LensMake");
    exif.lensModel = read.text("Exif.Photo.LensModel", "LensModel");
    // Needs lensModel filled already, since a maker's name equal to it is skipped. Later repeats
    // are dropped too, so the list keeps the table's order of trust.
    for (const LensTag& tag : kLensTags) {
        std::string name = read.text(tag.key, "lens name", tag.interpreted);
        if (!namesOneLens(name) || name == exif.lensModel) continue;
        bool seen = false;
        for (const std::string& other : exif.lensNames) seen = seen || other == name;
        if (!seen) exif.lensNames.push_back(std::move(name));
    }

    exif.focalLength = read.positive("Exif.Photo.FocalLength", "FocalLength", " mm");
    // Also tried when the first tag was there but refused; its problem then stays in the list even
    // if this one succeeds.
    if (exif.focalLength == 0.0)
        exif.focalLength = read.positive("Exif.Image.FocalLength", "FocalLength", " mm");
    exif.focalLength35 =
        read.positive("Exif.Photo.FocalLengthIn35mmFilm", "FocalLengthIn35mmFilm", " mm");
    exif.fNumber = read.positive("Exif.Photo.FNumber", "FNumber", "");
    // ApertureValue is in APEX units, where the f-number is 2^(value/2): 4 gives f/4, 5 about
    // f/5.66. The limits keep the result between 0.5 and 32768.
    if (exif.fNumber == 0.0) {
        double apex = 0.0;
        const std::string raw = cleaned(tags("Exif.Photo.ApertureValue", false));
        if (raw.size() <= 64 && parseExifNumber(raw, &apex) && apex > -2.0 && apex < 30.0)
            exif.fNumber = std::pow(2.0, apex / 2.0);
    }

    // Parsed into a local so that a value failing the checks below never reaches exif.distance.
    double distance = 0.0;
    const std::string subject = cleaned(tags("Exif.Photo.SubjectDistance", false));
    // 0 is unknown and 0xFFFFFFFF infinity: neither is a distance.
    if (subject.size() <= 64 && parseExifNumber(subject, &distance) && distance > 0.0 &&
        distance < 4294967295.0)
        exif.distance = distance;
    // The subject distance wins; otherwise the first maker's tag with a usable distance does, and
    // the later ones are no longer asked.
    for (const char* key : kDistanceTags)
        if (exif.distance == 0.0) exif.distance = metres(cleaned(tags(key, true)));

    // FocalPlaneResolutionUnit: 2 inch (the default), 3 cm, 4 mm, 5 micrometre.
    double unit = 25.4;
    double code = 0.0;
    // `unit` is the length of one resolution unit in mm. A missing, unreadable or other code
    // leaves it at an inch.
    if (parseExifNumber(cleaned(tags("Exif.Photo.FocalPlaneResolutionUnit", false)), &code)) {
        if (code == 3.0) unit = 10.0;
        if (code == 4.0) unit = 1.0;
        if (code == 5.0) unit = 0.001;
    }
    // Dividing pixels per unit by mm per unit gives pixels per mm: 5080 per inch / 25.4 = 200.
    double xr = 0.0, yr = 0.0;
    if (parseExifNumber(cleaned(tags("Exif.Photo.FocalPlaneXResolution", false)), &xr) && xr > 0)
        exif.focalPlaneXResolution = xr / unit;
    if (parseExifNumber(cleaned(tags("Exif.Photo.FocalPlaneYResolution", false)), &yr) && yr > 0)
        exif.focalPlaneYResolution = yr / unit;
    exif.pixelWidth = read.size("Exif.Photo.PixelXDimension");
    exif.pixelHeight = read.size("Exif.Photo.PixelYDimension");
    return exif;
}

}  // namespace kv
