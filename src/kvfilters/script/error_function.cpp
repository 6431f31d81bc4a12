/*
 * Turns a solver's variable vector into the residuals it is to make small, and measures single
 * control points for other callers. The functions share one process-wide state that points at the
 * active project, so setActiveProject has to come first. An evaluation in fcnPano writes the
 * vector into the images with unpackVariables, builds the images' stacks, and has pointDistance
 * choose a measure for each control point. The measures map pixels through mapPosition, which uses
 * the ready stacks or builds one for that single call. The flags -100 and -99 bracket a strategy:
 * the first takes room for the stacks, the second releases it.
 */
#include "kvfilters/script/error_function.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "kvfilters/core/info_service.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/transform_stack.h"
#include "kvfilters/script/image_variables.h"
#include "kvfilters/script/optimizer.h"
#include "kvfilters/script/point_measures.h"
#include "kvfilters/script/script_parser.h"

namespace kv {
namespace {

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
    // Set by the first evaluation after firstEvaluation is raised, and kept until the switch is
    // raised again, so it can outlast a strategy.
    double initialAvgFov = 0.0;
    double avgfovFromSAP = 0.0;
    ImageRecord degreePanorama = kv::degreePanorama();
    std::vector<ImageStacks> stacks;  // one per image, sized at the start of a strategy
    bool stacksReady = false;         // true while an evaluation measures its points
};

ErrorFunctionState gState;

bool validImage(const ProjectData* project, int32_t n) {
    return n >= 0 && n < project->imageCount;
}

// pixel (x, y) of image -> centred position in pano.
int32_t mapToPanorama(ImageRecord* image, ImageRecord* pano, double x, double y, double* panoX,
                      double* panoY) {
    // The steps point into params, so both must stay in the same scope until mapPixel has
    // returned.
    TransformStep stack[kStackEntries];
    TransformParams params;
    measureStack(stack, &params, image, pano);
    return mapPixel(stack, *image, x, y, panoX, panoY);
}

// pixel (x, y) of image n of the active project -> centred position in the
// degree panorama or the project's panorama, through the evaluation's stacks
// while they are ready.
int32_t mapPosition(int32_t n, bool degrees, double x, double y, double* panoX, double* panoY) {
    ProjectData* project = gState.project;
    ImageRecord* image = &project->images[n];
    // The stacks are a snapshot of the image fields, valid only until those fields change. Outside
    // an evaluation a fresh stack is built, so a caller sees the images as they are now.
    if (gState.stacksReady) {
        ImageStacks& s = gState.stacks[std::size_t(n)];
        return mapPixel(degrees ? s.degrees : s.pano, *image, x, y, panoX, panoY);
    }
    return mapToPanorama(image, degrees ? &gState.degreePanorama : &project->pano, x, y, panoX,
                         panoY);
}

// Needs one entry in gState.stacks per image, which fcnPano checks before the call. It must run
// after unpackVariables, as the stacks are made from the image fields.
void buildImageStacks(ProjectData* project) {
    for (int32_t i = 0; i < project->imageCount; ++i) {
        ImageStacks& s = gState.stacks[std::size_t(i)];
        measureStack(s.degrees, &s.degreesParams, &project->images[i], &gState.degreePanorama);
        measureStack(s.pano, &s.panoParams, &project->images[i], &project->pano);
    }
}

// A value from x as the image holds it: a, b and c are held times 100.
double cleanValue(VariableKind kind, double value) {
    // Undoes the factor 100 of packVariables: a stored a of 0.01 travels as 1.0 and comes back as
    // 0.01. cleanVariable passes Radial values through unscaled, so the division has to be done
    // here.
    return kind == VariableKind::Radial ? value / 100.0 : cleanVariable(kind, value);
}

}  // namespace

void setActiveProject(ProjectData* project) {
    gState.project = project;
}

ProjectData* activeProject() {
    return gState.project;
}

