// The lens-correction options of an image, shared by every command that
// corrects one (correct, insert, extract): radial distortion overall or per
// colour channel and its mode, shifts of the optical centre and shear. Each
// option given switches its correction on in a CorrectPrefs record.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kvfilters/core/correct_prefs.h"
#include "cli/options.h"

namespace kv::cli {

// --radial A,B,C[,D], --radial-red/-green/-blue A,B,C[,D] (D = 1 - (A + B + C)
// when left out; the radius limit follows from the coefficients),
// --radial-mode radial|vertical|horizontal, --shift-v V[,V,V],
// --shift-h H[,H,H] (one value for every channel or red,green,blue), --shear G,T.
std::span<const OptionDef> lensOptionDefs();

// Applies the lens options given in args to correction; false after
// reporting a bad value.
bool parseLensOptions(const Arguments& args, CorrectPrefs* correction);

// Sets channel's radial coefficients from v = a, b, c[, d] (d = 1 - (a + b +
// c) when left out), its radius limit from them, and radial on.
void setRadialChannel(CorrectPrefs* correction, int channel, const std::vector<double>& v);

// One value for every channel or three (red, green, blue) from the option
// name into values, and *on = 1 when it was given; false after reporting.
bool getChannelValues(const Arguments& args, const char* name, double values[3], int32_t* on);

// --cut-frame WxH: frame_width and frame_height, and cut_frame on; false after
// reporting.
bool parseCutFrame(const Arguments& args, CorrectPrefs* correction);

}  // namespace kv::cli
