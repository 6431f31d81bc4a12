// The projection numbers 0..24, shared by images and panoramas (the format of
// an ImageRecord): names, short command-line names, where each number may be
// used, the sizing rules, the projection steps of the stack builders, and the
// two lists the user interface offers. Dialogs, the command line, script
// readers, builders and tests all read this one table.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kvfilters/core/transform_stack.h"

namespace kv {

inline constexpr int32_t kProjectionCount = 25;

// Where a number may stand for an image.
enum class ImageUse : int32_t {
    No,  // rejected
    Yes,
    RemapOnly,            // 5: remap tool only
    RemapAndPerspective,  // 6: remap and perspective tools only
    BuildersOnly,         // 11, 14: the builders have steps, no list, script or dialog offers it
};

// Where a number may stand for a panorama.
enum class PanoramaUse : int32_t {
    No,  // rejected
    Yes,
    AsFullFrame,   // 2: treated as 3
    BuildersOnly,  // 7: the builders have steps, no list, script or dialog offers it
};

// Sphere radius d of a panorama W pixels wide spanning P radians.
enum class RadiusRule : int32_t {
    Unsupported,     // d = 1 after a message
    Linear,          // W / P
    TwoTanHalf,      // W / (2 tan(P/2))
    TwoSinHalf,      // W / (2 sin(P/2))
    FourSinQuarter,  // W / (4 sin(P/4))
    ProjectedWidth,  // W / (2 x'), x' of panoramaInverse[0] at (P/2, 0) with d = 1
    Albers,          // W / (2 w), w from albersHalfWidth
    TwoPlane,        // set by prepareTwoPlane
    ThreePlane,      // set by prepareThreePlane
};

// Focal length f in pixels of an image w pixels wide spanning I radians.
enum class FocalRule : int32_t {
    Unsupported,     // s = 1 after a message
    TwoTanHalf,      // w / (2 tan(I/2))
    Linear,          // w / I
    FourSinQuarter,  // w / (4 sin(I/4))
    TwoSinHalf,      // w / (2 sin(I/2))
    FourTanQuarter,  // w / (4 tan(I/4))
};

// What a projection step's params point at.
enum class StepParams : int32_t {
    Distance,  // &TransformParams::distance (also the start of the mirror block)
    Record,    // the whole TransformParams
};

struct ProjectionStep {
    CoordFunc function;  // null = no step
    StepParams params;
};

// The fields of view in degrees across an image's or a panorama's width that
// a projection can show: above `above`, up to `upTo` (`upTo` itself allowed
// when `upToIncluded`). Empty ({0, 0, false}) where the number is not used
// that way.
struct FovRange {
    double above;
    double upTo;
    bool upToIncluded;

    bool empty() const { return !(upTo > above); }
    bool contains(double degrees) const {
        return degrees > above && (upToIncluded ? degrees <= upTo : degrees < upTo);
    }
};

struct ProjectionInfo {
    int32_t number;
    const char* name;       // display name; null for the unnamed numbers 9 and 13
    const char* shortName;  // command-line name; null for 9 and 13
    ImageUse asImage;
    PanoramaUse asPanorama;
    RadiusRule radiusRule;
    FocalRule focalRule;
    // Fields of view of an image and of a panorama; the plane projections'
    // panorama range depends on their angle (panoramaFovRange).
    FovRange imageFov;
    FovRange panoramaFov;
    // Image steps after the sphere rotation, params &distance, run in array
    // order; null ends (none at all for the equidistant fisheyes): forward
    // maps equidistant about the image's axis to this projection, inverse the
    // other way.
    CoordFunc imageForward[2];
    CoordFunc imageInverse[2];
    // Panorama steps: forward from this projection to equirectangular,
    // inverse from equirectangular to it, run in array order; null ends.
    ProjectionStep panoramaForward[2];
    ProjectionStep panoramaInverse[2];
};

// One entry of a user-interface list; a list ends with {nullptr, -1}.
struct ProjectionListEntry {
    const char* name;
    int32_t number;
};

// Images: 0, 1, 2, 3, 4, 7, 8, 10, 21, then the terminator.
extern const ProjectionListEntry kImageProjectionList[10];
// Panoramas: 4, 1, 0, 3 (as "Fisheye Equidistance"), 10, 8, 21, 11, 12, 14,
// 15, 16, 17, 18, 19, 20, 22, then the terminator.
extern const ProjectionListEntry kPanoramaProjectionList[18];

// The whole table, indexed by number.
std::span<const ProjectionInfo, kProjectionCount> projectionTable();
// The entry of a number, or null outside 0..24.
const ProjectionInfo* projectionInfo(int32_t number);
// The entry of a short name (exact, case-sensitive), or null.
const ProjectionInfo* projectionByShortName(std::string_view shortName);

// Further names of projections that every command takes beside the short
// names: the remap and perspective tools' own ("normal", "fisheye-h"), the
// full names people write ("equirectangular") and older ones ("psphere").
struct ProjectionAlias {
    const char* name;
    int32_t number;
};
std::span<const ProjectionAlias> projectionAliases();

// The entry of a short name or an alias, case ignored, or null.
const ProjectionInfo* projectionByName(std::string_view name);

// The aliases of a number, ", "-separated; empty when it has none.
std::string projectionAliasList(int32_t number);

// The fields of view an image of a number may span (empty for numbers the
// builders refuse as images).
FovRange imageFovRange(int32_t number);
// The fields of view a panorama of a number may span. Those of the two- and
// three-plane projections follow from their plane angle, formatParam[0]
// (default 45, clamped to 1..179 and 1..120 as their set-ups do): the outer
// planes reach less than 88 degrees beyond their axes, and the side edges of
// three planes must lie on the outer ones (a field wider than the angle).
FovRange panoramaFovRange(int32_t number, int32_t formatParamCount, const double* formatParam);

}  // namespace kv
