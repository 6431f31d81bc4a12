/*
 * Checks the table of interpolators, the lookups into it, and the numbers its functions compute.
 * Entries below kPlainInterpolatorCount carry a weights function and per-sample-size kernels; the
 * later ones carry an anti-aliasing filter with a support instead. Weights are tested by
 * properties that hold for every plain kernel, then against a formula and hand-worked values. The
 * filters are tested at chosen points, against the C library's Bessel function, and for symmetry
 * and a clean end at their support.
 */
#include "kvfilters/engine/interpolators.h"

#include <gtest/gtest.h>

#include <math.h>

#include <cmath>
#include <numbers>
#include <set>
#include <string>
#include <vector>

namespace kv {
namespace {

TEST(InterpolatorTable, NamesNumbersAndKernelSizes) {
    struct Row {
        int32_t number;
        const char* name;
        int32_t kernelSize;
    };
    // clang-format off
    const Row rows[] = {
        {0,  "polynomial  \t16 pixels",           4},
        {1,  "Spline      \t16 pixels",           4},
        {2,  "Spline      \t36 pixels",           6},
        {3,  "Sinc        \t256 pixels",          16},
        {4,  "Spline      \t64 pixels",           8},
        {5,  "Bilinear    \t9 pixels",            2},
        {6,  "Nearest neighbor 1 pixels",         1},
        {7,  "Sinc        \t1024 pixels",         32},
        {8,  "AA Box      \tsmooth 0.5",          0},
        {9,  "AA Bartlett/Triangle smooth 1.0",   0},
        {10, "AA Hermite  \tsmooth 1.0",          0},
        {11, "AA Hanning  \tsmooth 1.0",          0},
        {12, "AA Hamming  \tsmooth 1.0",          0},
        {13, "AA Blackmann\tsmooth 1.0",          0},
        {14, "AA Gaussian 1/sqrt(2) smooth 1.0",  0},
        {15, "AA Gaussian 1/2 smooth 1.0",        0},
        {16, "AA Quadardic  \tsmooth 1.0",        0},
        {17, "AA Cubic      \tsmooth 1.0",        0},
        {18, "AA Catmull-Rom\tsharp 1.0",         0},
        {19, "AA Mitchell   \tsharp 1.0",         0},
        {20, "AA Lanczos2   \tsharp 1.0",         0},
        {21, "AA Lanczos3   \tsharp 1.0",         0},
        {22, "AA Blackman/Bessel sharp 1.0",      0},
        {23, "AA Blackman/sinc  sharp 1.0",       0},
    };
    // clang-format on
    for (const Row& row : rows) {
        // The number is also the index into the array, so an entry out of place fails here.
        const Interpolator& entry = interpolators[row.number];
        EXPECT_EQ(entry.number, row.number);
        EXPECT_STREQ(entry.name, row.name);
        EXPECT_EQ(entry.kernelSize, row.kernelSize) << row.number;
        // Splits the table in two: a plain entry has kernels and weights but no filter kernel, and
        // for the others it is the reverse.
        const bool plain = row.number < kPlainInterpolatorCount;
        for (int32_t bytes : {1, 2, 4})
            EXPECT_EQ(kernelFor(entry, bytes) != nullptr, plain) << row.number << " " << bytes;
        EXPECT_EQ(entry.weights != nullptr, plain);
        // Kernels exist for samples of 1, 2 and 4 bytes only; 3 gives null for plain entries too.
        EXPECT_EQ(kernelFor(entry, 3), nullptr);
        // Compares addresses: the filter returned must be the one inside the table entry, not a
        // copy.
        EXPECT_EQ(findAAFilter(row.number), plain ? nullptr : &entry.filter) << row.number;
        EXPECT_EQ(entry.filter.kernel != nullptr, !plain) << row.number;
    }
    EXPECT_EQ(findAAFilter(-1), nullptr);
    EXPECT_EQ(findAAFilter(24), nullptr);
    // The array has one more entry after the last interpolator, with a null name that ends loops
    // over the table.
    EXPECT_EQ(interpolators[kInterpolatorCount].name, nullptr);
    EXPECT_EQ(interpolators[kInterpolatorCount].number, -1);
}

TEST(InterpolatorTable, LookupByNameOrNumber) {
    std::set<std::string> shortNames;
    for (const Interpolator* e = interpolators; e->name; ++e) {
        shortNames.insert(e->shortName);
        // Both lookups must lead back to this very entry, so a short name that an earlier entry
        // also had would fail.
        EXPECT_EQ(lookupInterpolator(e->shortName), e);
        EXPECT_EQ(lookupInterpolator(std::to_string(e->number).c_str()), e);
        EXPECT_EQ(findInterpolator(e->number), e);
    }
    // The set drops duplicates, so this size shows both that the short names differ and that the
    // loop met the end entry where it should.
    EXPECT_EQ(shortNames.size(), std::size_t(kInterpolatorCount));
    struct Case {
        const char* text;
        int32_t number;  // -1 = not found
    };
    // clang-format off
    const Case cases[] = {
        {"SPLINE36", 2}, {"Nearest", 6}, {"aa-box", 8}, {"aa-blackman-sinc", 23}, {"07", 7},
        {"24", -1}, {"-1", -1}, {"", -1}, {"spline", -1}, {"1e1", -1}, {"0x1", -1},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Numbers are plain decimal: "07" is 7, while "1e1" and "0x1" are refused and not read as
        // 10 or 1. The start of a name, such as "spline", isn't enough, and "24" is one past the
        // last number.
        const Interpolator* e = lookupInterpolator(c.text);
        EXPECT_EQ(e ? e->number : -1, c.number) << c.text;
    }
    EXPECT_EQ(lookupInterpolator(nullptr), nullptr);
    // The end entry carries the number -1, yet asking for -1 must not return it.
    EXPECT_EQ(findInterpolator(-1), nullptr);
    EXPECT_EQ(findInterpolator(24), nullptr);
}

// These two are windowed sincs, whose weights add up to 1 only nearly, so the sum test allows them
// a wider tolerance.
bool isSinc(const Interpolator& e) {
    return e.number == 3 || e.number == 7;
}

// Only for plain entries: the others have a null weights function and a kernel size of 0. The
// function writes kernelSize weights into the buffer.
std::vector<double> weightsAt(const Interpolator& e, double f) {
    std::vector<double> w(static_cast<std::size_t>(e.kernelSize));
    e.weights(f, w.data());
    return w;
}

// Every plain kernel interpolates: at f = 0 tap 0 has weight 1, the others 0.
// Polynomial weights add up to 1 for every fraction; sinc ones nearly. Every
// kernel is symmetric: the weight of tap t at f equals that of tap 1 - t at 1 - f.
TEST(InterpolatorWeights, InterpolateSumAndMirrorForEveryKernel) {
    for (int32_t number = 0; number < kPlainInterpolatorCount; ++number) {
        const Interpolator& e = interpolators[number];
        const int n = e.kernelSize;
        // Index of tap 0 in the weights: with 4 taps it is 1, for taps -1 to 2; with 16 it is 7,
        // for taps -7 to 8.
        const int origin = (n - 1) / 2;
        const std::vector<double> atZero = weightsAt(e, 0.0);
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(atZero[i], i == origin ? 1.0 : 0.0, 1e-12) << number;
        for (int k = 1; k < 64; ++k) {
            // Steps of 1/64 are exact in binary, and so is 1 - f, so the mirrored weights are
            // taken at exactly the mirrored fraction.
            const double f = k / 64.0;
            const std::vector<double> w = weightsAt(e, f);
            const std::vector<double> mirror = weightsAt(e, 1.0 - f);
            double sum = 0.0;
            for (int i = 0; i < n; ++i) {
                sum += w[i];
                // Tap 1 - t sits at index n - 1 - i: with 4 taps, i = 0 is tap -1 and its mirror,
                // tap 2, is at index 3.
                EXPECT_NEAR(w[i], mirror[n - 1 - i], 1e-12) << number << " f=" << f << " i=" << i;
            }
            EXPECT_NEAR(sum, 1.0, isSinc(e) ? 5e-4 : 1e-12) << number << " f=" << f;
        }
    }
}

// The windowed sincs against the formula sinc(d) sinc(d / H), d = |f - t|.
TEST(InterpolatorWeights, WindowedSincFollowsTheFormula) {
    // The case u = 0 is the limit 1; the quotient would be 0 / 0.
    const auto sinc = [](double u) {
        return u == 0.0 ? 1.0 : std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
    };
    for (const auto& [number, half] : {std::pair{3, 8}, std::pair{7, 16}}) {
        const Interpolator& e = interpolators[number];
        ASSERT_EQ(e.kernelSize, 2 * half);
        // Includes fractions very close to 0 and 1, where one of the distances is nearly 0 and the
        // quotient in sinc is most delicate.
        for (double f : {0.0, 1e-9, 0.125, 0.3, 0.5, 0.77, 0.999999}) {
            const std::vector<double> w = weightsAt(e, f);
            for (int i = 0; i < 2 * half; ++i) {
                // Index i is tap i - (half - 1): for half = 8 and f = 0.5, i = 0 is tap -7 at
                // distance 7.5, still inside the window of 8.
                const double d = std::fabs(f - (i - (half - 1)));
                EXPECT_NEAR(w[i], sinc(d) * sinc(d / half), 1e-13) << number << " f=" << f;
            }
        }
    }
}

// Hand-worked values: cubic convolution at f = 0.5 gives -0.09375, 0.59375
// (P(0.5) = 1.25/8 - 2.25/4 + 1), and spline 16 at f = 0.5 gives -0.075, 0.575.
TEST(InterpolatorWeights, HandValuesAtOneHalf) {
    struct Case {
        int32_t number;
        std::vector<double> weights;
    };
    // At one half the taps lie in pairs at equal distances, 0.5 and 1.5 for four taps, so the
    // weights read the same from both ends and add up to 1.
    const Case cases[] = {
        {0, {-0.09375, 0.59375, 0.59375, -0.09375}},
        {1, {-0.075, 0.575, 0.575, -0.075}},
        {5, {0.5, 0.5}},
        {6, {1.0}},
    };
    for (const Case& c : cases) {
        const std::vector<double> w = weightsAt(interpolators[c.number], 0.5);
        // Must stop the test on a mismatch, as the loop indexes both vectors by one size.
        ASSERT_EQ(w.size(), c.weights.size());
        for (std::size_t i = 0; i < w.size(); ++i)
            EXPECT_NEAR(w[i], c.weights[i], 1e-12) << c.number;
    }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// The anti-aliasing filters: supports, and kernel values worked out by hand
// from each formula.
TEST(AAFilterTable, SupportsAndKernelValues) {
    const double pi = std::numbers::pi;
    const double sqrt2pi = std::sqrt(2.0 * pi);
    struct Value {
        double x, k;
    };
    // Points lie on both sides of 0, and where a formula changes pieces some lie on each piece.
    // Windowed filters scale the window by the support: filter 20 at 0.5 is sinc(0.5) = 2 / pi
    // times sinc(0.5 / 2) = 4 sqrt(0.5) / pi.
    struct Row {
        int32_t number;
        double support;
        std::vector<Value> values;
    };
    // clang-format off
    const Row rows[] = {
        {8,  0.5,    {{0.0, 1.0}, {-0.49, 1.0}, {0.49, 1.0}}},
        {9,  1.0,    {{0.0, 1.0}, {0.25, 0.75}, {-0.75, 0.25}}},
        {10, 1.0,    {{0.0, 1.0}, {0.5, 0.5}, {-0.25, 0.84375}}},             // (2|x| - 3) x^2 + 1
        {11, 1.0,    {{0.0, 1.0}, {0.5, 0.5}, {1.0 / 3.0, 0.75}}},            // 0.5 + 0.5 cos(pi x)
        {12, 1.0,    {{0.0, 1.0}, {0.5, 0.54}, {-1.0 / 3.0, 0.77}}},          // 0.54 + 0.46 cos(pi x)
        {13, 1.0,    {{0.0, 1.0}, {0.5, 0.34}, {0.25, 0.42 + 0.5 * std::sqrt(0.5)}}},
        {14, 1.25,   {{0.0, std::sqrt(2.0 / pi)}, {0.5, std::exp(-0.5) * std::sqrt(2.0 / pi)}}},
        {15, 1.0,    {{0.0, 1.0 / sqrt2pi}, {0.5, std::exp(-1.0) / sqrt2pi}}},
        {16, 1.5,    {{0.0, 0.75}, {0.25, 0.6875}, {0.5, 0.5}, {-1.0, 0.125}}},
        {17, 2.0,    {{0.0, 4.0 / 6.0}, {1.0, 1.0 / 6.0}, {-0.5, 23.0 / 48.0}, {1.5, 1.0 / 48.0}}},
        {18, 2.0,    {{0.0, 1.0}, {1.0, 0.0}, {0.5, 0.5625}, {-1.5, -0.0625}}},
        {19, 2.0,    {{0.0, 8.0 / 9.0}, {1.0, 1.0 / 18.0}, {0.5, 0.5347222222222222},
                      {-1.5, -5.0 / 144.0}}},
        {20, 2.0,    {{0.0, 1.0}, {0.5, (2.0 / pi) * (4.0 * std::sqrt(0.5) / pi)},
                      {1.5, (-2.0 / (3.0 * pi)) * (4.0 * std::sqrt(0.5) / (3.0 * pi))}}},
        {21, 3.0,    {{0.0, 1.0}, {1.5, (-2.0 / (3.0 * pi)) * (2.0 / pi)}}},
        {22, 3.2383, {{0.0, pi / 4.0}}},
        {23, 4.0,    {{0.0, 1.0}, {2.0, 0.0}, {0.5, (2.0 / pi) * (0.42 + 0.5 * std::cos(pi / 8.0) +
                                                               0.08 * std::cos(pi / 4.0))}}},
    };
    // clang-format on
    for (const Row& row : rows) {
        const AAFilter* f = findAAFilter(row.number);
        ASSERT_NE(f, nullptr) << row.number;
        // Compared exactly, since the support is a stored constant and not a computed value.
        EXPECT_EQ(f->support, row.support) << row.number;
        for (const Value& v : row.values)
            EXPECT_NEAR(f->kernel(v.x, f->support), v.k, 1e-12) << row.number << " x=" << v.x;
    }
}

// Filter 22 against J1 of the C library away from 0: J1(pi x) / (2x) times
// the Blackman window of x / G.
TEST(AAFilterTable, BesselFilterUsesTheLibraryBesselFunction) {
    const AAFilter* f = findAAFilter(22);
    ASSERT_NE(f, nullptr);
    const double pi = std::numbers::pi;
    // Leaves out 0, where the formula divides by 0; the table test above checks the limit pi / 4
    // there. The last point, 3.2, is just inside the support of 3.2383.
    for (double x : {0.3, -1.1, 2.5, 3.2}) {
        const double u = x / f->support;
        const double window = 0.42 + 0.5 * std::cos(pi * u) + 0.08 * std::cos(2.0 * pi * u);
        // j1 is a POSIX function in the global namespace, declared by <math.h>, and has no
        // counterpart of that name in std.
        EXPECT_NEAR(f->kernel(x, f->support), ::j1(pi * x) / (2.0 * x) * window, 1e-15) << x;
    }
}

// Every filter: even, and 0 from its support on (an offset counts only when
// |x| < G); the box is 1 right up to it.
TEST(AAFilterTable, EveryFilterIsEvenAndEndsAtItsSupport) {
    for (int32_t number = kPlainInterpolatorCount; number < kInterpolatorCount; ++number) {
        const AAFilter* f = findAAFilter(number);
        ASSERT_NE(f, nullptr);
        const double g = f->support;
        // Not every formula reaches 0 here by itself: filter 12, 0.54 + 0.46 cos(pi x), would give
        // 0.08 at x = 1. The kernel has to cut off at the support on its own.
        EXPECT_EQ(f->kernel(g, g), 0.0) << number;
        EXPECT_EQ(f->kernel(-g, g), 0.0) << number;
        EXPECT_EQ(f->kernel(g + 0.3, g), 0.0) << number;
        for (int k = 0; k < 40; ++k) {
            // Runs from 0 to 39/40 of the support, so each point is inside it.
            const double x = g * k / 40.0;
            EXPECT_NEAR(f->kernel(x, g), f->kernel(-x, g), 1e-15) << number << " x=" << x;
        }
    }
    const AAFilter* box = findAAFilter(8);
    // The largest double below 0.5 still gives 1, while 0.5 itself gave 0 in the loop above; this
    // pins the edge to a single step.
    EXPECT_EQ(box->kernel(std::nextafter(0.5, 0.0), 0.5), 1.0);
    EXPECT_EQ(box->kernel(-std::nextafter(0.5, 0.0), 0.5), 1.0);
}

}  // namespace
}  // namespace kv
