/*
 * Prepares and drives one anti-aliased run; the filtering itself happens in the row loop picked
 * from the chosen filter and the sample size. Requests it cannot handle are turned down first,
 * then the gamma tables are built and one AARun per thread slot is filled with the geometry, the
 * two point maps, the tables and its own search buffers. runRows then hands each region row to a
 * slot, whose row loop writes straight into the destination. Everything the slots share is set up
 * before the first row starts, and so are the per-slot buffers, so a failure up to there leaves
 * the destination untouched.
 */
#include "kvfilters/engine/resample_aa.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "kvfilters/core/channel_modes.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/threads.h"
#include "kvfilters/engine/gamma.h"
#include "kvfilters/engine/interpolators.h"
#include "kvfilters/engine/resample_aa_search.h"
#include "kvfilters/engine/resample_common.h"
#include "kvfilters/engine/resample_coverage.h"

namespace kv {

namespace {

// clang-format off
constexpr const char* kCaptions[7][2] = {
    //  RGB                       Lab
    {"Converting Image #%d",   "Converting Image #%d"},
    {"Red Channel",            "Lightness"},
    {"Green Channel",          "Color A"},
    {"Blue Channel",           "Color B"},
    {"Red/Grn Channels ",      "Unsupported!!"},
    {"Red/Blue Channels ",     "Unsupported!!"},
    {"Grn/Blue Channels ",     "Unsupported!!"},
};
// clang-format on

void sendCaption(int32_t channelMode, int32_t dataFormat, int32_t imageNumber) {
    // The longest text, "Converting Image #" with an 11-character number, takes 30 bytes including
    // the terminator.
    char caption[64];
    // The range test comes first because both values index kCaptions. Mode 0 is the one row used
    // as a format string; the others are printed through "%s".
    if (channelMode < 0 || channelMode > 6 || dataFormat < 0 || dataFormat > 1)
        std::snprintf(caption, sizeof caption, "%s", "Something is wrong here");
    else if (channelMode == 0)
        std::snprintf(caption, sizeof caption, kCaptions[0][0], imageNumber);
    else
        std::snprintf(caption, sizeof caption, "%s", kCaptions[channelMode][dataFormat]);
    progressWindow(0, caption);
}

// This source format selects the filter's other row loop and rules out sharing placed rows between
// threads.
constexpr int32_t kEquirectangular = 4;

}  // namespace

using namespace detail;

Expected<void> runAntialiasedEngine(TransformRequest* request, const TransformStep* step,
                                    const TransformStep* inverseStep, int32_t channelMode,
                                    int32_t imageNumber, const RenderCoverage* coverage) {
    if (!request) return silentFailure();
    // Cleared before the other checks, so every early return below leaves 0; only the last
    // statement of a completed run sets 1.
    request->success = 0;
    if (!request->source || !request->destination || !step || !step->function || !inverseStep ||
        !inverseStep->function)
        return silentFailure();
    const ImageRecord& src = *request->source;
    ImageRecord& dstImage = *request->destination;
    const RunGeometry g = runGeometry(src, dstImage);

    const PixelLayout* layout = resamplingLayout(src.bitsPerPixel);
    if (!layout) return unsupportedPixelSize(src.bitsPerPixel);
    const AAFilter* filter = findAAFilter(request->interpolator);
    const AARowLoop rowLoop =
        filter ? filter->rowLoop(layout->bytesPerSample, src.format == kEquirectangular) : nullptr;
    // An unknown interpolator number and a filter without a loop for this sample size both end
    // here.
    if (!rowLoop) return invalidInterpolator(kInvalidAntialiasedInterpolator);

    // Sent only once layout and filter are accepted, so those two errors show no caption; a gamma
    // failure comes after it.
    if (request->mode & kModeShowProgress) sendCaption(channelMode, src.dataFormat, imageNumber);

    const double gamma = src.dataFormat != 0 ? 1.0 : request->gamma;
    GammaTables tables;
    // Samples wider than two bytes leave the tables empty, which also makes integerSamples false
    // below.
    if (layout->bytesPerSample <= 2) {
        auto built = setupGamma(gamma, layout->bytesPerSample);
        if (!built) return gammaFailure(built.error());
        tables = std::move(*built);
    }
    const bool integerSamples = !tables.empty() && tables.forwardIsIdentity();
    double largestLinear = 0.0;
    const bool certified = aaCertifiedSumsEnabled && certifiableTables(tables, &largestLinear);
    const unsigned char* sourcePixels = src.data ? *src.data : nullptr;
    // A source without area counts as one without pixels: the searches are then allocated for 0 x
    // 0 and no rows are shared.
    if (g.ws <= 0 || g.hs <= 0) sourcePixels = nullptr;
    // Each thread searches with its own cache, lists and separable state:
    // what a pixel gets does not depend on what its thread did before.
    // Neighbouring rows share most cached positions; a thread's cache is worth
    // emptying for a few thousand pixels or more. Threads take longer runs of
    // rows while many are left: those rows also read much the same source.
    constexpr int32_t kChunk = 4, kLongChunk = 16;
    constexpr int64_t kPixelsPerThread = 8192;
    // Widened before multiplying, since width times height can exceed 32 bits. A 1000 x 100 region
    // has 100000 pixels and gets at most 12 slots; 100 x 50 gives 0, raised to 1.
    const int64_t pixels = int64_t{g.regionWidth()} * g.regionHeight();
    const int32_t slotCount = static_cast<int32_t>(std::min<int64_t>(
        rowSlots(g.regionHeight(), kChunk), std::max<int64_t>(1, pixels / kPixelsPerThread)));
    // Threads share the rows they place for the rectangles of separable steps.
    AASharedRows sharedRows;
    // The allocation is tried only when the other conditions hold, and its failure is no error:
    // the run goes on without sharing.
    const bool share = slotCount > 1 && sourcePixels && detail::aaRectanglesEnabled &&
                       src.format != kEquirectangular && sharedRows.allocate(g.ws, g.hs);
    // Must keep its size once filled: the bindings below are given the address of each element's
    // morph, which a reallocation would move.
    std::vector<AARun> runs;
    try {
        runs.resize(static_cast<std::size_t>(slotCount));
    } catch (const std::bad_alloc&) {
        return engineNoMemory();
    }
    const PointMap forward = pointMap(*step), inverse = pointMap(*inverseStep);
    for (AARun& run : runs) {
        run.layout = layout;
        run.channelMode = channelMode;
        run.alphaMask = (request->mode & kModeAlphaMask) && hasAlpha(*layout);
        run.source = sourcePixels;
        run.sourceLine = src.bytesPerLine;
        run.ws = g.ws;
        run.hs = g.hs;
        run.cxs = g.cxs;
        run.cys = g.cys;
        run.cxd = g.cxd;
        run.cyd = g.cyd;
        run.left = g.left;
        run.right = g.right;
        // Both directions bind to the same morph state of the run, so the one reset at the start
        // of a row serves both. The maps are read from the bindings only after this.
        try {
            bindMorphSearch(forward, &run.morph, &run.forwardBinding);
            bindMorphSearch(inverse, &run.morph, &run.inverseBinding);
        } catch (const std::bad_alloc&) {
            return engineNoMemory();
        }
        run.forward = run.forwardBinding.map;
        run.inverse = run.inverseBinding.map;
        run.gamma = tables.gammaTable();
        run.inverseGamma = tables.invGammaTable();
        // Only one-byte samples take the first value here and in the next line; float samples take
        // the second, like 16-bit ones.
        run.gammaSize = layout->bytesPerSample == 1 ? 256 : 65536;
        run.oversampling = layout->bytesPerSample == 1 ? 16 : 4;
        run.integerSamples = integerSamples;
        run.certifiedSums = certified;
        run.largestLinear = largestLinear;
        run.sharedRows = share ? &sharedRows : nullptr;
        if (!run.search.allocate(sourcePixels ? g.ws : 0, sourcePixels ? g.hs : 0) ||
            !run.allocateRows())
            return engineNoMemory();
    }

    unsigned char* const destination = dstImage.data ? *dstImage.data : nullptr;
    const int32_t columns = g.regionWidth();
    // One list per slot, so that threads never write to the same one.
    std::vector<std::vector<ColumnRange>> spans(static_cast<std::size_t>(slotCount));
    RowProgress progress(g.hd, (request->mode & kModeShowProgress) != 0);
    RowJob job;
    job.first = g.top;
    job.last = g.bottom;
    job.chunk = kChunk;
    job.maxChunk = kLongChunk;
    job.slots = slotCount;
    // Describes only the region's bytes in each row: 100 columns of 4 bytes make 400, however long
    // the stride is.
    if (destination && columns > 0) {
        job.written = destination;
        job.writtenStride = dstImage.bytesPerLine;
        job.writtenBytes = static_cast<std::size_t>(columns) * layout->bytesPerPixel;
    }
    job.beforeRow = [&](int32_t r) { return progress.beforeRow(r); };
    job.mayCancel = [&](int32_t r) { return progress.cancelsAt(r, g.top); };
    // May run on several threads at once, so it changes only the state of its own slot and the
    // bytes of its own row.
    job.row = [&](int32_t r, int32_t slot) {
        AARun& run = runs[static_cast<std::size_t>(slot)];
        // A piecewise step starts every row afresh, whichever thread runs it.
        run.morph = MorphSearch{};
        // A region without columns still counts its rows as done, so the run ends in success.
        if (columns == 0) return true;
        // Points at the region's left column, so the column numbers below count from 0 there. The
        // cast keeps the offset from overflowing 32 bits on large images.
        unsigned char* const line = destination + std::ptrdiff_t(r - g.top) * dstImage.bytesPerLine;
        if (!coverage) return rowLoop(run, r, 0, columns, line);
        std::vector<ColumnRange>& covered = spans[static_cast<std::size_t>(slot)];
        coveredColumns(*coverage, g, r, 0, &covered);
        // First column not yet dealt with. With 100 columns and spans 10-20 and 50-60 (ends
        // excluded), 0-10, 20-50 and 60-100 are cleared around the two rendered spans. This relies
        // on spans in increasing order without overlap; with no spans, the whole row is cleared.
        int32_t done = 0;
        for (const ColumnRange& span : covered) {
            if (!coverage->cleared) clearColumns(line, done, span.first, *layout, channelMode);
            if (!rowLoop(run, r, span.first, span.end, line)) return false;
            done = span.end;
        }
        if (!coverage->cleared) clearColumns(line, done, columns, *layout, channelMode);
        return true;
    };
    const RowOutcome outcome = runRows(job);
    if (outcome.stop == RowOutcome::kFailed) return engineNoMemory();
    if (outcome.stop == RowOutcome::kCancelled) return cancellation();
    request->success = 1;
    return {};
}

// Passes no coverage, so the whole region is rendered. The returned outcome ends here, which
// leaves request->success as the caller's way to tell whether the run completed.
void resampleImageAA(TransformRequest* request, const TransformStep* step,
                     const TransformStep* inverseStep, int32_t channelMode, int32_t imageNumber) {
    reportOutcome(runAntialiasedEngine(request, step, inverseStep, channelMode, imageNumber));
}

}  // namespace kv
