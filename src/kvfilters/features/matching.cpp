/*
 * Compares descriptors exhaustively, between two images or between one image and a pool drawn from
 * several. matchFeatures collects nearest and second-nearest distances in one pass over the pairs,
 * then keeps pairs that are mutually nearest and pass the ratio test. votePool applies that test
 * to each query point, with the rival taken from another image, and gives the winning image a
 * vote. Both work on squared distances, which matchFeatures derives from dot products when the
 * descriptors are not binary.
 */
#include "kvfilters/features/matching.h"

#include <algorithm>
#include <bit>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cstring>
#include <limits>

namespace kv::features {
namespace {

// Squared Euclidean distance of two byte descriptors.
int32_t squaredDistance(const uint8_t* a, const uint8_t* b, int32_t n) {
    int32_t sum = 0;
    for (int32_t k = 0; k < n; ++k) {
        const int32_t d = int32_t(a[k]) - int32_t(b[k]);
        sum += d * d;
    }
    return sum;
}

int32_t hammingDistance(const uint8_t* a, const uint8_t* b, int32_t n) {
    int32_t sum = 0;
    int32_t k = 0;
    // Whole words first, then single bytes: 61 bytes take 7 words and 5 bytes. memcpy avoids any
    // alignment requirement.
    for (; k + 8 <= n; k += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + k, 8);
        std::memcpy(&y, b + k, 8);
        sum += std::popcount(x ^ y);
    }
    for (; k < n; ++k) sum += std::popcount(unsigned(a[k] ^ b[k]));
    return sum;
}

// Distances in one unit for the ratio test: squared Euclidean, or Hamming
// squared, so that a ratio r on distances is r^2 on these.
int64_t distanceOf(const uint8_t* a, const uint8_t* b, int32_t n, bool binary) {
    if (binary) {
        // With ratio 0.8, distances of 40 and 60 bits compare as 1600 < 0.64 * 3600 = 2304, the
        // same verdict as 40 < 48.
        const int64_t h = hammingDistance(a, b, n);
        return h * h;
    }
    return squaredDistance(a, b, n);
}

// The dot products of descriptor q with the m descriptors at all (n bytes
// each, every byte below 128), into out: the inner loop of matching. The
// AVX2 form multiplies 32 bytes at a time; both give the same integers.
void dotsPlain(const uint8_t* q, const uint8_t* all, int32_t m, int32_t n, int32_t* out) {
    for (int32_t j = 0; j < m; ++j) {
        const uint8_t* b = all + std::size_t(j) * n;
        int32_t sum = 0;
        for (int32_t k = 0; k < n; ++k) sum += int32_t(q[k]) * int32_t(b[k]);
        out[j] = sum;
    }
}

#if defined(__x86_64__)
// The sum of the 8 lanes of v.
__attribute__((target("avx2"))) inline int32_t laneSum(__m256i v) {
    // Folds 8 lanes to 4, 2 and 1: the first shuffle swaps the halves, the second swaps
    // neighbours.
    const __m128i half = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    const __m128i pairs = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4E));
    return _mm_cvtsi128_si32(_mm_add_epi32(pairs, _mm_shuffle_epi32(pairs, 0xB1)));
}

// The 32 products of x with the bytes at b, summed in 8 lanes. Bytes below
// 128: pairs of products fit 16 bits.
__attribute__((target("avx2"))) inline __m256i product(__m256i x, const uint8_t* b) {
    // maddubs reads the bytes at b as signed and saturates at 16 bits. Below 128, two products
    // reach at most 2 * 127 * 127 = 32258, under 32767. madd with ones then adds neighbours into
    // 32-bit lanes.
    return _mm256_madd_epi16(
        _mm256_maddubs_epi16(x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b))),
        _mm256_set1_epi16(1));
}

inline int32_t tailDot(const uint8_t* q, const uint8_t* b, int32_t from, int32_t n) {
    int32_t sum = 0;
    for (int32_t k = from; k < n; ++k) sum += int32_t(q[k]) * int32_t(b[k]);
    return sum;
}

