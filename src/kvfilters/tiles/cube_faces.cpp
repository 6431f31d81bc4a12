#include "kvfilters/tiles/cube_faces.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "kvfilters/core/threads.h"
#include "kvfilters/core/transform_stack.h"
#include "kvfilters/engine/interpolators.h"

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
    const int64_t r0 = std::max<int64_t>(floorTo(f.top) - margin, 0);
    const int64_t r1 = std::min<int64_t>(ceilTo(f.bottom) + margin + 1, p.fullHeight);
    const int64_t j0 = std::max<int64_t>(r0 - p.top, 0), j1 = std::min<int64_t>(r1 - p.top, h);
    if (j0 >= j1) return false;
    out->box.top = j0;
    out->box.height = j1 - j0;
    const int64_t a = floorTo(f.left) - margin, b = ceilTo(f.right) + margin + 1;
    if (w == p.fullWidth) {
        out->wraps = true;
        if (f.fullWidth || b - a >= w) {
            out->round = true;
            out->box.left = 0;
            out->box.width = w;
        } else {
            out->box.left = a - p.left;
            out->box.width = b - a;
        }
        return true;
    }
    // A part of the sphere's width: the footprint may meet it on either side
    // of the seam.
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (int64_t turn = -1; turn <= 1; ++turn) {
        const int64_t s0 = std::max(a + turn * p.fullWidth, p.left);
        const int64_t s1 = std::min(b + turn * p.fullWidth, p.left + w);
        if (s0 < s1) lo = std::min(lo, s0), hi = std::max(hi, s1);
    }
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
    const std::size_t pixel = std::size_t(from.bytesPerPixel());
    for (int32_t y = 0; y < height; ++y)
        std::memcpy(to->row(ty + y) + std::size_t(tx) * pixel,
                    from.row(fy + y) + std::size_t(fx) * pixel, std::size_t(width) * pixel);
}

// The face a direction falls on: the axis of the largest component.
Face faceOfDirection(double x, double y, double z) {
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
    detail::viewStacks(stacks.get(), size, info.yaw, info.pitch, round);
    const Footprint footprint = detail::footprintOf(
        stacks->map, size, size, block, detail::destinationMargin(resampling.interpolator), round,
        placement.fullHeight, true);
    SourceBox s;
    if (!footprint.mapped || !sourceBoxOf(footprint, detail::sourceMargin(resampling.interpolator),
                                          placement, source.width(), source.height(), &s))
        return detail::emptyBlock(block, source.channels(), source.sampleType());

    // The sphere turned by whole columns so that the box lies in the middle of
    // it (or, when it is the whole width, starts at its left edge): its
    // points never cross the seam, and one shift leads into the box.
    const int64_t boxStart = placement.left + s.box.left;
    const int64_t turn = s.round ? boxStart : boxStart + s.box.width / 2 - round / 2;
    const int64_t start = boxStart - turn;
    detail::viewStacks(stacks.get(), size, info.yaw - double(turn) * 360.0 / double(round),
                       info.pitch, round);
    detail::shiftStacks(stacks.get(), double(round) / 2.0 - double(start) - s.box.width / 2.0,
                        double(placement.fullHeight) / 2.0 - double(placement.top + s.box.top) -
                            s.box.height / 2.0);
    auto pixels = source.read(s.box, s.wraps);
    if (!pixels) return pixels.error();
    return detail::runEngine(*pixels, s.round, size, size, block, *stacks, resampling);
}

namespace {

// Rows of the reduced sphere rendered at a time, as one band.
constexpr int64_t kBandRows = 128;

// The largest stretch (sphere pixels per face pixel) of the map at face
// pixel (x, y) of a sphere `round` pixels round: the larger singular value of
// its Jacobian, differences taken across the seam where they cross it.
double stretchAt(const TransformStep* map, double cx, double x, double y, double round) {
    double p[4][2];
    const double d = 0.5;
    const double points[4][2] = {{x - d, y}, {x + d, y}, {x, y - d}, {x, y + d}};
    for (int k = 0; k < 4; ++k)
        if (!execStack(points[k][0] - cx, points[k][1] - cx, &p[k][0], &p[k][1],
                       const_cast<TransformStep*>(map)))
            return 1e300;
    auto across = [round](double dx) {
        return dx > round / 2 ? dx - round : dx < -round / 2 ? dx + round : dx;
    };
    const double a = across(p[1][0] - p[0][0]) / (2 * d), c = (p[1][1] - p[0][1]) / (2 * d);
    const double b = across(p[3][0] - p[2][0]) / (2 * d), e = (p[3][1] - p[2][1]) / (2 * d);
    // The singular values of [[a b] [c e]]: sqrt of the eigenvalues of J^T J.
    const double t = a * a + b * b + c * c + e * e, det = a * e - b * c;
    const double root = std::sqrt(std::max(0.0, t * t / 4 - det * det));
    const double largest = std::sqrt(t / 2 + root);
    return std::isfinite(largest) ? largest : 1e300;
}

}  // namespace

