// "PREFERENCES": the general preferences dialog, reachable from every tool
// dialog (their "Preferences" or "Prefs" button saves what it confirms at once).
//
//   213 check box "Display Cropped/Framed Resultimage"  displayCropped
//   214 check box "Save full sized Result to File"       saveToFile
//   212 edit under "File Name:"                          resultFile
//   217 "Browse": chooseSaveFile ("Save Results as...", default
//       "kvtools_result") into resultFile and 212
//   215 check box "Open Result with Application"         openWithApp
//   216 edit under "Application Name (...)"              appName
//   218 "Browse": chooseOpenFile into appName and 216
//   220 check box "Don't Save Mask (Photoshop LE)"       noMask
//   383 drop-down under "Interpolator:"                  interpolator (interpolator table)
//   380, 381, 382 "Off", "Some", "Fast"                  fastTransform 0, 6, 40
//   300 edit beside "Gamma:"                             gamma
#pragma once

#include <cstdint>

#include "kvfilters/core/general_prefs.h"
#include "kvfilters/host/dialog.h"

namespace kv {

extern const DialogTemplate kPreferencesTemplate;

class PreferencesDialog : public RecordDialog<GeneralPrefs> {
  public:
    explicit PreferencesDialog(GeneralPrefs* prefs) : RecordDialog(kPreferencesTemplate, prefs) {}

  protected:
    const char* title() const override { return "Preferences"; }
    std::span<const FieldBinding<GeneralPrefs>> bindings() const override;
    void fill(DialogWindow& window) override;
    void act(DialogWindow& window, int32_t id) override;
    void chosen(DialogWindow& window, int32_t id) override;
};

// Runs "PREFERENCES" on prefs: 1 on OK (prefs then holds the new values), else
// 0 (prefs unchanged). Writes nothing.
int32_t preferencesDialog(GeneralPrefs* prefs);

// The Preferences button of a tool dialog: the dialog on the dispatcher's
// current spref, written to the settings file at once on OK. Nothing without
// a current spref.
void preferencesButton();

}  // namespace kv
