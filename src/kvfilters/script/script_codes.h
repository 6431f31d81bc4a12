// The script's numbers for projections: images ("f" of an "i" line) and
// panoramas ("f" of a "p" line) are numbered differently from the projection
// numbers of projection_table.h. One table for each, read by the script
// readers, the results writer and the tests.
#pragma once

#include <cstdint>
#include <span>

namespace kv {

struct ImageRecord;

struct ScriptImageCode {
    int32_t code;
    int32_t projection;
    bool verticalRadial;  // also sets bit 0 of correction_mode: the radial correction acts
                          // vertically
};

struct ScriptPanoramaCode {
    int32_t code;
    int32_t projection;
};

std::span<const ScriptImageCode> scriptImageCodes();
std::span<const ScriptPanoramaCode> scriptPanoramaCodes();

// The row of an image code, or null when the code has none.
const ScriptImageCode* findScriptImageCode(int32_t code);

// The projection of a panorama code, or -1 when the code has none.
int32_t panoramaProjectionOfCode(int32_t code);

// A panorama as a p line gives it (format holding the script's code) turned
// into its projection; -1 after the message when the code has none or a
// rectilinear or plane panorama is 180 degrees wide or more.
int32_t settlePanoramaProjection(ImageRecord* pano);

// The script code of an image (panorama) projection, or -1 when it has none.
int32_t imageCodeOfProjection(int32_t projection);
int32_t panoramaCodeOfProjection(int32_t projection);

}  // namespace kv
