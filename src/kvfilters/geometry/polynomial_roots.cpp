/*
 * Solves real polynomial equations up to degree three in closed form, writing the roots and their
 * count through the caller's pointers. A cubic with a zero leading coefficient falls through to
 * the quadratic solver, which in turn drops to the linear case, so neither divides by a zero
 * leading coefficient. Those tests are exact, with no tolerance for nearly zero values.
 */
#include "kvfilters/geometry/polynomial_roots.h"

#include <algorithm>
#include <cmath>

namespace kv {

namespace {

constexpr double kOneThird = 0.3333333333333333;
constexpr double kTwoOver27 = 0.07407407407407407;
constexpr double kPiOverThree = 1.0471975511965976;

// pow on the magnitude keeps the sign of negative arguments.
double signedCubeRoot(double v) {
    if (v == 0.0) return 0.0;
    const double magnitude = std::pow(std::fabs(v), kOneThird);
    return v < 0.0 ? -magnitude : magnitude;
}

}  // namespace

void solveQuadratic(const double c[3], int32_t* count, double roots[2]) {
    if (c[2] == 0.0) {
        if (c[1] == 0.0) {
            if (c[0] == 0.0) {
                roots[0] = 0.0;
                *count = 1;
            } else {
                *count = 0;
            }
        } else {
            roots[0] = -c[0] / c[1];
            *count = 1;
        }
        return;
    }
    const double square = c[1] * c[1];
    const double product = 4.0 * c[2] * c[0];
    // Tested before the square root, whose argument therefore cannot be negative. For 2 - 3x +
    // x^2, square is 9 and product 8, so root is 1 and the results are 2 and 1.
    if (product > square) {
        *count = 0;
        return;
    }
    const double root = std::sqrt(square - product);
    roots[0] = (root - c[1]) / (2.0 * c[2]);
    roots[1] = (-c[1] - root) / (2.0 * c[2]);
    *count = 2;
}

void solveCubic(const double c[4], int32_t* count, double roots[3]) {
    if (c[3] == 0.0) {
        solveQuadratic(c, count, roots);
        return;
    }
    const double a = c[2] / c[3];
    const double b = c[1] / c[3];
    const double e = c[0] / c[3];
    // Substituting x = t - a/3 turns the monic cubic into t^3 + 3pt + 2q = 0; offset is that a/3,
    // taken off each root at the end.
    const double p = (b - a * a * kOneThird) * kOneThird;
    const double q = (kTwoOver27 * a * a * a - a * b * kOneThird + e) / 2.0;
    const double discriminant = q * q + p * p * p;
    const double offset = c[2] / (3.0 * c[3]);
    if (discriminant >= 0.0) {
        const double s = std::sqrt(discriminant);
        roots[0] = signedCubeRoot(s - q) + signedCubeRoot(-q - s) - offset;
        *count = 1;
        return;
    }
    // With the products rounded as written, D < 0 already gives |q| <= sqrt(-p^3);
    // the clamp keeps acos defined should a compiler fuse them differently.
    const double cosine = std::clamp(-q / std::sqrt(-p * p * p), -1.0, 1.0);
    const double phi = std::acos(cosine) * kOneThird;
    // D < 0 forces p < 0, because q^2 is never negative, so this root is real.
    const double m = std::sqrt(-p);
    // For -6 + 11x - 6x^2 + x^3, p = -1/3, q = 0 and offset = -2, so phi = pi/6 and the roots come
    // out as 3, 2, 1.
    roots[0] = 2.0 * m * std::cos(phi) - offset;
    roots[1] = -2.0 * m * std::cos(phi + kPiOverThree) - offset;
    roots[2] = -2.0 * m * std::cos(phi - kPiOverThree) - offset;
    *count = 3;
}

}  // namespace kv
