// Features of one image: points detected and described with OpenCV's
// features2d, at a reduced scale for large images, the detector's threshold
// lowered until enough points are found (low-contrast scenes: grass, soft
// gradients), and the points kept spread over the image (a grid of cells,
// each with its share of the strongest).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kvfilters/expected.h"
#include "kvfilters/image.h"

namespace kv::features {

// The detectors (and their descriptors) on offer. SIFT: 128 values taken as
// RootSIFT (L1-normalised, square roots) in bytes of 1/280 (at most 127), compared by
// Euclidean distance; ORB and AKAZE: binary strings compared by Hamming
// distance.
enum class Detector : int32_t { sift, orb, akaze };

// Name of a detector ("sift", "orb", "akaze"), and the detector of a name.
const char* detectorName(Detector detector);
bool detectorOfName(const char* name, Detector* detector);

struct DetectOptions {
    Detector detector = Detector::sift;
    int32_t points = 1000;  // points kept per image (from 16)
    // Images of more pixels are reduced (area average) to about this many
    // before detection (SIFT enlarges them twice again); positions are given
    // in the full image's pixels.
    int64_t detectionPixels = 600000;
    // The grey image kept for refining control points: at most this many
    // pixels (and never fewer than detection has).
    int64_t refinePixels = 2000000;
    // A circular fisheye: only the circle inscribed in the image (less a
    // margin) holds picture; the black outside must give no points.
    bool circle = false;
};

struct Keypoint {
    double x = 0.0;  // pixels of the full image from the left edge (pixel centres at whole numbers)
    double y = 0.0;  // from the top edge
    float response = 0.0f;  // the detector's strength
    float size = 0.0f;      // diameter in full-image pixels
};

struct ImageFeatures {
    std::vector<Keypoint> points;
    // Descriptor k: bytes[k * dimension ...].
    std::vector<uint8_t> bytes;
    int32_t dimension = 0;
    bool binary = false;
    double threshold = 0.0;  // the detector threshold that found them
    int32_t detected = 0;    // points the detector found at that threshold
    // The grey image of the refinement (8-bit, one channel, at most
    // refinePixels) and full-image pixels per pixel of it; the refinement of
    // control points reads it.
    Image grey;
    double scaleX = 1.0;
    double scaleY = 1.0;
    double detectionScale = 1.0;  // full-image pixels per pixel of detection
};

// While one lives, OpenCV runs its detectors on the calling thread only (its
// own thread count, which it keeps for the whole process, is set to 1 and
// put back afterwards): the pool's tasks, one image each, are then the only
// threads, and --threads 1 means one thread.
class SerialDetectors {
  public:
    SerialDetectors();
    ~SerialDetectors();
    SerialDetectors(const SerialDetectors&) = delete;
    SerialDetectors& operator=(const SerialDetectors&) = delete;

  private:
    int previous_;
};

// Detects and describes image (grey, RGB, with or without alpha; 8, 16 bits
// or float). Pixels whose alpha is 0 give no points. The result is the same
// on every thread count and every run. invalid for an image with no pixels;
// failed when OpenCV refuses it (its message).
Expected<ImageFeatures> detectFeatures(const Image& image, const DetectOptions& options);

}  // namespace kv::features
