/*
 * Turns pairwise rotations into one consistent set of camera poses. joinViews groups images with a
 * union-find, picks an anchor in the largest group and chains edge rotations outwards from it
 * along a maximum spanning tree. That uses only the tree's edges, so refinePoses starts from such
 * poses and spreads the disagreement over all matched rays of the group, changing the poses in
 * place. levelTurn changes nothing itself: it returns one world rotation to be multiplied on the
 * left of each pose, which keeps the views' relative rotations.
 */
#include "kvfilters/features/view_graph.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <queue>

namespace kv::features {
namespace {

// Union-find lookup that also shortens the path: each visited node is pointed at its grandparent,
// so parent changes even though the groups do not.
int32_t rootOf(std::vector<int32_t>& parent, int32_t k) {
    while (parent[std::size_t(k)] != k) {
        parent[std::size_t(k)] = parent[std::size_t(parent[std::size_t(k)])];
        k = parent[std::size_t(k)];
    }
    return k;
}

// The smallest rotation that turns unit vector from onto unit vector to.
Mat3 turnOnto(Vec3 from, Vec3 to) {
    // For unit vectors the cross product has length sin and the dot product is cos of the angle
    // between them, so the rotation formula below needs no trigonometric calls.
    const Vec3 axis = cross(from, to);
    const double s = norm(axis), c = dot(from, to);
    if (s < 1e-15) {
        if (c > 0) return identity();
        // Half a turn about any axis square to from.
        const Vec3 other = std::abs(from.x) < 0.9 ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
        // The helper axis is x only while |from.x| < 0.9, otherwise y, so it is never nearly
        // parallel to from and the cross product has a length of at least about 0.43.
        const Vec3 k = normalised(cross(from, other));
        // Half a turn about k is 2kk^T - I; as k is square to from, it sends from to -from.
        return {2 * k.x * k.x - 1, 2 * k.x * k.y,     2 * k.x * k.z,
                2 * k.y * k.x,     2 * k.y * k.y - 1, 2 * k.y * k.z,
                2 * k.z * k.x,     2 * k.z * k.y,     2 * k.z * k.z - 1};
    }
    const Vec3 k = (1.0 / s) * axis;
    const double t = 1.0 - c;
    return {c + k.x * k.x * t,       k.x * k.y * t - k.z * s, k.x * k.z * t + k.y * s,
            k.y * k.x * t + k.z * s, c + k.y * k.y * t,       k.y * k.z * t - k.x * s,
            k.z * k.x * t - k.y * s, k.z * k.y * t + k.x * s, c + k.z * k.z * t};
}

Vec3 column(const Mat3& m, int c) {
    return {m[c], m[3 + c], m[6 + c]};
}

}  // namespace

ViewGraph joinViews(int32_t count, std::span<const GraphEdge> edges) {
    ViewGraph graph;
    graph.component.assign(std::size_t(count), -1);
    graph.treeEdge.assign(std::size_t(count), -1);
    graph.poses.assign(std::size_t(count), identity());
    std::vector<int32_t> parent(static_cast<std::size_t>(count));
    std::iota(parent.begin(), parent.end(), 0);
    std::vector<bool> joined(std::size_t(count), false);
    for (const GraphEdge& e : edges) {
        // Linking root to root merges whole groups; an edge inside one group assigns a root to
        // itself and changes nothing.
        parent[std::size_t(rootOf(parent, e.first))] = rootOf(parent, e.second);
        joined[std::size_t(e.first)] = joined[std::size_t(e.second)] = true;
    }
    // Groups by size, then by their lowest image.
    std::vector<int32_t> size(std::size_t(count), 0), lowest(std::size_t(count), count);
    for (int32_t k = 0; k < count; ++k) {
        if (!joined[std::size_t(k)]) continue;
        const int32_t r = rootOf(parent, k);
        ++size[std::size_t(r)];
        lowest[std::size_t(r)] = std::min(lowest[std::size_t(r)], k);
    }
    std::vector<int32_t> roots;
    for (int32_t k = 0; k < count; ++k)
        if (size[std::size_t(k)] > 0) roots.push_back(k);
    // No two groups share a lowest image, so this order has no ties and does not depend on which
    // member became the root.
    std::sort(roots.begin(), roots.end(), [&](int32_t a, int32_t b) {
        if (size[std::size_t(a)] != size[std::size_t(b)])
            return size[std::size_t(a)] > size[std::size_t(b)];
        return lowest[std::size_t(a)] < lowest[std::size_t(b)];
    });
    graph.groups = int32_t(roots.size());
    for (int32_t k = 0; k < count; ++k) {
        if (!joined[std::size_t(k)]) continue;
        const int32_t r = rootOf(parent, k);
        graph.component[std::size_t(k)] =
            int32_t(std::find(roots.begin(), roots.end(), r) - roots.begin());
    }
    // Without edges there is no group 0: anchor stays -1, and the tree walk below must not index
    // with it.
    if (roots.empty()) return graph;

    std::vector<double> weight(std::size_t(count), 0.0);
    for (const GraphEdge& e : edges) {
        weight[std::size_t(e.first)] += e.weight;
        weight[std::size_t(e.second)] += e.weight;
    }
    // The strict comparison keeps the lowest image on equal weights, and the anchor < 0 test
    // accepts the first member even if its weight is 0.
    for (int32_t k = 0; k < count; ++k)
        if (graph.component[std::size_t(k)] == 0 &&
            (graph.anchor < 0 || weight[std::size_t(k)] > weight[std::size_t(graph.anchor)]))
            graph.anchor = k;

    // Kruskal over the heaviest edges first (ties: list order).
    std::vector<int32_t> order(edges.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t a, int32_t b) { return edges[a].weight > edges[b].weight; });
    // The union-find starts afresh, because now it must tell which edges would close a cycle in
    // the tree.
    std::iota(parent.begin(), parent.end(), 0);
    std::vector<std::vector<int32_t>> tree(static_cast<std::size_t>(count));
    for (int32_t index : order) {
        const GraphEdge& e = edges[std::size_t(index)];
        // Testing one end is enough: an edge's two images were merged above and share a component.
        if (graph.component[std::size_t(e.first)] != 0) continue;
        const int32_t a = rootOf(parent, e.first), b = rootOf(parent, e.second);
        if (a == b) continue;
        parent[std::size_t(a)] = b;
        tree[std::size_t(e.first)].push_back(index);
        tree[std::size_t(e.second)].push_back(index);
    }
    for (auto& list : tree) std::sort(list.begin(), list.end());
    std::vector<bool> seen(std::size_t(count), false);
    std::queue<int32_t> next;
    next.push(graph.anchor);
    seen[std::size_t(graph.anchor)] = true;
    // Breadth-first from the anchor, so a parent's pose is final before its children's poses are
    // composed from it.
    while (!next.empty()) {
        const int32_t p = next.front();
        next.pop();
        for (int32_t index : tree[std::size_t(p)]) {
            const GraphEdge& e = edges[std::size_t(index)];
            const int32_t j = e.first == p ? e.second : e.first;
            if (seen[std::size_t(j)]) continue;
            seen[std::size_t(j)] = true;
            graph.treeEdge[std::size_t(j)] = index;
            // first's rays = R^T second's; C_p a_p = C_j a_j.
            graph.poses[std::size_t(j)] =
                e.first == p ? multiply(graph.poses[std::size_t(p)], transpose(e.rotation))
                             : multiply(graph.poses[std::size_t(p)], e.rotation);
            next.push(j);
        }
    }
    return graph;
}

