/*
 * Lays out the perspective options dialog and ties its controls to the fields of PerspectivePrefs.
 * The control table gives each field an id, the binding table maps that id to a record field, and
 * RecordDialog works from both through bindings(). Buttons that belong to no field arrive in
 * act(), which changes the texts of the window and not the record.
 */
#include "kvfilters/host/turn_view_dialog.h"

#include "kvfilters/host/filter_dispatch.h"
#include "kvfilters/host/preferences_dialog.h"

namespace kv {
namespace {

using C = ControlKind;
using P = PerspectivePrefs;

// These ids are named because the layout uses them together with the bindings or act(); the other
// field ids are plain numbers that must agree between the two tables.
constexpr int32_t kWidth = 311;
constexpr int32_t kHeight = 310;
constexpr int32_t kSizeAsSource = 325;
constexpr int32_t kPrefsButton = 100;

// clang-format off
constexpr DialogControl kControls[] = {
    {kNoControl,    C::Label,         "Format:",               10,  10,  44,  8},
    {301,           C::RadioButton,   "Normal",                60,   9,  50, 10},
    {302,           C::RadioButton,   "Fisheye",              114,   9,  50, 10},
    {kNoControl,    C::Label,         "HFOV (°)",              10,  28,  54,  8},
    {309,           C::Edit,          "",                      70,  26,  50, 12},
    {kNoControl,    C::Label,         "Turn to:",              10,  46,  54,  8},
    {kNoControl,    C::Label,         "Horizontal",            18,  60,  48,  8},
    {305,           C::Edit,          "",                      70,  58,  50, 12},
    {kNoControl,    C::Label,         "Vertical",              18,  76,  48,  8},
    {306,           C::Edit,          "",                      70,  74,  50, 12},
    {kNoControl,    C::Label,         "Unit for turn:",       130,  46,  62,  8},
    {320,           C::RadioButton,   "Points",               136,  59,  50, 10},
    {321,           C::RadioButton,   "Degrees",              136,  75,  50, 10},
    {kNoControl,    C::Label,         "Rotate (°)",            10,  96,  54,  8},
    {307,           C::Edit,          "",                      70,  94,  50, 12},
    {kNoControl,    C::Label,         "Width",                 10, 118,  54,  8},
    {kWidth,        C::Edit,          "",                      70, 116,  50, 12},
    {kNoControl,    C::Label,         "Height",                10, 136,  54,  8},
    {kHeight,       C::Edit,          "",                      70, 134,  50, 12},
    {kSizeAsSource, C::Button,        "Set size\nas source",  130, 116,  60, 30},
    {kDialogOk,     C::DefaultButton, "OK",                    10, 162,  50, 14},
    {kDialogCancel, C::Button,        "Cancel",                70, 162,  50, 14},
    {kPrefsButton,  C::Button,        "Preferences",          130, 162,  60, 14},
};

// The last column is the value a radio button stands for. Buttons bound to the same field form one
// choice: 301 and 302 both write format, so picking "Fisheye" stores 6, and 320 and 321 do the
// same for turnByPoint with 1 and 0.
const FieldBinding<P> kBindings[] = {
    {301,     BindingKind::Radio,   KV_FIELD(P, format),      0},
    {302,     BindingKind::Radio,   KV_FIELD(P, format),      6},
    {309,     BindingKind::Double,  KV_FIELD(P, hfov),        0},
    {305,     BindingKind::Double,  KV_FIELD(P, turnX),       0},
    {306,     BindingKind::Double,  KV_FIELD(P, turnY),       0},
    {320,     BindingKind::Radio,   KV_FIELD(P, turnByPoint), 1},
    {321,     BindingKind::Radio,   KV_FIELD(P, turnByPoint), 0},
    {307,     BindingKind::Double,  KV_FIELD(P, rotate),      0},
    {kHeight, BindingKind::Integer, KV_FIELD(P, height),      0},
    {kWidth,  BindingKind::Integer, KV_FIELD(P, width),       0},
};
// clang-format on

}  // namespace

// The size must enclose the controls: the widest label ends at 130 + 62 = 192 of 199 across, the
// button row at 162 + 14 = 176 of 186 down.
const DialogTemplate kTurnViewTemplate{"PERSPECT", "Perspective Options", 199, 186, kControls};

std::span<const FieldBinding<PerspectivePrefs>> TurnViewDialog::bindings() const {
    return kBindings;
}

void TurnViewDialog::act(DialogWindow& window, int32_t id) {
    if (id == kPrefsButton) preferencesButton();
    // Outside a running request, or for one without a source image, there is no size to copy and
    // the button leaves both edits as they are.
    if (id == kSizeAsSource && currentRequest && currentRequest->source) {
        window.setText(kWidth, formatInteger(currentRequest->source->width).c_str());
        window.setText(kHeight, formatInteger(currentRequest->source->height).c_str());
    }
}

int32_t turnViewDialog(PerspectivePrefs* options) {
    TurnViewDialog dialog(options);
    // Any result other than kDialogOk counts as a cancel.
    return runDialog(dialog) == kDialogOk ? 1 : 0;
}

}  // namespace kv
