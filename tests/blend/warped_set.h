// Sets of warped images for the blender, made in the test: views of the photo
// sphere (support/photo_sphere.h) through cameras of support/camera_model.h
// with known exposure and vignetting, each warped into an equirectangular
// panorama by the camera model (bilinear, alpha where the camera sees), cut
// to the columns and rows it covers. The truth is the same warp of the same
// views rendered without exposure changes, and the sphere itself rendered
// into the panorama.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "kvfilters/blend/blend.h"
#include "kvfilters/image.h"
#include "support/camera_model.h"
#include "support/photo_sphere.h"

namespace kv::test {

struct WarpedView {
    Camera camera;
    Exposure exposure;
    int lens = 0;
    Image warped;  // RGBA over its box
    Image truth;   // the same without the exposure, RGBA
    int x = 0;     // the box's top left panorama pixel
    int y = 0;
};

struct WarpedSet {
    Equirect pano{0, 0};
    std::vector<WarpedView> views;
    Image sphereTruth;  // the sphere rendered into the panorama, RGB

    std::vector<BlendInput> inputs(bool radii = false, bool truth = false) const {
        std::vector<BlendInput> out;
        for (const WarpedView& v : views) {
            BlendInput in;
            in.source = imageSource(*(truth ? v.truth : v.warped).clone());
            in.x = v.x;
            in.y = v.y;
            in.lens = v.lens;
            if (radii) {
                const Camera cam = v.camera;
                const Equirect p = pano;
                in.radius = [cam, p](double x, double y, double* radius) {
                    double px, py;
                    if (!project(cam, p.directionOf(x, y), &px, &py, -1.0)) return false;
                    *radius =
                        std::hypot(px - (cam.width / 2.0 - 0.5), py - (cam.height / 2.0 - 0.5)) /
                        (std::hypot(cam.width, cam.height) / 2.0);
                    return true;
                };
            }
            out.push_back(std::move(in));
        }
        return out;
    }
};

// Bilinear sample of an RGB(A) view at (px, py), into out[0..2] (0..full).
inline void sampleView(const Image& view, double px, double py, double* out) {
    const int ix = std::clamp(int(std::floor(px)), 0, view.width() - 2);
    const int iy = std::clamp(int(std::floor(py)), 0, view.height() - 2);
    const double fx = std::clamp(px - ix, 0.0, 1.0), fy = std::clamp(py - iy, 0.0, 1.0);
    const int ch = view.channels();
    for (int c = 0; c < 3; ++c) out[c] = 0.0;
    for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 2; ++i) {
            const double w = (i ? fx : 1 - fx) * (j ? fy : 1 - fy);
            for (int c = 0; c < 3; ++c) {
                const std::size_t at = std::size_t(ix + i) * std::size_t(ch) + std::size_t(c);
                out[c] += w * (view.sampleType() == SampleType::u8
                                   ? double(view.row(iy + j)[at])
                                   : double(view.rowAs<uint16_t>(iy + j)[at]));
            }
        }
}

// The view warped into the panorama over the pixels the camera sees, cut to
// its box (which may cross the 360-degree seam: x then runs on past it).
inline void warpView(const Equirect& pano, const Image& view, const Camera& cam, Image* out,
                     int* boxX, int* boxY) {
    std::vector<uint8_t> seen(std::size_t(pano.width) * pano.height, 0);
    std::vector<int> columns(std::size_t(pano.width), 0);
    int top = pano.height, bottom = -1;
    for (int y = 0; y < pano.height; ++y)
        for (int x = 0; x < pano.width; ++x) {
            double px, py;
            if (!project(cam, pano.directionOf(x, y), &px, &py, 0.0)) continue;
            seen[std::size_t(y) * pano.width + x] = 1;
            columns[std::size_t(x)] = 1;
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    // The box's columns: the shortest run round the circle holding them all.
    int bestStart = 0, bestGap = -1;
    for (int x = 0; x < pano.width; ++x) {
        if (columns[std::size_t(x)]) continue;
        int len = 0;
        while (len < pano.width && !columns[std::size_t((x + len) % pano.width)]) ++len;
        if (len > bestGap) {
            bestGap = len;
            bestStart = (x + len) % pano.width;
        }
    }
    const int width = bestGap < 0 ? pano.width : pano.width - bestGap;
    const int height = bottom - top + 1;
    const SampleType type = view.sampleType();
    const double full = type == SampleType::u8 ? 255.0 : 65535.0;
    *out = *Image::make(width, height, 4, type);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            const int x = (bestStart + c) % pano.width, y = top + r;
            if (!seen[std::size_t(y) * pano.width + x]) continue;
            double px = 0, py = 0, v[3];
            project(cam, pano.directionOf(x, y), &px, &py, 0.0);
            sampleView(view, px, py, v);
            for (int k = 0; k < 4; ++k) {
                const double value = k < 3 ? v[k] : full;
                if (type == SampleType::u8)
                    out->row(r)[std::size_t(c) * 4 + k] = uint8_t(std::lround(value));
                else
                    out->rowAs<uint16_t>(r)[std::size_t(c) * 4 + k] = uint16_t(std::lround(value));
            }
        }
    *boxX = bestStart;
    *boxY = top;
}