Expected<void> planReducedSphere(const PanoramaSource& source, const SpherePlacement& placement,
                                 int32_t size, const Resampling& resampling, ReducedSphere* out,
                                 std::vector<detail::Task>* tasks) {
    if (auto checked = checkSource(source, placement); !checked) return checked.error();
    out->reduced = false;
    const AAFilter* filter = findAAFilter(resampling.interpolator);
    const double wanted = std::numbers::pi * size;
    int64_t round = 2 * std::max<int64_t>(1, std::llround(wanted / 2.0));
    // The panorama's sphere halved a whole number of times where that is as
    // good (at most 1 percent more than a face's centre shows, at most 3
    // less): scales by powers of two, which the engine sums exactly.
    for (int64_t halved = placement.fullWidth / 2; halved >= 2 && halved % 2 == 0; halved /= 2)
        if (double(halved) <= 1.01 * wanted && double(halved) >= 0.97 * wanted &&
            placement.fullWidth % halved == 0 && placement.fullHeight * 2 == placement.fullWidth)
            round = halved;
    if (!filter || size < 1 || double(round) >= 0.97 * double(placement.fullWidth)) return {};
    const int64_t w = source.width(), h = source.height();
    const double sx = double(round) / double(placement.fullWidth);
    const double sy = double(round / 2) / double(placement.fullHeight);
    const bool fullWidth = w == placement.fullWidth;
    const int64_t left = fullWidth ? 0 : floorTo(double(placement.left) * sx);
    const int64_t right = fullWidth ? round : ceilTo(double(placement.left + w) * sx);
    const int64_t top = std::max<int64_t>(floorTo(double(placement.top) * sy), 0);
    const int64_t bottom = std::min<int64_t>(ceilTo(double(placement.top + h) * sy), round / 2);
    const int64_t wi = right - left, hi = bottom - top;
    if (wi < 1 || hi < 1 || wi > INT32_MAX || hi > INT32_MAX)
        return invalidInput("the reduced panorama is out of range");
    const double reach = filter->support + 2.0;
    const int32_t pad = fullWidth ? int32_t(std::ceil(reach / sx)) + 2 : 0;
    if (fullWidth && pad >= w) return {};
    auto image = Image::make(int32_t(wi), int32_t(hi), source.channels(), source.sampleType());
    if (!image) return image.error();
    out->reduced = true;
    out->image = std::move(*image);
    out->placement = {round, round / 2, fullWidth ? 0 : left, top};

    // Reduced pixel (column c, row r) of the image lies at sphere pixel
    // left + c + 1/2 of the reduced sphere, that is (left + c + 1/2) / sx of
    // the panorama's: in centred coordinates xs = xd / sx + dx (and y alike).
    const double dx = (wi / 2.0 + double(left)) / sx - double(placement.left) - w / 2.0;
    const double dyImage = (hi / 2.0 + double(top)) / sy - double(placement.top) - h / 2.0;
    const PanoramaSource* from = &source;
    const int64_t sphereTop = placement.top;
    for (int64_t r0 = 0; r0 < hi; r0 += kBandRows) {
        const int64_t r1 = std::min(hi, r0 + kBandRows);
        tasks->push_back([=](std::vector<unsigned char>* scratch) -> Expected<void> {
            // The panorama's rows the band reaches: its rows' centres, the
            // filter's support and the search's neighbours around them.
            const double first = (double(top + r0) - reach) / sy - double(sphereTop);
            const double last = (double(top + r1) + reach) / sy - double(sphereTop);
            const int64_t s0 = std::max<int64_t>(floorTo(first) - 1, 0);
            const int64_t s1 = std::min<int64_t>(ceilTo(last) + 2, h);
            if (s0 >= s1) return {};
            auto rows = from->read({0, s0, w, s1 - s0}, false);
            if (!rows) return rows.error();
            Image padded;
            if (pad > 0) {
                auto made = detail::padAcrossTheSeam(*rows, pad, scratch);
                if (!made) return made.error();
                padded = std::move(*made);
            }
            const Image& band = pad > 0 ? padded : *rows;
            // Centred on the rows read; the padding keeps the columns' centre.
            const double dy = dyImage - (double(s0) + double(s1 - s0) / 2.0 - h / 2.0);
            auto stacks = std::make_unique<RunStacks>();
            detail::scaleStacks(stacks.get(), 1.0 / sx, 1.0 / sy);
            detail::shiftStacks(stacks.get(), dx, dy);
            const PixelBox block{0, r0, wi, r1 - r0};
            auto part = detail::runEngine(band, false, int32_t(wi), int32_t(hi), block, *stacks,
                                          resampling);
            if (!part) return part.error();
            copyPixels(*part, 0, 0, &out->image, 0, int32_t(r0), int32_t(wi), int32_t(r1 - r0));
            return {};
        });
    }
    return {};
}

