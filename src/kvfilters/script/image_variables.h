// The variables of an image that a script can optimize or link: one row each,
// with its name, its script token, its OptimizeFlags entry, the ImageRecord
// field behind it, how the optimizer holds it, and the correction switch its
// token sets. The script reader, the error function and the results writer all
// read this table.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/core/project_data.h"

namespace kv {

// How the optimizer holds a variable and what unpacking does with a new value.
enum class VariableKind : int32_t {
    Angle,        // yaw, pitch, roll: brought into [-180, 180] degrees
    FieldOfView,  // hfov: made positive
    Radial,       // a, b, c: held times 100
    TiltScale,    // tilt_scale: 0 becomes 0.001, then made positive
    Plain,        // held as it stands
};

// The correction switch that a variable's image-line token turns on.
enum class VariableSwitch : int32_t {
    None,
    Radial,
    Horizontal,
    Vertical,
    Shear,
    Tilt,
    Trans,
    Test
};

struct ImageVariable {
    const char* name;   // the OptimizeFlags field, as messages print it: "hfov", "tiltXopt"
    const char* token;  // script token of image and variable lines: "v", "TiX"
    int32_t OptimizeFlags::*flag;
    double* (*field)(ImageRecord* image);
    VariableKind kind;
    VariableSwitch onSwitch;
};

// The 22 variables in the order of the optimizer's variable vector: yaw,
// pitch, roll, hfov, a, b, c, d, e, the tilt, translation and test variables,
// shear_x, shear_y.
std::span<const ImageVariable> imageVariables();

// The row whose token is token, or null.
const ImageVariable* findImageVariable(std::string_view token);

// A new value of a variable of that kind as the image takes it: angles
// brought into [-180, 180] by whole turns, a field of view made positive, a
// tilt_scale of 0 made 0.001 and then positive; others (a, b, c among them)
// as they are.
double cleanVariable(VariableKind kind, double value);

// The switch field of correction that s names; null for VariableSwitch::None.
int32_t* correctionSwitch(CorrectPrefs* correction, VariableSwitch s);

}  // namespace kv
