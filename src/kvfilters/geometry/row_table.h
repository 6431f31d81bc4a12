// The row forms of the geometry's coordinate functions (core/transform_stack.h):
// one table, keyed by coordinate function, of the functions the stack builders
// chain (lens and plane corrections, sphere rotations, the image projections
// and the common panorama projections), and of the sphere rotation fused with
// the image's and the panorama's steps around it, built for each instruction
// set the library has. Functions without a row form are mapped point by point.
//
// Both instruction sets give the same bits for the same point; they differ
// from the functions themselves by at most a few units in the last place of
// each trigonometric step, far below 1e-9 pixels wherever a stack lands near
// an image.
#pragma once

#include <cstdint>

#include "kvfilters/core/transform_stack.h"

namespace kv {

// A coordinate function and its row form; separable as in RowRun.
struct RowForm {
    CoordFunc function;
    RowFunc row;
    bool separable = false;
};

enum class RowTarget : int32_t {
    Sse2,    // two lanes, every x86-64 processor
    Avx,     // four lanes
    Avx512,  // eight lanes
};

// Whether this machine runs target's row forms and the library has them.
bool rowTargetAvailable(RowTarget target);

// The row form of function for target; null when it has none or the target
// is not available.
RowFunc geometryRowForm(CoordFunc function, RowTarget target);

// The row form of the longest run of steps at steps[0] for target: the sphere
// rotation fused with the step before it that leads into its equidistant plane
// and the step after it that leads out (either may be missing), as the
// builders' stacks have them, else the row form of steps[0] alone;
// {nullptr, 0} for none.
RowRun geometryRowRun(const TransformStep* steps, RowTarget target);

// The same two for the widest available target.
RowFunc geometryRowForm(CoordFunc function);
RowRun geometryRowRun(const TransformStep* steps);

// Installs geometryRowRun as the lookup of rowFormOf, so that the engines
// map rows of these functions through their row forms. It is installed when
// the program starts; the stack builders and the correct tool install it
// again (which changes nothing), and so may anyone who uninstalled it.
void installGeometryRowForms();

}  // namespace kv
