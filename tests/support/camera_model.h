// A camera model written from the geometry alone, not through the library's
// stacks: rectilinear cameras with yaw, pitch, roll and a radial lens, the
// directions they see, and an equirectangular panorama of 360 x 180 degrees.
// Tests make control points, views and panorama positions with it and hold
// the library's results against them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kv::test {

inline constexpr double kPi = 3.14159265358979323846;
inline constexpr double kDeg = kPi / 180.0;

// A rectilinear camera: yaw turns it to the right, pitch up, roll about its
// axis; a, b, c are the radial coefficients of r^4, r^3, r^2 of
// r_observed = (a p^3 + b p^2 + c p + 1 - (a + b + c)) r_ideal, p the ideal
// radius over half the shorter side.
struct Camera {
    double yaw, pitch, roll, hfov, a, b, c;
    int width, height;

    double focal() const { return width / (2.0 * std::tan(hfov * kDeg / 2.0)); }
    double radius() const { return std::min(width, height) / 2.0; }
    // The lens's factor at the ideal radius q (over half the shorter side).
    double lensFactor(double q) const {
        return 1.0 - (a + b + c) + c * q + b * q * q + a * q * q * q;
    }
};

// A direction: longitude to the right and latitude downwards, radians.
struct Direction {
    double lon, lat;
};

// The pixel (from the left and top edges) where the camera sees a direction;
// false when it lies behind the camera or outside the image (less a margin).
inline bool project(const Camera& cam, Direction d, double* px, double* py, double margin = 2.0) {
    const double l = d.lon - cam.yaw * kDeg;
    // The direction in the frame turned by the yaw: x right, y down, z ahead.
    const double v[3] = {std::sin(l) * std::cos(d.lat), std::sin(d.lat),
                         std::cos(l) * std::cos(d.lat)};
    // Pitching the camera up by p turns the world down in its view.
    const double p = cam.pitch * kDeg;
    const double u[3] = {v[0], std::cos(p) * v[1] + std::sin(p) * v[2],
                         -std::sin(p) * v[1] + std::cos(p) * v[2]};
    const double r = cam.roll * kDeg;
    const double w[3] = {std::cos(r) * u[0] + std::sin(r) * u[1],
                         -std::sin(r) * u[0] + std::cos(r) * u[1], u[2]};
    if (w[2] <= 0.0) return false;
    const double f = cam.focal();
    const double xu = f * w[0] / w[2], yu = f * w[1] / w[2];
    const double factor = cam.lensFactor(std::hypot(xu, yu) / cam.radius());
    *px = factor * xu + cam.width / 2.0 - 0.5;
    *py = factor * yu + cam.height / 2.0 - 0.5;
    return *px >= margin && *px <= cam.width - 1 - margin && *py >= margin &&
           *py <= cam.height - 1 - margin;
}

// The direction of w (a vector in a camera's frame: x right, y down, z along
// its axis) once the camera's roll, pitch and yaw (degrees) are undone.
inline Direction directionOfCamera(const double w[3], double yaw, double pitch, double roll) {
    const double r = roll * kDeg, p = pitch * kDeg;
    const double u[3] = {std::cos(r) * w[0] - std::sin(r) * w[1],
                         std::sin(r) * w[0] + std::cos(r) * w[1], w[2]};
    const double v[3] = {u[0], std::cos(p) * u[1] - std::sin(p) * u[2],
                         std::sin(p) * u[1] + std::cos(p) * u[2]};
    return {std::atan2(v[0], v[2]) + yaw * kDeg, std::atan2(v[1], std::hypot(v[0], v[2]))};
}

// The direction the camera sees at pixel (px, py): project() undone, the lens
// by Newton's method on the radius. False when the lens folds there.
inline bool unproject(const Camera& cam, double px, double py, Direction* d) {
    const double xo = px - (cam.width / 2.0 - 0.5), yo = py - (cam.height / 2.0 - 0.5);
    const double ro = std::hypot(xo, yo) / cam.radius();
    double q = ro;
    for (int i = 0; i < 30 && ro > 0.0; ++i) {
        const double g = q * cam.lensFactor(q) - ro;
        const double slope = 1.0 - (cam.a + cam.b + cam.c) + 2 * cam.c * q + 3 * cam.b * q * q +
                             4 * cam.a * q * q * q;
        if (slope <= 0.0) return false;
        q -= g / slope;
    }
    const double scale = ro > 0.0 ? q / ro : 1.0;
    const double w[3] = {xo * scale, yo * scale, cam.focal()};
    *d = directionOfCamera(w, cam.yaw, cam.pitch, cam.roll);
    return true;
}

// A fisheye camera: yaw, pitch and roll as Camera's, hfov across the width,
// radius from the axis r = f theta (equidistant) or r = 2 f sin(theta / 2)
// (equisolid), with f such that the width spans hfov; it sees nothing beyond
// maxAngle degrees from its axis (the circle of a circular fisheye).
struct FisheyeCamera {
    double yaw, pitch, roll, hfov;
    int width, height;
    bool equisolid = false;
    double maxAngle = 180.0;

    double focal() const {
        const double half = hfov * kDeg / 2.0;
        return equisolid ? width / (4.0 * std::sin(half / 2.0)) : width / (2.0 * half);
    }
};

// The direction the fisheye sees at pixel (px, py); false beyond its circle.
inline bool unproject(const FisheyeCamera& cam, double px, double py, Direction* d) {
    const double xo = px - (cam.width / 2.0 - 0.5), yo = py - (cam.height / 2.0 - 0.5);
    const double r = std::hypot(xo, yo), f = cam.focal();
    const double theta =
        cam.equisolid ? (r / (2.0 * f) <= 1.0 ? 2.0 * std::asin(r / (2.0 * f)) : 99.0) : r / f;
    if (theta > cam.maxAngle * kDeg) return false;
    const double s = r > 0.0 ? std::sin(theta) / r : 0.0;
    const double w[3] = {xo * s, yo * s, std::cos(theta)};
    *d = directionOfCamera(w, cam.yaw, cam.pitch, cam.roll);
    return true;
}

// An equirectangular panorama of width x height pixels spanning hfov degrees
// across: longitude 0 at its centre, to the right; latitude downwards.
struct Equirect {
    int width, height;
    double hfov = 360.0;

    double radius() const { return width / (hfov * kDeg); }
    void pixelOf(Direction d, double* x, double* y) const {
        const double lon = std::remainder(d.lon, 2.0 * kPi);
        *x = lon * radius() + width / 2.0 - 0.5;
        *y = d.lat * radius() + height / 2.0 - 0.5;
    }
    Direction directionOf(double x, double y) const {
        return {(x - (width / 2.0 - 0.5)) / radius(), (y - (height / 2.0 - 0.5)) / radius()};
    }
};

// A small generator of our own, so that the points are the same everywhere.
class Random {
  public:
    explicit Random(uint64_t seed) : state_(seed) {}
    double uniform(double lo, double hi) {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return lo + (hi - lo) * double(state_ >> 11) / double(1ull << 53);
    }

  private:
    uint64_t state_;
};

// A control point line "c n.. N.. x.. y.. X.. Y.. t..".
inline std::string pointLine(int i, double x0, double y0, int j, double x1, double y1,
                             int type = 0) {
    char text[256];
    std::snprintf(text, sizeof text, "c n%d N%d x%.6f y%.6f X%.6f Y%.6f t%d\n", i, j, x0, y0, x1,
                  y1, type);
    return text;
}

}  // namespace kv::test
