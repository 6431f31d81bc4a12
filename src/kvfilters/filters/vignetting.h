// Vignetting correction: brightens the corners that a lens darkens, by the
// inverse of its fall-off, in linear light.
//
// The fall-off at the normalised radius r (a pixel's distance from the centre
// of the fall-off over `radius` pixels) is
//     v(r) = 1 + k1 r^2 + k2 r^4 + k3 r^6,
// the light a lens lets through there relative to its centre, and every
// colour sample's light L becomes L / v(r). The gain 1 / v is kept to at most
// kLargestVignettingGain (also where v is 0 or negative: a model used beyond
// the radii it was fitted for).
//
// Integer samples hold light through their encoding (LightEncoding): they are
// decoded, multiplied and encoded again, clamped to full scale and rounded to
// the nearest value, without dither (so the bytes are the same on every run
// and thread count). Float samples are linear light and are not clamped.
// Alpha is kept as it is.
#pragma once

#include <cstdint>

#include "kvfilters/core/transform_request.h"
#include "kvfilters/expected.h"
#include "kvfilters/image.h"

namespace kv {

// How 8- and 16-bit samples encode light.
enum class LightEncoding : uint8_t {
    srgb,    // the sRGB curve: the encoding of photographs in 8 and 16 bits
    linear,  // proportional to light (linear TIFFs from raw converters)
};

inline constexpr double kLargestVignettingGain = 16.0;

struct VignettingCorrection {
    double k1 = 0.0, k2 = 0.0, k3 = 0.0;  // v(r) above
    double radius = 0.0;                  // pixels at which r = 1; above 0
    // The centre of the fall-off, pixels right of and below the image's
    // centre (column (w - 1) / 2, row (h - 1) / 2).
    double centreX = 0.0, centreY = 0.0;
    LightEncoding encoding = LightEncoding::srgb;
};

// The gain 1 / v(r) at a point x, y pixels right of and below the image's
// centre (at most kLargestVignettingGain).
double vignettingGain(const VignettingCorrection& correction, double x, double y);

// invalid "vignetting correction: ..." when radius is not a number above 0 or
// a coefficient or the centre is not finite.
Expected<void> checkVignetting(const VignettingCorrection& correction);

// Corrects image in place (every colour sample; 1 to 4 channels of any sample
// type). invalid as checkVignetting, or for an empty image. Rows run on the
// threads of core/threads.h.
Expected<void> correctVignetting(Image* image, const VignettingCorrection& correction);

// The correct tool's stage: request->source into request->destination, both
// prepared by the caller with the same size and a pixel size of 24, 32, 48,
// 64, 96 or 128 bits (core/pixel_layout.h). Whole images (no selection).
// With progress flag 0x10 the caption is "Vignetting Correction" and a report
// comes every ceil(height / 50) rows; a cancel leaves success 0 and the
// destination partly written. Failures (success 0, through errorBox):
// "Parameter Error" (missing or mismatched records or blocks, or a correction
// that checkVignetting refuses), "Unsupported Pixel Size: %d".
void vignettingPass(TransformRequest* request, const VignettingCorrection& correction);

}  // namespace kv
