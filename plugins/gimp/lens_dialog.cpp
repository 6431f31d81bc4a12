/*
 * Ties a three-flag record to check boxes through a binding table, while LensDialog adds the
 * finding text and the enabling rules. runLensDialog builds the dialog over the caller's record
 * and reduces its outcome to a bool. What was found is fixed at construction, so during a run the
 * enabling varies only with work_.use.
 */
#include "lens_dialog.h"

#include <span>
#include <utility>

namespace kv::gimp {
namespace {

// The template, the bindings and the code in fill and refresh meet through these ids.
constexpr int32_t kFinding = 200, kUse = 201, kTca = 202, kVignetting = 203;

// clang-format off
constexpr DialogControl kLensControls[] = {
    {kFinding,      ControlKind::Label,         "",                                               12,   8, 316, 48},
    {kUse,          ControlKind::CheckBox,      "Correct this lens (in place of the radial shift of the Correction dialog)", 12, 62, 316, 10},
    {kTca,          ControlKind::CheckBox,      "Lateral colour (colour fringes)",                24,  78, 200, 10},
    {kVignetting,   ControlKind::CheckBox,      "Vignetting (dark corners)",                      24,  94, 200, 10},
    {kDialogOk,     ControlKind::DefaultButton, "OK",                                             12, 116,  50, 14},
    {kDialogCancel, ControlKind::Button,        "Cancel",                                         68, 116,  50, 14},
};
// clang-format on

const FieldBinding<LensDialogChoice> kLensBindings[] = {
    {kUse, BindingKind::Toggle, KV_FIELD(LensDialogChoice, use), 0},
    {kTca, BindingKind::Toggle, KV_FIELD(LensDialogChoice, tca), 0},
    {kVignetting, BindingKind::Toggle, KV_FIELD(LensDialogChoice, vignetting), 0},
};

class LensDialog : public RecordDialog<LensDialogChoice> {
  public:
    LensDialog(LensDialogChoice* record, std::string finding, bool found, bool tca, bool vignetting)
        : RecordDialog(kLensTemplate, record),
          finding_(std::move(finding)),
          found_(found),
          tca_(tca),
          vignetting_(vignetting) {}

  protected:
    const char* title() const override { return "Lens from the photograph"; }
    std::span<const FieldBinding<LensDialogChoice>> bindings() const override {
        return kLensBindings;
    }
    void fill(DialogWindow& window) override { window.setText(kFinding, finding_.c_str()); }
    void refresh(DialogWindow& window) override {
        // The base goes first so that the enabled states set below have the last word.
        RecordDialog::refresh(window);
        window.setEnabled(kUse, found_);
        // With found_ and tca_ true, clearing use greys this box but does not reset work_.tca
        // here, so tca may be 1 while use is 0.
        window.setEnabled(kTca, found_ && tca_ && work_.use);
        window.setEnabled(kVignetting, found_ && vignetting_ && work_.use);
    }

  private:
    std::string finding_;
    bool found_, tca_, vignetting_;
};

}  // namespace

// The header's extern declaration gives this const external linkage and lets the constructor above
// name it before its definition.
const DialogTemplate kLensTemplate{"LENS", "Lens", 340, 138, kLensControls};

bool runLensDialog(const std::string& finding, bool found, bool tca, bool vignetting,
                   LensDialogChoice* choice) {
    LensDialog dialog(choice, finding, found, tca, vignetting);
    return runDialog(dialog) == kDialogOk;
}

}  // namespace kv::gimp
