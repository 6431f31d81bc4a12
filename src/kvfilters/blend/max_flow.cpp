/*
 * Computes a maximum flow, and with it a minimum cut, by growing one search tree from the source
 * and one from the sink until they touch. augment pushes flow along the joined path, which may cut
 * nodes off their tree; adopt then reattaches or frees these orphans, so the trees are reused
 * rather than rebuilt. A graph is set up with reset, addTerminals and addEdge, then solve runs,
 * and only after that does sourceSide tell the cut. Capacities are held as fixed-point integers,
 * so saturation is exact.
 */
#include "kvfilters/blend/max_flow.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kv::blend_detail {

namespace {
// Special parent values, negative so that they cannot be mistaken for an arc index. kNone marks a
// node in no tree and also ends an arc list.
constexpr int kNone = -1;
constexpr int kTerminal = -2;
constexpr int kOrphan = -3;
constexpr int kInfiniteDistance = std::numeric_limits<int>::max();
constexpr double kUnit = 65536.0;

// The cap keeps the result within int32_t: 32767 * 65536 = 2147418112. Negative and NaN capacities
// become 0, and 0.5 becomes 32768.
int32_t units(float capacity) {
    return capacity > 0.0f ? int32_t(std::lround(std::min(double(capacity), 32767.0) * kUnit)) : 0;
}
}  // namespace

void MaxFlow::reset(int nodes) {
    nodes_.assign(std::size_t(nodes), Node{});
    arcs_.clear();
    queue_.clear();
    queueHead_ = 0;
    orphans_.clear();
    orphanHead_ = 0;
    time_ = 0;
    flow_ = 0;
}

// One signed residual stands for both terminal links: positive is capacity left from the source,
// negative capacity left to the sink. Source 3 and sink 5 add 3 to the flow and leave -2, in units
// of kUnit.
void MaxFlow::addTerminals(int node, float source, float sink) {
    Node& n = nodes_[std::size_t(node)];
    const int32_t s = units(source), t = units(sink);
    // The smaller of the two is paid whichever side the node takes.
    flow_ += std::min(s, t);
    n.residual += s - t;
}

void MaxFlow::addEdge(int a, int b, float capAB, float capBA) {
    // The two directions are stored next to each other starting at an even index, so a ^ 1 is the
    // reverse of arc a everywhere in this class. Nothing else may append to arcs_.
    const int ab = int(arcs_.size());
    arcs_.push_back(Arc{b, nodes_[std::size_t(a)].first, units(capAB)});
    nodes_[std::size_t(a)].first = ab;
    arcs_.push_back(Arc{a, nodes_[std::size_t(b)].first, units(capBA)});
    nodes_[std::size_t(b)].first = ab + 1;
}

// The flag keeps a node from being queued twice.
void MaxFlow::setActive(int node) {
    Node& n = nodes_[std::size_t(node)];
    if (n.active) return;
    n.active = true;
    queue_.push_back(node);
}

// Skips queued nodes that have since lost their tree. The queue's storage is reset only once it
// has run empty.
int MaxFlow::nextActive() {
    while (queueHead_ < queue_.size()) {
        const int node = queue_[queueHead_++];
        Node& n = nodes_[std::size_t(node)];
        n.active = false;
        if (n.parent != kNone) return node;
    }
    queue_.clear();
    queueHead_ = 0;
    return kNone;
}

