// "REMAP": the options of the remap tool.
//
//   350-355 radio buttons under "Convert from:"  from
//   356, 359, 358, 360, 361, 357 under "Convert to:"  to
//           (both in the order and with the labels of the remap tool's
//           projection table: Normal 0, QTVR-Panoramic 1, PSphere 4,
//           Fisheye Hor. 6, Fisheye Vert. 5, Convex Mirror 7)
//   362 edit beside "HFOV (°):"  hfov
//   363 edit beside "VFOV (°):"  vfov
//   100 "Prefs": the preferences dialog, saved at once on OK
#pragma once

#include "kvfilters/core/remap_prefs.h"
#include "kvfilters/host/dialog.h"

namespace kv {

extern const DialogTemplate kRemapTemplate;

class RemapDialog : public RecordDialog<RemapPrefs> {
  public:
    explicit RemapDialog(RemapPrefs* options) : RecordDialog(kRemapTemplate, options) {}

  protected:
    const char* title() const override { return "Remap Options"; }
    std::span<const FieldBinding<RemapPrefs>> bindings() const override;
    void act(DialogWindow& window, int32_t id) override;
};

// Runs "REMAP" on options: 1 on OK, else 0 (options unchanged).
int32_t remapDialog(RemapPrefs* options);

}  // namespace kv
