/*
 * Answers questions about projections from one compile-time table whose rows are indexed by
 * projection number. A number goes through one range-checked lookup that the field-of-view
 * functions build on; a name is found by scanning the rows and then, where spelling is relaxed, a
 * second array of aliases that leads back to a row by number. Nearly all field-of-view ranges are
 * read straight from the row, but for the two plane projections the panorama range is computed
 * from the caller's angle. The user-interface lists take their names and numbers from the same
 * rows, apart from one renamed entry. Everything is constant data, so pointers and spans handed
 * out stay valid for the whole run and no call has to come first.
 */
#include "kvfilters/geometry/projection_table.h"

#include <algorithm>
#include <string>

#include "kvfilters/core/text_compare.h"
#include "kvfilters/geometry/projections.h"

namespace kv {

namespace {

using IU = ImageUse;
using PU = PanoramaUse;
using RR = RadiusRule;
using FR = FocalRule;
constexpr StepParams D = StepParams::Distance;
constexpr StepParams T = StepParams::Record;
// The null function is what marks the end of a step list; the params value beside it is only a
// filler.
constexpr ProjectionStep kNone{nullptr, D};
// Both bounds are equal, so empty() is true and contains() rejects every angle, 0 included.
constexpr FovRange kNoFov{0.0, 0.0, false};
// The upper end is left out because the rectilinear width grows with tan(P/2), which has no finite
// value at 180 degrees.
constexpr FovRange kBelow180{0.0, 180.0, false};
// Here 180 itself is allowed: the orthographic width follows sin(P/2), which reaches its largest
// value there and would shrink again beyond it.
constexpr FovRange kTo180{0.0, 180.0, true};
// For the stereographic rows tan(P/4) runs to infinity at 360 degrees, so that end is excluded.
constexpr FovRange kBelow360{0.0, 360.0, false};
constexpr FovRange kTo360{0.0, 360.0, true};

// clang-format off
constexpr ProjectionInfo kTable[kProjectionCount] = {
    {0, "Rectilinear", "rectilinear", IU::Yes, PU::Yes, RR::TwoTanHalf, FR::TwoTanHalf, kBelow180, kBelow180,
     {equidistantToRectilinear}, {rectilinearToEquidistant},
     {{rectilinearToEquirect, D}, kNone}, {{equirectToRectilinear, D}, kNone}},
    {1, "Cylindrical", "cylindrical", IU::Yes, PU::Yes, RR::Linear, FR::Linear, kTo360, kTo360,
     {equidistantToCylindrical}, {cylindricalToEquidistant},
     {{cylindricalToEquirect, D}, kNone}, {{equirectToCylindrical, D}, kNone}},
    {2, "Fisheye Equidistance Circular", "fisheye-circular", IU::Yes, PU::AsFullFrame, RR::Linear, FR::Linear, kTo360, kTo360,
     {}, {},
     {{equidistantToEquirect, D}, kNone}, {{equirectToEquidistant, D}, kNone}},
    {3, "Fisheye Equidistance Full Frame", "fisheye", IU::Yes, PU::Yes, RR::Linear, FR::Linear, kTo360, kTo360,
     {}, {},
     {{equidistantToEquirect, D}, kNone}, {{equirectToEquidistant, D}, kNone}},
    {4, "Equirectangular", "equirect", IU::Yes, PU::Yes, RR::Linear, FR::Linear, kTo360, kTo360,
     {equidistantToEquirect}, {equirectToEquidistant},
     {kNone, kNone}, {kNone, kNone}},
    {5, "Fisheye Vertical", "fisheye-vertical", IU::RemapOnly, PU::No, RR::Unsupported, FR::Unsupported, kNoFov, kNoFov,
     {}, {}, {kNone, kNone}, {kNone, kNone}},
    {6, "Fisheye Horizontal", "fisheye-horizontal", IU::RemapAndPerspective, PU::No, RR::Unsupported, FR::Unsupported, kNoFov, kNoFov,
     {}, {}, {kNone, kNone}, {kNone, kNone}},
    {7, "Mirror", "mirror", IU::Yes, PU::BuildersOnly, RR::Linear, FR::FourSinQuarter, kTo360, kTo360,
     {equidistantToConvexMirror}, {convexMirrorToEquidistant},
     {{mirrorToEquidistant, D}, {fisheyeVerticalToEquirect, D}}, {{equirectToMirror, D}, kNone}},
    {8, "Fisheye Orthographic", "orthographic", IU::Yes, PU::Yes, RR::TwoSinHalf, FR::TwoSinHalf, kTo180, kTo180,
     {equidistantToOrthographic}, {orthographicToEquidistant},
     {{orthographicToEquidistant, D}, {equidistantToEquirect, D}},
     {{equirectToEquidistant, D}, {equidistantToOrthographic, D}}},
    {9, nullptr, nullptr, IU::No, PU::No, RR::Unsupported, FR::Unsupported, kNoFov, kNoFov,
     {}, {}, {kNone, kNone}, {kNone, kNone}},
    {10, "Fisheye Stereographic", "stereographic", IU::Yes, PU::Yes, RR::ProjectedWidth, FR::FourTanQuarter, kBelow360, kBelow360,
     {equidistantToStereographic}, {stereographicToEquidistant},
     {{stereographicToEquirect, D}, kNone}, {{equirectToStereographic, D}, kNone}},
    {11, "Mercator", "mercator", IU::BuildersOnly, PU::Yes, RR::Linear, FR::Linear, kTo360, kTo360,
     {equidistantToEquirect, equirectToMercator}, {mercatorToEquirect, equirectToEquidistant},
     {{mercatorToEquirect, D}, kNone}, {{equirectToMercator, D}, kNone}},
    {12, "Transverse Mercator", "transverse-mercator", IU::No, PU::Yes, RR::ProjectedWidth, FR::Unsupported, kNoFov, kBelow180,
     {}, {},
     {{transverseMercatorToEquirect, D}, kNone}, {{equirectToTransverseMercator, D}, kNone}},
    {13, nullptr, nullptr, IU::No, PU::No, RR::Unsupported, FR::Unsupported, kNoFov, kNoFov,
     {}, {}, {kNone, kNone}, {kNone, kNone}},
    {14, "Sinusoidal", "sinusoidal", IU::BuildersOnly, PU::Yes, RR::Linear, FR::Linear, kTo360, kTo360,
     {equidistantToEquirect, equirectToSinusoidal}, {sinusoidalToEquirect, equirectToEquidistant},
     {{sinusoidalToEquirect, D}, kNone}, {{equirectToSinusoidal, D}, kNone}},
    {15, "Lambert Cylindrical Equal Area", "lambert-cylindrical", IU::No, PU::Yes, RR::Linear, FR::Unsupported, kNoFov, kTo360,
     {}, {},
     {{lambertCylindricalToEquirect, D}, kNone}, {{equirectToLambertCylindrical, D}, kNone}},
    {16, "Lambert Azimuthal Equal Area", "lambert-azimuthal", IU::No, PU::Yes, RR::ProjectedWidth, FR::Unsupported, kNoFov, kTo360,
     {}, {},
     {{lambertAzimuthalToEquirect, D}, kNone}, {{equirectToLambertAzimuthal, D}, kNone}},
    {17, "Albers Conical Equal Area", "albers", IU::No, PU::Yes, RR::Albers, FR::Unsupported, kNoFov, kTo360,
     {}, {},
     {{albersToEquirect, T}, kNone}, {{equirectToAlbers, T}, kNone}},
    {18, "Miller Cylindrical", "miller", IU::No, PU::Yes, RR::Linear, FR::Unsupported, kNoFov, kTo360,
     {}, {},
     {{millerToEquirect, D}, kNone}, {{equirectToMiller, D}, kNone}},
    {19, "Panini", "panini", IU::No, PU::Yes, RR::ProjectedWidth, FR::Unsupported, kNoFov, kBelow360,
     {}, {},
     {{paniniToEquirect, D}, kNone}, {{equirectToPanini, D}, kNone}},
    {20, "Architectural", "architectural", IU::No, PU::Yes, RR::ProjectedWidth, FR::Unsupported, kNoFov, kTo360,
     {}, {},
     {{architecturalToEquirect, D}, kNone}, {{equirectToArchitectural, D}, kNone}},
    {21, "Fisheye Equisolid", "equisolid", IU::Yes, PU::Yes, RR::FourSinQuarter, FR::FourSinQuarter, kTo360, kTo360,
     {equidistantToEquisolid}, {equisolidToEquidistant},
     {{equisolidToEquidistant, D}, {equidistantToEquirect, D}},
     {{equirectToEquidistant, D}, {equidistantToEquisolid, D}}},
    {22, "Equirectangular Panini", "equirect-panini", IU::No, PU::Yes, RR::ProjectedWidth, FR::Unsupported, kNoFov, kBelow360,
     {}, {},
     {{equirectPaniniToEquirect, D}, kNone}, {{equirectToEquirectPanini, D}, kNone}},
    {23, "Two-Plane", "two-plane", IU::No, PU::Yes, RR::TwoPlane, FR::Unsupported, kNoFov, kTo360,
     {}, {},
     {{twoPlaneToEquirect, T}, kNone}, {{equirectToTwoPlane, T}, kNone}},
    {24, "Three-Plane", "three-plane", IU::No, PU::Yes, RR::ThreePlane, FR::Unsupported, kNoFov, kTo360,
     {}, {},
     {{threePlaneToEquirect, T}, kNone}, {{equirectToThreePlane, T}, kNone}},
};
// clang-format on

static_assert([] {
    // projectionInfo uses the number directly as an index, so row i must carry number i. A row
    // left out also stops the build: the array keeps its 25 elements, and a missing last one would
    // be zero-filled, giving number 0 at index 24.
    for (int i = 0; i < kProjectionCount; ++i) {
        if (kTable[i].number != i) return false;
    }
    return true;
}());

// Meant for named rows only. For 9 or 13 the name would be null, which in these lists otherwise
// appears only in the terminator.
constexpr ProjectionListEntry entry(int32_t number) {
    return {kTable[number].name, number};
}

}  // namespace

const ProjectionListEntry kImageProjectionList[10] = {
    entry(0), entry(1), entry(2),  entry(3),  entry(4),
    entry(7), entry(8), entry(10), entry(21), {nullptr, -1},
};

// Number 3 is written out by hand because its row is called "Fisheye Equidistance Full Frame",
// while the panorama list shows a shorter name. The list is narrower than the table: 23 and 24 are
// usable as panoramas but do not appear here.
const ProjectionListEntry kPanoramaProjectionList[18] = {
    entry(4),  entry(1),      entry(0),  {"Fisheye Equidistance", 3},
    entry(10), entry(8),      entry(21), entry(11),
    entry(12), entry(14),     entry(15), entry(16),
    entry(17), entry(18),     entry(19), entry(20),
    entry(22), {nullptr, -1},
};

std::span<const ProjectionInfo, kProjectionCount> projectionTable() {
    return std::span<const ProjectionInfo, kProjectionCount>(kTable);
}

// Numbers 9 and 13 are in range and so give a real entry, but one with null names; a non-null
// result alone does not mean the projection can be used.
const ProjectionInfo* projectionInfo(int32_t number) {
    if (number < 0 || number >= kProjectionCount) return nullptr;
    return &kTable[number];
}

// An unknown number and a known one that has no image range, such as 12, both come back as the
// empty range.
FovRange imageFovRange(int32_t number) {
    const ProjectionInfo* info = projectionInfo(number);
    return info ? info->imageFov : kNoFov;
}

// An unknown number gives the empty range. For the plane projections the result depends on the
// angle, so it has to be asked for again whenever formatParam[0] changes.
FovRange panoramaFovRange(int32_t number, int32_t formatParamCount, const double* formatParam) {
    const ProjectionInfo* info = projectionInfo(number);
    if (!info) return kNoFov;
    if (info->radiusRule != RadiusRule::TwoPlane && info->radiusRule != RadiusRule::ThreePlane)
        return info->panoramaFov;
    const bool three = info->radiusRule == RadiusRule::ThreePlane;
    // The count is tested before the array is read, so formatParam is not touched when the count
    // is 0.
    double angle = formatParamCount > 0 ? formatParam[0] : 45.0;
    angle = std::clamp(angle, 1.0, three ? 120.0 : 179.0);
    // Two planes: axes at +-angle/2; three: the side axes at +-angle. The
    // plane steps give up about 89 degrees beyond an axis (57 sphere radii
    // out); the range keeps a degree inside that.
    const double outer = three ? angle : angle / 2.0;
    // With the default 45, two planes give outer = 22.5 and a limit of 2 * 110.5 = 221 degrees;
    // three planes give outer = 45 and 2 * 133 = 266. Three planes at 120 would reach 416, which
    // the minimum cuts to 360. The limit itself is excluded.
    FovRange range{0.0, std::min(360.0, 2.0 * (outer + 88.0)), false};
    // Three planes: the sphere radius holds the side edges on the outer
    // planes, so the field must reach beyond the middle plane's seams.
    if (three) range.above = angle;
    // With three planes at 45 the range is above 45 and below 266, so a field of exactly 45
    // degrees is refused.
    return range;
}

namespace {

// clang-format off
constexpr ProjectionAlias kAliases[] = {
    {"normal", 0},               {"perspective", 0},
    {"qtvr", 1},                 {"cylinder", 1},
    {"circular", 2},             {"fisheye-full-frame", 3},   {"full-frame", 3},
    {"equirectangular", 4},      {"psphere", 4},              {"spherical", 4},
    {"fisheye-v", 5},            {"fisheye-h", 6},
    {"convex-mirror", 7},
    {"fisheye-orthographic", 8}, {"fisheye-stereographic", 10},
    {"fisheye-equisolid", 21},
    {"equal-area-cylindrical", 15}, {"equal-area-azimuthal", 16},
};
// clang-format on

}  // namespace

std::span<const ProjectionAlias> projectionAliases() {
    return kAliases;
}

const ProjectionInfo* projectionByName(std::string_view name) {
    // Short names are tried before aliases, so a short name would win over an equal alias. The
    // null test skips rows 9 and 13, which have no name to compare.
    for (const ProjectionInfo& info : kTable)
        if (info.shortName && sameIgnoringCase(name, info.shortName)) return &info;
    // An alias stores only a number, so the row is fetched through projectionInfo: "PSphere"
    // matches no short name, matches the alias "psphere", and returns row 4.
    for (const ProjectionAlias& alias : kAliases)
        if (sameIgnoringCase(name, alias.name)) return projectionInfo(alias.number);
    return nullptr;
}

std::string projectionAliasList(int32_t number) {
    std::string list;
    // Names come out in the order of kAliases, with the separator put before every name but the
    // first: 3 gives "fisheye-full-frame, full-frame".
    for (const ProjectionAlias& alias : kAliases)
        if (alias.number == number) list += (list.empty() ? "" : ", ") + std::string(alias.name);
    return list;
}

const ProjectionInfo* projectionByShortName(std::string_view shortName) {
    for (const ProjectionInfo& info : kTable) {
        // The null test must come first, since comparing a string_view with a null character
        // pointer is undefined. Case counts here: "Mercator" finds nothing, while projectionByName
        // returns row 11 for it.
        if (info.shortName && shortName == info.shortName) return &info;
    }
    return nullptr;
}

}  // namespace kv
