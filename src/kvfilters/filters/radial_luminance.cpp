#include "kvfilters/filters/radial_luminance.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "kvfilters/core/pixel_layout.h"
#include "kvfilters/core/rand_sequence.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/threads.h"

namespace kv {
namespace {

// Samples are read and written through memcpy: a caller's bytesPerLine need not
// keep 16-bit and float samples aligned.
template <typename T>
T load(const unsigned char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

template <typename T>
void store(unsigned char* p, T value) {
    std::memcpy(p, &value, sizeof value);
}

// The last row needs only its pixels, not a full line: 3 rows of 10 three-byte pixels at 32 bytes
// per line need 2 * 32 + 30 = 94 bytes. An empty area passes even without a data block, so the
// pointers in a Pass can be null.
bool blockHolds(const ImageRecord& image, int64_t rows, int64_t columns, int32_t bytesPerPixel) {
    if (rows <= 0 || columns <= 0) return true;
    if (!image.data || !*image.data || image.bytesPerLine < 0) return false;
    return (rows - 1) * image.bytesPerLine + columns * bytesPerPixel <= image.dataSize;
}

const char* passCaption(int32_t channel, int32_t dataFormat) {
    const bool lab = dataFormat == 1;
    switch (channel) {
        case 0:
            return "Image Conversion";
        case 1:
            return lab ? "Lightness" : "Red Channel";
        case 2:
            return lab ? "Color A" : "Green Channel";
        case 3:
            return lab ? "Color B" : "Blue Channel";
        default:
            return "Something is wrong here";
    }
}

// The dither formulas expect values 0 to 32767; a generator with a wider range
// (glibc: RAND_MAX 2^31 - 1) is divided down, keeping its high bits.
double ditherDraw() {
    // The divisor is 65536 for a RAND_MAX of 2^31 - 1 and 1 for 32767. The addition is done in
    // unsigned because RAND_MAX + 1 may not fit an int.
    constexpr unsigned kDivisor = (unsigned(RAND_MAX) + 1u) / 32768u;
    return double(unsigned(std::rand()) / kDivisor);
}

// Widened before multiplying: 50000 * 50000 = 2500000000 no longer fits an int32.
int64_t squaredRadius(int32_t x, int32_t y) {
    return static_cast<int64_t>(x) * x + static_cast<int64_t>(y) * y;
}

// Everything a pass needs, fixed before the first row.
struct Pass {
    const unsigned char* source;
    int32_t sourceBytesPerLine;
    int32_t sourceWidth;
    int32_t sourceHeight;
    // Points at pixel (left, top) of the region, not at column 0, row 0 of the full picture.
    unsigned char* destination;
    int32_t destinationBytesPerLine;
    int32_t destinationHeight;
    int32_t top, bottom, left, right;  // region, bottom and right exclusive
    int32_t centreX, centreY;          // destination column and row of x = 0, y = 0
    int32_t bytesPerPixel;
    int32_t alphaOffset;  // bytes of alpha in front of the colour samples
    int32_t firstSample;  // colour samples written: firstSample ..
    int32_t sampleCount;  //   firstSample + sampleCount - 1
    // Set only when the pixel has alpha, so runPass may read a pixel's first sample as its alpha.
    bool alphaMask;
    bool showProgress;
};

// Reports every ceil(Hd / 50) rows: command 1 with the row's percentage, or
// command 3 without a display; false when the answer is cancel.
class PassProgress {
  public:
    explicit PassProgress(const Pass& pass)
        : height_(pass.destinationHeight),
          every_((pass.destinationHeight + 49) / 50),
          top_(pass.top),
          show_(pass.showProgress) {}

    // Whether the call before row j reports (and may cancel).
    bool reportsAt(int32_t j) const { return every_ > 0 && (j - top_ + 1) % every_ == 0; }
    // Whether it may cancel there: only a report that is shown can be.
    bool cancelsAt(int32_t j) const { return show_ && reportsAt(j); }

    bool beforeRow(int32_t j) {
        if (++counter_ != every_) return true;
        counter_ = 0;
        char text[24];
        std::snprintf(text, sizeof text, "%d", int32_t(int64_t(j) * 100 / height_));
        return progressWindow(show_ ? 1 : 3, text) != 0;
    }

  private:
    int32_t height_;
    int32_t every_;
    int32_t top_;
    int32_t counter_ = 0;
    bool show_;
};

// Columns [insideLeft, insideRight) of a row lie inside the source; the rest
// of the row is cleared.
int32_t insideLeft(const Pass& pass) {
    return std::clamp(0, pass.left, pass.right);
}
int32_t insideRight(const Pass& pass) {
    return std::clamp(pass.sourceWidth, insideLeft(pass), pass.right);
}

bool rowInside(const Pass& pass, int32_t j) {
    return pass.right != pass.left && j >= 0 && j < pass.sourceHeight;
}

template <typename T>
bool alphaMasked(const Pass& pass, const unsigned char* in) {
    return pass.alphaMask && load<T>(in) == T(0);
}

// Row j of the pass: op(value, x, y) gives the new value of each colour
// sample computed, in memory order.
template <typename T, class Op>
void passRow(const Pass& pass, int32_t j, Op&& op) {
    const int32_t bpp = pass.bytesPerPixel;
    const int32_t sampleBegin = pass.alphaOffset + pass.firstSample * int32_t(sizeof(T));
    const int32_t sampleEnd = sampleBegin + pass.sampleCount * int32_t(sizeof(T));
    if (pass.right == pass.left) return;
    unsigned char* row = pass.destination + int64_t(j - pass.top) * pass.destinationBytesPerLine;
    if (!rowInside(pass, j)) {
        std::memset(row, 0, size_t(pass.right - pass.left) * bpp);
        return;
    }
    const int32_t left = insideLeft(pass), right = insideRight(pass);
    std::memset(row, 0, size_t(left - pass.left) * bpp);
    std::memset(row + int64_t(right - pass.left) * bpp, 0, size_t(pass.right - right) * bpp);
    const unsigned char* sourceRow = pass.source + int64_t(j) * pass.sourceBytesPerLine;
    const int32_t y = j - pass.centreY;
    for (int32_t i = left; i < right; ++i) {
        const unsigned char* in = sourceRow + int64_t(i) * bpp;
        unsigned char* out = row + int64_t(i - pass.left) * bpp;
        if (alphaMasked<T>(pass, in)) {
            std::memset(out, 0, bpp);
            continue;
        }
        const int32_t x = i - pass.centreX;
        for (int32_t s = sampleBegin; s < sampleEnd; s += int32_t(sizeof(T)))
            store<T>(out + s, op(load<T>(in + s), x, y));
        std::memcpy(out, in, pass.alphaOffset);
    }
}

// Any sample functions: on the calling thread, row by row, since they may
// keep state.
template <typename T>
bool runPass(const Pass& pass, T (*function)(T, int32_t, int32_t, const void*),
             const void* params) {
    PassProgress progress(pass);
    for (int32_t j = pass.top; j < pass.bottom; ++j) {
        if (!progress.beforeRow(j)) return false;
        passRow<T>(pass, j,
                   [&](T value, int32_t x, int32_t y) { return function(value, x, y, params); });
    }
    return true;
}

// Sample functions whose only state is the dither value of each sample, drawn
// from std::rand in memory order. Where the C library's generator can be
// followed (core/rand_sequence.h), each row draws its own values from its
// place in the sequence, on the pool, and the generator is left as the
// serial draws leave it. Otherwise the values of a band of rows are drawn
// first, on the calling thread in that order, then the band's rows run on the
// pool. Either way the destination gets what the one-thread pass gives.
template <typename T>
using DitheredFunction = T (*)(T value, int32_t x, int32_t y, const void* params, double r);

// Dither values drawn per band at most; a band has at least one row.
constexpr std::size_t kBandDraws = std::size_t{1} << 21;
// Passes of fewer values draw them serially.
constexpr uint64_t kFollowedDraws = uint64_t{1} << 16;
// Rows a thread takes at a time: a few near the end of a pass, longer runs
// before (consecutive rows follow on in the sequence without a seek).
constexpr int32_t kChunk = 4, kLongChunk = 32;
constexpr unsigned kDrawDivisor = (unsigned(RAND_MAX) + 1u) / 32768u;

// The values row j draws: one per colour sample of the pixels inside the
// source that the alpha mask keeps.
template <typename T>
uint64_t drawsOfRow(const Pass& pass, int32_t j) {
    if (!rowInside(pass, j)) return 0;
    const int32_t left = insideLeft(pass), right = insideRight(pass);
    uint64_t pixels = uint64_t(right - left);
    if (pass.alphaMask) {
        const unsigned char* in = pass.source + int64_t(j) * pass.sourceBytesPerLine +
                                  int64_t(left) * pass.bytesPerPixel;
        for (int32_t i = left; i < right; ++i, in += pass.bytesPerPixel)
            if (alphaMasked<T>(pass, in)) --pixels;
    }
    return pixels * uint64_t(pass.sampleCount);
}

// The rows' bytes, for a job that may be cancelled.
void setWritten(const Pass& pass, int32_t first, RowJob* job) {
    const std::size_t rowBytes = std::size_t(pass.right - pass.left) * pass.bytesPerPixel;
    if (rowBytes == 0) return;
    job->written = pass.destination + int64_t(first - pass.top) * pass.destinationBytesPerLine;
    job->writtenStride = pass.destinationBytesPerLine;
    job->writtenBytes = rowBytes;
}

// The followed pass: offsets[j - top] is the first value row j draws.
template <typename T>
bool runFollowedPass(const Pass& pass, DitheredFunction<T> function, const void* params,
                     RandSequence& sequence, const std::vector<uint64_t>& offsets) {
    PassProgress progress(pass);
    RowJob job;
    job.first = pass.top;
    job.last = pass.bottom;
    job.chunk = kChunk;
    job.maxChunk = kLongChunk;
    job.slots = rowSlots(pass.bottom - pass.top, kChunk);
    // Rows ask for no memory: they must not fail.
    std::vector<RandSequence::Cursor> cursors(std::size_t(job.slots));
    uint64_t longest = 0;
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i)
        longest = std::max(longest, offsets[i + 1] - offsets[i]);
    for (RandSequence::Cursor& cursor : cursors) RandSequence::reserve(cursor, std::size_t(longest));
    setWritten(pass, pass.top, &job);
    job.beforeRow = [&](int32_t j) { return progress.beforeRow(j); };
    job.mayCancel = [&](int32_t j) { return progress.cancelsAt(j); };
    job.rowsMayFail = false;
    job.row = [&](int32_t j, int32_t slot) {
        const uint64_t first = offsets[std::size_t(j - pass.top)];
        const std::size_t count = std::size_t(offsets[std::size_t(j - pass.top) + 1] - first);
        RandSequence::Cursor& cursor = cursors[std::size_t(slot)];
        const int32_t* r = nullptr;
        if (count > 0) {
            if (cursor.position != first) sequence.seek(cursor, first);
            r = sequence.next(cursor, count);
        }
        passRow<T>(pass, j, [&](T value, int32_t x, int32_t y) {
            return function(value, x, y, params, double(unsigned(*r++) / kDrawDivisor));
        });
        return true;
    };
    const RowOutcome outcome = runRows(job);
    // A cancelled pass leaves the generator as the serial pass, which stops
    // before the row, does.
    sequence.finish(offsets[std::size_t(outcome.row - pass.top)]);
    return outcome.stop == RowOutcome::kDone;
}

template <typename T>
bool runDitheredPass(const Pass& pass, DitheredFunction<T> function, const void* params) {
    const int32_t rows = pass.bottom - pass.top;
    if (rows <= 0) return true;
    const int32_t left = insideLeft(pass), right = insideRight(pass);
    const std::size_t rowDraws =
        std::max<std::size_t>(std::size_t(right - left) * std::size_t(pass.sampleCount), 1);
    const int32_t bandRows = int32_t(std::clamp<std::size_t>(kBandDraws / rowDraws, 1, rows));
    // Values rand() gave already, used first.
    std::vector<int32_t> drawn;
    std::size_t used = 0;
    const auto draw = [&] {
        return used < drawn.size() ? double(unsigned(drawn[used++]) / kDrawDivisor)
                                   : ditherDraw();
    };
    std::vector<uint16_t> draws;
    std::vector<std::size_t> rowStart;
    try {
        std::vector<uint64_t> offsets(std::size_t(rows) + 1);
        RowJob count;
        count.first = pass.top;
        count.last = pass.bottom;
        count.chunk = 16;
        count.slots = rowSlots(rows, count.chunk);
        count.rowsMayFail = false;
        count.row = [&](int32_t j, int32_t) {
            offsets[std::size_t(j - pass.top) + 1] = drawsOfRow<T>(pass, j);
            return true;
        };
        runRows(count);
        for (std::size_t i = 1; i < offsets.size(); ++i) offsets[i] += offsets[i - 1];
        RandSequence sequence;
        if (offsets.back() >= kFollowedDraws &&
            sequence.follow(RandSequence::leastCheck(), &drawn))
            return runFollowedPass<T>(pass, function, params, sequence, offsets);
        draws.reserve(std::size_t(bandRows) * rowDraws);
        rowStart.resize(std::size_t(bandRows) + 1);
    } catch (const std::bad_alloc&) {
        // Drawn as the rows go, on this thread: the same values.
        PassProgress progress(pass);
        for (int32_t j = pass.top; j < pass.bottom; ++j) {
            if (!progress.beforeRow(j)) return false;
            passRow<T>(pass, j, [&](T value, int32_t x, int32_t y) {
                return function(value, x, y, params, draw());
            });
        }
        return true;
    }
    PassProgress progress(pass);
    for (int32_t b0 = pass.top; b0 < pass.bottom; b0 += bandRows) {
        const int32_t b1 = std::min(pass.bottom, b0 + bandRows);
        draws.clear();
        for (int32_t j = b0; j < b1; ++j) {
            rowStart[std::size_t(j - b0)] = draws.size();
            if (!rowInside(pass, j)) continue;
            const unsigned char* in = pass.source + int64_t(j) * pass.sourceBytesPerLine +
                                      int64_t(left) * pass.bytesPerPixel;
            for (int32_t i = left; i < right; ++i, in += pass.bytesPerPixel) {
                if (alphaMasked<T>(pass, in)) continue;
                for (int32_t s = 0; s < pass.sampleCount; ++s)
                    draws.push_back(uint16_t(draw()));
            }
        }
        rowStart[std::size_t(b1 - b0)] = draws.size();
        RowJob job;
        job.first = b0;
        job.last = b1;
        job.chunk = kChunk;
        job.maxChunk = kLongChunk;
        job.slots = rowSlots(b1 - b0, kChunk);
        setWritten(pass, b0, &job);
        job.beforeRow = [&](int32_t j) { return progress.beforeRow(j); };
        job.mayCancel = [&](int32_t j) { return progress.cancelsAt(j); };
        job.rowsMayFail = false;
        job.row = [&](int32_t j, int32_t) {
            const uint16_t* r = draws.data() + rowStart[std::size_t(j - b0)];
            passRow<T>(pass, j, [&](T value, int32_t x, int32_t y) {
                return function(value, x, y, params, double(*r++));
            });
            return true;
        };
        if (runRows(job).stop != RowOutcome::kDone) return false;
    }
    return true;
}

// Checks the request and fixes everything the rows need; reports and returns
// null when the pass cannot run.
const PixelLayout* preparePass(const TransformRequest& request, const bool haveFunction[3],
                               int32_t channel, Pass* pass) {
    const ImageRecord* source = request.source;
    const ImageRecord* destination = request.destination;
    if (!source || !destination) {
        errorBox("Parameter Error");
        return nullptr;
    }
    const PixelLayout* layout = findPixelLayout(source->bitsPerPixel);
    // The numbers are the positions in haveFunction. A missing layout also yields 0, but the check
    // below tests layout first.
    const int32_t sampleType = !layout                       ? 0
                               : layout->bytesPerSample == 1 ? 0
                               : layout->bytesPerSample == 2 ? 1
                                                             : 2;
    if (!layout || !haveFunction[sampleType]) {
        errorBox("Unsupported Pixel Size: %d", source->bitsPerPixel);
        return nullptr;
    }
    const PixelRect& selection = destination->selection;
    if (selection.bottom != 0 || selection.right != 0) {
        pass->top = selection.top;
        // A reversed selection becomes empty instead of negative in size: top 20 and bottom 5 give
        // bottom 20.
        pass->bottom = std::max(selection.bottom, selection.top);
        pass->left = selection.left;
        pass->right = std::max(selection.right, selection.left);
    } else {
        pass->top = pass->left = 0;
        pass->bottom = std::max(destination->height, 0);
        pass->right = std::max(destination->width, 0);
    }
    const int32_t colourSamples = layout->samplesPerPixel - (hasAlpha(*layout) ? 1 : 0);
    const int32_t bpp = layout->bytesPerPixel;
    // The destination block is measured against the region, since it holds nothing else. A pixel
    // with one colour sample accepts channels 0 and 1 only.
    if (destination->bitsPerPixel != source->bitsPerPixel || channel < 0 ||
        channel > colourSamples || !blockHolds(*source, source->height, source->width, bpp) ||
        !blockHolds(*destination, int64_t(pass->bottom) - pass->top,
                    int64_t(pass->right) - pass->left, bpp)) {
        errorBox("Parameter Error");
        return nullptr;
    }
    pass->source = source->data ? *source->data : nullptr;
    pass->sourceBytesPerLine = source->bytesPerLine;
    pass->sourceWidth = source->width;
    pass->sourceHeight = source->height;
    pass->destination = destination->data ? *destination->data : nullptr;
    pass->destinationBytesPerLine = destination->bytesPerLine;
    pass->destinationHeight = destination->height;
    // Truncated: a width of 101 puts x = 0 at column 50, a width of 100 at column 49 with x
    // running from -49 to 50. The full destination size counts here, not the selection, so a
    // partial region gets the same x and y as it would in the whole picture.
    pass->centreX = int32_t(destination->width / 2.0 - 0.5);
    pass->centreY = int32_t(destination->height / 2.0 - 0.5);
    pass->bytesPerPixel = bpp;
    pass->alphaOffset = layout->alphaOffset;
    pass->firstSample = channel == 0 ? 0 : channel - 1;
    pass->sampleCount = channel == 0 ? colourSamples : 1;
    pass->alphaMask = (request.mode & kModeAlphaMask) != 0 && hasAlpha(*layout);
    pass->showProgress = (request.mode & kModeShowProgress) != 0;
    return layout;
}

// The pass with validation, caption and end report; run(layout, pass) does
// the rows.
template <class Run>
void pixelPassWith(TransformRequest* request, const bool haveFunction[3], int32_t channel,
                   Run&& run) {
    request->success = 0;
    Pass pass{};
    const PixelLayout* layout = preparePass(*request, haveFunction, channel, &pass);
    if (!layout) return;
    if (pass.showProgress) progressWindow(0, passCaption(channel, request->source->dataFormat));
    if (!run(*layout, pass)) return;
    if (pass.showProgress) progressWindow(2, "");
    request->success = 1;
}

uint8_t dithered8(uint8_t value, int32_t x, int32_t y, const void* params, double r) {
    const auto* p = static_cast<const LuminanceParams*>(params);
    const double d = 1.0035 - r * 0.007 / 32767;
    const double v = (value - (double(squaredRadius(x, y)) * p->k + p->c)) * d;
    if (!(v >= 0)) return 0;  // also catches a result that is not a number
    if (v > 255) return 255;
    return uint8_t(v + 0.5);
}

uint16_t dithered16(uint16_t value, int32_t x, int32_t y, const void* params, double r) {
    const auto* p = static_cast<const LuminanceParams*>(params);
    const double d = 1.0000245 - r * 0.000049 / 32767;
    const double v = (value - (double(squaredRadius(x, y)) * p->k + p->c) * 256) * d;
    if (v > 65535) return 65535;
    if (!(v >= 0)) return 0;
    return uint16_t(v + 0.5);
}

float ditheredFloat(float value, int32_t x, int32_t y, const void* params, double r) {
    const auto* p = static_cast<const LuminanceParams*>(params);
    const double d = 1.0035 - r * 0.007 / 32767;
    const double v = (value - (double(squaredRadius(x, y)) * p->k + p->c) / 255) * d;
    if (!(v >= 0)) return 0.0f;
    if (v > 1) return 1.0f;
    return float(v);
}

// pixelPass with the luminance functions, on the pool.
void luminancePass(TransformRequest* request, const LuminanceParams* params, int32_t channel) {
    const bool all[3] = {true, true, true};
    pixelPassWith(request, all, channel, [&](const PixelLayout& layout, const Pass& pass) {
        switch (layout.bytesPerSample) {
            case 1:
                return runDitheredPass<uint8_t>(pass, dithered8, params);
            case 2:
                return runDitheredPass<uint16_t>(pass, dithered16, params);
            default:
                return runDitheredPass<float>(pass, ditheredFloat, params);
        }
    });
}

}  // namespace

void pixelPass(TransformRequest* request, SampleFunction8 function8, SampleFunction16 function16,
               SampleFunctionFloat functionFloat, const void* params, int32_t channel) {
    const bool haveFunction[3] = {function8 != nullptr, function16 != nullptr,
                                  functionFloat != nullptr};
    pixelPassWith(request, haveFunction, channel, [&](const PixelLayout& layout, const Pass& pass) {
        switch (layout.bytesPerSample) {
            case 1:
                return runPass<uint8_t>(pass, function8, params);
            case 2:
                return runPass<uint16_t>(pass, function16, params);
            default:
                return runPass<float>(pass, functionFloat, params);
        }
    });
}

uint8_t luminance8(uint8_t value, int32_t x, int32_t y, const void* params) {
    return dithered8(value, x, y, params, ditherDraw());
}

uint16_t luminance16(uint16_t value, int32_t x, int32_t y, const void* params) {
    return dithered16(value, x, y, params, ditherDraw());
}

float luminanceFloat(float value, int32_t x, int32_t y, const void* params) {
    return ditheredFloat(value, x, y, params, ditherDraw());
}

void radialLuminance(TransformRequest* request, const CorrectPrefs* correction) {
    if (!request->source) {
        request->success = 0;
        errorBox("Parameter Error");
        return;
    }
    const double half = std::min(request->source->width, request->source->height) / 2.0;
    // f is truncated to whole squared pixels; below 1 (an image one pixel wide or
    // high) it is taken as 1 so that k stays finite.
    const double f = std::max(std::trunc(half * half), 1.0);
    const double* lum = correction->lum_params;
    auto run = [&](double value, int32_t channel) {
        const LuminanceParams params{-value / f, value / 2.0};
        luminancePass(request, &params, channel);
    };
    if (lum[0] == lum[1] && lum[1] == lum[2]) {
        run(lum[0], 0);
        return;
    }
    for (int32_t channel = 1; channel <= 3; ++channel) {
        run(lum[channel - 1], channel);
        if (request->success != 1) return;
    }
}

}  // namespace kv
