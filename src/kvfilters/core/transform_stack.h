// Coordinate functions, transform steps and stacks, and the parameter record
// that the stack builders fill for one image and one panorama.
//
// Points are pixels relative to the centre of their plane, x to the right and
// y downwards: column c of a width-w image lies at x = c - (w/2 - 0.5).
#pragma once

#include <cstdint>

#include "kvfilters/core/image_record.h"

namespace kv {

// (x, y) -> (*outX, *outY) through params; non-zero when the mapped point is
// valid, 0 when the point has no image.
using CoordFunc = int32_t (*)(double x, double y, double* outX, double* outY, void* params);

// One step; a null function ends a stack. params is not owned.
struct TransformStep {
    CoordFunc function;
    void* params;
};

// Room of a stack built by the stack builders: 14 steps and the terminator.
inline constexpr int kStackEntries = 15;

// Parameters of one image in one panorama. Steps receive pointers to groups of
// consecutive fields, so the order of the fields is fixed.
struct TransformParams {
    double scaleX;            // image pixels <-> sphere plane
    double scaleY;
    double shearX;            // shear_x / image height
    double shearY;            // shear_y / image width
    double halfTurn;          // distance * pi
    double yawShift;          // horizontal shift on the sphere plane
    double (*rotation)[3];    // points to matrix
    double* distancePtr;      // points to distance
    double radial[4];         // coefficients of r, r^2, r^3, r^4
    double radialRadius;      // radius that normalises r
    double radialLimit;       // normalised radius from which the radial step gives up
    double matrix[3][3];      // rotation of the sphere (pitch and roll)
    double distance;          // radius of the sphere plane, pixels
    double horizontalShift;   // pixels
    double verticalShift;     // pixels
    double tiltX;             // radians
    double tiltY;
    double tiltZ;
    double tiltScale;
    double transX;
    double transY;
    double transZ;
    double test[4];
    ImageRecord* image;
    ImageRecord* pano;
};

// Evaluates a stack: params points at the first TransformStep of a terminated
// array. Stops at the first step that returns 0 (its outputs stay in outX and
// outY) and returns 0; returns 1 after the last step. An empty stack returns 1
// and writes nothing.
int32_t execStack(double x, double y, double* outX, double* outY, void* params);

}  // namespace kv
