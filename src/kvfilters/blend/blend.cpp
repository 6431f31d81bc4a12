/*
 * Blends placed RGBA images into one panorama in stages that go from coarse to fine. The input is
 * checked, then reduced to blocks, and those blocks feed the exposure fit and the first seams. The
 * overlap found there settles the number of blend levels, which must be final before the coarse
 * seams are cut. The seams are then refined to full resolution, and the bands are blended into the
 * sinks. Progress is reported between and within stages, and a false answer ends the run as
 * cancelled.
 */
#include "kvfilters/blend/blend.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "kvfilters/blend/block_stats.h"
#include "kvfilters/blend/exposure.h"
#include "kvfilters/blend/layout.h"
#include "kvfilters/blend/multiband.h"
#include "kvfilters/blend/seams.h"

namespace kv {

namespace {

using namespace blend_detail;

constexpr int kMaxLevels = 12;
// The automatic choice stops two levels short of what a caller may ask for.
constexpr int kAutoMaxLevels = 10;
constexpr int kMaxBandRows = 65536;
// The reduced scale puts the panorama at about this many blocks.
constexpr double kReducedBlocks = double(1 << 19);
// Memory the bands of the seams may take, roughly.
constexpr double kBandBudget = 64.0 * (1 << 20);
constexpr int kBandRows = 256;

// Establishes what the later stages take for granted: at least one image, RGBA throughout, one
// sample type, and some overlap with the panorama.
Expected<void> check(std::span<const BlendInput> inputs, const BlendOptions& options) {
    if (inputs.empty()) return invalidInput("no images to blend");
    if (options.width <= 0 || options.height <= 0)
        return invalidInput("the panorama of " + std::to_string(options.width) + " x " +
                            std::to_string(options.height) + " pixels is empty");
    if (options.levels < 0 || options.levels > kMaxLevels)
        return invalidInput("levels must lie from 0 to 12, not " + std::to_string(options.levels));
    // Written as a negation so that a NaN gamma is refused too.
    if (!(options.gamma > 0.0) || !std::isfinite(options.gamma))
        return invalidInput("the gamma must be above 0, not " + std::to_string(options.gamma));
    if (options.bandRows < 0 || options.bandRows > kMaxBandRows)
        return invalidInput("band rows must lie from 0 to 65536, not " +
                            std::to_string(options.bandRows));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string name = "image " + std::to_string(i);
        // Image 0 passes this test before any later image is compared with its sample type, so
        // inputs[0].source can be used there.
        const BlendSource* source = inputs[i].source.get();
        if (!source) return invalidInput(name + " has no pixels");
        if (source->channels() != 4)
            return invalidInput(name + " has " + std::to_string(source->channels()) +
                                " channels: the blender takes RGBA");
        if (source->width() <= 0 || source->height() <= 0) return invalidInput(name + " is empty");
        if (source->sampleType() != inputs[0].source->sampleType())
            return invalidInput(name + " has other samples than image 0");
        // A wider image would cover some columns twice, and bringing a column back by one panorama
        // width would no longer be enough.
        if (options.wrap && source->width() > options.width)
            return invalidInput(name + " is " + std::to_string(source->width()) +
                                " pixels wide, more than the 360 degrees of the panorama");
        // Summed in 64 bits, since an offset near the int limit plus a width would overflow.
        const int64_t right = int64_t(inputs[i].x) + source->width();
        const int64_t bottom = int64_t(inputs[i].y) + source->height();
        // With wrap any x will do, as it is brought into the panorama later; rows do not wrap.
        // Otherwise an image that merely touches the edge is outside: 1000 pixels wide at x -1000
        // ends at 0.
        const bool across = options.wrap || (right > 0 && inputs[i].x < options.width);
        if (!across || bottom <= 0 || inputs[i].y >= options.height)
            return invalidInput(name + " lies outside the panorama");
    }
    return {};
}

// A stage's share of the run's progress.
struct Stages {
    // A reference to the caller's function, so a Stages must not outlive the options.
    const std::function<bool(double)>& progress;
    // Maps a stage's own fraction to the whole run: half of the stage from 0.2 to 0.35 reports
    // 0.275. Without a progress function the run goes on.
    bool at(double from, double to, double fraction) const {
        return !progress || progress(from + (to - from) * std::clamp(fraction, 0.0, 1.0));
    }
};

}  // namespace

