// "CORRECT": the correct tool's options, with one sub-dialog per correction.
// Every sub-dialog edits the working copy of "CORRECT", so its OK changes that
// working copy only; "CORRECT"'s own OK or Cancel decides about the record.
//
// "CORRECT": check boxes toggle the switches, each with an options button:
//   10 "Radial shift"      radial      40 "RADIALOPT"
//   11 "Vertical shift"    vertical    41 "THREEPARAM" on vertical_params
//   12 "Horizontal shift"  horizontal  42 "THREEPARAM" on horizontal_params
//   13 "Shear"             shear       43 "TWOPARAM" on shear_y, shear_x
//   14 "Scale"             resize      44 "TWOPARAM" on resize_width, resize_height
//   26 "Radial Luminance"  luminance   46 "THREEPARAM" on lum_params
//   27 "Cut Frame"         cut_frame   47 "TWOPARAM" on frame_width, frame_height
//   28 "Fourier Filter"    fourier     48 "FOURIEROPT"
//   5 "Load" (loadCorrectSettings into the working copy), 6 "Save"
//   (saveCorrectSettings of the working copy), 100 "Preferences".
//   When "RADIALOPT" closes, by OK or Cancel, the three radius limits
//   radial_params[c][4] of the working copy are computed anew.
//
// "RADIALOPT": rows red, green, blue = channels 0, 1, 2; edits 110-113,
//   120-123, 130-133 are a, b, c, d of r_src = a r^4 + b r^3 + c r^2 + d r,
//   that is radial_params[c][3], [2], [1], [0]. Radio buttons 350 "Radial",
//   351 "Vertical", 352 "Horizontal" set correction_mode to 0, 1, 2; any other
//   mode (4, the script's morph flag) selects none of them.
// "THREEPARAM": edits 185-187 beside labels 180-182 are channels 0-2; for the
//   luminance the labels read "Red", "Green", "Blue" for a source of
//   dataFormat 0 and "Lightness", "Color a", "Color b" for dataFormat 1.
// "TWOPARAM": edits 155, 156 beside labels 150, 151: shear "Vertical" shear_y,
//   "Horizontal" shear_x; scale and cut frame "Width", "Height" (integers).
// "FOURIEROPT": radio buttons 320 "Add Noise", 321 "Remove Noise" set
//   fourier_mode 0, 1 (324 "Scale" is shown, never selected nor acted on);
//   322 "Internal", 323 "External" set fourier_noise 2, 3; edit 305
//   psf_name with its "Browse" 10 (chooseOpenFile into psf_name and 305);
//   "Browse" 11 chooses noise_name, which no control shows; edits 307
//   filter_factor, 308 fourier_frame.
#pragma once

#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/host/dialog.h"

namespace kv {

extern const DialogTemplate kCorrectTemplate;
extern const DialogTemplate kRadialOptionsTemplate;
extern const DialogTemplate kThreeParamTemplate;
extern const DialogTemplate kTwoParamTemplate;
extern const DialogTemplate kFourierOptionsTemplate;

class CorrectDialog : public RecordDialog<CorrectPrefs> {
  public:
    explicit CorrectDialog(CorrectPrefs* correction) : RecordDialog(kCorrectTemplate, correction) {}

  protected:
    const char* title() const override { return "Correction"; }
    std::span<const FieldBinding<CorrectPrefs>> bindings() const override;
    void act(DialogWindow& window, int32_t id) override;
};

// Runs "CORRECT" on correction: 1 on OK, else 0 (correction unchanged).
int32_t correctDialog(CorrectPrefs* correction);

}  // namespace kv
