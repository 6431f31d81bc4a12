// AdjustPrefs: the options of the insert and extract tool, with its embedded
// StitchOptions (buffer and merge options). Stored raw in the settings file, so
// the 3944-byte layout below is a file format: little-endian, natural alignment,
// pointers 8 bytes wide and meaningless when read back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvfilters/core/image_record.h"

namespace kv {

// Check value of a stored AdjustPrefs record.
inline constexpr int32_t kAdjustPrefsMagic = 50;

// Values of AdjustPrefs::mode: bits 0-2 select the run, bit 3 takes the view,
// panorama, stitch options and resampling settings from the script file.
inline constexpr int32_t kAdjustModeMask = 0x07;
inline constexpr int32_t kAdjustCollectPoints = 0;
inline constexpr int32_t kAdjustOptimize = 1;
inline constexpr int32_t kAdjustInsert = 2;
inline constexpr int32_t kAdjustExtract = 3;
inline constexpr int32_t kAdjustFromScript = 0x08;

// Buffer and merge options. A buffer name is not a path: it names the buffer
// file in the temporary folder. Empty (first byte zero) means no buffer.
struct StitchOptions {
    char loadBuffer[256];   // buffer to merge with after an insert; empty = no merge
    char saveBuffer[256];   // buffer to save the result to (extract: the source); empty = no save
    int32_t feather;        // feather width for blending, pixels
    int32_t colourCorrect;  // bit 0 correct the image, bit 1 correct the buffer
    int32_t blendMode;      // 0 blend, 1 paste
    uint8_t reservedA;      // stored, read by nothing (default 255)
    uint8_t reservedB;      // stored, read by nothing (default 0)
    uint8_t pad0[2];
};

// clang-format off
static_assert(sizeof(StitchOptions) == 528);
static_assert(offsetof(StitchOptions, loadBuffer) == 0);
static_assert(offsetof(StitchOptions, saveBuffer) == 256);
static_assert(offsetof(StitchOptions, feather) == 512);
static_assert(offsetof(StitchOptions, colourCorrect) == 516);
static_assert(offsetof(StitchOptions, blendMode) == 520);
static_assert(offsetof(StitchOptions, reservedA) == 524);
static_assert(offsetof(StitchOptions, reservedB) == 525);
// clang-format on

// Morph triangle lists (morphStart, morphEnd): morphCount triangles of six
// doubles each, the corners x0, y0, x1, y1, x2, y2 in pixels centred on the
// panorama (x less width/2 - 0.5, y less height/2 - 0.5). Only a record built
// by the script reader carries them, and whoever receives that record releases
// them; in every other record they are null and morphCount is 0.
struct AdjustPrefs {
    int32_t magic;         // kAdjustPrefsMagic
    int32_t mode;          // kAdjustCollectPoints .. kAdjustExtract, optionally kAdjustFromScript
    ImageRecord image;     // the view: size, format, hfov, yaw, pitch, roll, correction
    ImageRecord pano;      // the panorama: size, format, hfov, correction
    StitchOptions stitch;  // buffer and merge options
    char scriptFile[260];  // path of the script file, NUL-terminated
    int32_t morphCount;    // triangles in each of morphEnd and morphStart
    double* morphEnd;      // triangles at the morph points' second positions
    double* morphStart;    // triangles at the morph points' first positions
    int32_t interpolator;  // interpolator number, used when the options come from the script
    int32_t pad0;
    double gamma;           // used when the options come from the script
    int32_t fastTransform;  // used when the options come from the script
    int32_t pad1;
};

// clang-format off
static_assert(sizeof(AdjustPrefs) == 3944);
static_assert(offsetof(AdjustPrefs, magic) == 0);
static_assert(offsetof(AdjustPrefs, mode) == 4);
static_assert(offsetof(AdjustPrefs, image) == 8);
static_assert(offsetof(AdjustPrefs, pano) == 1560);
static_assert(offsetof(AdjustPrefs, stitch) == 3112);
static_assert(offsetof(AdjustPrefs, scriptFile) == 3640);
static_assert(offsetof(AdjustPrefs, morphCount) == 3900);
static_assert(offsetof(AdjustPrefs, morphEnd) == 3904);
static_assert(offsetof(AdjustPrefs, morphStart) == 3912);
static_assert(offsetof(AdjustPrefs, interpolator) == 3920);
static_assert(offsetof(AdjustPrefs, gamma) == 3928);
static_assert(offsetof(AdjustPrefs, fastTransform) == 3936);
// clang-format on

// Fills an AdjustPrefs with its defaults: mode insert, both image records by
// setImageDefaults, the stitch defaults, no script, no morph triangles,
// interpolator 2, gamma 1.0, no fast transformation. Padding is left as it was.
void setAdjustDefaults(AdjustPrefs* options);

// What a first run of the insert and extract filters starts from, in every
// front end (command line, host, GIMP): setAdjustDefaults, then an
// equirectangular panorama of 360 degrees and a view of 90 degrees, which
// renders something of it.
inline constexpr int32_t kFirstRunPanoramaFormat = 4;  // equirectangular
inline constexpr double kFirstRunPanoramaHfov = 360.0;
inline constexpr double kFirstRunViewHfov = 90.0;
void setFirstRunAdjustDefaults(AdjustPrefs* options);

// Fills a StitchOptions alone with its defaults: no buffers, feather 10, no
// colour correction, blend, reservedA 255, reservedB 0. Padding is left as it was.
void setStitchDefaults(StitchOptions* stitch);

}  // namespace kv
