// Multidimensional FFT: discrete Fourier transforms of complex arrays whose
// sides have any length, in place, one dimension after the other, by a
// mixed-radix algorithm: butterflies for 2, 3, 4 and 5, one for any other odd
// factor up to 100, and larger prime factors as a convolution with a chirp
// through transforms of a power of two, so that every length costs
// O(n log n).
//
// Data: two arrays Re and Im, the real and imaginary parts of N = n0 * n1 *
// ... complex entries; dimension 0 varies fastest, so entry (i0, i1, ...) is
// entry number k = i0 + n0 * (i1 + n1 * (...)). Entry k lives at index
// k * |iSign| of both arrays (|iSign| = 1: contiguous data), so the arrays hold
// at least (N - 1) * |iSign| + 1 doubles; the indices in between are neither
// read nor written.
//
// Transform: along a dimension of length n the sequence x becomes
//   X[k] = sum_j x[j] * exp(s * 2 pi i * j * k / n),  k = 0 .. n - 1,
// in natural order, s the sign of iSign. s = +1 and s = -1 are each other's
// inverse up to the factor N.
//
// Work storage: process-wide tables (rotation factors, permutation, buffers of
// a few lanes of the longest dimension, so O(largest dimension) memory) that
// grow when a call needs more, never shrink and stay until fftFree, so that
// repeated transforms of one size set up once. Not re-entrant: one transform
// at a time in the process.
//
// Messages go to stderr only (never to errorBox). Every failure releases the
// work storage (fftFree) and returns -1; the data then hold whatever the
// dimensions done so far left in them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

// Most factors a length may have (see fftradix).
inline constexpr int32_t kFftMaxFactors = 11;

// Transforms Re, Im in place over every dimension, then scales. Returns 0, or
// -1 on error.
//
// Dimensions: ndim > 0 with dims: dims[0 .. ndim - 1], each at least 1;
// ndim = 0: dims is a list ended by a 0 entry (at least one entry before it);
// ndim > 0 with dims null: one dimension of length ndim.
//
// Scaling, applied to the N used entries after all dimensions: 0 or 1 none;
// -1 (and any value from -1 to 0) divides by N; below -1 divides by sqrt(N);
// any other positive value divides by that value.
//
// Errors: a dimension below 1, ndim below 0, ndim 0 with no list, an empty
// list, a product N (times |iSign|) that overflows, or iSign 0:
// "Error: fftn() - dimension error\n"; and those of fftradix.
int32_t fftn(int32_t ndim, const int32_t* dims, double* Re, double* Im, int32_t iSign,
             double scaling);

// Transforms, in place, the dimension of length nPass whose span (nPass times
// the product of the faster dimensions) is nSpan, in arrays of nTotal entries
// (indices as in fftn, spaced by |iSign|). nPass < 2 changes nothing.
// The work storage grows to at least maxFactors doubles per rotation table and
// maxPerm permutation entries; maxFactors bounds the general odd factor.
//
// nPass is factored as: while 16 divides n, square factor 4 (n /= 16); odd
// j = 3, 5, ... while j^2 <= n: while j^2 divides n, square factor j; then if
// n <= 4 the middle part is n (none for 1), else, if 4 divides n, square
// factor 2 (n /= 4) and middle factors j = 2, 3, 5, 7, 9, ... dividing n
// while j <= n. The factors are the square factors, the middle part and the
// square factors reversed: 1000 -> 5 2 2 5 2 5, 4096 -> 4 4 4 4 4 4. At most
// kFftMaxFactors factors.
//
// Errors (each after fftFree, result -1):
//   12 or more factors: "Error: fftradix() - exceeded number of factors\n"
//     followed by "Error: fftradix() - insufficient memory.\n";
//   work storage that cannot grow, or an odd factor other than 3 and 5 above
//     maxFactors: "Error: fftradix() - insufficient memory.\n";
//   nSpan not a multiple of nPass, nTotal not a multiple of nSpan, or iSign 0:
//     "Error: fftradix() - dimension error\n".
int32_t fftradix(double* Re, double* Im, std::size_t nTotal, std::size_t nPass, std::size_t nSpan,
                 int32_t iSign, int32_t maxFactors, int32_t maxPerm);

// Releases the work storage. Safe at any time, also twice in a row.
void fftFree();

}  // namespace kv
