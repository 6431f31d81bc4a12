// Closed-form real roots of polynomials of degree up to three. Coefficients
// are given from the constant term up; roots come in no particular order and
// may repeat. Pure functions, no allocation.
#pragma once

#include <cstdint>

namespace kv {

// Real roots of c[0] + c[1]*x + c[2]*x^2 into roots[0 .. *count - 1].
// c[2] = 0: the linear root -c[0]/c[1]; for c[1] = 0 as well, the single root
// 0 when c[0] = 0 (zero throughout) and no root otherwise.
// c[2] != 0: no root when 4*c[2]*c[0] > c[1]^2, else two roots (equal ones for
// a double root).
void solveQuadratic(const double c[3], int32_t* count, double roots[2]);

// Real roots of c[0] + c[1]*x + c[2]*x^2 + c[3]*x^3 into roots[0 .. *count - 1].
// c[3] = 0: solveQuadratic on c[0..2]. Otherwise from the discriminant
// D = q^2 + p^3 of the reduced cubic: D >= 0 gives one root (Cardano's formula;
// with D = 0 and a double root beside a simple one, only the simple root is
// reported), D < 0 gives three roots (trigonometric method).
void solveCubic(const double c[4], int32_t* count, double roots[3]);

}  // namespace kv