void refinePoses(const ViewGraph& graph, std::span<const EdgeRays> rays, int32_t sweeps,
                 std::vector<Mat3>* poses) {
    const int32_t count = int32_t(graph.component.size());
    std::vector<std::vector<int32_t>> edgesOf(static_cast<std::size_t>(count));
    for (std::size_t k = 0; k < rays.size(); ++k) {
        const EdgeRays& e = rays[k];
        if (graph.component[std::size_t(e.first)] != 0 ||
            graph.component[std::size_t(e.second)] != 0)
            continue;
        edgesOf[std::size_t(e.first)].push_back(int32_t(k));
        edgesOf[std::size_t(e.second)].push_back(int32_t(k));
    }
    std::vector<Vec3> own, world;
    for (int32_t sweep = 0; sweep < sweeps; ++sweep) {
        double largest = 0.0;
        for (int32_t j = 0; j < count; ++j) {
            // The anchor is never moved; otherwise the whole group could drift, since turning all
            // poses together leaves the rays' agreement unchanged.
            if (j == graph.anchor || graph.component[std::size_t(j)] != 0) continue;
            own.clear();
            world.clear();
            for (int32_t index : edgesOf[std::size_t(j)]) {
                const EdgeRays& e = rays[std::size_t(index)];
                const bool isFirst = e.first == j;
                const Mat3& other = (*poses)[std::size_t(isFirst ? e.second : e.first)];
                const std::vector<Vec3>& mine = isFirst ? e.firstRays : e.secondRays;
                const std::vector<Vec3>& theirs = isFirst ? e.secondRays : e.firstRays;
                for (std::size_t k = 0; k < mine.size(); ++k) {
                    own.push_back(mine[k]);
                    // Neighbours' rays are taken into the world with their current poses,
                    // including those already updated in this sweep, so the image order affects
                    // the intermediate results.
                    world.push_back(times(other, theirs[k]));
                }
            }
            // A single ray would leave the turn about itself undetermined, so the pose is kept.
            if (own.size() < 2) continue;
            const Mat3 refined = bestRotation(own, world);
            largest = std::max(
                largest, rotationAngle(multiply(transpose((*poses)[std::size_t(j)]), refined)));
            (*poses)[std::size_t(j)] = refined;
        }
        if (largest < 1e-9) break;
    }
}

