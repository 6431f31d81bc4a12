// Projects made from the camera model of camera_model.h, written from the
// geometry alone: rectilinear cameras with a radial lens, directions drawn at
// random, and control points between consecutive cameras that see the same
// direction. The fitter's tests and benchmarks fit them and hold the result
// against the cameras.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "kvfilters/core/image_record.h"
#include "kvfilters/core/project_data.h"
#include "kvfilters/script/script_parser.h"
#include "support/camera_model.h"

namespace kv::test {

// The image record of a camera: rectilinear, its lens as radial_params.
inline ImageRecord cameraImage(const Camera& cam) {
    ImageRecord image;
    setImageDefaults(&image);
    image.width = cam.width;
    image.height = cam.height;
    image.format = 0;
    image.hfov = cam.hfov;
    image.yaw = cam.yaw;
    image.pitch = cam.pitch;
    image.roll = cam.roll;
    CorrectPrefs& c = image.correction;
    c.radial = 1;
    c.radial_params[0][3] = cam.a;
    c.radial_params[0][2] = cam.b;
    c.radial_params[0][1] = cam.c;
    c.radial_params[0][0] = 1.0 - (cam.a + cam.b + cam.c);
    copyChannelZero(&c);
    return image;
}

// A project over its own arrays; moving it keeps data pointing at them.
struct RigProject {
    std::vector<Camera> truth;
    std::vector<ImageRecord> images;
    std::vector<OptimizeFlags> flags;
    std::vector<ControlPoint> points;
    ProjectData data{};

    RigProject() = default;
    RigProject(const RigProject& other)
        : truth(other.truth),
          images(other.images),
          flags(other.flags),
          points(other.points),
          data(other.data) {
        refresh();
    }
    RigProject& operator=(const RigProject&) = delete;

    void refresh() {
        data.images = images.data();
        data.optimize = flags.data();
        data.points = points.data();
        data.imageCount = int32_t(images.size());
        data.pointCount = int32_t(points.size());
        data.variableCount = 0;
        for (const OptimizeFlags& f : flags) {
            const int32_t* entry = &f.hfov;
            for (std::size_t k = 0; k < sizeof(OptimizeFlags) / sizeof(int32_t); ++k)
                data.variableCount += entry[k] == kVariableFitted;
        }
    }

    // Poses of every image but the first fitted; the lens variables named in
    // lens ("v", "a", "b", "c") fitted in image 0 and linked by the others,
    // or fitted in every image with perImageLens.
    void fitPoses(const char* lens = "vabc", bool perImageLens = false) {
        flags.assign(images.size(), OptimizeFlags{});
        for (std::size_t i = 0; i < images.size(); ++i) {
            OptimizeFlags& f = flags[i];
            if (i > 0) f.yaw = f.pitch = f.roll = kVariableFitted;
            const int32_t lensEntry = i == 0 || perImageLens ? kVariableFitted : kVariableLinkBase;
            for (const char* v = lens; *v; ++v) {
                int32_t* entry = *v == 'v' ? &f.hfov : *v == 'a' ? &f.a : *v == 'b' ? &f.b : &f.c;
                *entry = lensEntry;
            }
        }
        refresh();
    }

    // Start values: image i > 0 turned by up to `degrees`, every hfov set to
    // hfov (when above 0), the lens without distortion.
    void perturb(double degrees, double hfov = 0.0, bool clearLens = true) {
        for (std::size_t i = 0; i < images.size(); ++i) {
            ImageRecord& image = images[i];
            if (i > 0) {
                image.yaw += degrees * std::sin(3.0 * double(i));
                image.pitch -= degrees * std::cos(2.0 * double(i));
                image.roll += 0.5 * degrees * std::sin(5.0 * double(i) + 1.0);
            }
            if (hfov > 0.0) image.hfov = hfov;
            if (clearLens) {
                for (int k = 1; k < 4; ++k) image.correction.radial_params[0][k] = 0.0;
                image.correction.radial_params[0][0] = 1.0;
            }
        }
    }
};

// project() for directions inside the lens's own field: a radial polynomial
// turns back far outside the image and would show there directions from
// behind the image's edges; those are refused by seeing whether the pixel
// leads back to the direction.
inline bool sees(const Camera& cam, Direction d, double* x, double* y, double margin = 4.0) {
    Direction back;
    if (!project(cam, d, x, y, margin) || !unproject(cam, *x, *y, &back)) return false;
    return std::fabs(std::remainder(back.lon - d.lon, 2.0 * kPi)) < 1e-9 &&
           std::fabs(back.lat - d.lat) < 1e-9;
}

// A rig of cameras: `wanted` control points from directions drawn within
// latitude +-latitudeRange degrees, each seen by two or more cameras (a point
// for each consecutive pair of the cameras that see it), positions moved by
// up to +-noise pixels. The panorama is equirectangular, 360 degrees,
// panoWidth pixels wide. Poses are not fitted until fitPoses().
inline RigProject makeRig(std::vector<Camera> cameras, int32_t wanted, double latitudeRange,
                          double noise = 0.0, uint64_t seed = 1, int32_t panoWidth = 3600) {
    RigProject rig;
    rig.truth = std::move(cameras);
    for (const Camera& cam : rig.truth) rig.images.push_back(cameraImage(cam));
    setImageDefaults(&rig.data.pano);
    rig.data.pano.width = panoWidth;
    rig.data.pano.height = panoWidth / 2;
    rig.data.pano.format = 4;
    rig.data.pano.hfov = 360.0;
    Random random(seed);
    for (int32_t tries = 0; int32_t(rig.points.size()) < wanted && tries < 100 * wanted; ++tries) {
        const Direction d{random.uniform(-kPi, kPi),
                          random.uniform(-latitudeRange, latitudeRange) * kDeg};
        int32_t last = -1;
        double lastX = 0, lastY = 0;
        for (std::size_t i = 0; i < rig.truth.size() && int32_t(rig.points.size()) < wanted; ++i) {
            double x, y;
            if (!sees(rig.truth[i], d, &x, &y)) continue;
            if (last >= 0) {
                ControlPoint p{};
                p.image[0] = last;
                p.image[1] = int32_t(i);
                p.x[0] = lastX + random.uniform(-noise, noise);
                p.y[0] = lastY + random.uniform(-noise, noise);
                p.x[1] = x + random.uniform(-noise, noise);
                p.y[1] = y + random.uniform(-noise, noise);
                rig.points.push_back(p);
            }
            last = int32_t(i);
            lastX = x;
            lastY = y;
        }
    }
    rig.flags.assign(rig.images.size(), OptimizeFlags{});
    rig.refresh();
    return rig;
}

// Cameras in rows around the horizon: `perRow` cameras per row at each of
// the pitches, yaws spread evenly (odd rows offset by half a step), pitch
// and roll off by a little each, one lens for all.
inline std::vector<Camera> cameraRings(const std::vector<double>& pitches, int32_t perRow,
                                       double hfov, double a, double b, double c,
                                       int32_t width = 1200, int32_t height = 900) {
    std::vector<Camera> cameras;
    for (std::size_t row = 0; row < pitches.size(); ++row)
        for (int32_t k = 0; k < perRow; ++k) {
            const double i = double(cameras.size());
            double yaw = 360.0 / perRow * (k + (row % 2 ? 0.5 : 0.0));
            if (yaw > 180.0) yaw -= 360.0;
            cameras.push_back({yaw, pitches[row] + 1.5 * std::sin(1.7 * i), 2.0 * std::cos(1.3 * i),
                               hfov, a, b, c, width, height});
        }
    return cameras;
}

}  // namespace kv::test