void MaxFlow::augment(int middle) {
    // middle runs from a node of the source's tree to one of the sink's.
    int32_t bottleneck = arcs_[std::size_t(middle)].residual;
    // A node's parent is the arc from the node to its parent. In the source's tree flow comes down
    // from the parent, so the reverse arc a ^ 1 limits it; in the sink's tree it is a itself.
    for (int i = arcs_[std::size_t(middle ^ 1)].head;;) {
        const int a = nodes_[std::size_t(i)].parent;
        if (a == kTerminal) {
            bottleneck = std::min(bottleneck, nodes_[std::size_t(i)].residual);
            break;
        }
        bottleneck = std::min(bottleneck, arcs_[std::size_t(a ^ 1)].residual);
        i = arcs_[std::size_t(a)].head;
    }
    for (int i = arcs_[std::size_t(middle)].head;;) {
        const int a = nodes_[std::size_t(i)].parent;
        if (a == kTerminal) {
            // Residuals to the sink are negative, hence the sign.
            bottleneck = std::min(bottleneck, -nodes_[std::size_t(i)].residual);
            break;
        }
        bottleneck = std::min(bottleneck, arcs_[std::size_t(a)].residual);
        i = arcs_[std::size_t(a)].head;
    }
    arcs_[std::size_t(middle ^ 1)].residual += bottleneck;
    arcs_[std::size_t(middle)].residual -= bottleneck;
    for (int i = arcs_[std::size_t(middle ^ 1)].head;;) {
        Node& n = nodes_[std::size_t(i)];
        // Copied, since n.parent may become kOrphan before the walk moves up.
        const int a = n.parent;
        if (a == kTerminal) {
            n.residual -= bottleneck;
            if (n.residual <= 0) {
                n.residual = 0;
                // The link to the terminal is used up, so this root must find a parent among its
                // neighbours.
                n.parent = kOrphan;
                orphans_.push_back(i);
            }
            break;
        }
        arcs_[std::size_t(a)].residual += bottleneck;
        arcs_[std::size_t(a ^ 1)].residual -= bottleneck;
        const int up = arcs_[std::size_t(a)].head;
        if (arcs_[std::size_t(a ^ 1)].residual <= 0) {
            arcs_[std::size_t(a ^ 1)].residual = 0;
            n.parent = kOrphan;
            orphans_.push_back(i);
        }
        i = up;
    }
    for (int i = arcs_[std::size_t(middle)].head;;) {
        Node& n = nodes_[std::size_t(i)];
        const int a = n.parent;
        if (a == kTerminal) {
            n.residual += bottleneck;
            if (n.residual >= 0) {
                n.residual = 0;
                n.parent = kOrphan;
                orphans_.push_back(i);
            }
            break;
        }
        arcs_[std::size_t(a ^ 1)].residual += bottleneck;
        arcs_[std::size_t(a)].residual -= bottleneck;
        const int up = arcs_[std::size_t(a)].head;
        if (arcs_[std::size_t(a)].residual <= 0) {
            arcs_[std::size_t(a)].residual = 0;
            n.parent = kOrphan;
            orphans_.push_back(i);
        }
        i = up;
    }
    flow_ += bottleneck;
}

// Looks for a new parent in the same tree, preferring the one nearest its terminal; without one
// the node becomes free and its children become orphans in turn.
void MaxFlow::adopt(int i) {
    Node& orphan = nodes_[std::size_t(i)];
    const bool sink = orphan.sink;
    int best = kNone;
    int bestDistance = kInfiniteDistance;
    for (int a = orphan.first; a != kNone; a = arcs_[std::size_t(a)].next) {
        // The arc from the neighbour towards the orphan must carry flow the
        // tree's way: into the orphan in the source's tree, out of it in the
        // sink's.
        const int32_t residual =
            sink ? arcs_[std::size_t(a)].residual : arcs_[std::size_t(a ^ 1)].residual;
        if (residual <= 0) continue;
        int j = arcs_[std::size_t(a)].head;
        if (nodes_[std::size_t(j)].sink != sink || nodes_[std::size_t(j)].parent == kNone) continue;
        // Does j still reach its terminal?
        int d = 0;
        for (;;) {
            Node& nj = nodes_[std::size_t(j)];
            // A stamp equal to time_ means that this node's distance was already confirmed since
            // the last augmentation, so the walk can stop early.
            if (nj.ts == time_) {
                d += nj.dist;
                break;
            }
            const int up = nj.parent;
            ++d;
            if (up == kTerminal) {
                nj.ts = time_;
                nj.dist = 1;
                break;
            }
            // The walk ended at an orphan. This also rejects the orphan's own descendants, which
            // would otherwise form a cycle.
            if (up == kOrphan) {
                d = kInfiniteDistance;
                break;
            }
            j = arcs_[std::size_t(up)].head;
        }
        if (d == kInfiniteDistance) continue;
        if (d < bestDistance) {
            best = a;
            bestDistance = d;
        }
        // Stores the distances just confirmed along the walked path: if j is two steps below a
        // root, d is 3 and the nodes get 3 and 2, the root having its 1 already.
        for (j = arcs_[std::size_t(a)].head; nodes_[std::size_t(j)].ts != time_;
             j = arcs_[std::size_t(nodes_[std::size_t(j)].parent)].head) {
            nodes_[std::size_t(j)].ts = time_;
            nodes_[std::size_t(j)].dist = d--;
        }
    }
    if (best != kNone) {
        orphan.parent = best;
        orphan.ts = time_;
        orphan.dist = bestDistance + 1;
        return;
    }
    orphan.parent = kNone;
    for (int a = orphan.first; a != kNone; a = arcs_[std::size_t(a)].next) {
        const int j = arcs_[std::size_t(a)].head;
        Node& nj = nodes_[std::size_t(j)];
        if (nj.sink != sink || nj.parent == kNone) continue;
        const int32_t residual =
            sink ? arcs_[std::size_t(a)].residual : arcs_[std::size_t(a ^ 1)].residual;
        // This neighbour could reach the freed node again, so it has to be searched once more.
        if (residual > 0) setActive(j);
        // The special values must be ruled out before the parent is used as an arc index.
        if (nj.parent != kTerminal && nj.parent != kOrphan &&
            arcs_[std::size_t(nj.parent)].head == i) {
            nj.parent = kOrphan;
            orphans_.push_back(j);
        }
    }
}

