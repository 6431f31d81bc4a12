// The lens from the photograph for the GIMP plug-in's correct filter: the
// lens database (kvfilters_lens) looked up by the image's EXIF, its
// distortion and lateral colour as the filter's radial coefficients per
// channel and its vignetting as the correct tool's vignetting stage.
//
// The correct procedure takes three parameters after the filter's own:
//   lens               STRING  "" none, "auto" (by the image's EXIF) or
//                              "MAKER MODEL" of the lens database
//   lens-no-tca        INT32   1: leave the lateral colour as it is
//   lens-no-vignetting INT32   1: leave the vignetting as it is
// Interactive runs ask in a dialog before the correct dialog, when the
// image's EXIF names a camera or lens; runs with the last values take the
// choice of the last interactive or scripted run of this GIMP session.
//
// The correction is that of the whole photograph: it needs the layer to be
// the image's size and the filter to work on all of it (no selection).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/filters/vignetting.h"
#include "kvfilters/host/filter_parameters.h"

extern "C" {
#include <libgimp/gimp.h>
}

namespace kv::gimp {

struct LensChoice {
    std::string lens;  // "", "auto" or "MAKER MODEL"
    bool tca = true;
    bool vignetting = true;
};

struct LensParameter {
    const char* name;
    GimpPDBArgType type;
    const char* help;
};

// The correct procedure's parameters after the filter's.
std::span<const LensParameter> lensParameters();

// The choice of a scripted run from its trailing values (lensParameters'
// order); values may be fewer (the rest default to no lens). false with
// *error for a name longer than 255 characters or a flag that is not 0 or 1.
bool lensChoiceOf(std::span<const ParameterValue> values, LensChoice* choice, std::string* error);

// Interactive: the dialog "LENS" over what the database finds for the image,
// when its EXIF names a camera or lens (else the choice stays as it is).
// false when it was cancelled.
bool askLensChoice(int32_t image, LensChoice* choice);

// The session's last choice, and keeping one.
LensChoice lastLensChoice();
void keepLensChoice(const LensChoice& choice);

// What the choice adds to the correct tool's run on drawable (the whole
// image, width x height): the radial coefficients into correction, the
// vignetting stage into *stage (*vignetting true when it runs). false with
// the reason in *error (no EXIF, no lens found, not the whole image).
bool applyLensChoice(const LensChoice& choice, int32_t image, int32_t drawable, int32_t width,
                     int32_t height, bool wholeImage, CorrectPrefs* correction,
                     VignettingCorrection* stage, bool* vignetting, std::string* error);

}  // namespace kv::gimp
