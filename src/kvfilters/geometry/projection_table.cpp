#include "kvfilters/geometry/projection_table.h"

#include "kvfilters/geometry/projections.h"

namespace kv {

namespace {

using IU = ImageUse;
using PU = PanoramaUse;
using RR = RadiusRule;
using FR = FocalRule;
constexpr StepParams D = StepParams::Distance;
constexpr StepParams T = StepParams::Record;
constexpr ProjectionStep kNone{nullptr, D};

// clang-format off
constexpr ProjectionInfo kTable[kProjectionCount] = {
    {0, "Rectilinear", "rectilinear", IU::Yes, PU::Yes, RR::TwoTanHalf, FR::TwoTanHalf,
     {equidistantToRectilinear}, {rectilinearToEquidistant},
     {{rectilinearToEquirect, D}, kNone}, {{equirectToRectilinear, D}, kNone}},
    {1, "Cylindrical", "cylindrical", IU::Yes, PU::Yes, RR::Linear, FR::Linear,
     {equidistantToCylindrical}, {cylindricalToEquidistant},
     {{cylindricalToEquirect, D}, kNone}, {{equirectToCylindrical, D}, kNone}},
    {2, "Fisheye Equidistance Circular", "fisheye-circular", IU::Yes, PU::AsFullFrame, RR::Linear, FR::Linear,
     {}, {},
     {{equidistantToEquirect, D}, kNone}, {{equirectToEquidistant, D}, kNone}},
    {3, "Fisheye Equidistance Full Frame", "fisheye", IU::Yes, PU::Yes, RR::Linear, FR::Linear,
     {}, {},
     {{equidistantToEquirect, D}, kNone}, {{equirectToEquidistant, D}, kNone}},
    {4, "Equirectangular", "equirect", IU::Yes, PU::Yes, RR::Linear, FR::Linear,
     {equidistantToEquirect}, {equirectToEquidistant},
     {kNone, kNone}, {kNone, kNone}},
    {5, "Fisheye Vertical", "fisheye-vertical", IU::RemapOnly, PU::No, RR::Unsupported, FR::Unsupported,
     {}, {}, {kNone, kNone}, {kNone, kNone}},
    {6, "Fisheye Horizontal", "fisheye-horizontal", IU::RemapAndPerspective, PU::No, RR::Unsupported, FR::Unsupported,
     {}, {}, {kNone, kNone}, {kNone, kNone}},
    {7, "Mirror", "mirror", IU::Yes, PU::BuildersOnly, RR::Linear, FR::FourSinQuarter,
     {equidistantToConvexMirror}, {convexMirrorToEquidistant},
     {{mirrorToEquidistant, D}, {fisheyeVerticalToEquirect, D}}, {{equirectToMirror, D}, kNone}},
    {8, "Fisheye Orthographic", "orthographic", IU::Yes, PU::Yes, RR::TwoSinHalf, FR::TwoSinHalf,
     {equidistantToOrthographic}, {orthographicToEquidistant},
     {{orthographicToEquidistant, D}, {equidistantToEquirect, D}},
     {{equirectToEquidistant, D}, {equidistantToOrthographic, D}}},
    {9, nullptr, nullptr, IU::No, PU::No, RR::Unsupported, FR::Unsupported,
     {}, {}, {kNone, kNone}, {kNone, kNone}},
    {10, "Fisheye Stereographic", "stereographic", IU::Yes, PU::Yes, RR::ProjectedWidth, FR::FourTanQuarter,
     {equidistantToStereographic}, {stereographicToEquidistant},
     {{stereographicToEquirect, D}, kNone}, {{equirectToStereographic, D}, kNone}},
    {11, "Mercator", "mercator", IU::BuildersOnly, PU::Yes, RR::Linear, FR::Linear,
     {equidistantToEquirect, equirectToMercator}, {mercatorToEquirect, equirectToEquidistant},
     {{mercatorToEquirect, D}, kNone}, {{equirectToMercator, D}, kNone}},
    {12, "Transverse Mercator", "transverse-mercator", IU::No, PU::Yes, RR::ProjectedWidth, FR::Unsupported,
     {}, {},
     {{transverseMercatorToEquirect, D}, kNone}, {{equirectToTransverseMercator, D}, kNone}},
    {13, nullptr, nullptr, IU::No, PU::No, RR::Unsupported, FR::Unsupported,
     {}, {}, {kNone, kNone}, {kNone, kNone}},
    {14, "Sinusoidal", "sinusoidal", IU::BuildersOnly, PU::Yes, RR::Linear, FR::Linear,
     {equidistantToEquirect, equirectToSinusoidal}, {sinusoidalToEquirect, equirectToEquidistant},
     {{sinusoidalToEquirect, D}, kNone}, {{equirectToSinusoidal, D}, kNone}},
    {15, "Lambert Cylindrical Equal Area", "lambert-cylindrical", IU::No, PU::Yes, RR::Linear, FR::Unsupported,
     {}, {},
     {{lambertCylindricalToEquirect, D}, kNone}, {{equirectToLambertCylindrical, D}, kNone}},
    {16, "Lambert Azimuthal Equal Area", "lambert-azimuthal", IU::No, PU::Yes, RR::ProjectedWidth, FR::Unsupported,
     {}, {},
     {{lambertAzimuthalToEquirect, D}, kNone}, {{equirectToLambertAzimuthal, D}, kNone}},
    {17, "Albers Conical Equal Area", "albers", IU::No, PU::Yes, RR::Albers, FR::Unsupported,
     {}, {},
     {{albersToEquirect, T}, kNone}, {{equirectToAlbers, T}, kNone}},
    {18, "Miller Cylindrical", "miller", IU::No, PU::Yes, RR::Linear, FR::Unsupported,
     {}, {},
     {{millerToEquirect, D}, kNone}, {{equirectToMiller, D}, kNone}},
    {19, "Panini", "panini", IU::No, PU::Yes, RR::ProjectedWidth, FR::Unsupported,
     {}, {},
     {{paniniToEquirect, D}, kNone}, {{equirectToPanini, D}, kNone}},
    {20, "Architectural", "architectural", IU::No, PU::Yes, RR::ProjectedWidth, FR::Unsupported,
     {}, {},
     {{architecturalToEquirect, D}, kNone}, {{equirectToArchitectural, D}, kNone}},
    {21, "Fisheye Equisolid", "equisolid", IU::Yes, PU::Yes, RR::FourSinQuarter, FR::FourSinQuarter,
     {equidistantToEquisolid}, {equisolidToEquidistant},
     {{equisolidToEquidistant, D}, {equidistantToEquirect, D}},
     {{equirectToEquidistant, D}, {equidistantToEquisolid, D}}},
    {22, "Equirectangular Panini", "equirect-panini", IU::No, PU::Yes, RR::ProjectedWidth, FR::Unsupported,
     {}, {},
     {{equirectPaniniToEquirect, D}, kNone}, {{equirectToEquirectPanini, D}, kNone}},
    {23, "Two-Plane", "two-plane", IU::No, PU::Yes, RR::TwoPlane, FR::Unsupported,
     {}, {},
     {{twoPlaneToEquirect, T}, kNone}, {{equirectToTwoPlane, T}, kNone}},
    {24, "Three-Plane", "three-plane", IU::No, PU::Yes, RR::ThreePlane, FR::Unsupported,
     {}, {},
     {{threePlaneToEquirect, T}, kNone}, {{equirectToThreePlane, T}, kNone}},
};
// clang-format on

static_assert([] {
    for (int i = 0; i < kProjectionCount; ++i) {
        if (kTable[i].number != i) return false;
    }
    return true;
}());

constexpr ProjectionListEntry entry(int32_t number) {
    return {kTable[number].name, number};
}

}  // namespace

const ProjectionListEntry kImageProjectionList[10] = {
    entry(0), entry(1), entry(2),  entry(3),  entry(4),
    entry(7), entry(8), entry(10), entry(21), {nullptr, -1},
};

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

const ProjectionInfo* projectionInfo(int32_t number) {
    if (number < 0 || number >= kProjectionCount) return nullptr;
    return &kTable[number];
}

const ProjectionInfo* projectionByShortName(std::string_view shortName) {
    for (const ProjectionInfo& info : kTable) {
        if (info.shortName && shortName == info.shortName) return &info;
    }
    return nullptr;
}

}  // namespace kv
