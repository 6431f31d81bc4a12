#include "kvfilters/script/error_function.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <vector>

#include "kvfilters/core/info_service.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/transform_stack.h"
#include "kvfilters/geometry/corrections.h"
#include "kvfilters/geometry/stack_builders.h"
#include "kvfilters/script/image_variables.h"
#include "kvfilters/script/optimizer.h"
#include "kvfilters/script/script_parser.h"

namespace kv {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegree = kPi / 180.0;

// The panorama in which normal points are measured: equirectangular, 360 x
// 180 pixels, so that one pixel is one degree.
ImageRecord makeDegreePanorama() {
    ImageRecord pano;
    setImageDefaults(&pano);
    pano.width = 360;
    pano.height = 180;
    pano.format = 4;
    pano.hfov = 360.0;
    return pano;
}

// The two stacks of one image, built once per evaluation: towards the degree
// panorama and towards the project's panorama. The steps point into the
// params beside them, so an entry never moves once built.
struct ImageStacks {
    TransformStep degrees[kStackEntries];
    TransformParams degreesParams;
    TransformStep pano[kStackEntries];
    TransformParams panoParams;
};

struct ErrorFunctionState {
    ProjectData* project = nullptr;
    int32_t iteration = 0;
    bool firstEvaluation = true;
    double initialAvgFov = 0.0;
    double avgfovFromSAP = 0.0;
    ImageRecord degreePanorama = makeDegreePanorama();
    std::vector<ImageStacks> stacks;  // one per image, sized at the start of a strategy
    bool stacksReady = false;         // true while an evaluation measures its points
};

ErrorFunctionState gState;

bool validImage(const ProjectData* project, int32_t n) {
    return n >= 0 && n < project->imageCount;
}

// The normalised source radius h with h * f(h) = rho, by Newton's method to
// full precision (at most 100 corrections).
double exactSourceRadius(const double k[4], double rho) {
    double h = rho;
    for (int corrections = 0; corrections < 100; ++corrections) {
        const double g = h * (k[0] + h * (k[1] + h * (k[2] + h * k[3]))) - rho;
        const double step = g / ((((4.0 * k[3] * h + 3.0 * k[2]) * h + 2.0 * k[1]) * h) + k[0]);
        h -= step;
        if (!(std::fabs(step) > 1e-15 * std::fabs(h))) break;
    }
    return h;
}

// radialInverse and verticalRadialInverse, solved exactly.
int32_t exactRadialInverse(double x, double y, double* outX, double* outY, void* params) {
    const auto* p = static_cast<const RadialParams*>(params);
    const double rho = std::sqrt(x * x + y * y) / p->radialRadius;
    const double scale = rho == 0.0 ? 0.0 : exactSourceRadius(p->radial, rho) / rho;
    *outX = scale * x;
    *outY = scale * y;
    return 1;
}

int32_t exactVerticalRadialInverse(double x, double y, double* outX, double* outY, void* params) {
    const auto* p = static_cast<const RadialParams*>(params);
    const double rho = std::fabs(y) / p->radialRadius;
    *outX = x;
    *outY = rho == 0.0 ? 0.0 : exactSourceRadius(p->radial, rho) / rho * y;
    return 1;
}

// The stack that maps centred points of image to centred points of pano:
// SetInvMakeParams, colour channel 0. Its radial inverses stop once the
// polynomial is met within 1e-6 normalised units, and do not move at all when
// it is met from the start: a change of a, b or c below that leaves every
// position where it was, and the solver, whose Jacobian steps are far
// smaller, would see no effect of the lens coefficients (at a = b = c = 0
// none at all). The measures solve the polynomial exactly instead.
void buildStack(TransformStep* stack, TransformParams* params, ImageRecord* image,
                ImageRecord* pano) {
    *params = TransformParams{};
    SetInvMakeParams(stack, params, image, pano, 0);
    for (TransformStep* step = stack; step->function; ++step) {
        if (step->function == radialInverse) step->function = exactRadialInverse;
        if (step->function == verticalRadialInverse) step->function = exactVerticalRadialInverse;
    }
}

int32_t mapThrough(TransformStep* stack, const ImageRecord* image, double x, double y,
                   double* panoX, double* panoY) {
    return execStack(x - (image->width * 0.5 - 0.5), y - (image->height * 0.5 - 0.5), panoX, panoY,
                     stack);
}

// pixel (x, y) of image -> centred position in pano.
int32_t mapToPanorama(ImageRecord* image, ImageRecord* pano, double x, double y, double* panoX,
                      double* panoY) {
    TransformStep stack[kStackEntries];
    TransformParams params;
    buildStack(stack, &params, image, pano);
    return mapThrough(stack, image, x, y, panoX, panoY);
}

// pixel (x, y) of image n of the active project -> centred position in the
// degree panorama or the project's panorama, through the evaluation's stacks
// while they are ready.
int32_t mapPosition(int32_t n, bool degrees, double x, double y, double* panoX, double* panoY) {
    ProjectData* project = gState.project;
    ImageRecord* image = &project->images[n];
    if (gState.stacksReady) {
        ImageStacks& s = gState.stacks[std::size_t(n)];
        return mapThrough(degrees ? s.degrees : s.pano, image, x, y, panoX, panoY);
    }
    return mapToPanorama(image, degrees ? &gState.degreePanorama : &project->pano, x, y, panoX,
                         panoY);
}

void buildImageStacks(ProjectData* project) {
    for (int32_t i = 0; i < project->imageCount; ++i) {
        ImageStacks& s = gState.stacks[std::size_t(i)];
        buildStack(s.degrees, &s.degreesParams, &project->images[i], &gState.degreePanorama);
        buildStack(s.pano, &s.panoParams, &project->images[i], &project->pano);
    }
}

// Pixels per radian of the active panorama's field of view.
double panoramaScale(const ProjectData* project) {
    return project->pano.width / (project->pano.hfov * kDegree);
}

// Whole turns bring an angle into [-180, 180], as repeated subtraction (or
// addition) of 360 would, without looping over a huge value.
double wrapDegrees(double angle) {
    if (!std::isfinite(angle)) return angle;
    if (angle > 180.0) angle -= 360.0 * std::ceil((angle - 180.0) / 360.0);
    if (angle < -180.0) angle += 360.0 * std::ceil((-180.0 - angle) / 360.0);
    return angle;
}

double cleanValue(VariableKind kind, double value) {
    switch (kind) {
        case VariableKind::Angle:
            return wrapDegrees(value);
        case VariableKind::FieldOfView:
            return std::fabs(value);
        case VariableKind::Radial:
            return value / 100.0;
        case VariableKind::TiltScale:
            return std::fabs(value == 0.0 ? 0.001 : value);
        case VariableKind::Plain:
            break;
    }
    return value;
}

double dampedResidual(double r, double sigma) {
    const double a = std::fabs(r);
    if (!(sigma > 0.0) || a < sigma) return r;
    return std::sqrt(2.0 * sigma * a - sigma * sigma);
}

}  // namespace

