// Temporary files: buffer files live under the prefix "kest13." in a folder of
// the user's own, which nobody else may enter.
#pragma once

#include <string>

namespace kv {

// The temporary folder: $TMPDIR, else $TEMP, else $TMP, else "/tmp". Empty
// values count as unset.
std::string temporaryFolder();

// True when name can only mean a file directly inside a folder: not empty, not
// "." or "..", and without "/".
bool isPlainFileName(const char* name);

// The folder of the user's buffer files: "kvfilters-<uid>" in the temporary
// folder when $TMPDIR, $TEMP or $TMP names one; else "kvfilters" in
// $XDG_RUNTIME_DIR when that is an absolute path to a folder of the user's
// own; else "kvfilters-<uid>" in "/tmp". It is created with mode 0700 when missing, and used only
// when it is a folder (not a link) that belongs to the user and grants nothing to group or others.
// Returns its path, or an empty string with *reason (when not null) saying why it cannot be used:
// "cannot create '<path>': <system's reason>", "'<path>' is not a folder", "'<path>' belongs to
// another user" or
// "'<path>' is open to other users (mode 0755)".
//
// Files of single runs in the folder are named with one of kRunFileStems and
// the run's process number; bufferFolder removes those of processes that are
// gone (removeStaleTemporaries), so that a killed run's leftovers go at the
// next use.
std::string bufferFolder(std::string* reason = nullptr);

// Name stems of the files of single runs in the buffer folder: half-written
// buffers, the run buffers of stitch and the demo and their spares, stitch's
// script copies.
inline constexpr const char* kRunFileStems[] = {".kvtmp-",          "kest13.kvstitch-",
                                                "kest13.kvdemo-",   ".kvspare-kvstitch-",
                                                ".kvspare-kvdemo-", ".kvstitch-"};

// "kest13.<name>" inside bufferFolder(), joined with one "/". Returns an empty
// string with *reason when name is null or not a plain file name (so that a
// name from a script or a dialog never reaches outside the folder), when the
// file name is longer than the folder's file system allows, or when the
// folder cannot be used.
std::string tempFileName(const char* name, std::string* reason = nullptr);

}  // namespace kv
