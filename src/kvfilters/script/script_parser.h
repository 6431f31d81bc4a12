// The script reader: a script's text into a ProjectData, and the line readers
// that the insert and extract script reader shares.
//
// Text. One NUL-terminated text, lines ending at a line feed; a carriage
// return is ordinary whitespace. Runs of line feeds are skipped, so line
// numbers in messages count non-empty lines from 1. The first character of a
// line names its kind: "i" image, "v" variables to optimize, "c" control
// point, "t" triangle, "p" panorama, "m" mode, "z" three settings without
// effect, "*" end of script; every other kind ("#", "o", "C", "!", ...) is
// ignored. A token is one or more letters followed at once by its value word
// (script_words.h has the words and their numbers); characters between tokens
// that start no token are skipped one at a time.
//
// Image lines ("i"): w width, h height, f script image code (script_codes.h;
// codes 1 and 4 also set bit 0 of correction_mode), v hfov, y yaw, p pitch,
// r roll, a b c radial_params[0][3], [0][2], [0][1] (switch radial), d
// horizontal_params[0] (horizontal), e vertical_params[0] (vertical), g
// shear_x and t shear_y (shear), TiX TiY TiZ TiS tilt (tilt; TiS 0 refused),
// TrX TrY TrZ translation (trans), Te0..Te3 test_params (test), n name, S and
// C "%ld,%ld,%ld,%ld" selection as left, right, top, bottom (C also sets
// cut_frame), mx frame_width, my frame_height and m frame_border (each sets
// cut_frame), o bit 2 of correction_mode (morph), K and V a word that is
// skipped, X Y Z a number without effect. The variable tokens (those of
// image_variables.h) accept "=n" instead of a value: linked to image n, the
// variable takes image n's value once the whole script is read.
//
// Variable lines ("v"): a variable token followed by an image number k whose
// "i" line came before; the variable of image k is then fitted
// (OptimizeFlags entry 1) and counted in variableCount. X, Y and Z take an
// image number without effect.
//
// Decided limits: a line of a kind that readScript reads ("i", "v", "c", "t",
// "p", "m", "z") longer than kMaxScriptLine characters, a name longer than 255
// characters, and a link to an image number that the script does not have are
// refused with the line's syntax message. Every parse reads only within the
// text and writes only within its records.
//
// Numbers are read in the "C" locale of the calling thread (ScopedCLocale);
// the process's locale is never changed. A decimal value must be finite: a
// word such as "nan" or "1e999" does not parse.
#pragma once

#include <cstdint>

#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/core/general_prefs.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/core/project_data.h"

