// The graph of views: images are nodes, pairs whose rotation was fitted are
// edges weighted by their inliers. Its groups of joined images, the best
// spanning tree of the largest group, the poses that tree gives, refined over
// every edge's matched rays, and the turn of the whole that levels its
// horizon.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kvfilters/features/sphere_rotation.h"

namespace kv::features {

struct GraphEdge {
    int32_t first = 0;
    int32_t second = 0;
    double weight = 0.0;  // inliers; larger edges are trusted first
    Mat3 rotation{};      // second's rays = rotation * first's rays
};

struct ViewGraph {
    // Per image: 0 for the largest group of joined images (ties: the one with
    // the lowest image), 1, 2, ... for the others by size, -1 for an image
    // that joined nothing.
    std::vector<int32_t> component;
    int32_t groups = 0;  // groups of two images or more
    // The image of group 0 with the most weight on its edges (lowest number
    // on ties): its frame is the world's.
    int32_t anchor = -1;
    // Per image: the edge (index) that joins it to its parent in the maximum
    // spanning tree of its group, -1 for the anchor and outside group 0.
    std::vector<int32_t> treeEdge;
    // Per image of group 0: camera -> world, composed along the tree; the
    // identity elsewhere.
    std::vector<Mat3> poses;
};

// Joins count images by edges (first != second, both below count). The same
// edges in the same order give the same graph.
ViewGraph joinViews(int32_t count, std::span<const GraphEdge> edges);

// The rays of one edge's inliers: first[k] in its first image's frame,
// second[k] in its second's.
struct EdgeRays {
    int32_t first = 0;
    int32_t second = 0;
    std::vector<Vec3> firstRays;
    std::vector<Vec3> secondRays;
};

// Refines the poses of the images of group 0 (other than the anchor) so that
// each edge's rays meet in the world: sweeps over the images in order, each
// pose the least-squares rotation of its rays onto its neighbours' rays in
// their current poses, until no pose turns by more than 1e-9 radians or after
// sweeps sweeps.
void refinePoses(const ViewGraph& graph, std::span<const EdgeRays> rays, int32_t sweeps,
                 std::vector<Mat3>* poses);

// The turn G of the world (world' = G * world) that levels poses (those with
// use[k] true): "up" is the direction most nearly square to every camera's
// x axis (the cameras' rows are level), signed to agree with the cameras' own
// up; with too few cameras, or cameras whose rows point about one way (less
// than about 50 degrees apart), their mean up made square to that way. Then yaw 0 is put in the
// middle of the cameras' longitudes (the widest gap between them lies behind), or at the anchor
// when they go all round.
Mat3 levelTurn(std::span<const Mat3> poses, const std::vector<bool>& use, int32_t anchor);

}  // namespace kv::features
