/*
 * Turns a pair of projection numbers, a field of view and a source size into a plan (coordinate
 * function, inverse, radius block and destination size), then carries that plan out on an image.
 * planRemap does the deciding without allocating or reporting, and remapConverts runs it on a
 * fixed sample to learn whether a pair is possible. remap plans first, shows a refusal if there is
 * one, then prepares the destination and hands both directions of the mapping to the resampler.
 */
#include "kvfilters/filters/remap.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <utility>

#include "kvfilters/engine/resample.h"
#include "kvfilters/core/destination.h"

namespace kv {

// clang-format off
const RemapProjection kRemapProjections[kRemapProjectionCount] = {
    {0, "Normal",         "normal",      nullptr},
    {1, "QTVR-Panoramic", "cylindrical", "qtvr"},
    {4, "PSphere",        "equirect",    "psphere"},
    {6, "Fisheye Hor.",   "fisheye-h",   nullptr},
    {5, "Fisheye Vert.",  "fisheye-v",   nullptr},
    {7, "Convex Mirror",  "mirror",      nullptr},
};
// clang-format on

const RemapProjection* findRemapProjection(std::string_view name) {
    // Labels are not searched. The alias is tested for null before it is compared, since a
    // string_view cannot be built from a null pointer.
    for (const RemapProjection& p : kRemapProjections)
        if (name == p.name || (p.alias && name == p.alias)) return &p;
    return nullptr;
}

// The table is in dialog order, with 6 ahead of 5 and no entries for 2 or 3, so a number cannot
// serve as an index and has to be searched for.
const RemapProjection* findRemapProjection(int32_t number) {
    for (const RemapProjection& p : kRemapProjections)
        if (p.number == number) return &p;
    return nullptr;
}

namespace {

constexpr double kPi = std::numbers::pi;

// Steps of the remap table and their exact inverses with the same radius
// block. The vertical fisheye and mirror steps have none: the functions that
// go the other way work at other scales or mirror the picture.
// clang-format off
constexpr std::pair<CoordFunc, CoordFunc> kPartners[] = {
    {cylindricalToRectilinear, rectilinearToCylindrical},
    {equirectToRectilinear,    rectilinearToEquirect},
    {equidistantToRectilinear, rectilinearToEquidistant},
    {equirectToCylindrical,    cylindricalToEquirect},
    {equidistantToCylindrical, cylindricalToEquidistant},
    {equidistantToEquirect,    equirectToEquidistant},
};
// clang-format on

constexpr const char* kParameterError = "Parameter Error";
constexpr const char* kSameMapping = "Same Mapping!";
constexpr const char* kWrongFov = "Wrong FOV: Must be smaller than 180 degrees";
constexpr const char* kWrongVfov = "Wrong VFOV: Must be smaller than 180 degrees";
// This one is a printf format, so it is printed with its limit directly; Planner::refuse would
// show the %lg literally.
constexpr const char* kFisheyeLimit = "Fisheye lens processing limited to fov <= %lg";
constexpr double kFisheyeMaxFov = 179.0;
constexpr const char* kUseFisheyeHorizontal = "Use Fisheye Horizontal and Perspective";
constexpr const char* kUsePerspective = "Use tool perspective.";
constexpr const char* kNotYet = "Sorry, not yet available";

// (int) of a size computed from options, or -1 when it is not a number, does
// not fit an int32 or is negative.
int64_t truncatedSize(double v) {
    // The test must precede the cast, because converting a NaN or a double too large for the
    // integer type is undefined. Values between -1 and 0 pass and truncate to 0: -0.4 gives 0,
    // while -1.0 gives -1.
    if (!std::isfinite(v) || v >= 2147483648.0 || v <= -1.0) return -1;
    return static_cast<int64_t>(v);
}

// Writes the outcome into a plan it does not own. Both methods return void, so a case in planRemap
// can set the outcome and leave in one return statement.
struct Planner {
    RemapPlan* plan;