Mat3 levelTurn(std::span<const Mat3> poses, const std::vector<bool>& use, int32_t anchor) {
    double m[9] = {};
    Vec3 upSum{};
    int32_t used = 0;
    for (std::size_t k = 0; k < poses.size(); ++k) {
        if (!use[k]) continue;
        // Column 0 of a pose is the camera's x axis in the world. Summing its outer products makes
        // opposite axes count alike, and the eigenvalues of m add up to used.
        const Vec3 x = column(poses[k], 0);
        const double v[3] = {x.x, x.y, x.z};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) m[i * 3 + j] += v[i] * v[j];
        // y points down, so a camera's up is minus column 1.
        upSum = upSum - column(poses[k], 1);
        ++used;
    }
    if (used == 0) return identity();
    double vectors[9], values[3];
    symmetricEigen(3, m, vectors, values);
    int order[3] = {0, 1, 2};
    std::sort(order, order + 3, [&](int a, int b) { return values[a] < values[b]; });
    auto eigenvector = [&](int k) {
        return Vec3{vectors[order[k]], vectors[3 + order[k]], vectors[6 + order[k]]};
    };
    Vec3 up;
    // The middle eigenvalue measures how far the x axes spread within their plane. Three level
    // cameras at yaw 0, 120 and 240 degrees give 0, 1.5 and 1.5, and 1.5 > 0.6 passes; three with
    // the same yaw give 0, 0 and 3, so the normal of the plane is undetermined and the other
    // branch is taken.
    if (used >= 3 && values[order[1]] > 0.2 * used) {
        // The rows point many ways: up is square to all of them.
        up = eigenvector(0);
        // An eigenvector's sign is arbitrary, so the cameras' own up decides it.
        if (dot(up, upSum) < 0) up = -1.0 * up;
    } else {
        // The rows point about one way: the cameras' mean up, square to it.
        const Vec3 row = eigenvector(2);
        up = upSum - dot(upSum, row) * row;
    }
    up = normalised(up);
    const Mat3 level = turnOnto(up, {0.0, -1.0, 0.0});

    std::vector<double> longitudes;
    double anchorLon = 0.0;
    for (std::size_t k = 0; k < poses.size(); ++k) {
        if (!use[k]) continue;
        const Vec3 z = times(level, column(poses[k], 2));
        const double lon = std::atan2(z.x, z.z);
        longitudes.push_back(lon);
        if (int32_t(k) == anchor) anchorLon = lon;
    }
    std::sort(longitudes.begin(), longitudes.end());
    // If the anchor is not among the used poses, anchorLon is still 0 here.
    double widest = 0.0, middle = anchorLon;
    for (std::size_t k = 0; k < longitudes.size(); ++k) {
        const double from = longitudes[k];
        const double to =
            k + 1 < longitudes.size() ? longitudes[k + 1] : longitudes[0] + 2 * std::numbers::pi;
        if (to - from > widest) {
            widest = to - from;
            // The centre lies opposite the middle of the gap. Longitudes 0 and 60 degrees leave
            // gaps of 60 and 300; the wider runs from 60 to 360, so its middle 210 plus 180 gives
            // 390, which is 30. A single view gets its own longitude back.
            middle = (from + to) / 2 + std::numbers::pi;
        }
    }
    // With every gap under 90 degrees the views go all round and no gap marks a back.
    if (widest < std::numbers::pi / 2) middle = anchorLon;
    const double c = std::cos(middle), s = std::sin(middle);
    // Turns about the vertical axis so that longitude middle becomes 0. It is applied after level
    // and leaves up where level put it.
    const Mat3 yaw = {c, 0, -s, 0, 1, 0, s, 0, c};
    return multiply(yaw, level);
}

}  // namespace kv::features
