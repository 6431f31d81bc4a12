// The six faces of a cube map of an equirectangular panorama, and the way
// back from the faces to the panorama.
//
// Each face is the rectilinear view from the sphere's centre, 90 degrees
// wide, at the yaw and pitch of its row below (degrees as "kvfilters
// extract" takes them: yaw to the right, pitch up), without roll: the up
// face has its top towards the back, the down face its top towards the
// front. Face pixel (c, r) of a face of size n lies at c - (n/2 - 0.5), r -
// (n/2 - 0.5) from its centre; neighbouring faces share their edges.
//
// Faces are rendered through the library's engine (engine/resample.h) with
// the stacks that extract builds, block by block: a block reads from its
// panorama source only the rectangle it reaches (panorama_source.h), so the
// memory a block takes is bounded by the block, whatever the panorama's
// size. The engine runs its rows on the thread pool (core/threads.h); the
// bytes are the same at every thread count. One engine run at a time: these
// functions must not be called from several threads at once (the engine's
// gamma tables are process-wide).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "kvfilters/expected.h"
#include "kvfilters/image.h"
#include "kvfilters/tiles/block_render.h"
#include "kvfilters/tiles/panorama_source.h"

namespace kv::tiles {

enum class Face : int8_t { front, right, back, left, up, down };
inline constexpr int32_t kFaceCount = 6;

struct FaceInfo {
    Face face;
    char letter;       // 'f', 'r', 'b', 'l', 'u', 'd'
    const char* name;  // "front", "right", "back", "left", "up", "down"
    double yaw;        // degrees, to the right
    double pitch;      // degrees, up
};

// The faces in the order above (index = int(face)).
std::span<const FaceInfo, kFaceCount> faceTable();
inline const FaceInfo& faceInfo(Face face) {
    return faceTable()[int(face)];
}

// The face size that keeps the panorama's resolution at the faces' centres:
// fullWidth / pi, rounded, at least 1.
int32_t faceSizeFor(int64_t fullWidth);

// The block (pixels of a face `size` wide) of face, rendered from source
// placed on the sphere by placement: an image of block's size with the
// source's channels and sample type. Pixels whose direction the panorama does
// not show are zero (transparent with alpha, black without). invalid: a
// source that is not RGB or RGBA, a bad placement, a block outside the face;
// failed or noMemory: the engine's message.
Expected<Image> renderFaceBlock(const PanoramaSource& source, const SpherePlacement& placement,
                                Face face, int32_t size, const PixelBox& block,
                                const Resampling& resampling);

// A whole face.
Expected<Image> renderFace(const PanoramaSource& source, const SpherePlacement& placement,
                           Face face, int32_t size, const Resampling& resampling);

// The equirectangular panorama width x width / 2 (width even, from 2) of six
// faces in table order, all square of one size, channels (3 or 4) and
// sample type: each pixel from the face its direction falls on, through the
// engine. invalid for faces that do not match.
Expected<Image> facesToEquirect(std::span<const Image, kFaceCount> faces, int32_t width,
                                const Resampling& resampling);

// One picture of all six faces: a horizontal strip (6 x 1 faces in table
// order) or a sheet of 3 x 2 (front, right, back over left, up, down).
enum class CubeLayout { strip, sheet };

struct LayoutCell {
    Face face;
    int32_t column;  // in faces
    int32_t row;
};
std::span<const LayoutCell, kFaceCount> layoutCells(CubeLayout layout);
int32_t layoutColumns(CubeLayout layout);  // 6 or 3
int32_t layoutRows(CubeLayout layout);     // 1 or 2

// The faces (table order) put into one image of the layout; invalid for
// faces that do not match.
Expected<Image> joinFaces(std::span<const Image, kFaceCount> faces, CubeLayout layout);
// The faces of a layout's image (its width layoutColumns times its height
// over layoutRows, square faces); invalid for another shape.
Expected<std::array<Image, kFaceCount>> splitFaces(const Image& picture, CubeLayout layout);

}  // namespace kv::tiles
