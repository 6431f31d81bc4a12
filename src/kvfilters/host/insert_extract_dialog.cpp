/*
 * Runs two dialogs that edit an options record through a working copy, work_. Binding tables tie
 * edits and radio buttons to record fields, while drop-downs and buffer check boxes have no
 * binding and are handled by hand in fill(), chosen(), act() and refresh(). The main dialog opens
 * the stitch and correction dialogs on parts of its own working copy, so what they accept reaches
 * the caller's record only when the main dialog is closed with OK.
 */
#include "kvfilters/host/insert_extract_dialog.h"

#include <cstring>

#include "kvfilters/geometry/projection_table.h"
#include "kvfilters/host/correct_dialog.h"
#include "kvfilters/host/preferences_dialog.h"

namespace kv {
namespace {

using C = ControlKind;
using A = AdjustPrefs;
using S = StitchOptions;

constexpr int32_t kImageFormat = 300;
constexpr int32_t kPanoFormat = 301;
// In both pairs the width has the higher number, so the ids do not follow the order on screen.
constexpr int32_t kImageWidth = 228, kImageHeight = 227;
constexpr int32_t kPanoWidth = 239, kPanoHeight = 238;
constexpr int32_t kPrefsButton = 302, kStitchButton = 303, kCorrectButton = 304;

// clang-format off
constexpr DialogControl kControls[] = {
    {kNoControl,     C::GroupBox,      "Image",            7,   4, 182, 128},
    {kNoControl,     C::Label,         "Format:",         14,  18,  60,   8},
    {kImageFormat,   C::DropDown,      "",                14,  28, 166,  14},
    {kNoControl,     C::Label,         "Width:",          14,  52,  34,   8},
    {kImageWidth,    C::Edit,          "",                50,  50,  40,  12},
    {kNoControl,     C::Label,         "Height:",        100,  52,  34,   8},
    {kImageHeight,   C::Edit,          "",               136,  50,  40,  12},
    {kNoControl,     C::Label,         "HFOV:",           14,  70,  34,   8},
    {234,            C::Edit,          "",                50,  68,  40,  12},
    {kNoControl,     C::Label,         "Yaw:",            14,  88,  34,   8},
    {251,            C::Edit,          "",                50,  86,  40,  12},
    {kNoControl,     C::Label,         "Pitch:",         100,  88,  34,   8},
    {250,            C::Edit,          "",               136,  86,  40,  12},
    {kNoControl,     C::Label,         "Roll:",           14, 106,  34,   8},
    {244,            C::Edit,          "",                50, 104,  40,  12},
    {kNoControl,     C::GroupBox,      "Panorama",       197,   4, 182, 128},
    {kNoControl,     C::Label,         "Format:",        204,  18,  60,   8},
    {kPanoFormat,    C::DropDown,      "",               204,  28, 166,  14},
    {kNoControl,     C::Label,         "Width:",         204,  52,  34,   8},
    {kPanoWidth,     C::Edit,          "",               240,  50,  40,  12},
    {kNoControl,     C::Label,         "Height:",        290,  52,  34,   8},
    {kPanoHeight,    C::Edit,          "",               326,  50,  40,  12},
    {kNoControl,     C::Label,         "HFOV:",          204,  70,  34,   8},
    {240,            C::Edit,          "",               240,  68,  40,  12},
    {kDialogOk,      C::DefaultButton, "OK",               7, 152,  50,  14},
    {kDialogCancel,  C::Button,        "Cancel",          63, 152,  50,  14},
    {kPrefsButton,   C::Button,        "Preferences",    149, 152,  66,  14},
    {kStitchButton,  C::Button,        "Stitch Options", 221, 152,  76,  14},
    {kCorrectButton, C::Button,        "Correct Options", 303, 152,  76,  14},
};

// Each id here must match an edit in kControls. The two format drop-downs are absent because their
// selection is a list number, which fill() sets and chosen() reads back.
const FieldBinding<A> kBindings[] = {
    {kImageWidth,  BindingKind::Integer, KV_FIELD(A, image.width),  0},
    {kImageHeight, BindingKind::Integer, KV_FIELD(A, image.height), 0},
    {234,          BindingKind::Double,  KV_FIELD(A, image.hfov),   0},
    {251,          BindingKind::Double,  KV_FIELD(A, image.yaw),    0},
    {250,          BindingKind::Double,  KV_FIELD(A, image.pitch),  0},
    {244,          BindingKind::Double,  KV_FIELD(A, image.roll),   0},
    {kPanoWidth,   BindingKind::Integer, KV_FIELD(A, pano.width),   0},
    {kPanoHeight,  BindingKind::Integer, KV_FIELD(A, pano.height),  0},
    {240,          BindingKind::Double,  KV_FIELD(A, pano.hfov),    0},
};

// These two boxes stand for buffer names, not for flags, so they have no row in kStitchBindings;
// act() and refresh() translate between name and tick.
constexpr int32_t kSaveBuffer = 10;
constexpr int32_t kLoadBuffer = 11;

constexpr DialogControl kStitchControls[] = {
    {kSaveBuffer,   C::CheckBox,      "Save to Buffer",     12,  10,  90, 10},
    {kLoadBuffer,   C::CheckBox,      "Load Buffer and",    12,  26,  90, 10},
    {252,           C::RadioButton,   "blend",             106,  26,  44, 10},
    {253,           C::RadioButton,   "paste",             154,  26,  44, 10},
    {kNoControl,    C::GroupBox,      "Color Correction",    7,  42, 208, 30},
    {254,           C::RadioButton,   "Image",              14,  56,  46, 10},
    {255,           C::RadioButton,   "Buffer",             62,  56,  46, 10},
    {256,           C::RadioButton,   "both",              112,  56,  44, 10},
    {257,           C::RadioButton,   "none",              160,  56,  44, 10},
    {kNoControl,    C::Label,         "Feather:",           12,  82,  40,  8},
    {259,           C::Edit,          "",                   54,  80,  40, 12},
    {kDialogOk,     C::DefaultButton, "OK",                 12,  98,  50, 14},
    {kDialogCancel, C::Button,        "Cancel",             68,  98,  50, 14},
};

// For a radio button the last column is the field value it stands for, and rows naming the same
// field form one group. With colourCorrect at 3 the button 256, "both", is the chosen one. The
// values do not follow the button order: "none" comes last on screen but is 0.
const FieldBinding<S> kStitchBindings[] = {
    {252, BindingKind::Radio,   KV_FIELD(S, blendMode),     0},
    {253, BindingKind::Radio,   KV_FIELD(S, blendMode),     1},
    {254, BindingKind::Radio,   KV_FIELD(S, colourCorrect), 1},
    {255, BindingKind::Radio,   KV_FIELD(S, colourCorrect), 2},
    {256, BindingKind::Radio,   KV_FIELD(S, colourCorrect), 3},
    {257, BindingKind::Radio,   KV_FIELD(S, colourCorrect), 0},
    {259, BindingKind::Integer, KV_FIELD(S, feather),       0},
};
// clang-format on

// A buffer check box: a click empties a name, or names the buffer "buf".
void toggleBuffer(char* name) {
    // Clearing the first character is enough, since an empty name is recognised by that character
    // alone. The other branch writes four bytes, terminator included, so the array passed in must
    // hold at least that many. A name other than "buf" is not remembered: clicking twice leaves
    // "buf" in its place.
    if (name[0])
        name[0] = '\0';
    else
        std::strcpy(name, "buf");
}

}  // namespace

// A const object at namespace scope is local to its source file by default; the extern
// declarations in the header are what make these two templates visible elsewhere.
const DialogTemplate kInsertExtractTemplate{"INSERT_EXTRACT", "Kestrova", 386, 174, kControls};
const DialogTemplate kStitchOptionsTemplate{"STITCHOPT", "Stitch options", 222, 118,
                                            kStitchControls};

const char* InsertExtractDialog::title() const {
    // The mask drops the other bits of mode before comparing, so flags stored beside the tool
    // choice do not affect the title. With the mask 7 and insert as 2, a mode of 10 (8 + 2) still
    // gives the insert title.
    return (work_.mode & kAdjustModeMask) == kAdjustInsert ? "Kestrova Insert" : "Kestrova Extract";
}

std::span<const FieldBinding<AdjustPrefs>> InsertExtractDialog::bindings() const {
    return kBindings;
}

// Fills both lists with the working copy's formats selected, then locks the size that is not the
// user's to choose: the image's for insert, the panorama's for extract. A mode that is neither
// leaves all four size fields enabled.
void InsertExtractDialog::fill(DialogWindow& window) {
    fillList(window, kImageFormat, listItems(kImageProjectionList), work_.image.format);
    fillList(window, kPanoFormat, listItems(kPanoramaProjectionList), work_.pano.format);
    const int32_t mode = work_.mode & kAdjustModeMask;
    window.setEnabled(kImageWidth, mode != kAdjustInsert);
    window.setEnabled(kImageHeight, mode != kAdjustInsert);
    window.setEnabled(kPanoWidth, mode != kAdjustExtract);
    window.setEnabled(kPanoHeight, mode != kAdjustExtract);
}

// The ids differ, so at most one branch runs per click. Both nested dialogs get pointers into
// work_, which must therefore stay in place while they run; preferencesButton() receives nothing
// from this record.
void InsertExtractDialog::act(DialogWindow&, int32_t id) {
    if (id == kPrefsButton) preferencesButton();
    if (id == kStitchButton) {
        StitchOptionsDialog dialog(&work_.stitch);
        // The result is not needed: the nested dialog has its own working copy and changes
        // work_.stitch only on OK.
        runDialog(dialog);
    }
    if (id == kCorrectButton) correctDialog(&work_.image.correction);
}

void InsertExtractDialog::chosen(DialogWindow& window, int32_t id) {
    const auto number = window.selectedNumber(id);
    // Without a selection the stored format stays as it was, rather than being overwritten with a
    // made-up number.
    if (!number) return;
    if (id == kImageFormat) work_.image.format = *number;
    if (id == kPanoFormat) work_.pano.format = *number;
}

std::span<const FieldBinding<StitchOptions>> StitchOptionsDialog::bindings() const {
    return kStitchBindings;
}

// Changes only the names in the working copy; the ticks are derived from them in refresh(). Saving
// and loading are toggled independently, so both may be on at once.
void StitchOptionsDialog::act(DialogWindow&, int32_t id) {
    if (id == kSaveBuffer) toggleBuffer(work_.saveBuffer);
    if (id == kLoadBuffer) toggleBuffer(work_.loadBuffer);
}

void StitchOptionsDialog::refresh(DialogWindow& window) {
    // The base class shows the bound fields; the two check boxes have to be added here, because no
    // binding covers them. Leaving this call out would stop the radio buttons and the feather edit
    // from following the record.
    RecordDialog::refresh(window);
    window.setChecked(kSaveBuffer, work_.saveBuffer[0] != '\0');
    window.setChecked(kLoadBuffer, work_.loadBuffer[0] != '\0');
}

int32_t insertExtractDialog(AdjustPrefs* options) {
    InsertExtractDialog dialog(options);
    // Any way of closing other than OK gives 0, so callers can treat the result as a plain yes or
    // no.
    return runDialog(dialog) == kDialogOk ? 1 : 0;
}

}  // namespace kv
