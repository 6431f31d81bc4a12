/*
 * Renders the six cube faces of an equirectangular panorama block by block, builds a panorama back
 * from six faces, and packs faces into one picture or unpacks them. renderFaceBlock maps a block's
 * edge onto the sphere, turns that footprint into a box of the source, reads just the box and
 * resamples it with stacks rebuilt to lead into it. facesToEquirect goes the other way, running
 * the engine for each face and keeping the pixels whose direction falls on that face. Arrays of
 * faces are indexed by int(face), so the face table must keep the order of the enum.
 */
#include "kvfilters/tiles/cube_faces.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace kv::tiles {
namespace {

using detail::Footprint;
using detail::RunStacks;

// clang-format off
constexpr FaceInfo kFaces[kFaceCount] = {
    {Face::front, 'f', "front",    0.0,   0.0},
    {Face::right, 'r', "right",   90.0,   0.0},
    {Face::back,  'b', "back",   180.0,   0.0},
    {Face::left,  'l', "left",   -90.0,   0.0},
    {Face::up,    'u', "up",       0.0,  90.0},
    {Face::down,  'd', "down",     0.0, -90.0},
};

// joinFaces and splitFaces both follow these cells, so a changed cell keeps them consistent with
// each other but not with pictures joined earlier.
constexpr LayoutCell kStrip[kFaceCount] = {
    {Face::front, 0, 0}, {Face::right, 1, 0}, {Face::back, 2, 0},
    {Face::left,  3, 0}, {Face::up,    4, 0}, {Face::down, 5, 0},
};
constexpr LayoutCell kSheet[kFaceCount] = {
    {Face::front, 0, 0}, {Face::right, 1, 0}, {Face::back, 2, 0},
    {Face::left,  0, 1}, {Face::up,    1, 1}, {Face::down, 2, 1},
};
// clang-format on

int64_t floorTo(double v) {
    // Unwrapped columns may be negative, and a plain cast would round them towards zero: -0.5 must
    // give -1 to stay outside the footprint.
    return int64_t(std::floor(v));
}
int64_t ceilTo(double v) {
    return int64_t(std::ceil(v));
}

// The source box of a block: image columns first .. first + width - 1 (taken
// round the sphere when wraps), rows top .. top + height - 1; `round` when it
// holds every column of a full-width image.
struct SourceBox {
    PixelBox box;
    bool wraps = false;  // columns are read modulo the image's width
    bool round = false;  // the box is the whole width: the engine wraps it
};

// Where a footprint (sphere pixels) meets the image, widened by margin.
bool sourceBoxOf(const Footprint& f, int32_t margin, const SpherePlacement& p, int32_t w, int32_t h,
                 SourceBox* out) {
    // Rows do not wrap, so they are clipped to the sphere and then to the image. The + 1 makes the
    // end exclusive: a bottom of 99.2 with margin 2 gives 100 + 2 + 1 = 103, and row 102 is the
    // last one.
    const int64_t r0 = std::max<int64_t>(floorTo(f.top) - margin, 0);
    const int64_t r1 = std::min<int64_t>(ceilTo(f.bottom) + margin + 1, p.fullHeight);
    const int64_t j0 = std::max<int64_t>(r0 - p.top, 0), j1 = std::min<int64_t>(r1 - p.top, h);
    if (j0 >= j1) return false;
    out->box.top = j0;
    out->box.height = j1 - j0;
    const int64_t a = floorTo(f.left) - margin, b = ceilTo(f.right) + margin + 1;
    if (w == p.fullWidth) {
        out->wraps = true;
        // A span as wide as the image or wider becomes the whole width once, so that no column is
        // held twice.
        if (f.fullWidth || b - a >= w) {
            out->round = true;
            out->box.left = 0;
            out->box.width = w;
        } else {
            // The box may start below 0 or end beyond the width: with w = 4096, columns -20 .. 29
            // stand for 4076 .. 4095 and 0 .. 29.
            out->box.left = a - p.left;
            out->box.width = b - a;
        }
        return true;
    }
    // A part of the sphere's width: the footprint may meet it on either side
    // of the seam.
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    // On 4096 columns with an image over 3000 .. 4095, the span -100 .. 49 misses it at turn 0 and
    // meets it at turn 1 as 3996 .. 4095, giving left 996 and width 100. If several turns meet the
    // image, the one box covers the pieces and the gap between them.
    for (int64_t turn = -1; turn <= 1; ++turn) {
        const int64_t s0 = std::max(a + turn * p.fullWidth, p.left);
        const int64_t s1 = std::min(b + turn * p.fullWidth, p.left + w);
        if (s0 < s1) lo = std::min(lo, s0), hi = std::max(hi, s1);
    }
    // Round a pole every column of the image is needed, whatever the turns found.
    if (f.fullWidth) lo = p.left, hi = p.left + w;
    if (lo >= hi) return false;
    out->box.left = lo - p.left;
    out->box.width = hi - lo;
    return true;
}

Expected<void> checkSource(const PanoramaSource& source, const SpherePlacement& placement) {
    if (source.channels() != 3 && source.channels() != 4)
        return invalidInput("the panorama has " + std::to_string(source.channels()) +
                            " channels; RGB or RGBA is needed");
    return checkPlacement(placement, source.width(), source.height());
}

// The first face is checked by itself and the rest against it, so a caller may then take size,
// channels and sample type from faces[0] for all six.
bool sameShape(std::span<const Image, kFaceCount> faces) {
    const Image& f = faces[0];
    if (f.empty() || f.width() != f.height() || (f.channels() != 3 && f.channels() != 4))
        return false;
    for (const Image& g : faces)
        if (g.empty() || g.width() != f.width() || g.height() != f.height() ||
            g.channels() != f.channels() || g.sampleType() != f.sampleType())
            return false;
    return true;
}

// Copies width pixels of `bytes` bytes each.
void copyPixels(const Image& from, int32_t fx, int32_t fy, Image* to, int32_t tx, int32_t ty,
                int32_t width, int32_t height) {
    // Both images must have the same bytes per pixel, as the offsets and lengths of both are
    // reckoned from this one value. Bounds are the caller's duty.
    const std::size_t pixel = std::size_t(from.bytesPerPixel());
    for (int32_t y = 0; y < height; ++y)
        std::memcpy(to->row(ty + y) + std::size_t(tx) * pixel,
                    from.row(fy + y) + std::size_t(fx) * pixel, std::size_t(width) * pixel);
}

// The face a direction falls on: the axis of the largest component.
Face faceOfDirection(double x, double y, double z) {
    // Ties go to up or down first, then to front or back, so a direction on a shared edge still
    // gets one face: (1, 0, 1) falls on front.
    const double ax = std::abs(x), ay = std::abs(y), az = std::abs(z);
    if (ay >= ax && ay >= az) return y > 0 ? Face::up : Face::down;
    if (az >= ax) return z > 0 ? Face::front : Face::back;
    return x > 0 ? Face::right : Face::left;
}

}  // namespace

