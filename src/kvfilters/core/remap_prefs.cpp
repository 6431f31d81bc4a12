/*
 * Writes fixed starting values into a caller-owned record, which must not be null.
 */
#include "kvfilters/core/remap_prefs.h"

namespace kv {

void setRemapDefaults(RemapPrefs* options) {
    options->magic = kRemapPrefsMagic;
    options->from = 0;
    options->to = 1;
    options->hfov = 60.0;
    options->vfov = 60.0;
}

}  // namespace kv
