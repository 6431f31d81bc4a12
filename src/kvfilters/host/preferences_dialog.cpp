#include "kvfilters/host/preferences_dialog.h"

#include <cstring>

#include "kvfilters/engine/interpolators.h"
#include "kvfilters/host/filter_dispatch.h"
#include "kvfilters/host/prefs_store.h"

namespace kv {
namespace {

using C = ControlKind;

// clang-format off
constexpr DialogControl kControls[] = {
    {213,         C::CheckBox,      "Display Cropped/Framed Resultimage",               10,   8, 200, 10},
    {214,         C::CheckBox,      "Save full sized Result to File",                   10,  24, 200, 10},
    {kNoControl,  C::Label,         "File Name:",                                       22,  38, 120,  8},
    {212,         C::Edit,          "",                                                 22,  48, 252, 12},
    {217,         C::Button,        "Browse",                                          280,  47,  50, 14},
    {215,         C::CheckBox,      "Open Result with Application",                     10,  68, 200, 10},
    {kNoControl,  C::Label,         "Application Name (Your Plug-in host might work)",  22,  82, 252,  8},
    {216,         C::Edit,          "",                                                 22,  92, 252, 12},
    {218,         C::Button,        "Browse",                                          280,  91,  50, 14},
    {220,         C::CheckBox,      "Don't Save Mask (Photoshop LE)",                   10, 112, 200, 10},
    {kNoControl,  C::Label,         "Interpolator:",                                    10, 130,  80,  8},
    {383,         C::DropDown,      "",                                                 10, 140, 164, 14},
    {kNoControl,  C::GroupBox,      "Fast Transformation",                             184, 126, 128, 32},
    {380,         C::RadioButton,   "Off",                                             192, 140,  34, 10},
    {381,         C::RadioButton,   "Some",                                            228, 140,  38, 10},
    {382,         C::RadioButton,   "Fast",                                            270, 140,  34, 10},
    {kNoControl,  C::Label,         "Gamma:",                                          322, 130,  40,  8},
    {300,         C::Edit,          "",                                                322, 141,  50, 12},
    {kDialogOk,   C::DefaultButton, "OK",                                              340,   7,  50, 14},
    {kDialogCancel, C::Button,      "Cancel",                                          340,  25,  50, 14},
};

using P = GeneralPrefs;
const FieldBinding<P> kBindings[] = {
    {213, BindingKind::Toggle,  KV_FIELD(P, displayCropped), 0},
    {214, BindingKind::Toggle,  KV_FIELD(P, saveToFile),     0},
    {212, BindingKind::Text,    KV_FIELD(P, resultFile),     sizeof(P::resultFile)},
    {215, BindingKind::Toggle,  KV_FIELD(P, openWithApp),    0},
    {216, BindingKind::Text,    KV_FIELD(P, appName),        sizeof(P::appName)},
    {220, BindingKind::Toggle,  KV_FIELD(P, noMask),         0},
    {380, BindingKind::Radio,   KV_FIELD(P, fastTransform),  0},
    {381, BindingKind::Radio,   KV_FIELD(P, fastTransform),  6},
    {382, BindingKind::Radio,   KV_FIELD(P, fastTransform),  40},
    {300, BindingKind::Double,  KV_FIELD(P, gamma),          0},
};
// clang-format on

constexpr int32_t kInterpolatorList = 383;

// A chosen path into a char field and its edit.
void chooseInto(DialogWindow& window, int32_t edit, char* field, bool save) {
    char path[kChosenPathLength + 1] = {};
    const int32_t chosen =
        save ? chooseSaveFile(path, "Save Results as...", "kvtools_result") : chooseOpenFile(path);
    if (chosen != 0) return;
    std::strcpy(field, path);  // fields hold 260 characters, paths at most 255
    window.setText(edit, field);
}

}  // namespace

const DialogTemplate kPreferencesTemplate{"PREFERENCES", "Preferences", 398, 169, kControls};

std::span<const FieldBinding<GeneralPrefs>> PreferencesDialog::bindings() const {
    return kBindings;
}

void PreferencesDialog::fill(DialogWindow& window) {
    fillList(window, kInterpolatorList, listItems(interpolators), work_.interpolator);
}

void PreferencesDialog::act(DialogWindow& window, int32_t id) {
    if (id == 217) chooseInto(window, 212, work_.resultFile, true);
    if (id == 218) chooseInto(window, 216, work_.appName, false);
}

void PreferencesDialog::chosen(DialogWindow& window, int32_t id) {
    if (id != kInterpolatorList) return;
    if (const auto number = window.selectedNumber(id)) work_.interpolator = *number;
}

int32_t preferencesDialog(GeneralPrefs* prefs) {
    PreferencesDialog dialog(prefs);
    return runDialog(dialog) == kDialogOk ? 1 : 0;
}

void preferencesButton() {
    if (!spref) return;
    if (preferencesDialog(spref) == 1) writePrefs(spref, kPrefsGeneral);
}

}  // namespace kv
