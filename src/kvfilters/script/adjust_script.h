// The insert and extract script reader: the view, the panorama, the buffer
// options and the resampling settings of one insert or extract run, taken from
// a script file instead of a dialog, with the morph triangles of the image
// when its line asks for them.
//
// One run uses one image line. Image lines are "o" lines (and "i" lines, read
// when no "o" line is); a line whose first character is "!" is an image line
// that an earlier run of the current cycle used. Reading with rotate marks the
// used line "!" and rewrites the file, so that the next run takes the next
// line; after the last line the marks go and the cycle starts over: runs on a
// script with three "o" lines use the first, the second and the third, and
// leave the file as it was before the first. The file is replaced atomically
// (writeTextFile), never left half written.
//
// Lines are split and numbered as by readScript (script_parser.h): non-empty
// lines from 1, a carriage return is whitespace. readAdjust reads "o", "i",
// "p" and "m" lines and passes over every other kind, "*" and what follows it
// included, so the "o" lines of an optimizer's report are read. A line of
// those four kinds longer than kMaxScriptLine characters fails with that
// kind's message.
//
// Image line tokens (readImageLine; values as "%ld", "%d", "%lf" or a word,
// without links):
//   w width, h height; f the script image code (script_codes.h), as the
//   results writer's "o" lines carry it: its projection (the same number but
//   for 19, the equisolid fisheye, 21), a number outside the table as written
//   (1 and 4 also set bit 0 of correction_mode); v hfov, y yaw, p pitch, r roll;
//   a b c radial_params[0][3], [0][2], [0][1] (radial on); d
//   horizontal_params[0] (horizontal on); e vertical_params[0] (vertical on);
//   g shear_x, t shear_y (shear on); TiX TiY TiZ TiS tilt (tilt on); TrX TrY
//   TrZ translation (trans on); Te0..Te3 test_params (test on); n name; S
//   "%ld,%ld,%ld,%ld" selection as left, right, top, bottom; C the same and
//   cut_frame on; m frame_border, mx frame_width, my frame_height (a value
//   other than 0 also sets cut_frame; 0 does nothing); o bit 2 of
//   correction_mode (morph the image); + stitch.loadBuffer, - stitch.saveBuffer
//   (words of at most 255 characters); s stitch.blendMode; u a number without
//   effect; K and V a word without effect; blank, tab and carriage return are
//   skipped. Names longer than 255 characters are refused like a value that
//   does not parse.
// Crop kinds: the first of "S", "C" and a non-zero "m"/"mx"/"my" fixes the
// line's kind; a token of another kind after it is reported and its value
// skipped, a token of the same kind is taken.
//
// Morph lines: "C" followed by control point tokens (readControlPoint) is a
// morph point of the "o" line numbered n (the first "o" line of the file is 0,
// lines marked "!" count as "o" lines): (x, y) its first and (X, Y) its
// second position in panorama pixels; N must be given and is not used.
//
// Numbers are read in the "C" locale of the calling thread (ScopedCLocale).
#pragma once

#include <cstdint>

#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/general_prefs.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/core/project_data.h"