    // Leaves step null and the size 0 x 0, as planRemap has reset the plan before any refusal.
    void refuse(const char* text) const {
        std::snprintf(plan->message, sizeof plan->message, "%s", text);
    }
    // Sizes are truncated as (int) does.
    void choose(CoordFunc step, double width, double height) const {
        // The block is not touched here, so a case that needs p1 or p2 must store them before it
        // calls this.
        plan->step = step;
        plan->inverse = remapPartner(step);
        if (!plan->inverse) plan->inverse = step;
        plan->width = truncatedSize(width);
        plan->height = truncatedSize(height);
    }
};

}  // namespace

CoordFunc remapPartner(CoordFunc step) {
    // Each function stands in one pair only, so the table can be read in both directions and the
    // first match is the answer.
    for (const auto& [a, b] : kPartners) {
        if (step == a) return b;
        if (step == b) return a;
    }
    return nullptr;
}

void planRemap(const RemapPrefs* options, int32_t width, int32_t height, RemapPlan* plan) {
    *plan = RemapPlan{};
    const Planner p{plan};
    // Written as a negated comparison so that a NaN field of view is refused too. It also keeps F
    // above 0 for the divisions by F and sin(F / 4) below.
    if (!(options->hfov > 0.0)) return p.refuse(kParameterError);

    const double F = options->hfov * 2.0 * kPi / 360.0;
    const double V = options->vfov;
    const double W = width;
    const double H = height;
    const int32_t from = options->from;
    const int32_t to = options->to;

    // Must come before d is computed: tan(F / 2) grows without bound towards 180 degrees and turns
    // negative beyond, which would give a useless focal length.
    if (from == 0 && F >= kPi) return p.refuse(kWrongFov);
    if ((from == 5 || from == 6) && options->hfov > kFisheyeMaxFov &&
        options->vfov > kFisheyeMaxFov) {
        std::snprintf(plan->message, sizeof plan->message, kFisheyeLimit, kFisheyeMaxFov);
        return;
    }

    // A normal source's radius is its focal length; every other source spans F
    // radians across its width.
    const double d = from == 0 ? W / (2.0 * std::tan(F / 2.0)) : W / F;
    RadiusTriple& block = plan->block;
    block.distance = d;
    // For W = 1000 and hfov = 90, F / 4 is 22.5 degrees and the radius is 1000 / (2 * 0.3827),
    // about 1307 pixels.
    const double mirrorRadius = W / (2.0 * std::sin(F / 4.0));
    // Width of a full turn when a vertical fisheye or mirror source is unrolled,
    // and the height for the vertical field of view V.
    const double unrolledWidth = d * kPi * kPi;
    // Grows without bound as V nears 180 degrees, so the cases that use it check V first.
    const double unrolledHeight = d * kPi * std::tan(V * kPi / 360.0);

    // Every pair of offered projections returns from inside its inner switch. A break therefore
    // means that the target is unknown, and control falls to the reset at the end, which also
    // clears the radius already stored in the block.
    switch (from) {
        case 0:
            switch (to) {
                case 0:
                    return p.refuse(kSameMapping);
                case 1:
                    // The added 0.5 makes the later truncation round to the nearest pixel. With W
                    // = 1000 and hfov = 90, d is 500 and the width is 500 * 1.5708 + 0.5 = 785.9,
                    // stored as 785.
                    return p.choose(cylindricalToRectilinear, d * F + 0.5, H);
                case 4:
                    return p.choose(equirectToRectilinear, d * F + 0.5,
                                    2.0 * d * std::atan(H / (2.0 * d)) + 0.5);
                case 5:
                    return p.refuse(kUseFisheyeHorizontal);
                case 6:
                    return p.choose(equidistantToRectilinear, d * F + 0.5,
                                    2.0 * d * std::atan(H / (2.0 * d)) + 0.5);
                case 7:
                    return p.refuse(kNotYet);
            }
            break;
        case 1:
            switch (to) {
                case 0:
                    if (F >= kPi) return p.refuse(kWrongFov);
                    return p.choose(rectilinearToCylindrical, 2.0 * d * std::tan(F / 2.0) + 0.5, H);
                case 1:
                    return p.refuse(kSameMapping);
                case 4:
                    // No 0.5 is added here, so the height is cut down rather than rounded.
                    return p.choose(equirectToCylindrical, W, 2.0 * d * std::atan(H / (2.0 * d)));
                case 5:
                case 7:
                    return p.refuse(kNotYet);
                case 6:
                    // The result is square: its height comes from the source's width, and the
                    // source's height plays no part.
                    return p.choose(equidistantToCylindrical, W, W);
            }
            break;
        case 4:
            switch (to) {
                case 0:
                    // H / d is the source's vertical extent in radians. Both angles must stay
                    // below a half turn, because half of each goes through tan.
                    if (F >= kPi || H / d >= kPi) return p.refuse(kWrongFov);
                    return p.choose(rectilinearToEquirect, 2.0 * d * std::tan(F / 2.0),
                                    2.0 * d * std::tan(H / (2.0 * d)));
                case 1:
                    // Only the vertical angle is limited, as the width is kept and a source wider
                    // than 180 degrees is fine. With W = 1000, H = 500 and hfov = 180, d is 318.3,
                    // H / d is 1.571 and the height becomes 636.
                    if (H / d >= kPi) return p.refuse(kWrongVfov);
                    return p.choose(cylindricalToEquirect, W, 2.0 * d * std::tan(H / (2.0 * d)));
                case 4:
                    return p.refuse(kSameMapping);
                case 5:
                    // Integer division: a height of 501 gives an offset of 250, not 250.5.
                    block.p1 = static_cast<double>(height / 2);
                    return p.choose(fisheyeVerticalToEquirect, 2.0 * H, 2.0 * H);
                case 6:
                    return p.choose(equidistantToEquirect, W, W);
                case 7:
                    return p.refuse(kNotYet);
            }
            break;
        case 5:
            switch (to) {
                case 0:
                    return p.refuse(kNotYet);
                case 1:
                    if (V >= 180.0) return p.refuse(kWrongVfov);
                    return p.choose(cylindricalToFisheyeVertical, unrolledWidth, unrolledHeight);
                case 4: {
                    // The height is truncated before it is halved, so that the offset in p1
                    // matches the integer size of the destination. A 1000 x 800 source gives m =
                    // 500, h = 785 and p1 = 392.
                    const int32_t m = std::max(width, height) / 2;
                    const int64_t h = truncatedSize(m * kPi * 0.5);
                    block.p1 = static_cast<double>(h / 2);
                    return p.choose(equirectToFisheyeVertical, unrolledWidth,
                                    static_cast<double>(h));
                }
                case 5:
                    return p.refuse(kSameMapping);
                case 6:
                    return p.refuse(kUsePerspective);
                case 7:
                    block.p1 = mirrorRadius;
                    return p.choose(mirrorToEquidistant, W, H);
            }
            break;
        case 6:
            switch (to) {
                case 0:
                    if (F >= kPi || H / d >= kPi) return p.refuse(kWrongFov);
                    return p.choose(rectilinearToEquidistant, 2.0 * d * std::tan(F / 2.0) + 0.5,
                                    2.0 * d * std::tan(H / (2.0 * d)) + 0.5);
                case 1:
                    if (H / d >= kPi) return p.refuse(kWrongVfov);
                    return p.choose(cylindricalToEquidistant, W,
                                    2.0 * d * std::tan(H / (2.0 * d)) + 0.5);
                case 4:
                    return p.choose(equirectToEquidistant, W, H);
                case 5:
                    return p.refuse(kUsePerspective);
                case 6:
                    return p.refuse(kSameMapping);
                case 7:
                    return p.refuse(kNotYet);
            }
            break;
        case 7:
            switch (to) {
                case 0:
                case 6:
                    return p.refuse(kNotYet);
                case 1:
                    if (V >= 180.0) return p.refuse(kWrongVfov);
                    block.p1 = mirrorRadius;
                    return p.choose(cylindricalToMirror, unrolledWidth, unrolledHeight);
                case 4: {
                    // As d is W / F, this comes to W * pi / 4 whatever the field of view: 785 for
                    // W = 1000. Unlike the fisheye case, the half height in p2 keeps its fraction,
                    // here 392.5.
                    const int64_t h = truncatedSize(d * kPi * F / 4.0);
                    block.p1 = mirrorRadius;
                    block.p2 = static_cast<double>(h) * 0.5;
                    return p.choose(equirectToMirror, unrolledWidth, static_cast<double>(h));
                }
                case 5:
                    block.p1 = mirrorRadius;
                    return p.choose(fisheyeVerticalToMirror, W, H);
                case 7:
                    return p.refuse(kSameMapping);
            }
            break;
    }
    // A projection the tool does not offer: nothing to convert.
    *plan = RemapPlan{};
}

bool remapConverts(int32_t from, int32_t to, std::string* refusal) {
    RemapPrefs options;
    setRemapDefaults(&options);
    options.from = from;
    options.to = to;
    // These values pass every field of view check: F is a quarter turn, H / d equals F for the
    // square sample, and vfov is below 180. A refusal that remains is thus due to the pair itself.
    options.hfov = 90.0;
    options.vfov = 60.0;
    RemapPlan plan;
    planRemap(&options, 1000, 1000, &plan);
    if (refusal) *refusal = plan.message;
    return plan.step != nullptr;
}

void remap(TransformRequest* request, const RemapPrefs* options) {
    if (!request) return;
    // Cleared first, so that each early return below counts as a failure.
    request->success = 0;
    if (!options || !request->source || !request->destination) return;

    RemapPlan plan;
    planRemap(options, request->source->width, request->source->height, &plan);
    if (plan.message[0]) {
        errorBox("%s", plan.message);
        return;
    }
    // Planned sizes do not matter when the caller supplies the destination, so an empty plan is
    // refused only without that flag. A plan without a step is also 0 x 0 but is no error to
    // report, hence the test of step.
    if (plan.step && !(request->mode & kModeCallerDestination) &&
        (plan.width == 0 || plan.height == 0)) {
        errorBox("The result would be empty (%lld x %lld pixels)",
                 static_cast<long long>(plan.width), static_cast<long long>(plan.height));
        return;
    }
    if (!prepareDestination(request, plan.width, plan.height)) {
        errorBox("Not enough Memory.");
        return;
    }
    if (plan.step) {
        // Both directions share one block inside the local plan, so plan has to stay alive and
        // unchanged until transformImage returns.
        const TransformStep step{plan.step, &plan.block};
        const TransformStep inverse{plan.inverse, &plan.block};
        transformImage(request, &step, &inverse, kChannelsAll, 1);
    }
    if (!request->success) releaseDestination(request);
}

}  // namespace kv
