/*
 * Builds a triangle mesh over the control points of one image and carries single points from a
 * start triangle to the matching end triangle. Meshing first turns the points so that the image is
 * their first end, drops its old triangles, then accepts every point triple that is not flat,
 * holds no other point and crosses no accepted triangle. Edge flips then shorten shared edges
 * until a pass changes nothing or the pass limit is reached. Mapping works on separate corner
 * arrays of six doubles per triangle and shares only the inTriangle test with the meshing.
 */
#include "kvfilters/geometry/morph.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "kvfilters/core/services.h"

namespace kv {
namespace {

// Absolute slack, in coordinate units, for the range tests of segmentsCross. A horizontal or
// vertical segment has a range of zero width, which rounding of the computed crossing would
// otherwise miss.
constexpr double kCrossTolerance = 1e-8;
// Upper bound on the passes, so that triangulate ends even if flips keep occurring.
constexpr int32_t kMostFlipPasses = 101;

bool isPoint(const ProjectData* project, int32_t index) {
    return index >= 0 && index < project->pointCount;
}

// Has to come before any use of a triangle's corners from the project's list, since positionIn
// indexes the points without a check.
bool hasPoints(const ProjectData* project, const Triangle& t) {
    return isPoint(project, t.vertex[0]) && isPoint(project, t.vertex[1]) &&
           isPoint(project, t.vertex[2]);
}

// The position of a control point in image n: the end that belongs to n (the
// first when both or neither do).
void positionIn(const ProjectData* project, int32_t index, int32_t n, double out[2]) {
    const ControlPoint& p = project->points[index];
    const int end = p.image[0] != n && p.image[1] == n ? 1 : 0;
    out[0] = p.x[end];
    out[1] = p.y[end];
}

// This is the position in image n only for points whose first end is n, which orientPoints
// arranges.
void firstPosition(const ProjectData* project, int32_t index, double out[2]) {
    out[0] = project->points[index].x[0];
    out[1] = project->points[index].y[0];
}

// The corners of the triangle i, j, k at the points' first positions.
void cornersOf(const ProjectData* project, int32_t i, int32_t j, int32_t k, double corners[6]) {
    firstPosition(project, i, corners);
    firstPosition(project, j, corners + 2);
    firstPosition(project, k, corners + 4);
}

// Looks at the first end only, so a point with n as its second end is missed until orientPoints
// has run.
bool belongsTo(const ProjectData* project, int32_t index, int32_t n) {
    return project->points[index].image[0] == n;
}

// Whether a point of image n other than i, j, k lies in the triangle or on its edges.
bool holdsAnotherPoint(const ProjectData* project, int32_t n, int32_t i, int32_t j, int32_t k,
                       const double corners[6]) {
    for (int32_t p = 0; p < project->pointCount; ++p) {
        if (p == i || p == j || p == k || !belongsTo(project, p, n)) continue;
        double st[2];
        // Edges and corners count as inside, so a point that coincides with a corner also rules
        // the triangle out.
        if (inTriangle(project->points[p].x[0], project->points[p].y[0], corners, st) == 0)
            return true;
    }
    return false;
}

// Whether an edge of the triangle crosses an edge of a triangle of image n
// already in the list.
bool crossesATriangle(const ProjectData* project, int32_t n, const double corners[6]) {
    for (int32_t t = 0; t < project->triangleCount; ++t) {
        const Triangle& other = project->triangles[t];
        // Triangles of other images live in the same list but in other coordinates, so they cannot
        // be compared.
        if (other.image != n || !hasPoints(project, other)) continue;
        double theirs[3][2];
        for (int v = 0; v < 3; ++v) positionIn(project, other.vertex[v], n, theirs[v]);
        for (int a = 0; a < 3; ++a) {
            const double* p = corners + 2 * a;
            const double* q = corners + 2 * ((a + 1) % 3);
            for (int b = 0; b < 3; ++b)
                if (segmentsCross(p, q, theirs[b], theirs[(b + 1) % 3])) return true;
        }
    }
    return false;
}

// Compacts in place and keeps the order; kept never runs ahead of t, so no unread entry is
// overwritten. The memory is not shrunk, which leaves the freed slots for appendTriangle.
void removeTrianglesOf(ProjectData* project, int32_t n) {
    int32_t kept = 0;
    for (int32_t t = 0; t < project->triangleCount; ++t)
        if (project->triangles[t].image != n) project->triangles[kept++] = project->triangles[t];
    project->triangleCount = kept;
}

// Appends a triangle, growing the array (of capacity entries) when it is full.
bool appendTriangle(ProjectData* project, int32_t* capacity, const Triangle& triangle) {
    if (project->triangleCount >= *capacity) {
        // Grows 0 to 8, then 16, 32 and so on; the doubling is done in 64 bits so that it cannot
        // overflow before the limit test.
        const int64_t grown = *capacity < 8 ? 8 : int64_t(*capacity) * 2;
        if (grown > INT32_MAX) return false;
        // The result is held separately because a failed realloc leaves the old array valid and
        // still owned by the project. A successful one may move it, so pointers to triangles must
        // not be kept across an append.
        void* bigger = std::realloc(project->triangles, std::size_t(grown) * sizeof(Triangle));
        if (!bigger) return false;
        project->triangles = static_cast<Triangle*>(bigger);
        *capacity = int32_t(grown);
    }
    project->triangles[project->triangleCount++] = triangle;
    return true;
}

double distance(const double a[2], const double b[2]) {
    return std::hypot(a[0] - b[0], a[1] - b[1]);
}

bool contains(const Triangle& t, int32_t vertex) {
    return t.vertex[0] == vertex || t.vertex[1] == vertex || t.vertex[2] == vertex;
}

// The two triangles of the pair, when they share an edge whose flip shortens it.
bool flipPair(ProjectData* project, int32_t n, Triangle* t1, Triangle* t2) {
    int32_t shared[3];
    int32_t sharedCount = 0;
    int32_t f = -1, e = -1;
    // Sorts the corners into the shared ones and the lone corner of each triangle, f in t1 and e
    // in t2. Identical triangles share three and are refused below.
    for (int v = 0; v < 3; ++v) {
        if (contains(*t2, t1->vertex[v]))
            shared[sharedCount++] = t1->vertex[v];
        else
            f = t1->vertex[v];
        if (!contains(*t1, t2->vertex[v])) e = t2->vertex[v];
    }
    if (sharedCount != 2 || f < 0 || e < 0 || f == e) return false;
    const int32_t c = shared[0], d = shared[1];
    double pc[2], pd[2], pf[2], pe[2];
    positionIn(project, c, n, pc);
    positionIn(project, d, n, pd);
    positionIn(project, f, n, pf);
    positionIn(project, e, n, pe);
    // The new diagonal must be strictly shorter, or the equal diagonals of a square would flip
    // back and forth. It must also cross the old one, or the new triangles would not cover the
    // same area. With c = (0, 0), d = (4, 0), f = (2, 1), e = (2, -1), the length 4 is replaced by
    // 2.
    if (!(distance(pf, pe) < distance(pc, pd)) || !segmentsCross(pc, pd, pf, pe)) return false;
    *t1 = Triangle{{f, c, e}, t1->image};
    *t2 = Triangle{{f, d, e}, t2->image};
    orientTriangle(project, t1);
    orientTriangle(project, t2);
    return true;
}

}  // namespace

// Solves P = V0 + s * (V1 - V0) + t * (V2 - V0) by Cramer's rule. For (0, 0), (4, 0), (0, 4) and P
// = (1, 1), d is 16 and s = t = 0.25, so the result is 0, inside. Outside gives 1 with s and t
// still written; a flat triangle gives -1 and leaves out untouched. The winding does not matter,
// as the sign of d divides out.
int32_t inTriangle(double x, double y, const double* triangle, double* out) {
    const double x0 = triangle[0], y0 = triangle[1];
    const double x1 = triangle[2], y1 = triangle[3];
    const double x2 = triangle[4], y2 = triangle[5];
    const double d = (y2 - y0) * (x1 - x0) - (y1 - y0) * (x2 - x0);
    if (d == 0.0) return -1;
    const double s = ((x - x0) * (y2 - y0) - (y - y0) * (x2 - x0)) / d;
    const double t = ((y - y0) * (x1 - x0) - (x - x0) * (y1 - y0)) / d;
    out[0] = s;
    out[1] = t;
    return s < 0.0 || t < 0.0 || s + t > 1.0 ? 1 : 0;
}

// panorama (centred pixels, start triangle) -> panorama (centred pixels, end triangle)
int32_t morphPoint(double x, double y, double* outX, double* outY, void* block) {
    const MorphBlock* morph = static_cast<const MorphBlock*>(block);
    MorphSearch none;
    // Without a search record a local one is used and nothing is remembered. A supplied record is
    // written on every call, so threads running at once each need their own.
    MorphSearch& search = morph->search ? *morph->search : none;
    const int32_t n = *morph->count;
    double st[2] = {0.0, 0.0};
    // The triangle of the previous hit is tried first, as successive points often share one. The
    // index is checked against the current count before it is used.
    int32_t i = search.lastTriangle >= 0 && search.lastTriangle < n ? search.lastTriangle : 0;
    search.lastTriangle = i;
    if (n <= 0 || inTriangle(x, y, morph->start + 6 * i, st) != 0) {
        // Full scan in list order, so the lowest index wins where triangles touch or overlap.
        search.lastTriangle = 0;
        i = -1;
        for (int32_t k = 0; k < n; ++k) {
            if (inTriangle(x, y, morph->start + 6 * k, st) == 0) {
                i = k;
                break;
            }
        }
        if (i < 0) {
            // A miss also leaves index 0 here, so only the return value tells it from a hit in
            // triangle 0.
            search.currentTriangle = 0;
            *outX = kMorphOutside;
            *outY = kMorphOutside;
            return 0;
        }
        search.lastTriangle = i;
    }
    search.currentTriangle = i;
    // Applying the same s and t to the end corners makes the mapping affine within a triangle: s =
    // t = 0.25 in (0, 0), (8, 0), (0, 4) gives (2, 1).
    const double* q = morph->end + 6 * i;
    *outX = q[0] + st[0] * (q[2] - q[0]) + st[1] * (q[4] - q[0]);
    *outY = q[1] + st[0] * (q[3] - q[1]) + st[1] * (q[5] - q[1]);
    return 1;
}

// Swaps whole ends, so image, x and y stay matched. The change stays in the project; points with n
// at both ends are left alone.
void orientPoints(ProjectData* project, int32_t n) {
    for (int32_t i = 0; i < project->pointCount; ++i) {
        ControlPoint& p = project->points[i];
        if (p.image[0] == n || p.image[1] != n) continue;
        std::swap(p.image[0], p.image[1]);
        std::swap(p.x[0], p.x[1]);
        std::swap(p.y[0], p.y[1]);
    }
}

int32_t segmentsCross(const double a[2], const double b[2], const double c[2], const double d[2]) {
    auto same = [](const double* p, const double* q) { return p[0] == q[0] && p[1] == q[1]; };
    // Edges that meet at a common control point are neighbours, not a crossing. Exact comparison
    // works because both ends are copies of the same stored position.
    if (same(a, c) || same(a, d) || same(b, c) || same(b, d)) return 0;
    const double rx = b[0] - a[0], ry = b[1] - a[1];
    const double sx = d[0] - c[0], sy = d[1] - c[1];
    if ((rx == 0.0 && ry == 0.0) || (sx == 0.0 && sy == 0.0)) return 0;
    const double denominator = rx * sy - ry * sx;
    if (denominator == 0.0) return 0;
    // Finds where the two infinite lines meet, then tests that point against the extent of both
    // segments. For (0, 0)-(4, 4) and (0, 4)-(4, 0) the denominator is -32, along is 0.5 and the
    // point is (2, 2). An end that merely touches the other segment counts as a crossing.
    const double along = ((c[0] - a[0]) * sy - (c[1] - a[1]) * sx) / denominator;
    const double px = a[0] + along * rx, py = a[1] + along * ry;
    auto within = [](double v, double e0, double e1) {
        const double lo = e0 < e1 ? e0 : e1, hi = e0 < e1 ? e1 : e0;
        return v >= lo - kCrossTolerance && v <= hi + kCrossTolerance;
    };
    return within(px, a[0], b[0]) && within(py, a[1], b[1]) && within(px, c[0], d[0]) &&
                   within(py, c[1], d[1])
               ? 1
               : 0;
}

void orientTriangle(const ProjectData* project, Triangle* triangle) {
    if (!hasPoints(project, *triangle)) return;
    double a[2], b[2], c[2];
    positionIn(project, triangle->vertex[0], triangle->image, a);
    positionIn(project, triangle->vertex[1], triangle->image, b);
    positionIn(project, triangle->vertex[2], triangle->image, c);
    // Gives the triangle a non-positive cross product: (0, 0), (4, 0), (0, 4) yields 16, so its
    // last two corners are exchanged. A flat triangle yields 0 and stays as it is.
    if ((b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1]) > 0.0)
        std::swap(triangle->vertex[1], triangle->vertex[2]);
}