// Four descriptors at a time, each 32-byte piece of q loaded once.
__attribute__((target("avx2"))) void dotsAvx2(const uint8_t* q, const uint8_t* all, int32_t m,
                                              int32_t n, int32_t* out) {
    // The bytes covered by full 32-byte steps; tailDot adds the others. A length of 128 leaves
    // none, 100 leaves 4.
    const int32_t whole = n / 32 * 32;
    auto tail = [&](const uint8_t* b) { return tailDot(q, b, whole, n); };
    int32_t j = 0;
    for (; j + 4 <= m; j += 4) {
        const uint8_t* b = all + std::size_t(j) * n;
        __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
        for (int32_t k = 0; k < whole; k += 32) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + k));
            s0 = _mm256_add_epi32(s0, product(x, b + k));
            s1 = _mm256_add_epi32(s1, product(x, b + n + k));
            s2 = _mm256_add_epi32(s2, product(x, b + 2 * n + k));
            s3 = _mm256_add_epi32(s3, product(x, b + 3 * n + k));
        }
        out[j] = laneSum(s0) + tail(b);
        out[j + 1] = laneSum(s1) + tail(b + n);
        out[j + 2] = laneSum(s2) + tail(b + 2 * n);
        out[j + 3] = laneSum(s3) + tail(b + 3 * n);
    }
    for (; j < m; ++j) {
        const uint8_t* b = all + std::size_t(j) * n;
        __m256i sum = _mm256_setzero_si256();
        for (int32_t k = 0; k < whole; k += 32)
            sum = _mm256_add_epi32(
                sum, product(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + k)), b + k));
        out[j] = laneSum(sum) + tail(b);
    }
}
#endif

using DotsFunction = void (*)(const uint8_t*, const uint8_t*, int32_t, int32_t, int32_t*);

DotsFunction dotsFunction() {
#if defined(__x86_64__)
    // Decided once, on the first call. dotsAvx2 must not run without this check, since its target
    // attribute allows instructions that some processors lack.
    static const DotsFunction chosen = __builtin_cpu_supports("avx2") ? dotsAvx2 : dotsPlain;
    return chosen;
#else
    return dotsPlain;
#endif
}

int32_t squaredNorm(const uint8_t* a, int32_t n) {
    int32_t sum = 0;
    for (int32_t k = 0; k < n; ++k) sum += int32_t(a[k]) * int32_t(a[k]);
    return sum;
}

// A second still at the maximum means there is no rival, and the best passes. The comparison is
// strict, so two equally near candidates fail at any ratio up to 1, even at distance 0.
bool passesRatio(int64_t best, int64_t second, double ratio) {
    return second == std::numeric_limits<int64_t>::max() ||
           double(best) < ratio * ratio * double(second);
}

}  // namespace