double MaxFlow::solve() {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        Node& n = nodes_[i];
        if (n.residual == 0) continue;
        n.sink = n.residual < 0;
        n.parent = kTerminal;
        n.ts = 0;
        n.dist = 1;
        setActive(int(i));
    }
    int current = kNone;
    for (;;) {
        int i = current;
        if (i != kNone) {
            // The flag was set without queueing the node, which kept setActive from adding it
            // during adoption. If the node was freed meanwhile, the queue supplies the next one.
            nodes_[std::size_t(i)].active = false;
            if (nodes_[std::size_t(i)].parent == kNone) i = kNone;
        }
        if (i == kNone) {
            i = nextActive();
            if (i == kNone) break;
        }
        Node& n = nodes_[std::size_t(i)];
        int found = kNone;
        for (int a = n.first; a != kNone; a = arcs_[std::size_t(a)].next) {
            // The source's tree grows along arcs with capacity left, the sink's against them.
            const int32_t residual =
                n.sink ? arcs_[std::size_t(a ^ 1)].residual : arcs_[std::size_t(a)].residual;
            if (residual <= 0) continue;
            const int j = arcs_[std::size_t(a)].head;
            Node& nj = nodes_[std::size_t(j)];
            if (nj.parent == kNone) {
                nj.sink = n.sink;
                nj.parent = a ^ 1;
                nj.ts = n.ts;
                nj.dist = n.dist + 1;
                setActive(j);
            } else if (nj.sink != n.sink) {
                // augment expects the joining arc to point from the source's tree to the sink's.
                found = n.sink ? a ^ 1 : a;
                break;
            } else if (nj.ts <= n.ts && nj.dist > n.dist) {
                // Moves j under n for a shorter path, provided n's distance is at least as recent
                // as j's.
                nj.parent = a ^ 1;
                nj.ts = n.ts;
                nj.dist = n.dist + 1;
            }
        }
        // Outdates every stamp, so that adopt checks the paths to the terminals anew after the
        // flow changes.
        ++time_;
        if (found == kNone) {
            current = kNone;
            continue;
        }
        // Keep growing from this node next, as long as it is in a tree.
        n.active = true;
        current = i;
        augment(found);
        while (orphanHead_ < orphans_.size()) adopt(orphans_[orphanHead_++]);
        orphans_.clear();
        orphanHead_ = 0;
    }
    return double(flow_) / kUnit;
}

bool MaxFlow::sourceSide(int node) const {
    // Nodes in neither tree go to the source's side. No arc with capacity left leads from them
    // into the sink's tree, or it would have grown over them.
    const Node& n = nodes_[std::size_t(node)];
    return n.parent == kNone || !n.sink;
}

}  // namespace kv::blend_detail
