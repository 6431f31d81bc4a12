/*
 * Turns mapped control point positions into distances and signed components, and checks whether a
 * project can be optimized at all. measureStack prepares the mapping and mapPixel sends a pixel
 * through it; the results then go to sphereMeasure, axisMeasure or lineMeasure, depending on the
 * point's type. The first of these expects positions in degrees, the other two positions in
 * panorama pixels, so the panorama given to measureStack has to match the measure used later. The
 * functions keep no state between calls.
 */
#include "kvfilters/script/point_measures.h"

#include <cmath>
#include <cstdio>

#include "kvfilters/geometry/corrections.h"
#include "kvfilters/geometry/stack_builders.h"

namespace kv {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegree = kPi / 180.0;

// The normalised source radius h with h * f(h) = rho, by Newton's method to
// full precision (at most 100 corrections).
double exactSourceRadius(const double k[4], double rho) {
    // rho is the starting guess; with k = {1, 0, 0, 0} it is already the root and the first step
    // is 0.
    double h = rho;
    for (int corrections = 0; corrections < 100; ++corrections) {
        const double g = h * (k[0] + h * (k[1] + h * (k[2] + h * k[3]))) - rho;
        // The divisor is the derivative k0 + 2 k1 h + 3 k2 h^2 + 4 k3 h^3. With k = {0.5, 0.5, 0,
        // 0} and rho = 3 the first pass has g = 3 and slope 3.5, so h goes from 3 to about 2.143,
        // on its way to the root 2.
        const double step = g / ((((4.0 * k[3] * h + 3.0 * k[2]) * h + 2.0 * k[1]) * h) + k[0]);
        h -= step;
        // Written as a negated test so that a NaN step ends the loop too, as does a step of
        // exactly 0 when h is 0.
        if (!(std::fabs(step) > 1e-15 * std::fabs(h))) break;
    }
    return h;
}

// radialInverse and verticalRadialInverse, solved exactly.
int32_t exactRadialInverse(double x, double y, double* outX, double* outY, void* params) {
    const auto* p = static_cast<const RadialParams*>(params);
    const double rho = std::sqrt(x * x + y * y) / p->radialRadius;
    // The point keeps its direction and only its length is scaled. The centre is handled apart
    // because the ratio would divide by zero there.
    const double scale = rho == 0.0 ? 0.0 : exactSourceRadius(p->radial, rho) / rho;
    *outX = scale * x;
    *outY = scale * y;
    return 1;
}

int32_t exactVerticalRadialInverse(double x, double y, double* outX, double* outY, void* params) {
    const auto* p = static_cast<const RadialParams*>(params);
    // Only y is corrected here; the radius is taken from its size, and multiplying the ratio by y
    // brings the sign back.
    const double rho = std::fabs(y) / p->radialRadius;
    *outX = x;
    *outY = rho == 0.0 ? 0.0 : exactSourceRadius(p->radial, rho) / rho * y;
    return 1;
}

bool validImage(const ProjectData& project, int32_t n) {
    return n >= 0 && n < project.imageCount;
}

}  // namespace

ImageRecord degreePanorama() {
    ImageRecord pano;
    setImageDefaults(&pano);
    pano.width = 360;
    pano.height = 180;
    pano.format = 4;
    pano.hfov = 360.0;
    return pano;
}

void measureStack(TransformStep* stack, TransformParams* params, ImageRecord* image,
                  ImageRecord* pano) {
    *params = TransformParams{};
    SetInvMakeParams(stack, params, image, pano, 0);
    // The replacements take the same arguments and the same RadialParams, so only the function
    // pointer changes. The walk relies on the stack ending with a step whose function is null.
    for (TransformStep* step = stack; step->function; ++step) {
        if (step->function == radialInverse) step->function = exactRadialInverse;
        if (step->function == verticalRadialInverse) step->function = exactVerticalRadialInverse;
    }
}

int32_t mapPixel(TransformStep* stack, const ImageRecord& image, double x, double y, double* X,
                 double* Y) {
    // Pixel centres lie at whole numbers, so a 4 pixel wide image has its centre at 1.5 and pixels
    // 0 and 3 go in as -1.5 and 1.5.
    return execStack(x - (image.width * 0.5 - 0.5), y - (image.height * 0.5 - 0.5), X, Y, stack);
}