std::span<const FaceInfo, kFaceCount> faceTable() {
    return std::span<const FaceInfo, kFaceCount>(kFaces);
}

int32_t faceSizeFor(int64_t fullWidth) {
    // At its centre a 90-degree view has size / 2 pixels per radian and the panorama fullWidth /
    // (2 pi); setting them equal gives fullWidth / pi. A width of 4096 gives 1304.
    return int32_t(std::max<int64_t>(1, std::llround(double(fullWidth) / std::numbers::pi)));
}

Expected<Image> renderFaceBlock(const PanoramaSource& source, const SpherePlacement& placement,
                                Face face, int32_t size, const PixelBox& block,
                                const Resampling& resampling) {
    if (auto checked = checkSource(source, placement); !checked) return checked.error();
    if (size < 1 || block.empty() || block.left < 0 || block.top < 0 ||
        block.left + block.width > size || block.top + block.height > size)
        return invalidInput("the block lies outside the face");
    const FaceInfo& info = faceInfo(face);
    const int64_t round = placement.fullWidth;
    auto stacks = std::make_unique<RunStacks>();
    // This first filling serves only to find what the block reaches on the unturned sphere. The
    // margin given to footprintOf is in face pixels, the one given to sourceBoxOf in source
    // pixels.
    detail::viewStacks(stacks.get(), size, info.yaw, info.pitch, round);
    const Footprint footprint = detail::footprintOf(
        stacks->map, size, size, block, detail::destinationMargin(resampling.interpolator), round,
        placement.fullHeight, true);
    // A block that meets nothing of the panorama is answered with zeros before the source is read.
    SourceBox s;
    if (!footprint.mapped || !sourceBoxOf(footprint, detail::sourceMargin(resampling.interpolator),
                                          placement, source.width(), source.height(), &s))
        return detail::emptyBlock(block, source.channels(), source.sampleType());

    // The sphere turned by whole columns so that the box lies in the middle of
    // it (or, when it is the whole width, starts at its left edge): its
    // points never cross the seam, and one shift leads into the box.
    const int64_t boxStart = placement.left + s.box.left;
    // On 4096 columns, a box of 400 from column 3900 gives turn = 3900 + 200 - 2048 = 2052 and
    // start = 1848, so it takes columns 1848 .. 2247, well away from the seam.
    const int64_t turn = s.round ? boxStart : boxStart + s.box.width / 2 - round / 2;
    const int64_t start = boxStart - turn;
    // This refills the stacks entirely, so the shift has to come after it. Moving the columns back
    // by turn lowers the yaw by the same angle: 1024 of 4096 columns are 90 degrees.
    detail::viewStacks(stacks.get(), size, info.yaw - double(turn) * 360.0 / double(round),
                       info.pitch, round);
    // Shifts from the sphere's centre to the box's. For the box of 400 columns x needs 0, for one
    // of 401 it needs -0.5, as half its width is no whole column. On 2048 rows, a box over rows 0
    // .. 511 needs 1024 - 0 - 256 = 768 in y.
    detail::shiftStacks(stacks.get(), double(round) / 2.0 - double(start) - s.box.width / 2.0,
                        double(placement.fullHeight) / 2.0 - double(placement.top + s.box.top) -
                            s.box.height / 2.0);
    auto pixels = source.read(s.box, s.wraps);
    if (!pixels) return pixels.error();
    // s.round rather than s.wraps: a box across the seam was already read as one run of columns,
    // and its two ends must not be joined.
    return detail::runEngine(*pixels, s.round, size, size, block, *stacks, resampling);
}