// Flips are written in place, so later pairs of the same pass already see the changed triangles.
// The pointers stay valid because nothing is appended here.
int32_t flipEdges(ProjectData* project, int32_t n) {
    int32_t flips = 0;
    for (int32_t i = 0; i < project->triangleCount; ++i) {
        Triangle* t1 = &project->triangles[i];
        if (t1->image != n || !hasPoints(project, *t1)) continue;
        for (int32_t j = i + 1; j < project->triangleCount; ++j) {
            Triangle* t2 = &project->triangles[j];
            if (t2->image != n || !hasPoints(project, *t2)) continue;
            if (flipPair(project, n, t1, t2)) ++flips;
        }
    }
    return flips;
}

int32_t triangulate(ProjectData* project, int32_t n) {
    orientPoints(project, n);
    // Taken before the removal so that the slots freed there count as room; the list's old length
    // is the only size known to be allocated.
    int32_t capacity = project->triangles ? project->triangleCount : 0;
    removeTrianglesOf(project, n);

    const int32_t count = project->pointCount;
    // With i < j < k each triple is tried once. Accepted triangles block later ones that cross
    // them, so the first mesh depends on the order of the points.
    for (int32_t i = 0; i < count; ++i) {
        if (!belongsTo(project, i, n)) continue;
        for (int32_t j = i + 1; j < count; ++j) {
            if (!belongsTo(project, j, n)) continue;
            for (int32_t k = j + 1; k < count; ++k) {
                if (!belongsTo(project, k, n)) continue;
                double corners[6];
                cornersOf(project, i, j, k, corners);
                const double twiceArea = (corners[3] - corners[1]) * (corners[4] - corners[0]) -
                                         (corners[5] - corners[1]) * (corners[2] - corners[0]);
                // The area test comes first so that the tests after it never see a flat triangle;
                // twiceArea is the determinant of inTriangle with its sign reversed.
                if (twiceArea == 0.0 || holdsAnotherPoint(project, n, i, j, k, corners) ||
                    crossesATriangle(project, n, corners))
                    continue;
                // On failure the triangles added so far stay in the list, and the old ones of
                // image n are already gone.
                if (!appendTriangle(project, &capacity, Triangle{{i, j, k}, n})) {
                    errorBox("Could not add triangle");
                    return -1;
                }
            }
        }
    }
    for (int32_t pass = 0; pass < kMostFlipPasses; ++pass)
        if (flipEdges(project, n) == 0) break;
    return 0;
}

}  // namespace kv
