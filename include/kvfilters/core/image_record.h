// ImageRecord: one image with its pixel block, projection, orientation, lens
// correction, name, selection and file metadata. Stored byte for byte inside
// the insert/extract options, so its 1552-byte layout is part of a file format.
//
// Pixel block: rows top to bottom, row y at bytesPerLine * y, pixels without
// gaps. Four-sample pixels carry alpha first (alpha, red, green, blue).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvfilters/core/correct_prefs.h"

namespace kv {

// Integer rectangle; bottom and right are exclusive. All four zero = none.
struct PixelRect {
    int32_t top;
    int32_t bottom;
    int32_t left;
    int32_t right;
};
static_assert(sizeof(PixelRect) == 16);

// File metadata carried with an image. Only cropped, the ICC profile and the
// canvas placement are read (by the PSD writer); the rest keeps its defaults.
struct ImageMetadata {
    uint8_t reserved0[8];
    int32_t cropped;           // 1 = the block is a cut-out of a larger canvas
    float xResolution;         // default 150.0
    float yResolution;         // default 150.0
    int16_t resolutionUnit;    // default 2
    uint8_t reserved1[10];
    int32_t reserved2;         // default 1
    uint16_t compression;      // default 32946
    uint8_t pad0[2];
    int32_t iccSize;           // bytes of iccProfile; 0 = none
    uint8_t pad1[4];
    unsigned char* iccProfile; // not owned by the record
    int32_t fullWidth;         // canvas width of a cut-out
    int32_t fullHeight;        // canvas height of a cut-out
    int32_t reserved3[2];
    int32_t xOffset;           // left edge of the cut-out on the canvas
    int32_t yOffset;           // top edge of the cut-out on the canvas
    uint8_t reserved4[48];
};

// clang-format off
static_assert(sizeof(ImageMetadata) == 128);
static_assert(offsetof(ImageMetadata, cropped) == 8);
static_assert(offsetof(ImageMetadata, xResolution) == 12);
static_assert(offsetof(ImageMetadata, yResolution) == 16);
static_assert(offsetof(ImageMetadata, resolutionUnit) == 20);
static_assert(offsetof(ImageMetadata, reserved2) == 32);
static_assert(offsetof(ImageMetadata, compression) == 36);
static_assert(offsetof(ImageMetadata, iccSize) == 40);
static_assert(offsetof(ImageMetadata, iccProfile) == 48);
static_assert(offsetof(ImageMetadata, fullWidth) == 56);
static_assert(offsetof(ImageMetadata, fullHeight) == 60);
static_assert(offsetof(ImageMetadata, xOffset) == 72);
static_assert(offsetof(ImageMetadata, yOffset) == 76);
// clang-format on

// A memory handle: one indirection gives the first byte of the block.
using Handle = unsigned char**;

struct ImageRecord {
    int32_t width;
    int32_t height;
    int32_t bytesPerLine;
    int32_t bitsPerPixel;          // 8, 24, 32, 48, 64, 96, 128
    int64_t dataSize;              // bytes of the pixel block
    Handle data;                   // null when the image has no pixels
    int32_t dataFormat;            // 0 RGB, 1 Lab
    int32_t format;                // projection number
    int32_t formatParamCount;
    int32_t pad0;
    double formatParam[3];         // projection parameters
    int32_t precomputedCount;      // 0 = precomputedValue not prepared
    int32_t pad1;
    double precomputedValue[10];   // cache of the projection set-ups
    double hfov;                   // degrees
    double yaw;                    // degrees
    double pitch;                  // degrees
    double roll;                   // degrees
    CorrectPrefs correction;
    char name[256];
    PixelRect selection;           // selected or cropped region; all zero = none
    int32_t reserved[6];
    ImageMetadata metadata;
};

// clang-format off
static_assert(sizeof(ImageRecord) == 1552);
static_assert(offsetof(ImageRecord, width) == 0);
static_assert(offsetof(ImageRecord, height) == 4);
static_assert(offsetof(ImageRecord, bytesPerLine) == 8);
static_assert(offsetof(ImageRecord, bitsPerPixel) == 12);
static_assert(offsetof(ImageRecord, dataSize) == 16);
static_assert(offsetof(ImageRecord, data) == 24);
static_assert(offsetof(ImageRecord, dataFormat) == 32);
static_assert(offsetof(ImageRecord, format) == 36);
static_assert(offsetof(ImageRecord, formatParamCount) == 40);
static_assert(offsetof(ImageRecord, formatParam) == 48);
static_assert(offsetof(ImageRecord, precomputedCount) == 72);
static_assert(offsetof(ImageRecord, precomputedValue) == 80);
static_assert(offsetof(ImageRecord, hfov) == 160);
static_assert(offsetof(ImageRecord, yaw) == 168);
static_assert(offsetof(ImageRecord, pitch) == 176);
static_assert(offsetof(ImageRecord, roll) == 184);
static_assert(offsetof(ImageRecord, correction) == 192);
static_assert(offsetof(ImageRecord, name) == 1128);
static_assert(offsetof(ImageRecord, selection) == 1384);
static_assert(offsetof(ImageRecord, reserved) == 1400);
static_assert(offsetof(ImageRecord, metadata) == 1424);
// clang-format on

// Gives an ImageRecord its defaults: everything zero except the correction
// (setCorrectDefaults) and the metadata defaults. The last four precomputed
// values are left as they were.
void setImageDefaults(ImageRecord* image);

}  // namespace kv
