// Control points found automatically: the whole finder over a set of images.
//
//   1. Features of every image (detection.h), on the library's thread pool,
//      one image per task; each point's ray through the image's lens
//      (sphere_rotation.h).
//   2. Candidate pairs: every pair of a small set (up to allPairsUpTo
//      images); for larger sets a coarse pass instead of all n^2 / 2 pairs:
//      each image's strongest coarsePoints descriptors are looked up among
//      every other image's, and each image is paired with the
//      candidatesPerImage images that received the most of its votes and
//      with its two neighbours either side in the order given (the capture
//      order).
//   3. Each candidate pair matched (matching.h), on the pool, one pair per
//      task. Each lens is then taken from the pairs of its images with the
//      most matches: the field of view (within about 10 % of the lens's) and
//      radial coefficient b (within 0.08) whose rays let one rotation carry
//      their matches best, when that is clearly better than the lens given
//      (EXIF keeps whole millimetres of the 35 mm equivalent: a few per cent
//      off; lenses bend). Then each pair's rotation
//      is fitted on the sphere (RANSAC on two rays, angular threshold); a
//      pair whose fit has at least 6 inliers and 4 + 0.15 x its matches is
//      matched again, each point among the points near where that rotation
//      puts it, and fitted again; it joins with at least minInliers inliers.
//      Its confidence is inliers / (8 + 0.3 x matches).
//   4. The joined pairs make a graph (view_graph.h): its largest group,
//      poses from the best spanning tree, refined over every pair's inliers.
//      For large sets a second pass matches the pairs that those poses say
//      overlap and that the coarse pass did not pick, and the images outside
//      the largest group against those in it; then the graph is made again.
//      Pairs of the largest group that the poses say overlap but that did not
//      join are matched once more, guided by the turn the poses give (smooth
//      and repeated scenes), and join when their own fit agrees.
//   5. Per joined pair up to pointsPerPair control points, spread over the
//      first image's part of the overlap; with refine, the second position
//      of each moved to where a patch about the first is seen best (the
//      pair's rotation maps the patch, Gauss-Newton finds the shift), when
//      they correlate well.
//
// An image that shows the same view as an earlier one (its pair's rotation
// is below 0.02 degrees with nearly every match an inlier) is a duplicate:
// its pairs are dropped and it joins nothing.
//
// The result is the same at every thread count: tasks write their own
// slots, and everything that combines them runs in image and pair order.
// Nothing is kept between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "kvfilters/expected.h"
#include "kvfilters/features/detection.h"
#include "kvfilters/features/sphere_rotation.h"
#include "kvfilters/image.h"

namespace kv::features {

struct FinderOptions {
    DetectOptions detect;
    double ratio = 0.8;          // nearest below ratio x second nearest
    int32_t minInliers = 12;     // fewest inliers of a joined pair (from 3)
    int32_t pointsPerPair = 80;  // control points kept per joined pair (from 1)
    // At most about this many control points in all: a set of many pairs
    // keeps fewer per pair (down to 20), which the fit does not miss.
    int32_t pointsInAll = 40000;
    // Inlier threshold in radians; 0: per pair, the larger of 3 detection
    // pixels and 1 % of the wider field of view (the lens as given is only
    // an estimate until it is fitted), at most 1 degree.
    double threshold = 0.0;
    int32_t allPairsUpTo = 12;       // sets up to this size match every pair
    int32_t candidatesPerImage = 8;  // coarse pass: pairs per image by votes
    int32_t coarsePoints = 120;      // coarse pass: descriptors per image
    // Each control point's second position refined to a fraction of a pixel
    // by matching its surroundings (5.).
    bool refine = true;
    // Called on the calling thread between tasks with the share done (0 to
    // 1); false cancels. May be empty.
    std::function<bool(double done)> progress;
};

// Image k, fetched when its features are detected. Called from any thread of
// the pool, several at once: it must be safe to call that way. Its size must
// be lenses[k]'s.
using ImageSource = std::function<Expected<Image>(int32_t k)>;

// One control point: (x0, y0) in the pair's first image, (x1, y1) in its
// second, pixels from the left and top edges.
struct PointPair {
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
};

struct PairLink {
    int32_t first = 0;  // first < second
    int32_t second = 0;
    int32_t matches = 0;  // after the ratio test and the mutual check
    int32_t inliers = 0;
    double confidence = 0.0;  // inliers / (8 + 0.3 x matches)
    double rmsDegrees = 0.0;  // of the inliers about the fitted rotation
    Mat3 rotation{};          // second's rays = rotation * first's rays
    std::vector<PointPair> points;
};

struct FoundPoints {
    std::vector<int32_t> features;  // points detected per image
    std::vector<PairLink> links;    // joined pairs, by first, then second
    int32_t pairsTried = 0;         // candidate pairs matched
    // Per image: 0 for the largest group of joined images, 1, 2, ... for the
    // others by size, -1 for an image that joined nothing.
    std::vector<int32_t> component;
    std::vector<int32_t> duplicateOf;  // per image: an earlier image with the same view, or -1
    int32_t anchor = -1;               // the image of group 0 whose frame is the world's
    std::vector<Mat3> poses;           // per image of group 0: camera -> world
    // Per image: its lens as its pairs see it (3.).
    std::vector<Lens> lenses;
};

// Finds the control points of count images (count = lenses.size()).
// invalid: a lens that checkLens refuses, an image whose size is not its
// lens's ("image K is W x H, its lens says W' x H'"), or what load returns;
// cancelled when progress answers false; failed: a detector's failure.
Expected<FoundPoints> findPoints(std::span<const Lens> lenses, const ImageSource& load,
                                 const FinderOptions& options);

}  // namespace kv::features
