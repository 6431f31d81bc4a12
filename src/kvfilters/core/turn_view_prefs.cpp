/*
 * Writes default perspective options into the caller's record.
 */
#include "kvfilters/core/turn_view_prefs.h"

namespace kv {

void setPerspectiveDefaults(PerspectivePrefs* options) {
    options->magic = kPerspectivePrefsMagic;
    options->format = 0;
    options->hfov = 60.0;
    options->turnX = 0.0;
    options->turnY = 0.0;
    options->rotate = 0.0;
    // With 1, the zero turns would mean the top left pixel.
    options->turnByPoint = 0;
    options->width = 500;
    options->height = 300;
}

}  // namespace kv
