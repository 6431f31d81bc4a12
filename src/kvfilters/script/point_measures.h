// The measures of control points, as pure functions of the positions mapped
// into a panorama: the optimizer's error function (error_function.h) and the
// fitter of large projects (fit/fitter.h) both measure through these, so that
// they minimise the same error.
//
// Positions are mapped through measureStack: the stack that SetInvMakeParams
// builds for an image and a panorama (colour channel 0), whose radial
// inverses are solved exactly. A pixel (x, y) of a w x h image goes in
// centred, at (x - (w/2 - 0.5), y - (h/2 - 0.5)); the panorama position
// comes out centred. Normal points are mapped into degreePanorama() (one
// pixel per degree), the line types into the project's panorama.
//
// Distances are panorama pixels: s = pano.width / (pano.hfov * pi/180).
#pragma once

#include <cstdint>
#include <string>

#include "kvfilters/core/image_record.h"
#include "kvfilters/core/project_data.h"
#include "kvfilters/core/transform_stack.h"

namespace kv {

// Equirectangular, 360 x 180 pixels spanning 360 degrees: one pixel per degree.
ImageRecord degreePanorama();

// Fills stack (kStackEntries entries) and params for image -> pano. The steps
// point into params, which points at image and pano: all four must outlive
// the stack's use. The radial inverses stop at the exact root rather than
// within 1e-6 normalised units: a change of a, b or c too small to move a
// position past that tolerance must still move it, or the lens coefficients'
// derivatives vanish.
void measureStack(TransformStep* stack, TransformParams* params, ImageRecord* image,
                  ImageRecord* pano);

// pixel (x, y) of image -> centred position through stack; the stack's result.
int32_t mapPixel(TransformStep* stack, const ImageRecord& image, double x, double y, double* X,
                 double* Y);

// Panorama pixels per radian of pano's field of view.
double panoramaScale(const ImageRecord& pano);

// Normal points: the two degree-panorama positions (X[k], Y[k]) -> the angle
// between their directions times s (*distance) and its horizontal and
// vertical components (the longitude difference, wrapped into [-pi, pi], times
// the sine of the mean polar angle, and the polar angle difference, both
// times s).
void sphereMeasure(const double X[2], const double Y[2], double s, double* distance,
                   double components[2]);

// Vertical (type 1) and horizontal (type 2) lines: the two project-panorama
// positions -> |X0 - X1| or |Y0 - Y1|; in a panorama of exactly 360 degrees
// X pairs farther apart than half its width are measured across the seam.
double axisMeasure(const double X[2], const double Y[2], int32_t type, const ImageRecord& pano);
// The signed difference that axisMeasure takes the size of: X0 - X1 (across
// the seam as there) for type 1, Y0 - Y1 otherwise.
double axisDifference(const double X[2], const double Y[2], int32_t type, const ImageRecord& pano);

// Straight lines: the four positions of a point and its partner -> the signed
// distances of two of them from the line through the two farthest apart
// (components) and their root sum of squares; all 0 when the four coincide.
void lineMeasure(const double X[4], const double Y[4], double* distance, double components[2]);

// The partner of straight-line point j: the first other point of the same
// type; -1 for none (or when j is not a straight-line point).
int32_t linePartner(const ProjectData& project, int32_t j);

// A residual component damped beyond the robust width sigma: |r| >= sigma > 0
// gives sqrt(2 sigma |r| - sigma^2) (its square is Huber's); otherwise r.
double dampedResidual(double r, double sigma);

// Why project cannot be optimized, or empty: the checks and messages of
// checkProject (error_function.h), the last problem found in its order, a
// zero tilt_scale at once.
std::string projectProblem(const ProjectData& project);

}  // namespace kv
