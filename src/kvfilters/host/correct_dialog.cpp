/*
 * Lets the user edit a CorrectPrefs record through a main dialog and the option dialogs behind its
 * buttons. Control tables describe the layouts, and binding tables tie control ids to record
 * fields, so most fields need no code of their own. CorrectDialog::act passes the address of its
 * work_ record to runSubDialog, which makes the option dialogs edit the main dialog's pending
 * values rather than the caller's record. Ids link the tables, the label lists and the act
 * methods, and have to be changed together.
 */
#include "kvfilters/host/correct_dialog.h"

#include <cstring>

#include "kvfilters/geometry/corrections.h"
#include "kvfilters/host/correct_settings_file.h"
#include "kvfilters/host/filter_dispatch.h"
#include "kvfilters/host/preferences_dialog.h"

namespace kv {
namespace {

using C = ControlKind;
using K = CorrectPrefs;

// Button ids that CorrectDialog::act switches on, next to the literal ids 40 to 48 of the option
// buttons.
constexpr int32_t kLoad = 5;
constexpr int32_t kSave = 6;
constexpr int32_t kPrefsButton = 100;

// clang-format off
constexpr DialogControl kCorrectControls[] = {
    {10,            C::CheckBox,      "Radial shift",       12,   9, 100, 10},
    {40,            C::Button,        "Options...",        122,   7,  60, 14},
    {11,            C::CheckBox,      "Vertical shift",     12,  27, 100, 10},
    {41,            C::Button,        "Options...",        122,  25,  60, 14},
    {12,            C::CheckBox,      "Horizontal shift",   12,  45, 100, 10},
    {42,            C::Button,        "Options...",        122,  43,  60, 14},
    {13,            C::CheckBox,      "Shear",              12,  63, 100, 10},
    {43,            C::Button,        "Options...",        122,  61,  60, 14},
    {14,            C::CheckBox,      "Scale",              12,  81, 100, 10},
    {44,            C::Button,        "Options...",        122,  79,  60, 14},
    {26,            C::CheckBox,      "Radial Luminance",   12,  99, 100, 10},
    {46,            C::Button,        "Options...",        122,  97,  60, 14},
    {27,            C::CheckBox,      "Cut Frame",          12, 117, 100, 10},
    {47,            C::Button,        "Options...",        122, 115,  60, 14},
    {28,            C::CheckBox,      "Fourier Filter",     12, 135, 100, 10},
    {48,            C::Button,        "Options...",        122, 133,  60, 14},
    {kLoad,         C::Button,        "Load",               10, 156,  50, 14},
    {kSave,         C::Button,        "Save",               66, 156,  50, 14},
    {kPrefsButton,  C::Button,        "Preferences",       122, 156,  60, 14},
    {kDialogOk,     C::DefaultButton, "OK",                 10, 178,  50, 14},
    {kDialogCancel, C::Button,        "Cancel",             66, 178,  50, 14},
};

// The check boxes only switch a correction on or off; its numbers are bound in the option dialogs'
// tables below. A button's id is its box's id plus 30 for boxes 10 to 14 (13 leads to 43) and plus
// 20 for boxes 26 to 28 (27 leads to 47).
const FieldBinding<K> kCorrectBindings[] = {
    {10, BindingKind::Toggle, KV_FIELD(K, radial),     0},
    {11, BindingKind::Toggle, KV_FIELD(K, vertical),   0},
    {12, BindingKind::Toggle, KV_FIELD(K, horizontal), 0},
    {13, BindingKind::Toggle, KV_FIELD(K, shear),      0},
    {14, BindingKind::Toggle, KV_FIELD(K, resize),     0},
    {26, BindingKind::Toggle, KV_FIELD(K, luminance),  0},
    {27, BindingKind::Toggle, KV_FIELD(K, cut_frame),  0},
    {28, BindingKind::Toggle, KV_FIELD(K, fourier),    0},
};

// The edit ids encode the grid: 110, 120 and 130 start the red, green and blue rows, and the last
// digit is the column, so 122 is green's c. Labels that no code addresses carry kNoControl.
constexpr DialogControl kRadialControls[] = {
    {kNoControl,    C::Label,         "r_src  =   a x r_dest^4  +  b x r_dest^3  +  c x r_dest ^2 +  d * r_dest",
                                                         10,   8, 246,  8},
    {kNoControl,    C::CentredLabel,  "a",               46,  24,  48,  8},
    {kNoControl,    C::CentredLabel,  "b",               98,  24,  48,  8},
    {kNoControl,    C::CentredLabel,  "c",              150,  24,  48,  8},
    {kNoControl,    C::CentredLabel,  "d",              202,  24,  48,  8},
    {kNoControl,    C::Label,         "red",             10,  38,  36,  8},
    {110,           C::Edit,          "",                46,  36,  48, 12},
    {111,           C::Edit,          "",                98,  36,  48, 12},
    {112,           C::Edit,          "",               150,  36,  48, 12},
    {113,           C::Edit,          "",               202,  36,  48, 12},
    {kNoControl,    C::Label,         "green",           10,  54,  36,  8},
    {120,           C::Edit,          "",                46,  52,  48, 12},
    {121,           C::Edit,          "",                98,  52,  48, 12},
    {122,           C::Edit,          "",               150,  52,  48, 12},
    {123,           C::Edit,          "",               202,  52,  48, 12},
    {kNoControl,    C::Label,         "blue",            10,  70,  36,  8},
    {130,           C::Edit,          "",                46,  68,  48, 12},
    {131,           C::Edit,          "",                98,  68,  48, 12},
    {132,           C::Edit,          "",               150,  68,  48, 12},
    {133,           C::Edit,          "",               202,  68,  48, 12},
    {kNoControl,    C::Label,         "Correction Mode:", 10,  92,  80,  8},
    {350,           C::RadioButton,   "Radial",          18, 104,  52, 10},
    {351,           C::RadioButton,   "Vertical",        78, 104,  56, 10},
    {352,           C::RadioButton,   "Horizontal",     142, 104,  64, 10},
    {kDialogOk,     C::DefaultButton, "OK",              10, 128,  50, 14},
    {kDialogCancel, C::Button,        "Cancel",          66, 128,  50, 14},
};

// The columns run from the highest power down, while radial_params stores the factor of r first,
// so the index falls as the id rises. For red, edit 110 (a, the factor of r^4) is bound to
// radial_params[0][3] and edit 113 (d, the factor of r) to radial_params[0][0]. Index 4, the
// radius limit, has no control; CorrectDialog::act computes it.
#define KV_RADIAL_ROW(id, c)                                             \
    {id + 0, BindingKind::Double, KV_FIELD(K, radial_params[c][3]), 0},    \
    {id + 1, BindingKind::Double, KV_FIELD(K, radial_params[c][2]), 0},    \
    {id + 2, BindingKind::Double, KV_FIELD(K, radial_params[c][1]), 0},    \
    {id + 3, BindingKind::Double, KV_FIELD(K, radial_params[c][0]), 0}

// The three radio buttons share one field, and the last column is the value each stands for. Mode
// 3, which the stack builders also distinguish, has no button.
const FieldBinding<K> kRadialBindings[] = {
    KV_RADIAL_ROW(110, 0),
    KV_RADIAL_ROW(120, 1),
    KV_RADIAL_ROW(130, 2),
    {350, BindingKind::Radio, KV_FIELD(K, correction_mode), 0},
    {351, BindingKind::Radio, KV_FIELD(K, correction_mode), 1},
    {352, BindingKind::Radio, KV_FIELD(K, correction_mode), 2},
};
#undef KV_RADIAL_ROW

// Shared by the vertical, horizontal and luminance options. The labels have ids of their own so
// that SubDialog::fill can replace their texts; each edit's id is its label's plus 5.
constexpr DialogControl kThreeParamControls[] = {
    {180,           C::Label,         "Red",     12,  14,  64,  8},
    {185,           C::Edit,          "",        80,  12,  60, 12},
    {181,           C::Label,         "Green",   12,  32,  64,  8},
    {186,           C::Edit,          "",        80,  30,  60, 12},
    {182,           C::Label,         "Blue",    12,  50,  64,  8},
    {187,           C::Edit,          "",        80,  48,  60, 12},
    {kDialogOk,     C::DefaultButton, "OK",      12,  90,  50, 14},
    {kDialogCancel, C::Button,        "Cancel",  68,  90,  50, 14},
};

// This table and the next two bind the same ids 185 to 187 to different fields. They do not clash,
// because a SubDialog is given just one of them. The index is the colour channel.
const FieldBinding<K> kVerticalBindings[] = {
    {185, BindingKind::Double, KV_FIELD(K, vertical_params[0]), 0},
    {186, BindingKind::Double, KV_FIELD(K, vertical_params[1]), 0},
    {187, BindingKind::Double, KV_FIELD(K, vertical_params[2]), 0},
};
const FieldBinding<K> kHorizontalBindings[] = {
    {185, BindingKind::Double, KV_FIELD(K, horizontal_params[0]), 0},
    {186, BindingKind::Double, KV_FIELD(K, horizontal_params[1]), 0},
    {187, BindingKind::Double, KV_FIELD(K, horizontal_params[2]), 0},
};
// For Lab images the same three numbers belong to lightness, a and b; only the labels change,
// through luminanceLabels.
const FieldBinding<K> kLuminanceBindings[] = {
    {185, BindingKind::Double, KV_FIELD(K, lum_params[0]), 0},
    {186, BindingKind::Double, KV_FIELD(K, lum_params[1]), 0},
    {187, BindingKind::Double, KV_FIELD(K, lum_params[2]), 0},
};

// Shared by the shear, resize and cut frame options. The texts here are only defaults, since each
// of those uses brings its own pair of labels.
constexpr DialogControl kTwoParamControls[] = {
    {150,           C::Label,         "Width",   12,  14,  64,  8},
    {155,           C::Edit,          "",        80,  12,  60, 12},
    {151,           C::Label,         "Height",  12,  32,  64,  8},
    {156,           C::Edit,          "",        80,  30,  60, 12},
    {kDialogOk,     C::DefaultButton, "OK",      12,  72,  50, 14},
    {kDialogCancel, C::Button,        "Cancel",  68,  72,  50, 14},
};

// The first edit is the y shear and the second the x shear, matching the order "Vertical",
// "Horizontal" in kShearLabels. Swapping one table without the other would put values under the
// wrong label.
const FieldBinding<K> kShearBindings[] = {
    {155, BindingKind::Double, KV_FIELD(K, shear_y), 0},
    {156, BindingKind::Double, KV_FIELD(K, shear_x), 0},
};
// Sizes are bound as integers, although they use the same edit boxes as the fractional shear
// values.
const FieldBinding<K> kScaleBindings[] = {
    {155, BindingKind::Integer, KV_FIELD(K, resize_width),  0},
    {156, BindingKind::Integer, KV_FIELD(K, resize_height), 0},
};
const FieldBinding<K> kCutFrameBindings[] = {
    {155, BindingKind::Integer, KV_FIELD(K, frame_width),  0},
    {156, BindingKind::Integer, KV_FIELD(K, frame_height), 0},
};

// Named because SubDialog::refresh addresses this button directly; it has no row in
// kFourierBindings.
constexpr int32_t kFourierScale = 324;
// Ids 10 and 11 also belong to check boxes of the main dialog. Ids need to be unique only within
// one template, and SubDialog::act checks its template before it interprets them.
constexpr int32_t kPsfBrowse = 10;
constexpr int32_t kNoiseBrowse = 11;
constexpr int32_t kPsfEdit = 305;

constexpr DialogControl kFourierControls[] = {
    {kNoControl,    C::Label,         "Mode:",                10,   8,  60,  8},
    {320,           C::RadioButton,   "Add Noise",            18,  20,  70, 10},
    {321,           C::RadioButton,   "Remove Noise",         18,  32,  70, 10},
    {kFourierScale, C::RadioButton,   "Scale",               100,  20,  60, 10},
    {kNoControl,    C::Label,         "Noise filter:",        10,  48,  60,  8},
    {322,           C::RadioButton,   "Internal",             18,  60,  56, 10},
    {323,           C::RadioButton,   "External",             80,  60,  56, 10},
    {kNoiseBrowse,  C::Button,        "Browse",              140,  58,  42, 14},
    {kNoControl,    C::Label,         "Point Spread Image:",  10,  80, 100,  8},
    {kPsfEdit,      C::Edit,          "",                     10,  91, 126, 12},
    {kPsfBrowse,    C::Button,        "Browse",              140,  90,  42, 14},
    {kNoControl,    C::Label,         "Filter factor:",       10, 112,  58,  8},
    {307,           C::Edit,          "",                     70, 110,  50, 12},
    {kNoControl,    C::Label,         "Frame:",               10, 128,  58,  8},
    {308,           C::Edit,          "",                     70, 126,  50, 12},
    {kDialogOk,     C::DefaultButton, "OK",                  132, 110,  50, 14},
    {kDialogCancel, C::Button,        "Cancel",              132, 128,  50, 14},
};

// Two radio groups, each on its own field. The stored value is the id minus 320, so the noise
// filter is saved as 2 or 3, not as 0 or 1. For the text field the last column is the size of the
// buffer instead. The external noise file has no row, as no edit box shows it; its name is set
// only by the browse button.
const FieldBinding<K> kFourierBindings[] = {
    {320,      BindingKind::Radio,  KV_FIELD(K, fourier_mode),  0},
    {321,      BindingKind::Radio,  KV_FIELD(K, fourier_mode),  1},
    {322,      BindingKind::Radio,  KV_FIELD(K, fourier_noise), 2},
    {323,      BindingKind::Radio,  KV_FIELD(K, fourier_noise), 3},
    {kPsfEdit, BindingKind::Text,   KV_FIELD(K, psf_name),      sizeof(K::psf_name)},
    {307,      BindingKind::Double, KV_FIELD(K, filter_factor), 0},
    {308,      BindingKind::Double, KV_FIELD(K, fourier_frame), 0},
};
// clang-format on

// One use of a sub-dialog template: its title, its fields and, where they
// differ from the template's, the texts of its labels.
struct SubDialogUse {
    const char* title;
    // A view, not a copy: the table behind it must outlive the dialog, which the constant tables
    // above do.
    std::span<const FieldBinding<K>> bindings;
    const char* const* labels;  // null: the template's texts
};

// Each label list needs an entry for every id in the id list it is used with, in the same order,
// because SubDialog::fill walks both with one index.
constexpr const char* kShearLabels[] = {"Vertical", "Horizontal"};
constexpr const char* kSizeLabels[] = {"Width", "Height"};
constexpr const char* kRgbLabels[] = {"Red", "Green", "Blue"};
constexpr const char* kLabLabels[] = {"Lightness", "Color a", "Color b"};

// One class serves all the option dialogs. What differs between them comes in as data, the use and
// the label ids; only the Fourier dialog has behaviour of its own, recognised by the address of
// its template.
class SubDialog : public RecordDialog<K> {
  public:
    SubDialog(const DialogTemplate& dialogTemplate, K* correction, const SubDialogUse& use,
              std::span<const int32_t> labelIds)
        : RecordDialog(dialogTemplate, correction), use_(use), labelIds_(labelIds) {}