void setActiveProject(ProjectData* project) {
    gState.project = project;
}

ProjectData* activeProject() {
    return gState.project;
}

int32_t checkProject(const ProjectData* project) {
    const char* problem = nullptr;
    if (project->variableCount == 0) problem = "No Parameters to optimize";
    if (project->imageCount == 0) problem = "No input images";
    if (project->pointCount == 0) problem = "No Feature Points";
    for (int32_t i = 0; i < project->imageCount; ++i) {
        const ImageRecord& image = project->images[i];
        if (image.correction.tilt_scale == 0.0) {
            errorBox("Image [%d] has tilt_scale equal zero [%d]\n", i, 0);
            return -1;
        }
        if (image.width < 1) problem = "Image width must be positive";
        if (image.height < 1) problem = "Image height must be positive";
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
    const ImageRecord& pano = project->pano;
    if (!(pano.hfov > 0.0)) problem = "Field of View must be positive";
    if (pano.width < 1) problem = "Panorama Width must be positive";
    if (pano.height < 1) problem = "Panorama Height must be positive";
    if (pano.format == 0 && pano.hfov >= 180.0)
        problem = "Field of View must be smaller than 180 degrees in rectilinear Panos";
    const bool panoramaSupported = pano.format == 0 || pano.format == 1 || pano.format == 3 ||
                                   pano.format == 4 || pano.format == 10 || pano.format == 11 ||
                                   pano.format == 12 || (pano.format >= 14 && pano.format <= 24);
    if (!panoramaSupported) problem = "Unsupported Panorama Format";
    for (int32_t j = 0; j < project->pointCount; ++j) {
        const ControlPoint& point = project->points[j];
        if (!validImage(project, point.image[0]) || !validImage(project, point.image[1]))
            problem = "Invalid Image Number in Control Point Descriptions";
    }
    if (!problem) return 0;
    errorBox("%s", problem);
    return -1;
}

int32_t packVariables(double* x) {
    const ProjectData* project = gState.project;
    if (!project) return -1;
    int32_t k = 0;
    for (int32_t i = 0; i < project->imageCount; ++i) {
        ImageRecord* image = &project->images[i];
        for (const ImageVariable& v : imageVariables()) {
            if (project->optimize[i].*v.flag != kVariableFitted) continue;
            if (k < project->variableCount)
                x[k] = *v.field(image) * (v.kind == VariableKind::Radial ? 100.0 : 1.0);
            ++k;
        }
    }
    return k == project->variableCount ? 0 : -1;
}

int32_t unpackVariables(const double* x) {
    ProjectData* project = gState.project;
    if (!project) return -1;
    int32_t k = 0;
    double fovSum = 0.0;
    for (int32_t i = 0; i < project->imageCount; ++i) {
        ImageRecord* image = &project->images[i];
        for (const ImageVariable& v : imageVariables()) {
            const int32_t entry = project->optimize[i].*v.flag;
            if (entry == kVariableFitted) {
                if (k < project->variableCount) *v.field(image) = cleanValue(v.kind, x[k]);
                ++k;
            } else if (entry >= kVariableLinkBase &&
                       validImage(project, entry - kVariableLinkBase)) {
                *v.field(image) = *v.field(&project->images[entry - kVariableLinkBase]);
            }
        }
        const double* radial = image->correction.radial_params[0];
        image->correction.radial_params[0][0] = 1.0 - (radial[3] + radial[2] + radial[1]);
        fovSum += image->hfov;
    }
    if (project->imageCount > 0) gState.avgfovFromSAP = fovSum / project->imageCount;
    return k == project->variableCount ? 0 : -1;
}

int32_t fcnPano(int32_t m, int32_t, const double* x, double* fvec, int32_t* iflag) {
    const int32_t perPoint = getNperCP();
    switch (*iflag) {
        case -100:
            gState.iteration = 0;
            gState.firstEvaluation = true;
            // Room for the stacks of each evaluation; without it every
            // position builds its own.
            try {
                gState.stacks.resize(gState.project ? std::size_t(gState.project->imageCount) : 0);
            } catch (const std::exception&) {
                gState.stacks.clear();
            }
            infoWindow(0, "Optimizing Variables");
            return 0;
        case -99:
            gState.stacks.clear();
            gState.stacks.shrink_to_fit();
            infoWindow(2, "");
            return 0;
        case 0: {
            double sum = 0.0;
            for (int32_t k = 0; k < m; ++k) sum += fvec[k] * fvec[k];
            const double rms = m > 0 ? std::sqrt(sum / m) * std::sqrt(double(perPoint)) : 0.0;
            char text[kMessageLength + 1];
            std::snprintf(text, sizeof text,
                          "Strategy %d\nAverage (rms) distance between Controlpoints \nafter %d "
                          "iteration(s): %25.15g units",
                          perPoint, gState.iteration, rms);
            const int32_t goOn = infoWindow(1, text);
            ++gState.iteration;
            if (goOn == 0) *iflag = -1;
            return 0;
        }
        default:
            break;
    }

    ProjectData* project = gState.project;
    unpackVariables(x);
    if (project && project->imageCount > 0 &&
        gState.stacks.size() == std::size_t(project->imageCount)) {
        buildImageStacks(project);
        gState.stacksReady = true;
    }
    if (gState.firstEvaluation) {
        gState.initialAvgFov = gState.avgfovFromSAP;
        gState.firstEvaluation = false;
    }
    const double fovRatio = gState.initialAvgFov / gState.avgfovFromSAP;
    const double sigma = robustErrorWidth();
    int32_t i = 0;
    for (int32_t j = 0; project && j < project->pointCount && i + perPoint <= m; ++j) {
        double distance = 0.0, components[2] = {0.0, 0.0};
        pointDistance(j, &distance, components);
        if (perPoint == 1) {
            fvec[i] = distance;
        } else {
            fvec[i] = dampedResidual(components[0], sigma);
            fvec[i + 1] = dampedResidual(components[1], sigma);
        }
        if (fovRatio > 1.0)
            for (int32_t k = 0; k < perPoint; ++k) fvec[i + k] *= fovRatio;
        i += perPoint;
    }
    gState.stacksReady = false;
    double sum = 0.0;
    for (int32_t k = 0; k < i; ++k) sum += fvec[k] * fvec[k];
    const double rms = i > 0 ? std::sqrt(sum / i) : 0.0;
    for (int32_t k = i; k < m; ++k) fvec[k] = rms;
    return 0;
}

void setFirstEvaluation(bool takeNewReference) {
    gState.firstEvaluation = takeNewReference;
}

double initialAvgFov() {
    return gState.initialAvgFov;
}

double avgfovFromSAP() {
    return gState.avgfovFromSAP;
}

int32_t panoPosition(ImageRecord* image, double x, double y, double* panoX, double* panoY) {
    return mapToPanorama(image, &gState.project->pano, x, y, panoX, panoY);
}

void sphereDistance(int32_t j, double* distance, double components[2]) {
    ProjectData* project = gState.project;
    const ControlPoint& point = project->points[j];
    double lambda[2], theta[2], v[2][3];
    for (int k = 0; k < 2; ++k) {
        double X = 0.0, Y = 0.0;
        mapPosition(point.image[k], true, point.x[k], point.y[k], &X, &Y);
        lambda[k] = X * kDegree;
        theta[k] = Y * kDegree + kPi / 2.0;
        v[k][0] = std::sin(lambda[k]) * std::sin(theta[k]);
        v[k][1] = std::cos(theta[k]);
        v[k][2] = -std::cos(lambda[k]) * std::sin(theta[k]);
    }
    double dLambda = lambda[0] - lambda[1];
    if (dLambda < -kPi) dLambda += 2.0 * kPi;
    if (dLambda > kPi) dLambda -= 2.0 * kPi;
    const double s = panoramaScale(project);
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
    if (dot < 0.0) angle = kPi - angle;
    *distance = angle * s;
}

double axisDistance(int32_t j) {
    ProjectData* project = gState.project;
    const ControlPoint& point = project->points[j];
    double X[2], Y[2];
    for (int k = 0; k < 2; ++k)
        mapPosition(point.image[k], false, point.x[k], point.y[k], &X[k], &Y[k]);
    if (project->pano.hfov == 360.0 && std::fabs(X[0] - X[1]) > project->pano.width / 2) {
        if (X[0] < X[1])
            X[0] += project->pano.width;
        else
            X[1] += project->pano.width;
    }
    return point.type == kPointVerticalLine ? std::fabs(X[0] - X[1]) : std::fabs(Y[0] - Y[1]);
}

void lineDistance(int32_t j, int32_t k, double* distance, double components[2]) {
    ProjectData* project = gState.project;
    const ControlPoint* pair[2] = {&project->points[j], &project->points[k]};
    double X[4], Y[4];
    for (int p = 0; p < 4; ++p) {
        const ControlPoint& point = *pair[p / 2];
        mapPosition(point.image[p % 2], false, point.x[p % 2], point.y[p % 2], &X[p], &Y[p]);
    }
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
    if (!(bestSquare > 0.0)) return;
    const int e = kPairs[best][0], d = kPairs[best][1];
    int others[2], count = 0;
    for (int p = 0; p < 4; ++p)
        if (p != e && p != d) others[count++] = p;
    const double A = Y[d] - Y[e];
    const double B = X[e] - X[d];
    const double C = (X[d] - X[e]) * Y[e] - X[e] * (Y[d] - Y[e]);
    const double L = std::sqrt(A * A + B * B);
    components[0] = (A * X[others[0]] + B * Y[others[0]] + C) / L;
    components[1] = (A * X[others[1]] + B * Y[others[1]] + C) / L;
    *distance = std::sqrt(components[0] * components[0] + components[1] * components[1]);
}

int32_t pointDistance(int32_t j, double* distance, double components[2]) {
    *distance = components[0] = components[1] = 0.0;
    const ProjectData* project = gState.project;
    if (!project || j < 0 || j >= project->pointCount) return 1;
    const ControlPoint& point = project->points[j];
    if (!validImage(project, point.image[0]) || !validImage(project, point.image[1])) return 1;
    switch (point.type) {
        case kPointNormal:
            sphereDistance(j, distance, components);
            return 0;
        case kPointVerticalLine:
        case kPointHorizontalLine:
            *distance = components[0] = axisDistance(j);
            return 0;
        default:
            break;
    }
    for (int32_t k = 0; k < project->pointCount; ++k) {
        if (k == j || project->points[k].type != point.type) continue;
        const ControlPoint& partner = project->points[k];
        if (!validImage(project, partner.image[0]) || !validImage(project, partner.image[1]))
            return 1;
        lineDistance(j, k, distance, components);
        return 0;
    }
    return 1;
}

double distanceSquared(int32_t j) {
    double distance = 0.0, components[2];
    pointDistance(j, &distance, components);
    return distance * distance;
}

}  // namespace kv
