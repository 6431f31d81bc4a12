// Matching the features of two images: every descriptor against every other
// (exact distances in integers, so the same on every machine and thread
// count), kept when its nearest neighbour is clearly nearer than the second
// (the ratio test) and it is the nearest of its neighbour in turn (the mutual
// check).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kvfilters/features/detection.h"

namespace kv::features {

struct Match {
    int32_t first = 0;   // point of the first image
    int32_t second = 0;  // point of the second image
};

// The matches of a with b, in a's point order. ratio: the nearest distance
// must be below ratio x the second nearest (0 < ratio <= 1). Descriptors of
// different kinds or dimensions match nothing.
std::vector<Match> matchFeatures(const ImageFeatures& a, const ImageFeatures& b, double ratio);

// The distance of descriptor i of a to descriptor j of b, in the unit the
// ratio test compares (squared Euclidean, or Hamming squared).
int64_t descriptorDistance(const ImageFeatures& a, int32_t i, const ImageFeatures& b, int32_t j);

// The nearest neighbour among several images' descriptors: for each of the
// query's descriptors (those given by index), the image whose descriptor is
// nearest when that one passes the ratio test against the nearest of any other
// image. Used by the coarse pass that picks which pairs to match.
struct DescriptorPool {
    std::vector<const uint8_t*> descriptors;
    std::vector<int32_t> image;  // per descriptor
    int32_t dimension = 0;
    bool binary = false;
};

// Appends to votes[image] one for each query descriptor whose nearest
// neighbour in pool (ignoring the query's own image, self) passes the ratio
// test against the nearest of another image.
void votePool(const DescriptorPool& pool, const ImageFeatures& query,
              std::span<const int32_t> queryIndexes, int32_t self, double ratio,
              std::vector<int32_t>* votes);

}  // namespace kv::features
