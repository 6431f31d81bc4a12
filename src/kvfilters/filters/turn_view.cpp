/*
 * Turns the view of a picture by building one rotation matrix from three angles and resampling the
 * source through it. The angles come from the options in degrees, or yaw and pitch are worked out
 * from a source point; the format decides the scale d and the coordinate function. The destination
 * is prepared before the format is handled, so later failures have to release it.
 */
#include "kvfilters/filters/turn_view.h"

#include <cmath>
#include <numbers>

#include "kvfilters/engine/resample.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/destination.h"
#include "kvfilters/geometry/projections.h"

namespace kv {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr int32_t kFormatNormal = 0;
constexpr int32_t kFormatFisheye = 6;

}  // namespace

const PerspectiveFormat kPerspectiveFormats[kPerspectiveFormatCount] = {
    {kFormatNormal, "Normal", "normal"},
    {kFormatFisheye, "Fisheye", "fisheye"},
};

const PerspectiveFormat* findPerspectiveFormat(std::string_view name) {
    for (const PerspectiveFormat& f : kPerspectiveFormats)
        if (name == f.name) return &f;
    return nullptr;
}

void perspective(TransformRequest* request, const PerspectivePrefs* options) {
    if (!request) return;
    request->success = 0;
    if (!options || !request->source || !request->destination) return;

    if (options->width <= 0 || options->height <= 0) {
        errorBox("Zero Destination Image Size");
        return;
    }
    const int32_t format = options->format;
    // A field of view that is not positive (or not a number) would give an
    // infinite or mirrored scale and a meaningless picture reported as done.
    if ((format == kFormatNormal || format == kFormatFisheye) && !(options->hfov > 0.0)) {
        errorBox("Parameter Error");
        return;
    }
    if (!prepareDestination(request, options->width, options->height)) {
        errorBox("Not enough Memory.");
        return;
    }

    const double W = request->source->width;
    const double H = request->source->height;
    // Degrees to radians. With turnByPoint, turnX and turnY hold pixels instead, so the yaw and
    // pitch set here are meaningless until the format's branch replaces them.
    const double F = options->hfov * 2.0 * kPi / 360.0;
    double yaw = options->turnX * 2.0 * kPi / 360.0;
    double pitch = options->turnY * 2.0 * kPi / 360.0;
    const double roll = options->rotate * 2.0 * kPi / 360.0;

    double d = 0.0;
    CoordFunc function = nullptr;
    if (format == kFormatNormal) {
        if (F >= kPi) {
            errorBox("HFOV must be smaller than 180 degrees");
            // Needed here, unlike in the refusals above, because the destination has already been
            // prepared.
            releaseDestination(request);
            return;
        }
        d = W / (2.0 * std::tan(F / 2.0));
        // With W = 1000 and hfov = 90, d is 500, and a point at the right edge (turnX = 1000)
        // gives yaw = -atan(500 / 500), or -45 degrees. The signs are opposite to those of the
        // fisheye branch.
        if (options->turnByPoint) {
            pitch = std::atan((options->turnY - H / 2.0) / d);
            yaw = -std::atan((options->turnX - W / 2.0) / d);
        }
        function = perspectivePlane;
    } else if (format == kFormatFisheye) {
        d = W / F;
        if (options->turnByPoint) {
            // The divisor is hfov in degrees again. A source 1800 pixels wide at 180 degrees has
            // 10 pixels per degree, so turnX = 1000 lies 100 pixels right of the centre and gives
            // a yaw of 10 degrees.
            const double pixelsPerDegree = W / (F * 360.0 / (2.0 * kPi));
            yaw = (options->turnX - W / 2.0) / pixelsPerDegree * kPi / 180.0;
            pitch = (H / 2.0 - options->turnY) / pixelsPerDegree * kPi / 180.0;
        }
        function = rotateSphere;
    }

    double matrix[3][3];
    rotationMatrix(pitch, yaw, roll, matrix, 1);
    // The offsets tilt the plane about the source's centre: the destination's
    // centre lands on it whatever the turn.
    double axis[3] = {0.0, 0.0, d};
    matrixTimesVector(matrix, axis);
    // Projects the turned axis back onto the plane at distance d. Without a turn the axis stays
    // (0, 0, d) and both offsets are 0.
    double xOffset = d * axis[0] / axis[2];
    double yOffset = d * axis[1] / axis[2];
    PlaneBlock block{matrix, &d, &xOffset, &yOffset};

    // The function is still null for a format other than the two handled above, and nothing is
    // resampled then. The block holds pointers to the locals above, which must keep their values
    // until the resampling returns.
    if (function) {
        const TransformStep step{function, &block};
        transformImagePlain(request, &step, kChannelsAll);
    }
    if (!request->success) releaseDestination(request);
}

}  // namespace kv
