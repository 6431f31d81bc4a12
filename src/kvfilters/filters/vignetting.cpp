/*
 * Multiplies the colour samples of an image by a gain that depends on their distance from a
 * centre, taking integer samples through light tables on the way. Both entry points, one in place
 * and one from record to record, check the correction first, build a Pass with makePass and hand a
 * row callback to runRows. Each row is dispatched by sample type once and then corrected in
 * chunks: gains first, then samples. The Pass is constant while rows run and a callback writes its
 * own row only, so rows need no order and no locks.
 */
#include "kvfilters/filters/vignetting.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <vector>

#include "kvfilters/core/pixel_layout.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/threads.h"

namespace kv {
namespace {

// The branches meet at 0.04045, where 0.04045 / 12.92 gives the 0.0031308 at which srgbEncode
// changes branch. Change the constants of both functions together, or a gain of 1 stops giving
// samples back unchanged.
double srgbDecode(double v) {
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double srgbEncode(double light) {
    return light <= 0.0031308 ? 12.92 * light : 1.055 * std::pow(light, 1.0 / 2.4) - 0.055;
}

// Light is read in steps of 1 / kEncodeSteps. 16-bit samples are encoded by
// reading the curve between its values at those steps linearly, which is
// within 0.005 of a step of the curve (its steep start is the linear piece,
// read exactly); 8-bit samples take the encoded value of the nearest step,
// within 0.03 of a step of the curve.
constexpr int kEncodeSteps = 65535;

// Everything a run needs, fixed before the first row.
struct Pass {
    float k1, k2, k3;
    float centreX, centreY;      // column and row of the fall-off's centre
    float inverseRadiusSquared;  // 1 / radius^2
    int32_t width;
    int32_t samplesPerPixel;
    int32_t firstColour;  // sample index of the first colour sample
    int32_t colours;
    SampleType type;
    std::vector<float> decode;     // integer sample -> light (16-bit: 65536 entries)
    std::vector<float> encode;     // kEncodeSteps + 2 entries, light -> full scale 1
    std::vector<uint8_t> encode8;  // kEncodeSteps + 1 entries, light -> 8-bit sample
};

constexpr int32_t kGainChunk = 256;

// The gains of pixels first .. first + count - 1 of a row whose squared
// distance from the centre row, over the radius squared, is dy2.
void rowGains(const Pass& pass, int32_t first, int32_t count, float dy2, float* gains) {
    // 1 / 16 = 0.0625, the fall-off at which the gain reaches its cap.
    const float lowest = float(1.0 / kLargestVignettingGain);
    for (int32_t j = 0; j < count; ++j) {
        // Counted from the row's start, not the chunk's, so the chunk size has no effect on the
        // result.
        const float dx = float(first + j) - pass.centreX;
        const float r2 = dx * dx * pass.inverseRadiusSquared + dy2;
        const float v = 1.0f + r2 * (pass.k1 + r2 * (pass.k2 + r2 * pass.k3));
        // Testing v before dividing keeps zero and negative fall-offs away from the division, and
        // a v that is not a number fails the test and gets the cap too. With k1 = -0.3 alone and
        // r2 = 1, v is 0.7 and the gain about 1.43; a v of 0.05 gives 16, not 20.
        gains[j] = v > lowest ? 1.0f / v : float(kLargestVignettingGain);
    }
}

// T is uint8_t or uint16_t here; correctRow multiplies float samples directly. Both branches clamp
// before they index, because gains above 1 push light past full scale.
template <typename T>
inline T encodeSample(const Pass& pass, float light) {
    const float t = light * float(kEncodeSteps);
    if constexpr (sizeof(T) == 1) {
        // Also for a light that is not a number: 0.
        const int i = t < float(kEncodeSteps) ? (t > 0.0f ? int(t + 0.5f) : 0) : kEncodeSteps;
        return pass.encode8[std::size_t(i)];
    } else {
        // Written as a negated comparison so that a value that is not a number also ends here
        // instead of reaching the conversion to int, which is undefined for it.
        if (!(t > 0.0f)) return T(0);
        if (t >= float(kEncodeSteps)) return T(65535);
        // At most 65534 after the clamp above, so entry i + 1 exists.
        const int i = int(t);
        const float e =
            pass.encode[std::size_t(i)] +
            (t - float(i)) * (pass.encode[std::size_t(i) + 1] - pass.encode[std::size_t(i)]);
        // The conversion truncates, so adding 0.5 rounds to the nearest sample; e = 1 gives
        // 65535.5 and still lands on 65535.
        return T(e * 65535.0f + 0.5f);
    }
}

template <typename T>
void correctRow(const Pass& pass, int32_t row, const unsigned char* in, unsigned char* out) {
    const std::size_t pixelBytes = std::size_t(pass.samplesPerPixel) * sizeof(T);
    // Copying the whole row first carries alpha over, since the loops below rewrite colour samples
    // only. In place the copy must be skipped, as memcpy may not be given overlapping blocks.
    if (in != out) std::memcpy(out, in, pixelBytes * std::size_t(pass.width));
    const float dy = float(row) - pass.centreY;
    const float dy2 = dy * dy * pass.inverseRadiusSquared;
    const std::size_t colourOffset = std::size_t(pass.firstColour) * sizeof(T);
    float gains[kGainChunk];
    // Gains go through a small stack buffer, one per pixel and shared by its colours. A row of 600
    // pixels takes chunks of 256, 256 and 88.
    for (int32_t first = 0; first < pass.width; first += kGainChunk) {
        const int32_t count = std::min(kGainChunk, pass.width - first);
        rowGains(pass, first, count, dy2, gains);
        unsigned char* q = out + std::size_t(first) * pixelBytes + colourOffset;
        for (int32_t j = 0; j < count; ++j, q += pixelBytes) {
            for (int32_t s = 0; s < pass.colours; ++s) {
                unsigned char* at = q + std::size_t(s) * sizeof(T);
                T value;
                // Samples are read and written with memcpy because a row pointer need not be
                // aligned for T.
                std::memcpy(&value, at, sizeof value);
                // Floats are light already, so they skip the tables and may exceed 1. Integers
                // index decode by their value: an sRGB 8-bit 128 is light 0.216, a gain of 2 makes
                // it 0.432, and that encodes to 176, not 255.
                if constexpr (std::is_same_v<T, float>)
                    value = value * gains[j];
                else
                    value = encodeSample<T>(pass, pass.decode[value] * gains[j]);
                std::memcpy(at, &value, sizeof value);
            }
        }
    }
}

void correctRowOfType(const Pass& pass, int32_t row, const unsigned char* in, unsigned char* out) {
    switch (pass.type) {
        case SampleType::u8:
            return correctRow<uint8_t>(pass, row, in, out);
        case SampleType::u16:
            return correctRow<uint16_t>(pass, row, in, out);
        case SampleType::f32:
            return correctRow<float>(pass, row, in, out);
    }
}

void makeTables(Pass* pass, LightEncoding encoding) {
    // Float samples never read a table, so all three stay empty.
    if (pass->type == SampleType::f32) return;
    const int levels = pass->type == SampleType::u8 ? 256 : 65536;
    const bool srgb = encoding == LightEncoding::srgb;
    pass->decode.resize(std::size_t(levels));
    for (int v = 0; v < levels; ++v) {
        // Dividing by levels - 1 maps the top sample, 255 or 65535, to exactly 1.
        const double value = double(v) / (levels - 1);
        pass->decode[std::size_t(v)] = float(srgb ? srgbDecode(value) : value);
    }
    // Light is capped at 1 because the 16-bit table has one entry past kEncodeSteps, which
    // therefore repeats full scale.
    const auto encoded = [&](int i) {
        const double light = std::min(1.0, double(i) / kEncodeSteps);
        return srgb ? srgbEncode(light) : light;
    };
    if (pass->type == SampleType::u8) {
        pass->encode8.resize(std::size_t(kEncodeSteps) + 1);
        for (int i = 0; i <= kEncodeSteps; ++i)
            pass->encode8[std::size_t(i)] = uint8_t(std::lround(255.0 * encoded(i)));
        // encodeSample reads only encode8 for 8-bit samples, so encode is not built.
        return;
    }
    pass->encode.resize(std::size_t(kEncodeSteps) + 2);
    for (int i = 0; i <= kEncodeSteps + 1; ++i) pass->encode[std::size_t(i)] = float(encoded(i));
}

// Needs a correction that checkVignetting accepted, since the radius is divided by here.
// Everything is computed in double and narrowed once to float for the row loops.
Pass makePass(const VignettingCorrection& correction, int32_t width, int32_t height,
              int32_t samplesPerPixel, int32_t firstColour, int32_t colours, SampleType type) {
    Pass pass{};
    pass.k1 = float(correction.k1);
    pass.k2 = float(correction.k2);
    pass.k3 = float(correction.k3);
    // Pixel centres sit on whole numbers, so a width of 4000 has its middle at 1999.5; a centreX
    // of 10 moves it to 2009.5.
    pass.centreX = float((width - 1) / 2.0 + correction.centreX);
    pass.centreY = float((height - 1) / 2.0 + correction.centreY);
    pass.inverseRadiusSquared = float(1.0 / (correction.radius * correction.radius));
    pass.width = width;
    pass.samplesPerPixel = samplesPerPixel;
    pass.firstColour = firstColour;
    pass.colours = colours;
    pass.type = type;
    makeTables(&pass, correction.encoding);
    return pass;
}

}  // namespace

// The same polynomial and cap as rowGains, but in double and with x and y measured from the
// image's centre rather than its first pixel. A change to the model has to be made in both.
double vignettingGain(const VignettingCorrection& correction, double x, double y) {
    const double dx = x - correction.centreX, dy = y - correction.centreY;
    const double r2 = (dx * dx + dy * dy) / (correction.radius * correction.radius);
    const double v = 1.0 + r2 * (correction.k1 + r2 * (correction.k2 + r2 * correction.k3));
    return v > 1.0 / kLargestVignettingGain ? 1.0 / v : kLargestVignettingGain;
}

Expected<void> checkVignetting(const VignettingCorrection& c) {
    // The negated comparison refuses a radius that is not a number as well as zero and negative
    // ones; infinity passes it and needs the second test.
    if (!(c.radius > 0.0) || !std::isfinite(c.radius))
        return invalidInput("vignetting correction: the radius must be a number above 0");
    for (double value : {c.k1, c.k2, c.k3, c.centreX, c.centreY})
        if (!std::isfinite(value))
            return invalidInput("vignetting correction: coefficients and centre must be finite");
    return {};
}

Expected<void> correctVignetting(Image* image, const VignettingCorrection& correction) {
    if (Expected<void> checked = checkVignetting(correction); !checked) return checked;
    if (!image || image->empty()) return invalidInput("vignetting correction: no image");
    // Colour samples are taken to start at sample 0 of a pixel, and any sample after
    // colourChannels() is left alone.
    const Pass pass = makePass(correction, image->width(), image->height(), image->channels(), 0,
                               image->colourChannels(), image->sampleType());
    RowJob job;
    job.first = 0;
    job.last = image->height();
    job.chunk = 8;
    job.maxChunk = 64;
    job.slots = rowSlots(job.last, job.chunk);
    job.rowsMayFail = false;
    // The slot number is ignored because a row needs no scratch state beyond its stack buffer.
    job.row = [&](int32_t row, int32_t) {
        correctRowOfType(pass, row, image->row(row), image->row(row));
        return true;
    };
    runRows(job);
    return {};
}

void vignettingPass(TransformRequest* request, const VignettingCorrection& correction) {
    const ImageRecord* source = request->source;
    ImageRecord* destination = request->destination;
    // Set first, so that each early return below reports failure.
    request->success = 0;
    // data points to the pointer to the pixels, so both levels are tested before the rows
    // dereference them.
    if (!source || !destination || !source->data || !*source->data || !destination->data ||
        !*destination->data || source->width != destination->width ||
        source->height != destination->height ||
        source->bitsPerPixel != destination->bitsPerPixel || !checkVignetting(correction)) {
        errorBox("Parameter Error");
        return;
    }
    const PixelLayout* layout = findPixelLayout(source->bitsPerPixel);
    if (!layout || layout->samplesPerPixel < 3) {
        errorBox("Unsupported Pixel Size: %d", static_cast<int>(source->bitsPerPixel));
        return;
    }
    // 64-bit, so that a wide image with large pixels cannot overflow the size checks.
    const int64_t rowBytes = int64_t(source->width) * layout->bytesPerPixel;
    // The last row needs its pixels but not its padding: 100 pixels of 3 bytes, 10 rows and 304
    // bytes per line need 9 * 304 + 300 = 3036 bytes.
    const auto holds = [&](const ImageRecord& r) {
        return r.bytesPerLine >= rowBytes &&
               int64_t(r.height - 1) * r.bytesPerLine + rowBytes <= r.dataSize;
    };
    if (!holds(*source) || !holds(*destination)) {
        errorBox("Parameter Error");
        return;
    }
    const SampleType type = layout->bytesPerSample == 1   ? SampleType::u8
                            : layout->bytesPerSample == 2 ? SampleType::u16
                                                          : SampleType::f32;
    // The first colour sample is found by turning alphaOffset from bytes into samples: 2 bytes
    // with 2-byte samples means index 1. The count is fixed at 3, which the samplesPerPixel test
    // above allows for.
    const Pass pass = makePass(correction, source->width, source->height, layout->samplesPerPixel,
                               layout->alphaOffset / layout->bytesPerSample, 3, type);

    const bool show = (request->mode & kModeShowProgress) != 0;
    const int32_t height = source->height;
    // height / 50 rounded up, at least 1: 1000 rows report every 20, 1001 every 21.
    const int32_t every = std::max<int32_t>(1, (height + 49) / 50);
    if (show) progressWindow(0, "Vignetting Correction");
    RowJob job;
    job.first = 0;
    job.last = height;
    job.chunk = 8;
    job.maxChunk = 64;
    job.slots = rowSlots(height, job.chunk);
    job.rowsMayFail = false;
    // Must name the same rows as beforeRow, which can return false only at multiples of every.
    job.mayCancel = [&](int32_t row) { return row % every == 0; };
    job.beforeRow = [&](int32_t row) {
        if (row % every != 0) return true;
        char text[16];
        // The product is taken in 64 bits, as row * 100 could overflow 32.
        std::snprintf(text, sizeof text, "%d", static_cast<int>(int64_t(row) * 100 / height));
        // Without a progress display the call is still made, with 3 instead of 1, so a zero answer
        // can end the run either way.
        return progressWindow(show ? 1 : 3, text) != 0;
    };
    job.row = [&](int32_t row, int32_t) {
        correctRowOfType(pass, row, *source->data + int64_t(row) * source->bytesPerLine,
                         *destination->data + int64_t(row) * destination->bytesPerLine);
        return true;
    };
    const RowOutcome outcome = runRows(job);
    if (show) progressWindow(2, "");
    // Rows already written stay in the destination when the run stops early.
    request->success = outcome.stop == RowOutcome::kDone ? 1 : 0;
}

}  // namespace kv
