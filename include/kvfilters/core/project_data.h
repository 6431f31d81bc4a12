// The project of a script: the input images with what the optimizer may change
// in each, the control points that pair positions in two images, the triangles
// for morphing, the panorama, the stitch options and the resampling settings.
// readScript (script/script_parser.h) builds it from a script's text; the
// optimizer fits its images to its control points. In memory only, but the
// per-image flags are walked by field through a table, so their layout is
// pinned.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/general_prefs.h"
#include "kvfilters/core/image_record.h"

namespace kv {

// Values of an OptimizeFlags entry.
inline constexpr int32_t kVariableKept = 0;      // the variable keeps its value
inline constexpr int32_t kVariableFitted = 1;    // the optimizer fits it
inline constexpr int32_t kVariableLinkBase = 2;  // n + 2: linked to image n, takes its value

// What happens to each variable of one image (kVariableKept, kVariableFitted
// or kVariableLinkBase + n). The entries belong to these ImageRecord fields:
// hfov, yaw, pitch, roll; a, b, c = correction.radial_params[0][3], [0][2],
// [0][1]; d = horizontal_params[0], e = vertical_params[0]; shear_x, shear_y,
// tilt_x, tilt_y, tilt_z, tilt_scale, trans_x, trans_y, trans_z and
// test_params[0..3]. The field names are those that messages print.
struct OptimizeFlags {
    int32_t hfov;
    int32_t yaw;
    int32_t pitch;
    int32_t roll;
    int32_t a;
    int32_t b;
    int32_t c;
    int32_t d;
    int32_t e;
    int32_t shear_x;
    int32_t shear_y;
    int32_t tiltXopt;
    int32_t tiltYopt;
    int32_t tiltZopt;
    int32_t tiltScaleOpt;
    int32_t transXopt;
    int32_t transYopt;
    int32_t transZopt;
    int32_t testP0opt;
    int32_t testP1opt;
    int32_t testP2opt;
    int32_t testP3opt;
};

// clang-format off
static_assert(sizeof(OptimizeFlags) == 22 * sizeof(int32_t));
static_assert(offsetof(OptimizeFlags, hfov) == 0);
static_assert(offsetof(OptimizeFlags, a) == 16);
static_assert(offsetof(OptimizeFlags, shear_x) == 36);
static_assert(offsetof(OptimizeFlags, tiltXopt) == 44);
static_assert(offsetof(OptimizeFlags, transXopt) == 60);
static_assert(offsetof(OptimizeFlags, testP0opt) == 72);
static_assert(offsetof(OptimizeFlags, testP3opt) == 84);
// clang-format on

// Kinds of control point (ControlPoint::type).
inline constexpr int32_t kPointNormal = 0;          // both positions show the same object
inline constexpr int32_t kPointVerticalLine = 1;    // both on one vertical line of the panorama
inline constexpr int32_t kPointHorizontalLine = 2;  // both on one horizontal line of the panorama
inline constexpr int32_t kPointFirstStraightLine = 3;  // 3 and above: straight line number type

// A pair of positions: (x[k], y[k]) in image image[k], pixels from the left
// and top edges. Both images may be the same image.
struct ControlPoint {
    int32_t image[2];
    double x[2];
    double y[2];
    int32_t type;  // kPointNormal, kPointVerticalLine, kPointHorizontalLine, or a line number >= 3
};

// A morph triangle: three control point numbers and the image it belongs to.
// The numbers are as the script gives them; whoever uses them checks them
// against the project's pointCount.
struct Triangle {
    int32_t vertex[3];
    int32_t image;
};

// A script's project. The arrays are allocated by readScript with std::malloc
// (null when their count is 0) and released by the caller (releaseProject).
struct ProjectData {
    ImageRecord* images;      // imageCount entries; image numbers index it
    OptimizeFlags* optimize;  // imageCount entries, one per image
    int32_t imageCount;
    ControlPoint* points;  // pointCount entries; control point numbers index it
    Triangle* triangles;   // triangleCount entries
    int32_t triangleCount;
    int32_t pointCount;
    int32_t variableCount;  // entries that are kVariableFitted over all images
    ImageRecord pano;       // the panorama; a description, no pixels
    StitchOptions stitch;   // stitch defaults with loadBuffer "buf"
    char* summary;          // the optimizer's result summary; not owned, null after reading
    GeneralPrefs general;   // resampling settings of the "m" line
};

// Releases the arrays of a project with std::free and leaves them null with
// their counts 0. The summary is not owned and stays. Null does nothing.
void releaseProject(ProjectData* project);

}  // namespace kv
