// Temporary files: buffer files and other scratch files live in the user's
// temporary folder under the prefix "kest13.".
#pragma once

#include <string>

namespace kv {

// The temporary folder: $TMPDIR, else $TEMP, else $TMP, else "/tmp". Empty
// values count as unset.
std::string temporaryFolder();

// True when name can only mean a file directly inside a folder: not empty, not
// "." or "..", and without "/".
bool isPlainFileName(const char* name);

// "kest13.<name>" inside temporaryFolder(), joined with one "/". Returns an
// empty string when name is null or not a plain file name, so that a name from
// a script or a dialog never reaches outside the folder.
std::string tempFileName(const char* name);

}  // namespace kv
