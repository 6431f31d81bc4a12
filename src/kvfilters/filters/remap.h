// The remap tool: converts a whole image from one projection to another with a
// single coordinate function, without yaw, pitch or lens corrections.
//
// Projections (RemapPrefs::from and to): 0 normal (rectilinear), 1 cylindrical
// ("QTVR-Panoramic"), 4 equirectangular ("PSphere"), 6 horizontal-axis
// fisheye, 5 vertical-axis fisheye (its centre is the zenith or nadir, the
// horizon a circle), 7 convex mirror. The source spans hfov degrees across its
// width; its sphere radius d is the focal length W / (2 tan(F/2)) for a normal
// source and W / F for every other (F = hfov in radians).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kvfilters/core/remap_prefs.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/transform_request.h"
#include "kvfilters/core/transform_stack.h"
#include "kvfilters/geometry/projections.h"

namespace kv {

// One projection the remap tool offers: its number, the dialog label, the
// command-line name and an optional second name.
struct RemapProjection {
    int32_t number;
    const char* label;  // exactly as the options dialog shows it
    const char* name;   // command line
    const char* alias;  // command line, or null
};

inline constexpr int32_t kRemapProjectionCount = 6;

// Normal 0, QTVR-Panoramic 1, PSphere 4, Fisheye Hor. 6, Fisheye Vert. 5,
// Convex Mirror 7, in the order the dialog lists them.
extern const RemapProjection kRemapProjections[kRemapProjectionCount];

// The entry of a command-line name or alias (exact), or null.
const RemapProjection* findRemapProjection(std::string_view name);
// The entry of a projection number, or null when the tool does not offer it.
const RemapProjection* findRemapProjection(int32_t number);

// What a remap run does for one source size, decided before anything is
// allocated.
struct RemapPlan {
    char message[kMessageLength + 1];  // the refusal as errorBox shows it; empty when none
    CoordFunc step;                    // destination -> source; null when no conversion
    CoordFunc inverse;   // source -> destination: the partner of step, or step itself without one
    RadiusTriple block;  // d in pixels, then p1 (mirror radius R or an offset), then p2
    int64_t width;       // destination size; -1 when it cannot be represented
    int64_t height;
};

// Plans the conversion of a width x height source by options: the checks in
// their order (hfov <= 0 first, then the checks of the source projection, then
// those of the pair), the step with its block and the destination size. A pair
// outside the six projections gets no step, no message and a 0 x 0 size.
// Reports nothing.
void planRemap(const RemapPrefs* options, int32_t width, int32_t height, RemapPlan* plan);

// Whether the tool converts between two of its projections at all: true when
// planRemap chooses a step for the pair at an ordinary field of view (90
// degrees, a square source), false for the pairs it refuses whatever the
// fields of view. For a refused pair, *refusal (when not null) gets the
// message planRemap gives ("Same Mapping!", "Sorry, not yet available", "Use
// tool perspective.", "Use Fisheye Horizontal and Perspective"), or stays
// empty for numbers outside the six.
bool remapConverts(int32_t from, int32_t to, std::string* refusal = nullptr);

// The inverse that the anti-aliased engine receives for a remap step: its
// partner among the projection functions (same parameter block), or null when
// it has none.
CoordFunc remapPartner(CoordFunc step);

// Converts request->source by options into request->destination, which gets
// the planned size and a new pixel block (destination.h) unless the caller
// supplies it (flag 0x40). Resamples with transformImage, channel mode 0, image
// number 1, handing the engine the step and its partner (or the step itself).
// Outcome in request->success. A planned size of no pixels (a normal source
// of nearly 180 degrees has a focal length near 0) is refused with "The result
// would be empty (%lld x %lld pixels)". Messages: "Parameter Error", "Same Mapping!",
// "Wrong FOV: Must be smaller than 180 degrees", "Wrong VFOV: Must be smaller
// than 180 degrees", "Fisheye lens processing limited to fov <= 179", "Use
// Fisheye Horizontal and Perspective", "Use tool perspective.", "Sorry, not
// yet available", "Not enough Memory." and the engine's. A failed run releases
// the destination's pixel block unless the caller supplied it.
void remap(TransformRequest* request, const RemapPrefs* options);

}  // namespace kv
