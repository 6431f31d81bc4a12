// The GIMP plug-in's dialog "LENS": what the lens database finds for the
// image, and whether the correct filter is to correct that lens (its lateral
// colour and its vignetting too). Free of GIMP, so that it can be shown and
// photographed anywhere the window front end runs.
//
//   200 label   what was found, or why nothing was
//   201 "Correct this lens ..."   use        (enabled when a lens was found)
//   202 "Lateral colour ..."      tca        (enabled with 201, when calibrated)
//   203 "Vignetting ..."          vignetting (likewise)
//   OK, Cancel
#pragma once

#include <cstdint>
#include <string>

#include "kvfilters/host/dialog.h"

namespace kv::gimp {

struct LensDialogChoice {
    int32_t use;
    int32_t tca;
    int32_t vignetting;
};

extern const DialogTemplate kLensTemplate;

// Runs "LENS" over choice: true on OK (choice set), false on Cancel or
// without a window system (choice unchanged).
bool runLensDialog(const std::string& finding, bool found, bool tca, bool vignetting,
                   LensDialogChoice* choice);

}  // namespace kv::gimp
