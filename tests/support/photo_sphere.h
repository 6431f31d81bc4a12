// Truth made from real photographs: a 360 x 180 degree "photo sphere" pieced
// together from photographs of Debian's plasma-workspace-wallpapers package,
// and views of it rendered by the independent camera model of camera_model.h
// with known poses, lenses, exposure and vignetting. Stitching, blending and
// lens tests recover these and compare.
//
// The photographs are read at test time from /usr/share/wallpapers; tests
// that need them call GTEST_SKIP when havePhotos() is false.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>

#include "kvfilters/core/image_records.h"
#include "kvfilters/image.h"
#include "kvfilters/image_io.h"
#include "support/camera_model.h"

namespace kv::test {

// The real photographs (2560 x 1600 JPEG) among the package's wallpapers.
inline constexpr const char* kPhotoNames[] = {"EveningGlow", "Path",        "Grey",
                                              "ColorfulCups", "OneStandsOut", "FallenLeaf",
                                              "BytheWater",  "ColdRipple",   "DarkestHour",
                                              "Kite"};

inline std::string photoPath(const std::string& name) {
    return "/usr/share/wallpapers/" + name + "/contents/images/2560x1600.jpg";
}

inline bool havePhotos() {
    struct stat st;
    for (const char* name : kPhotoNames)
        if (::stat(photoPath(name).c_str(), &st) != 0) return false;
    return true;
}

// A photograph as 8-bit RGB; an empty image when it cannot be read.
inline Image readPhoto(const std::string& name) {
    cli::LoadedImage loaded;
    if (cli::readImage(photoPath(name).c_str(), &loaded) != 0) return Image();
    Expected<Image> image = imageFromRecord(loaded.record);
    return image ? std::move(*image) : Image();
}

// 8-bit RGB resized to width x height by averaging the source pixels each
// target pixel covers (partial pixels weighted), so that reductions do not
// alias.
inline Image resizeArea(const Image& from, int width, int height) {
    Image to = *Image::make(width, height, 3, SampleType::u8);
    const double sx = double(from.width()) / width, sy = double(from.height()) / height;
    std::vector<double> sum(std::size_t(width) * 3);
    for (int y = 0; y < height; ++y) {
        std::fill(sum.begin(), sum.end(), 0.0);
        const double y0 = y * sy, y1 = (y + 1) * sy;
        double rowWeight = 0.0;
        for (int fy = int(y0); fy < std::min(from.height(), int(std::ceil(y1))); ++fy) {
            const double wy = std::min<double>(fy + 1, y1) - std::max<double>(fy, y0);
            rowWeight += wy;
            const unsigned char* src = from.row(fy);
            for (int x = 0; x < width; ++x) {
                const double x0 = x * sx, x1 = (x + 1) * sx;
                for (int fx = int(x0); fx < std::min(from.width(), int(std::ceil(x1))); ++fx) {
                    const double w = wy * (std::min<double>(fx + 1, x1) - std::max<double>(fx, x0));
                    for (int c = 0; c < 3; ++c) sum[x * 3 + c] += w * src[fx * 3 + c];
                }
            }
        }
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                to.row(y)[x * 3 + c] = static_cast<unsigned char>(
                    std::clamp(std::lround(sum[x * 3 + c] / (rowWeight * sx)), 0L, 255L));
    }
    return to;
}

// The photo sphere: an equirectangular panorama of width x width/2 pixels (360
// x 180 degrees, longitude 0 at the centre, as Equirect). Its middle half of
// rows holds four photographs side by side, 90 degrees of longitude each; the
// top and bottom quarters hold two each. Built once per width and process.
inline const Image& photoSphere(int width = 4096) {
    static std::vector<std::pair<int, Image>> built;
    for (const auto& entry : built)
        if (entry.first == width) return entry.second;
    const int height = width / 2;
    Image sphere = *Image::make(width, height, 3, SampleType::u8);
    struct Cell {
        const char* photo;
        int column, columns, top, rows;  // in eighths of the width, quarters of the height
    };
    // clang-format off
    const Cell cells[] = {
        {"ColdRipple",   0, 4, 0, 1}, {"BytheWater", 4, 4, 0, 1},
        {"EveningGlow",  0, 2, 1, 2}, {"Path",       2, 2, 1, 2},
        {"Grey",         4, 2, 1, 2}, {"ColorfulCups", 6, 2, 1, 2},
        {"OneStandsOut", 0, 4, 3, 1}, {"FallenLeaf", 4, 4, 3, 1},
    };
    // clang-format on
    for (const Cell& cell : cells) {
        const Image photo = readPhoto(cell.photo);
        if (photo.empty()) continue;
        const int x0 = width * cell.column / 8, x1 = width * (cell.column + cell.columns) / 8;
        const int y0 = height * cell.top / 4, y1 = height * (cell.top + cell.rows) / 4;
        const Image part = resizeArea(photo, x1 - x0, y1 - y0);
        for (int y = y0; y < y1; ++y)
            std::memcpy(sphere.row(y) + std::size_t(x0) * 3, part.row(y - y0), part.rowBytes());
    }
    built.emplace_back(width, std::move(sphere));
    return built.back().second;
}

// The sphere's colour in the direction d, bilinear, in 0..255 per channel
// (wrapping across the 360-degree seam, clamped at the poles).
inline std::array<double, 3> sampleSphere(const Image& sphere, Direction d) {
    const Equirect pano{sphere.width(), sphere.height()};
    double x, y;
    pano.pixelOf(d, &x, &y);
    y = std::clamp(y, 0.0, double(sphere.height() - 1));
    const int ix = int(std::floor(x)), iy = std::min(int(std::floor(y)), sphere.height() - 2);
    const double fx = x - ix, fy = y - iy;
    std::array<double, 3> out{};
    for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 2; ++i) {
            const int px = ((ix + i) % sphere.width() + sphere.width()) % sphere.width();
            const double w = (i ? fx : 1 - fx) * (j ? fy : 1 - fy);
            const unsigned char* p = sphere.row(iy + j) + std::size_t(px) * 3;
            for (int c = 0; c < 3; ++c) out[c] += w * p[c];
        }
    return out;
}

