/*
 * Checks the planar geometry behind morphing with small cases worked out by hand and with random
 * point sets. PointProject turns a list of control points into a project, triangulate fills in its
 * triangles, and trianglesOf, corners and area then show whether those triangles cover the
 * expected region without holding a foreign point. The predicates inTriangle and segmentsCross are
 * pinned first, and inTriangle then serves as a measuring tool in the triangulation tests. The
 * last tests carry points through two parallel triangle lists with morphPoint and follow the
 * search state that it keeps between calls.
 */
#include "kvfilters/geometry/morph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "support/camera_model.h"
#include "support/service_capture.h"

namespace kv {
namespace {

// A project of points only, freed with it.
struct PointProject {
    // Value-initialised, so the triangle count that trianglesOf loops over starts at a defined
    // value before triangulate has run.
    ProjectData project{};

    explicit PointProject(const std::vector<ControlPoint>& points) {
        project.pointCount = int32_t(points.size());
        // Taken from malloc because the array belongs to the project from here on and
        // releaseProject gives it up in the destructor.
        project.points =
            static_cast<ControlPoint*>(std::malloc(points.size() * sizeof(ControlPoint)));
        for (std::size_t i = 0; i < points.size(); ++i) project.points[i] = points[i];
    }
    ~PointProject() { releaseProject(&project); }
    // A copy would share the same arrays, and both destructors would release them.
    PointProject(const PointProject&) = delete;
    PointProject& operator=(const PointProject&) = delete;

