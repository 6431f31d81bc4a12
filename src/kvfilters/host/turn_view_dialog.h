// "PERSPECT": the options of the perspective tool (turning the view).
//
//   301, 302 radio buttons "Normal", "Fisheye" beside "Format:"  format 0, 6
//   309 edit beside "HFOV (°)"                                   hfov
//   305, 306 edits "Horizontal", "Vertical" under "Turn to:"     turnX, turnY
//   320, 321 radio buttons "Points", "Degrees"                   turnByPoint 1, 0
//   307 edit beside "Rotate (°)"                                 rotate
//   311, 310 edits "Width", "Height"                             width, height
//   325 "Set size\nas source": the current request's source width and height
//       into 311 and 310 (taken over on OK only)
//   100 "Preferences": the preferences dialog, saved at once on OK
#pragma once

#include "kvfilters/core/turn_view_prefs.h"
#include "kvfilters/host/dialog.h"

namespace kv {

extern const DialogTemplate kTurnViewTemplate;

class TurnViewDialog : public RecordDialog<PerspectivePrefs> {
  public:
    explicit TurnViewDialog(PerspectivePrefs* options) : RecordDialog(kTurnViewTemplate, options) {}

  protected:
    const char* title() const override { return "Perspective Options"; }
    std::span<const FieldBinding<PerspectivePrefs>> bindings() const override;
    void act(DialogWindow& window, int32_t id) override;
};

// Runs "PERSPECT" on options: 1 on OK, else 0 (options unchanged).
int32_t turnViewDialog(PerspectivePrefs* options);

}  // namespace kv
