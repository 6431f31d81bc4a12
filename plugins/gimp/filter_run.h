// One run of a filter procedure on a GIMP drawable: options from the dialog,
// the settings file or the call's parameters, the tool through the
// dispatcher, and the result back into GIMP.
//
//   Interactive     the dispatcher shows the filter's dialog (run mode 2: the
//                   settings file keeps the confirmed options), then runs the
//                   tool with the options confirmed. Dialogs and messages are
//                   our windows (Qt), opened in the plug-in's own process.
//   With last vals  the options the settings file keeps, no dialog
//                   (Filters > Repeat).
//   Noninteractive  the defaults of the filter's records, overwritten by the
//                   call's parameters (filter_parameters.h); the settings file
//                   is neither read nor written.
// Insert and extract always run as the procedure says, whatever mode the
// shared insert/extract record holds. Progress shows in GIMP's progress bar;
// outside interactive runs messages go to GIMP's message console.
//
// The tool works on the drawable's selection bounds (the whole drawable
// without a selection), in the image's precision: 8 or 16 bits, perceptual or
// linear as stored. Insert and extract get alpha, full where the drawable has
// none. A result of the region's size replaces it in one undo step (only
// inside the selection; alpha as the tool left it). A result of another size
// goes whole into:
//   - remap, perspect, correct: a new layer above the drawable, centred on
//     the region (one undo step), or a new image beside a floating selection;
//   - extract: a new image (the view);
//   - insert: when it merged the panorama so far from a buffer, the panorama
//     layer of this session (the layer the last insert made, or the layer
//     the last extract kept as a buffer) if it still exists with the
//     panorama's size and precision, one undo step there; otherwise a new
//     image, which becomes the session's panorama. An insert whose buffer
//     does not exist yet runs without loading it, so that the first insert of
//     a chain starts the chain.
// Correct also takes the lens from the photograph (lens_choice.h).
// New images have the source's precision and colour profile, and open in a
// display outside non-interactive runs. The general preferences "Save full
// sized Result to File" and "Open Result with Application" work as in every
// host; "Display Cropped/Framed Resultimage" has no effect, since GIMP takes
// the whole result.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kvfilters/host/filter_parameters.h"

extern "C" {
#include <libgimp/gimp.h>
}

namespace kv::gimp {

struct RunOutcome {
    GimpPDBStatusType status;
    int32_t image = -1;  // the image and drawable that hold the result
    int32_t drawable = -1;
    std::string error;  // calling errors and refusals: the reason, for the caller
};

// values: the call's filter parameters in filterParameters(tool) order;
// lensValues: those of lensParameters() (the correct procedure's); both read
// only in non-interactive runs.
RunOutcome runFilterProcedure(int32_t tool, GimpRunMode runMode, int32_t drawable,
                              std::span<const ParameterValue> values,
                              std::span<const ParameterValue> lensValues = {});

}  // namespace kv::gimp
