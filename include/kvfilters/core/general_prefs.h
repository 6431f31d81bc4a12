// GeneralPrefs: the preferences that every tool shares (what happens to a result
// of another size than the host's image, and the resampling settings). Stored
// raw in the settings file, so the 568-byte layout below is a file format:
// little-endian, natural alignment. Its defaults depend on the host program and
// the user's folders, so setGeneralDefaults lives with the settings store
// (host/prefs_store.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

// Check value of a stored GeneralPrefs record.
inline constexpr int32_t kGeneralPrefsMagic = 70;

struct GeneralPrefs {
    int32_t magic;           // kGeneralPrefsMagic
    int32_t displayCropped;  // copy a result of another size, centred and cut or framed, back
    int32_t saveToFile;      // write a result of another size whole to a PSD file
    char resultFile[260];    // base of the name of that file, NUL-terminated
    int32_t openWithApp;     // open the saved file with appName
    char appName[260];       // program that opens the saved file, NUL-terminated
    int32_t interpolator;    // interpolator number, 0-7 plain, 8-23 anti-aliased
    int32_t pad0;
    double gamma;           // gamma of the resampling
    int32_t noMask;         // write result and buffer files without the mask channel
    int32_t reserved;       // stored and rewritten, read by nothing (default 1)
    int32_t fastTransform;  // fast-transformation grid step: 0 off, 6 some, 40 fast
    int32_t pad1;
};

// clang-format off
static_assert(sizeof(GeneralPrefs) == 568);
static_assert(offsetof(GeneralPrefs, magic) == 0);
static_assert(offsetof(GeneralPrefs, displayCropped) == 4);
static_assert(offsetof(GeneralPrefs, saveToFile) == 8);
static_assert(offsetof(GeneralPrefs, resultFile) == 12);
static_assert(offsetof(GeneralPrefs, openWithApp) == 272);
static_assert(offsetof(GeneralPrefs, appName) == 276);
static_assert(offsetof(GeneralPrefs, interpolator) == 536);
static_assert(offsetof(GeneralPrefs, gamma) == 544);
static_assert(offsetof(GeneralPrefs, noMask) == 552);
static_assert(offsetof(GeneralPrefs, reserved) == 556);
static_assert(offsetof(GeneralPrefs, fastTransform) == 560);
// clang-format on

}  // namespace kv