Expected<Image> renderFace(const PanoramaSource& source, const SpherePlacement& placement,
                           Face face, int32_t size, const Resampling& resampling) {
    // The whole face is one block, so the memory for its source box and output grows with the
    // face.
    return renderFaceBlock(source, placement, face, size, PixelBox{0, 0, size, size}, resampling);
}

Expected<Image> facesToEquirect(std::span<const Image, kFaceCount> faces, int32_t width,
                                const Resampling& resampling) {
    if (!sameShape(faces)) return invalidInput("the six faces must be square and alike");
    if (width < 2 || width % 2 != 0) return invalidInput("the panorama's width must be even");
    const int32_t height = width / 2, size = faces[0].width();
    auto out = Image::make(width, height, faces[0].channels(), faces[0].sampleType());
    if (!out) return out.error();

    // Which face each pixel's direction falls on, row by row.
    std::vector<Face> owner(std::size_t(width) * height);
    for (int32_t r = 0; r < height; ++r) {
        // Latitude of the row's centre, positive upwards: with height 2, row 0 lies at pi / 4 and
        // row 1 at -pi / 4. Longitude is 0 in the middle of the picture, where the front face
        // lies.
        const double phi = -(r - (height / 2.0 - 0.5)) * std::numbers::pi / height;
        for (int32_t c = 0; c < width; ++c) {
            const double lambda = (c - (width / 2.0 - 0.5)) * 2.0 * std::numbers::pi / width;
            owner[std::size_t(r) * width + c] = faceOfDirection(
                std::cos(phi) * std::sin(lambda), std::sin(phi), std::cos(phi) * std::cos(lambda));
        }
    }
    auto stacks = std::make_unique<RunStacks>();
    for (const FaceInfo& info : faceTable()) {
        const Image& face = faces[int(info.face)];
        detail::viewStacks(stacks.get(), size, info.yaw, info.pitch, width);
        // Where the face lies on the panorama: its edge mapped onto the sphere.
        const Footprint f = detail::footprintOf(stacks->map, size, size, {0, 0, size, size}, 1,
                                                width, height, true);
        // From here the panorama is the destination, so the way from panorama to face becomes map.
        // Only the entries change places; the parameters they point to stay put, and viewStacks
        // refills both stacks for the next face.
        std::swap(stacks->map, stacks->inverse);
        // One pixel more than the rounded footprint on each side; the far ends are exclusive,
        // hence the + 2.
        const int64_t top = std::max<int64_t>(floorTo(f.top) - 1, 0);
        const int64_t bottom = std::min<int64_t>(ceilTo(f.bottom) + 2, height);
        std::vector<std::pair<int64_t, int64_t>> spans;
        int64_t a = floorTo(f.left) - 1, b = ceilTo(f.right) + 2;
        if (f.fullWidth || b - a >= width) a = 0, b = width;
        const int64_t span = b - a;
        // The % operator keeps the sign, so width is added to bring a negative start into range.
        // With width 4096, a = -10 and a span of 1000, the start becomes 4086 and the region
        // splits into 4086 .. 4095 and 0 .. 989, each inside the destination.
        a = ((a % width) + width) % width;
        if (a + span <= width) {
            spans.emplace_back(a, a + span);
        } else {
            spans.emplace_back(a, width);
            spans.emplace_back(0, a + span - width);
        }
        for (const auto& [left, right] : spans) {
            const PixelBox region{left, top, right - left, bottom - top};
            // A face is a flat picture whose left and right edges do not meet, so the source does
            // not wrap.
            auto part = detail::runEngine(face, false, width, height, region, *stacks, resampling);
            if (!part) return part.error();
            for (int32_t y = 0; y < int32_t(region.height); ++y) {
                const int32_t r = int32_t(top) + y;
                for (int32_t x = 0; x < int32_t(region.width); ++x) {
                    const int32_t c = int32_t(left) + x;
                    // Taking just the owner's pixels makes the result independent of the order of
                    // the faces.
                    if (owner[std::size_t(r) * width + c] == info.face)
                        copyPixels(*part, x, y, &*out, c, r, 1, 1);
                }
            }
        }
    }
    return out;
}

