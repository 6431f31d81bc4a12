// The row forms of the geometry's coordinate functions (core/transform_stack.h):
// one table, keyed by coordinate function, of the functions the stack builders
// chain (lens and plane corrections, sphere rotations, the image projections
// and the common panorama projections), built for each instruction set the
// library has. Functions without a row form are mapped point by point.
//
// Both instruction sets give the same bits for the same point; they differ
// from the functions themselves by at most a few units in the last place of
// each trigonometric step, far below 1e-9 pixels wherever a stack lands near
// an image.
#pragma once

#include <cstdint>

#include "kvfilters/core/transform_stack.h"

namespace kv {

// A coordinate function and its row form.
struct RowForm {
    CoordFunc function;
    RowFunc row;
};

enum class RowTarget : int32_t {
    Sse2,  // two lanes, every x86-64 processor
    Avx,   // four lanes
};

// Whether this machine runs target's row forms and the library has them.
bool rowTargetAvailable(RowTarget target);

// The row form of function for target; null when it has none or the target
// is not available.
RowFunc geometryRowForm(CoordFunc function, RowTarget target);

// The row form of function for the widest available target, or null.
RowFunc geometryRowForm(CoordFunc function);

// Installs geometryRowForm as the lookup of rowFormOf, so that the engines
// map rows of these functions through their row forms. The stack builders
// call it; so may anyone who builds stacks of these functions by hand.
void installGeometryRowForms();

}  // namespace kv
