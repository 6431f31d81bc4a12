#include "kvfilters/script/script_codes.h"

#include "kvfilters/core/image_record.h"
#include "kvfilters/core/services.h"

namespace kv {
namespace {

// clang-format off
constexpr ScriptImageCode kImageCodes[] = {
    { 0,  0, false},  // Rectilinear
    { 1,  1, true },  // Cylindrical
    { 2,  2, false},  // Fisheye Equidistance Circular
    { 3,  3, false},  // Fisheye Equidistance Full Frame
    { 4,  4, true },  // Equirectangular
    { 7,  7, false},  // Mirror
    { 8,  8, false},  // Fisheye Orthographic
    {10, 10, false},  // Fisheye Stereographic
    {19, 21, false},  // Fisheye Equisolid
};

constexpr ScriptPanoramaCode kPanoramaCodes[] = {
    { 0,  0},  // Rectilinear
    { 1,  1},  // Cylindrical
    { 2,  4},  // Equirectangular
    { 3,  3},  // Fisheye Equidistance
    { 4, 10},  // Fisheye Stereographic
    { 5, 11},  // Mercator
    { 6, 12},  // Transverse Mercator
    { 7, 14},  // Sinusoidal
    { 8, 15},  // Lambert Cylindrical Equal Area
    { 9, 16},  // Lambert Azimuthal Equal Area
    {10, 17},  // Albers Conical Equal Area
    {11, 18},  // Miller Cylindrical
    {12, 19},  // Panini
    {13, 20},  // Architectural
    {14,  8},  // Fisheye Orthographic
    {15, 21},  // Fisheye Equisolid
    {16, 22},  // Equirectangular Panini
    {17, 23},  // two-plane
    {18, 24},  // three-plane
};
// clang-format on

}  // namespace

std::span<const ScriptImageCode> scriptImageCodes() {
    return kImageCodes;
}

std::span<const ScriptPanoramaCode> scriptPanoramaCodes() {
    return kPanoramaCodes;
}

const ScriptImageCode* findScriptImageCode(int32_t code) {
    for (const ScriptImageCode& row : kImageCodes)
        if (row.code == code) return &row;
    return nullptr;
}

int32_t panoramaProjectionOfCode(int32_t code) {
    for (const ScriptPanoramaCode& row : kPanoramaCodes)
        if (row.code == code) return row.projection;
    return -1;
}

int32_t imageCodeOfProjection(int32_t projection) {
    for (const ScriptImageCode& row : kImageCodes)
        if (row.projection == projection) return row.code;
    return -1;
}

int32_t panoramaCodeOfProjection(int32_t projection) {
    for (const ScriptPanoramaCode& row : kPanoramaCodes)
        if (row.projection == projection) return row.code;
    return -1;
}

int32_t settlePanoramaProjection(ImageRecord* pano) {
    const int32_t projection = panoramaProjectionOfCode(pano->format);
    if (projection < 0) {
        errorBox("Unknown panorama projection: %d", pano->format);
        return -1;
    }
    pano->format = projection;
    if ((projection == 0 || projection == 12) && pano->hfov >= 180.0) {
        errorBox("Destination image must have HFOV < 180");
        return -1;
    }
    return 0;
}

}  // namespace kv
