// Rays through a lens and the poses of yaw, pitch and roll, held against the
// independent camera model; the rotation fits of two views.
#include "kvfilters/features/sphere_rotation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/camera_model.h"

namespace kv::features {
namespace {

using test::Camera;
using test::kDeg;

Vec3 vectorOf(test::Direction d) {
    return {std::sin(d.lon) * std::cos(d.lat), std::sin(d.lat), std::cos(d.lon) * std::cos(d.lat)};
}

TEST(SphereRotation, RaysAndPosesAgreeWithTheCameraModel) {
    // clang-format off
    const Camera cameras[] = {
        {  0,   0,   0, 60, 0,     0,     0,     640, 480},
        { 35, -20,  10, 75, 0,     -0.02, 0,     500, 400},
        {-150, 70, -25, 50, 0.01,  -0.03, 0.005, 300, 400},
        { 179, -85,  90, 90, 0,     0.01,  0,     400, 300},
    };
    // clang-format on
    for (const Camera& cam : cameras) {
        SCOPED_TRACE(testing::Message() << "yaw " << cam.yaw << " pitch " << cam.pitch);
        const LensRays rays(Lens{cam.width, cam.height, 0, cam.hfov, cam.a, cam.b, cam.c});
        const Mat3 pose = poseOf(cam.yaw, cam.pitch, cam.roll);
        for (double fy : {0.05, 0.5, 0.93})
            for (double fx : {0.02, 0.4, 0.97}) {
                const double px = fx * (cam.width - 1), py = fy * (cam.height - 1);
                test::Direction truth;
                ASSERT_TRUE(test::unproject(cam, px, py, &truth));
                Vec3 ray;
                ASSERT_TRUE(rays.ray(px, py, &ray));
                EXPECT_LT(angleBetween(times(pose, ray), vectorOf(truth)), 1e-6);
            }
        double yaw, pitch, roll;
        anglesOf(pose, &yaw, &pitch, &roll);
        EXPECT_LT(rotationAngle(multiply(transpose(pose), poseOf(yaw, pitch, roll))), 1e-9);
    }
}

TEST(SphereRotation, FitFindsTheTurnAmongOutliers) {
    test::Random random(7);
    const Mat3 truth = poseOf(20, -5, 3);
    std::vector<Vec3> first, second;
    for (int k = 0; k < 200; ++k) {
        const Vec3 a = normalised({random.uniform(-0.5, 0.5), random.uniform(-0.4, 0.4), 1.0});
        first.push_back(a);
        // A quarter are wrong matches: directions of their own.
        second.push_back(k % 4 == 3 ? normalised({random.uniform(-1, 1), random.uniform(-1, 1),
                                                  random.uniform(0.2, 1)})
                                    : times(truth, a));
    }
    const RotationFit fit = fitRotation(first, second, 0.2 * kDeg, 1);
    EXPECT_EQ(fit.inliers.size(), 150u);
    EXPECT_LT(rotationAngle(multiply(transpose(truth), fit.rotation)), 1e-9);
    // The least-squares rotation of the inliers alone is the truth too.
    EXPECT_LT(rotationAngle(multiply(transpose(truth), bestRotation(first, second, fit.inliers))),
              1e-9);
    // A rotation disturbed a little comes back as the nearest rotation.
    Mat3 disturbed = truth;
    disturbed[1] += 1e-3;
    EXPECT_LT(rotationAngle(multiply(transpose(truth), nearestRotation(disturbed))), 1e-3);
    // The same seed gives the same fit; too few pairs give none.
    EXPECT_EQ(fitRotation(first, second, 0.2 * kDeg, 1).inliers, fit.inliers);
    EXPECT_TRUE(fitRotation(std::span(first).first(1), std::span(second).first(1), 0.01, 1)
                    .inliers.empty());
}

TEST(SphereRotation, LensesOutsideTheirRangeAreRefused) {
    EXPECT_TRUE(checkLens({640, 480, 0, 60}));
    EXPECT_TRUE(checkLens({600, 600, 2, 190}));
    for (const Lens& lens : {Lens{640, 480, 0, 180}, Lens{0, 480, 0, 60}, Lens{640, 480, 9, 60},
                             Lens{640, 480, 0, std::nan("")}}) {
        const Expected<void> checked = checkLens(lens);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().code, ErrorCode::invalid);
        EXPECT_NE(checked.error().message.find("cannot be used"), std::string::npos);
    }
}

}  // namespace
}  // namespace kv::features
