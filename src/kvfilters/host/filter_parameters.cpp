/*
 * Describes the options of five tools as rows of data, so that a front end can list, read, check
 * and set them by name without knowing the records. A row holds the byte offset of its field, its
 * type and its accepted values; the rows are grouped in constant tables and joined once into a
 * list per tool. A caller takes a row from filterParameters or findFilterParameter and passes it
 * with the matching record to getParameter or setParameter. After the last change,
 * completeFilterOptions has to fill in what is derived from the values set.
 */
#include "kvfilters/host/filter_parameters.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/core/remap_prefs.h"
#include "kvfilters/core/turn_view_prefs.h"
#include "kvfilters/engine/interpolators.h"
#include "kvfilters/filters/remap.h"
#include "kvfilters/geometry/corrections.h"
#include "kvfilters/geometry/projection_table.h"
#include "kvfilters/host/filter_dispatch.h"
#include "kvfilters/host/prefs_store.h"
#include "kvfilters/platform/temp_file.h"

namespace kv {
namespace {

using T = ParameterType;
using A = ParameterArea;
using Ch = ParameterChoices;

// Stands for no bound: acceptedText describes a row that reaches from minus to plus this value as
// "any number". Bounds are doubles for whole numbers too, since a row has one pair of them for
// both types.
constexpr double kAnyNumber = 1e300;
constexpr double kMaxSide = 1000000;
constexpr double kMaxFeather = 1000;

// The size of 0 and TextKind::Path only fill the row: both are read for text rows alone.
constexpr FilterParameter number(const char* name, A area, uint32_t offset, double minimum,
                                 double maximum, const char* description) {
    return {name,      T::Double, area,    offset,         0,
            Ch::Range, minimum,   maximum, TextKind::Path, description};
}
// A value has to pass both tests, the bounds and the list behind choices. With Ch::Range there is
// no list and the bounds decide alone.
constexpr FilterParameter whole(const char* name, A area, uint32_t offset, Ch choices,
                                double minimum, double maximum, const char* description) {
    return {name,    T::Int32, area,    offset,         0,
            choices, minimum,  maximum, TextKind::Path, description};
}
// Fixed to the options record, which is why the switches of GeneralPrefs further down are written
// with whole and A::General.
constexpr FilterParameter toggle(const char* name, uint32_t offset, const char* description) {
    return whole(name, A::Options, offset, Ch::Switch, 0, 1, description);
}
// size is that of the whole character array with its terminating zero, so the longest text has
// size - 1 characters.
constexpr FilterParameter text(const char* name, A area, uint32_t offset, uint32_t size,
                               TextKind kind, const char* description) {
    return {name, T::Text, area, offset, size, Ch::Range, 0, 0, kind, description};
}
// A number of the options record without bounds: angles, shifts, coefficients.
constexpr FilterParameter real(const char* name, uint32_t offset, const char* description) {
    return number(name, A::Options, offset, -kAnyNumber, kAnyNumber, description);
}
constexpr FilterParameter fov(const char* name, uint32_t offset, const char* description) {
    return number(name, A::Options, offset, 0, 360, description);
}
constexpr FilterParameter side(const char* name, uint32_t offset, const char* description) {
    return whole(name, A::Options, offset, Ch::Range, 0, kMaxSide, description);
}

// A macro because offsetof needs the member's name itself. The member may be nested or an array
// element, such as image.hfov or vertical_params[0].
#define KV_AT(Record, member) static_cast<uint32_t>(offsetof(Record, member))

// clang-format off
using R = RemapPrefs;
// The bounds span the projection numbers; the choice list then narrows them to those in
// kRemapProjections.
constexpr FilterParameter kRemap[] = {
    whole ("from", A::Options, KV_AT(R, from), Ch::RemapProjection, 0, kProjectionCount - 1, "Projection of the source"),
    whole ("to",   A::Options, KV_AT(R, to),   Ch::RemapProjection, 0, kProjectionCount - 1, "Projection of the result"),
    fov   ("hfov", KV_AT(R, hfov), "Horizontal field of view of the source, degrees"),
    fov   ("vfov", KV_AT(R, vfov), "Vertical field of view of a cylindrical or mirror result, degrees"),
};

using P = PerspectivePrefs;
// The format's bounds of 0 and 6 enclose numbers that are not choices: 3 lies within them but is
// refused, because the list holds 0 and 6 only.
constexpr FilterParameter kPerspective[] = {
    whole ("format", A::Options, KV_AT(P, format), Ch::TurnViewFormat, 0, 6, "Projection of the source"),
    fov   ("hfov",   KV_AT(P, hfov),   "Horizontal field of view of the source, degrees"),
    real ("turn-x", KV_AT(P, turnX),  "Turn to the right, degrees; with turn-by-point the column of the point to turn to"),
    real ("turn-y", KV_AT(P, turnY),  "Turn up, degrees; with turn-by-point the row of the point to turn to"),
    toggle("turn-by-point", KV_AT(P, turnByPoint), "turn-x and turn-y are a point of the source, pixels from its top left"),
    real ("rotate", KV_AT(P, rotate), "Rotation about the view axis, degrees"),
    side  ("width",  KV_AT(P, width),  "Width of the result, pixels; 0 for the source's"),
    side  ("height", KV_AT(P, height), "Height of the result, pixels; 0 for the source's"),
};

// Offsets within a CorrectPrefs: the correct tool's record, or the correction
// of the view inside AdjustPrefs.
using C = CorrectPrefs;
// The letters run against the index: the element at index i belongs to the power i + 1 of r, so d
// is at 0 and a at 3. The element at index 4 has no row, since completeFilterOptions computes it
// from the coefficients.
#define KV_RADIAL(colour, ch)                                                                          \
    real("radial-" colour "-a", KV_AT(C, radial_params[ch][3]), "Radial shift of " colour ": a of r_src = a r^4 + b r^3 + c r^2 + d r"), \
    real("radial-" colour "-b", KV_AT(C, radial_params[ch][2]), "Radial shift of " colour ": b"), \
    real("radial-" colour "-c", KV_AT(C, radial_params[ch][1]), "Radial shift of " colour ": c"), \
    real("radial-" colour "-d", KV_AT(C, radial_params[ch][0]), "Radial shift of " colour ": d")
// Shared by correct, insert and extract. The offsets count from the start of a CorrectPrefs, and
// append moves them for the two tools that keep the correction inside an AdjustPrefs.
constexpr FilterParameter kLens[] = {
    toggle("radial", KV_AT(C, radial), "Radial shift (lens distortion, per colour channel)"),
    KV_RADIAL("red", 0),
    KV_RADIAL("green", 1),
    KV_RADIAL("blue", 2),
    whole ("radial-mode", A::Options, KV_AT(C, correction_mode), Ch::RadialMode, 0, 2, "How the radial shift runs"),
    toggle("vertical-shift", KV_AT(C, vertical), "Vertical shift of the optical centre"),
    real ("vertical-shift-red",   KV_AT(C, vertical_params[0]), "Vertical shift of red, pixels"),
    real ("vertical-shift-green", KV_AT(C, vertical_params[1]), "Vertical shift of green, pixels"),
    real ("vertical-shift-blue",  KV_AT(C, vertical_params[2]), "Vertical shift of blue, pixels"),
    toggle("horizontal-shift", KV_AT(C, horizontal), "Horizontal shift of the optical centre"),
    real ("horizontal-shift-red",   KV_AT(C, horizontal_params[0]), "Horizontal shift of red, pixels"),
    real ("horizontal-shift-green", KV_AT(C, horizontal_params[1]), "Horizontal shift of green, pixels"),
    real ("horizontal-shift-blue",  KV_AT(C, horizontal_params[2]), "Horizontal shift of blue, pixels"),
    toggle("shear", KV_AT(C, shear), "Shear"),
    real ("shear-x", KV_AT(C, shear_x), "Horizontal shear g: x moves by g pixels over the height"),
    real ("shear-y", KV_AT(C, shear_y), "Vertical shear t: y moves by t pixels over the width"),
};
#undef KV_RADIAL

// These stages and the Fourier rows are offered by the correct tool only; the insert and extract
// lists leave them out, although their record contains a whole CorrectPrefs.
constexpr FilterParameter kCorrectStages[] = {
    toggle("resize", KV_AT(C, resize), "Scale to a new size"),
    side  ("resize-width",  KV_AT(C, resize_width),  "Width after scaling, pixels; 0 keeps the aspect ratio"),
    side  ("resize-height", KV_AT(C, resize_height), "Height after scaling, pixels; 0 keeps the aspect ratio"),
    toggle("luminance", KV_AT(C, luminance), "Radial luminance correction"),
    real ("luminance-red",   KV_AT(C, lum_params[0]), "Radial luminance of red, 8-bit sample units"),
    real ("luminance-green", KV_AT(C, lum_params[1]), "Radial luminance of green, 8-bit sample units"),
    real ("luminance-blue",  KV_AT(C, lum_params[2]), "Radial luminance of blue, 8-bit sample units"),
};

// Modes 2 and 3 lie within the bounds but are not in the list of choicesOf, so setParameter
// refuses them. The noise filter has only the choices 2 and 3, so 0 is no valid value there.
constexpr FilterParameter kFourier[] = {
    toggle("fourier", KV_AT(C, fourier), "Fourier filter: blur, deblur or resize in the frequency domain"),
    whole ("fourier-mode", A::Options, KV_AT(C, fourier_mode), Ch::FourierMode, 0, 4, "What the Fourier filter does"),
    text  ("psf-file", A::Options, KV_AT(C, psf_name), sizeof(C::psf_name), TextKind::Path, "Point spread image, a PSD file"),
    whole ("fourier-noise", A::Options, KV_AT(C, fourier_noise), Ch::FourierNoise, 2, 3, "Noise filter of the deblurring"),
    text  ("noise-file", A::Options, KV_AT(C, noise_name), sizeof(C::noise_name), TextKind::Path, "External noise filter image, a PSD file of the source's size"),
    real  ("filter-factor", KV_AT(C, filter_factor), "Filter factor of the deblurring"),
    real  ("fourier-frame", KV_AT(C, fourier_frame), "Frame of the deblurring"),
};

// Used by correct and insert, each with its own base offset, but not by extract.
constexpr FilterParameter kCutFrame[] = {
    toggle("cut-frame", KV_AT(C, cut_frame), "Cut out the brightest rectangle (insert: of a circular fisheye)"),
    side  ("frame-width",  KV_AT(C, frame_width),  "Width of the rectangle, pixels; 0 for the source's"),
    side  ("frame-height", KV_AT(C, frame_height), "Height of the rectangle, pixels; 0 for the source's"),
};

using J = AdjustPrefs;
// Offsets from here on count from the start of the AdjustPrefs and need no base.
constexpr FilterParameter kViewOrientation[] = {
    whole ("format", A::Options, KV_AT(J, image.format), Ch::ImageProjection, 0, kProjectionCount - 1, "Projection of the view"),
    fov   ("hfov",  KV_AT(J, image.hfov),  "Horizontal field of view of the view, degrees"),
    real ("yaw",   KV_AT(J, image.yaw),   "Direction of the view: degrees to the right"),
    real ("pitch", KV_AT(J, image.pitch), "Direction of the view: degrees up"),
    real ("roll",  KV_AT(J, image.roll),  "Turn of the view about its axis, degrees"),
};

// For extract only. In an insert the view is the host's image, and forceAdjustMode of the
// dispatcher takes its size from the request's source.
constexpr FilterParameter kViewSize[] = {
    side  ("width",  KV_AT(J, image.width),  "Width of the view, pixels; 0 for 500"),
    side  ("height", KV_AT(J, image.height), "Height of the view, pixels; 0 for 4/5 of the width"),
};

constexpr FilterParameter kPanoramaShape[] = {
    whole ("pano-format", A::Options, KV_AT(J, pano.format), Ch::PanoramaProjection, 0, kProjectionCount - 1, "Projection of the panorama"),
    fov   ("pano-hfov", KV_AT(J, pano.hfov), "Horizontal field of view of the panorama, degrees"),
};

// The counterpart for insert only: in an extract the source is the panorama, and its size comes
// from there.
constexpr FilterParameter kPanoramaSize[] = {
    side  ("pano-width",  KV_AT(J, pano.width),  "Width of the panorama, pixels; 0: the view keeps its resolution"),
    side  ("pano-height", KV_AT(J, pano.height), "Height of the panorama, pixels; 0 for half the width"),
};

// The two values are stored whatever the count is; setting pano-param-1 does not raise
// pano-param-count, so a caller has to set both.
constexpr FilterParameter kPanoramaParams[] = {
    whole ("pano-param-count", A::Options, KV_AT(J, pano.formatParamCount), Ch::Range, 0, 2, "How many of pano-param-1 and -2 count (Albers parallels, plane angle); 0 for the projection's defaults"),
    real ("pano-param-1", KV_AT(J, pano.formatParam[0]), "First projection parameter of the panorama, degrees"),
    real ("pano-param-2", KV_AT(J, pano.formatParam[1]), "Second projection parameter of the panorama, degrees"),
};

// Insert only. The text kind BufferName makes setParameter demand a plain file name, while an
// empty text is accepted and means no buffer.
constexpr FilterParameter kLoadBuffer[] = {
    text  ("load-buffer", A::Options, KV_AT(J, stitch.loadBuffer), sizeof(StitchOptions::loadBuffer), TextKind::BufferName, "Buffer to merge the result with (the panorama so far), empty for none"),
};
constexpr FilterParameter kSaveBuffer[] = {
    text  ("save-buffer", A::Options, KV_AT(J, stitch.saveBuffer), sizeof(StitchOptions::saveBuffer), TextKind::BufferName, "Buffer to keep the result in (extract: the panorama), empty for none"),
};
// In the insert list only, as load-buffer is: these rows say how the result and that buffer are
// merged.
constexpr FilterParameter kMerge[] = {
    whole ("blend-mode", A::Options, KV_AT(J, stitch.blendMode), Ch::BlendMode, 0, 1, "How the buffer is merged"),
    whole ("colour-correct", A::Options, KV_AT(J, stitch.colourCorrect), Ch::ColourCorrect, 0, 3, "Which colours are matched before the merge"),
    whole ("feather", A::Options, KV_AT(J, stitch.feather), Ch::Range, 0, kMaxFeather, "Width of the seam, pixels"),
};

using G = GeneralPrefs;
// Added to the end of each tool's list. These fields lie in GeneralPrefs, so their offsets are
// never moved. The fast-transform row allows 0, 6 and 40 only, though its bounds would let 7
// through.
constexpr FilterParameter kGeneral[] = {
    whole ("interpolator", A::General, KV_AT(G, interpolator), Ch::Interpolator, 0, kInterpolatorCount - 1, "Interpolator of the resampling"),
    number("gamma", A::General, KV_AT(G, gamma), 0.01, 100, "Gamma of the resampling"),
    whole ("fast-transform", A::General, KV_AT(G, fastTransform), Ch::FastTransform, 0, 40, "Fast transformation"),
    whole ("save-to-file", A::General, KV_AT(G, saveToFile), Ch::Switch, 0, 1, "Save a result of another size whole to a PSD file"),
    text  ("result-file", A::General, KV_AT(G, resultFile), sizeof(G::resultFile), TextKind::Path, "Base of that file's name: <base><kind>.<n>.psd"),
    whole ("open-with-app", A::General, KV_AT(G, openWithApp), Ch::Switch, 0, 1, "Open the saved file with app-name"),
    text  ("app-name", A::General, KV_AT(G, appName), sizeof(G::appName), TextKind::Path, "Program that opens the saved file"),
    whole ("no-mask", A::General, KV_AT(G, noMask), Ch::Switch, 0, 1, "Insert and extract: results and their files without the alpha mask"),
};
// clang-format on
#undef KV_AT

// Appends rows, their offsets moved by base (the place of their record).
void append(std::vector<FilterParameter>* list, std::span<const FilterParameter> rows,
            uint32_t base = 0) {
    // Each row is copied, since the tables are constant and the same table goes into several lists
    // with different bases.
    for (FilterParameter row : rows) {
        if (row.area == A::Options) row.offset += base;
        list->push_back(row);
    }
}

// Distance from the start of an AdjustPrefs to the correction of its view. A field 8 bytes into a
// CorrectPrefs is found at kViewCorrection + 8 there.
constexpr uint32_t kViewCorrection =
    static_cast<uint32_t>(offsetof(AdjustPrefs, image) + offsetof(ImageRecord, correction));

// The order of the calls is the order in which a front end sees the parameters. A table of
// CorrectPrefs rows has to be given kViewCorrection for insert and extract; without it a value
// would land in other fields of the AdjustPrefs.
struct Lists {
    std::vector<FilterParameter> remap, perspective, correct, insert, extract;
    Lists() {
        append(&remap, kRemap);
        append(&perspective, kPerspective);
        append(&correct, kLens);
        append(&correct, kCorrectStages);
        append(&correct, kFourier);
        append(&correct, kCutFrame);
        append(&insert, kViewOrientation);
        append(&insert, kPanoramaShape);
        append(&insert, kPanoramaSize);
        append(&insert, kPanoramaParams);
        append(&insert, kLoadBuffer);
        append(&insert, kSaveBuffer);
        append(&insert, kMerge);
        append(&insert, kLens, kViewCorrection);
        append(&insert, kCutFrame, kViewCorrection);
        append(&extract, kViewOrientation);
        append(&extract, kViewSize);
        append(&extract, kPanoramaShape);
        append(&extract, kPanoramaParams);
        append(&extract, kSaveBuffer);
        append(&extract, kLens, kViewCorrection);
        for (auto* list : {&remap, &perspective, &correct, &insert, &extract})
            append(list, kGeneral);
    }
};

// Built at the first call and constant afterwards, so the spans and row pointers handed out stay
// valid as long as the process runs.
const Lists& lists() {
    static const Lists all;
    return all;
}

// The offset is added blindly, so options has to be the record of the tool whose list p comes
// from: a CorrectPrefs for correct, an AdjustPrefs for insert and extract. For a general row
// options is not used.
unsigned char* fieldOf(const FilterParameter& p, void* options, GeneralPrefs* prefs) {
    auto* record =
        static_cast<unsigned char*>(p.area == A::General ? static_cast<void*>(prefs) : options);
    return record + p.offset;
}

// Tests the list only; the bounds are checked by setParameter before this is called.
bool accepted(ParameterChoices choices, int32_t value) {
    if (choices == Ch::Range) return true;
    for (const ParameterChoice& c : choicesOf(choices))
        if (c.number == value) return true;
    return false;
}

// A display label on one line: runs of blanks and tabs become one blank.
std::string oneLine(const char* label) {
    // A blank is added only after a character that is not one, which drops leading blanks and
    // joins runs; one left at the end is removed after the loop. "  a \t b " becomes "a b".
    std::string text;
    for (const char* c = label; *c; ++c) {
        const bool blank = *c == ' ' || *c == '\t';
        if (!blank)
            text += *c;
        else if (!text.empty() && text.back() != ' ')
            text += ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Whole numbers as such ("1000000"), others shortest ("0.01").
std::string formatNumber(double v) {
    // With %g alone 1000000 would print as "1e+06", so whole values below 1e15 take %.0f. The
    // others get six significant digits, 0.1234567 becoming "0.123457"; infinities and NaN go that
    // way too.
    char text[64];
    if (std::isfinite(v) && std::fabs(v) < 1e15 && v == std::floor(v))
        std::snprintf(text, sizeof text, "%.0f", v);
    else
        std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Words the rule that setParameter enforces, for its error messages and for parameterHelp, so a
// change to the checks there has to be repeated here.
std::string acceptedText(const FilterParameter& p) {
    switch (p.type) {
        case T::Text:
            return p.text == TextKind::BufferName
                       ? "empty or a plain file name of at most " + std::to_string(p.size - 1) +
                             " characters"
                       : "at most " + std::to_string(p.size - 1) + " characters";
        case T::Double:
            // Both ends have to be open; a row bounded on one side still shows its two limits. The
            // gamma row gives "0.01 to 100".
            if (p.minimum <= -kAnyNumber && p.maximum >= kAnyNumber) return "any number";
            return formatNumber(p.minimum) + " to " + formatNumber(p.maximum);
        case T::Int32:
            break;
    }
    // A row with a list shows the list and not its bounds, because the bounds may enclose numbers
    // that are refused.
    if (p.choices == Ch::Range)
        return "a whole number from " + formatNumber(p.minimum) + " to " + formatNumber(p.maximum);
    // Number and name of each choice, as in "0 Normal, 6 Fisheye".
    std::string list;
    for (const ParameterChoice& c : choicesOf(p.choices)) {
        if (!list.empty()) list += ", ";
        list += std::to_string(c.number) + " " + c.name;
    }
    return list;
}

}  // namespace

// Tools without a list, the plain adjust tool 3 among them, get an empty span, so a loop over the
// result needs no special case.
std::span<const FilterParameter> filterParameters(int32_t tool) {
    const Lists& all = lists();
    switch (tool) {
        case kToolRemap:
            return all.remap;
        case kToolPerspective:
            return all.perspective;
        case kToolCorrect:
            return all.correct;
        case kToolInsert:
            return all.insert;
        case kToolExtract:
            return all.extract;
        default:
            return {};
    }
}

// Names are compared exactly, with case. They are unique within a tool's list but not across
// tools: "width" is the result's for perspective and the view's for extract. A null name finds
// nothing.
const FilterParameter* findFilterParameter(int32_t tool, const char* name) {
    for (const FilterParameter& p : filterParameters(tool))
        if (name && std::strcmp(p.name, name) == 0) return &p;
    return nullptr;
}

// The list is built anew at each call and belongs to the caller. It is empty for Ch::Range, which
// accepted and acceptedText handle before they come here.
std::vector<ParameterChoice> choicesOf(ParameterChoices choices) {
    std::vector<ParameterChoice> list;
    switch (choices) {
        case Ch::Range:
            break;
        case Ch::Switch:
            list = {{0, "off"}, {1, "on"}};
            break;
        case Ch::RemapProjection:
            for (const RemapProjection& r : kRemapProjections) list.push_back({r.number, r.label});
            break;
        case Ch::TurnViewFormat:
            list = {{0, "Normal"}, {6, "Fisheye"}};
            break;
        case Ch::ImageProjection:
            // The list has no count; an entry with a null name ends it.
            for (const ProjectionListEntry* e = kImageProjectionList; e->name; ++e)
                list.push_back({e->number, e->name});
            break;
        case Ch::PanoramaProjection:
            // Entries without a name and projections not marked for use as a panorama are skipped,
            // so the numbers offered can have gaps.
            for (const ProjectionInfo& info : projectionTable())
                if (info.name && info.asPanorama == PanoramaUse::Yes)
                    list.push_back({info.number, info.name});
            break;
        case Ch::RadialMode:
            list = {{0, "radial"}, {1, "vertical"}, {2, "horizontal"}};
            break;
        case Ch::BlendMode:
            list = {{0, "blend"}, {1, "paste"}};
            break;
        case Ch::ColourCorrect:
            list = {{0, "none"}, {1, "image"}, {2, "buffer"}, {3, "both"}};
            break;
        case Ch::Interpolator:
            // Ends at the entry with a null name. The names are display labels, and oneLine evens
            // out their blanks so that each fits into a line of help.
            for (const Interpolator* i = interpolators; i->name; ++i)
                list.push_back({i->number, oneLine(i->name)});
            break;
        case Ch::FastTransform:
            list = {{0, "off"}, {6, "some"}, {40, "fast"}};
            break;
        case Ch::FourierMode:
            list = {{0, "add noise (blur)"}, {1, "remove noise (deblur)"}, {4, "resize"}};
            break;
        case Ch::FourierNoise:
            list = {{2, "internal"}, {3, "external"}};
            break;
    }
    return list;
}

// Fills only the member of the result that matches the row's type. The casts drop const because
// fieldOf serves setParameter as well; the records are only read here.
ParameterValue getParameter(const FilterParameter& p, const void* options,
                            const GeneralPrefs& prefs) {
    const unsigned char* field =
        fieldOf(p, const_cast<void*>(options), const_cast<GeneralPrefs*>(&prefs));
    ParameterValue value;
    switch (p.type) {
        case T::Int32:
            // Copied as bytes, since the field is known only by its address within the record and
            // not as a typed object.
            std::memcpy(&value.integer, field, sizeof value.integer);
            break;
        case T::Double:
            std::memcpy(&value.number, field, sizeof value.number);
            break;
        case T::Text: {
            const char* chars = reinterpret_cast<const char*>(field);
            // Bounded by the field's size, so a text that fills its array without a terminating
            // zero is not read past the end.
            value.text.assign(chars, ::strnlen(chars, p.size));
            break;
        }
    }
    return value;
}

// Checks first and writes last: a refused value leaves the field as it was, returns false and,
// when error is not null, explains what was expected.
bool setParameter(const FilterParameter& p, const ParameterValue& value, void* options,
                  GeneralPrefs* prefs, std::string* error) {
    // Returns false itself, so that a check can report and leave in one statement.
    auto refuse = [&](const std::string& got) {
        if (error) *error = std::string(p.name) + ": expected " + acceptedText(p) + ", got " + got;
        return false;
    };
    unsigned char* field = fieldOf(p, options, prefs);
    switch (p.type) {
        case T::Int32:
            // The integer is compared as a double, which represents each 32-bit value exactly, so
            // the bounds hold without rounding.
            if (value.integer < p.minimum || value.integer > p.maximum ||
                !accepted(p.choices, value.integer))
                return refuse(std::to_string(value.integer));
            std::memcpy(field, &value.integer, sizeof value.integer);
            return true;
        case T::Double:
            // NaN needs the test of its own, because its comparisons with both bounds are false
            // and it would pass them.
            if (!std::isfinite(value.number) || value.number < p.minimum ||
                value.number > p.maximum)
                return refuse(formatNumber(value.number));
            std::memcpy(field, &value.number, sizeof value.number);
            return true;
        case T::Text: {
            // One byte has to remain for the terminating zero, hence less than size. A zero inside
            // the text would end it early when it is read back, so it is refused.
            const bool fits =
                value.text.size() < p.size && value.text.find('\0') == std::string::npos;
            // The empty name is let through before isPlainFileName is asked, since it means that
            // no buffer is used.
            const bool plain = p.text != TextKind::BufferName || value.text.empty() ||
                               isPlainFileName(value.text.c_str());
            if (!fits || !plain) return refuse("\"" + value.text + "\"");
            // The whole field is cleared first, which ends the text and removes the rest of a
            // longer one: "abc" written over "panorama" leaves no "orama" behind it.
            std::memset(field, 0, p.size);
            std::memcpy(field, value.text.data(), value.text.size());
            return true;
        }
    }
    return false;
}

// Has to run after the radial coefficients were set and before the tool runs, as setParameter does
// not update the derived limit. Remap, perspective and other tools have no correction and return
// unchanged.
void completeFilterOptions(int32_t tool, void* options) {
    CorrectPrefs* correction = nullptr;
    if (tool == kToolCorrect) correction = static_cast<CorrectPrefs*>(options);
    if (tool == kToolInsert || tool == kToolExtract)
        correction = &static_cast<AdjustPrefs*>(options)->image.correction;
    if (!correction) return;
    // Taken by reference, so the limit is written into the record. It is computed for each colour
    // channel from that channel's own coefficients, even when the radial switch is off.
    for (auto& channel : correction->radial_params) channel[4] = radiusLimitOfCoefficients(channel);
}

// Finds the default by filling scratch records as for a new run and reading the field back, so the
// text follows setToolDefaults and setGeneralDefaults without a second table. The tool has to be
// the one p was taken from, or the offset points to another field.
std::string parameterHelp(int32_t tool, const FilterParameter& p) {
    AdjustPrefs options;  // room for every tool's record
    // Cleared first, so that a field the defaults leave alone shows as 0 or empty and not as
    // leftover memory.
    std::memset(static_cast<void*>(&options), 0, sizeof options);
    setToolDefaults(&options, tool);
    GeneralPrefs prefs;
    std::memset(static_cast<void*>(&prefs), 0, sizeof prefs);
    setGeneralDefaults(&prefs);
    const ParameterValue v = getParameter(p, &options, prefs);

    // Description, accepted values and default, separated by semicolons; a switch shows "0 off, 1
    // on" in the middle.
    std::string help = std::string(p.description) + "; " + acceptedText(p) + "; default ";
    switch (p.type) {
        case T::Int32:
            help += std::to_string(v.integer);
            break;
        case T::Double:
            help += formatNumber(v.number);
            break;
        case T::Text:
            help += v.text.empty() ? "empty" : "\"" + v.text + "\"";
            break;
    }
    return help;
}

}  // namespace kv
