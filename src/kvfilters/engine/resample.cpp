/*
 * Renders a region of a destination image by mapping its columns back to source points, row by
 * row, and sampling the source there with a plain kernel. The run is checked and set up once, then
 * runRows hands rows to threads, each working with the buffers of one slot. For a row, the source
 * points and their valid flags are filled in first, either exactly for every column or from a
 * coarse grid refined by halving, and the row sampler then turns them into pixels. Threads share
 * the run's description, while a row writes only its own pixels and deviation entries.
 * Interpolator numbers from kPlainInterpolatorCount on go to the antialiased engine instead.
 */
#include "kvfilters/engine/resample.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kvfilters/engine/gamma.h"
#include "kvfilters/engine/interpolators.h"
#include "kvfilters/engine/resample_aa.h"
#include "kvfilters/engine/resample_common.h"
#include "kvfilters/engine/resample_coverage.h"
#include "kvfilters/engine/resample_rows.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/threads.h"
#include "kvfilters/platform/regular_file.h"

namespace kv {


namespace {

using detail::insideSource;
using detail::mapPoint;
using detail::PointMap;
using detail::pointMap;

// ---- Progress caption ----------------------------------------------------

// clang-format off
constexpr const char* kChannelCaptions[7][2] = {
    //  RGB                           Lab
    {"Converting Image #%d",       "Converting Image #%d"},
    {"Red Channel 2.9.15 ",        "Lightness"},
    {"Green Channel 2.9.15 ",      "Color A"},
    {"Blue Channel 2.9.15 ",       "Color B"},
    {"Red/Grn Channels 2.9.15 ",   "Unsupported!!"},
    {"Red/Blue Channels 2.9.15 ",  "Unsupported!!"},
    {"Grn/Blue Channels 2.9.15 ",  "Unsupported!!"},
};
// clang-format on

void sendCaption(int32_t channelMode, int32_t dataFormat, int32_t imageNumber) {
    char caption[64];
    // The order of the tests keeps the table index in range: modes outside 0 .. 6 are caught
    // before the table is read, and a data format other than 0 or 1 gives an empty caption. Only
    // the caption of mode 0 takes a number.
    if (channelMode == 0)
        std::snprintf(caption, sizeof caption, kChannelCaptions[0][0], imageNumber);
    else if (channelMode < 0 || channelMode > 6)
        std::snprintf(caption, sizeof caption, "%s", "Something is wrong here");
    else if (dataFormat == 0 || dataFormat == 1)
        std::snprintf(caption, sizeof caption, "%s", kChannelCaptions[channelMode][dataFormat]);
    else
        caption[0] = 0;
    progressWindow(0, caption);
}

// A coordinate (pixels) held within 2^30 of the source, so that the window's
// integer arithmetic cannot overflow; nearer points are kept as they are.
double withinReach(double v) {
    // A value that is not a number fails both comparisons and comes back unchanged, so
    // renderColumns clears the valid flag of such a point beforehand.
    constexpr double kReach = 1073741824.0;
    return v < -kReach ? -kReach : (v > kReach ? kReach : v);
}

// ---- Fast-transformation grid --------------------------------------------

// Source points (source pixel units) of the destination columns left + j,
// j = 0 .. length, of one row.
struct Grid {
    PointMap map;
    // The arrays are borrowed from the thread's slot and indexed 0 .. length inclusive, so they
    // need length + 1 entries.
    double* x;
    double* y;
    // The value of currentTriangle after each point was mapped. gridRefine compares these, so that
    // it does not interpolate between points of different triangles.
    int32_t* triangle;
    unsigned char* valid;
    int32_t left;
    int32_t length;
    int32_t gridStep;
    // cxd is subtracted from a destination column to centre it, cxs and cys are added to a mapped
    // point to get source pixels, and ws and hs are the limits given to insideSource.
    double cxd, cxs, cys, ws, hs;
    double yd;
};

// destination column left + j of row yd (centred pixels) -> source point (pixels)
void gridPoint(Grid& g, int32_t j) {
    double x = 0.0, y = 0.0;
    const int32_t mapped = mapPoint(g.map, g.left + j - g.cxd, g.yd, &x, &y);
    g.x[j] = x + g.cxs;
    g.y[j] = y + g.cys;
    // Must follow mapPoint directly: it records the triangle state as the mapping of this very
    // point left it.
    g.triangle[j] = currentTriangle;
    g.valid[j] = mapped != 0 && insideSource(g.x[j], g.y[j], g.ws, g.hs);
}

// Points a < k < b by linear interpolation between a and b.
void gridInterpolate(Grid& g, int32_t a, int32_t b, int32_t triangle) {
    // The points a and b themselves stay as computed. With a = 0, b = 20, x[a] = 100 and x[b] =
    // 140, column 5 gets 100 + 40 * 5 / 20 = 110. Each interpolated point is tested against the
    // source again, as the valid flags of the ends say nothing certain about it.
    const double dx = g.x[b] - g.x[a];
    const double dy = g.y[b] - g.y[a];
    for (int32_t k = a + 1; k < b; ++k) {
        g.x[k] = g.x[a] + dx * (k - a) / (b - a);
        g.y[k] = g.y[a] + dy * (k - a) / (b - a);
        g.valid[k] = insideSource(g.x[k], g.y[k], g.ws, g.hs);
        g.triangle[k] = triangle;
    }
}

void gridHalf(Grid& g, int32_t a, int32_t b, int32_t triangle) {
    // An invalid end may hold the coordinates of a failed mapping, which are no basis for
    // interpolation, so the points between are then mapped one by one.
    if (g.valid[a] && g.valid[b])
        gridInterpolate(g, a, b, triangle);
    else
        for (int32_t k = a + 1; k < b; ++k) gridPoint(g, k);
}

// Fills a < k < b from the computed points a and b.
void gridRefine(Grid& g, int32_t a, int32_t b) {
    while (a < b - 1) {
        // Two invalid ends settle the whole stretch without mapping another point. Only the flags
        // are cleared; x, y and triangle keep whatever they held, so they mean nothing where valid
        // is 0.
        if (!g.valid[a] && !g.valid[b]) {
            std::memset(g.valid + a + 1, 0, static_cast<std::size_t>(b - a - 1));
            return;
        }
        const int32_t m = (a + b) / 2;
        gridPoint(g, m);
        // The distance, per axis, between the mapped middle point and the straight line from a to
        // b. With a = 0, m = 20, b = 40, x[a] = 10 and x[b] = 50 the line gives 30; a mapped x of
        // 30.8 is 0.8 away and passes, 31.5 does not.
        const double ex = std::fabs(g.x[a] + (g.x[b] - g.x[a]) * (m - a) / (b - a) - g.x[m]);
        const double ey = std::fabs(g.y[a] + (g.y[b] - g.y[a]) * (m - a) / (b - a) - g.y[m]);
        // Up to one source pixel of deviation is accepted on each axis. A deviation that is not a
        // number fails the comparison, so the stretch is halved further instead of interpolated.
        const bool linear = ex <= 1.0 && ey <= 1.0 && g.triangle[a] == g.triangle[m] &&
                            g.triangle[m] == g.triangle[b];
        if (linear) {
            gridHalf(g, a, m, g.triangle[a]);
            gridHalf(g, m, b, g.triangle[b]);
            return;
        }
        // The left half recurses and the right half continues in the loop. The stretch at least
        // roughly halves at each level, so the recursion stays shallow, and the point m, already
        // mapped, serves as an end of both halves.
        gridRefine(g, a, m);
        a = m;
    }
}

void gridRow(Grid& g) {
    gridPoint(g, 0);
    int32_t last = 0;
    // Needs a positive gridStep. The counter has 64 bits so that adding the step near the top of
    // the int32_t range cannot overflow. With length 100 and step 40 the loop maps 40 and 80.
    for (int64_t p = g.gridStep; p <= g.length; p += g.gridStep) {
        gridPoint(g, static_cast<int32_t>(p));
        gridRefine(g, static_cast<int32_t>(p - g.gridStep), static_cast<int32_t>(p));
        last = static_cast<int32_t>(p);
    }
    // Closes the remainder, 80 .. 100 in that example. A step longer than the row never enters the
    // loop, and the row is then refined from its two ends alone.
    if (last < g.length) {
        gridPoint(g, g.length);
        gridRefine(g, last, g.length);
    }
}

// ---- The run -------------------------------------------------------------

template <class T>
std::unique_ptr<T[]> allocateArray(std::size_t count) {
    // Gives null instead of throwing when memory runs out, so callers must test it. Elements of
    // the plain types used here start uninitialised.
    return std::unique_ptr<T[]>(new (std::nothrow) T[count]);
}

// The buffers of one thread.
struct PlainSlot {
    // rows has one pointer per kernel row and edge has room for a whole kernel window of pixels.
    // The arrays below are sized by the region width instead.
    std::unique_ptr<const unsigned char*[]> rows;
    std::unique_ptr<unsigned char[]> edge;
    std::unique_ptr<double[]> x, y;
    std::unique_ptr<int32_t[]> triangle, deferred;
    std::unique_ptr<unsigned char[]> valid;
    std::vector<detail::ColumnRange> spans;
};

// What every row of a run shares.
struct PlainRows {
    detail::RunGeometry g;
    PointMap map;
    RowSampler sampleRow;
    // Shared and never changed by a row: renderColumns copies it and puts the slot's own buffers
    // into the copy.
    const detail::PlainRun* base;
    const PixelLayout* layout;
    int32_t channelMode;
    int32_t gridStep;  // 0: exact for every pixel
    bool evaluate;
    unsigned char* destination;
    std::ptrdiff_t destinationLine;
    // Null when every column of the region is to be rendered.
    const RenderCoverage* coverage;
    // A row touches only its own entry, r - g.top, so threads need no lock here; the maximum over
    // the rows is taken after the run.
    double* maxDx;  // per region row, evaluation mode
    double* maxDy;
};

// Centred source points (x[j], y[j]) to source pixels, valid[j] kept only
// where the pixel is inside the source (insideSource), two at a time.
void toSourcePixels(double* x, double* y, unsigned char* valid, int32_t n, double cxs, double cys,
                    double ws, double hs) {
    int32_t j = 0;
#if defined(__SSE2__)
    // A point counts as inside for -1 <= x < ws and -1 <= y < hs: with ws = 100, -1.0 and 99.9 are
    // inside and 100.0 is not.
    const __m128d cx = _mm_set1_pd(cxs), cy = _mm_set1_pd(cys);
    const __m128d low = _mm_set1_pd(-1.0), w = _mm_set1_pd(ws), h = _mm_set1_pd(hs);
    for (; j + 2 <= n; j += 2) {
        const __m128d xs = _mm_add_pd(_mm_loadu_pd(x + j), cx);
        const __m128d ys = _mm_add_pd(_mm_loadu_pd(y + j), cy);
        _mm_storeu_pd(x + j, xs);
        _mm_storeu_pd(y + j, ys);
        // Ordered comparisons: a coordinate that is not a number is outside.
        const __m128d inside =
            _mm_and_pd(_mm_and_pd(_mm_cmpge_pd(xs, low), _mm_cmplt_pd(xs, w)),
                       _mm_and_pd(_mm_cmpge_pd(ys, low), _mm_cmplt_pd(ys, h)));
        // Bit 0 belongs to point j and bit 1 to j + 1. Each is brought down to 0 or 1 before the
        // AND, so an incoming flag must have its lowest bit set to count as valid, and a point the
        // mapping rejected stays rejected.
        const int bits = _mm_movemask_pd(inside);
        valid[j] = valid[j] & static_cast<unsigned char>(bits & 1);
        valid[j + 1] = valid[j + 1] & static_cast<unsigned char>(bits >> 1);
    }
#endif
    // Takes the last point when n is odd, or all points where SSE2 is not available.
    for (; j < n; ++j) {
        x[j] += cxs;
        y[j] += cys;
        valid[j] = valid[j] & static_cast<unsigned char>(detail::insideSource(x[j], y[j], ws, hs));
    }
}

// Region columns j0 .. j1 - 1 of row r.
void renderColumns(const PlainRows& run, PlainSlot& slot, int32_t r, int32_t j0, int32_t j1) {
    const detail::RunGeometry& g = run.g;
    const int32_t columns = j1 - j0;
    const double yd = r - g.cyd;
    const double ws = g.ws, hs = g.hs;
    double* const gridX = slot.x.get();
    double* const gridY = slot.y.get();
    unsigned char* const gridValid = slot.valid.get();
    // The source points of the columns go into the grid arrays first, then
    // the row loop samples them.
    if (run.gridStep == 0) {
        // Columns as centred coordinates: left - cxd, then steps of 1 (all
        // multiples of 0.5, exact).
        detail::mapRow(run.map, g.left + j0 - g.cxd, yd, columns, gridX, gridY, gridValid);
        toSourcePixels(gridX, gridY, gridValid, columns, g.cxs, g.cys, ws, hs);
    } else {
        Grid grid{};
        grid.map = run.map;
        grid.x = gridX;
        grid.y = gridY;
        grid.triangle = slot.triangle.get();
        grid.valid = gridValid;
        // Index 0 of the arrays stands for region column j0, so a span in the middle of a row
        // still fills them from the start.
        grid.left = g.left + j0;
        // gridRow also maps index columns, one past the last column sampled, to have a computed
        // end point on the right. The extra entries allocated per slot leave room for it.
        grid.length = columns;
        grid.gridStep = run.gridStep;
        grid.cxd = g.cxd;
        grid.cxs = g.cxs;
        grid.cys = g.cys;
        grid.ws = ws;
        grid.hs = hs;
        grid.yd = yd;
        gridRow(grid);
        if (run.evaluate) {
            // The grid alone decides which points are inside; they are
            // sampled at the exact point, which may lie beyond the edge.
            double& maxDx = run.maxDx[r - g.top];
            double& maxDy = run.maxDy[r - g.top];
            for (int32_t j = 0; j < columns; ++j) {
                double x = 0.0, y = 0.0;
                // Runs before the valid flag is looked at, so a step that carries triangle state
                // from point to point sees the row without gaps.
                mapPoint(run.map, g.left + j0 + j - g.cxd, yd, &x, &y);
                const double xs = x + g.cxs, ys = y + g.cys;
                if (!gridValid[j]) continue;
                // std::max returns its first argument when the second is not a number, so keeping
                // the running maximum first stops such a point from spoiling it.
                maxDx = std::max(maxDx, std::fabs(xs - gridX[j]));
                maxDy = std::max(maxDy, std::fabs(ys - gridY[j]));
                // A point that is not a number cannot be sampled.
                gridValid[j] = std::isfinite(xs) && std::isfinite(ys);
                // The sampler gets the exact point rather than the grid's, which is why it has to
                // be limited here: an x of 3e9 becomes 1073741824. The deviation above was taken
                // from the unlimited value.
                gridX[j] = withinReach(xs);
                gridY[j] = withinReach(ys);
            }
        }
    }
    // A copy for each call, because the base is shared between threads while rows, edge and
    // deferred are scratch space of one thread.
    detail::PlainRun own = *run.base;
    own.rows = slot.rows.get();
    own.edge = slot.edge.get();
    own.deferred = slot.deferred.get();
    // The pixel address belongs to column j0, matching index 0 of the point arrays. The offsets
    // are formed in ptrdiff_t since they can exceed 32 bits: row 40000 of a line of 120000 bytes
    // lies 4.8e9 bytes in.
    run.sampleRow(own, gridX, gridY, gridValid,
                  run.destination + std::ptrdiff_t(r - g.top) * run.destinationLine +
                      std::ptrdiff_t(j0) * run.layout->bytesPerPixel,
                  columns);
}

void renderRow(const PlainRows& run, PlainSlot& slot, int32_t r) {
    // A piecewise step starts every row afresh, whichever thread runs it.
    currentTriangle = 0;
    // Both are reset even for a row without columns or spans, so no row's result depends on the
    // row its thread handled before.
    lastTriangle = 0;
    const int32_t columns = run.g.regionWidth();
    if (columns == 0) return;
    if (!run.coverage) {
        renderColumns(run, slot, r, 0, columns);
        return;
    }
    unsigned char* const line =
        run.destination + std::ptrdiff_t(r - run.g.top) * run.destinationLine;
    detail::coveredColumns(*run.coverage, run.g, r, run.gridStep, &slot.spans);
    // The first column not dealt with yet. For a width of 100 and spans 10 .. 30 and 50 .. 60
    // (ends exclusive), the calls clear 0 .. 10, 30 .. 50 and 60 .. 100. This relies on spans that
    // ascend without overlapping. With coverage->cleared set, the gaps are left as they are.
    int32_t done = 0;
    for (const detail::ColumnRange& span : slot.spans) {
        if (!run.coverage->cleared)
            detail::clearColumns(line, done, span.first, *run.layout, run.channelMode);
        renderColumns(run, slot, r, span.first, span.end);
        done = span.end;
    }
    if (!run.coverage->cleared)
        detail::clearColumns(line, done, columns, *run.layout, run.channelMode);
}

// The grid deviations file of the current folder, opened for appending: a
// regular file only, never through a symbolic link, and never waiting (a
// FIFO without a reader is not written); null when it cannot be had.
std::FILE* openGridErrorsFile() {
    const int fd = ::open(
        kGridErrorsFile, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    // The check is made on the open descriptor, not on the path, so the file examined is the one
    // that gets written.
    struct stat info {};
    std::FILE* file =
        ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? ::fdopen(fd, "a") : nullptr;
    // After a successful fdopen the stream owns the descriptor and fclose closes it; only without
    // a stream must it be closed here.
    if (!file) ::close(fd);
    return file;
}

}  // namespace

// ---- Options file --------------------------------------------------------

void readTransformOptions(int32_t* gridStep, bool* evaluate) {
    // Without the file both values keep what the caller put in them.
    std::FILE* file = openRegularStream(kTransformOptionsFile);
    if (!file) return;
    char line[98];  // 97 characters at a time; the rest of a longer line is the next piece
    while (std::fgets(line, sizeof line, file)) {
        // Only the start of a piece is compared, so "FAST_TRANSFORM 0" also sets 40. Lines are
        // applied in order: when both transform keywords occur, the later one decides the step.
        if (std::strncmp(line, "FAST_TRANSFORM", 14) == 0) *gridStep = 40;
        if (std::strncmp(line, "MORPH_TRANSFORM", 15) == 0) *gridStep = 6;
        if (std::strncmp(line, "EVALUATE_ERROR", 14) == 0) *evaluate = true;
    }
    std::fclose(file);
}

namespace detail {

void resampleImageCovered(TransformRequest* request, const TransformStep* step, int32_t channelMode,
                          int32_t imageNumber, const RenderCoverage* coverage) {
    if (!request) return;
    // Cleared before the first check, so every early return below reports failure; it is set to 1
    // only after all rows are done.
    request->success = 0;
    if (!request->source || !request->destination || !step || !step->function) return;
    const ImageRecord& src = *request->source;
    ImageRecord& dstImage = *request->destination;
    const detail::RunGeometry g = detail::runGeometry(src, dstImage);

    const PixelLayout* layout = detail::resamplingLayout(src.bitsPerPixel);
    if (!layout) {
        errorBox("Unsupported Pixel Size: %d", src.bitsPerPixel);
        return;
    }
    const Interpolator* interpolator = findInterpolator(request->interpolator);
    const KernelFunc kernel =
        interpolator ? kernelFor(*interpolator, layout->bytesPerSample) : nullptr;
    if (!kernel) {
        errorBox("Invalid Interpolator selected");
        return;
    }
    // A kernel was found, so interpolator cannot be null from here on.
    const int32_t n = interpolator->kernelSize;

    // Rows go to the threads a few at a time near the end of a run, and in
    // longer runs before: consecutive rows read much the same source rows,
    // which then stay in the thread's cache.
    constexpr int32_t kChunk = 2, kLongChunk = 32;
    const int32_t slotCount = rowSlots(g.regionHeight(), kChunk);
    std::vector<PlainSlot> slots;
    // The vector reports lack of memory by throwing, whereas allocateArray returns null; both end
    // in the same message and no exception leaves this function.
    try {
        slots.resize(static_cast<std::size_t>(slotCount));
    } catch (const std::bad_alloc&) {
        errorBox("Not enough Memory");
        return;
    }
    for (PlainSlot& slot : slots) {
        slot.rows = allocateArray<const unsigned char*>(static_cast<std::size_t>(n));
        // A window of n by n pixels: 16 taps with 4 bytes per pixel take 1024 bytes. The cast on
        // the first factor makes the whole product size_t.
        slot.edge =
            allocateArray<unsigned char>(static_cast<std::size_t>(n) * n * layout->bytesPerPixel);
        if (!slot.rows || !slot.edge) {
            errorBox("Not enough Memory");
            return;
        }
    }

    if (request->mode & kModeShowProgress) sendCaption(channelMode, src.dataFormat, imageNumber);
    const bool wrap = (request->mode & kModeWrapSource) != 0;

    // Declared ahead of setupGamma so that it is in scope on every return that follows, the
    // failing one included.
    detail::GammaRelease gammaRelease;
    // Gamma applies to data format 0 only; other formats run with 1.0. Samples wider than two
    // bytes skip the tables altogether.
    const double gamma = src.dataFormat != 0 ? 1.0 : request->gamma;
    if (layout->bytesPerSample <= 2 && setupGamma(gamma, layout->bytesPerSample) != 0) {
        errorBox("Could not set up lookup table for Gamma Correction");
        return;
    }

    // At least one entry more than the region width is required, since gridRow writes index length
    // as well.
    const std::size_t gridSize = static_cast<std::size_t>(g.regionWidth()) + 20;
    for (PlainSlot& slot : slots) {
        slot.x = allocateArray<double>(gridSize);
        slot.y = allocateArray<double>(gridSize);
        slot.triangle = allocateArray<int32_t>(gridSize);
        slot.valid = allocateArray<unsigned char>(gridSize);
        slot.deferred = allocateArray<int32_t>(gridSize);
        if (!slot.x || !slot.y || !slot.triangle || !slot.valid || !slot.deferred) {
            errorBox("Not enough Memory");
            return;
        }
    }

    // The options file overrides the request: a request for step 20 runs with 40 if the file says
    // FAST_TRANSFORM.
    int32_t gridStep = request->fastTransform;
    bool evaluate = false;
    readTransformOptions(&gridStep, &evaluate);
    if (gridStep < 0) gridStep = 0;  // a negative step would never advance along the row
    // Without a grid every point is exact and there is no deviation to measure.
    if (gridStep == 0) evaluate = false;
    std::vector<double> maxDx, maxDy;
    if (evaluate) {
        try {
            maxDx.assign(static_cast<std::size_t>(g.regionHeight()), 0.0);
            maxDy.assign(static_cast<std::size_t>(g.regionHeight()), 0.0);
        } catch (const std::bad_alloc&) {
            errorBox("Not enough Memory");
            return;
        }
    }

    const unsigned char* sourcePixels = src.data ? *src.data : nullptr;
    // A source without area is treated like one without pixels, which also keeps the run on the
    // general row sampler below.
    if (g.ws <= 0 || g.hs <= 0) sourcePixels = nullptr;
    // The values are positional and must follow the field order of PlainRun. The alpha rule needs
    // the mode bit, a layout with alpha and samples of at most two bytes.
    const detail::PlainRun base{
        layout,
        kernel,
        n,
        channelMode,
        wrap,
        (request->mode & kModeAlphaMask) && hasAlpha(*layout) && layout->bytesPerSample <= 2,
        sourcePixels,
        src.bytesPerLine,
        g.ws,
        g.hs,
        nullptr,
        nullptr,
        nullptr};
    // A specialised row sampler is asked for only when there are source pixels. It may decline the
    // combination of sample size, samples per pixel, gamma and channel mode by returning null, and
    // the general one then takes over.
    RowSampler sampleRow = nullptr;
    if (sourcePixels && interpolator->rowSampler)
        sampleRow = interpolator->rowSampler(layout->bytesPerSample, layout->samplesPerPixel,
                                             gamma == 1.0, channelMode);
    if (!sampleRow) sampleRow = detail::sampleRowGeneral;

    unsigned char* const destination = dstImage.data ? *dstImage.data : nullptr;
    PlainRows rows{};
    rows.g = g;
    rows.map = pointMap(*step);
    rows.sampleRow = sampleRow;
    rows.base = &base;
    rows.layout = layout;
    rows.channelMode = channelMode;
    rows.gridStep = gridStep;
    rows.evaluate = evaluate;
    rows.destination = destination;
    rows.destinationLine = dstImage.bytesPerLine;
    rows.coverage = coverage;
    // The vectors are empty unless evaluate is set, so these pointers may be used only in
    // evaluation mode.
    rows.maxDx = maxDx.data();
    rows.maxDy = maxDy.data();

    detail::RowProgress progress(g.hd, (request->mode & kModeShowProgress) != 0);
    RowJob job;
    job.first = g.top;
    job.last = g.bottom;
    job.chunk = kChunk;
    job.maxChunk = kLongChunk;
    job.slots = slotCount;
    if (destination && g.regionWidth() > 0) {
        // The destination data starts at the region's first pixel: row r lies r - g.top lines
        // after it, as in renderColumns.
        job.written = destination;
        job.writtenStride = dstImage.bytesPerLine;
        job.writtenBytes = static_cast<std::size_t>(g.regionWidth()) * layout->bytesPerPixel;
        if (coverage)
            job.writtenPart = [&](int32_t r, std::size_t* offset, std::size_t* bytes) {
                // Converts the changed columns to a byte range within the row: columns 10 .. 30 at
                // 4 bytes per pixel give offset 40 and 80 bytes.
                int32_t first = 0, end = 0;
                detail::changedColumns(*coverage, g, r, gridStep, &first, &end);
                *offset = static_cast<std::size_t>(first) * layout->bytesPerPixel;
                *bytes = static_cast<std::size_t>(end - first) * layout->bytesPerPixel;
            };
    }
    // The callbacks capture locals of this function by reference, so none of them may be called
    // once it has returned.
    job.beforeRow = [&](int32_t r) { return progress.beforeRow(r); };
    job.mayCancel = [&](int32_t r) { return progress.cancelsAt(r, g.top); };
    job.rowsMayFail = false;
    // The slot number selects the scratch buffers, so two rows rendered at the same time must come
    // with different slots.
    job.row = [&](int32_t r, int32_t slot) {
        renderRow(rows, slots[static_cast<std::size_t>(slot)], r);
        return true;
    };
    const RowOutcome outcome = runRows(job);

    // Also when the region has no rows or columns.
    if (outcome.stop == RowOutcome::kDone) request->success = 1;

    if (evaluate) {
        double dx = 0.0, dy = 0.0;
        // Ends at outcome.row, so a run that stopped early contributes only the rows before that
        // one.
        for (int32_t r = g.top; r < outcome.row; ++r) {
            dx = std::max(dx, maxDx[static_cast<std::size_t>(r - g.top)]);
            dy = std::max(dy, maxDy[static_cast<std::size_t>(r - g.top)]);
        }
        if (std::FILE* file = openGridErrorsFile()) {
            // Each run appends two lines: the largest x deviation with the region's top row, then
            // the largest y deviation. Failing to open the file does not change the success
            // already set.
            std::fprintf(file, "%f  %ld\n", dx, static_cast<long>(g.top));
            std::fprintf(file, "%f\n", dy);
            std::fclose(file);
        }
    }
}

}  // namespace detail

void resampleImage(TransformRequest* request, const TransformStep* step, int32_t channelMode,
                   int32_t imageNumber) {
    detail::resampleImageCovered(request, step, channelMode, imageNumber, nullptr);
}

void transformImagePlain(TransformRequest* request, const TransformStep* step,
                         int32_t channelMode) {
    resampleImage(request, step, channelMode, 1);
}

void transformImageCovered(TransformRequest* request, const TransformStep* step,
                           const TransformStep* inverseStep, int32_t channelMode,
                           int32_t imageNumber, const RenderCoverage* coverage) {
    // Needed here already, because the choice of engine reads the request. The inverse step
    // matters only to the antialiased engine.
    if (!request) return;
    if (request->interpolator >= kPlainInterpolatorCount)
        detail::resampleImageAACovered(request, step, inverseStep, channelMode, imageNumber,
                                       coverage);
    else
        detail::resampleImageCovered(request, step, channelMode, imageNumber, coverage);
}

void transformImage(TransformRequest* request, const TransformStep* step,
                    const TransformStep* inverseStep, int32_t channelMode, int32_t imageNumber) {
    // No coverage: the whole region is rendered.
    transformImageCovered(request, step, inverseStep, channelMode, imageNumber, nullptr);
}

}  // namespace kv
