// The anti-aliasing kernels: K(x, G) of an offset x in destination pixels
// for |x| < G, one struct per filter with its support G. The engine checks
// |x| < G before it calls weight; constant factors (the Gaussians') cancel in
// its normalisation but are kept as the filters define them. Internal to the
// engine; the interpolator table carries them as AAFilter entries.
#pragma once

#include <math.h>  // j1, the Bessel function of the first kind of order one

#include <cmath>
#include <numbers>

namespace kv::detail {

inline constexpr double kPi = std::numbers::pi;

// sin(pi u) / (pi u), 1 at u = 0
inline double sinc(double u) {
    if (u == 0.0) return 1.0;
    const double a = kPi * u;
    return std::sin(a) / a;
}

// The Blackman window, 0 outside -1 <= u <= 1.
inline double blackman(double u) {
    if (!(std::fabs(u) <= 1.0)) return 0.0;
    return 0.42 + 0.5 * std::cos(kPi * u) + 0.08 * std::cos(2.0 * kPi * u);
}

struct AABox {
    static constexpr double kSupport = 0.5;
    static double weight(double x, double) { return x >= -0.5 && x < 0.5 ? 1.0 : 0.0; }
};

struct AATriangle {
    static constexpr double kSupport = 1.0;
    static double weight(double x, double) { return 1.0 - std::fabs(x); }
};

struct AAHermite {
    static constexpr double kSupport = 1.0;
    static double weight(double x, double) { return (2.0 * std::fabs(x) - 3.0) * x * x + 1.0; }
};

struct AAHanning {
    static constexpr double kSupport = 1.0;
    static double weight(double x, double) { return 0.5 + 0.5 * std::cos(kPi * x); }
};

struct AAHamming {
    static constexpr double kSupport = 1.0;
    static double weight(double x, double) { return 0.54 + 0.46 * std::cos(kPi * x); }
};

struct AABlackman {
    static constexpr double kSupport = 1.0;
    static double weight(double x, double) { return blackman(x); }
};

struct AAGaussianWide {
    static constexpr double kSupport = 1.25;
    static double weight(double x, double) { return std::exp(-2.0 * x * x) * std::sqrt(2.0 / kPi); }
};

struct AAGaussianNarrow {
    static constexpr double kSupport = 1.0;
    static double weight(double x, double) { return std::exp(-4.0 * x * x) / std::sqrt(2.0 * kPi); }
};

struct AAQuadratic {
    static constexpr double kSupport = 1.5;
    static double weight(double x, double) {
        const double a = std::fabs(x);
        if (a < 0.5) return 0.75 - x * x;
        if (a < 1.5) return 0.5 * (a - 1.5) * (a - 1.5);
        return 0.0;
    }
};

struct AACubicSpline {
    static constexpr double kSupport = 2.0;
    static double weight(double x, double) {
        const double a = std::fabs(x);
        if (a < 1.0) return (3.0 * a * a * a - 6.0 * x * x + 4.0) / 6.0;
        if (a < 2.0) return (2.0 - a) * (2.0 - a) * (2.0 - a) / 6.0;
        return 0.0;
    }
};

struct AACatmullRom {
    static constexpr double kSupport = 2.0;
    static double weight(double x, double) {
        const double a = std::fabs(x);
        if (a < 1.0) return (3.0 * a * a * a - 5.0 * x * x + 2.0) / 2.0;
        if (a < 2.0) return (-a * a * a + 5.0 * x * x - 8.0 * a + 4.0) / 2.0;
        return 0.0;
    }
};

struct AAMitchell {
    static constexpr double kSupport = 2.0;
    static double weight(double x, double) {
        const double a = std::fabs(x);
        if (a < 1.0) return 7.0 * a * a * a / 6.0 - 2.0 * x * x + 8.0 / 9.0;
        if (a < 2.0) return -7.0 * a * a * a / 18.0 + 2.0 * x * x - 10.0 * a / 3.0 + 16.0 / 9.0;
        return 0.0;
    }
};

struct AALanczos2 {
    static constexpr double kSupport = 2.0;
    static double weight(double x, double) { return sinc(x) * sinc(x / 2.0); }
};

struct AALanczos3 {
    static constexpr double kSupport = 3.0;
    static double weight(double x, double) { return sinc(x) * sinc(x / 3.0); }
};

struct AABlackmanBessel {
    static constexpr double kSupport = 3.2383;
    static double weight(double x, double g) {
        const double bessel = x == 0.0 ? kPi / 4.0 : ::j1(kPi * x) / (2.0 * x);
        return bessel * blackman(x / g);
    }
};

struct AABlackmanSinc {
    static constexpr double kSupport = 4.0;
    static double weight(double x, double g) { return sinc(x) * blackman(x / g); }
};

// K(x, G) with the support test: 0 unless |x| < G.
template <class K>
double aaKernel(double x, double g) {
    return std::fabs(x) < g ? K::weight(x, g) : 0.0;
}

}  // namespace kv::detail
