/*
 * Decides the shape of the panorama from directions sampled along the outlines of the fitted
 * images. levelProject and coverageOf rewrite the images' angles, first to level the horizon and
 * then to centre the longitudes; chosenProjection picks a projection from the resulting Coverage;
 * panoramaFor sends the outlines through a trial panorama and scales what it measures to the
 * wanted radius or size. The order matters, because latitudes mean something only in a levelled
 * world and panoramaFor measures half extents from the panorama's centre.
 */
#include "commands/pano_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <vector>

#include "kvfilters/features/sphere_rotation.h"
#include "kvfilters/features/view_graph.h"
#include "kvfilters/geometry/projection_table.h"
#include "kvfilters/geometry/stack_builders.h"
#include "commands/pano_points.h"

namespace kv::cli {
namespace {

using features::Mat3;
using features::Vec3;

constexpr double kPi = std::numbers::pi;
constexpr double kDeg = kPi / 180.0;

Mat3 poseOfImage(const ImageRecord& image) {
    return features::poseOf(image.yaw, image.pitch, image.roll);
}

void setPose(ImageRecord* image, const Mat3& pose) {
    features::anglesOf(pose, &image->yaw, &image->pitch, &image->roll);
}

// Directions along the outline of every image (perSide points per side) and
// its centre, in the world.
std::vector<Vec3> outlines(const ProjectData& project, int perSide) {
    std::vector<Vec3> directions;
    for (int32_t k = 0; k < project.imageCount; ++k) {
        const ImageRecord& image = project.images[k];
        const features::LensRays rays(lensOf(image));
        const Mat3 pose = poseOfImage(image);
        // Pixel coordinates run from 0 to width - 1 and height - 1, so the outline passes through
        // the centres of the outermost pixels.
        const double w = image.width - 1.0, h = image.height - 1.0;
        auto add = [&](double x, double y) {
            Vec3 ray;
            // A point for which the lens has no ray is left out, so an image may add fewer
            // directions than were asked for.
            if (rays.ray(x, y, &ray)) directions.push_back(features::times(pose, ray));
        };
        add(w / 2, h / 2);
        // Both ends are included, so 16 steps give 17 points a side and each corner comes twice,
        // which changes no extreme.
        for (int i = 0; i <= perSide; ++i) {
            const double t = double(i) / perSide;
            add(t * w, 0.0);
            add(t * w, h);
            add(0.0, t * h);
            add(w, t * h);
        }
    }
    return directions;
}

// Longitude 0 looks along +z and grows towards +x: the direction (1, 0, 0) lies at 90 degrees.
double longitudeOf(Vec3 d) {
    return std::atan2(d.x, d.z);
}

// The widest gap between the longitudes (radians) and the middle of what lies
// outside it.
void spanOf(std::vector<double> longitudes, double* span, double* middle) {
    // Sorting makes neighbours of adjacent longitudes, and the last gap closes the circle by
    // adding a full turn to the first. Longitudes of -10, 0 and 10 degrees have gaps of 10, 10 and
    // 340, so the span is 20 and the middle (10 + 350) / 2 + 180 = 360, the same direction as 0.
    // The middle may thus lie a turn or more away, which does no harm in the sine and cosine of
    // yawTurn.
    std::sort(longitudes.begin(), longitudes.end());
    double widest = 0.0;
    *middle = 0.0;
    for (std::size_t k = 0; k < longitudes.size(); ++k) {
        const double from = longitudes[k];
        const double to = k + 1 < longitudes.size() ? longitudes[k + 1] : longitudes[0] + 2 * kPi;
        if (to - from > widest) {
            widest = to - from;
            *middle = (from + to) / 2 + kPi;
        }
    }
    *span = 2 * kPi - widest;
}

// The turn of the world about its vertical that brings longitude lon to 0.
Mat3 yawTurn(double lon) {
    const double c = std::cos(lon), s = std::sin(lon);
    return {c, 0, -s, 0, 1, 0, s, 0, c};
}

// Tests the pole against the cone around the image's axis that reaches to the nearer of the left
// and top edge middles. The cone lies within the picture, so a pole in a far corner can still read
// as outside.
bool poleInside(const ImageRecord& image, Vec3 pole) {
    const features::LensRays rays(lensOf(image));
    const double w = image.width - 1.0, h = image.height - 1.0;
    Vec3 centre, side, top;
    if (!rays.ray(w / 2, h / 2, &centre) || !rays.ray(0.0, h / 2, &side) ||
        !rays.ray(w / 2, 0.0, &top))
        return false;
    const double inscribed =
        std::min(features::angleBetween(centre, side), features::angleBetween(centre, top));
    const Vec3 axis = features::times(poseOfImage(image), centre);
    return features::angleBetween(axis, pole) < inscribed;
}

// A panorama record of projection, width and hfov (degrees) with the stack
// that maps an equirectangular image of 360 x 180 pixels (one per degree,
// centred on the world) into it.
struct PanoramaMap {
    ImageRecord sphere;
    ImageRecord pano;
    TransformParams params;
    TransformStep stack[kStackEntries];