// How a rendered view differs from the scene: gains per channel applied in
// linear light (the images' gamma), and a vignetting fall-off 1 + v[0] r^2 +
// v[1] r^4 + v[2] r^6 with r the distance from the centre over half the
// diagonal.
struct Exposure {
    std::array<double, 3> gain{1.0, 1.0, 1.0};
    std::array<double, 3> vignetting{0.0, 0.0, 0.0};
    double gamma = 2.2;
};

// A view of width x height pixels: `look(px, py, &d)` gives the direction the
// camera sees at a pixel (false: the lens sees nothing there, the pixel stays
// black, and transparent when the image has alpha). Each pixel averages 3 x 3
// samples of the sphere, so views smaller than the sphere's resolution do not
// alias. type gives 8- or 16-bit samples; alpha adds an opaque alpha channel
// (cleared where the lens sees nothing).
inline Image renderView(const Image& sphere, int width, int height,
                        const std::function<bool(double, double, Direction*)>& look,
                        const Exposure& exposure = {}, SampleType type = SampleType::u8,
                        bool alpha = false) {
    const int channels = alpha ? 4 : 3;
    Image view = *Image::make(width, height, channels, type);
    const double full = type == SampleType::u8 ? 255.0 : 65535.0;
    const double halfDiagonal = std::hypot(width, height) / 2.0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::array<double, 3> sum{};
            int seen = 0;
            for (int j = -1; j <= 1; ++j)
                for (int i = -1; i <= 1; ++i) {
                    Direction d;
                    if (!look(x + i / 3.0, y + j / 3.0, &d)) continue;
                    const std::array<double, 3> s = sampleSphere(sphere, d);
                    for (int c = 0; c < 3; ++c) sum[c] += s[c];
                    ++seen;
                }
            if (seen == 0) continue;
            const double r = std::hypot(x - (width / 2.0 - 0.5), y - (height / 2.0 - 0.5)) /
                             halfDiagonal;
            const double r2 = r * r;
            const double fall = 1.0 + exposure.vignetting[0] * r2 +
                                exposure.vignetting[1] * r2 * r2 +
                                exposure.vignetting[2] * r2 * r2 * r2;
            double out[4];
            for (int c = 0; c < 3; ++c) {
                const double linear = std::pow(sum[c] / seen / 255.0, exposure.gamma) *
                                      exposure.gain[c] * fall;
                out[c] = std::clamp(std::pow(std::max(linear, 0.0), 1.0 / exposure.gamma), 0.0,
                                    1.0) * full;
            }
            out[3] = full;
            for (int c = 0; c < channels; ++c) {
                if (type == SampleType::u8)
                    view.row(y)[x * channels + c] = static_cast<unsigned char>(std::lround(out[c]));
                else
                    view.rowAs<uint16_t>(y)[x * channels + c] =
                        static_cast<uint16_t>(std::lround(out[c]));
            }
        }
    return view;
}

// A rectilinear view through cam (camera_model.h's Camera, its radial lens
// included).
inline Image renderView(const Image& sphere, const Camera& cam, const Exposure& exposure = {},
                        SampleType type = SampleType::u8) {
    return renderView(
        sphere, cam.width, cam.height,
        [&](double px, double py, Direction* d) { return unproject(cam, px, py, d); }, exposure,
        type);
}

}  // namespace kv::test