namespace kv {

// A record for the run of the script's next image line: readAdjust with
// rotate (the line is marked), then the interpolator, gamma and fast
// transformation of the script's "m" line (interpolator 2, gamma 1.0 and none
// without one). When the line carries the token "o", its morph points
// (readMorphPoints on the marked file, with the line's number among the "o"
// lines), the four frame points and their triangulation at the points' first
// positions (triangulate, geometry/morph.h) give morphCount triangles in
// morphStart (at the first positions) and morphEnd (at the second), in
// coordinates centred on the panorama; when they cannot be built the record
// has morphCount 0 and the reason was reported ("Syntax error in line %d",
// "Not enough memory", "Could not add triangle").
//
// The record and its lists are allocated with std::calloc / std::malloc: the
// caller releases them (releaseAdjustScript, or std::free on each after
// handing the lists on). Null after reporting "Error processing script file",
// behind readAdjust's own message, or alone when the record cannot be
// allocated.
AdjustPrefs* loadAdjustScript(const char* scriptFile);

// Frees the lists and the record of loadAdjustScript. Null does nothing.
void releaseAdjustScript(AdjustPrefs* prefs);

// Fills prefs (first with setAdjustDefaults) from the script's first unused
// image line and its "p" lines, and general from its "m" lines (general's
// other fields stay). With rotate not 0 the used line is marked and the file
// rewritten. Returns 0, or -1 after reporting:
//   readTextFile's message                 the script cannot be read
//   "Syntax error in scriptfile (readAdjust). It contains no 'o' line"
//                                          empty text, or no "o" or "i" line
//   "Syntax error parsing o-line %d (%s)"  after readImageLine's message (line number, line)
//   "Syntax error in i-line %d (%s)"       likewise for an "i" line
//   "Syntax error in line %d"              after readPanoLine's message
//   "Unknown panorama projection: %d"      a panorama code outside the table
//   "Destination image must have HFOV < 180"   rectilinear or transverse Mercator
//                                          panorama of 180 degrees or more
//   "Syntax error in m-line %d (%s)"       after readModeLine's message (if any)
//   "Could not write scriptfile"           after writeTextFile's message
// An "o" line is read when none was yet; an "i" line when neither an "o" nor
// an "i" line was (an "o" line after it is read over its values). Every "p"
// line is read in turn, each starting from format 2 and hfov 360; the
// panorama code is translated by the script's table (script_codes.h).
int32_t readAdjust(AdjustPrefs* prefs, const char* scriptFile, int32_t rotate,
                   GeneralPrefs* general);

// Reads the tokens of an image line (the text after its kind letter, up to
// the line's end) into image and stitch, on copies written back only on
// success; then the coefficient of r becomes 1 - (a + b + c), and
// copyChannelZero and computeRadiusLimits (script_parser.h) run. 0, or -1
// after:
//   "Syntax error in script: Could read value for variable"   a value that does not parse
//   "Unkonwn parameter T%c in script"          "T" then a letter other than e, i, r
//   "Unknown variable name Te%c in script"     "Te" then other than 0..3
//   "Unknown variable name Ti%c in script"     "Ti" or "Tr" then a letter outside its list
//   "Illegal token in adjust line [%c]  rest of line [%s]"   any other character;
//                                              "REturning...........\n" goes to stdout first
// and, reading on, "Contradictory cropping specified. S cropping ignored\n"
// (or C, M) for a second crop kind. A "%c" at the line's end shows a blank.
int32_t readImageLine(ImageRecord* image, StitchOptions* stitch, const char* tokens);

// Puts the morph points of "o" line lineNumber into morph->points (a new
// std::malloc array, which must not replace one morph owns) with image (0, 1)
// and sets morph->pointCount. Returns their number (0, with null points, when
// there are none), or -1 with no points after "Not enough memory" or, for a
// "C" line that readControlPoint refuses, "Syntax error in line %d".
int32_t readMorphPoints(const char* text, ProjectData* morph, int32_t lineNumber);

// Appends four points, image (0, 1), both positions equal, around every
// point of morph->pano (W x H): (-9W, -9H), (10W, -9H), (-9W, 10H),
// (10W, 10H), so that the triangulation covers the whole panorama and its far
// corners stay. 0, or -1 after "Not enough memory" (the points stay as they were).
int32_t addFramePoints(ProjectData* morph);

// A new std::malloc list of the triangles of image k of morph: six doubles
// each, its corners (1 - s) (x[0], y[0]) + s (x[1], y[1]) less (W/2 - 0.5,
// H/2 - 0.5), W x H the size of morph->images[k]; s is 0 (first positions) or
// 1 (second). Returns the number written (null list for 0), or -1 after "Not
// enough memory". Triangles whose vertices are not points of morph are left out.
int32_t morphTriangles(const ProjectData* morph, int32_t k, int32_t s, double** list);

}  // namespace kv
