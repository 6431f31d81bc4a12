// Sets of views with known truth for the point finder, pano and the
// benchmarks: cameras looking at the photo sphere of photo_sphere.h
// (several rings round the sphere, a grid over one photograph, a barrel lens,
// circular fisheyes, two rows), rendered by the independent camera models and
// written as JPEG files with the EXIF focal lengths a camera would write
// (FocalLength, and FocalLengthIn35mmFilm as the whole millimetres EXIF keeps).
#pragma once

#include <cmath>
#include <cstdio>
#include <exiv2/exiv2.hpp>
#include <string>
#include <variant>
#include <vector>

#include "kvfilters/core/image_records.h"
#include "kvfilters/io/image_io.h"
#include "kvfilters/io/metadata.h"
#include "support/camera_model.h"
#include "support/photo_sphere.h"

namespace kv::test {

// One view: a rectilinear or a fisheye camera.
struct View {
    std::variant<Camera, FisheyeCamera> camera;

    int width() const {
        return std::visit([](const auto& c) { return c.width; }, camera);
    }
    int height() const {
        return std::visit([](const auto& c) { return c.height; }, camera);
    }
    double hfov() const {
        return std::visit([](const auto& c) { return c.hfov; }, camera);
    }
    bool fisheye() const { return std::holds_alternative<FisheyeCamera>(camera); }
    bool look(double px, double py, Direction* d) const {
        return std::visit([&](const auto& c) { return unproject(c, px, py, d); }, camera);
    }
    // The pose, as yaw, pitch, roll in degrees.
    void angles(double* yaw, double* pitch, double* roll) const {
        std::visit(
            [&](const auto& c) {
                *yaw = c.yaw;
                *pitch = c.pitch;
                *roll = c.roll;
            },
            camera);
    }
};

struct ViewSet {
    const char* name;
    std::vector<View> views;
    double cropFactor = 1.5;  // sensor: 36 mm / its width
};

// The 35 mm equivalent focal length of a view: the one whose frame diagonal
// (43.27 mm) gives the view's field of view across its share of the diagonal.
inline double focal35(const View& view) {
    const double halfWidth = 0.5 * 43.2666 * view.width() / std::hypot(view.width(), view.height());
    const double half = view.hfov() * kDeg / 2.0;
    if (!view.fisheye()) return halfWidth / std::tan(half);
    const FisheyeCamera& f = std::get<FisheyeCamera>(view.camera);
    return f.equisolid ? halfWidth / (2.0 * std::sin(half / 2.0)) : halfWidth / half;
}

// An EXIF block (carried form) with FocalLength and FocalLengthIn35mmFilm.
inline std::vector<unsigned char> focalExif(double focalLength, int focalLength35) {
    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = "Kestrova Test";
    exif["Exif.Image.Model"] = "Sphere Camera";
    exif["Exif.Photo.FocalLength"] = Exiv2::Rational(int32_t(std::lround(focalLength * 100)), 100);
    exif["Exif.Photo.FocalLengthIn35mmFilm"] = uint16_t(focalLength35);
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, nullptr, 0, Exiv2::littleEndian, exif);
    return std::vector<unsigned char>(blob.begin(), blob.end());
}

inline std::vector<unsigned char> viewExif(const View& view, double cropFactor) {
    const double f35 = focal35(view);
    return focalExif(f35 / cropFactor, int(std::lround(f35)));
}

// Writes image (8- or 16-bit RGB) to path with exif; false when it fails.
inline bool writeView(const std::string& path, const Image& image,
                      const std::vector<unsigned char>& exif) {
    Expected<OwnedRecord> record = recordFromImage(image);
    if (!record) return false;
    cli::FileMetadata meta;
    meta.exif = exif;
    return cli::writeImage(path.c_str(), &record->record, &meta) == 0;
}

inline Image renderSetView(const Image& sphere, const View& view,
                           SampleType type = SampleType::u8) {
    return renderView(
        sphere, view.width(), view.height(),
        [&](double px, double py, Direction* d) { return view.look(px, py, d); }, {}, type);
}

// Writes every view of set into folder as "<set>-<k>.jpg" (or .tif for
// 16-bit) and returns the paths.
inline std::vector<std::string> writeSet(const Image& sphere, const ViewSet& set,
                                         const std::string& folder,
                                         SampleType type = SampleType::u8) {
    std::vector<std::string> paths;
    for (std::size_t k = 0; k < set.views.size(); ++k) {
        const std::string path = folder + "/" + set.name + "-" + std::to_string(k) +
                                 (type == SampleType::u8 ? ".jpg" : ".tif");
        if (!writeView(path, renderSetView(sphere, set.views[k], type),
                       viewExif(set.views[k], set.cropFactor)))
            return {};
        paths.push_back(path);
    }
    return paths;
}

// A ring of count rectilinear views at pitch, yaw from yaw0 in equal steps,
// with small turns of their own so that no two share a pose exactly.
inline void addRing(std::vector<View>* views, int count, double yaw0, double pitch, double hfov,
                    int width, int height, double a = 0, double b = 0, double c = 0,
                    double step = 0.0) {
    Random jitter(uint64_t(count * 1000 + pitch * 10 + 7));
    const double by = step > 0.0 ? step : 360.0 / count;
    for (int k = 0; k < count; ++k)
        views->push_back(
            View{Camera{yaw0 + k * by + jitter.uniform(-2, 2), pitch + jitter.uniform(-2, 2),
                        jitter.uniform(-3, 3), hfov, a, b, c, width, height}});
}

// The sets of the tests (small views: seconds per set) and, scaled, of the
// benchmarks. scale multiplies the views' sizes.
inline std::vector<ViewSet> viewSets(double scale = 1.0) {
    auto px = [&](int n) { return int(std::lround(n * scale)) & ~1; };
    std::vector<ViewSet> sets;
    {
        ViewSet rings{"rings", {}};
        addRing(&rings.views, 8, 0, 0, 75, px(400), px(300));
        addRing(&rings.views, 6, 20, 45, 75, px(400), px(300));
        addRing(&rings.views, 6, 40, -45, 75, px(400), px(300));
        sets.push_back(std::move(rings));
    }
    {
        // Inside one photograph (EveningGlow: longitudes -180 to -90,
        // latitudes -45 to 45 of the sphere).
        ViewSet grid{"grid", {}};
        for (double pitch : {7.0, -7.0})
            addRing(&grid.views, 3, -155, pitch, 30, px(360), px(240), 0, 0, 0, 20.0);
        sets.push_back(std::move(grid));
    }
    {
        ViewSet barrel{"barrel", {}};
        addRing(&barrel.views, 8, -40, 15, 60, px(400), px(300), 0.0, -0.03, 0.0);
        addRing(&barrel.views, 8, -20, -15, 60, px(400), px(300), 0.0, -0.03, 0.0);
        sets.push_back(std::move(barrel));
    }
    {
        // Full-frame equidistant fisheyes of 190 degrees across.
        ViewSet fisheyes{"fisheyes", {}};
        for (int k = 0; k < 3; ++k)
            fisheyes.views.push_back(
                View{FisheyeCamera{k * 120.0 + 10, 3.0 - 2 * k, 1.0 * k, 190.0, px(480), px(360)}});
        sets.push_back(std::move(fisheyes));
    }
    {
        ViewSet rows{"tworows", {}};
        addRing(&rows.views, 12, 0, -12, 50, px(400), px(300));
        addRing(&rows.views, 12, 15, 18, 50, px(400), px(300));
        sets.push_back(std::move(rows));
    }
    return sets;
}

}  // namespace kv::test
