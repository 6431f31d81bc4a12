// The perspective tool: turns the view of a normal (rectilinear) picture or of
// a horizontal-axis fisheye by angles or towards a point of the source, with a
// rotation about the view axis. The destination has a size of its own and the
// source's scale.
#pragma once

#include <cstdint>
#include <string_view>

#include "kvfilters/core/turn_view_prefs.h"
#include "kvfilters/core/transform_request.h"

namespace kv {

// One source format the tool offers (PerspectivePrefs::format).
struct PerspectiveFormat {
    int32_t number;
    const char* label;  // exactly as the options dialog shows it
    const char* name;   // command line
};

inline constexpr int32_t kPerspectiveFormatCount = 2;

// Normal 0 and Fisheye 6, in the order the dialog lists them.
extern const PerspectiveFormat kPerspectiveFormats[kPerspectiveFormatCount];

// The entry of a command-line name (exact), or null.
const PerspectiveFormat* findPerspectiveFormat(std::string_view name);

// Turns request->source by options into request->destination, which becomes
// options->width x options->height with a new pixel block (destination.h)
// unless the caller supplies it (flag 0x40).
//
// Format 0 (normal): the source's focal length d = W / (2 tan(F/2)), F = hfov
// in radians; the picture plane is tilted about its centre (perspectivePlane),
// so the destination's centre shows the source's centre for every turn. With
// turnByPoint, pitch = atan((turnY - H/2) / d) and yaw = -atan((turnX - W/2) /
// d), the point given in pixels from the source's top left corner.
// Format 6 (fisheye): d = W / F; the sphere is turned (rotateSphere) so that
// the destination's centre shows the direction (yaw, pitch); with turnByPoint
// that is the given point, at W / hfov pixels per degree from the centre.
// Any other format does nothing: success 0 without a message.
//
// Resamples with transformImagePlain, channel mode 0; an anti-aliased
// interpolator fails there with "Invalid Interpolator selected". Outcome in
// request->success. Messages, in the order of the checks: "Zero Destination
// Image Size" (width or height not above 0, before anything is allocated),
// "Parameter Error" (hfov not above 0 in format 0 or 6, before anything is
// allocated), "Not enough Memory.", "HFOV must be smaller than 180 degrees"
// (format 0), then the engine's. A failed run releases the destination's pixel
// block unless the caller supplied it.
void perspective(TransformRequest* request, const PerspectivePrefs* options);

}  // namespace kv
