// Stack builders: turn an image of a panorama (projection, field of view,
// yaw, pitch, roll, lens correction) and the panorama (projection, width,
// field of view, projection parameters) into a coordinate stack for one colour
// channel, with the TransformParams its steps point into.
//
// Forward stack (SetMakeParams): panorama coordinates -> image coordinates,
// centred pixels both sides; used to render an image into a panorama.
//   panorama steps -> [translationStep] -> yawEquirect -> equirectToEquidistant
//   -> rotateSphere -> image step -> scaleStep -> [radial step] -> [tiltStep]
//   -> [verticalShiftStep] -> [horizontalShiftStep] -> [shearStep]
// Inverse stack (SetInvMakeParams): image coordinates -> panorama coordinates,
// the same steps inverted in the opposite order (the horizontal radial mode
// has no inverse and is left out).
//
// Scales. The panorama's sphere radius d (pixels) follows its projection's
// radius rule in projection_table.h; the image's focal length f (pixels)
// follows its projection's focal rule with the image width w; the scale step
// multiplies by s = f / d forward and 1/s inverse. The panorama steps, the
// image steps and both rules come from projection_table.h: every image
// projection the builders accept is mapped by its own steps (none for the
// equidistant fisheyes; one or two for the others), so a stereographic,
// mirror, Mercator or sinusoidal image renders in its own projection.
//
// Framed images: when the image's selection is not all zero and its
// correction.cut_frame is on, the selection is the image proper: w and h are
// the selection's width and height, and the shifts grow by
// ((left + right - width) / 2, (top + bottom - height) / 2), which moves the
// selection's centre onto the image's centre.
//
// Ownership and lifetime: the caller owns the stack (kStackEntries entries;
// at most 14 steps are written, then the terminator) and the TransformParams,
// zero-initialised before the first build; the steps point into params, and
// params points at image and pano, so all four must outlive every use of the
// stack. The panorama record must hold its final projection parameters: the
// Albers and plane set-ups run here and write their cache into it.
//
// The builders never refuse. An unsupported panorama projection gives d = 1
// and no panorama step after the messages "SetMakeParams: Unsupported
// panorama projection" (inverse: "SetInvMakeParams: ...") and "Projection type
// %d not supported, using equirectangular"; an unsupported image projection
// gives s = 1 and no image step after "SetMakeParams: Unsupported input image
// projection" (inverse: "SetInvMakeParams: ..."). Messages go through
// errorBox. Nothing here allocates.
#pragma once

#include <cstdint>

#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/core/transform_stack.h"

namespace kv {

// Fills the forward stack (panorama -> image) and its params for colour
// channel 0, 1 or 2 (red, green, blue; other values are taken as 0).
void SetMakeParams(TransformStep* stack, TransformParams* params, ImageRecord* image,
                   ImageRecord* pano, int32_t channel);

// Fills the inverse stack (image -> panorama) and its params; same
// conventions. Evaluated at a centred image point, it gives the centred
// panorama point.
void SetInvMakeParams(TransformStep* stack, TransformParams* params, ImageRecord* image,
                      ImageRecord* pano, int32_t channel);

// SetInvMakeParams for an image that may be framed, on a copy of the record
// whose size is the selection's and whose shifts for the channel are the
// totals with the centring term; the result matches SetMakeParams on the same
// image. params->image points at the caller's record afterwards, never at the
// copy.
void frameInvMakeParams(TransformStep* stack, TransformParams* params, ImageRecord* image,
                        ImageRecord* pano, int32_t channel);

// True when the correction needs one pass per colour channel: radial is on and
// a coefficient radial_params[0][0..3] differs from that of channel 1 or 2, or
// vertical (horizontal) is on and its shift of channel 0 differs from that of
// channel 1 or 2. The radius limits are not compared.
bool channelsDiffer(const CorrectPrefs* correction);

// Number of steps of a stack before its terminator.
int32_t stackLength(const TransformStep* stack);

}  // namespace kv