  protected:
    const char* title() const override { return use_.title; }
    std::span<const FieldBinding<K>> bindings() const override { return use_.bindings; }
    void fill(DialogWindow& window) override {
        // Without labels the template's texts stay, and labelIds_ is not looked at.
        if (!use_.labels) return;
        // For the shear options this sets label 150 to "Vertical" and label 151 to "Horizontal".
        for (std::size_t i = 0; i < labelIds_.size(); ++i)
            window.setText(labelIds_[i], use_.labels[i]);
    }
    void act(DialogWindow& window, int32_t id) override {
        // The comparison is by address, so the Fourier dialog must be run with
        // kFourierOptionsTemplate itself; a copy of the template would lose its browse buttons.
        if (&template_ != &kFourierOptionsTemplate) return;
        // One byte more than the longest path, for the terminating zero.
        char path[kChosenPathLength + 1] = {};
        // The id is tested first, so the file chooser opens only for the two browse buttons. A
        // nonzero result from it leaves the stored name as it was.
        if ((id != kPsfBrowse && id != kNoiseBrowse) || chooseOpenFile(path) != 0) return;
        if (id == kPsfBrowse) {
            // The record and the edit box are both updated, because psf_name is bound to that box;
            // changing only one would leave them showing different names.
            std::strcpy(work_.psf_name, path);
            window.setText(kPsfEdit, work_.psf_name);
        } else {
            // No control displays this name, so storing it is enough.
            std::strcpy(work_.noise_name, path);
        }
    }
    void refresh(DialogWindow& window) override {
        // The base class goes first and sets the bound controls. Scale has no binding, so its
        // button is cleared here by hand and does not stay selected after a refresh.
        RecordDialog::refresh(window);
        if (&template_ == &kFourierOptionsTemplate) window.setChecked(kFourierScale, false);
    }