    // Keeps the project's order, so the result can be compared by position as well as by count.
    std::vector<Triangle> trianglesOf(int32_t n) const {
        std::vector<Triangle> out;
        for (int32_t t = 0; t < project.triangleCount; ++t)
            if (project.triangles[t].image == n) out.push_back(project.triangles[t]);
        return out;
    }
    // Writes x0, y0, x1, y1, x2, y2, the layout inTriangle and area take. Slot 0 is read because
    // triangulate turns the points of its image so that this image comes first.
    void corners(const Triangle& t, double out[6]) const {
        for (int v = 0; v < 3; ++v) {
            out[2 * v] = project.points[t.vertex[v]].x[0];
            out[2 * v + 1] = project.points[t.vertex[v]].y[0];
        }
    }
};

// Both slots get the same position, so turning a point swaps its image numbers but leaves its
// place alone. at(6, 6, 0, 1) therefore takes part in image 1 at (6, 6).
ControlPoint at(double x, double y, int32_t image = 1, int32_t other = 0) {
    ControlPoint p{};
    p.image[0] = image;
    p.image[1] = other;
    p.x[0] = p.x[1] = x;
    p.y[0] = p.y[1] = y;
    return p;
}

// Half the absolute cross product of the two edges leaving the first corner, so the winding does
// not matter. For (0, 0), (4, 0), (0, 2) this is |0 * 0 - 2 * 4| / 2 = 4.
double area(const double c[6]) {
    return std::fabs((c[3] - c[1]) * (c[4] - c[0]) - (c[5] - c[1]) * (c[2] - c[0])) / 2;
}

// Result 0 means inside or on the border, 1 outside and -1 a triangle without area.
TEST(InTriangle, BarycentricCoordinatesWorkedByHand) {
    // P0 = (0, 0), P1 = (4, 0), P2 = (0, 2): (x, y) = s P1 + t P2 gives s = x/4, t = y/2.
    const double triangle[6] = {0, 0, 4, 0, 0, 2};
    struct Case {
        double x, y;
        int32_t result;
        double s, t;
    };
    // clang-format off
    const Case cases[] = {
        {1.0,  0.5,  0, 0.25, 0.25},  // inside
        {2.0,  0.0,  0, 0.5,  0.0 },  // on an edge
        {2.0,  1.0,  0, 0.5,  0.5 },  // on the long edge
        {4.0,  0.0,  0, 1.0,  0.0 },  // a corner
        {-1.0, 0.5,  1, -0.25, 0.25}, // left of it
        {3.0,  1.0,  1, 0.75, 0.5 },  // beyond the long edge
        {1.0,  -0.2, 1, 0.25, -0.1},  // above it
    };
    // clang-format on
    for (const Case& c : cases) {
        // No case expects -9, so these start values show that s and t are written for outside
        // points too.
        double st[2] = {-9, -9};
        EXPECT_EQ(inTriangle(c.x, c.y, triangle, st), c.result) << c.x << "," << c.y;
        EXPECT_DOUBLE_EQ(st[0], c.s);
        EXPECT_DOUBLE_EQ(st[1], c.t);
    }
    // The corners lie on the line y = x and span no area, so s and t have no solution. The call
    // must report -1 and leave the caller's value in st[0].
    const double flat[6] = {0, 0, 1, 1, 2, 2};
    double st[2] = {7, 7};
    EXPECT_EQ(inTriangle(1, 1, flat, st), -1);
    EXPECT_EQ(st[0], 7);
}

// Segment a-b is tested against c-d. Touching in the middle of a segment counts as crossing while
// a shared end point does not, which lets edges of neighbouring triangles meet at a vertex.
TEST(SegmentsCross, Cases) {
    struct Case {
        double a[2], b[2], c[2], d[2];
        int32_t crosses;
        const char* what;
    };
    // clang-format off
    const Case cases[] = {
        {{0, 0}, {2, 2}, {0, 2}, {2, 0}, 1, "an X"},
        {{0, 0}, {2, 2}, {2, 2}, {3, 0}, 0, "a shared end point"},
        {{0, 0}, {2, 0}, {0, 1}, {2, 1}, 0, "parallel"},
        {{0, 0}, {2, 0}, {1, 0}, {3, 0}, 0, "on one line"},
        {{0, 0}, {0, 0}, {0, 1}, {1, 0}, 0, "no length"},
        {{0, 0}, {2, 0}, {1, 0}, {1, 5}, 1, "one ends on the other"},
        {{0, 0}, {2, 0}, {1, 1e-9}, {1, 5}, 1, "within the tolerance"},
        {{0, 0}, {2, 0}, {1, 1e-6}, {1, 5}, 0, "beyond the tolerance"},
        {{0, 0}, {1, 1}, {3, 0}, {2, 1}, 0, "lines meet outside both"},
        {{0, 0}, {4, 4}, {3, 0}, {2, 1}, 0, "lines meet inside one only"},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(segmentsCross(c.a, c.b, c.c, c.d), c.crosses) << c.what;
        // Swapping the two segments must not change the answer, which also puts the tolerance
        // cases to the test from both sides.
        EXPECT_EQ(segmentsCross(c.c, c.d, c.a, c.b), c.crosses) << c.what << " (turned)";
    }
}

TEST(OrientPoints, TurnsOnlyPointsThatHaveTheImageSecond) {
    // The members are the image pair, the x pair and the y pair. The two values of each pair
    // differ, so a turn that forgot one of them would show.
    ControlPoint turned{{3, 1}, {10, 20}, {30, 40}, 0};
    ControlPoint kept{{1, 3}, {11, 21}, {31, 41}, 0};
    ControlPoint other{{2, 3}, {12, 22}, {32, 42}, 0};
    PointProject p({turned, kept, other});
    orientPoints(&p.project, 1);
    const ControlPoint* q = p.project.points;
    EXPECT_EQ(q[0].image[0], 1);
    EXPECT_EQ(q[0].image[1], 3);
    EXPECT_EQ(q[0].x[0], 20);
    EXPECT_EQ(q[0].x[1], 10);
    EXPECT_EQ(q[0].y[0], 40);
    EXPECT_EQ(q[0].y[1], 30);
    EXPECT_EQ(q[1].image[0], 1);
    EXPECT_EQ(q[1].x[0], 11);
    // Image 1 is in neither slot of this point, so it stays as it was.
    EXPECT_EQ(q[2].image[0], 2);
    EXPECT_EQ(q[2].x[0], 12);
}

// Points on one line are valid input: the call succeeds and leaves an empty list.
TEST(Triangulate, CollinearPointsGiveNoTriangle) {
    PointProject p({at(0, 0), at(1, 1), at(3, 3)});
    ASSERT_EQ(triangulate(&p.project, 1), 0);
    EXPECT_EQ(p.project.triangleCount, 0);
}

TEST(Triangulate, AConvexQuadrilateralSharesItsShorterDiagonal) {
    // The diagonal 0-2 is 10 long, 1-3 only 4: the first triangle found,
    // (0, 1, 2), is flipped.
    for (bool longFirst : {true, false}) {
        // The same kite is listed twice with a different starting corner, which moves the short
        // diagonal from points 1 and 3 to points 0 and 2. The result must not hang on the input
        // order.
        const std::vector<ControlPoint> points =
            longFirst ? std::vector<ControlPoint>{at(0, 0), at(5, -2), at(10, 0), at(5, 2)}
                      : std::vector<ControlPoint>{at(5, -2), at(0, 0), at(5, 2), at(10, 0)};
        PointProject p(points);
        ASSERT_EQ(triangulate(&p.project, 1), 0);
        const std::vector<Triangle> triangles = p.trianglesOf(1);
        ASSERT_EQ(triangles.size(), 2u);
        int shared = 0;
        const int32_t shortEnds[2] = {longFirst ? 1 : 0, longFirst ? 3 : 2};
        // Counts the ends of the short diagonal that belong to both triangles. Two means that it
        // is the common edge; a split along the long diagonal would give 0.
        for (int32_t v : shortEnds) {
            bool inBoth = true;
            for (const Triangle& t : triangles)
                inBoth = inBoth && (t.vertex[0] == v || t.vertex[1] == v || t.vertex[2] == v);
            shared += inBoth;
        }
        EXPECT_EQ(shared, 2) << "longFirst " << longFirst;
        double total = 0;
        for (const Triangle& t : triangles) {
            double c[6];
            p.corners(t, c);
            total += area(c);
        }
        // The diagonals are 10 and 4 long and perpendicular, so the kite's area is 10 * 4 / 2 =
        // 20. An overlap would add to the sum and a gap would take from it.
        EXPECT_DOUBLE_EQ(total, 20.0);
    }
}

TEST(Triangulate, APointInsideIsAVertexOfEveryTriangleAroundIt) {
    PointProject p({at(0, 0), at(10, 0), at(10, 10), at(0, 10), at(4, 6)});
    ASSERT_EQ(triangulate(&p.project, 1), 0);
    const std::vector<Triangle> triangles = p.trianglesOf(1);
    EXPECT_EQ(triangles.size(), 4u);
    double total = 0;
    for (const Triangle& t : triangles) {
        double c[6];
        p.corners(t, c);
        total += area(c);
        // A result of 0 includes the border, so this also rules out a point lying on the edge of a
        // triangle it is no corner of.
        for (int32_t q = 0; q < 5; ++q) {
            if (q == t.vertex[0] || q == t.vertex[1] || q == t.vertex[2]) continue;
            double st[2];
            EXPECT_NE(inTriangle(p.project.points[q].x[0], p.project.points[q].y[0], c, st), 0)
                << "point " << q;
        }
    }
    EXPECT_DOUBLE_EQ(total, 100.0);
}

TEST(Triangulate, KeepsOtherImagesTrianglesInOrderAndUsesOnlyItsImage) {
    PointProject p({at(0, 0), at(4, 0), at(0, 4), at(9, 9, 2), at(6, 6, 0, 1), at(-2, 3, 0, 1)});
    p.project.triangleCount = 3;
    p.project.triangles = static_cast<Triangle*>(std::malloc(3 * sizeof(Triangle)));
    // Vertices 7 to 9 name no point of this project; they are marks by which the record can be
    // recognised afterwards.
    p.project.triangles[0] = Triangle{{7, 8, 9}, 2};
    p.project.triangles[1] = Triangle{{0, 1, 2}, 1};  // replaced
    p.project.triangles[2] = Triangle{{4, 5, 6}, 3};
    ASSERT_EQ(triangulate(&p.project, 1), 0);
    // Points 4 and 5 are turned towards image 1 and take part; point 3 does not.
    ASSERT_GE(p.project.triangleCount, 3);
    // The old triangle of image 1 is dropped and the gap closes, so image 3 moves from place 2 to
    // place 1 and the new triangles follow.
    EXPECT_EQ(p.project.triangles[0].image, 2);
    EXPECT_EQ(p.project.triangles[0].vertex[0], 7);
    EXPECT_EQ(p.project.triangles[1].image, 3);
    for (const Triangle& t : p.trianglesOf(1))
        for (int32_t v : t.vertex) EXPECT_NE(v, 3);
    // The turn is made in the project itself and remains after the call.
    EXPECT_EQ(p.project.points[4].image[0], 1);
}

// Random points inside a frame of four far corners, as the script reader
// gives them: the triangles tile the frame exactly and none holds a point.
TEST(Triangulate, RandomPointsTileTheirFrame) {
    test::Random random(7);
    for (int round = 0; round < 5; ++round) {
        std::vector<ControlPoint> points;
        const int count = 6 + 5 * round;
        for (int i = 0; i < count; ++i)
            points.push_back(at(random.uniform(0, 400), random.uniform(0, 300)));
        for (auto [x, y] : {std::pair{-3600.0, -2700.0}, std::pair{4000.0, -2700.0},
                            std::pair{-3600.0, 3000.0}, std::pair{4000.0, 3000.0}})
            points.push_back(at(x, y));
        PointProject p(points);
        ASSERT_EQ(triangulate(&p.project, 1), 0);
        // In the first round 6 random points and 4 corners give n = 10 and h = 4, hence 20 - 4 - 2
        // = 14 triangles.
        const std::vector<Triangle> triangles = p.trianglesOf(1);
        // A triangulation of n points with h on the hull has 2n - h - 2 triangles.
        EXPECT_EQ(triangles.size(), std::size_t(2 * (count + 4) - 4 - 2)) << "round " << round;
        double total = 0;
        for (const Triangle& t : triangles) {
            double c[6];
            p.corners(t, c);
            total += area(c);
            for (int32_t q = 0; q < p.project.pointCount; ++q) {
                if (q == t.vertex[0] || q == t.vertex[1] || q == t.vertex[2]) continue;
                double st[2];
                EXPECT_NE(inTriangle(p.project.points[q].x[0], p.project.points[q].y[0], c, st), 0);
            }
        }
        // The frame runs from -3600 to 4000 and from -2700 to 3000. The tolerance leaves room for
        // rounding in a sum of about 43 million.
        EXPECT_NEAR(total, 7600.0 * 5700.0, 1e-3) << "round " << round;
    }
}

// Each triangle takes six numbers in the list. Triangle 0 is the half with x > y, triangle 1 the
// half with x < y.
class MorphPoint : public ::testing::Test {
  protected:
    // Two triangles sharing the edge (0, 0) - (10, 10) of the square 0..10.
    std::vector<double> square{0, 0, 10, 0, 10, 10, 0, 0, 10, 10, 0, 10};
};

TEST_F(MorphPoint, EqualListsReturnEveryPointUnchangedAndOutsidePointsFail) {
    int32_t count = 2;
    MorphSearch search;
    MorphBlock block{square.data(), square.data(), &count, &search};
    for (double y = 0.5; y < 10; y += 1.5)
        for (double x = 0.25; x < 10; x += 1.25) {
            double ox = 0, oy = 0;
            ASSERT_EQ(morphPoint(x, y, &ox, &oy, &block), 1);
            EXPECT_NEAR(ox, x, 1e-12);
            EXPECT_NEAR(oy, y, 1e-12);
            // The grid meets the shared edge at (6.5, 6.5), where both triangles hold the point.
            // Triangle 1 is expected there because the search resumes at the last hit, and (5.25,
            // 6.5) just before it lay in triangle 1.
            EXPECT_EQ(search.currentTriangle, x > y ? 0 : 1);
            EXPECT_EQ(search.lastTriangle, search.currentTriangle);
        }
    double ox = 0, oy = 0;
    // The last grid point, (9, 9.5), left the search at triangle 1, so the zeros below prove that
    // a miss resets the state. Both outputs get the same large marker value.
    EXPECT_EQ(morphPoint(11, 5, &ox, &oy, &block), 0);
    EXPECT_EQ(ox, 10000000.0);
    EXPECT_EQ(oy, 10000000.0);
    EXPECT_EQ(search.currentTriangle, 0);
    EXPECT_EQ(search.lastTriangle, 0);
    // The block holds a pointer to count, so the change takes effect without building a new block.
    count = 0;
    EXPECT_EQ(morphPoint(5, 5, &ox, &oy, &block), 0);
    // Without a search state every search starts at the first triangle.
    count = 2;
    MorphBlock stateless{square.data(), square.data(), &count};
    // (1, 3) lies in triangle 1, so the search has to move past triangle 0 without a state to note
    // it in.
    EXPECT_EQ(morphPoint(1, 3, &ox, &oy, &stateless), 1);
    EXPECT_NEAR(ox, 1, 1e-12);
    EXPECT_NEAR(oy, 3, 1e-12);
}

TEST_F(MorphPoint, MapsToTheSameBarycentricPlaceAndAgreesOnASharedEdge) {
    // The end square is the start square stretched: x' = 2x + 1, y' = y - 3.
    std::vector<double> stretched = square;
    // A stretch and shift keeps barycentric coordinates, so one formula holds in both triangles:
    // the corner (10, 10) becomes (21, 7).
    for (std::size_t i = 0; i < stretched.size(); i += 2) {
        stretched[i] = 2 * stretched[i] + 1;
        stretched[i + 1] -= 3;
    }
    int32_t count = 2;
    MorphSearch search;
    MorphBlock block{square.data(), stretched.data(), &count, &search};
    for (auto [x, y] : {std::pair{3.0, 1.0}, std::pair{1.0, 3.0}, std::pair{4.0, 4.0}}) {
        for (int32_t start : {0, 1}) {
            // Forces the search to begin at either triangle. For (4, 4), on the shared edge, both
            // must give (9, 1), or the morphed image would tear along the edge.
            search.lastTriangle = start;
            double ox = 0, oy = 0;
            ASSERT_EQ(morphPoint(x, y, &ox, &oy, &block), 1);
            EXPECT_NEAR(ox, 2 * x + 1, 1e-12) << x << "," << y << " from " << start;
            EXPECT_NEAR(oy, y - 3, 1e-12);
        }
    }
    // A stale search start beyond the list is not read.
    search.lastTriangle = 5;
    double ox = 0, oy = 0;
    EXPECT_EQ(morphPoint(1, 3, &ox, &oy, &block), 1);
    // The state is valid again after the call: the start value 5 has given way to the triangle
    // found.
    EXPECT_EQ(search.lastTriangle, 1);
}

}  // namespace
}  // namespace kv
