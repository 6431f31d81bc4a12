// The options of the module's five filters as flat lists of named, typed and
// documented parameters, for hosts whose scripts call a filter with positional
// arguments (an editor's procedure database). One list per filter, in the
// order a call passes them; each parameter stands for one field of the
// filter's options record (RemapPrefs, PerspectivePrefs, CorrectPrefs,
// AdjustPrefs) or of the general preferences (GeneralPrefs), so that a call
// fills the very records the dialogs edit and the settings file keeps.
//
// Lists (tool numbers of the dispatcher):
//   2 remap        from, to, hfov, vfov
//   0 perspective  format, hfov, turn-x, turn-y, turn-by-point, rotate,
//                  width, height (0: the source's)
//   1 correct      the lens parameters (below), then resize, resize-width,
//                  resize-height, luminance, luminance-red/-green/-blue,
//                  fourier, fourier-mode, psf-file, fourier-noise,
//                  noise-file, filter-factor, fourier-frame, cut-frame,
//                  frame-width, frame-height
//   16 insert      format, hfov, yaw, pitch, roll (the view), pano-format,
//                  pano-hfov, pano-width, pano-height (0: from the view's
//                  resolution), pano-param-count, pano-param-1, pano-param-2,
//                  load-buffer, save-buffer, blend-mode, colour-correct,
//                  feather, the lens parameters of the view, cut-frame,
//                  frame-width, frame-height
//   17 extract     format, hfov, yaw, pitch, roll, width, height (the view;
//                  0: 500 x 400), pano-format, pano-hfov, pano-param-count,
//                  pano-param-1, pano-param-2, save-buffer, the lens
//                  parameters of the view
//   every list ends with the general ones: interpolator, gamma,
//   fast-transform, save-to-file, result-file, open-with-app, app-name,
//   no-mask.
// The lens parameters: radial, radial-{red,green,blue}-{a,b,c,d} (r_src = a
// r^4 + b r^3 + c r^2 + d r), radial-mode, vertical-shift,
// vertical-shift-{red,green,blue}, horizontal-shift,
// horizontal-shift-{red,green,blue}, shear, shear-x, shear-y. Switches are
// 0 (off) or 1 (on).
//
// Projection and other numbered choices take the numbers the records store;
// their help lists number and name from the tables the dialogs read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kvfilters/core/general_prefs.h"

namespace kv {

enum class ParameterType : int32_t {
    Int32,   // a whole number
    Double,  // a finite number
    Text,    // a string
};

// The record a parameter's field belongs to.
enum class ParameterArea : int32_t {
    Options,  // the filter's options record
    General,  // GeneralPrefs
};

// The numbers a whole-number parameter accepts, besides its range.
enum class ParameterChoices : int32_t {
    Range,               // any number of the range
    Switch,              // 0 off, 1 on
    RemapProjection,     // the remap tool's six projections
    TurnViewFormat,      // 0 normal, 6 fisheye
    ImageProjection,     // the image projection list of the dialogs
    PanoramaProjection,  // every projection a panorama may have
    RadialMode,          // 0 radial, 1 vertical, 2 horizontal
    BlendMode,           // 0 blend, 1 paste
    ColourCorrect,       // 0 none, 1 image, 2 buffer, 3 both
    Interpolator,        // 0 .. 23
    FastTransform,       // 0 off, 6 some, 40 fast
    FourierMode,         // 0 add noise (blur), 1 remove noise (deblur), 4 resize
    FourierNoise,        // 2 internal, 3 external
};

// What a text parameter accepts.
enum class TextKind : int32_t {
    Path,        // any text that fits its field
    BufferName,  // empty (no buffer) or a plain file name that fits its field
};

struct FilterParameter {
    const char* name;  // lower case with dashes: "pano-hfov"
    ParameterType type;
    ParameterArea area;
    uint32_t offset;  // of the field in its record
    uint32_t size;    // Text: bytes of the char array (the text is at most size - 1)
    ParameterChoices choices;
    double minimum;  // numbers: the accepted range, both ends included
    double maximum;
    TextKind text;
    const char* description;  // one line, without range, choices or default
};

// The parameters of a filter by its tool number (0, 1, 2, 16, 17); empty for
// other numbers.
std::span<const FilterParameter> filterParameters(int32_t tool);

// The parameter of that name in a filter's list, or null.
const FilterParameter* findFilterParameter(int32_t tool, const char* name);

// A value of a call: integer for Int32, number for Double, text for Text.
struct ParameterValue {
    int32_t integer = 0;
    double number = 0.0;
    std::string text;
};

// The (number, name) pairs of a choice list, in the order the help lists them.
struct ParameterChoice {
    int32_t number;
    std::string name;
};
std::vector<ParameterChoice> choicesOf(ParameterChoices choices);

// The description followed by what the parameter accepts and its default
// (from the filter's default records, setToolDefaults and setGeneralDefaults):
// "Horizontal field of view of the source, degrees; 0 to 360; default 60".
std::string parameterHelp(int32_t tool, const FilterParameter& parameter);

// The value of the parameter in options (the filter's record) and prefs.
ParameterValue getParameter(const FilterParameter& parameter, const void* options,
                            const GeneralPrefs& prefs);

// Checks value against the parameter and stores it in options or prefs: true;
// false with nothing stored and *error set to one line naming the parameter,
// what it accepts and what it got ("hfov: expected 0 to 360, got 400").
bool setParameter(const FilterParameter& parameter, const ParameterValue& value, void* options,
                  GeneralPrefs* prefs, std::string* error);

// What follows from the parameters once all are set, as the dialogs compute
// it: the radius limits of the radial polynomials (correct, and the view of
// insert and extract).
void completeFilterOptions(int32_t tool, void* options);

}  // namespace kv
