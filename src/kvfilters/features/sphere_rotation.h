// Directions on the sphere and the rotations between views: the ray an image
// pixel sees through the image's lens (the library's own stacks), the
// rotation that carries one view's rays onto another's, fitted robustly, and
// the yaw, pitch and roll of a pose as the stack builders read them.
//
// Frames. A direction is a unit vector (x right, y down, z ahead). A camera's
// own frame has its axis along z; a pose is the rotation C that turns the
// camera's rays into the world's: world = C * camera. In the world frame
// longitude lon (to the right) and latitude lat (downwards) give
// (sin lon cos lat, sin lat, cos lon cos lat), the frame of an equirectangular
// panorama whose centre looks at (0, 0, 1).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "kvfilters/core/image_record.h"
#include "kvfilters/core/transform_stack.h"
#include "kvfilters/expected.h"

namespace kv::features {

struct Vec3 {
    double x = 0.0, y = 0.0, z = 0.0;
};

inline Vec3 operator+(Vec3 a, Vec3 b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline Vec3 operator-(Vec3 a, Vec3 b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline Vec3 operator*(double s, Vec3 a) {
    return {s * a.x, s * a.y, s * a.z};
}
inline double dot(Vec3 a, Vec3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline Vec3 cross(Vec3 a, Vec3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double norm(Vec3 a);
Vec3 normalised(Vec3 a);  // (0, 0, 1) for the zero vector
// The angle between two unit vectors, radians, accurate near 0 and pi.
double angleBetween(Vec3 a, Vec3 b);

// A 3 x 3 matrix, row-major.
using Mat3 = std::array<double, 9>;

Mat3 identity();
Mat3 multiply(const Mat3& a, const Mat3& b);
Mat3 transpose(const Mat3& m);
Vec3 times(const Mat3& m, Vec3 v);
// The angle of the rotation m (radians, 0 to pi).
double rotationAngle(const Mat3& m);
// The rotation nearest to m (polar part of its decomposition): the least-
// squares rotation of a sum of outer products.
Mat3 nearestRotation(const Mat3& m);

// Eigenvalues and eigenvectors of the symmetric n x n matrix a (row-major,
// overwritten): cyclic Jacobi rotations in a fixed order, so the same input
// gives the same bits. Column k of vectors belongs to values[k].
void symmetricEigen(int n, double* a, double* vectors, double* values);

// One image's lens as the stack builders take it.
struct Lens {
    int32_t width = 0;   // pixels
    int32_t height = 0;  // pixels
    int32_t format = 0;  // image projection number (geometry/projection_table.h)
    double hfov = 0.0;   // degrees across the width
    double a = 0.0;      // radial coefficients of r^4, r^3 and r^2 (script "a", "b", "c")
    double b = 0.0;
    double c = 0.0;
};

// invalid "the lens of a W x H image ... cannot be used: ..." when the size is
// not positive, the projection is not an image projection of the table, or
// the field of view lies outside the projection's range.
Expected<void> checkLens(const Lens& lens);

// Rays of one lens: the stack that SetInvMakeParams builds for the image in a
// 360 x 180 degree equirectangular panorama, yaw, pitch and roll 0. Built
// once, then pure: rays may be asked for from several threads at once.
class LensRays {
  public:
    explicit LensRays(const Lens& lens);
    LensRays(const LensRays&) = delete;
    LensRays& operator=(const LensRays&) = delete;

    // The direction seen at pixel (x, y) (from the left and top edges, pixel
    // centres at whole numbers), in the camera's frame; false where the lens
    // maps nothing there.
    bool ray(double x, double y, Vec3* direction) const;

    // Radians one pixel spans at the image's centre.
    double pixelAngle() const { return pixelAngle_; }

  private:
    ImageRecord image_;
    ImageRecord pano_;
    TransformParams params_;
    TransformStep stack_[kStackEntries];
    double pixelAngle_ = 0.0;
};

// The pose of yaw, pitch and roll (degrees, as ImageRecord holds them) and
// back: the stacks of an image with these angles see world = C * camera.
// Yaw is brought into (-180, 180], roll too; pitch is -90 to 90.
Mat3 poseOf(double yaw, double pitch, double roll);
void anglesOf(const Mat3& pose, double* yaw, double* pitch, double* roll);

// A robust rotation between two views from matched rays: first[k] in one
// view's frame, second[k] in the other's, second ~ R * first.
struct RotationFit {
    Mat3 rotation = identity();    // R
    std::vector<int32_t> inliers;  // indexes of the pairs within the threshold, ascending
    double rmsAngle = 0.0;         // radians, over the inliers
};

// RANSAC over minimal sets of two pairs of rays (pairs whose two angles
// disagree by more than the threshold are not tried), the best set refined by
// the least-squares rotation of its inliers until they stop changing.
// threshold in radians; seed makes the draws (the same seed gives the same
// fit). Fewer than 2 pairs, or no set with 3 inliers: inliers empty.
RotationFit fitRotation(std::span<const Vec3> first, std::span<const Vec3> second, double threshold,
                        uint64_t seed);

// The least-squares rotation R minimising sum |second[k] - R first[k]|^2 over
// the indexes given (all when empty).
Mat3 bestRotation(std::span<const Vec3> first, std::span<const Vec3> second,
                  std::span<const int32_t> indexes = {});

}  // namespace kv::features