double panoramaScale(const ImageRecord& pano) {
    // A panorama 3600 pixels wide over 360 degrees gives 3600 / (2 pi), about 573 pixels per
    // radian.
    return pano.width / (pano.hfov * kDegree);
}

void sphereMeasure(const double X[2], const double Y[2], double s, double* distance,
                   double components[2]) {
    double lambda[2], theta[2], v[2][3];
    for (int k = 0; k < 2; ++k) {
        lambda[k] = X[k] * kDegree;
        // Y is measured from the middle row, so adding pi / 2 makes theta a polar angle: Y = 0
        // becomes pi / 2 and Y = -90 becomes 0.
        theta[k] = Y[k] * kDegree + kPi / 2.0;
        v[k][0] = std::sin(lambda[k]) * std::sin(theta[k]);
        v[k][1] = std::cos(theta[k]);
        v[k][2] = -std::cos(lambda[k]) * std::sin(theta[k]);
    }
    double dLambda = lambda[0] - lambda[1];
    // Takes the short way round: X of 179 and -179 differ by 358 degrees, which becomes -2.
    if (dLambda < -kPi) dLambda += 2.0 * kPi;
    if (dLambda > kPi) dLambda -= 2.0 * kPi;
    // Meridians draw together towards the poles, so the longitude difference is shrunk by the sine
    // of the mean polar angle.
    components[0] = std::sin((theta[0] + theta[1]) / 2.0) * dLambda * s;
    components[1] = (theta[0] - theta[1]) * s;

    const double cross[3] = {v[0][1] * v[1][2] - v[0][2] * v[1][1],
                             v[0][2] * v[1][0] - v[0][0] * v[1][2],
                             v[0][0] * v[1][1] - v[0][1] * v[1][0]};
    const double dot = v[0][0] * v[1][0] + v[0][1] * v[1][1] + v[0][2] * v[1][2];
    // Rounding can put the norm of the cross product of unit vectors a little above 1.
    const double sine =
        std::fmin(1.0, std::sqrt(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]));
    double angle = std::asin(sine);
    // asin gives at most pi / 2, so a negative dot product selects the obtuse angle. Directions
    // 120 degrees apart have sine 0.866, for which asin gives 60 degrees, and 180 - 60 = 120.
    if (dot < 0.0) angle = kPi - angle;
    *distance = angle * s;
}

double axisDifference(const double X[2], const double Y[2], int32_t type, const ImageRecord& pano) {
    if (type != kPointVerticalLine) return Y[0] - Y[1];
    double x0 = X[0], x1 = X[1];
    // With width 1000, X of 490 and -490 are 980 apart; the smaller one moves to 510 and the
    // difference becomes -20.
    if (pano.hfov == 360.0 && std::fabs(x0 - x1) > pano.width / 2) {
        if (x0 < x1)
            x0 += pano.width;
        else
            x1 += pano.width;
    }
    return x0 - x1;
}

double axisMeasure(const double X[2], const double Y[2], int32_t type, const ImageRecord& pano) {
    return std::fabs(axisDifference(X, Y, type, pano));
}

// The farthest pair defines the line because it fixes the direction best. For (0, 0), (10, 0), (3,
// 1), (6, -2) that is the first two points; the others give components -1 and 2 and a distance of
// sqrt(5).
void lineMeasure(const double X[4], const double Y[4], double* distance, double components[2]) {
    // clang-format off
    static constexpr int kPairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    // clang-format on
    int best = 0;
    double bestSquare = -1.0;
    for (int p = 0; p < 6; ++p) {
        const double dx = X[kPairs[p][0]] - X[kPairs[p][1]];
        const double dy = Y[kPairs[p][0]] - Y[kPairs[p][1]];
        const double square = dx * dx + dy * dy;
        if (square > bestSquare) {
            bestSquare = square;
            best = p;
        }
    }
    *distance = components[0] = components[1] = 0.0;
    // Leaves the zeros in place when all points coincide, since L would be 0 below; the negated
    // test also catches NaN.
    if (!(bestSquare > 0.0)) return;
    const int e = kPairs[best][0], d = kPairs[best][1];
    int others[2], count = 0;
    for (int p = 0; p < 4; ++p)
        if (p != e && p != d) others[count++] = p;
    // A x + B y + C = 0 is the line through e and d, and dividing by L turns the left side into a
    // signed distance in pixels.
    const double A = Y[d] - Y[e];
    const double B = X[e] - X[d];
    const double C = (X[d] - X[e]) * Y[e] - X[e] * (Y[d] - Y[e]);
    const double L = std::sqrt(A * A + B * B);
    components[0] = (A * X[others[0]] + B * Y[others[0]] + C) / L;
    components[1] = (A * X[others[1]] + B * Y[others[1]] + C) / L;
    *distance = std::sqrt(components[0] * components[0] + components[1] * components[1]);
}

