// The anti-aliasing kernels: K(x, G) of an offset x in destination pixels
// for |x| < G, one struct per filter with its support G. The engine checks
// |x| < G before it calls weight; constant factors (the Gaussians') cancel in
// its normalisation but are kept as the filters define them. Internal to the
// engine; the interpolator table carries them as AAFilter entries.
#pragma once

#include <math.h>  // j1, the Bessel function of the first kind of order one

#include <cmath>
#include <cstdint>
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

// ---- Fast forms ------------------------------------------------------------
//
// The kernels made of sines and cosines also have fastWeight: the same K by
// polynomials instead of the library's sin and cos, within kFastError of the
// library's values (absolute, for |x| < G; their largest value is 1). The
// engine's search sums with them where it can prove that the sample written
// is the one the library's values give (resample_aa_search.cpp).

// sin(pi x) and cos(pi x) for |x| <= 8 by their Taylor series on x - round(x)
// in [-1/2, 1/2] (the reduction is exact; the series' remainders lie below
// 1e-18): within 3e-16 of the true values.
inline double sinPiFast(double x) {
    const double n = std::nearbyint(x);
    const double r = x - n, t = kPi * r, t2 = t * t;
    double p = 1.0 / 51090942171709440000.0;   // 1 / 21!
    p = p * -t2 + 1.0 / 121645100408832000.0;  // 1 / 19!
    p = p * -t2 + 1.0 / 355687428096000.0;
    p = p * -t2 + 1.0 / 1307674368000.0;
    p = p * -t2 + 1.0 / 6227020800.0;
    p = p * -t2 + 1.0 / 39916800.0;
    p = p * -t2 + 1.0 / 362880.0;
    p = p * -t2 + 1.0 / 5040.0;
    p = p * -t2 + 1.0 / 120.0;
    p = p * -t2 + 1.0 / 6.0;
    const double s = t - t * t2 * p;
    return (static_cast<int64_t>(n) & 1) == 0 ? s : -s;
}

inline double cosPiFast(double x) {
    const double n = std::nearbyint(x);
    const double r = x - n, t2 = (kPi * r) * (kPi * r);
    double p = 1.0 / 1124000727777607680000.0;  // 1 / 22!
    p = p * -t2 + 1.0 / 2432902008176640000.0;  // 1 / 20!
    p = p * -t2 + 1.0 / 6402373705728000.0;
    p = p * -t2 + 1.0 / 20922789888000.0;
    p = p * -t2 + 1.0 / 87178291200.0;
    p = p * -t2 + 1.0 / 479001600.0;
    p = p * -t2 + 1.0 / 3628800.0;
    p = p * -t2 + 1.0 / 40320.0;
    p = p * -t2 + 1.0 / 720.0;
    p = p * -t2 + 1.0 / 24.0;
    p = p * -t2 + 1.0 / 2.0;
    const double c = 1.0 - t2 * p;
    return (static_cast<int64_t>(n) & 1) == 0 ? c : -c;
}

// sinc by sinPiFast: sinPiFast(u) / (pi u), 1 at u = 0.
inline double sincFast(double u) {
    if (u == 0.0) return 1.0;
    return sinPiFast(u) / (kPi * u);
}

// sinc(x) sinc(x / a) by sinPiFast, with one division.
inline double lanczosFast(double x, double a) {
    if (x == 0.0) return 1.0;
    return sinPiFast(x) * sinPiFast(x / a) * a / (kPi * kPi * x * x);
}

inline double blackmanFast(double u) {
    if (!(std::fabs(u) <= 1.0)) return 0.0;
    return 0.42 + 0.5 * cosPiFast(u) + 0.08 * cosPiFast(2.0 * u);
}

// Within this of the library's values: the series' 3e-16 and the library's
// own roundings (a few units in the last place of values at most 1), with
// room to spare.
inline constexpr double kFastKernelError = 1e-14;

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
    static constexpr double kFastError = kFastKernelError;
    static double fastWeight(double x, double) { return 0.5 + 0.5 * cosPiFast(x); }
};

struct AAHamming {
    static constexpr double kSupport = 1.0;
    static double weight(double x, double) { return 0.54 + 0.46 * std::cos(kPi * x); }
    static constexpr double kFastError = kFastKernelError;
    static double fastWeight(double x, double) { return 0.54 + 0.46 * cosPiFast(x); }
};

struct AABlackman {
    static constexpr double kSupport = 1.0;
    static double weight(double x, double) { return blackman(x); }
    static constexpr double kFastError = kFastKernelError;
    static double fastWeight(double x, double) { return blackmanFast(x); }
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
    static constexpr double kFastError = kFastKernelError;
    static double fastWeight(double x, double) { return lanczosFast(x, 2.0); }
};

struct AALanczos3 {
    static constexpr double kSupport = 3.0;
    static double weight(double x, double) { return sinc(x) * sinc(x / 3.0); }
    static constexpr double kFastError = kFastKernelError;
    static double fastWeight(double x, double) { return lanczosFast(x, 3.0); }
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
    static constexpr double kFastError = kFastKernelError;
    static double fastWeight(double x, double g) { return sincFast(x) * blackmanFast(x / g); }
};

// K(x, G) with the support test: 0 unless |x| < G.
template <class K>
double aaKernel(double x, double g) {
    return std::fabs(x) < g ? K::weight(x, g) : 0.0;
}

}  // namespace kv::detail
