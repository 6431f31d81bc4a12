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

double srgbDecode(double v) {
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double srgbEncode(double light) {
    return light <= 0.0031308 ? 12.92 * light : 1.055 * std::pow(light, 1.0 / 2.4) - 0.055;
}

// Encoded values at light i / kEncodeSteps, read between entries linearly:
// the curve is smooth enough there that the reading is within 0.005 of a
// 16-bit step (the steep start is the linear piece, which this reads exactly).
constexpr int kEncodeSteps = 65535;

// Everything a run needs, fixed before the first row.
struct Pass {
    const VignettingCorrection* correction;
    double centreX, centreY;      // column and row of the fall-off's centre
    double inverseRadiusSquared;  // 1 / radius^2
    int32_t width;
    int32_t samplesPerPixel;
    int32_t firstColour;  // sample index of the first colour sample
    int32_t colours;
    SampleType type;
    std::vector<float> decode;  // integer sample -> light (16-bit: 65536 entries)
    std::vector<float> encode;  // kEncodeSteps + 2 entries, light -> full scale 1
};

float gainAt(const Pass& pass, double dx2, double dy2) {
    const VignettingCorrection& c = *pass.correction;
    const double r2 = (dx2 + dy2) * pass.inverseRadiusSquared;
    const double v = 1.0 + r2 * (c.k1 + r2 * (c.k2 + r2 * c.k3));
    return v > 1.0 / kLargestVignettingGain ? float(1.0 / v) : float(kLargestVignettingGain);
}

template <typename T>
T encodeSample(const Pass& pass, float light, float fullScale) {
    float t = light * float(kEncodeSteps);
    if (!(t > 0.0f)) return T(0);
    if (t >= float(kEncodeSteps)) return T(fullScale);
    const int i = int(t);
    const float e =
        pass.encode[std::size_t(i)] +
        (t - float(i)) * (pass.encode[std::size_t(i) + 1] - pass.encode[std::size_t(i)]);
    return T(e * fullScale + 0.5f);
}

template <typename T>
void correctRow(const Pass& pass, int32_t row, const unsigned char* in, unsigned char* out) {
    const double dy = row - pass.centreY;
    const double dy2 = dy * dy;
    const std::size_t pixelBytes = std::size_t(pass.samplesPerPixel) * sizeof(T);
    const std::size_t colourOffset = std::size_t(pass.firstColour) * sizeof(T);
    for (int32_t i = 0; i < pass.width; ++i) {
        const double dx = i - pass.centreX;
        const float gain = gainAt(pass, dx * dx, dy2);
        const unsigned char* p = in + std::size_t(i) * pixelBytes;
        unsigned char* q = out + std::size_t(i) * pixelBytes;
        if (p != q) std::memcpy(q, p, pixelBytes);
        for (int32_t s = 0; s < pass.colours; ++s) {
            unsigned char* at = q + colourOffset + std::size_t(s) * sizeof(T);
            T value;
            std::memcpy(&value, at, sizeof value);
            if constexpr (std::is_same_v<T, float>) {
                value = value * gain;
            } else {
                constexpr float full = sizeof(T) == 1 ? 255.0f : 65535.0f;
                value = encodeSample<T>(pass, pass.decode[value] * gain, full);
            }
            std::memcpy(at, &value, sizeof value);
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

void makeTables(Pass* pass) {
    if (pass->type == SampleType::f32) return;
    const int levels = pass->type == SampleType::u8 ? 256 : 65536;
    const bool srgb = pass->correction->encoding == LightEncoding::srgb;
    pass->decode.resize(std::size_t(levels));
    for (int v = 0; v < levels; ++v) {
        const double value = double(v) / (levels - 1);
        pass->decode[std::size_t(v)] = float(srgb ? srgbDecode(value) : value);
    }
    pass->encode.resize(std::size_t(kEncodeSteps) + 2);
    for (int i = 0; i <= kEncodeSteps + 1; ++i) {
        const double light = std::min(1.0, double(i) / kEncodeSteps);
        pass->encode[std::size_t(i)] = float(srgb ? srgbEncode(light) : light);
    }
}

Pass makePass(const VignettingCorrection& correction, int32_t width, int32_t height,
              int32_t samplesPerPixel, int32_t firstColour, int32_t colours, SampleType type) {
    Pass pass{};
    pass.correction = &correction;
    pass.centreX = (width - 1) / 2.0 + correction.centreX;
    pass.centreY = (height - 1) / 2.0 + correction.centreY;
    pass.inverseRadiusSquared = 1.0 / (correction.radius * correction.radius);
    pass.width = width;
    pass.samplesPerPixel = samplesPerPixel;
    pass.firstColour = firstColour;
    pass.colours = colours;
    pass.type = type;
    makeTables(&pass);
    return pass;
}

}  // namespace

double vignettingGain(const VignettingCorrection& correction, double x, double y) {
    const double dx = x - correction.centreX, dy = y - correction.centreY;
    const double r2 = (dx * dx + dy * dy) / (correction.radius * correction.radius);
    const double v = 1.0 + r2 * (correction.k1 + r2 * (correction.k2 + r2 * correction.k3));
    return v > 1.0 / kLargestVignettingGain ? 1.0 / v : kLargestVignettingGain;
}

Expected<void> checkVignetting(const VignettingCorrection& c) {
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
    const Pass pass = makePass(correction, image->width(), image->height(), image->channels(), 0,
                               image->colourChannels(), image->sampleType());
    RowJob job;
    job.first = 0;
    job.last = image->height();
    job.chunk = 8;
    job.maxChunk = 64;
    job.slots = rowSlots(job.last, job.chunk);
    job.rowsMayFail = false;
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
    request->success = 0;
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
    const int64_t rowBytes = int64_t(source->width) * layout->bytesPerPixel;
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
    const Pass pass = makePass(correction, source->width, source->height, layout->samplesPerPixel,
                               layout->alphaOffset / layout->bytesPerSample, 3, type);

    const bool show = (request->mode & kModeShowProgress) != 0;
    const int32_t height = source->height;
    const int32_t every = std::max<int32_t>(1, (height + 49) / 50);
    if (show) progressWindow(0, "Vignetting Correction");
    RowJob job;
    job.first = 0;
    job.last = height;
    job.chunk = 8;
    job.maxChunk = 64;
    job.slots = rowSlots(height, job.chunk);
    job.rowsMayFail = false;
    job.mayCancel = [&](int32_t row) { return row % every == 0; };
    job.beforeRow = [&](int32_t row) {
        if (row % every != 0) return true;
        char text[16];
        std::snprintf(text, sizeof text, "%d", static_cast<int>(int64_t(row) * 100 / height));
        return progressWindow(show ? 1 : 3, text) != 0;
    };
    job.row = [&](int32_t row, int32_t) {
        correctRowOfType(pass, row, *source->data + int64_t(row) * source->bytesPerLine,
                         *destination->data + int64_t(row) * destination->bytesPerLine);
        return true;
    };
    const RowOutcome outcome = runRows(job);
    if (show) progressWindow(2, "");
    request->success = outcome.stop == RowOutcome::kDone ? 1 : 0;
}

}  // namespace kv
