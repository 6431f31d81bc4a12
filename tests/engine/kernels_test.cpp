#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "kvfilters/engine/gamma.h"
#include "kvfilters/engine/interpolators.h"
#include "support/service_capture.h"
#include "support/test_env.h"
#include "support/test_image.h"

namespace kv {
namespace {

using test::fullScale;
using test::getSample;
using test::putSample;

// An n x n window of pixels with samplesPerPixel samples of bytesPerSample
// bytes, with gamma 1.0 tables for 8- and 16-bit samples while alive.
class Window {
  public:
    Window(int n, int samplesPerPixel, int bytesPerSample)
        : n_(n),
          spp_(samplesPerPixel),
          bps_(bytesPerSample),
          bytes_(static_cast<std::size_t>(n * n * samplesPerPixel * bytesPerSample)),
          rows_(static_cast<std::size_t>(n)) {
        for (int k = 0; k < n; ++k) rows_[k] = bytes_.data() + k * n * pixelBytes();
        if (bps_ <= 2) {
            auto tables = setupGamma(1.0, bps_);
            EXPECT_TRUE(tables.has_value());
            if (tables) gamma_ = std::move(*tables);
        }
    }

    int pixelBytes() const { return spp_ * bps_; }
    // Sample s of pixel (column i, row k); with four samples s = 0 is alpha.
    void set(int i, int k, int s, double v) { putSample(at(i, k, s), bps_, v); }
    // Colours c0, c1, c2 and (with four samples) alpha a.
    void setPixel(int i, int k, double c0, double c1, double c2, double a = -1.0) {
        const int colour = spp_ == 4 ? 1 : 0;
        if (spp_ == 4) set(i, k, 0, a < 0 ? fullScale(bps_) : a);
        set(i, k, colour, c0);
        set(i, k, colour + 1, c1);
        set(i, k, colour + 2, c2);
    }
    void run(const Interpolator& e, unsigned char* dst, double fx, double fy,
             int32_t mode = 0) const {
        kernelFor(e, bps_)(dst, rows_.data(), fx, fy, mode, spp_, bps_ <= 2 ? &gamma_ : nullptr);
    }

