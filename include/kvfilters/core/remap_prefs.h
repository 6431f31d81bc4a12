// RemapPrefs: the options of the remap tool, which converts a whole image from
// one projection to another. Stored raw in the settings file, so the 32-byte
// layout below is a file format: little-endian, natural alignment.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

// Check value of a stored RemapPrefs record.
inline constexpr int32_t kRemapPrefsMagic = 30;

struct RemapPrefs {
    int32_t magic;  // kRemapPrefsMagic
    int32_t from;   // projection number of the source: 0, 1, 4, 5, 6 or 7
    int32_t to;     // projection number of the destination: 0, 1, 4, 5, 6 or 7
    int32_t pad0;
    double hfov;  // horizontal field of view of the source, degrees
    double vfov;  // vertical field of view of the destination, degrees (where one is needed)
};

// clang-format off
static_assert(sizeof(RemapPrefs) == 32);
static_assert(offsetof(RemapPrefs, magic) == 0);
static_assert(offsetof(RemapPrefs, from) == 4);
static_assert(offsetof(RemapPrefs, to) == 8);
static_assert(offsetof(RemapPrefs, hfov) == 16);
static_assert(offsetof(RemapPrefs, vfov) == 24);
// clang-format on

// Fills a RemapPrefs with its defaults: normal to cylindrical, 60 by 60 degrees.
// Padding is left as it was.
void setRemapDefaults(RemapPrefs* options);

}  // namespace kv
