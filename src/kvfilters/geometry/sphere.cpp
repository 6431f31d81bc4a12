// Sphere rotations and their support functions.
#include <cmath>

#include "kvfilters/geometry/projections.h"

namespace kv {

namespace {

void multiply(const double a[3][3], const double b[3][3], double out[3][3]) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
        }
    }
}

}  // namespace

// Wraps the shifted x into -halfTurn to halfTurn, both ends included, and passes y through. With
// halfTurn 100 and a shifted x of 950, fmod by 200 gives 150 and one subtraction gives -50. A NaN
// halfTurn also fails the h > 0 test, so it returns 0 with x shifted but not wrapped.
int32_t yawEquirect(double x, double y, double* outX, double* outY, void* params) {
    const auto* p = static_cast<const YawBlock*>(params);
    const double h = p->halfTurn;
    double xp = x + p->yawShift;
    *outY = y;
    // The wrapping loops below would never end for an infinite point or a
    // sphere without extent.
    if (!(h > 0.0) || !std::isfinite(xp)) {
        *outX = xp;
        return 0;
    }
    // Far-off points are brought near first so that the loops stay short.
    if (std::fabs(xp) > 8.0 * h) xp = std::fmod(xp, 2.0 * h);
    while (xp < -h) xp += 2.0 * h;
    while (xp > h) xp -= 2.0 * h;
    *outX = xp;
    return 1;
}

// Reads the distance r from the centre as the angle r / d from the third axis, turns the unit
// vector at that angle and lays the new angle out flat again. With d = 100, an identity matrix and
// the point (50, 0), theta is 0.5, rho is 0.479 and the result is (50, 0) again.
int32_t rotateSphere(double x, double y, double* outX, double* outY, void* params) {
    const auto* p = static_cast<const RotationBlock*>(params);
    const double(*m)[3] = p->matrix;
    const double d = *p->distance;
    const double r = std::sqrt(x * x + y * y);
    const double theta = r / d;
    const double s = r == 0.0 ? 0.0 : std::sin(theta) / r;
    const double v[3] = {s * x, s * y, std::cos(theta)};
    double w[3];
    for (int j = 0; j < 3; ++j) w[j] = v[0] * m[0][j] + v[1] * m[1][j] + v[2] * m[2][j];
    const double rho = std::sqrt(w[0] * w[0] + w[1] * w[1]);
    const double k = rho == 0.0 ? 0.0 : std::atan2(rho, w[2]) * d / rho;
    *outX = k * w[0];
    *outY = k * w[1];
    return 1;
}

// rotateSphere multiplies a row vector from the left, so the leftmost factor acts first: order 0
// turns about x, then z, then y, any other order about z, then x, then y. With b = 0, negating a
// and c and switching the order gives the inverse matrix.
void rotationMatrix(double a, double b, double c, double matrix[3][3], int32_t order) {
    const double ca = std::cos(a), sa = std::sin(a);
    const double cb = std::cos(b), sb = std::sin(b);
    const double cc = std::cos(c), sc = std::sin(c);
    // clang-format off
    const double mx[3][3] = {{1, 0, 0}, {0, ca, sa}, {0, -sa, ca}};
    const double my[3][3] = {{cb, 0, -sb}, {0, 1, 0}, {sb, 0, cb}};
    const double mz[3][3] = {{cc, sc, 0}, {-sc, cc, 0}, {0, 0, 1}};
    // clang-format on
    double first[3][3];
    if (order != 0) {
        multiply(mz, mx, first);
    } else {
        multiply(mx, mz, first);
    }
    multiply(first, my, matrix);
}

// Takes the vector as a column, unlike rotateSphere. The result is collected in out because each
// row still needs all the old components.
void matrixTimesVector(const double matrix[3][3], double vector[3]) {
    double out[3];
    for (int i = 0; i < 3; ++i) {
        out[i] = matrix[i][0] * vector[0] + matrix[i][1] * vector[1] + matrix[i][2] * vector[2];
    }
    for (int i = 0; i < 3; ++i) vector[i] = out[i];
}

// Uses atanh(a) = log((1 + a) / (1 - a)) / 2 on the absolute value and puts the sign back at the
// end. For 0.5, t is 2, u is 3 and the result is 0.549.
double atanhClamped(double x) {
    const double g = x < 0.0 ? -1.0 : 1.0;
    const double a = std::fabs(x);
    if (a > 1.0) return 0.0;
    if (a == 1.0) return x < 0.0 ? -1e300 : 1e300;
    if (a <= 2.220446049250313e-16) return x;
    const double t = a >= 0.5 ? 2.0 * a / (1.0 - a) : 2.0 * a * a / (1.0 - a) + 2.0 * a;
    const double u = 1.0 + t;
    // log(1 + t) corrected for the rounding of u.
    return g * 0.5 * (std::log(u) - ((u - 1.0) - t) / u);
}

}  // namespace kv