  private:
    unsigned char* at(int i, int k, int s) {
        return bytes_.data() + (k * n_ + i) * pixelBytes() + s * bps_;
    }
    int n_, spp_, bps_;
    std::vector<unsigned char> bytes_;
    std::vector<const unsigned char*> rows_;
    GammaTables gamma_;
};

// Sample s of a destination pixel.
double out(const std::vector<unsigned char>& dst, int bps, int s) {
    return getSample(dst.data() + s * bps, bps);
}

// A scale that keeps test values representable: 1 for 8 bits, 250 for 16, 1/256 for float.
double unit(int bps) {
    return bps == 1 ? 1.0 : bps == 2 ? 250.0 : 1.0 / 256.0;
}

// Every kernel at fx = fy = 0 returns the pixel at the integer part (tap 0 of
// every row and column), for 3 and 4 samples and every sample size.
TEST(Kernels, EveryKernelInterpolatesAtZeroFraction) {
    for (int32_t number = 0; number < kPlainInterpolatorCount; ++number) {
        const Interpolator& e = interpolators[number];
        const int n = e.kernelSize;
        const int origin = (n - 1) / 2;
        for (int spp : {3, 4}) {
            for (int bps : {1, 2, 4}) {
                Window w(n, spp, bps);
                for (int k = 0; k < n; ++k)
                    for (int i = 0; i < n; ++i)
                        w.setPixel(i, k, ((i * 7 + k * 13) % 50 + 1) * unit(bps),
                                   ((i * 3 + k * 5) % 40 + 2) * unit(bps),
                                   ((i * 11 + k * 2) % 30 + 3) * unit(bps));
                std::vector<unsigned char> dst(static_cast<std::size_t>(spp * bps), 0xEE);
                w.run(e, dst.data(), 0.0, 0.0);
                const int colour = spp == 4 ? 1 : 0;
                const std::string where = std::to_string(number) + " spp " + std::to_string(spp) +
                                          " bps " + std::to_string(bps);
                EXPECT_NEAR(out(dst, bps, colour),
                            ((origin * 7 + origin * 13) % 50 + 1) * unit(bps), 1e-6)
                    << where;
                EXPECT_NEAR(out(dst, bps, colour + 1),
                            ((origin * 3 + origin * 5) % 40 + 2) * unit(bps), 1e-6)
                    << where;
                EXPECT_NEAR(out(dst, bps, colour + 2),
                            ((origin * 11 + origin * 2) % 30 + 3) * unit(bps), 1e-6)
                    << where;
                if (spp == 4) {
                    EXPECT_EQ(out(dst, bps, 0), fullScale(bps)) << where;
                }
            }
        }
    }
}

// A constant window gives the constant at any fraction (the sincs up to the
// small excess of their weight totals).
TEST(Kernels, EveryKernelKeepsAConstant) {
    for (int32_t number = 0; number < kPlainInterpolatorCount; ++number) {
        const Interpolator& e = interpolators[number];
        const bool sinc = number == 3 || number == 7;
        for (int bps : {1, 2, 4}) {
            Window w(e.kernelSize, 4, bps);
            const double c = 100 * unit(bps);
            for (int k = 0; k < e.kernelSize; ++k)
                for (int i = 0; i < e.kernelSize; ++i) w.setPixel(i, k, c, c, c);
            std::vector<unsigned char> dst(static_cast<std::size_t>(4 * bps));
            w.run(e, dst.data(), 0.37, 0.81);
            for (int s = 1; s < 4; ++s)
                EXPECT_NEAR(out(dst, bps, s), c, sinc ? 1e-3 * c + 1 : 1e-6)
                    << number << " bps " << bps;
            EXPECT_EQ(out(dst, bps, 0), fullScale(bps));
        }
    }
}

// Channel modes 1 to 6 write their channels (and full alpha) only, and take
// every pixel whatever its alpha.
TEST(Kernels, ChannelModesWriteTheirChannelsOnly) {
    struct Mode {
        int32_t mode;
        bool channel[3];
    };
    // clang-format off
    const Mode modes[] = {
        {1, {true, false, false}}, {2, {false, true, false}}, {3, {false, false, true}},
        {4, {true, true, false}},  {5, {true, false, true}},  {6, {false, true, true}},
    };
    // clang-format on
    for (int32_t number = 0; number < kPlainInterpolatorCount; ++number) {
        const Interpolator& e = interpolators[number];
        for (int bps : {1, 2, 4}) {
            for (const Mode& m : modes) {
                Window w(e.kernelSize, 4, bps);
                for (int k = 0; k < e.kernelSize; ++k)
                    for (int i = 0; i < e.kernelSize; ++i)
                        w.setPixel(i, k, 10 * unit(bps), 20 * unit(bps), 30 * unit(bps), 0.0);
                std::vector<unsigned char> dst(static_cast<std::size_t>(4 * bps));
                for (int s = 0; s < 4; ++s) putSample(dst.data() + s * bps, bps, 7 * unit(bps));
                w.run(e, dst.data(), 0.0, 0.0, m.mode);
                EXPECT_EQ(out(dst, bps, 0), fullScale(bps));
                for (int c = 0; c < 3; ++c)
                    EXPECT_NEAR(out(dst, bps, 1 + c), (m.channel[c] ? 10 * (c + 1) : 7) * unit(bps),
                                1e-6)
                        << number << " mode " << m.mode << " channel " << c;
            }
        }
    }
}

// The alpha rule on bilinear windows of 32-bit pixels, gamma 1.0.
TEST(Kernels, BilinearAlphaRule) {
    const Interpolator& bilinear = interpolators[5];
    struct Case {
        const char* what;
        double fx, fy;
        double alpha[4];     // pixels (0,0), (1,0), (0,1), (1,1)
        double expected[4];  // alpha, red, green, blue
    };
    // Colours of the four pixels: red 30, 60, 90, 120; green 3 times red / 10; blue 200.
    // clang-format off
    const Case cases[] = {
        {"one opaque of four: total 0.25",  0.5, 0.5, {0, 0, 0, 255},     {0, 0, 0, 0}},
        {"one transparent of four: 0.75",  0.5, 0.5, {255, 255, 255, 0}, {255, 60, 6, 200}},
        {"alpha 14 is transparent",        0.5, 0.5, {255, 255, 255, 14},{255, 60, 6, 200}},
        {"alpha 15 is valid",              0.5, 0.5, {255, 255, 255, 15},{255, 75, 8, 200}},
        {"fx 0, right pixels transparent", 0.0, 0.0, {255, 0, 255, 0},   {255, 30, 3, 200}},
        {"all valid, plain weighted sum",  0.25, 0.0, {255, 40, 255, 40},{255, 38, 4, 200}},
    };
    // clang-format on
    for (const Case& c : cases) {
        Window w(2, 4, 1);
        for (int p = 0; p < 4; ++p) {
            const double red = 30.0 * (p + 1);
            w.setPixel(p % 2, p / 2, red, red / 10.0, 200, c.alpha[p]);
        }
        std::vector<unsigned char> dst(4, 0xEE);
        w.run(bilinear, dst.data(), c.fx, c.fy);
        for (int s = 0; s < 4; ++s) EXPECT_EQ(dst[s], c.expected[s]) << c.what << " sample " << s;
    }
}

TEST(Kernels, FloatSamples) {
    // 0.25 and 0.75 half way: 0.5.
    {
        Window w(2, 3, 4);
        w.setPixel(0, 0, 0.25, 0.25, 0.25);
        w.setPixel(1, 0, 0.75, 0.75, 0.75);
        w.setPixel(0, 1, 9, 9, 9);
        w.setPixel(1, 1, 9, 9, 9);
        std::vector<unsigned char> dst(12);
        w.run(interpolators[5], dst.data(), 0.5, 0.0);
        for (int s = 0; s < 3; ++s) EXPECT_FLOAT_EQ(out(dst, 4, s), 0.5f);
    }
    // Alpha 0.05 is invalid, 0.0625 valid (nearest neighbour).
    for (const auto& [alpha, valid] : {std::pair{0.05, false}, std::pair{0.0625, true}}) {
        Window w(1, 4, 4);
        w.setPixel(0, 0, 0.2, 0.4, 0.6, alpha);
        std::vector<unsigned char> dst(16, 0xEE);
        w.run(interpolators[6], dst.data(), 0.0, 0.0);
        EXPECT_FLOAT_EQ(out(dst, 4, 0), valid ? 1.0f : 0.0f) << alpha;
        EXPECT_FLOAT_EQ(out(dst, 4, 1), valid ? 0.2f : 0.0f) << alpha;
        EXPECT_FLOAT_EQ(out(dst, 4, 3), valid ? 0.6f : 0.0f) << alpha;
    }
}

// Spline 16 at f = 0.5 over the row 0, 1, 1, 0 overshoots to 1.15: float keeps
// it, 8 and 16 bits clamp at full scale.
TEST(Kernels, OvershootClampedOnlyForIntegerSamples) {
    for (int bps : {1, 2, 4}) {
        Window w(4, 3, bps);
        const double top = fullScale(bps);
        for (int i = 0; i < 4; ++i) {
            const double v = (i == 1 || i == 2) ? top : 0.0;
            for (int k = 0; k < 4; ++k) w.setPixel(i, k, v, v, v);
        }
        std::vector<unsigned char> dst(static_cast<std::size_t>(3 * bps));
        w.run(interpolators[1], dst.data(), 0.5, 0.0);
        EXPECT_NEAR(out(dst, bps, 0), bps == 4 ? 1.15 : top, 1e-6) << bps;
    }
}

}  // namespace
}  // namespace kv
