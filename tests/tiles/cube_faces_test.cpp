/*
 * Tests the rendering of cube faces from an equirectangular panorama, and the way back, against
 * values worked out apart from the library. The panoramas come from the fixture, where colour is a
 * smooth function of direction, so a wrong turn or shift shows as a difference in levels.
 * renderAll turns a source and its placement into an array of faces, which the tests compare with
 * the fixture's directions, with each other or with the original. Further tests cover block
 * rendering, cropped sources, layouts, refused input and reads across the seam.
 */
#include "kvfilters/tiles/cube_faces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "tiles/tiles_fixture.h"

namespace kv::test {
namespace {

using tiles::Face;
using tiles::ImageSource;
using tiles::kFaceCount;

constexpr int32_t kWidth = 1024;

// Stores each face at the index of its enum value, so a test finds it with faces[int(face)]
// whatever order the table has. A face that fails to render is recorded as a failure and leaves a
// default Image in its slot.
std::array<Image, kFaceCount> renderAll(const tiles::PanoramaSource& source,
                                        const tiles::SpherePlacement& placement, int32_t n) {
    std::array<Image, kFaceCount> faces;
    for (const tiles::FaceInfo& info : tiles::faceTable()) {
        auto face = tiles::renderFace(source, placement, info.face, n, {});
        // EXPECT rather than ASSERT: a fatal gtest assertion returns without a value, so it needs
        // a void function.
        EXPECT_TRUE(face.has_value()) << info.name;
        if (face) faces[int(info.face)] = std::move(*face);
    }
    return faces;
}

// Faces that meet along an edge: one pixel beyond a face's edge lies on its
// neighbour (found through the independent model), and on a smooth panorama
// its value carries on the face's own slope there. A face turned, mirrored or
// shifted by half a pixel breaks that by many levels.
TEST(CubeFaces, NeighboursCarryOnAcrossEveryEdge) {
    const ImageSource source(smoothPanorama(kWidth));
    const int32_t n = 96;
    const auto faces = renderAll(source, tiles::fullSphere(kWidth, kWidth / 2), n);
    double worst = 0.0;
    for (const tiles::FaceInfo& info : tiles::faceTable()) {
        const Image& face = faces[int(info.face)];
        // Each edge pixel (away from the corners), the one inside it, and the
        // point one pixel beyond it.
        for (int32_t side = 0; side < 4; ++side) {
            for (int32_t i = 8; i < n - 8; ++i) {
                int32_t c = 0, r = 0, ic = 0, ir = 0;
                double bc = 0, br = 0;
                // The sides run clockwise from the top: 0 top, 1 right, 2 bottom, 3 left.
                switch (side) {
                    case 0:
                        c = i, r = 0, ic = i, ir = 1, bc = i, br = -1;
                        break;
                    case 1:
                        c = n - 1, r = i, ic = n - 2, ir = i, bc = n, br = i;
                        break;
                    case 2:
                        c = i, r = n - 1, ic = i, ir = n - 2, bc = i, br = n;
                        break;
                    default:
                        c = 0, r = i, ic = 1, ir = i, bc = -1, br = i;
                        break;
                }
                double oc = 0, orow = 0;
                // faceDirection takes positions outside the face: row -1 of 96 gives v = 1 + 1/96,
                // so the direction passes the edge and facePixel finds it on the neighbour.
                const Face other = facePixel(faceDirection(info.face, bc, br, n), n, &oc, &orow);
                ASSERT_NE(int(other), int(info.face)) << info.name << " side " << side;
                // Pixel centres lie at whole numbers, so a face covers -0.5 to n - 0.5 both ways.
                ASSERT_GT(oc, -0.5);
                ASSERT_LT(oc, n - 0.5);
                ASSERT_GT(orow, -0.5);
                ASSERT_LT(orow, n - 0.5);
                // Bilinear between the neighbour's pixel centres (the point
                // lies half a pixel inside its edge).
                const double fc = std::clamp(oc, 0.0, n - 1.0), fr = std::clamp(orow, 0.0, n - 1.0);
                // Seen from the neighbour, the point is 96/97 of the way from centre to edge, at
                // about -0.005 or 95.005 for n = 96, which the clamp brings to 0 or 95. The min
                // then keeps c0 + 1 inside the face: at 95, c0 is 94 and tx is 1.
                const int32_t c0 = std::min(int32_t(fc), n - 2), r0 = std::min(int32_t(fr), n - 2);
                const double tx = fc - c0, ty = fr - r0;
                const Image& b = faces[int(other)];
                for (int32_t k = 0; k < 3; ++k) {
                    // The face's own slope carried one pixel on: 98 inside and 100 at the edge
                    // give 102 beyond it.
                    const double expected = 2 * sampleAt(face, c, r, k) - sampleAt(face, ic, ir, k);
                    const double got = (1 - ty) * ((1 - tx) * sampleAt(b, c0, r0, k) +
                                                   tx * sampleAt(b, c0 + 1, r0, k)) +
                                       ty * ((1 - tx) * sampleAt(b, c0, r0 + 1, k) +
                                             tx * sampleAt(b, c0 + 1, r0 + 1, k));
                    worst = std::max(worst, std::abs(got - expected));
                }
            }
        }
    }
    EXPECT_LE(worst, 2.0) << "a step across a cube edge beyond the faces' own slope";
}

// The faces are the views extract renders: a pixel's colour is its direction's.
TEST(CubeFaces, EachPixelShowsItsDirection) {
    const ImageSource source(smoothPanorama(kWidth));
    const int32_t n = 64;
    const auto faces = renderAll(source, tiles::fullSphere(kWidth, kWidth / 2), n);
    double worst = 0.0;
    for (const tiles::FaceInfo& info : tiles::faceTable()) {
        // Steps of 7 from 0 end at 63, so both outermost rows and columns of the face are sampled.
        for (int32_t r = 0; r < n; r += 7) {
            for (int32_t c = 0; c < n; c += 7) {
                // The direction ends on a cube face, not on the unit sphere (its length nears
                // sqrt(3) at a corner), while the panorama's colours follow unit vectors. It must
                // be normalised before the comparison.
                Direction d = faceDirection(info.face, c, r, n);
                const double length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
                const double want[3] = {d.x / length, d.y / length, d.z / length};
                for (int32_t k = 0; k < 3; ++k)
                    worst = std::max(worst, std::abs(sampleAt(faces[int(info.face)], c, r, k) -
                                                     (127.5 + 120.0 * want[k])));
            }
        }
    }
    // One panorama column turns by 2 pi / 1024, which changes a channel by at most 120 * 0.0061 =
    // 0.74 levels, so the limit is a little over three columns of slope.
    EXPECT_LE(worst, 2.5);
}

// A face rendered in blocks (each reading only its own rectangle of the
// panorama) is the face rendered whole.
TEST(CubeFaces, BlocksJoinIntoTheWholeFace) {
    const ImageSource source(smoothPanorama(kWidth));
    const auto placement = tiles::fullSphere(kWidth, kWidth / 2);
    const int32_t n = 200;
    // The back face lies across the panorama's seam and the up face holds a pole, the places where
    // the rectangle a block reads is hardest to find.
    for (Face face : {Face::back, Face::up, Face::left}) {
        auto whole = tiles::renderFace(source, placement, face, n, {});
        ASSERT_TRUE(whole.has_value());
        // Left, top, width, height: four unequal blocks that cover the 200 by 200 face without gap
        // or overlap (120 + 80 and 90 + 110).
        for (const tiles::PixelBox box : {tiles::PixelBox{0, 0, 120, 90},
                                          {120, 0, 80, 90},
                                          {0, 90, 120, 110},
                                          {120, 90, 80, 110}}) {
            auto part = tiles::renderFaceBlock(source, placement, face, n, box, {});
            ASSERT_TRUE(part.has_value());
            int32_t worst = 0;
            // The part is addressed from its own corner, the whole face from the block's place in
            // it.
            for (int32_t y = 0; y < box.height; ++y)
                for (int32_t x = 0; x < box.width * 3; ++x)
                    worst = std::max(
                        worst, std::abs(int(part->row(y)[x]) -
                                        int(whole->row(int32_t(box.top) + y)[box.left * 3 + x])));
            EXPECT_LE(worst, 1) << tiles::faceInfo(face).name << " block at " << box.left << ","
                                << box.top;
        }
    }
}

// The way back: the faces into a panorama of the same size give it again.
TEST(CubeFaces, FacesBackIntoThePanorama) {
    const Image original = smoothPanorama(512);
    // The source gets a copy, because the original is read again for the comparison.
    const ImageSource source(original.clone().value());
    // 512 / pi is about 163: at that size a pixel at a face's centre spans the same angle as a
    // panorama column (2 / 163 = 2 pi / 512 = 0.0123), so neither way loses much detail.
    const auto faces = renderAll(source, tiles::fullSphere(512, 256), 163);
    auto back = tiles::facesToEquirect(faces, 512, {});
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->width(), 512);
    ASSERT_EQ(back->height(), 256);
    double sum = 0.0, worst = 0.0;
    for (int32_t r = 0; r < 256; ++r)
        for (int32_t x = 0; x < 512 * 3; ++x) {
            const double d = std::abs(double(back->row(r)[x]) - original.row(r)[x]);
            sum += d;
            worst = std::max(worst, d);
        }
    // The mean catches a small shift everywhere, the largest difference a fault confined to a few
    // samples, such as along a cube edge.
    EXPECT_LE(sum / (512.0 * 256 * 3), 0.6);
    EXPECT_LE(worst, 4.0);
}

// A cropped panorama (the front half of the sphere, its GPano crop) lies where
// its tags place it: the front face shows what the full panorama shows, the
// back face nothing.
TEST(CubeFaces, CroppedPanoramaLiesInItsPlace) {
    // Four channels, opaque throughout, so that alpha tells a covered pixel from an uncovered one.
    const Image full = smoothPanorama(kWidth, 4);
    // Columns 256 to 767 of 1024 are longitudes -90 to 90, and rows 110 to 409 of 512 reach from
    // about 51 degrees up to 54 down.
    const int32_t w = kWidth / 2, h = 300, left = kWidth / 4, top = 110;
    auto crop = Image::make(w, h, 4, SampleType::u8);
    ASSERT_TRUE(crop.has_value());
    for (int32_t r = 0; r < h; ++r)
        std::memcpy(crop->row(r), full.row(top + r) + left * 4, std::size_t(w) * 4);
    const ImageSource whole(full.clone().value()), part(std::move(*crop));
    const tiles::SpherePlacement placed{kWidth, kWidth / 2, left, top};
    const int32_t n = 80;
    auto expected =
        tiles::renderFace(whole, tiles::fullSphere(kWidth, kWidth / 2), Face::front, n, {});
    auto front = tiles::renderFace(part, placed, Face::front, n, {});
    auto back = tiles::renderFace(part, placed, Face::back, n, {});
    ASSERT_TRUE(expected && front && back);
    int32_t worst = 0, shown = 0;
    // Rows 20 to 59 of 80 look at most about 26 degrees up or down.
    for (int32_t r = 20; r < 60; ++r)  // rows within the crop's latitudes
        for (int32_t x = 0; x < n * 4; ++x)
            worst = std::max(worst, std::abs(int(front->row(r)[x]) - int(expected->row(r)[x])));
    // The back face looks 45 degrees to either side of the seam, where the crop has no columns.
    // Alpha is counted too, so an opaque black face would fail.
    for (int32_t r = 0; r < n; ++r)
        for (int32_t x = 0; x < n * 4; ++x) shown += back->row(r)[x] != 0;
    EXPECT_LE(worst, 1);
    EXPECT_EQ(shown, 0);
}

// Each face gets one flat value, 10 plus its index, so a single sample tells which face fills a
// cell. Joining is checked against the layout's own cell table, and splitting must then give the
// faces back in index order.
TEST(CubeFaces, LayoutsHoldTheFacesInTheirCells) {
    std::array<Image, kFaceCount> faces;
    for (int32_t i = 0; i < kFaceCount; ++i) {
        auto face = Image::make(4, 4, 3, SampleType::u8);
        ASSERT_TRUE(face.has_value());
        std::memset(face->data(), 10 + i, face->rowBytes() * 4);
        faces[std::size_t(i)] = std::move(*face);
    }
    for (auto layout : {tiles::CubeLayout::strip, tiles::CubeLayout::sheet}) {
        auto picture = tiles::joinFaces(faces, layout);
        ASSERT_TRUE(picture.has_value());
        EXPECT_EQ(picture->width(), 4 * tiles::layoutColumns(layout));
        EXPECT_EQ(picture->height(), 4 * tiles::layoutRows(layout));
        // The sample is row 1, column 2 of the 4 by 4 cell, so rows and columns swapped, or a
        // wrong cell, give another value.
        for (const tiles::LayoutCell& cell : tiles::layoutCells(layout))
            EXPECT_EQ(picture->row(cell.row * 4 + 1)[(cell.column * 4 + 2) * 3],
                      10 + int(cell.face));
        auto split = tiles::splitFaces(*picture, layout);
        ASSERT_TRUE(split.has_value());
        for (int32_t i = 0; i < kFaceCount; ++i)
            EXPECT_EQ((*split)[std::size_t(i)].row(3)[5], 10 + i);
    }
    // A picture whose shape does not fit the sheet must be refused, not cut into uneven cells.
    auto wrongShape = Image::make(10, 4, 3, SampleType::u8);
    EXPECT_FALSE(tiles::splitFaces(*wrongShape, tiles::CubeLayout::sheet).has_value());
}

// Input that cannot be rendered must come back as an error value: a one-channel source, a crop
// wider than its place on the sphere, and a block beyond its face.
TEST(CubeFaces, RefusesWhatItCannotRender) {
    auto grey = Image::make(64, 32, 1, SampleType::u8);
    const ImageSource greySource(std::move(*grey));
    auto result = tiles::renderFace(greySource, tiles::fullSphere(64, 32), Face::front, 16, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, ErrorCode::invalid);
    const ImageSource source(smoothPanorama(64));
    const ImageSource narrow(smoothPanorama(40));
    // 40 columns placed at column 30 would end at 70 of a sphere 64 wide.
    EXPECT_FALSE(tiles::renderFace(narrow, {64, 32, 30, 0}, Face::front, 16, {}).has_value())
        << "a crop that runs past the sphere";
    // The block starts at 8 and is 16 wide, so it would end at 24 on a face of 16 pixels.
    EXPECT_FALSE(
        tiles::renderFaceBlock(source, tiles::fullSphere(64, 32), Face::up, 16, {8, 8, 16, 16}, {})
            .has_value());
}

// Reading across the seam gives the right part of each row, then its left.
TEST(PanoramaSource, ReadsAcrossTheSeam) {
    const Image image = smoothPanorama(64);
    const ImageSource source(image.clone().value());
    // Columns 60 to 67 of 64: the first four are 60 to 63, the other four wrap to 0 to 3.
    auto box = source.read({60, 3, 8, 2}, true);
    ASSERT_TRUE(box.has_value());
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 8; ++x)
            for (int32_t k = 0; k < 3; ++k)
                EXPECT_EQ(box->row(y)[x * 3 + k], image.row(3 + y)[((60 + x) % 64) * 3 + k]);
    // The same box without wrapping runs past the right edge and is refused.
    EXPECT_FALSE(source.read({60, 3, 8, 2}, false).has_value());
    // Only columns wrap. Rows 30 to 33 of 32 are refused even with wrapping on, since nothing
    // joins the bottom row to the top.
    EXPECT_FALSE(source.read({0, 30, 8, 4}, true).has_value());
}

}  // namespace
}  // namespace kv::test
