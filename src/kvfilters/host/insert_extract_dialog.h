// "INSERT_EXTRACT": the options of the insert and extract tool, and
// "STITCHOPT", its buffer and merge options.
//
// "INSERT_EXTRACT" (title "Kestrova Insert" when mode & 7 is 2, else
// "Kestrova Extract"):
//   300 drop-down under "Format:" (image)     image.format (image projection list)
//   228, 227 edits "Width:", "Height:"        image.width, image.height; disabled for insert
//   234 edit "HFOV:"                          image.hfov
//   251, 250, 244 edits "Yaw:", "Pitch:", "Roll:"  image.yaw, image.pitch, image.roll
//   301 drop-down under "Format:" (panorama)  pano.format (panorama projection list)
//   239, 238 edits "Width:", "Height:"        pano.width, pano.height; disabled for extract
//   240 edit "HFOV:"                          pano.hfov
//   302 "Preferences", 303 "Stitch Options" ("STITCHOPT" on the working
//   copy), 304 "Correct Options" ("CORRECT" on image.correction of the
//   working copy).
// The dispatcher puts the host image's size into the disabled fields before
// the dialog opens.
//
// "STITCHOPT":
//   10 check box "Save to Buffer", 11 "Load Buffer and": saveBuffer and
//      loadBuffer; a click empties a name, or sets "buf" where there is none;
//      ticked when not empty
//   252, 253 radio buttons "blend", "paste"     blendMode 0, 1
//   254, 255, 256, 257 "Image", "Buffer", "both", "none" in "Color Correction"
//                                               colourCorrect 1, 2, 3, 0
//   259 edit beside "Feather:"                  feather
#pragma once

#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/host/dialog.h"

namespace kv {

extern const DialogTemplate kInsertExtractTemplate;
extern const DialogTemplate kStitchOptionsTemplate;

class InsertExtractDialog : public RecordDialog<AdjustPrefs> {
  public:
    explicit InsertExtractDialog(AdjustPrefs* options)
        : RecordDialog(kInsertExtractTemplate, options) {}

  protected:
    const char* title() const override;
    std::span<const FieldBinding<AdjustPrefs>> bindings() const override;
    void fill(DialogWindow& window) override;
    void act(DialogWindow& window, int32_t id) override;
    void chosen(DialogWindow& window, int32_t id) override;
};

class StitchOptionsDialog : public RecordDialog<StitchOptions> {
  public:
    explicit StitchOptionsDialog(StitchOptions* stitch)
        : RecordDialog(kStitchOptionsTemplate, stitch) {}

  protected:
    const char* title() const override { return "Stitch options for Insert/Extract"; }
    std::span<const FieldBinding<StitchOptions>> bindings() const override;
    void act(DialogWindow& window, int32_t id) override;
    void refresh(DialogWindow& window) override;
};

// Runs "INSERT_EXTRACT" on options: 1 on OK, else 0 (options unchanged).
int32_t insertExtractDialog(AdjustPrefs* options);

}  // namespace kv
