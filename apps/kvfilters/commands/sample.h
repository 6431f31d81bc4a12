// The built-in sample: a procedurally drawn 8-bit RGB equirectangular
// panorama (360 x 180 degrees, projection 4, hfov 360) from which any view
// shows where it looks.
//
// Column c lies at longitude (c + 0.5) * 360 / W - 180 degrees (0 in the
// middle, east to the right), row r at latitude 90 - (r + 0.5) * 180 / H.
// Drawn, back to front:
//   - a sky gradient (light at the horizon, deep blue at the zenith) and a
//     ground gradient (light brown to dark brown at the nadir);
//   - caps beyond latitude +-82.5 in 45-degree sectors of two alternating
//     colours, so that a view of a pole shows its turn;
//   - grid lines every 15 degrees, thicker every 45, the equator in red;
//   - at every crossing of 15-degree lines up to latitude +-75, a label of the
//     longitude in signed degrees above right ("-45", "180") and of the
//     latitude below right ("30N", "0", "30S"), white on dark boxes, in a
//     built-in 5 x 7 font of digits, '-', N, S, E and W;
//   - compass letters N, E, S, W on the horizon at longitudes 0, 90, 180, -90;
//   - the landmarks of sampleLandmarks(): coloured shapes with black outlines.
// Deterministic; 4000 x 2000 takes a few tens of milliseconds.
#pragma once

#include <cstdint>
#include <span>

#include "kvfilters/io/image_io.h"

namespace kv::cli {

inline constexpr int32_t kSampleWidth = 4000;  // height is half the width

struct SampleColour {
    uint8_t r, g, b;
};

// clang-format off
inline constexpr SampleColour kSampleEquator     = {220, 20, 20};
inline constexpr SampleColour kSampleGridLine    = {25, 25, 25};
inline constexpr SampleColour kSampleZenithCap[2] = {{250, 215, 40}, {235, 110, 20}};
inline constexpr SampleColour kSampleNadirCap[2]  = {{40, 200, 200}, {20, 100, 120}};
// clang-format on

enum class SampleShape { disc, square, triangle, diamond };

struct SampleLandmark {
    double longitude;  // degrees, centre
    double latitude;   // degrees, centre
    double radius;     // degrees (of longitude) from the centre to the outline
    SampleShape shape;
    SampleColour colour;
};

// Eight landmarks, each a colour of its own: four at latitude 22.5 (longitudes
// -135, -45, 45, 135) and four at -22.5 (longitudes 180, -90, 0, 90).
std::span<const SampleLandmark> sampleLandmarks();

// Draws the sample of width x width/2 pixels into image (24 bits per pixel,
// format 4 = equirectangular, hfov 360). width must be even and from 360 to
// kMaxImageDimension. 0 on success; -1 after reporting.
int makeSample(LoadedImage* image, int32_t width = kSampleWidth);

}  // namespace kv::cli