int32_t linePartner(const ProjectData& project, int32_t j) {
    const int32_t type = project.points[j].type;
    if (type < kPointFirstStraightLine) return -1;
    // With types 3, 3, 3 at points 0, 1, 2 the partners are 1, 0, 0, so the relation is mutual
    // only when exactly two points share a type.
    for (int32_t k = 0; k < project.pointCount; ++k)
        if (k != j && project.points[k].type == type) return k;
    return -1;
}

double dampedResidual(double r, double sigma) {
    const double a = std::fabs(r);
    // Both branches give sigma at |r| = sigma, so the size of the residual has no jump. With sigma
    // 2 and r = -10 the result is sqrt(40 - 4) = 6; the damped value is never negative, whatever
    // the sign of r.
    if (!(sigma > 0.0) || a < sigma) return r;
    return std::sqrt(2.0 * sigma * a - sigma * sigma);
}

// Each failed check overwrites the message before it, so the order of the checks decides which
// problem is reported; moving one changes what the user sees.
std::string projectProblem(const ProjectData& project) {
    const char* problem = nullptr;
    if (project.variableCount == 0) problem = "No Parameters to optimize";
    if (project.imageCount == 0) problem = "No input images";
    if (project.pointCount == 0) problem = "No Feature Points";
    for (int32_t i = 0; i < project.imageCount; ++i) {
        const ImageRecord& image = project.images[i];
        if (image.correction.tilt_scale == 0.0) {
            char text[96];
            std::snprintf(text, sizeof text, "Image [%d] has tilt_scale equal zero [%d]\n", i, 0);
            return text;
        }
        if (image.width < 1) problem = "Image width must be positive";
        if (image.height < 1) problem = "Image height must be positive";
        // The negated comparison rejects a NaN field of view as well as zero and negative ones.
        if (!(image.hfov > 0.0)) problem = "Field of View must be positive";
        if (image.format == 0 && image.hfov >= 180.0)
            problem = "Field of View must be smaller than 180 degrees in rectilinear Images";
        switch (image.format) {
            case 0:
            case 1:
            case 2:
            case 3:
            case 4:
            case 7:
            case 8:
            case 10:
            case 21:
                break;
            default:
                problem = "Unsupported Image Format (must be 0,1,2,3,4,7,8,10,14 or 19)";
        }
    }
    const ImageRecord& pano = project.pano;
    if (!(pano.hfov > 0.0)) problem = "Field of View must be positive";
    if (pano.width < 1) problem = "Panorama Width must be positive";
    if (pano.height < 1) problem = "Panorama Height must be positive";
    if (pano.format == 0 && pano.hfov >= 180.0)
        problem = "Field of View must be smaller than 180 degrees in rectilinear Panos";
    const bool panoramaSupported = pano.format == 0 || pano.format == 1 || pano.format == 3 ||
                                   pano.format == 4 || pano.format == 10 || pano.format == 11 ||
                                   pano.format == 12 || (pano.format >= 14 && pano.format <= 24);
    if (!panoramaSupported) problem = "Unsupported Panorama Format";
    for (int32_t j = 0; j < project.pointCount; ++j) {
        const ControlPoint& point = project.points[j];
        if (!validImage(project, point.image[0]) || !validImage(project, point.image[1]))
            problem = "Invalid Image Number in Control Point Descriptions";
    }
    return problem ? problem : "";
}

}  // namespace kv