Expected<ReducedSphere> reduceSphereForFaces(const PanoramaSource& source,
                                             const SpherePlacement& placement, int32_t size,
                                             const Resampling& resampling) {
    auto out = std::make_unique<ReducedSphere>();
    std::vector<detail::Task> tasks;
    if (auto planned = planReducedSphere(source, placement, size, resampling, out.get(), &tasks);
        !planned)
        return planned.error();
    if (auto done = detail::runTasks(tasks); !done) return done.error();
    return std::move(*out);
}

bool blockKeepsScale(Face face, int32_t size, const PixelBox& block, int64_t fullWidth) {
    const FaceInfo& info = faceInfo(face);
    auto stacks = std::make_unique<RunStacks>();
    detail::viewStacks(stacks.get(), size, info.yaw, info.pitch, fullWidth);
    const double cx = size / 2.0 - 0.5;
    constexpr double kLimit = 1.01;
    constexpr int32_t kSteps = 6;
    for (int32_t i = 0; i <= kSteps; ++i)
        for (int32_t j = 0; j <= kSteps; ++j) {
            const double x = double(block.left) + double(block.width - 1) * i / kSteps;
            const double y = double(block.top) + double(block.height - 1) * j / kSteps;
            if (stretchAt(stacks->map, cx, x, y, double(fullWidth)) > kLimit) return false;
        }
    const double nx = std::clamp(cx, double(block.left), double(block.left + block.width - 1));
    const double ny = std::clamp(cx, double(block.top), double(block.top + block.height - 1));
    return stretchAt(stacks->map, cx, nx, ny, double(fullWidth)) <= kLimit;
}

int32_t plainInterpolatorFor(int32_t interpolator) {
    // clang-format off
    constexpr int32_t kPlain[kInterpolatorCount - kPlainInterpolatorCount] = {
        6,                          // box: nearest
        5, 5, 5, 5, 5, 5, 5, 5, 5,  // triangle .. cubic B-spline: bilinear
        0, 0,                       // Catmull-Rom, Mitchell: cubic convolution
        1,                          // Lanczos 2: spline16
        2, 2, 2,                    // Lanczos 3, Blackman-Bessel, Blackman-sinc: spline36
    };
    // clang-format on
    if (interpolator >= kPlainInterpolatorCount && interpolator < kInterpolatorCount)
        return kPlain[interpolator - kPlainInterpolatorCount];
    return interpolator;
}

Expected<Image> renderFace(const PanoramaSource& source, const SpherePlacement& placement,
                           Face face, int32_t size, const Resampling& resampling) {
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
        std::swap(stacks->map, stacks->inverse);
        const int64_t top = std::max<int64_t>(floorTo(f.top) - 1, 0);
        const int64_t bottom = std::min<int64_t>(ceilTo(f.bottom) + 2, height);
        std::vector<std::pair<int64_t, int64_t>> spans;
        int64_t a = floorTo(f.left) - 1, b = ceilTo(f.right) + 2;
        if (f.fullWidth || b - a >= width) a = 0, b = width;
        const int64_t span = b - a;
        a = ((a % width) + width) % width;
        if (a + span <= width) {
            spans.emplace_back(a, a + span);
        } else {
            spans.emplace_back(a, width);
            spans.emplace_back(0, a + span - width);
        }
        for (const auto& [left, right] : spans) {
            const PixelBox region{left, top, right - left, bottom - top};
            auto part = detail::runEngine(face, false, width, height, region, *stacks, resampling);
            if (!part) return part.error();
            for (int32_t y = 0; y < int32_t(region.height); ++y) {
                const int32_t r = int32_t(top) + y;
                for (int32_t x = 0; x < int32_t(region.width); ++x) {
                    const int32_t c = int32_t(left) + x;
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
        faces[int(cell.face)] = std::move(*face);
    }
    return faces;
}

}  // namespace kv::tiles
