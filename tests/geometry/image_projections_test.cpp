// Every image projection the stack builders accept, against a model written
// here from the textbook formula of each projection: a direction seen by an
// image (x right, y down, z along its axis) lands at the pixel the formula
// gives, for an image whose field of view spans its width. The stacks must
// agree both ways: panorama -> image (forward) and image -> panorama
// (inverse), and directions an image cannot show must have no pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <string>

#include "kvfilters/geometry/projection_table.h"
#include "kvfilters/geometry/projections.h"
#include "kvfilters/geometry/stack_builders.h"
#include "support/service_capture.h"
#include "support/test_image.h"

namespace kv {
namespace {

using std::numbers::pi;
constexpr double kDeg = pi / 180.0;

struct Direction {
    double x, y, z;  // unit vector: x right, y down, z along the axis
};

struct Pixel {
    double x, y;  // centred pixels, y down
};

// A textbook projection: its focal length for an image w pixels wide spanning
// fov radians (the image's side edge shows fov / 2 off the axis), and the
// pixel of a direction at focal length f; false where it has none.
struct Model {
    const char* name;
    int32_t format;
    double fov;       // degrees, used for the image
    double maxAngle;  // degrees off the axis the image shows (sampled up to it)
    std::function<double(double w, double fov)> focal;
    std::function<bool(const Direction&, double f, Pixel*)> pixel;
};

double offAxis(const Direction& v) {
    return std::acos(std::clamp(v.z, -1.0, 1.0));
}

// Radius r along the direction's azimuth.
bool radial(const Direction& v, double r, Pixel* p) {
    const double s = std::hypot(v.x, v.y);
    if (s == 0.0) {
        *p = {0.0, 0.0};
        return true;
    }
    *p = {r * v.x / s, r * v.y / s};
    return true;
}

double longitude(const Direction& v) {
    return std::atan2(v.x, v.z);
}
double latitude(const Direction& v) {
    return std::asin(v.y);
}

// clang-format off
const Model kModels[] = {
    {"rectilinear", 0, 100, 60,
     [](double w, double a) { return w / 2 / std::tan(a / 2); },
     [](const Direction& v, double f, Pixel* p) {
         if (v.z <= 0) return false;
         *p = {f * v.x / v.z, f * v.y / v.z};
         return true;
     }},
    {"cylindrical", 1, 150, 70,
     [](double w, double a) { return w / a; },
     [](const Direction& v, double f, Pixel* p) {
         *p = {f * longitude(v), f * v.y / std::hypot(v.x, v.z)};
         return true;
     }},
    {"circular equidistant fisheye", 2, 180, 90,
     [](double w, double a) { return w / a; },
     [](const Direction& v, double f, Pixel* p) { return radial(v, f * offAxis(v), p); }},
    {"full-frame equidistant fisheye", 3, 150, 170,
     [](double w, double a) { return w / a; },
     [](const Direction& v, double f, Pixel* p) { return radial(v, f * offAxis(v), p); }},
    {"equirectangular", 4, 200, 80,
     [](double w, double a) { return w / a; },
     [](const Direction& v, double f, Pixel* p) {
         *p = {f * longitude(v), f * latitude(v)};
         return true;
     }},
    // A picture of a convex mirror: the reflection at the sphere point whose
    // normal lies half way between the axis and the direction, seen from far
    // along the axis; mirror-reversed against a direct view.
    {"convex mirror", 7, 360, 175,
     [](double w, double a) { return w / 4 / std::sin(a / 4); },
     [](const Direction& v, double f, Pixel* p) {
         const double n = std::sqrt(2.0 * (1.0 + v.z));  // |v + axis|
         *p = {-2.0 * f * v.x / n, 2.0 * f * v.y / n};
         return true;
     }},
    {"orthographic", 8, 160, 88,
     [](double w, double a) { return w / 2 / std::sin(a / 2); },
     [](const Direction& v, double f, Pixel* p) {
         if (v.z < 0) return false;
         *p = {f * v.x, f * v.y};
         return true;
     }},
    {"stereographic", 10, 150, 120,
     [](double w, double a) { return w / 4 / std::tan(a / 4); },
     [](const Direction& v, double f, Pixel* p) {
         *p = {2.0 * f * v.x / (1.0 + v.z), 2.0 * f * v.y / (1.0 + v.z)};
         return true;
     }},
    {"Mercator", 11, 120, 70,
     [](double w, double a) { return w / a; },
     [](const Direction& v, double f, Pixel* p) {
         *p = {f * longitude(v), f * std::atanh(v.y)};
         return true;
     }},
    {"sinusoidal", 14, 120, 70,
     [](double w, double a) { return w / a; },
     [](const Direction& v, double f, Pixel* p) {
         *p = {f * longitude(v) * std::cos(latitude(v)), f * latitude(v)};
         return true;
     }},
    {"equisolid", 21, 180, 120,
     [](double w, double a) { return w / 4 / std::sin(a / 4); },
     [](const Direction& v, double f, Pixel* p) {
         const double k = std::sqrt(2.0 / (1.0 + v.z));
         *p = {f * k * v.x, f * k * v.y};
         return true;
     }},
};
// clang-format on

// An image 1000 x 800 at yaw, pitch and roll 0 in the equirectangular
// panorama 3600 x 1800 of 360 degrees, whose point (d lon, d lat) is the
// direction (cos lat sin lon, sin lat, cos lat cos lon).
struct Stacks {
    ImageRecord image;
    ImageRecord pano;
    TransformParams fp{}, ip{};
    TransformStep forward[kStackEntries]{}, inverse[kStackEntries]{};
    double d = 3600.0 / (2.0 * pi);

