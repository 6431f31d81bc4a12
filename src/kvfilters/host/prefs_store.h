// The settings store: all options of all tools and the general preferences, in
// one 5560-byte settings file per host program,
//   <application-data folder>/Kestrova/<program base name>.prf
// where each record has a fixed area, addressed by its index (the tool number
// where the record belongs to a tool):
//
//   index        record                      bytes  file offset  check value
//   6            version tag "2.9.15 " + NUL     8        0      none
//   1            CorrectPrefs                  936        8      20
//   2            RemapPrefs                     32      944      30
//   0            PerspectivePrefs               56      976      40
//   3, 16, 17    AdjustPrefs (one area)       3944     1032      50
//   5            GeneralPrefs                  568     4976      70
//   7 to 15      two doubles (one area)         16     5544      none
//   4, above 17, negative: no record
//
// Records are stored as their little-endian memory images. The store keeps
// nothing in memory: every call opens, reads and closes the file itself. A
// rewrite goes to a temporary file in the same folder, "<file>.tmp.<process>.<n>",
// that then replaces the old one, so the file is always either the old or the
// new complete image; the new file keeps the old one's permission bits, a
// symbolic link in the file's place stays and its target is replaced, and
// temporary files of killed runs are removed by the next rewrite. Only a
// regular file is read (a FIFO, a device or a folder counts as unreadable).
// Messages go through errorBox. Host thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kvfilters/core/general_prefs.h"
#include "kvfilters/version.h"

namespace kv {

inline constexpr std::size_t kPrefsFileSize = 5560;
inline constexpr std::size_t kPrefsPathLength = 260;         // the buffer of prefsPath
inline constexpr char kPrefsVersionTag[8] = KV_VERSION " ";  // seven characters and a zero byte
static_assert(sizeof(KV_VERSION " ") == 8, "the settings file keeps a version tag of 7 characters");

// clang-format off
inline constexpr int32_t kPrefsPerspective  = 0;
inline constexpr int32_t kPrefsCorrect      = 1;
inline constexpr int32_t kPrefsRemap        = 2;
inline constexpr int32_t kPrefsAdjust       = 3;
inline constexpr int32_t kPrefsGeneral      = 5;
inline constexpr int32_t kPrefsVersion      = 6;
inline constexpr int32_t kPrefsDoublesFirst = 7;   // 7 to 15 share the area of two doubles
inline constexpr int32_t kPrefsDoublesLast  = 15;
inline constexpr int32_t kPrefsInsert       = 16;  // AdjustPrefs area, defaults with mode insert
inline constexpr int32_t kPrefsExtract      = 17;  // AdjustPrefs area, defaults with mode extract
// clang-format on

// Bytes of the record at that index (the size a record buffer needs); 0 when
// the index has no record.
std::size_t prefsRecordSize(int32_t index);

// The part of a program path that names the settings file: what follows the
// last "/", cut at its last "." (a name that would become empty stays whole).
std::string programBaseName(const std::string& programPath);

// Full name of the settings file, without touching the file system.
std::string prefsFileName();

// Writes the full name of the settings file into path (at least
// kPrefsPathLength characters) and makes sure that its folder exists: the
// "Kestrova" folder is created when missing (one level; the XDG configuration
// folder above it too, when that is the application-data folder). A name that
// does not fit is written as an empty string. Always succeeds.
void prefsPath(char* path);
// The same without the length limit.
void prefsPath(std::string* path);

// Copies the record of that index from the file into record (prefsRecordSize
// bytes). 0 on success; -1 when the file cannot be read, is shorter than 5560
// bytes, or the record's check value differs (record is then untouched). No
// message. Index 4, above 17 and negative copy nothing and succeed when the
// file can be read. A record read back has its pointers null: no pixel blocks,
// no ICC profiles (size 0), no morph triangles (count 0); its texts are cut to
// end within their fields.
int readPrefs(void* record, int32_t index);

// Stores record at its index and rewrites the whole file: the other areas keep
// what the file held (zero where it held nothing). Index 4, above 17 and
// negative rewrite the file unchanged. On failure reports "Could not save
// settings to file %s: %s" with the full file name and the system's reason
// ("Permission denied", "Is a directory"); the caller goes on.
void writePrefs(const void* record, int32_t index);

// GeneralPrefs defaults: results displayed cropped, not saved, result file
// "kvtool_result" in the home folder, no application (appName: this program's
// own path), interpolator 2, gamma 1.0, mask saved, no fast transformation.
void setGeneralDefaults(GeneralPrefs* spref);

// Fills the record of a tool index with its defaults (the record's bytes,
// padding included, are zeroed first): 0 perspective, 1 correct, 2 remap,
// 3 adjust, 16 adjust with mode insert, 17 adjust with mode extract, 7 to 15
// the doubles 15.0 and 30.0. Nothing for 4, 5, 6, above 17 and negative.
void setToolDefaults(void* record, int32_t index);

// Version check before a run: when the file's tag is not "2.9.15 " with its
// zero byte (or the file is missing or short), resets the file (resetPrefs),
// which also replaces *spref with the general defaults.
void checkPrefsVersion(GeneralPrefs* spref);

// Rewrites the whole file with the defaults: tag, general defaults (also put
// into *spref when spref is not null), perspective, correct, remap and adjust
// (mode insert) defaults, and the doubles 15.0 and 30.0. The file is written in
// one go. 0 on success; -1 after "Could not save settings to file %s: %s".
int resetPrefs(GeneralPrefs* spref);

// Loading for a run: the general preferences into *spref and the record of
// that index into record, each replaced by its defaults when it cannot be
// read. Writes nothing.
void loadPrefsForRun(GeneralPrefs* spref, void* record, int32_t index);

// Decodes every stored record of the settings file at path into lines
// "Record.field = value" (arrays indexed, embedded records dotted), areas in
// file order: Version.tag, CorrectPrefs, RemapPrefs, PerspectivePrefs,
// AdjustPrefs, GeneralPrefs, SharedDoubles.value. Lines starting with "#" note
// a wrong tag, a wrong check value or bytes beyond 5560. 0 on success; -1 after
// "Could not read settings file %s: %s" (the system's reason, "it is a folder",
// "not a regular file") or "Settings file %s is shorter than 5560 bytes".
int describePrefsFile(const char* path, std::string* out);

// Appends the lines describePrefsFile gives for the image resetPrefs writes
// (the defaults), without a heading; touches no file.
void describeDefaultPrefs(std::string* out);

}  // namespace kv
