// The graph of views: groups, the anchor, poses composed along the best
// spanning tree and refined over every edge, and the turn that levels them.
#include "kvfilters/features/view_graph.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/camera_model.h"

namespace kv::features {
namespace {

// Cameras round a ring and above it, their edges (exact rotations and rays).
struct Rig {
    std::vector<Mat3> poses;
    std::vector<GraphEdge> edges;
    std::vector<EdgeRays> rays;
};

Rig ring() {
    Rig rig;
    for (int k = 0; k < 8; ++k)
        rig.poses.push_back(poseOf(k * 45.0 + 3 * (k % 3), 2.0 * (k % 2), 1.5 - k % 3));
    for (int k = 0; k < 4; ++k) rig.poses.push_back(poseOf(k * 90.0 + 20, 50.0, -2.0 + k));
    test::Random random(3);
    auto link = [&](int i, int j, double weight) {
        // second's rays = R first's: a_j = C_j^T C_i a_i
        const Mat3 r = multiply(transpose(rig.poses[std::size_t(j)]), rig.poses[std::size_t(i)]);
        rig.edges.push_back({i, j, weight, r});
        EdgeRays rays{i, j, {}, {}};
        for (int n = 0; n < 20; ++n) {
            const Vec3 a = normalised({random.uniform(-0.6, 0.6), random.uniform(-0.4, 0.4), 1.0});
            rays.firstRays.push_back(a);
            rays.secondRays.push_back(times(r, a));
        }
        rig.rays.push_back(rays);
    };
    for (int k = 0; k < 8; ++k) link(k, (k + 1) % 8, 100 - k);
    for (int k = 0; k < 4; ++k) link(2 * k, 8 + k, 50);
    for (int k = 0; k < 4; ++k) link(8 + k, 8 + (k + 1) % 4, 40);
    return rig;
}

TEST(ViewGraph, TreeAndRefinementGiveTheRigUpToOneTurn) {
    Rig rig = ring();
    // One edge a little off: the refinement over all edges pulls it back.
    rig.edges[2].rotation = multiply(poseOf(0.3, 0.2, 0.0), rig.edges[2].rotation);
    const ViewGraph graph = joinViews(int32_t(rig.poses.size()), rig.edges);
    ASSERT_EQ(graph.groups, 1);
    EXPECT_EQ(graph.anchor, 2);  // the most weight on its edges (247)
    std::vector<Mat3> poses = graph.poses;
    refinePoses(graph, rig.rays, 100, &poses);
    // World frames differ by the anchor's pose.
    const Mat3 turn = multiply(rig.poses[0], transpose(poses[0]));
    for (std::size_t k = 0; k < poses.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_LT(rotationAngle(multiply(transpose(rig.poses[k]), multiply(turn, graph.poses[k]))),
                  test::kDeg * 0.7);
        EXPECT_LT(rotationAngle(multiply(transpose(rig.poses[k]), multiply(turn, poses[k]))), 1e-4);
    }
}

TEST(ViewGraph, GroupsBySizeAndImagesAlone) {
    const Mat3 i = identity();
    const std::vector<GraphEdge> edges = {
        {4, 5, 10, i}, {0, 1, 10, i}, {1, 2, 30, i}, {6, 7, 5, i}};
    const ViewGraph graph = joinViews(9, edges);
    EXPECT_EQ(graph.groups, 3);
    EXPECT_EQ(graph.component, (std::vector<int32_t>{0, 0, 0, -1, 1, 1, 2, 2, -1}));
    EXPECT_EQ(graph.anchor, 1);
}

TEST(ViewGraph, LevelTurnPutsTheHorizonLevel) {
    // A ring whose world was tipped by 10 degrees: levelled, every camera has
    // its true pitch and roll back (0 here), and yaw 0 lies in the middle.
    const Mat3 tip = poseOf(0.0, 10.0, 5.0);
    std::vector<Mat3> poses;
    for (int k = 0; k < 6; ++k) poses.push_back(multiply(tip, poseOf(k * 20.0 + 100, 0.0, 0.0)));
    const Mat3 turn = levelTurn(poses, std::vector<bool>(poses.size(), true), 0);
    for (std::size_t k = 0; k < poses.size(); ++k) {
        double yaw, pitch, roll;
        anglesOf(multiply(turn, poses[k]), &yaw, &pitch, &roll);
        EXPECT_NEAR(pitch, 0.0, 1e-6);
        EXPECT_NEAR(roll, 0.0, 1e-6);
        EXPECT_NEAR(yaw, k * 20.0 - 50.0, 1e-6);
    }
}

}  // namespace
}  // namespace kv::features
