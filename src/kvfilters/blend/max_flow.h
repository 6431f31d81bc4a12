// Minimum s-t cuts of sparse graphs by augmenting paths over two search
// trees that are kept from one augmentation to the next (the method of
// Boykov and Kolmogorov, fast on the grid graphs of seams). Capacities are
// given as floats from 0 and kept as whole multiples of 2^-16 (so that a
// push saturates an edge exactly: float residuals would leave crumbs that
// each cost an augmentation); a node's or an edge's total stays below 2^15.
// The cut is the same for the same graph built in the same order. Internal
// to the blend folder.
#pragma once

#include <cstdint>
#include <vector>

namespace kv::blend_detail {

class MaxFlow {
  public:
    // Forgets the graph; nodes 0 .. nodes - 1 with no edges.
    void reset(int nodes);
    // Cutting node from the source (putting it on the sink's side) costs
    // source; from the sink, sink. Adds to what the node has.
    void addTerminals(int node, float source, float sink);
    // An edge between a and b: capAB is paid when a stays with the source
    // and b goes to the sink, capBA the other way round.
    void addEdge(int a, int b, float capAB, float capBA);
    // The value of the minimum cut (in the units given).
    double solve();
    // After solve: whether the node stays with the source.
    bool sourceSide(int node) const;

  private:
    struct Node {
        int first = -1;   // first arc out of the node
        int parent = -1;  // arc towards the parent, or kNone, kTerminal, kOrphan
        int ts = 0;
        int dist = 0;
        int32_t residual = 0;  // > 0 towards the source, < 0 towards the sink
        bool sink = false;
        bool active = false;
    };
    struct Arc {
        int head;
        int next;
        int32_t residual;
    };

    void setActive(int node);
    int nextActive();
    void augment(int middle);
    void adopt(int node);

    std::vector<Node> nodes_;
    std::vector<Arc> arcs_;
    std::vector<int> queue_;
    std::size_t queueHead_ = 0;
    std::vector<int> orphans_;
    std::size_t orphanHead_ = 0;
    int time_ = 0;
    int64_t flow_ = 0;
};

}  // namespace kv::blend_detail