std::vector<Match> matchFeatures(const ImageFeatures& a, const ImageFeatures& b, double ratio) {
    std::vector<Match> matches;
    if (a.binary != b.binary || a.dimension != b.dimension || a.dimension <= 0) return matches;
    const int32_t n = int32_t(a.points.size()), m = int32_t(b.points.size());
    if (n == 0 || m == 0) return matches;
    const int32_t dim = a.dimension;
    constexpr int64_t kFar = std::numeric_limits<int64_t>::max();
    std::vector<int64_t> bestOfB(std::size_t(m), kFar);
    std::vector<int32_t> nearestOfB(std::size_t(m), -1);
    std::vector<int64_t> best(std::size_t(n), kFar), second(std::size_t(n), kFar);
    std::vector<int32_t> nearest(std::size_t(n), -1);
    std::vector<int32_t> row(static_cast<std::size_t>(m)), normsOfB(static_cast<std::size_t>(m));
    if (!a.binary)
        for (int32_t j = 0; j < m; ++j)
            normsOfB[std::size_t(j)] = squaredNorm(b.bytes.data() + std::size_t(j) * dim, dim);
    const DotsFunction dots = dotsFunction();
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t* da = a.bytes.data() + std::size_t(i) * dim;
        if (!a.binary) {
            dots(da, b.bytes.data(), m, dim, row.data());
            const int32_t na = squaredNorm(da, dim);
            // Uses |a - b|^2 = |a|^2 + |b|^2 - 2ab, exact in integers: (3, 4) and (1, 2) give 25 +
            // 5 - 2 * 11 = 8, which is 2^2 + 2^2. Each dot product in row is replaced by its
            // distance.
            for (int32_t j = 0; j < m; ++j)
                row[std::size_t(j)] = na + normsOfB[std::size_t(j)] - 2 * row[std::size_t(j)];
        }
        int64_t d1 = kFar, d2 = kFar;
        int32_t j1 = -1;
        for (int32_t j = 0; j < m; ++j) {
            const int64_t d = a.binary
                                  ? distanceOf(da, b.bytes.data() + std::size_t(j) * dim, dim, true)
                                  : row[std::size_t(j)];
            // On a tie the earlier j stays nearest and the later one becomes second: 9, 4, 4 ends
            // with d1 = 4 and d2 = 4, which a ratio up to 1 refuses.
            if (d < d1) {
                d2 = d1;
                d1 = d;
                j1 = j;
            } else if (d < d2) {
                d2 = d;
            }
            // Tracks the nearest point of a for each j in the same pass, so the mutual check needs
            // no second run over the pairs.
            if (d < bestOfB[std::size_t(j)]) {
                bestOfB[std::size_t(j)] = d;
                nearestOfB[std::size_t(j)] = i;
            }
        }
        best[std::size_t(i)] = d1;
        second[std::size_t(i)] = d2;
        nearest[std::size_t(i)] = j1;
    }
    for (int32_t i = 0; i < n; ++i) {
        const int32_t j = nearest[std::size_t(i)];
        // Only mutual nearest pairs stay, so an index of either image appears in at most one
        // match.
        if (j < 0 || nearestOfB[std::size_t(j)] != i) continue;
        if (!passesRatio(best[std::size_t(i)], second[std::size_t(i)], ratio)) continue;
        matches.push_back({i, j});
    }
    return matches;
}

// The result is squared for binary descriptors too. Kind and length are taken from a without a
// check, so b must agree with it and both indexes must be in range.
int64_t descriptorDistance(const ImageFeatures& a, int32_t i, const ImageFeatures& b, int32_t j) {
    return distanceOf(a.bytes.data() + std::size_t(i) * a.dimension,
                      b.bytes.data() + std::size_t(j) * b.dimension, a.dimension, a.binary);
}

// Adds to votes without clearing it, so one vector can gather several calls; it needs an element
// for each image index in the pool. Entries of image self are skipped.
void votePool(const DescriptorPool& pool, const ImageFeatures& query,
              std::span<const int32_t> queryIndexes, int32_t self, double ratio,
              std::vector<int32_t>* votes) {
    if (query.binary != pool.binary || query.dimension != pool.dimension) return;
    constexpr int64_t kFar = std::numeric_limits<int64_t>::max();
    const int32_t dim = pool.dimension;
    for (int32_t q : queryIndexes) {
        const uint8_t* dq = query.bytes.data() + std::size_t(q) * dim;
        int64_t d1 = kFar, d2 = kFar;
        int32_t image1 = -1;
        for (std::size_t k = 0; k < pool.descriptors.size(); ++k) {
            const int32_t image = pool.image[k];
            if (image == self) continue;
            const int64_t d = distanceOf(dq, pool.descriptors[k], dim, pool.binary);
            if (d < d1) {
                // d2 holds the best distance from an image other than image1, so similar
                // descriptors within one image are not each other's rivals: image 3 at 50, image 3
                // at 40, then image 5 at 45 end with d1 = 40 and d2 = 45.
                if (image != image1) d2 = d1;
                d1 = d;
                image1 = image;
            } else if (d < d2 && image != image1) {
                d2 = d;
            }
        }
        // image1 stays -1 when no entry outside self exists. With just one other image d2 stays at
        // the maximum, and each query votes for that image.
        if (image1 >= 0 && passesRatio(d1, d2, ratio)) ++(*votes)[std::size_t(image1)];
    }
}

}  // namespace kv::features
