// Control-point morphing: the triangulation of an image's control points, the
// point-in-triangle test and the morph step, a coordinate function that bends
// an image so that chosen points land where they belong.
//
// Each morph point has a first position and a second position; the points of
// one image are triangulated at their first positions, and each triangle is
// kept at both. The morph step maps every point of a triangle at the first
// positions to the same barycentric place in the triangle at the second
// positions. Put in front of the insert stack (panorama -> image), it makes the
// panorama at a point's first position show what the unmorphed insert puts at
// its second position.
//
// Triangle lists: six doubles per triangle, the corners x0, y0, x1, y1, x2, y2
// in pixels centred on the panorama. A start list and an end list of equal
// length belong together: triangle t of both is the same three points at their
// first and at their second positions.
//
// Search state: the morph step keeps where its next search starts and which
// triangle it used in the MorphSearch its block points to, which belongs to
// whoever walks the points (the engines give each of their threads its own);
// a block without one searches from the first triangle every time.
#pragma once

#include <cstdint>

#include "kvfilters/core/project_data.h"

namespace kv {

// The search state of one walk over points: currentTriangle, the triangle the
// last point used (0 after a point outside every triangle), which the
// engine's fast-transformation grid keeps with each exactly computed point so
// that it never interpolates across a triangle edge; lastTriangle, where the
// next search starts (neighbouring points usually share a triangle). Only
// speeds the search up and carries no meaning across walks: the engines
// start every row with a fresh one.
struct MorphSearch {
    int32_t currentTriangle = 0;
    int32_t lastTriangle = 0;
};

// What morphPoint maps with: the start and end lists and the number of
// triangles in each (fields in this order), and the search state it updates
// (null: none kept, every search starts at the first triangle). Nothing is
// owned.
struct MorphBlock {
    const double* start;
    const double* end;
    const int32_t* count;
    MorphSearch* search = nullptr;
};

// Where morphPoint puts a point that lies in no triangle.
inline constexpr double kMorphOutside = 10000000.0;

// The barycentric coordinates (s, t) of (x, y) in triangle (six doubles), so
// that (x, y) = P0 + s (P1 - P0) + t (P2 - P0), into out[0], out[1]. Returns 0
// when the point lies inside or on an edge, 1 outside, -1 (out untouched) when
// the triangle has no area.
int32_t inTriangle(double x, double y, const double* triangle, double* out);

// The morph step: panorama (centred pixels, in a start triangle) -> panorama
// (centred pixels, at the same barycentric place of its end triangle); block
// is a MorphBlock. A point in no start triangle gives kMorphOutside in both
// outputs and 0. The search starts at the block's lastTriangle and otherwise
// goes through the list from its first triangle, so a point on an edge two
// triangles share belongs to the first one met (both give the same place
// there); it leaves the triangle it used in currentTriangle.
int32_t morphPoint(double x, double y, double* outX, double* outY, void* block);

// Turns every control point that has image n at its second end only (image[0]
// not n, image[1] n) around: both image numbers and both positions exchange
// ends. Afterwards every point that touches image n has it first.
void orientPoints(ProjectData* project, int32_t n);

// 1 when the segments a-b and c-d (points as x, y) cross: their lines meet
// within the x and y ranges of both segments, with a tolerance of 1e-8. 0 when
// they share an end point exactly, are parallel, or one has no length.
int32_t segmentsCross(const double a[2], const double b[2], const double c[2], const double d[2]);

// Exchanges vertex[1] and vertex[2] of triangle when its corners, each taken
// from the end of its point that belongs to triangle->image, turn
// counter-clockwise on the page ((xB - xA)(yC - yA) - (xC - xA)(yB - yA) > 0,
// y downwards). A triangle whose vertices are not points of the project is
// left as it is.
void orientTriangle(const ProjectData* project, Triangle* triangle);

// One pass of edge flips over the triangles of image n, in list order: where
// two triangles share an edge c-d and the other diagonal f-e of their
// quadrilateral is shorter and crosses c-d, they become (f, c, e) and
// (f, d, e), oriented. Returns the number of flips.
int32_t flipEdges(ProjectData* project, int32_t n);

// Replaces the triangles of image n by a new triangulation of the points
// whose image[0] is n (after orientPoints), at their first positions: every
// triple of such points i < j < k in increasing order becomes a triangle
// unless it has no area, holds another of the points (on its edges included)
// or one of its edges crosses an edge of a triangle already made; then
// flipEdges runs until it flips nothing, at most 101 times. The other images'
// triangles keep their order. project->triangles is grown with std::realloc
// (releaseProject frees it). Returns 0, or -1 after "Could not add triangle"
// when the array cannot grow (the triangles made so far stay).
//
// Every triple is tested against every point and every triangle: meant for
// the few dozen morph points of one image, run once per insert.
int32_t triangulate(ProjectData* project, int32_t n);

}  // namespace kv