int32_t checkProject(const ProjectData* project) {
    const std::string problem = projectProblem(*project);
    if (problem.empty()) return 0;
    // The text goes in as an argument, not as the format, so a percent sign in it is printed as it
    // stands.
    errorBox("%s", problem.c_str());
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
            // Counting goes on past the end of x while writing stops, so too many fitted entries
            // give -1 and not an overrun.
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
            // An entry is either fitted, a link or neither; in the last case the field keeps its
            // value. With a link base of 2, entry 5 copies from image 3. Images are handled in
            // ascending order, so a link to a lower number gets the value just unpacked, while a
            // link to a higher number gets the one from before this call.
            const int32_t entry = project->optimize[i].*v.flag;
            if (entry == kVariableFitted) {
                if (k < project->variableCount) *v.field(image) = cleanValue(v.kind, x[k]);
                ++k;
            } else if (entry >= kVariableLinkBase &&
                       validImage(project, entry - kVariableLinkBase)) {
                *v.field(image) = *v.field(&project->images[entry - kVariableLinkBase]);
            }
        }
        // Done after the loop so that fitted and linked a, b and c are both in place. The four
        // coefficients then add up to 1: with a = 0.01, b = -0.02 and c = 0.03 the first becomes
        // 0.98.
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
                // An empty vector fails the size test of the evaluation, so stacksReady stays
                // false and mapPosition takes its slower path with the same positions.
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
            // The second root turns a mean over components into a mean over points. One point with
            // components 3 and 4 has sum 25 and m = 2, so sqrt(12.5) * sqrt(2) gives its distance,
            // 5.
            const double rms = m > 0 ? std::sqrt(sum / m) * std::sqrt(double(perPoint)) : 0.0;
            char text[kMessageLength + 1];
            std::snprintf(text, sizeof text,
                          "Strategy %d\nAverage (rms) distance between Controlpoints \nafter %d "
                          "iteration(s): %25.15g units",
                          perPoint, gState.iteration, rms);
            const int32_t goOn = infoWindow(1, text);
            ++gState.iteration;
            // The flag is the way to stop the solver; the return value is 0 in either case.
            if (goOn == 0) *iflag = -1;
            return 0;
        }
        default:
            break;
    }

    ProjectData* project = gState.project;
    // Has to come first: the stacks, the links and the average field of view used below all depend
    // on the fields it writes.
    unpackVariables(x);
    if (project && project->imageCount > 0 &&
        gState.stacks.size() == std::size_t(project->imageCount)) {
        buildImageStacks(project);
        gState.stacksReady = true;
    }
    // Taken after unpacking, so the reference belongs to the x of this evaluation and the ratio
    // below starts at 1.
    if (gState.firstEvaluation) {
        gState.initialAvgFov = gState.avgfovFromSAP;
        gState.firstEvaluation = false;
    }
    // Residuals grow when the images shrink below the reference, so narrowing the field of view is
    // not a cheap way to a smaller error. From 50 down to 40 degrees the factor is 1.25; a wider
    // average leaves the residuals as they are.
    const double fovRatio = gState.initialAvgFov / gState.avgfovFromSAP;
    const double sigma = robustErrorWidth();
    int32_t i = 0;
    // The bound on i keeps a point's entries inside fvec even if m is smaller than the points
    // need.
    for (int32_t j = 0; project && j < project->pointCount && i + perPoint <= m; ++j) {
        double distance = 0.0, components[2] = {0.0, 0.0};
        // The result can be ignored because a point that cannot be measured yields zeros. It still
        // takes its entries, so point j stays at j * perPoint from one evaluation to the next, as
        // the solver's differences require.
        pointDistance(j, &distance, components);
        if (perPoint == 1) {
            fvec[i] = distance;
        } else {
            // Damping applies to the two components only; the scalar distance above goes in
            // undamped.
            fvec[i] = dampedResidual(components[0], sigma);
            fvec[i + 1] = dampedResidual(components[1], sigma);
        }
        if (fovRatio > 1.0)
            for (int32_t k = 0; k < perPoint; ++k) fvec[i + k] *= fovRatio;
        i += perPoint;
    }
    // Cleared before returning, since later changes to the images would make these stacks out of
    // date for pointDistance and its measures.
    gState.stacksReady = false;
    double sum = 0.0;
    for (int32_t k = 0; k < i; ++k) sum += fvec[k] * fvec[k];
    // Padding with the root mean square leaves the overall mean unchanged. Residuals 1, 2, 2 have
    // a mean square of 3; two more entries of sqrt(3) make the sum 15 over 5, again 3.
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

// Needs an active project, and builds a stack on each call whether or not an evaluation is
// running.
int32_t panoPosition(ImageRecord* image, double x, double y, double* panoX, double* panoY) {
    return mapToPanorama(image, &gState.project->pano, x, y, panoX, panoY);
}

// Both positions are taken in the degree panorama, so the angle does not depend on the project's
// projection; only the scale to pixels comes from the project's panorama. The indices are not
// checked here, which is left to pointDistance.
void sphereDistance(int32_t j, double* distance, double components[2]) {
    const ControlPoint& point = gState.project->points[j];
    double X[2] = {0.0, 0.0}, Y[2] = {0.0, 0.0};
    for (int k = 0; k < 2; ++k)
        mapPosition(point.image[k], true, point.x[k], point.y[k], &X[k], &Y[k]);
    sphereMeasure(X, Y, panoramaScale(gState.project->pano), distance, components);
}

double axisDistance(int32_t j) {
    const ControlPoint& point = gState.project->points[j];
    double X[2], Y[2];
    for (int k = 0; k < 2; ++k)
        mapPosition(point.image[k], false, point.x[k], point.y[k], &X[k], &Y[k]);
    return axisMeasure(X, Y, point.type, gState.project->pano);
}

void lineDistance(int32_t j, int32_t k, double* distance, double components[2]) {
    const ProjectData* project = gState.project;
    const ControlPoint* pair[2] = {&project->points[j], &project->points[k]};
    double X[4], Y[4];
    for (int p = 0; p < 4; ++p) {
        // p / 2 selects the point and p % 2 its side, so p = 3 is the partner's second position.
        const ControlPoint& point = *pair[p / 2];
        mapPosition(point.image[p % 2], false, point.x[p % 2], point.y[p % 2], &X[p], &Y[p]);
    }
    lineMeasure(X, Y, distance, components);
}

int32_t pointDistance(int32_t j, double* distance, double components[2]) {
    *distance = components[0] = components[1] = 0.0;
    const ProjectData* project = gState.project;
    if (!project || j < 0 || j >= project->pointCount) return 1;
    const ControlPoint& point = project->points[j];
    // Checked before any measure runs, as mapPosition indexes the images and stacks without a test
    // of its own.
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
    // Types other than normal, vertical and horizontal reach this line and need a second point to
    // define the straight line. The partner's image numbers get the same check as the point's own.
    const int32_t k = linePartner(*project, j);
    if (k < 0) return 1;
    const ControlPoint& partner = project->points[k];
    if (!validImage(project, partner.image[0]) || !validImage(project, partner.image[1])) return 1;
    lineDistance(j, k, distance, components);
    return 0;
}

double distanceSquared(int32_t j) {
    // components may start unset because pointDistance clears its outputs before anything else. A
    // point that cannot be measured therefore gives 0, the same as a perfect match.
    double distance = 0.0, components[2];
    pointDistance(j, &distance, components);
    return distance * distance;
}

}  // namespace kv
