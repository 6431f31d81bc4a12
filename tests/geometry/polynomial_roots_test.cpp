/*
 * Feeds tables of coefficients to solveQuadratic and solveCubic and compares the real roots they
 * report with the expected ones. Each row takes the same path: the solver fills a count and an
 * array, then expectRoots checks the count and compares a sorted copy of the roots pairwise. The
 * solvers may therefore return roots in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "kvfilters/geometry/polynomial_roots.h"

namespace kv {
namespace {

struct RootCase {
    const char* what;
    // Quadratic rows give three values and leave c[3] at zero; {6, -5, 1} means 6 - 5x + x^2.
    double c[4];                // constant term first
    // Must be written in ascending order, because only the solver's roots are sorted before
    // comparing.
    std::vector<double> roots;  // expected, ascending
    double tolerance;
};

std::vector<double> sorted(const double* roots, int32_t count) {
    std::vector<double> out(roots, roots + count);
    std::sort(out.begin(), out.end());
    return out;
}

void expectRoots(const RootCase& row, const double* roots, int32_t count) {
    // A wrong count leaves this helper at once, so the loop never indexes past row.roots; the
    // caller still goes on to the next row.
    ASSERT_EQ(count, static_cast<int32_t>(row.roots.size())) << row.what;
    const std::vector<double> got = sorted(roots, count);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], row.roots[i], row.tolerance) << row.what << " root " << i;
    }
}

TEST(PolynomialRoots, QuadraticTable) {
    // clang-format off
    const RootCase rows[] = {
        {"zero throughout",        {0, 0, 0},   {0.0},        0},
        {"non-zero constant",      {5, 0, 0},   {},           0},
        {"linear 3 - 2x",          {3, -2, 0},  {1.5},        0},
        {"(x-2)(x-3)",             {6, -5, 1},  {2.0, 3.0},   1e-15},
        {"double root (x-1)^2",    {1, -2, 1},  {1.0, 1.0},   0},
        {"x^2 + 1 has none",       {1, 0, 1},   {},           0},
        {"-(x-2)(x+1)",            {2, 1, -1},  {-1.0, 2.0},  1e-15},
        {"-0.5 + 0.5x^2 -> +-1",   {-0.5, 0, 0.5}, {-1.0, 1.0}, 1e-15},
    };
    // clang-format on
    for (const RootCase& row : rows) {
        // No row expects -1, so a solver that leaves the count unset fails.
        int32_t count = -1;
        double roots[2] = {};
        solveQuadratic(row.c, &count, roots);
        expectRoots(row, roots, count);
    }
}

// Repeated roots differ from the quadratic table, where (x-1)^2 gives 1 twice: here x^3 gives a
// single 0, and (x-1)^2 (x+2) gives only -2.
TEST(PolynomialRoots, CubicTable) {
    // clang-format off
    const RootCase rows[] = {
        {"leading zero: (x-2)(x-3)",    {6, -5, 1, 0},   {2.0, 3.0},        1e-15},
        {"two leading zeros: linear",   {3, -2, 0, 0},   {1.5},             0},
        {"zero throughout",             {0, 0, 0, 0},    {0.0},             0},
        {"non-zero constant",           {7, 0, 0, 0},    {},                0},
        {"leading zero, no real root",  {1, 0, 1, 0},    {},                0},
        {"(x-1)(x-2)(x-3)",             {-6, 11, -6, 1}, {1.0, 2.0, 3.0},   1e-12},
        {"-(x+1)x(x-2)",                {0, 2, 1, -1},   {-1.0, 0.0, 2.0},  1e-12},
        {"0.5(x+4)(x-0.25)(x-10)",      {5, -19.25, -3.125, 0.5}, {-4.0, 0.25, 10.0}, 1e-12},
        {"x^3 - 1: one real root",      {-1, 0, 0, 1},   {1.0},             1e-15},
        {"(x-1)(x^2+x+2)",              {-2, 1, 0, 1},   {1.0},             1e-14},
        {"x^3: triple root at 0",       {0, 0, 0, 1},    {0.0},             0},
        {"(x-1)^2 (x+2): simple only",  {2, -3, 0, 1},   {-2.0},            1e-15},
    };
    // clang-format on
    for (const RootCase& row : rows) {
        int32_t count = -1;
        double roots[3] = {};
        solveCubic(row.c, &count, roots);
        expectRoots(row, roots, count);
    }
}

}  // namespace
}  // namespace kv
