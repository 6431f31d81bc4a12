#include "kvfilters/tiles/polar_caps.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>

#include "kvfilters/core/threads.h"
#include "kvfilters/core/transform_stack.h"
#include "kvfilters/engine/interpolators.h"

namespace kv::tiles {
namespace {

using detail::RunStacks;

// The cap reaches down to this latitude (degrees): below the 35.26 degrees
// of the faces' corners, with room for the interpolator's window.
constexpr double kCapLatitude = 33.0;
// Bands per halving of the columns.
constexpr double kBandsPerOctave = 4.0;
// The fewest columns a band keeps (the rows round the pole).
constexpr int32_t kFewestColumns = 8;

double radians(double degrees) {
    return degrees * std::numbers::pi / 180.0;
}

// Band index of a row at latitude phi (degrees, its size): the power
// 2^(b/4) nearest tan(phi), from 1 on.
int32_t bandIndexAt(double phi, int32_t most) {
    const double stretch = std::tan(radians(std::min(phi, 89.999999)));
    if (!(stretch > 1.0)) return 0;
    return std::min(most, int32_t(std::lround(kBandsPerOctave * std::log2(stretch))));
}

// cap sphere (centred pixels) -> the cap's image (centred pixels): the band
// of the row, its column scale and its place in the image.
int32_t capStep(double x, double y, double* outX, double* outY, void* params) {
    const PolarCap& cap = *static_cast<const PolarCap*>(params);
    const double rows = double(cap.round / 2);
    const double edgeY = y + rows / 2.0;
    if (!(edgeY >= 0.0 && edgeY < rows)) return 0;
    const int32_t band = cap.bandOfRow[std::size_t(edgeY)];
    if (band < 0) return 0;
    const CapBand& b = cap.bands[std::size_t(band)];
    const double edgeX = x + double(cap.round) / 2.0;
    *outX = edgeX * b.columns / double(cap.round) + cap.pad - cap.image.width() / 2.0;
    *outY = (edgeY - b.first) + cap.pad + b.top - cap.image.height() / 2.0;
    return 1;
}

// The interpolator window's reach (pixels) of the plain interpolator standing
// in for the resampling's filter.
int32_t padFor(const Resampling& resampling) {
    const Interpolator* plain = findInterpolator(plainInterpolatorFor(resampling.interpolator));
    return (plain && plain->kernelSize > 0 ? plain->kernelSize / 2 : 1) + 2;
}

// Rows of a band's strip rendered at a time, as one piece.
constexpr int32_t kPieceRows = 32;

// Rows r0 .. r1 - 1 of band's strip rendered from the panorama into their
// place in the cap's image. A band that keeps the sphere's scale both ways
// is its rows as they stand, the pads taken across the seam and from the
// nearest rows.
Expected<void> renderPiece(const PanoramaSource& source, const SpherePlacement& placement,
                           const Resampling& resampling, PolarCap* cap, const CapBand& band,
                           int32_t r0, int32_t r1, std::vector<unsigned char>* scratch) {
    const int64_t w = source.width(), h = source.height();
    const double sphereRows = double(cap->round / 2);
    const double sx = double(placement.fullWidth) / band.columns;
    const double sy = double(placement.fullHeight) / sphereRows;
    const int32_t pad = cap->pad;
    const int32_t height = band.end - band.first + 2 * pad, width = band.columns + 2 * pad;
    const std::size_t pixel = std::size_t(cap->image.bytesPerPixel());
    if (sx == 1.0 && sy == 1.0) {
        for (int32_t r = r0; r < r1; ++r) {
            const int64_t y = std::clamp<int64_t>(band.first - pad + r - placement.top, 0, h - 1);
            const unsigned char* from = source.read({0, y, w, 1}, false)->row(0);
            unsigned char* to = cap->image.row(band.top + r);
            for (int32_t c = 0; c < width; ++c) {
                const int64_t x = ((c - pad) % w + w) % w;
                std::memcpy(to + std::size_t(c) * pixel, from + std::size_t(x) * pixel, pixel);
            }
        }
        return {};
    }
    const double reach = findAAFilter(resampling.interpolator)->support + 2.0;
    // The image's rows the piece's rows reach.
    const double first = (band.first - pad + r0 - reach) * sy - double(placement.top);
    const double last = (band.first - pad + r1 + reach) * sy - double(placement.top);
    const int64_t s0 = std::clamp<int64_t>(int64_t(std::floor(first)) - 2, 0, h - 1);
    const int64_t s1 = std::clamp<int64_t>(int64_t(std::ceil(last)) + 2, s0 + 1, h);
    auto rows = source.read({0, s0, w, s1 - s0}, false);
    if (!rows) return rows.error();
    const int32_t columnPad =
        int32_t(std::min<double>(std::ceil((pad + reach) * sx) + 2.0, double(w)));
    auto padded = detail::padAcrossTheSeam(*rows, columnPad, scratch);
    if (!padded) return padded.error();

    auto stacks = std::make_unique<RunStacks>();
    detail::scaleStacks(stacks.get(), sx, sy);
    // Centred on the rows read; the padding keeps the columns' centre.
    const double dy = (band.first + (band.end - band.first) / 2.0) * sy - double(placement.top) -
                      double(s0) - double(s1 - s0) / 2.0;
    detail::shiftStacks(stacks.get(), 0.0, dy);
    auto strip = detail::runEngine(*padded, false, width, height, {0, r0, width, r1 - r0}, *stacks,
                                   resampling);
    if (!strip) return strip.error();
    for (int32_t y = 0; y < r1 - r0; ++y)
        std::memcpy(cap->image.row(band.top + r0 + y), strip->row(y), std::size_t(width) * pixel);
    return {};
}

}  // namespace

bool capsServe(const SpherePlacement& placement, int32_t imageWidth, const Resampling& resampling) {
    return findAAFilter(resampling.interpolator) && imageWidth == placement.fullWidth;
}

Expected<void> planPolarCap(const PanoramaSource& source, const SpherePlacement& placement,
                            Face face, int32_t size, int64_t round, const Resampling& resampling,
                            PolarCap* cap, std::vector<detail::Task>* tasks) {
    if (!capsServe(placement, source.width(), resampling) || size < 1 || round < 16 ||
        (face != Face::up && face != Face::down))
        return invalidInput("no polar cap for these faces");
    cap->face = face;
    cap->round = round;
    cap->pad = padFor(resampling);
    const int32_t rows = int32_t(round / 2);
    const int32_t most =
        int32_t(std::floor(kBandsPerOctave * std::log2(double(round) / kFewestColumns)));
    const int32_t capRows =
        std::min(rows, int32_t(std::ceil((90.0 - kCapLatitude) / 180.0 * rows)));
    // The sphere rows the image holds (by their centres).
    const double sy = double(placement.fullHeight) / rows;
    auto held = [&](int32_t y) {
        const double centre = (y + 0.5) * sy;
        return centre >= double(placement.top) && centre < double(placement.top + source.height());
    };
    cap->bandOfRow.assign(std::size_t(rows), -1);
    cap->bands.clear();
    int32_t top = 0;
    for (int32_t k = 0; k < capRows; ++k) {
        // North: from the pole down; south: from the pole up. Bands keep their
        // rows in increasing order either way.
        const int32_t y = face == Face::up ? k : rows - capRows + k;
        if (!held(y)) continue;
        const double phi = std::abs(90.0 - (y + 0.5) * 180.0 / rows);
        const int32_t b = bandIndexAt(phi, most);
        const int32_t columns = std::max<int32_t>(
            kFewestColumns, int32_t(std::llround(double(round) / std::exp2(b / kBandsPerOctave))));
        if (cap->bands.empty() || cap->bands.back().columns != columns ||
            cap->bands.back().end != y) {
            if (!cap->bands.empty())
                top += cap->bands.back().end - cap->bands.back().first + 2 * cap->pad;
            cap->bands.push_back({y, y, columns, top});
        }
        cap->bands.back().end = y + 1;
        cap->bandOfRow[std::size_t(y)] = int32_t(cap->bands.size()) - 1;
    }
    if (cap->bands.empty()) return invalidInput("the image holds none of the cap");
    const CapBand& lastBand = cap->bands.back();
    const int64_t height = lastBand.top + lastBand.end - lastBand.first + 2 * cap->pad;
    int64_t width = 0;
    for (const CapBand& b : cap->bands) width = std::max<int64_t>(width, b.columns + 2 * cap->pad);
    if (width > INT32_MAX || height > INT32_MAX) return invalidInput("the cap is too large");
    auto image =
        Image::make(int32_t(width), int32_t(height), source.channels(), source.sampleType());
    if (!image) return image.error();
    cap->image = std::move(*image);
    // The bands in pieces, each through the engine into its own rows.
    const PanoramaSource* from = &source;
    for (std::size_t b = 0; b < cap->bands.size(); ++b) {
        const int32_t strip = cap->bands[b].end - cap->bands[b].first + 2 * cap->pad;
        for (int32_t r = 0; r < strip; r += kPieceRows) {
            const int32_t r1 = std::min(strip, r + kPieceRows);
            tasks->push_back([=](std::vector<unsigned char>* scratch) {
                return renderPiece(*from, placement, resampling, cap, cap->bands[b], r, r1,
                                   scratch);
            });
        }
    }
    return {};
}

Expected<void> finishPolarCap(PolarCap* cap) {
    return cap->source.prepare(cap->image, false);
}

Expected<void> makePolarCap(const PanoramaSource& source, const SpherePlacement& placement,
                            Face face, int32_t size, int64_t round, const Resampling& resampling,
                            PolarCap* cap) {
    std::vector<detail::Task> tasks;
    if (auto planned = planPolarCap(source, placement, face, size, round, resampling, cap, &tasks);
        !planned)
        return planned.error();
    if (auto done = detail::runTasks(tasks); !done) return done.error();
    return finishPolarCap(cap);
}

Expected<Image> renderCapBlock(const PolarCap& cap, int32_t size, const PixelBox& block,
                               const Resampling& resampling) {
    if (size < 1 || block.empty() || block.left < 0 || block.top < 0 ||
        block.left + block.width > size || block.top + block.height > size)
        return invalidInput("the block lies outside the face");
    const FaceInfo& info = faceInfo(cap.face);
    auto stacks = std::make_unique<RunStacks>();
    detail::viewStacks(stacks.get(), size, info.yaw, info.pitch, cap.round);
    int32_t end = 0;
    while (stacks->map[end].function) ++end;
    stacks->map[end] = {capStep, const_cast<PolarCap*>(&cap)};
    stacks->map[end + 1] = {nullptr, nullptr};
    Resampling plain = resampling;
    plain.interpolator = plainInterpolatorFor(resampling.interpolator);
    return detail::runEngineOn(cap.source, size, size, block, *stacks, plain);
}

}  // namespace kv::tiles
