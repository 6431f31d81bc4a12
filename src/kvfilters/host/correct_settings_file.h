// Correction settings files: one CorrectPrefs record, its 936-byte stored
// image, chosen by the person through the file choosers (the Load and Save
// buttons of the correct dialog).
#pragma once

#include <cstdint>

#include "kvfilters/core/correct_prefs.h"

namespace kv {

// Asks for a file (chooseOpenFile; cancel gives -1 without a message) and
// copies its record into prefs when the file holds at least 936 bytes whose
// first int32 is 20. Returns 0, or -1 after "Wrong format!" (short file or
// other check value; prefs untouched) or "Could not open file".
int32_t loadCorrectSettings(CorrectPrefs* prefs);

// Asks for a file (chooseSaveFile, title "Save Settings as..", default name
// "Params"; cancel gives -1 without a message) and writes the 936 bytes of
// prefs. Returns 0, or -1 after "Could not open file" when the file cannot be
// created or written.
int32_t saveCorrectSettings(const CorrectPrefs* prefs);

}  // namespace kv