template <class F>
void inParallel(int count, F f);

// The sphere rendered straight into the panorama, 3 x 3 samples per pixel,
// in bands of rows on threads of the test's own.
inline Image sphereIntoPanorama(const Image& sphere, const Equirect& pano) {
    Image out = *Image::make(pano.width, pano.height, 3, SampleType::u8);
    constexpr int kBands = 16;
    inParallel(kBands, [&](int b) {
        const int y0 = pano.height * b / kBands, y1 = pano.height * (b + 1) / kBands;
        if (y1 <= y0) return;
        const Image band =
            renderView(sphere, pano.width, y1 - y0, [&](double px, double py, Direction* d) {
                *d = pano.directionOf(px, py + y0);
                return true;
            });
        for (int y = y0; y < y1; ++y) std::memcpy(out.row(y), band.row(y - y0), out.rowBytes());
    });
    return out;
}

// Runs f(0) .. f(count - 1) on threads of the test's own.
template <class F>
inline void inParallel(int count, F f) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) threads.emplace_back([&f, i] { f(i); });
    for (std::thread& t : threads) t.join();
}

// Views of the sphere through cameras with exposures, warped into pano. A
// change to a view before it is warped (a moving object) goes in `touch`.
inline WarpedSet makeWarpedSet(const Image& sphere, const Equirect& pano,
                               const std::vector<Camera>& cameras,
                               const std::vector<Exposure>& exposures,
                               SampleType type = SampleType::u8,
                               const std::vector<int>& lenses = {},
                               const std::function<void(int, Image*)>& touch = {}) {
    WarpedSet set;
    set.pano = pano;
    set.views.resize(cameras.size());
    inParallel(int(cameras.size()) + 1, [&](int i) {
        if (i == int(cameras.size())) {
            set.sphereTruth = sphereIntoPanorama(sphere, pano);
            return;
        }
        WarpedView& v = set.views[std::size_t(i)];
        v.camera = cameras[std::size_t(i)];
        v.exposure = exposures[std::size_t(i)];
        v.lens = lenses.empty() ? 0 : lenses[std::size_t(i)];
        Image seen = renderView(sphere, v.camera, v.exposure, type);
        Exposure plain;
        plain.gamma = v.exposure.gamma;
        Image clean = renderView(sphere, v.camera, plain, type);
        if (touch) {
            touch(i, &seen);
            touch(i, &clean);
        }
        warpView(pano, seen, v.camera, &v.warped, &v.x, &v.y);
        int x2, y2;
        warpView(pano, clean, v.camera, &v.truth, &x2, &y2);
    });
    return set;
}

// Gains 0.7 to 1.3 per channel, the same for every run.
inline std::vector<Exposure> randomExposures(std::size_t count, uint64_t seed,
                                             std::array<double, 3> vignetting = {0, 0, 0}) {
    Random random(seed);
    std::vector<Exposure> out(count);
    for (Exposure& e : out) {
        for (double& g : e.gain) g = random.uniform(0.7, 1.3);
        e.vignetting = vignetting;
    }
    return out;
}

}  // namespace kv::test
