// What a pano run recovered, held against a view set's truth: the fitted
// script read back, rotations between views, fields of view, the radial
// function, and the stitched panorama against the photo sphere.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kvfilters/core/project_data.h"
#include "kvfilters/features/sphere_rotation.h"
#include "kvfilters/platform/text_file.h"
#include "kvfilters/script/script_parser.h"
#include "support/view_sets.h"

namespace kv::test {

using features::Mat3;
using features::Vec3;

inline Vec3 vectorOf(Direction d) {
    return {std::sin(d.lon) * std::cos(d.lat), std::sin(d.lat), std::cos(d.lon) * std::cos(d.lat)};
}

// A script read back: its images by name.
struct FittedScript {
    std::map<std::string, ImageRecord> images;
    ImageRecord pano{};
    bool read = false;
};

inline FittedScript readFitted(const std::string& path) {
    FittedScript fitted;
    std::unique_ptr<char, void (*)(void*)> text(readTextFile(path.c_str()), std::free);
    if (!text) return fitted;
    ProjectData project{};
    if (readScript(text.get(), &project) == 0) {
        fitted.read = true;
        for (int32_t k = 0; k < project.imageCount; ++k)
            fitted.images[project.images[k].name] = project.images[k];
        fitted.pano = project.pano;
    }
    releaseProject(&project);
    return fitted;
}

inline Mat3 truePose(const View& view) {
    double y, p, r;
    view.angles(&y, &p, &r);
    return features::poseOf(y, p, r);
}

inline Mat3 fittedPose(const ImageRecord& image) {
    return features::poseOf(image.yaw, image.pitch, image.roll);
}

// The turn from the fitted world to the true one (least squares over the
// views' axes and rows).
inline Mat3 worldTurn(const std::vector<Mat3>& truth, const std::vector<Mat3>& fitted) {
    Mat3 sum{};
    for (std::size_t k = 0; k < truth.size(); ++k) {
        const Mat3 r = features::multiply(truth[k], features::transpose(fitted[k]));
        for (int i = 0; i < 9; ++i) sum[i] += r[i];
    }
    return features::nearestRotation(sum);
}

// The largest error of the rotations between views k and k', degrees.
inline double relativeRotationError(const std::vector<Mat3>& truth,
                                    const std::vector<Mat3>& fitted) {
    double worst = 0.0;
    for (std::size_t i = 0; i < truth.size(); ++i)
        for (std::size_t j = i + 1; j < truth.size(); ++j) {
            const Mat3 t = features::multiply(features::transpose(truth[i]), truth[j]);
            const Mat3 f = features::multiply(features::transpose(fitted[i]), fitted[j]);
            worst = std::max(
                worst,
                features::rotationAngle(features::multiply(features::transpose(t), f)) / kDeg);
        }
    return worst;
}

// Where the fitted lens puts what the true view sees: the largest distance in
// pixels, along the view's width from its centre to its corner radius,
// between the true pixel of a direction and the fitted lens's pixel of it.
inline double radialError(const View& view, const ImageRecord& fitted) {
    View level = view;
    std::visit(
        [](auto& c) {
            c.yaw = 0;
            c.pitch = 0;
            c.roll = 0;
        },
        level.camera);
    features::Lens lens{fitted.width, fitted.height, fitted.format, fitted.hfov, 0, 0, 0};
    if (fitted.correction.radial) {
        lens.a = fitted.correction.radial_params[0][3];
        lens.b = fitted.correction.radial_params[0][2];
        lens.c = fitted.correction.radial_params[0][1];
    }
    const features::LensRays rays(lens);
    const double cx = view.width() / 2.0 - 0.5, cy = view.height() / 2.0 - 0.5;
    const double corner = std::hypot(cx, cy);
    double worst = 0.0;
    for (double r = 0.0; r <= corner; r += corner / 40.0) {
        Direction d;
        if (!level.look(cx + r, cy, &d)) continue;
        const double truth = features::angleBetween(vectorOf(d), {0, 0, 1});
        // The fitted radius of that angle, by bisection along the row.
        double lo = 0.0, hi = 2.0 * corner;
        for (int i = 0; i < 60; ++i) {
            const double mid = 0.5 * (lo + hi);
            Vec3 ray;
            const bool mapped = rays.ray(cx + mid, cy, &ray);
            (mapped && features::angleBetween(ray, {0, 0, 1}) < truth ? lo : hi) = mid;
        }
        worst = std::max(worst, std::abs(0.5 * (lo + hi) - r));
    }
    return worst;
}

}  // namespace kv::test