    explicit Stacks(const Model& m) {
        image = test::emptyRecord(1000, 800, 0);
        image.format = m.format;
        image.hfov = m.fov;
        pano = test::emptyRecord(3600, 1800, 0);
        pano.format = 4;
        pano.hfov = 360.0;
        SetMakeParams(forward, &fp, &image, &pano, 0);
        SetInvMakeParams(inverse, &ip, &image, &pano, 0);
    }
    Stacks(const Stacks&) = delete;
    Stacks& operator=(const Stacks&) = delete;
};

Direction at(double offAxisDeg, double azimuthDeg) {
    const double t = offAxisDeg * kDeg, a = azimuthDeg * kDeg;
    return {std::sin(t) * std::cos(a), std::sin(t) * std::sin(a), std::cos(t)};
}

TEST(ImageProjections, StacksAgreeWithTheTextbookFormulas) {
    for (const Model& m : kModels) {
        SCOPED_TRACE(m.name);
        test::MessageRecorder log;
        Stacks s(m);
        EXPECT_TRUE(log.messages.empty());
        const double f = m.focal(1000.0, m.fov * kDeg);
        for (double t = 0.0; t <= m.maxAngle; t += m.maxAngle / 9.0) {
            for (double a = -180.0; a < 180.0; a += 22.5) {
                const Direction v = at(t, a);
                Pixel expected;
                ASSERT_TRUE(m.pixel(v, f, &expected));
                const double lon = std::atan2(v.x, v.z), lat = std::asin(v.y);
                double ix, iy;
                ASSERT_EQ(execStack(s.d * lon, s.d * lat, &ix, &iy, s.forward), 1)
                    << t << " deg off the axis at " << a;
                EXPECT_NEAR(ix, expected.x, 1e-6 * (1.0 + std::fabs(expected.x))) << t << ", " << a;
                EXPECT_NEAR(iy, expected.y, 1e-6 * (1.0 + std::fabs(expected.y))) << t << ", " << a;

                double px, py;
                ASSERT_EQ(execStack(expected.x, expected.y, &px, &py, s.inverse), 1);
                // Compare directions, not longitudes, which wrap.
                const double plon = px / s.d, plat = py / s.d;
                const Direction back{std::cos(plat) * std::sin(plon), std::sin(plat),
                                     std::cos(plat) * std::cos(plon)};
                EXPECT_NEAR(back.x, v.x, 1e-9) << t << ", " << a;
                EXPECT_NEAR(back.y, v.y, 1e-9) << t << ", " << a;
                EXPECT_NEAR(back.z, v.z, 1e-9) << t << ", " << a;
            }
        }
    }
}

// Directions an image cannot show must not land on it: the back hemisphere
// of an orthographic fisheye (whose sine would fold it onto the front disc)
// and of a rectilinear image, and the antipode of a stereographic one (sent
// to infinity, which rounding may leave finite but far away).
TEST(ImageProjections, DirectionsOutsideAnImageHaveNoPixel) {
    struct Case {
        int32_t format;
        double fov, from, to;  // degrees off the axis without a pixel
    };
    for (const Case& c : {Case{8, 180, 90.5, 180}, Case{0, 90, 90, 180}, Case{10, 150, 180, 180}}) {
        SCOPED_TRACE(c.format);
        Model m{"", c.format, c.fov, 0, nullptr, nullptr};
        Stacks s(m);
        for (double t = c.from; t <= c.to; t += 2.5) {
            for (double a = -180.0; a < 180.0; a += 30.0) {
                const Direction v = at(t, a);
                double ix = 0, iy = 0;
                const int32_t mapped = execStack(s.d * std::atan2(v.x, v.z), s.d * std::asin(v.y),
                                                 &ix, &iy, s.forward);
                EXPECT_TRUE(mapped == 0 || std::fabs(ix) > 1e6 || std::fabs(iy) > 1e6)
                    << t << ", " << a << " -> " << ix << ", " << iy;
            }
        }
    }
}

// The fields of view the table allows an image: across the whole range the
// focal length is finite and the image's side edge shows half the field of
// view off the axis (inverse stack), and that direction lands on the edge
// (forward stack). Numbers the builders refuse as images allow none.
TEST(ImageProjections, FieldsOfViewTheTableAllowsAnImage) {
    for (const ProjectionInfo& info : projectionTable()) {
        SCOPED_TRACE(info.number);
        const FovRange range = imageFovRange(info.number);
        const bool accepted =
            info.asImage == ImageUse::Yes || info.asImage == ImageUse::BuildersOnly;
        EXPECT_EQ(!range.empty(), accepted);
        if (!accepted) continue;
        EXPECT_EQ(range.above, 0.0);
        const double top = range.upToIncluded ? range.upTo : range.upTo - 0.01;
        for (double fov : {0.5, top / 3.0, 2.0 * top / 3.0, top}) {
            SCOPED_TRACE(fov);
            ASSERT_TRUE(range.contains(fov));
            Model m{"", info.number, fov, 0, nullptr, nullptr};
            Stacks s(m);
            ASSERT_TRUE(std::isfinite(s.fp.scaleX) && s.fp.scaleX > 0.0);
            double px, py;
            ASSERT_EQ(execStack(500.0, 0.0, &px, &py, s.inverse), 1);
            const double lon = std::remainder(px / s.d, 2.0 * pi) / kDeg;
            EXPECT_NEAR(std::fabs(lon), fov / 2.0, 1e-6);
            EXPECT_NEAR(py, 0.0, 1e-6);
            // A full turn's edge is the antipode, which has no single pixel.
            if (fov >= 359.0) continue;
            double ix, iy;
            ASSERT_EQ(execStack(s.d * fov / 2.0 * kDeg, 0.0, &ix, &iy, s.forward), 1);
            // The mirror's picture is reversed.
            EXPECT_NEAR(info.number == 7 ? -ix : ix, 500.0, 1e-6);
        }
    }
}

// The fields of view the table allows a panorama: the sphere radius is
// finite and positive, and the panorama's side edge shows half the field of
// view off its centre.
TEST(ImageProjections, FieldsOfViewTheTableAllowsAPanorama) {
    for (const ProjectionInfo& info : projectionTable()) {
        SCOPED_TRACE(info.number);
        const FovRange range = panoramaFovRange(info.number, 0, nullptr);
        EXPECT_EQ(!range.empty(), info.asPanorama != PanoramaUse::No);
        if (range.empty()) continue;
        const double low = range.above + 0.01;
        const double top = range.upToIncluded ? range.upTo : range.upTo - 0.01;
        for (double fov : {low, (low + top) / 2.0, top}) {
            SCOPED_TRACE(fov);
            ASSERT_TRUE(range.contains(fov));
            // An equirectangular image of the whole sphere: the forward stack
            // gives the direction of a panorama point as image pixels.
            Model m{"", 4, 360.0, 0, nullptr, nullptr};
            Stacks s(m);
            s.pano.format = info.number;
            s.pano.hfov = fov;
            s.pano.precomputedCount = 0;
            SetMakeParams(s.forward, &s.fp, &s.image, &s.pano, 0);
            ASSERT_TRUE(std::isfinite(s.fp.distance) && s.fp.distance > 0.0);
            // The mirror's steps have the remap tool's vertical axis, and an
            // Albers map's side edge is no meridian.
            if (info.asPanorama == PanoramaUse::BuildersOnly || info.number == 17) continue;
            double ix, iy;
            ASSERT_EQ(execStack(1800.0, 0.0, &ix, &iy, s.forward), 1);
            EXPECT_NEAR(std::fabs(ix) / (1000.0 / (2.0 * pi)) / kDeg, fov / 2.0, 1e-6);
        }
    }
}

// The plane projections' range follows their angle: inside it the set-ups
// find a positive sphere radius and the edge direction lands on the
// panorama's edge; outside it does not.
TEST(ImageProjections, PlanePanoramaRangesFollowTheirAngle) {
    for (const int32_t number : {23, 24}) {
        for (const double angle : {5.0, 45.0, 90.0, 120.0, 170.0}) {
            SCOPED_TRACE(std::to_string(number) + " at " + std::to_string(angle));
            const FovRange range = panoramaFovRange(number, 1, &angle);
            auto prepare = [&](double fov, double* d, ImageRecord* pano, TransformParams* p) {
                *pano = test::emptyRecord(3600, 1800, 0);
                pano->format = number;
                pano->formatParamCount = 1;
                pano->formatParam[0] = angle;
                *p = TransformParams{};
                p->pano = pano;
                const int32_t ok = number == 23 ? prepareTwoPlane(3600, fov * kDeg, p)
                                                : prepareThreePlane(3600, fov * kDeg, p);
                *d = p->distance;
                return ok;
            };
            auto edgeMaps = [&](double fov) {
                ImageRecord pano;
                TransformParams p;
                double d = 0.0;
                if (!prepare(fov, &d, &pano, &p)) return false;
                double x, y;
                return (number == 23 ? equirectToTwoPlane : equirectToThreePlane)(
                           d * fov / 2.0 * kDeg, 0.0, &x, &y, &p) == 1 &&
                       std::fabs(x - 1800.0) < 1e-6;
            };
            EXPECT_TRUE(edgeMaps(range.upTo - 0.01));
            EXPECT_TRUE(edgeMaps((range.above + range.upTo) / 2.0));
            EXPECT_TRUE(edgeMaps(range.above + 0.01));
            if (range.upTo < 358.0) {
                EXPECT_FALSE(edgeMaps(range.upTo + 2.01));
            }
            // Below it the side edges fall on the middle plane, which the
            // sphere radius does not allow for.
            if (range.above > 0.0) {
                EXPECT_FALSE(edgeMaps(range.above - 0.01));
            }
        }
    }
}

// The sign conventions of the orientation: yaw turns the view to the right
// (towards larger panorama columns), pitch turns it up (towards the top rows)
// and roll turns it clockwise as seen along the view, so that a point right of
// the view's centre looks below the horizon.
TEST(ImageProjections, OrientationSigns) {
    struct Case {
        double yaw, pitch, roll;
        Pixel image;      // centred image pixel
        double lon, lat;  // degrees; latitude negative above the horizon
    };
    // A rectilinear image 1000 wide of 90 degrees: f = 500.
    const double off = std::atan(0.5) / kDeg;  // the pixel 250 from the centre
                                               // clang-format off
    for (const Case& c : {Case{30, 0, 0, {0, 0}, 30, 0},
                          Case{-45, 0, 0, {0, 0}, -45, 0},
                          Case{0, 20, 0, {0, 0}, 0, -20},
                          Case{0, 0, 90, {250, 0}, 0, off},
                          Case{0, 0, 90, {0, -250}, off, 0}}) {
        // clang-format on
        SCOPED_TRACE(std::to_string(c.yaw) + " " + std::to_string(c.pitch) + " " +
                     std::to_string(c.roll));
        Model m{"", 0, 90, 0, nullptr, nullptr};
        Stacks s(m);
        s.image.yaw = c.yaw;
        s.image.pitch = c.pitch;
        s.image.roll = c.roll;
        SetInvMakeParams(s.inverse, &s.ip, &s.image, &s.pano, 0);
        double px, py;
        ASSERT_EQ(execStack(c.image.x, c.image.y, &px, &py, s.inverse), 1);
        EXPECT_NEAR(px / s.d / kDeg, c.lon, 1e-9);
        EXPECT_NEAR(py / s.d / kDeg, c.lat, 1e-9);
    }
}

}  // namespace
}  // namespace kv