namespace kv {

// Longest line, in characters, without its line feed.
inline constexpr int32_t kMaxScriptLine = 65535;

// Reads a whole script into project, which may be uninitialised. Returns 0, or
// -1 after reporting the reason through errorBox; on failure the arrays
// allocated so far stay in project for the caller to release
// (releaseProject). Prints "Number of images %d\n" to standard output.
//
// The arrays hold exactly as many entries as the script has "i", "c" and "t"
// lines before its first "*" line. Images get setImageDefaults before their
// line is read, OptimizeFlags all 0; pano gets the image defaults (a "p"
// line starts from format 4 and hfov 360, so a line that gives neither
// describes an equirectangular panorama of 360 degrees); stitch the stitch
// defaults with loadBuffer "buf"; general the magic number and the resampling
// defaults (interpolator 2, gamma 1.0, no fast transformation, everything
// else 0) before the "m" line; summary null. The robust-error width starts at
// 0.
//
// The "*" line ends the script: a NUL is written at its first character, so
// that text afterwards ends before it. Nothing else in text changes.
//
// After the last line: a panorama width of 0 becomes pano.hfov /
// images[0].hfov x images[0].width, truncated, then down to a multiple of 10
// (when there is an image with a non-zero hfov); a height of 0 becomes width /
// 2. Links are resolved image by image in ascending order, in one pass (a link
// to an image that is itself linked to a later image takes that image's value
// before its own link is resolved). Every image's coefficient of r,
// radial_params[0][0], becomes 1 - (a + b + c), then copyChannelZero; the
// radius limits stay 1000.
//
// Messages (each ends the reader with -1):
//   "Not enough memory"                                  an array cannot be allocated
//   "Syntax error in script: Line %d\nCould not assign variable [%s]"
//        a value or link of an "i", "v", "t" or "z" line that does not parse,
//        a name over 255 characters, a link to an image that does not exist
//   "Syntax error in script: Line %d\nCould not assign variable %s"
//        a tilt, translation or test value of an "i" line that does not parse;
//        %s is the text from the word's last character to the line's end
//   "Syntax error in script: Line %d"                    image code outside the table,
//                                                        or an "i", "v", "t", "z" line too long
//   "Unkonwn parameter T%c in script: Line %d"           "T" then a letter other than e, i, r
//   "Unknown Test parameter Te%c in script: Line %d"     image line; likewise
//   "Unkonwn parameter Ti%c in script: Line %d"          "Ti" and
//   "Unknown translation parameter Tr%c in script: Line %d"  "Tr" with a third character outside
//   the lists "Unknown variable name to optimize Te%c in script: Line %d"  variable line; likewise
//   "Unknown variable name variable to optimize Ti%c in script: Line %d"  for Ti,
//   "Unknown variable name to optimize Ti%c in script: Line %d"  and for Tr
//   "TiS parameter can't be zero. Error in script: Line %d"
//   "Syntax error in script: Line %d\n\nIllegal image number: %ld"  a "v" line names an
//        image whose "i" line has not come yet
//   "Conflict in script: Line %d. Multiple Instances of Variable %s Image number: %d (%d)"
//        a variable fitted twice, or fitted and linked (name, image, the entry's value)
//   "Syntax error in script in control point 'c': Line %d"   after readControlPoint's message,
//                                                            or a "c" line too long
//   "Syntax error in script in mode description 'm': line %d"  after readModeLine's message
//                                                            (if any), or an "m" line too long
//   "Syntax error in panorama description p line: %d (%s)"  after readPanoLine's message,
//                                                            or a "p" line too long (%s the line)
//   "Unknown panorama projection: %d"                    panorama code outside the table
//   "Destination image must have HFOV < 180"             rectilinear or transverse Mercator
//                                                        panorama of 180 degrees or more
// A "T" at the end of a line is reported with a blank in place of %c.
int32_t readScript(char* text, ProjectData* project);

// Reads the tokens of a "p" line (the text after the "p", up to the line's
// end) into pano; stitch is handed through unchanged. Works on copies that are
// written back only on success; 0 or -1.
//   w width, h height ("%ld"); f the script's panorama code as written ("%ld";
//   the caller translates it; codes 1 and 4 set bit 0 of correction_mode);
//   v hfov; n name (at most 255 characters); P a word of up to 3 numbers,
//   split at whitespace and double quotes, which becomes the projection
//   parameters (formatParam, formatParamCount; the cached projection values
//   are invalidated); b, d, k, u a number without effect; whitespace skipped.
// Messages:
//   "Syntax error in script: Could read value for variable"   a value that
//        does not parse, or a name too long; -1
//   "Illegal value in P parameter %s"                          a piece of P; -1
//   "Illegal number of projection parameters. Maximum is %d"   a fourth piece (3); -1
//   "Illegal token in 'p'-line [%d] [%c] [%s]"                 any other character (its
//        code, itself, the rest of the line); it is skipped and reading goes on
// At the end pano's correction gets its derived values: the coefficient of r
// becomes 1 - (a + b + c), then copyChannelZero and computeRadiusLimits.
int32_t readPanoLine(ImageRecord* pano, StitchOptions* stitch, const char* tokens);

// Reads the tokens of an "m" line into general and sets the robust-error
// width (first to 0); works on a copy written back on success; 0 or -1.
//   f fastTransform: 0 gives 40, 1 gives 6, other values 0; g gamma ("%lf",
//   a value <= 0 fails without a message); i interpolator (below 0 or above
//   23 becomes 0); m the robust-error width ("%lf"); p reserved (non-zero is
//   stored as 1); other characters skipped.
// Message: "Syntax error in script: Could read value for variable"; -1.
int32_t readModeLine(GeneralPrefs* general, const char* tokens);

// Reads the tokens of a "c" or "C" line into point; fields not given keep the
// values point had. Works on a copy written back on success; 0 or -1.
//   n image[0], N image[1], i both; x x[0], X x[1], y y[0], Y y[1] ("%lf");
//   t type; other characters skipped.
// Messages (each -1):
//   "Syntax error in script: Could read value for variable"
//   "Missing Control Point Parameter"       both image numbers and all four
//                                           coordinates were not given
//   "Control Point Type must be positive"   a negative type
int32_t readControlPoint(ControlPoint* point, const char* tokens);

// For each channel k: radial_params[k][4] = the smallest root in (0, 1000) of
// the derivative of the radial polynomial with radial_params[k][0..3], or
// 1000 when there is none.
void computeRadiusLimits(CorrectPrefs* correction);

// Channels 1 and 2 get channel 0's radial coefficients radial_params[0][0..3]
// (not the limit); vertical_params[0] and horizontal_params[0] go to entries 1
// and 2.
void copyChannelZero(CorrectPrefs* correction);

// The robust-error width sigma of the optimizer's residuals: 0 switches the
// damping off. Process-wide; readScript resets it to 0, the "m" line's "m"
// token sets it, the error function reads it.
double robustErrorWidth();
void setRobustErrorWidth(double width);

}  // namespace kv
