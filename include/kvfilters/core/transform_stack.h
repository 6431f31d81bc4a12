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

// ---------------------------------------------------------------------------
// Row forms. A row form maps many points through one coordinate function at a
// time: the points j = 0 .. n-1 with valid[j] non-zero go from (x[j], y[j]) to
// (outX[j], outY[j]) as the function maps them one by one: it writes what the
// function writes (nothing where the function writes nothing) and sets valid[j]
// to 0 where the function returns 0. Points with valid[j] 0 are left alone.
// outX and outY are either x and y themselves (in place) or do not overlap
// them. A row form is as pure as its function (it reads params and writes its
// outputs) and may be called from several threads at once. Its results are
// the function's within 1e-9 pixels (within the function's own rounding where
// that is larger: near a pole, a seam or a tangent's pole; a valid flag may
// differ only for a point within rounding of the edge of the domain), and it
// gives the same bits for the same inputs wherever they lie in a row and on
// every processor that has it.
using RowFunc = void (*)(const double* x, const double* y, double* outX, double* outY,
                         unsigned char* valid, int32_t n, void* params);

// The row form of a run of consecutive steps of a stack: row maps steps steps
// at once. A row form of one step takes that step's params; a row form of
// several (steps fused into one) takes the steps themselves, a pointer to the
// first TransformStep of the run, as its params. {nullptr, 0}: none.
// separable: the run's x comes from the input x alone and its y from the
// input y alone, the same bits whatever the other coordinate is, and it maps
// every point (a scale, a shift).
struct RowRun {
    RowFunc row;
    int32_t steps;
    bool separable = false;
};

// The row form of the longest run of steps that begins at steps[0] (a
// terminated array: a stack or its rest) that the lookup knows.
using RowFormLookup = RowRun (*)(const TransformStep* steps);

// Installs the lookup that rowFormOf asks: the geometry installs its table of
// row forms (geometry/row_table.h) when the program starts. Installing the
// same lookup again changes nothing; null uninstalls. Safe while other threads
// call rowFormOf.
void setRowFormLookup(RowFormLookup lookup);

// The row form of the longest run at steps[0] through the installed lookup;
// {nullptr, 0} without one, at the terminator, or where no run of steps from
// here has one (the engines then map that step point by point). Safe from any
// thread.
RowRun rowFormOf(const TransformStep* steps);

}  // namespace kv
