/*
 * Describes the remap options dialog in two tables, one placing the controls and one tying their
 * ids to RemapPrefs fields, and runs it. Both tables take their rows from kRemapProjections, so
 * the button at position i of either column belongs to projection i. The RecordDialog base gets
 * the template from the constructor and the field table from bindings(), which leaves the Prefs
 * button as the one control handled by code here.
 */
#include "kvfilters/host/remap_dialog.h"

#include "kvfilters/filters/remap.h"
#include "kvfilters/host/preferences_dialog.h"

namespace kv {
namespace {

using C = ControlKind;
using R = RemapPrefs;

// Indexed by position in the projection table. The rows below are written out for six projections,
// so a change of their number stops the build at the static_assert until both tables are extended.
constexpr int32_t kFromIds[kRemapProjectionCount] = {350, 351, 352, 353, 354, 355};
// These ids do not ascend with the index: entry 1 has 359 and entry 5 has 357. An index must
// therefore not be computed from an id.
constexpr int32_t kToIds[kRemapProjectionCount] = {356, 359, 358, 360, 361, 357};
constexpr int32_t kPrefsButton = 100;

// No bounds check: i must be from 0 to kRemapProjectionCount - 1.
const char* label(int i) {
    return kRemapProjections[i].label;
}

// clang-format off
const DialogControl kControls[] = {
    {kNoControl,    C::Label,         "Convert from:",  10,   8,  90,  8},
    {kFromIds[0],   C::RadioButton,   label(0),         16,  20,  90, 10},
    {kFromIds[1],   C::RadioButton,   label(1),         16,  33,  90, 10},
    {kFromIds[2],   C::RadioButton,   label(2),         16,  46,  90, 10},
    {kFromIds[3],   C::RadioButton,   label(3),         16,  59,  90, 10},
    {kFromIds[4],   C::RadioButton,   label(4),         16,  72,  90, 10},
    {kFromIds[5],   C::RadioButton,   label(5),         16,  85,  90, 10},
    {kNoControl,    C::Label,         "Convert to:",   122,   8,  90,  8},
    {kToIds[0],     C::RadioButton,   label(0),        128,  20,  90, 10},
    {kToIds[1],     C::RadioButton,   label(1),        128,  33,  90, 10},
    {kToIds[2],     C::RadioButton,   label(2),        128,  46,  90, 10},
    {kToIds[3],     C::RadioButton,   label(3),        128,  59,  90, 10},
    {kToIds[4],     C::RadioButton,   label(4),        128,  72,  90, 10},
    {kToIds[5],     C::RadioButton,   label(5),        128,  85,  90, 10},
    {kNoControl,    C::Label,         "HFOV (°):",      10, 108,  44,  8},
    {362,           C::Edit,          "",               56, 106,  50, 12},
    {kNoControl,    C::Label,         "VFOV (°):",     122, 108,  44,  8},
    {363,           C::Edit,          "",              168, 106,  50, 12},
    {kDialogOk,     C::DefaultButton, "OK",             10, 146,  50, 14},
    {kDialogCancel, C::Button,        "Cancel",         66, 146,  50, 14},
    {kPrefsButton,  C::Button,        "Prefs",         168, 146,  50, 14},
};

// The last value of a radio row is the projection's number, which is what the field holds, not its
// position. PSphere, for example, is entry 2 with number 4, so from = 4 belongs to button 352 and
// to = 4 to button 358. Each id here must also occur in kControls.
const FieldBinding<R> kBindings[] = {
    {kFromIds[0], BindingKind::Radio, KV_FIELD(R, from), kRemapProjections[0].number},
    {kFromIds[1], BindingKind::Radio, KV_FIELD(R, from), kRemapProjections[1].number},
    {kFromIds[2], BindingKind::Radio, KV_FIELD(R, from), kRemapProjections[2].number},
    {kFromIds[3], BindingKind::Radio, KV_FIELD(R, from), kRemapProjections[3].number},
    {kFromIds[4], BindingKind::Radio, KV_FIELD(R, from), kRemapProjections[4].number},
    {kFromIds[5], BindingKind::Radio, KV_FIELD(R, from), kRemapProjections[5].number},
    {kToIds[0],   BindingKind::Radio, KV_FIELD(R, to),   kRemapProjections[0].number},
    {kToIds[1],   BindingKind::Radio, KV_FIELD(R, to),   kRemapProjections[1].number},
    {kToIds[2],   BindingKind::Radio, KV_FIELD(R, to),   kRemapProjections[2].number},
    {kToIds[3],   BindingKind::Radio, KV_FIELD(R, to),   kRemapProjections[3].number},
    {kToIds[4],   BindingKind::Radio, KV_FIELD(R, to),   kRemapProjections[4].number},
    {kToIds[5],   BindingKind::Radio, KV_FIELD(R, to),   kRemapProjections[5].number},
    {362,         BindingKind::Double, KV_FIELD(R, hfov), 0},
    {363,         BindingKind::Double, KV_FIELD(R, vfov), 0},
};
// clang-format on
static_assert(kRemapProjectionCount == 6);

}  // namespace

// The controls reach 218 units across and 160 down, so another row of buttons needs a taller
// template and the lower controls moved.
const DialogTemplate kRemapTemplate{"REMAP", "Remap Options", 233, 170, kControls};

// The span refers to a table of static lifetime, so it stays valid after the call.
std::span<const FieldBinding<RemapPrefs>> RemapDialog::bindings() const {
    return kBindings;
}

void RemapDialog::act(DialogWindow&, int32_t id) {
    if (id == kPrefsButton) preferencesButton();
}

// Any closing id other than kDialogOk counts as a cancel.
int32_t remapDialog(RemapPrefs* options) {
    RemapDialog dialog(options);
    return runDialog(dialog) == kDialogOk ? 1 : 0;
}

}  // namespace kv