Expected<BlendReport> blendImages(std::span<const BlendInput> inputs, const BlendOptions& options,
                                  PanoramaSink& panorama, PanoramaSink* seamSink) {
    Expected<void> valid = check(inputs, options);
    if (!valid) return valid.error();
    const Stages stages{options.progress};
    const int n = int(inputs.size());
    const SampleType type = inputs[0].source->sampleType();

    Frame frame{options.width, options.height, options.wrap};
    std::vector<Placement> places(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const BlendInput& input = inputs[std::size_t(i)];
        Placement& place = places[std::size_t(i)];
        // The remainder of a negative x is negative in C++, hence the second step: x -100 in a
        // panorama 4000 wide becomes 3900.
        place.x = frame.wrap ? ((input.x % frame.width) + frame.width) % frame.width : input.x;
        place.y = input.y;
        place.w = input.source->width();
        place.h = input.source->height();
    }
    Reduction reduction;
    // Counted in double, so that a huge panorama cannot overflow the product. For 20000 x 10000
    // pixels, scale 16 gives 1250 x 625 = 781250 blocks, above the 524288 allowed, and scale 32
    // gives 625 x 313 = 195625.
    while (double(ceilDiv(frame.width, reduction.scale)) * ceilDiv(frame.height, reduction.scale) >
           kReducedBlocks)
        reduction.scale *= 2;
    reduction.width = ceilDiv(frame.width, reduction.scale);
    reduction.height = ceilDiv(frame.height, reduction.scale);
    if (!stages.at(0.0, 0.01, 0.0)) return cancellation();

    // Vignetting is fitted as part of the exposure, so without exposure the radii are not worked
    // out either.
    const bool vignetting = options.exposure && options.vignetting;
    Expected<std::vector<BlockGrid>> grids =
        reduceImages(inputs, frame, places, reduction, options.gamma, vignetting);
    if (!grids) return grids.error();
    if (!stages.at(0.0, 0.1, 1.0)) return cancellation();

    BlendReport report;
    ExposureFit fit;
    if (options.exposure) {
        fit =
            fitExposure(inputs, *grids, frame, places, reduction, type, options.gamma, vignetting);
    } else {
        // Unit gains and default corrections give the later stages one entry per image, as a fit
        // would.
        fit.gains.assign(std::size_t(n), {1.0, 1.0, 1.0});
        fit.corrections.assign(std::size_t(n), Correction{});
    }
    report.gains = fit.gains;
    report.vignetting = fit.lenses;
    if (!stages.at(0.1, 0.12, 1.0)) return cancellation();

    SeamInputs seamInputs{inputs, frame, places, reduction, *grids, fit.corrections, options.gamma};
    ReducedSeams seams = startSeams(seamInputs);
    int levels = options.levels;
    // A half width of 100 gives 100 / 1.3 = 76.9, whose log2 is 6.26, so 6 levels with a reach of
    // about 83 pixels. Rounding down keeps the reach inside the overlap, and no overlap gives 1
    // level.
    if (levels == 0) {
        // The blend's reach, about 1.3 x 2^levels pixels either side of a
        // seam, stays within the overlaps.
        levels = seams.halfWidth > 0.0
                     ? int(std::floor(std::log2(std::max(seams.halfWidth / 1.3, 2.0))))
                     : 1;
        levels = std::clamp(levels, 1, kAutoMaxLevels);
    }
    // Applies to a requested count as well: a panorama 400 pixels high takes at most 8 levels,
    // since 512 is above 400. With wrap, the margin must also fit into the width. One level is
    // kept in any case.
    while (levels > 1 && ((1 << levels) > std::min(frame.width, frame.height) ||
                          (frame.wrap && wrapMargin(levels) > frame.width)))
        --levels;
    report.levels = levels;
    report.seamScale = reduction.scale;
    cutReducedSeams(seamInputs, 1.3 * double(1 << levels), &seams);
    if (!stages.at(0.12, 0.2, 1.0)) return cancellation();

    // The seams are refined in bands of rows as tall as memory allows, the
    // panorama leaves in bands of kBandRows.
    double allWidths = 0;
    for (const Placement& place : places) allWidths += place.w;
    // Image widths adding up to 40000 in a panorama 20000 wide cost 880000 bytes a row, so the
    // budget gives 76 rows. The clamp keeps bands workable for very wide or very small sets.
    const int seamRows =
        std::clamp(int(kBandBudget / (16.0 * allWidths + 12.0 * frame.width)), 64, 1024);
    const int bandRows = options.bandRows > 0 ? options.bandRows : kBandRows;

    Expected<LabelMap> labels =
        refineSeams(seamInputs, seams, seamRows, [&](double f) { return stages.at(0.2, 0.35, f); });
    if (!labels) return labels.error();
    // The labels take over from here, and the reduced seams give up their memory before the
    // blending needs its own.
    seams = ReducedSeams{};

    MultibandInputs blend;
    blend.inputs = inputs;
    blend.frame = frame;
    blend.places = places;
    blend.corrections = fit.corrections;
    // Points at the local label map, which has to stay until blendBands returns.
    blend.labels = &*labels;
    blend.grids = *grids;
    blend.reduction = reduction;
    blend.levels = levels;
    blend.bandRows = bandRows;
    blend.type = type;
    blend.panorama = &panorama;
    blend.seams = seamSink;
    blend.progress = [&](double f) { return stages.at(0.35, 1.0, f); };
    Expected<void> done = blendBands(blend);
    if (!done) return done.error();
    // Reports the full 1.0 once the bands are done; a false answer even here turns the result into
    // a cancellation.
    if (!stages.at(0.0, 1.0, 1.0)) return cancellation();
    return report;
}

}  // namespace kv