std::span<const LayoutCell, kFaceCount> layoutCells(CubeLayout layout) {
    return std::span<const LayoutCell, kFaceCount>(layout == CubeLayout::strip ? kStrip : kSheet);
}

int32_t layoutColumns(CubeLayout layout) {
    return layout == CubeLayout::strip ? 6 : 3;
}
int32_t layoutRows(CubeLayout layout) {
    return layout == CubeLayout::strip ? 1 : 2;
}

Expected<Image> joinFaces(std::span<const Image, kFaceCount> faces, CubeLayout layout) {
    if (!sameShape(faces)) return invalidInput("the six faces must be square and alike");
    const int32_t n = faces[0].width();
    // Tested in 64 bits before the width is computed in int32_t. The height needs no test, as both
    // layouts have fewer rows than columns.
    if (int64_t(n) * layoutColumns(layout) > INT32_MAX)
        return invalidInput("the faces are too large for one picture");
    auto out = Image::make(n * layoutColumns(layout), n * layoutRows(layout), faces[0].channels(),
                           faces[0].sampleType());
    if (!out) return out.error();
    for (const LayoutCell& cell : layoutCells(layout))
        copyPixels(faces[int(cell.face)], 0, 0, &*out, cell.column * n, cell.row * n, n, n);
    return out;
}

Expected<std::array<Image, kFaceCount>> splitFaces(const Image& picture, CubeLayout layout) {
    const int32_t columns = layoutColumns(layout), rows = layoutRows(layout);
    // A strip of 6144 x 1024 passes with n = 1024, while 6144 x 1000 fails because 1024 and 1000
    // differ. As a sheet the same faces take 3072 x 2048.
    if (picture.empty() || picture.width() % columns != 0 || picture.height() % rows != 0 ||
        picture.width() / columns != picture.height() / rows)
        return invalidInput("a " + std::to_string(columns) + " x " + std::to_string(rows) +
                            " layout of square faces is " + std::to_string(columns) +
                            " faces wide and " + std::to_string(rows) + " high");
    const int32_t n = picture.height() / rows;
    std::array<Image, kFaceCount> faces;
    for (const LayoutCell& cell : layoutCells(layout)) {
        auto face = Image::make(n, n, picture.channels(), picture.sampleType());
        if (!face) return face.error();
        copyPixels(picture, cell.column * n, cell.row * n, &*face, 0, 0, n, n);
        // Stored by face and not by cell position, so the result is in table order however the
        // cells are listed.
        faces[int(cell.face)] = std::move(*face);
    }
    return faces;
}

}  // namespace kv::tiles
