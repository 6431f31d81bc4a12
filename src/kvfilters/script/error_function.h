// The optimizer's error function: whether a project can be optimized, how its
// variables go into the solver's vector and back, and how far each control
// point's two positions lie apart once mapped into the panorama.
//
// Active project. Every function here except checkProject works on the
// project set with setActiveProject, which the caller owns; it stays set after
// a run so that the results writer can measure the control points, until the
// caller sets another one (or null) before releasing it.
//
// Variable vector. Image by image, one entry for every OptimizeFlags entry
// that is kVariableFitted, in the order of imageVariables()
// (image_variables.h): yaw, pitch, roll, hfov, a, b, c, d, e, tilt,
// translation and test variables, shear_x, shear_y. a, b and c are held times
// 100, everything else as it stands (degrees for angles).
//
// Distances are panorama pixels: s = pano.width / (pano.hfov * pi/180)
// pixels per radian. A position (x, y) in pixels of a w x h image is mapped
// centred, at (x - (w/2 - 0.5), y - (h/2 - 0.5)), through the stack that
// SetInvMakeParams builds for the image and a panorama, colour channel 0.
//
// Residuals by control point type (ControlPoint::type):
//   0  the angle between the two viewing directions (sphereDistance), with a
//      horizontal and a vertical component;
//   1  |X0 - X1| of the two panorama positions (vertical line); 2 |Y0 - Y1|
//      (horizontal line); components (that distance, 0) (axisDistance);
//   3+ both positions of this point and of its partner (the first other point
//      of the same type) lie on one straight line: the distances of two
//      positions from the line through the two farthest apart
//      (lineDistance); a point without a partner gives 0.
//
// State: process-wide, one optimization at a time; the residuals per control
// point (NperCP, optimizer.h), the iteration counter, the first-evaluation
// switch, the reference and current average fields of view, and the robust
// error width (script_parser.h). Nothing is allocated per evaluation: each
// evaluation builds every image's two stacks (towards a 360 x 180 degree
// panorama and towards the project's panorama) into room taken at the start
// of a strategy and released at its end.
#pragma once

#include <cstdint>

#include "kvfilters/core/image_record.h"
#include "kvfilters/core/project_data.h"

namespace kv {

void setActiveProject(ProjectData* project);
ProjectData* activeProject();

// 0 when project can be optimized, -1 after reporting the problem. Every
// condition that holds replaces the problem found before it, so the last one
// in this order is reported; only a zero tilt_scale is reported at once:
//   "No Parameters to optimize"            variableCount 0
//   "No input images"                      imageCount 0
//   "No Feature Points"                    pointCount 0
//   per image i:
//   "Image [%d] has tilt_scale equal zero [%d]\n"   (i, 0), at once
//   "Image width must be positive", "Image height must be positive"
//   "Field of View must be positive"       hfov not above 0
//   "Field of View must be smaller than 180 degrees in rectilinear Images"
//   "Unsupported Image Format (must be 0,1,2,3,4,7,8,10,14 or 19)"
//        format other than 0, 1, 2, 3, 4, 7, 8, 10, 21
//   the panorama:
//   "Field of View must be positive"       hfov not above 0
//   "Panorama Width must be positive", "Panorama Height must be positive"
//   "Field of View must be smaller than 180 degrees in rectilinear Panos"
//   "Unsupported Panorama Format"          format other than 0, 1, 3, 4, 10, 11, 12, 14-24
//   "Invalid Image Number in Control Point Descriptions"   a point's image outside the project
// A field of view that is not a number counts as not above 0.
int32_t checkProject(const ProjectData* project);

// Fills x (variableCount entries, never more) from the active project's
// images; 0 when the fitted entries number exactly variableCount, else -1.
int32_t packVariables(double* x);

// Writes x into the active project's images, image by image: a fitted entry
// takes the next value of x, a link (n + 2) copies the field of image n as it
// stands at that moment. Values from x are cleaned: yaw, pitch and roll are
// brought into [-180, 180] by whole turns, hfov made positive, a, b and c
// divided by 100, a tilt_scale of 0 becomes 0.001 and is made positive. Then
// each image's radial_params[0][0] becomes 1 - (a + b + c), and the average
// hfov of all images is taken (avgfovFromSAP). 0 when the fitted entries
// number exactly variableCount, else -1 (x is never read beyond it).
int32_t unpackVariables(const double* x);

// The error function of the solver (OptimizerSetup::fcn), by *iflag:
//   -100  start of a strategy: the iteration counter to 0, the
//         first-evaluation switch set; opens the information window
//         (infoWindow) with "Optimizing Variables".
//   -99   end of a strategy: closes the information window.
//   0     progress: shows "Strategy %d\nAverage (rms) distance between
//         Controlpoints \nafter %d iteration(s): %25.15g units" with NperCP,
//         the counter and sqrt(sum of fvec^2 / m) * sqrt(NperCP), then counts
//         the iteration; when the window reports that the user asked to stop,
//         *iflag becomes -1.
//   other (1 residuals, 2 Jacobian column): unpacks x; a set first-evaluation
//         switch takes the average hfov as the reference and clears itself.
//         Then for each control point, NperCP entries of fvec: with NperCP 1
//         the scalar distance, with NperCP 2 its two components, each of which
//         with |r| >= sigma becomes sqrt(2 sigma |r| - sigma^2) when the robust
//         error width sigma is above 0; all multiplied by reference / current
//         average hfov when that is above 1. The entries beyond the points'
//         (when m was raised to n) get the root mean square of the points'.
// Returns 0.
int32_t fcnPano(int32_t m, int32_t n, const double* x, double* fvec, int32_t* iflag);

// The first-evaluation switch: set, the next evaluation takes a new reference
// field of view (the driver clears it for strategy 2 and sets it for its final
// evaluation).
void setFirstEvaluation(bool takeNewReference);

// The reference average field of view and the current one (degrees).
double initialAvgFov();
double avgfovFromSAP();

// Control point j of the active project: the scalar residual into *distance
// and its two components into components[0], [1]. Returns 1, with all three
// 0, for a point that cannot be measured (a straight-line point without a
// partner, j or an image number outside the project), else 0.
int32_t pointDistance(int32_t j, double* distance, double components[2]);

// The square of pointDistance's scalar: the results writer's measure.
double distanceSquared(int32_t j);

// The measures behind pointDistance, for a point of the matching type.
void sphereDistance(int32_t j, double* distance, double components[2]);
double axisDistance(int32_t j);
void lineDistance(int32_t j, int32_t k, double* distance, double components[2]);

// The centred panorama position of pixel (x, y) of image in the active
// project's panorama; the stack's result (0 when a step could not map it;
// the outputs are those of that step).
int32_t panoPosition(ImageRecord* image, double x, double y, double* panoX, double* panoY);

}  // namespace kv