    PanoramaMap(int32_t projection, int32_t width, double hfov) {
        // Must come first, as it clears the whole object, the records and the stack included; the
        // defaults are then laid over the zeros.
        std::memset(static_cast<void*>(this), 0, sizeof *this);
        setImageDefaults(&sphere);
        sphere.width = 360;
        sphere.height = 180;
        sphere.format = 4;
        sphere.hfov = 360.0;
        setImageDefaults(&pano);
        pano.width = width;
        // A nominal height for the trial; panoramaFor works out the real one.
        pano.height = width / 2;
        pano.format = projection;
        pano.hfov = hfov;
        SetInvMakeParams(stack, &params, &sphere, &pano, 0);
    }
    // SetInvMakeParams was given the addresses of this object's own members, so the object must
    // stay where it was built.
    PanoramaMap(const PanoramaMap&) = delete;
    PanoramaMap& operator=(const PanoramaMap&) = delete;

    double radius() const { return params.distance; }
    // One pixel of the sphere image is one degree, so longitude and latitude in degrees serve
    // directly as stack coordinates. Latitude is positive downwards here, like d.y. The clamp
    // keeps a component of 1.0000001, a rounding error, from turning asin into NaN.
    bool map(Vec3 d, double* x, double* y) {
        const double lon = longitudeOf(d) / kDeg,
                     lat = std::asin(std::clamp(d.y, -1.0, 1.0)) / kDeg;
        return execStack(lon, lat, x, y, stack) != 0 && std::isfinite(*x) && std::isfinite(*y);
    }
};

// The field of view that gives a panorama of width pixels the radius.
double hfovForRadius(int32_t projection, int32_t width, double radius) {
    const FovRange range = panoramaFovRange(projection, 0, nullptr);
    // Ends that do not belong to the range are moved just inside it, as the trial panoramas must
    // have a valid field of view.
    double lo = range.above + 1e-9, hi = range.upToIncluded ? range.upTo : range.upTo - 1e-9;
    // Halves the interval 80 times, which exhausts the precision of a double. The search relies on
    // the radius falling as the view widens: 3600 pixels over 180 degrees are 1146 per radian,
    // over 360 degrees 573. A radius that no field of view gives ends at the nearer end of the
    // range.
    for (int i = 0; i < 80; ++i) {
        const double mid = 0.5 * (lo + hi);
        const PanoramaMap trial(projection, width, mid);
        // The radius shrinks as the same width spans more.
        (trial.radius() > radius ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

}  // namespace

void levelProject(ProjectData* project) {
    std::vector<Mat3> poses;
    for (int32_t k = 0; k < project->imageCount; ++k)
        poses.push_back(poseOfImage(project->images[k]));
    // One turn, worked out from all the poses together, is applied to each of them from the left,
    // that is, in the world.
    const Mat3 turn =
        features::levelTurn(poses, std::vector<bool>(poses.size(), true), /*anchor=*/0);
    for (int32_t k = 0; k < project->imageCount; ++k)
        setPose(&project->images[k], features::multiply(turn, poses[std::size_t(k)]));
}

Coverage coverageOf(ProjectData* project) {
    Coverage coverage;
    std::vector<Vec3> directions = outlines(*project, 16);
    std::vector<double> longitudes;
    for (Vec3 d : directions) longitudes.push_back(longitudeOf(d));
    double span = 0.0, middle = 0.0;
    spanOf(longitudes, &span, &middle);
    const Mat3 turn = yawTurn(middle);
    for (int32_t k = 0; k < project->imageCount; ++k)
        setPose(&project->images[k], features::multiply(turn, poseOfImage(project->images[k])));
    // Neighbouring samples always leave some gap, so a full ring reads slightly under 360.
    coverage.lonSpan = span / kDeg;
    coverage.latTop = -90.0;
    coverage.latBottom = 90.0;
    // The directions date from before the turn, but a turn about the vertical leaves latitudes
    // alone. y points down, hence the minus sign.
    for (Vec3 d : directions) {
        const double up = -std::asin(std::clamp(d.y, -1.0, 1.0)) / kDeg;
        coverage.latTop = std::max(coverage.latTop, up);
        coverage.latBottom = std::min(coverage.latBottom, up);
    }
    for (int32_t k = 0; k < project->imageCount; ++k) {
        const ImageRecord& image = project->images[k];
        // Looked for separately, because a pole can lie between an image's centre and its outline,
        // where no sampled direction shows it.
        coverage.pole =
            coverage.pole || poleInside(image, {0, -1, 0}) || poleInside(image, {0, 1, 0});
        const features::LensRays rays(lensOf(image));
        // The inverse of the angle of a pixel: 0.0005 radians give 2000 pixels per radian. The
        // largest wins, so that no image loses detail at this radius.
        coverage.finest = std::max(coverage.finest, 1.0 / rays.pixelAngle());
    }
    return coverage;
}

int32_t chosenProjection(const Coverage& coverage) {
    const double vertical = coverage.latTop - coverage.latBottom;
    // Comes before the size test, as a small view may still sit near a pole: 80 degrees across and
    // latitudes 30 to 70 would pass for rectilinear, but 70 is above 65.
    if (coverage.lonSpan >= 150.0 || vertical >= 150.0 || coverage.pole || coverage.latTop > 65.0 ||
        coverage.latBottom < -65.0)
        return 4;
    if (coverage.lonSpan <= 100.0 && vertical <= 100.0) return 0;
    return 1;
}

Expected<PanoramaSize> panoramaFor(ProjectData* project, int32_t projection, double radius,
                                   int32_t width, int32_t height) {
    const ProjectionInfo* info = projectionInfo(projection);
    const FovRange range = panoramaFovRange(projection, 0, nullptr);
    // A full circle where the projection allows one; otherwise at most 170 degrees and a degree
    // short of its limit. The exact value hardly matters, since the extents are divided by the
    // trial's radius below.
    const double trialFov = range.contains(360.0) ? 360.0 : std::min(range.upTo - 1.0, 170.0);
    PanoramaMap trial(projection, 3600, trialFov);
    double xHalf = 0.0, yHalf = 0.0;
    for (Vec3 d : outlines(*project, 48)) {
        double x, y;
        if (!trial.map(d, &x, &y)) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "a %s panorama cannot hold these images (they reach beyond what it "
                          "shows)",
                          info ? info->shortName : "?");
            return invalidInput(text);
        }
        // Extents count from the centre to both sides, so latitudes from -10 to 50 reserve as much
        // room below the horizon as above it.
        xHalf = std::max(xHalf, std::abs(x));
        yHalf = std::max(yHalf, std::abs(y));
    }
    const double perRadius = 1.0 / trial.radius();  // trial pixels -> radians of the sphere
    xHalf *= perRadius;
    yHalf *= perRadius;
    // The samples may stop a little short of the seam, so 179.1 degrees to a side counts as the
    // whole circle.
    const bool allRound = range.contains(360.0) && xHalf >= kPi * 0.995 && projection != 0;
    if (allRound) xHalf = kPi;
    PanoramaSize size;
    if (width > 0 && height > 0) {
        // The tighter side decides: for 4000 x 1000 pixels and half extents of 1 and 0.4, the
        // width allows 2000 and the height 1250, so the radius is 1250. The small floor avoids a
        // division by zero.
        radius = std::min(width / (2.0 * xHalf), height / (2.0 * std::max(yHalf, 1e-6)));
        size.width = width;
        size.height = height;
    } else {
        // All round, the width is the circumference, so that the ends meet: radius 1000 gives
        // 6283, made even below. Otherwise each half is rounded up and a pixel added: 0.75 gives 2
        // * 750 + 2 = 1502.
        size.width = allRound ? int32_t(std::lround(2 * kPi * radius))
                              : 2 * int32_t(std::ceil(xHalf * radius)) + 2;
        size.height = 2 * int32_t(std::ceil(yHalf * radius)) + 2;
        size.width += size.width % 2;
    }
    // Rounding has changed the width, so the field of view is searched again to keep the radius; a
    // full circle of our own size is set to exactly 360 instead.
    size.hfov = allRound && width <= 0 ? 360.0 : hfovForRadius(projection, size.width, radius);
    if (!range.contains(size.hfov)) size.hfov = range.upToIncluded ? range.upTo : range.upTo - 1e-6;
    return size;
}

}  // namespace kv::cli
