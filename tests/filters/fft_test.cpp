/*
 * Tests the in-place Fourier transforms fftn and fftradix, on separate arrays of real and
 * imaginary parts, along with fftFree. Larger cases fill the arrays with repeatable data, compute
 * a long double reference from the definition before the call overwrites its input, and then
 * compare errors relative to the largest reference value. Other tests use inputs whose transform
 * is known in closed form, such as an impulse, or compare two calls that must agree exactly. The
 * refusal tests capture stderr and check both the return code of -1 and the exact message text.
 */
#include "kvfilters/filters/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

namespace kv {
namespace {

using Complex = std::complex<long double>;

// Deterministic test data: a mix of slow waves and a pseudo-random part.
void fillData(std::vector<double>* re, std::vector<double>* im) {
    // The generator restarts here on every call, so two calls with the same size give identical
    // data. The size is taken from re, and im must be at least as long.
    uint32_t state = 12345;
    for (std::size_t k = 0; k < re->size(); ++k) {
        // Unsigned arithmetic wraps modulo 2^32, which is the generator's modulus. Dropping the
        // low 8 bits leaves a 24-bit integer, so dividing by 2^24 gives a value in [0, 1), and
        // subtracting 0.5 centres it on zero.
        state = state * 1664525u + 1013904223u;
        (*re)[k] = std::sin(0.37 * double(k)) + double(state >> 8) / double(1u << 24) - 0.5;
        // A second draw keeps the imaginary noise different from the real noise at the same index.
        state = state * 1664525u + 1013904223u;
        (*im)[k] = std::cos(0.11 * double(k)) + double(state >> 8) / double(1u << 24) - 0.5;
    }
}

// The transform straight from its definition, dimension by dimension (the
// multidimensional sum separates), in long double:
// X[k] = sum_j x[j] exp(sign 2 pi i j k / n) along every dimension.
std::vector<Complex> naiveDft(const std::vector<int32_t>& dims, const std::vector<double>& re,
                              const std::vector<double>& im, int sign) {
    // The product of dims must equal re.size(): the passes below index by strides built from dims
    // and make no bounds check of their own.
    std::vector<Complex> data(re.size());
    for (std::size_t k = 0; k < re.size(); ++k) data[k] = Complex(re[k], im[k]);
    // The first dimension varies fastest in memory. For dims {6, 10} the first pass uses stride 1
    // and span 6, the second stride 6 and span 60.
    std::size_t stride = 1;
    for (const int32_t n : dims) {
        // One full turn is tabulated per dimension, so each root is a single rounded cosine and
        // sine, with no error built up by repeated multiplication. The sign only flips the sine,
        // which conjugates the root.
        std::vector<Complex> roots(static_cast<std::size_t>(n));
        for (int32_t k = 0; k < n; ++k) {
            const long double angle = 2.0L * std::numbers::pi_v<long double> * k / n;
            roots[std::size_t(k)] = Complex(std::cos(angle), sign * std::sin(angle));
        }
        // Each output needs all n inputs of its line, so the line is copied out and the results
        // are collected in out before anything is written back.
        std::vector<Complex> line(static_cast<std::size_t>(n)), out(static_cast<std::size_t>(n));
        const std::size_t span = stride * std::size_t(n);
        // outer steps over blocks of span entries and inner over the offsets within one stride, so
        // together they visit every line along this dimension once.
        for (std::size_t outer = 0; outer < data.size(); outer += span)
            for (std::size_t inner = 0; inner < stride; ++inner) {
                for (int32_t j = 0; j < n; ++j)
                    line[std::size_t(j)] = data[outer + inner + j * stride];
                for (int32_t k = 0; k < n; ++k) {
                    long double sumRe = 0, sumIm = 0;
                    std::size_t e = 0;  // j k mod n
                    for (int32_t j = 0; j < n; ++j) {
                        const Complex& x = line[std::size_t(j)];
                        const Complex& w = roots[e];
                        sumRe += x.real() * w.real() - x.imag() * w.imag();
                        sumIm += x.real() * w.imag() + x.imag() * w.real();
                        // Both e and k are below n, so their sum is below 2n and one subtraction
                        // brings it back into range. With n = 5 and k = 3, e runs 0, 3, 1, 4, 2.
                        e += std::size_t(k);
                        if (e >= std::size_t(n)) e -= std::size_t(n);
                    }
                    out[std::size_t(k)] = Complex(sumRe, sumIm);
                }
                for (int32_t k = 0; k < n; ++k)
                    data[outer + inner + k * stride] = out[std::size_t(k)];
            }
        // The span of this dimension is the distance between neighbours along the next one.
        stride = span;
    }
    return data;
}

// Number of complex entries in an array of these dimensions; an empty list gives 1. Each factor is
// widened before multiplying, so the product isn't limited to 32 bits.
std::size_t product(const std::vector<int32_t>& dims) {
    std::size_t n = 1;
    for (const int32_t d : dims) n *= std::size_t(d);
    return n;
}

// Largest difference relative to the largest magnitude of the reference.
double relativeError(const std::vector<Complex>& expected, const std::vector<double>& re,
                     const std::vector<double>& im) {
    long double largest = 0, error = 0;
    for (std::size_t k = 0; k < expected.size(); ++k) {
        largest = std::max(largest, std::abs(expected[k]));
        // The modulus of the complex difference counts the real and imaginary errors together.
        error = std::max(error, std::abs(expected[k] - Complex(re[k], im[k])));
    }
    // An all-zero reference would mean dividing by zero, so the absolute error is returned in that
    // case.
    return double(largest > 0 ? error / largest : error);
}

// Runs fn with stderr captured and returns what it wrote.
template <class F>
std::string stderrOf(F fn) {
    // GoogleTest allows one stderr capture at a time, so fn must not start another, and each
    // capture has to be ended by fetching its text.
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// One case for the comparison with naiveDft: the lengths, with the fastest varying dimension
// first, and the bound its relativeError must stay below.
struct Shape {
    std::vector<int32_t> dims;
    double tolerance;  // relative to the largest magnitude
};

// clang-format off
const Shape kNaiveShapes[] = {
    {{1, 1},        1e-15},
    {{4},           1e-15},
    {{6, 10},       1e-14},
    {{7, 11},       1e-14},
    {{1000, 3},     1e-13},
    {{97},          1e-14},  // prime: the general odd butterfly alone
    {{1009},        1e-14},  // a large prime: through its chirp
    {{3, 1013, 2},  1e-14},
    {{3, 4, 5},     1e-14},  // three dimensions, every special butterfly
    {{2, 49, 13},   1e-14},  // a square odd factor and a general one in one length
    {{64, 25},      1e-14},
};
// clang-format on

TEST(Fftn, MatchesTheNaiveTransformInBothDirections) {
    for (const Shape& shape : kNaiveShapes) {
        for (const int sign : {1, -1}) {
            SCOPED_TRACE(testing::Message()
                         << "dims " << testing::PrintToString(shape.dims) << " sign " << sign);
            const std::size_t n = product(shape.dims);
            std::vector<double> re(n), im(n);
            // The transform works in place, so the data is filled again for each direction, and
            // the reference has to be computed before fftn overwrites it.
            fillData(&re, &im);
            const std::vector<Complex> expected = naiveDft(shape.dims, re, im, sign);
            ASSERT_EQ(
                fftn(int32_t(shape.dims.size()), shape.dims.data(), re.data(), im.data(), sign, 0),
                0);
            EXPECT_LT(relativeError(expected, re, im), shape.tolerance);
        }
    }
    fftFree();
}

TEST(Fftn, LongLengthsWithLargePrimesAtSampledFrequencies) {
    // Lengths too long for the whole naive transform: every 97th frequency
    // and the last one, each summed from the definition.
    for (const int32_t n : {101 * 103, 2 * 4001, 65536 + 1}) {  // 65537 is prime
        SCOPED_TRACE(n);
        std::vector<double> re(static_cast<std::size_t>(n)), im(static_cast<std::size_t>(n));
        fillData(&re, &im);
        // The input is kept because the sums below need it after the transform has replaced it.
        const std::vector<double> re0 = re, im0 = im;
        // With a null dimension list the first argument is itself the length of a single
        // dimension.
        ASSERT_EQ(fftn(n, nullptr, re.data(), im.data(), -1, 0), 0);
        std::vector<long double> cosine(static_cast<std::size_t>(n)), sine(cosine.size());
        for (int32_t e = 0; e < n; ++e) {
            // The minus sign matches the direction -1 passed to fftn above, so the sums below need
            // no separate sign.
            const long double angle = -2.0L * std::numbers::pi_v<long double> * e / n;
            cosine[std::size_t(e)] = std::cos(angle);
            sine[std::size_t(e)] = std::sin(angle);
        }
        long double largest = 0, error = 0;
        // Steps by 97 while that stays below n, then goes to n - 1, and from there past the end.
        // For n = 10403 the last values are 10379 and 10402; the next, 10499, ends the loop.
        for (int32_t k = 0; k < n; k = k + 97 < n || k == n - 1 ? k + 97 : n - 1) {
            long double sumRe = 0, sumIm = 0;
            std::size_t e = 0;  // j k mod n
            // The index e follows j k mod n by additions, as in naiveDft, so the large product j k
            // is never formed.
            for (std::size_t j = 0; j < std::size_t(n); ++j) {
                const long double c = cosine[e], s = sine[e];
                sumRe += re0[j] * c - im0[j] * s;
                sumIm += re0[j] * s + im0[j] * c;
                e += std::size_t(k);
                if (e >= std::size_t(n)) e -= std::size_t(n);
            }
            const Complex expected(sumRe, sumIm);
            largest = std::max(largest, std::abs(expected));
            error = std::max(error,
                             std::abs(expected - Complex(re[std::size_t(k)], im[std::size_t(k)])));
        }
        // The largest magnitude comes from the sampled frequencies alone, so the ratio is relative
        // to those and not to the whole spectrum.
        EXPECT_LT(double(error / largest), 1e-14);
    }
    fftFree();
}

// Two unscaled transforms in opposite directions multiply the data by the number of entries. The
// scaling -1 in the second call divides by that number, which is 60 for {6, 10}.
TEST(Fftn, ForwardThenScaledInverseGivesTheInputBack) {
    const std::vector<std::vector<int32_t>> shapes = {{6, 10},      {7, 11}, {1000, 3}, {4096, 1},
                                                      {30, 30, 30}, {1, 17}, {3, 1, 8}};
    for (const auto& dims : shapes) {
        SCOPED_TRACE(testing::PrintToString(dims));
        const std::size_t n = product(dims);
        std::vector<double> re(n), im(n);
        fillData(&re, &im);
        const std::vector<double> re0 = re, im0 = im;
        ASSERT_EQ(fftn(int32_t(dims.size()), dims.data(), re.data(), im.data(), 1, 0), 0);
        ASSERT_EQ(fftn(int32_t(dims.size()), dims.data(), re.data(), im.data(), -1, -1), 0);
        double error = 0;
        for (std::size_t k = 0; k < n; ++k)
            error = std::max({error, std::abs(re[k] - re0[k]), std::abs(im[k] - im0[k])});
        // This bound is absolute: fillData keeps each value within about 1.5 of zero, so no
        // division by a magnitude is needed.
        EXPECT_LT(error, 1e-13);
    }
    fftFree();
}

// Only the term at index 0 is nonzero, and its root is exp(0) = 1 at every frequency, so each
// output is 1 + 0i whatever the lengths.
TEST(Fftn, ImpulseAtZeroGivesOnesEverywhere) {
    for (const auto& dims : std::vector<std::vector<int32_t>>{{1, 1}, {12}, {7, 11}, {8, 9, 10}}) {
        SCOPED_TRACE(testing::PrintToString(dims));
        const std::size_t n = product(dims);
        std::vector<double> re(n, 0.0), im(n, 0.0);
        re[0] = 1.0;
        ASSERT_EQ(fftn(int32_t(dims.size()), dims.data(), re.data(), im.data(), 1, 0), 0);
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_NEAR(re[k], 1.0, 1e-15) << k;
            EXPECT_NEAR(im[k], 0.0, 1e-15) << k;
        }
    }
}

// The comparison is exact, so length 4 must not go through rounded roots: cos(pi / 2) computed in
// double is about 6e-17, not 0. A negative zero still passes, since it compares equal to zero.
TEST(Fftn, ImpulseAtOneOfLengthFourTurnsByQuarters) {
    for (const int sign : {1, -1}) {
        std::vector<double> re{0, 1, 0, 0}, im{0, 0, 0, 0};
        ASSERT_EQ(fftn(4, nullptr, re.data(), im.data(), sign, 0), 0);
        // exp(sign 2 pi i k / 4): 1, sign i, -1, -sign i
        EXPECT_EQ(re, (std::vector<double>{1, 0, -1, 0}));
        EXPECT_EQ(im, (std::vector<double>{0, double(sign), 0, -double(sign)}));
    }
}

// A transform of one entry is that entry, and dividing by N = 1 changes nothing. Both values are
// exact in binary, so plain equality is right.
TEST(Fftn, OneByOneIsUnchangedAndScalingDividesByOne) {
    const int32_t dims[2] = {1, 1};
    double re = 3.5, im = -2.25;
    ASSERT_EQ(fftn(2, dims, &re, &im, 1, 0), 0);
    EXPECT_EQ(re, 3.5);
    EXPECT_EQ(im, -2.25);
    ASSERT_EQ(fftn(2, dims, &re, &im, -1, -1), 0);
    EXPECT_EQ(re, 3.5);
    EXPECT_EQ(im, -2.25);
}

TEST(Fftn, ScalingRules) {
    struct Case {
        double scaling;
        double divisor;  // of the unscaled result, N = 16
    };
    // A positive scaling is itself the divisor, and 0 leaves the result unscaled. The values -1
    // and -0.5 divide by N = 16, while -2 and -7 divide by the square root, 4. The entry 0.5 shows
    // that a divisor below 1 enlarges the result.
    const Case cases[] = {{0, 1},  {1, 1},  {-1, 16}, {-0.5, 16},
                          {-2, 4}, {-7, 4}, {4, 4},   {0.5, 0.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scaling);
        std::vector<double> re(16, 0.0), im(16, 0.0);
        re[0] = 1.0;  // the transform is 1 everywhere
        ASSERT_EQ(fftn(16, nullptr, re.data(), im.data(), 1, c.scaling), 0);
        for (std::size_t k = 0; k < 16; ++k) EXPECT_DOUBLE_EQ(re[k], 1.0 / c.divisor) << k;
    }
}

TEST(Fftn, DimensionListsEndedByZero) {
    std::vector<double> re(6 * 10), im(6 * 10);
    fillData(&re, &im);
    std::vector<double> re2 = re, im2 = im;
    // With a count of 0 the list is read up to its zero entry, so both calls below transform 6 x
    // 10. With a count of 2 the zero is not part of the list.
    const int32_t dims[3] = {6, 10, 0};
    ASSERT_EQ(fftn(0, dims, re.data(), im.data(), 1, 0), 0);
    ASSERT_EQ(fftn(2, dims, re2.data(), im2.data(), 1, 0), 0);
    // Both calls do the same arithmetic on the same data, so the results must match exactly,
    // without a tolerance.
    EXPECT_EQ(re, re2);
    EXPECT_EQ(im, im2);
}

TEST(Fftn, SignMagnitudeIsTheDistanceBetweenEntries) {
    // Every third entry is used; the others must stay as they are.
    const std::vector<int32_t> dims{6, 5};
    const std::size_t n = product(dims);
    std::vector<double> re(n), im(n);
    fillData(&re, &im);
    const std::vector<Complex> expected = naiveDft(dims, re, im, -1);
    // The value 7.0 marks the gaps, so a write to any of them with another value shows up below.
    std::vector<double> spacedRe(3 * n, 7.0), spacedIm(3 * n, 7.0);
    for (std::size_t k = 0; k < n; ++k) {
        spacedRe[3 * k] = re[k];
        spacedIm[3 * k] = im[k];
    }
    // The sign of -3 gives the direction and its magnitude the spacing: entry k lies at index 3 k.
    // The scaling -1 divides by the 30 entries transformed, not by the 90 array elements.
    ASSERT_EQ(fftn(2, dims.data(), spacedRe.data(), spacedIm.data(), -3, -1), 0);
    for (std::size_t k = 0; k < n; ++k) {
        re[k] = spacedRe[3 * k];
        im[k] = spacedIm[3 * k];
        for (std::size_t gap = 1; gap < 3; ++gap) {
            EXPECT_EQ(spacedRe[3 * k + gap], 7.0);
            EXPECT_EQ(spacedIm[3 * k + gap], 7.0);
        }
    }
    std::vector<Complex> scaled = expected;
    // The reference is unscaled, so it is divided by 30 here to match the scaled call.
    for (Complex& z : scaled) z /= static_cast<long double>(n);
    EXPECT_LT(relativeError(scaled, re, im), 1e-14);
}

// Covers a zero or negative length inside the counted list, a list that ends at once, a missing
// list with count 0, and a sign of 0, which gives neither direction nor spacing. The outer check
// compares the message, the inner one the return code.
TEST(Fftn, DimensionErrors) {
    double re[4] = {1, 2, 3, 4}, im[4] = {0, 0, 0, 0};
    const int32_t withZero[2] = {2, 0};
    const int32_t negative[2] = {2, -2};
    const int32_t emptyList[1] = {0};
    const std::string message = "Error: fftn() - dimension error\n";
    EXPECT_EQ(stderrOf([&] { EXPECT_EQ(fftn(2, withZero, re, im, 1, 0), -1); }), message);
    EXPECT_EQ(stderrOf([&] { EXPECT_EQ(fftn(2, negative, re, im, 1, 0), -1); }), message);
    EXPECT_EQ(stderrOf([&] { EXPECT_EQ(fftn(0, emptyList, re, im, 1, 0), -1); }), message);
    EXPECT_EQ(stderrOf([&] { EXPECT_EQ(fftn(0, nullptr, re, im, 1, 0), -1); }), message);
    EXPECT_EQ(stderrOf([&] { EXPECT_EQ(fftn(4, nullptr, re, im, 0, 0), -1); }), message);
    // A refused call must leave the data as it was.
    EXPECT_EQ(re[0], 1.0);
    EXPECT_EQ(re[3], 4.0);
}

TEST(Fftn, TwelveFactorsAreRefusedBeforeTheDataIsTouched) {
    // 2^24 factors into twelve 4s. The arrays are far shorter than the length:
    // the refusal must come before any entry is read or written.
    double re[1] = {1.0}, im[1] = {2.0};
    const std::string err = stderrOf([&] { EXPECT_EQ(fftn(1 << 24, nullptr, re, im, 1, 0), -1); });
    // Both messages are expected, in this order, from the one refused call.
    EXPECT_EQ(err,
              "Error: fftradix() - exceeded number of factors\n"
              "Error: fftradix() - insufficient memory.\n");
    EXPECT_EQ(re[0], 1.0);
    EXPECT_EQ(im[0], 2.0);
}

// 14 = 2 * 7, and 7 needs the general odd step. The seventh argument limits the factor that can be
// handled: 6 is too small for it, 7 is just enough.
TEST(Fftn, GeneralFactorAboveTheWorkSizeIsRefused) {
    std::vector<double> re(14, 1.0), im(14, 0.0);
    const std::string err =
        stderrOf([&] { EXPECT_EQ(fftradix(re.data(), im.data(), 14, 14, 14, 1, 6, 14), -1); });
    EXPECT_EQ(err, "Error: fftradix() - insufficient memory.\n");
    // With room for the factor 7 the same call works.
    EXPECT_EQ(fftradix(re.data(), im.data(), 14, 14, 14, 1, 7, 14), 0);
    // The output at frequency 0 is the sum of the inputs, fourteen ones. As the arrays are reused,
    // this also needs the refused call to have left that sum unchanged.
    EXPECT_NEAR(re[0], 14.0, 1e-13);
}

TEST(Fftradix, TransformsOneDimensionOfSeveral) {
    // The second dimension of 4 x 6 x 2: span 24, every other dimension untouched.
    const std::vector<int32_t> dims{4, 6, 2};
    const std::size_t n = product(dims);
    std::vector<double> re(n), im(n);
    fillData(&re, &im);
    std::vector<Complex> expected(n);
    for (std::size_t outer = 0; outer < 2; ++outer)
        for (std::size_t inner = 0; inner < 4; ++inner)
            for (std::size_t k = 0; k < 6; ++k) {
                Complex sum = 0;
                for (std::size_t j = 0; j < 6; ++j) {
                    const long double angle = 2.0L * std::numbers::pi_v<long double> * (j * k) / 6;
                    // Entry j of the second dimension lies 4 apart, the length of the first, and
                    // each step of the third dimension skips a block of 4 * 6 = 24.
                    const std::size_t at = outer * 24 + j * 4 + inner;
                    sum += Complex(re[at], im[at]) * Complex(std::cos(angle), std::sin(angle));
                }
                expected[outer * 24 + k * 4 + inner] = sum;
            }
    // The total is 48, the length to transform 6 and the span 24, which is that length times the
    // lengths of the dimensions before it.
    ASSERT_EQ(fftradix(re.data(), im.data(), n, 6, 24, 1, 6, 6), 0);
    EXPECT_LT(relativeError(expected, re, im), 1e-15);
}

// In the first call 5 divides neither the total nor the span of 12. In the second, 4 divides the
// span 8, but 8 does not divide the total 12.
TEST(Fftradix, InconsistentSpansAreRefused) {
    std::vector<double> re(12, 0.0), im(12, 0.0);
    const std::string message = "Error: fftradix() - dimension error\n";
    EXPECT_EQ(stderrOf([&] { EXPECT_EQ(fftradix(re.data(), im.data(), 12, 5, 12, 1, 5, 5), -1); }),
              message);
    EXPECT_EQ(stderrOf([&] { EXPECT_EQ(fftradix(re.data(), im.data(), 12, 4, 8, 1, 4, 4), -1); }),
              message);
    EXPECT_EQ(fftradix(re.data(), im.data(), 12, 1, 12, 1, 1, 1), 0);  // length 1: nothing to do
}

// The repeated calls check that fftFree may run again with no transform in between. The exact
// comparison checks that a transform after it gives the same values as one before it.
TEST(FftFree, IsHarmlessAnyTimeAndTransformsStillWork) {
    fftFree();
    fftFree();
    std::vector<double> re(30), im(30);
    fillData(&re, &im);
    std::vector<double> re2 = re, im2 = im;
    ASSERT_EQ(fftn(30, nullptr, re.data(), im.data(), 1, 0), 0);
    fftFree();
    ASSERT_EQ(fftn(30, nullptr, re2.data(), im2.data(), 1, 0), 0);
    EXPECT_EQ(re, re2);
    EXPECT_EQ(im, im2);
    fftFree();
    fftFree();
}

}  // namespace
}  // namespace kv