  private:
    // Held by value, since CorrectDialog::act passes a temporary that lives only as long as the
    // call.
    SubDialogUse use_;
    // Empty for the uses that keep the template's labels.
    std::span<const int32_t> labelIds_;
};

// Listed in the order of the label texts: the first text goes to 180, the label beside edit 185.
constexpr int32_t kThreeLabelIds[] = {180, 181, 182};
constexpr int32_t kTwoLabelIds[] = {150, 151};

// The dialog's result is dropped, so callers continue in the same way after OK and Cancel. The
// label ids may be left out when the use has no labels, because fill then returns before reading
// them.
void runSubDialog(const DialogTemplate& dialogTemplate, K* correction, const SubDialogUse& use,
                  std::span<const int32_t> labelIds = {}) {
    SubDialog dialog(dialogTemplate, correction, use, labelIds);
    runDialog(dialog);
}

// The numbers are stored the same way for every image; only their meaning depends on the source's
// data format, 0 for RGB and 1 for Lab. With no request, no source or another format the result is
// null, which keeps the template's Red, Green and Blue.
const char* const* luminanceLabels() {
    const ImageRecord* source = currentRequest ? currentRequest->source : nullptr;
    if (!source) return nullptr;
    if (source->dataFormat == 0) return kRgbLabels;
    if (source->dataFormat == 1) return kLabLabels;
    return nullptr;
}

}  // namespace

// clang-format off
const DialogTemplate kCorrectTemplate{"CORRECT", "Correction", 199, 198, kCorrectControls};
// The title in this and the following templates is only a default; SubDialog::title returns the
// one given for the use.
const DialogTemplate kRadialOptionsTemplate{"RADIALOPT", "Radial Shift", 266, 151, kRadialControls};
const DialogTemplate kThreeParamTemplate{"THREEPARAM", "Options", 186, 114, kThreeParamControls};
const DialogTemplate kTwoParamTemplate{"TWOPARAM", "Options", 186, 95, kTwoParamControls};
// SubDialog recognises the Fourier dialog by this object's address.
const DialogTemplate kFourierOptionsTemplate{"FOURIEROPT", "Fourier Filtering", 191, 162, kFourierControls};
// clang-format on

std::span<const FieldBinding<CorrectPrefs>> CorrectDialog::bindings() const {
    return kCorrectBindings;
}

// The option dialogs receive the address of work_, so what they change becomes part of this
// dialog's pending values.
void CorrectDialog::act(DialogWindow&, int32_t id) {
    K* w = &work_;
    switch (id) {
        case 40:
            runSubDialog(
                kRadialOptionsTemplate, w,
                {"Set Polynomial Coefficients for Radial Shift", kRadialBindings, nullptr});
            // The limit depends on the coefficients just edited and no control sets it, so it is
            // computed again for each channel; otherwise fillParams would pick up a limit
            // belonging to the old coefficients. This also runs after Cancel, where it derives the
            // limits from the coefficients already in the record.
            for (auto& channel : w->radial_params) channel[4] = radiusLimitOfCoefficients(channel);
            return;
        case 41:
            // Null labels keep the template's Red, Green and Blue, so no label ids are passed.
            runSubDialog(kThreeParamTemplate, w,
                         {"Vertical Shift Options", kVerticalBindings, nullptr});
            return;
        case 42:
            runSubDialog(kThreeParamTemplate, w,
                         {"Horizontal Shift Options", kHorizontalBindings, nullptr});
            return;
        case 43:
            runSubDialog(kTwoParamTemplate, w, {"Shear Options", kShearBindings, kShearLabels},
                         kTwoLabelIds);
            return;
        case 44:
            runSubDialog(kTwoParamTemplate, w, {"Resize Options", kScaleBindings, kSizeLabels},
                         kTwoLabelIds);
            return;
        case 46:
            // The labels are looked up each time the dialog opens, so they follow the image of the
            // current request.
            runSubDialog(kThreeParamTemplate, w,
                         {"Luminance Correction Options", kLuminanceBindings, luminanceLabels()},
                         kThreeLabelIds);
            return;
        case 47:
            runSubDialog(kTwoParamTemplate, w,
                         {"Cut Frame Options", kCutFrameBindings, kSizeLabels}, kTwoLabelIds);
            return;
        case 48:
            runSubDialog(kFourierOptionsTemplate, w,
                         {"Fourier Filtering Options", kFourierBindings, nullptr});
            return;
        // Load and Save both work on the pending record: loading does not write to the caller's
        // record directly, and saving takes values that may not have been confirmed with OK yet.
        case kLoad:
            loadCorrectSettings(w);
            return;
        case kSave:
            saveCorrectSettings(w);
            return;
        // Takes no record, because the preferences are separate from the correction being edited.
        case kPrefsButton:
            preferencesButton();
            return;
        // Other ids, such as those of the check boxes, need no action here; the bindings cover
        // their fields.
        default:
            return;
    }
}

// Returns 1 only for OK; any other way of ending the dialog gives 0. The correction record must
// stay valid until this returns, since the dialog is built on its address.
int32_t correctDialog(CorrectPrefs* correction) {
    CorrectDialog dialog(correction);
    return runDialog(dialog) == kDialogOk ? 1 : 0;
}

}  // namespace kv
