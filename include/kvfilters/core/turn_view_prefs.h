// PerspectivePrefs: the options of the perspective tool, which turns the view of
// a normal picture or a horizontal-axis fisheye. Stored raw in the settings
// file, so the 56-byte layout below is a file format: little-endian, natural
// alignment.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

// Check value of a stored PerspectivePrefs record.
inline constexpr int32_t kPerspectivePrefsMagic = 40;

struct PerspectivePrefs {
    int32_t magic;        // kPerspectivePrefsMagic
    int32_t format;       // 0 normal (rectilinear), 6 fisheye (equidistant, horizontal axis)
    double hfov;          // horizontal field of view of the source, degrees
    double turnX;         // degrees, or with turnByPoint the x pixel of the point to turn to
    double turnY;         // degrees, or with turnByPoint the y pixel of the point to turn to
    double rotate;        // rotation about the view axis, degrees
    int32_t turnByPoint;  // 1: turnX, turnY are source pixels from the top left; 0: degrees
    int32_t width;        // destination width, pixels
    int32_t height;       // destination height, pixels
    int32_t pad0;
};

// clang-format off
static_assert(sizeof(PerspectivePrefs) == 56);
static_assert(offsetof(PerspectivePrefs, magic) == 0);
static_assert(offsetof(PerspectivePrefs, format) == 4);
static_assert(offsetof(PerspectivePrefs, hfov) == 8);
static_assert(offsetof(PerspectivePrefs, turnX) == 16);
static_assert(offsetof(PerspectivePrefs, turnY) == 24);
static_assert(offsetof(PerspectivePrefs, rotate) == 32);
static_assert(offsetof(PerspectivePrefs, turnByPoint) == 40);
static_assert(offsetof(PerspectivePrefs, width) == 44);
static_assert(offsetof(PerspectivePrefs, height) == 48);
// clang-format on

// Fills a PerspectivePrefs with its defaults: normal format, hfov 60, no turn,
// turns in degrees, 500 x 300. Padding is left as it was.
void setPerspectiveDefaults(PerspectivePrefs* options);

}  // namespace kv
