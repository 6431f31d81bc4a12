// The correct tool (tool number 1): repairs one image with a CorrectPrefs
// record and, beside it, the stages a lens profile adds (LensStages). Four
// stages, each only while the run succeeds:
//   0. vignetting (LensStages::vignetting, vignetting.h): the lens's fall-off
//      divided out in linear light, on the source's own geometry;
//   1. radial luminance (luminance switch, radial_luminance.h);
//   2. Fourier filter (fourier switch, fourier_filter.h): blur, deblur or
//      resize in the frequency domain;
//   3. geometry: resize, radial distortion (per channel), vertical and
//      horizontal shifts (per channel), shear and cut frame, resampled with
//      the request's interpolator. Channels whose corrections differ get
//      passes of their own; the choice, with a banner, is written to the
//      diagnostic stream (services.h; stderr by default).
#pragma once

#include <cstdint>

#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/core/transform_request.h"
#include "kvfilters/filters/vignetting.h"

namespace kv {

// What a run adds to its CorrectPrefs record (which, being a file format,
// has no room for it). Not owned; null leaves a stage out.
struct LensStages {
    const VignettingCorrection* vignetting = nullptr;
};

// Banner written to the diagnostic stream before the notes on the choice of
// passes, which continue its line; when no note follows, a line end closes it.
inline constexpr const char* kCorrectBanner = "KV correct 2.9.15 ";

// Corrects request->source into request->destination with correction.
//
// The source needs its pixel block. Unless request->mode carries flag 0x40
// the destination becomes a copy of the source record with the corrected
// size and a pixel block of its own (the caller then owns that block on
// success and frees it with freeHandle); with 0x40 the caller supplies the
// destination, its size and block, and the tool only writes pixels.
//
// Stages hand their results on through intermediate images of their own: the
// source's pixels are only read. The luminance stage writes into D when
// nothing follows it. The Fourier stage filters the luminance result (or the
// source) into D when no geometric option is on, else into an intermediate
// image; in its resize mode (fourier_mode 4) that has the size fourierSize
// gives, in the other modes the source's.
//
// Destination size: the source's (the Fourier resize's, when it ran); with
// cut_frame frame_width x frame_height; with resize resize_width x
// resize_height where a 0 side follows the aspect ratio of what is resized
// (that image, or the frame when cut_frame is on), (int)(resize_height * W /
// H) or (int)(resize_width * H / W).
//
// Every geometric pass maps destination to source coordinates through the
// steps resize scale, radial (correction_mode 0 radial, 1 vertical, 2
// horizontal, any other value no step; R = min(W, H)/2 or H/2 of the
// geometric stage's source), vertical shift,
// horizontal shift, shear (shear_x / H, shear_y / W) and the cut frame's
// offset; anti-aliased interpolators get the true inverse of that stack
// (inverse steps in reverse order; the horizontal radial mode has no inverse
// and is left out of it). With cut_frame the only geometric option the
// brightest rectangle is copied pixel for pixel instead; a stack without steps
// (radial mode 3 or 4, a frame as large as the source) copies the stage's
// source.
//
// Outcome in request->success: 1 when the destination holds the result;
// 0 on failure, cancel or when nothing was switched on that does anything
// (no luminance, Fourier filter or cut frame, and the geometric stage had no
// step). On
// failure the destination's block is freed (data null) unless flag 0x40.
// request->source and request->destination are the caller's again on return;
// working images are released. A "Parameter Error" touches nothing.
//
// Messages (errorBox): "Parameter Error" (missing source or destination, or
// a source without pixels), "Not enough Memory.", "Zero Destination Image
// Size" (also a Fourier resize to a side below 1), and those of the stages.
//
// With stages.vignetting the vignetting stage runs first, into an intermediate
// image when anything follows, else into D; it counts as something done (a
// run with nothing else on succeeds), and its messages are those of
// vignettingPass. Without it the run is the one of the CorrectPrefs alone,
// byte for byte.
void correct(TransformRequest* request, const CorrectPrefs* correction);
void correct(TransformRequest* request, const CorrectPrefs* correction, const LensStages& stages);

// Size of the Fourier resize (fourier_mode 4) of a sourceWidth x
// sourceHeight image: resize_width, or when that is 0 (int)(resize_height *
// W / H); resize_height, or when 0 (int)(resize_width * H / W). Both 0 give
// 0 x 0; correct() refuses a side below 1 with "Zero Destination Image Size".
void fourierSize(const CorrectPrefs* correction, int32_t sourceWidth, int32_t sourceHeight,
                 int32_t* width, int32_t* height);

// Size of the correct tool's result for a sourceWidth x sourceHeight source,
// as correct() computes it: the source's size, or fourierSize's with the
// Fourier filter in its resize mode; then frame_width x frame_height with
// cut_frame; with resize resize_width x resize_height, a 0 side following the
// aspect ratio of what is resized (both 0 give 0 x 0, as does a Fourier
// resize to a side below 1).
// A side below 1 is refused by correct() with "Zero Destination Image Size".
void correctedSize(const CorrectPrefs* correction, int32_t sourceWidth, int32_t sourceHeight,
                   int32_t* width, int32_t* height);

// Copies source into destination centred: destination pixel (i, j) takes
// source pixel ((Ws - Wd) / 2 + i, (Hs - Hd) / 2 + j) (integer division
// dropping the remainder) when that lies inside the source, else all-zero
// bytes. Pixel sizes: equal sizes copy the whole pixel; three to four samples
// of one sample size (24 -> 32, 48 -> 64, 96 -> 128 bits) copy the colours
// and write a full-scale alpha (255, 65535, 1.0); four to three samples drop
// the alpha. Both blocks hold whole images (no selection).
// Returns 0, or -1 after "Parameter Error" for any other pair of pixel sizes
// or a missing pixel block (nothing is written then).
int32_t copyCentred(ImageRecord* destination, const ImageRecord* source);

// Channels a and b (0 red, 1 green, 2 blue) have the same four radial
// coefficients (compared only when radial is on), the same vertical shift
// (when vertical is on) and the same horizontal shift (when horizontal is on).
// Radius limits are not compared.
bool channelsEqual(const CorrectPrefs* correction, int32_t a, int32_t b);

// Channel c is changed by the geometric stage: always when resize, shear or
// cut_frame is on; else when radial is on with coefficients other than
// {1, 0, 0, 0}, vertical is on with a non-zero shift or horizontal is on with
// a non-zero shift. A shift switched on with a zero value writes
// "vertical_params[%d] does nothing.\n" / "horizontal_params[%d] does
// nothing.\n" with c to the diagnostic stream.
bool channelActive(const CorrectPrefs* correction, int32_t c);

}  // namespace kv
