/*
 * Transforms double-precision complex data, held as separate real and imaginary arrays, in place
 * along one dimension at a time. fftn reads the dimension list, calls fftradix once per dimension
 * and then scales; fftradix checks the sizes, gets a Plan for the length and sign and walks the
 * sequences in batches of up to eight. A batch is copied into lane buffers, run through the plan's
 * stages, which leave it digit-reversed, and copied back through Plan::order. Plans and buffers
 * stay in one shared WorkStorage between calls until fftFree or a reported error releases it, so
 * calls must not overlap.
 */
#include "kvfilters/filters/fft.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <numbers>
#include <type_traits>
#include <vector>

namespace kv {
namespace {

// ---------------------------------------------------------------------------
// Factors.

// Room for the factor list of any length that fits a size_t.
constexpr int32_t kFactorListCapacity = 160;

// The factor list of n (square factors, middle part, square factors
// reversed) into factors; returns its length.
int32_t factorList(std::size_t n, std::size_t* factors) {
    // Equal pairs are taken out first, stored once in square and written on both sides of the
    // middle part. For 360: 9 leaves as a 3, giving 40; 4 leaves as a 2, giving 10, whose primes 2
    // and 5 form the middle; the list is 3, 2, 2, 5, 2, 3. n must be at least 1, since 0 would
    // never leave the first loop.
    std::size_t square[kFactorListCapacity / 2];
    std::size_t middle[kFactorListCapacity / 2];
    int32_t squares = 0, middles = 0;
    while (n % 16 == 0) {
        square[squares++] = 4;
        n /= 16;
    }
    // j <= n / j tests j * j <= n without overflow and tightens as n shrinks. A composite j finds
    // nothing, because the squares of its primes are already gone.
    for (std::size_t j = 3; j <= n / j; j += 2)
        while (n % (j * j) == 0) {
            square[squares++] = j;
            n /= j * j;
        }
    // A rest of 4 stays one middle factor, so 64 gives 4, 4, 4; a larger multiple of 4 gives up a
    // pair of twos instead, so 12 gives 2, 3, 2.
    if (n <= 4) {
        if (n > 1) middle[middles++] = n;
    } else {
        if (n % 4 == 0) {
            square[squares++] = 2;
            n /= 4;
        }
        // No square is left in n here, so each prime occurs at most once and j may move on after a
        // single division. The loop also ends when n reaches 1.
        for (std::size_t j = 2; j <= n; j = j == 2 ? 3 : j + 2) {
            if (j > n / j) {  // what is left has no divisor below j: it is j's last
                middle[middles++] = n;
                break;
            }
            if (n % j == 0) {
                middle[middles++] = j;
                n /= j;
            }
        }
    }
    int32_t count = 0;
    for (int32_t k = 0; k < squares; ++k) factors[count++] = square[k];
    for (int32_t k = 0; k < middles; ++k) factors[count++] = middle[k];
    for (int32_t k = squares - 1; k >= 0; --k) factors[count++] = square[k];
    return count;
}

// The radices the transform applies, in order: fours, a two, threes, fives,
// then the other primes.
std::vector<std::size_t> radicesOf(std::size_t n) {
    // For 360 the result is 4, 2, 3, 3, 5. Drawing off the fours first leaves at most one 2, and
    // the rest after the loop is either 1 or a prime. This is the order in which buildPlan lays
    // out the stages; factorList's order plays no part in the transform.
    std::vector<std::size_t> radices;
    while (n % 4 == 0) {
        radices.push_back(4);
        n /= 4;
    }
    if (n % 2 == 0) {
        radices.push_back(2);
        n /= 2;
    }
    for (std::size_t p = 3; p <= n / p; p += 2)
        while (n % p == 0) {
            radices.push_back(p);
            n /= p;
        }
    if (n > 1) radices.push_back(n);
    return radices;
}

// ---------------------------------------------------------------------------
// Plans: the stages of one length and sign with their rotation factors.

// One decimation-in-frequency stage: every block of len entries is split into
// radix interleaved sequences of m = len / radix entries.
struct Stage {
    // Each stage's m is the next stage's len, and the last stage has m = 1. For 360 the lengths
    // are 360, 90, 45, 15, 5 and the m values 90, 45, 15, 5, 1.
    std::size_t radix;
    std::size_t len;
    std::size_t m;
    std::size_t twiddles;  // offset of the stage's factors w^(j r), (radix - 1) per j
    std::size_t roots;     // general radix: offset of cos, sin of 2 pi k / radix
    std::size_t chirp;     // radix above kChirpAbove: its entry in Plan::chirps
};

// Radices up to this one use the general butterfly (p^2 / 2 products per
// group); larger ones the chirp convolution, whose cost grows as p log p.
constexpr std::size_t kChirpAbove = 100;

// Plan holds Chirps and a Chirp holds two Plans; the forward declaration and the unique_ptrs break
// that circle.
struct Plan;

// The p-point sums of a large prime radix as a convolution (Bluestein): with
// the chirp c_k = exp(sign pi i k^2 / p), sum_k a_k w^(k r) =
// c_r sum_k (a_k c_k) conj(c_(r - k)), a circular convolution of length M.
struct Chirp {
    // The unique_ptr members rule out copying, so the move constructor is what lets a vector of
    // Chirps grow.
    Chirp();
    Chirp(Chirp&&) noexcept;
    ~Chirp();

    std::size_t M = 0;                       // a power of two, at least 2 p - 1
    // These signs are fixed whatever the sign of the enclosing plan; that sign enters through c
    // and the kernel alone.
    std::unique_ptr<Plan> forward, inverse;  // length M, signs +1 and -1
    std::vector<double> cRe, cIm;            // c_k, k < p
    std::vector<double> kernelRe, kernelIm;  // transform of conj(c), divided by M
};

// Everything fixed by length and sign, so that one plan serves any number of batches. n stays 0
// while the plan is being built, which marks the slot as holding no usable plan.
struct Plan {
    std::size_t n = 0;
    int32_t sign = 0;
    std::vector<Stage> stages;
    std::vector<double> twRe, twIm;        // exp(sign 2 pi i j r / len)
    std::vector<double> rootCos, rootSin;  // cos, sign * sin of 2 pi k / radix
    std::vector<Chirp> chirps;
    std::vector<std::size_t> order;  // natural entry k is at order[k] after the stages
    std::size_t scratchSize = 0;     // doubles per lane the general and chirp stages need
};

// Defined here because destroying a unique_ptr<Plan> needs Plan to be a complete type.
Chirp::Chirp() = default;
Chirp::Chirp(Chirp&&) noexcept = default;
Chirp::~Chirp() = default;

// ---------------------------------------------------------------------------
// Butterflies on lanes.
//
// A batch holds L sequences of n entries as lanes: entry j of lane l at
// j * L + l of the real and imaginary buffers, so that every butterfly works
// on L sequences at once with whole vectors. V is a vector of doubles (or a
// double for one lane); L is a multiple of its width.

// Vectors of four doubles pass between the inlined helpers only, never across
// a call, so the ABI note about them does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
using Vec2 = double __attribute__((vector_size(16)));
using Vec4 = double __attribute__((vector_size(32)));

// Copying through memcpy asks for no alignment beyond that of a double, which matters because the
// buffers come from std::vector and the caller's arrays.
template <class V>
[[gnu::always_inline]] inline V load(const double* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
[[gnu::always_inline]] inline void store(double* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

// (r, i) *= (wr, wi)
template <class V>
[[gnu::always_inline]] inline void rotate(V& r, V& i, double wr, double wi) {
    // The new real part waits in t because the imaginary part still needs the old r.
    const V t = r * wr - i * wi;
    i = r * wi + i * wr;
    r = t;
}

// The fixed radices share one pattern: b walks the blocks, j the butterflies of a block and c the
// lanes, W at a time. S is the sign of the exponent. Twiddle is false for a stage with m = 1,
// whose factors would all be 1 and are not stored. The two-point sums themselves do not depend on
// S; the sign comes in with the factors.
template <class V, int L, int S, bool Twiddle>
[[gnu::always_inline]] inline void radix2(const Plan& plan, const Stage& stage, double* re,
                                          double* im) {
    constexpr int W = sizeof(V) / sizeof(double);
    // q is the distance in doubles between the inputs of one butterfly: m entries of L lanes each.
    const std::size_t m = stage.m, q = m * L;
    const double* twr = plan.twRe.data() + stage.twiddles;
    const double* twi = plan.twIm.data() + stage.twiddles;
    for (std::size_t b = 0; b < plan.n; b += stage.len)
        for (std::size_t j = 0; j < m; ++j) {
            double* r0 = re + (b + j) * L;
            double* i0 = im + (b + j) * L;
            for (int c = 0; c < L; c += W) {
                const V a0r = load<V>(r0 + c), a0i = load<V>(i0 + c);
                const V a1r = load<V>(r0 + q + c), a1i = load<V>(i0 + q + c);
                // All inputs are loaded before the first store, since the results overwrite them
                // in place. The factor goes on after the butterfly, as decimation in frequency
                // requires.
                V y1r = a0r - a1r, y1i = a0i - a1i;
                if constexpr (Twiddle) rotate(y1r, y1i, twr[j], twi[j]);
                store(r0 + c, a0r + a1r);
                store(i0 + c, a0i + a1i);
                store(r0 + q + c, y1r);
                store(i0 + q + c, y1i);
            }
        }
}

template <class V, int L, int S, bool Twiddle>
[[gnu::always_inline]] inline void radix3(const Plan& plan, const Stage& stage, double* re,
                                          double* im) {
    constexpr int W = sizeof(V) / sizeof(double);
    // The roots are -1/2 plus or minus i sin 60°. Putting S into the constant flips the sign of
    // the imaginary part at compile time, so the code below is the same for both directions.
    constexpr double kSin60 = S * 0.86602540378443864676;
    const std::size_t m = stage.m, q = m * L;
    const double* twr = plan.twRe.data() + stage.twiddles;
    const double* twi = plan.twIm.data() + stage.twiddles;
    for (std::size_t b = 0; b < plan.n; b += stage.len)
        for (std::size_t j = 0; j < m; ++j) {
            double* r0 = re + (b + j) * L;
            double* i0 = im + (b + j) * L;
            for (int c = 0; c < L; c += W) {
                const V a0r = load<V>(r0 + c), a0i = load<V>(i0 + c);
                const V a1r = load<V>(r0 + q + c), a1i = load<V>(i0 + q + c);
                const V a2r = load<V>(r0 + 2 * q + c), a2i = load<V>(i0 + 2 * q + c);
                const V tr = a1r + a2r, ti = a1i + a2i;
                // With m = a0 - t / 2 and d = S sin 60° (a1 - a2), the outputs are m + i d and m -
                // i d; multiplying by i turns (dr, di) into (-di, dr). Three equal inputs of 1
                // give t = 2, m = 0, d = 0 and so the outputs 3, 0, 0.
                const V mr = a0r - 0.5 * tr, mi = a0i - 0.5 * ti;
                const V dr = kSin60 * (a1r - a2r), di = kSin60 * (a1i - a2i);
                V y1r = mr - di, y1i = mi + dr;
                V y2r = mr + di, y2i = mi - dr;
                if constexpr (Twiddle) {
                    rotate(y1r, y1i, twr[2 * j], twi[2 * j]);
                    rotate(y2r, y2i, twr[2 * j + 1], twi[2 * j + 1]);
                }
                store(r0 + c, a0r + tr);
                store(i0 + c, a0i + ti);
                store(r0 + q + c, y1r);
                store(i0 + q + c, y1i);
                store(r0 + 2 * q + c, y2r);
                store(i0 + 2 * q + c, y2i);
            }
        }
}

// The four-point sums need no multiplications, because the roots 1, i, -1, -i become swaps and
// sign changes. With S = 1 and real inputs 1, 2, 3, 4: t0 = 4, t1 = -2, t2 = 6, t3 = -2i, and the
// outputs are 10, -2 - 2i, -2, -2 + 2i.
template <class V, int L, int S, bool Twiddle>
[[gnu::always_inline]] inline void radix4(const Plan& plan, const Stage& stage, double* re,
                                          double* im) {
    constexpr int W = sizeof(V) / sizeof(double);
    const std::size_t m = stage.m, q = m * L;
    const double* twr = plan.twRe.data() + stage.twiddles;
    const double* twi = plan.twIm.data() + stage.twiddles;
    for (std::size_t b = 0; b < plan.n; b += stage.len)
        for (std::size_t j = 0; j < m; ++j) {
            double* r0 = re + (b + j) * L;
            double* i0 = im + (b + j) * L;
            for (int c = 0; c < L; c += W) {
                const V a0r = load<V>(r0 + c), a0i = load<V>(i0 + c);
                const V a1r = load<V>(r0 + q + c), a1i = load<V>(i0 + q + c);
                const V a2r = load<V>(r0 + 2 * q + c), a2i = load<V>(i0 + 2 * q + c);
                const V a3r = load<V>(r0 + 3 * q + c), a3i = load<V>(i0 + 3 * q + c);
                const V t0r = a0r + a2r, t0i = a0i + a2i;
                const V t1r = a0r - a2r, t1i = a0i - a2i;
                const V t2r = a1r + a3r, t2i = a1i + a3i;
                // t3 = S i (a1 - a3)
                const V t3r = S > 0 ? a3i - a1i : a1i - a3i;
                const V t3i = S > 0 ? a1r - a3r : a3r - a1r;
                V y1r = t1r + t3r, y1i = t1i + t3i;
                V y2r = t0r - t2r, y2i = t0i - t2i;
                V y3r = t1r - t3r, y3i = t1i - t3i;
                // Output r takes factor w^(j r), stored at (radix - 1) * j + r - 1, here 3 * j + r
                // - 1. buildPlan pushes the factors in exactly this order, so the two must change
                // together.
                if constexpr (Twiddle) {
                    rotate(y1r, y1i, twr[3 * j], twi[3 * j]);
                    rotate(y2r, y2i, twr[3 * j + 1], twi[3 * j + 1]);
                    rotate(y3r, y3i, twr[3 * j + 2], twi[3 * j + 2]);
                }
                store(r0 + c, t0r + t2r);
                store(i0 + c, t0i + t2i);
                store(r0 + q + c, y1r);
                store(i0 + q + c, y1i);
                store(r0 + 2 * q + c, y2r);
                store(i0 + 2 * q + c, y2i);
                store(r0 + 3 * q + c, y3r);
                store(i0 + 3 * q + c, y3i);
            }
        }
}

template <class V, int L, int S, bool Twiddle>
[[gnu::always_inline]] inline void radix5(const Plan& plan, const Stage& stage, double* re,
                                          double* im) {
    constexpr int W = sizeof(V) / sizeof(double);
    constexpr double kCos72 = 0.30901699437494742410;
    constexpr double kSin72 = S * 0.95105651629515357212;
    constexpr double kCos144 = -0.80901699437494742410;
    constexpr double kSin144 = S * 0.58778525229247312917;
    const std::size_t m = stage.m, q = m * L;
    const double* twr = plan.twRe.data() + stage.twiddles;
    const double* twi = plan.twIm.data() + stage.twiddles;
    for (std::size_t b = 0; b < plan.n; b += stage.len)
        for (std::size_t j = 0; j < m; ++j) {
            double* r0 = re + (b + j) * L;
            double* i0 = im + (b + j) * L;
            for (int c = 0; c < L; c += W) {
                const V a0r = load<V>(r0 + c), a0i = load<V>(i0 + c);
                const V a1r = load<V>(r0 + q + c), a1i = load<V>(i0 + q + c);
                const V a2r = load<V>(r0 + 2 * q + c), a2i = load<V>(i0 + 2 * q + c);
                const V a3r = load<V>(r0 + 3 * q + c), a3i = load<V>(i0 + 3 * q + c);
                const V a4r = load<V>(r0 + 4 * q + c), a4i = load<V>(i0 + 4 * q + c);
                // Inputs 1 and 4, and 2 and 3, meet conjugate roots. Their sums therefore need
                // cosines only and their differences sines only, which halves the products.
                const V t1r = a1r + a4r, t1i = a1i + a4i;
                const V t2r = a2r + a3r, t2i = a2i + a3i;
                const V t3r = a1r - a4r, t3i = a1i - a4i;
                const V t4r = a2r - a3r, t4i = a2i - a3i;
                const V m1r = a0r + kCos72 * t1r + kCos144 * t2r;
                const V m1i = a0i + kCos72 * t1i + kCos144 * t2i;
                // Output 2 doubles the angles: 72° becomes 144°, and 144° becomes 288°, whose
                // cosine is that of 72° and whose sine is that of 72° negated. Hence the swapped
                // cosines here and the minus sign in n2.
                const V m2r = a0r + kCos144 * t1r + kCos72 * t2r;
                const V m2i = a0i + kCos144 * t1i + kCos72 * t2i;
                const V n1r = kSin72 * t3r + kSin144 * t4r;
                const V n1i = kSin72 * t3i + kSin144 * t4i;
                const V n2r = kSin144 * t3r - kSin72 * t4r;
                const V n2i = kSin144 * t3i - kSin72 * t4i;
                // y1 = m1 + i n1, y4 = m1 - i n1, y2 = m2 + i n2, y3 = m2 - i n2
                V y1r = m1r - n1i, y1i = m1i + n1r;
                V y4r = m1r + n1i, y4i = m1i - n1r;
                V y2r = m2r - n2i, y2i = m2i + n2r;
                V y3r = m2r + n2i, y3i = m2i - n2r;
                if constexpr (Twiddle) {
                    rotate(y1r, y1i, twr[4 * j], twi[4 * j]);
                    rotate(y2r, y2i, twr[4 * j + 1], twi[4 * j + 1]);
                    rotate(y3r, y3i, twr[4 * j + 2], twi[4 * j + 2]);
                    rotate(y4r, y4i, twr[4 * j + 3], twi[4 * j + 3]);
                }
                store(r0 + c, a0r + t1r + t2r);
                store(i0 + c, a0i + t1i + t2i);
                store(r0 + q + c, y1r);
                store(i0 + q + c, y1i);
                store(r0 + 2 * q + c, y2r);
                store(i0 + 2 * q + c, y2i);
                store(r0 + 3 * q + c, y3r);
                store(i0 + 3 * q + c, y3i);
                store(r0 + 4 * q + c, y4r);
                store(i0 + 4 * q + c, y4i);
            }
        }
}

// Any odd radix p: the sums and differences of the pairs (k, p - k) against
// the p-th roots of unity. scratch holds 4 (p - 1) / 2 vectors.
template <class V, int L, int S>
[[gnu::always_inline]] inline void radixGeneral(const Plan& plan, const Stage& stage, double* re,
                                                double* im, double* scratch) {
    // h is the number of pairs, so p must be odd. The direction is already in rootSin, which
    // buildPlan fills with sign * sin.
    constexpr int W = sizeof(V) / sizeof(double);
    const std::size_t p = stage.radix, h = (p - 1) / 2, m = stage.m, q = m * L;
    const double* twr = plan.twRe.data() + stage.twiddles;
    const double* twi = plan.twIm.data() + stage.twiddles;
    const double* rc = plan.rootCos.data() + stage.roots;
    const double* rs = plan.rootSin.data() + stage.roots;
    double* const spr = scratch;  // a_k + a_(p-k)
    double* const spi = scratch + h * W;
    double* const smr = scratch + 2 * h * W;  // a_k - a_(p-k)
    double* const smi = scratch + 3 * h * W;
    for (std::size_t b = 0; b < plan.n; b += stage.len)
        for (std::size_t j = 0; j < m; ++j) {
            double* r0 = re + (b + j) * L;
            double* i0 = im + (b + j) * L;
            for (int c = 0; c < L; c += W) {
                // a0 stays in a register because the store of output 0 overwrites its place before
                // the other outputs are computed.
                const V a0r = load<V>(r0 + c), a0i = load<V>(i0 + c);
                V sumr = a0r, sumi = a0i;
                for (std::size_t k = 1; k <= h; ++k) {
                    const V ar = load<V>(r0 + k * q + c), ai = load<V>(i0 + k * q + c);
                    const V br = load<V>(r0 + (p - k) * q + c), bi = load<V>(i0 + (p - k) * q + c);
                    const V pr = ar + br, pi = ai + bi;
                    store(spr + (k - 1) * W, pr);
                    store(spi + (k - 1) * W, pi);
                    store(smr + (k - 1) * W, ar - br);
                    store(smi + (k - 1) * W, ai - bi);
                    sumr += pr;
                    sumi += pi;
                }
                store(r0 + c, sumr);
                store(i0 + c, sumi);
                for (std::size_t r = 1; r <= h; ++r) {
                    // x gathers the cosine part and y the sine part of output r. The pair of
                    // outputs r and p - r differs only in the sign of y, so one pass over k yields
                    // both.
                    V xr = a0r, xi = a0i, yr = V{}, yi = V{};
                    std::size_t e = 0;
                    for (std::size_t k = 1; k <= h; ++k) {
                        // e is k r modulo p. As r and the old e are both below p, one subtraction
                        // is enough. For p = 7 and r = 3 it runs 3, 6, 2.
                        e += r;
                        if (e >= p) e -= p;
                        const double cs = rc[e], sn = rs[e];
                        xr += load<V>(spr + (k - 1) * W) * cs;
                        xi += load<V>(spi + (k - 1) * W) * cs;
                        yr += load<V>(smr + (k - 1) * W) * sn;
                        yi += load<V>(smi + (k - 1) * W) * sn;
                    }
                    // y_r = x + i y, y_(p-r) = x - i y
                    V ur = xr - yi, ui = xi + yr;
                    V vr = xr + yi, vi = xi - yr;
                    // The factor of output p - r sits at (p - 1) * j + p - r - 1. For p = 7, j =
                    // 2, r = 1 the two indices are 12 and 17. With m = 1 no factors are stored for
                    // the stage, so the table must not be read.
                    if (m > 1) {
                        rotate(ur, ui, twr[(p - 1) * j + r - 1], twi[(p - 1) * j + r - 1]);
                        rotate(vr, vi, twr[(p - 1) * j + p - r - 1], twi[(p - 1) * j + p - r - 1]);
                    }
                    store(r0 + r * q + c, ur);
                    store(i0 + r * q + c, ui);
                    store(r0 + (p - r) * q + c, vr);
                    store(i0 + (p - r) * q + c, vi);
                }
            }
        }
}

// The stages of a power of two (radices 4 and 2).
template <class V, int L, int S>
[[gnu::always_inline]] inline void runPowerOfTwo(const Plan& plan, double* re, double* im) {
    // Kept apart from runStages because radixChirp, itself called from there, needs it; going
    // through runStages would make forced inlining recursive. Any radix other than 4 is taken for
    // 2, so the plan's length must be a power of two.
    for (const Stage& stage : plan.stages) {
        const bool twiddle = stage.m > 1;
        if (stage.radix == 4)
            twiddle ? radix4<V, L, S, true>(plan, stage, re, im)
                    : radix4<V, L, S, false>(plan, stage, re, im);
        else
            twiddle ? radix2<V, L, S, true>(plan, stage, re, im)
                    : radix2<V, L, S, false>(plan, stage, re, im);
    }
}

// A large prime radix through its chirp (see Chirp). scratch holds 4 M L
// doubles: the convolution's two buffers, real and imaginary.
template <class V, int L>
[[gnu::always_inline]] inline void radixChirp(const Plan& plan, const Stage& stage, double* re,
                                              double* im, double* scratch) {
    constexpr int W = sizeof(V) / sizeof(double);
    const Chirp& chirp = plan.chirps[stage.chirp];
    const std::size_t p = stage.radix, m = stage.m, q = m * L, M = chirp.M;
    const double* twr = plan.twRe.data() + stage.twiddles;
    const double* twi = plan.twIm.data() + stage.twiddles;
    // The forward plan's order serves the inverse plan too: it depends on the length's radices and
    // not on the sign.
    const std::size_t* order = chirp.forward->order.data();
    double* const ur = scratch;
    double* const ui = ur + M * L;
    double* const tr = ui + M * L;
    double* const ti = tr + M * L;
    for (std::size_t b = 0; b < plan.n; b += stage.len)
        for (std::size_t j = 0; j < m; ++j) {
            double* r0 = re + (b + j) * L;
            double* i0 = im + (b + j) * L;
            for (std::size_t k = 0; k < p; ++k)
                for (int c = 0; c < L; c += W) {
                    V ar = load<V>(r0 + k * q + c), ai = load<V>(i0 + k * q + c);
                    rotate(ar, ai, chirp.cRe[k], chirp.cIm[k]);
                    store(ur + k * L + c, ar);
                    store(ui + k * L + c, ai);
                }
            // The tail has to be cleared for every butterfly, because the transform below
            // overwrites the whole buffer. Without the zeros, leftovers would wrap into the p
            // results of the circular convolution.
            std::fill(ur + p * L, ur + M * L, 0.0);
            std::fill(ui + p * L, ui + M * L, 0.0);
            runPowerOfTwo<V, L, 1>(*chirp.forward, ur, ui);
            // Into natural order, times the kernel's transform.
            for (std::size_t k = 0; k < M; ++k)
                for (int c = 0; c < L; c += W) {
                    V ar = load<V>(ur + order[k] * L + c), ai = load<V>(ui + order[k] * L + c);
                    rotate(ar, ai, chirp.kernelRe[k], chirp.kernelIm[k]);
                    store(tr + k * L + c, ar);
                    store(ti + k * L + c, ai);
                }
            // The product now lies in natural order, as the stages expect of their input. No
            // division by M follows, because the kernel already contains it.
            runPowerOfTwo<V, L, -1>(*chirp.inverse, tr, ti);
            // Of the M convolution results the first p matter. Each is fetched from its
            // digit-reversed place and multiplied by c_r, then by the stage's own factor; output 0
            // has the factor 1 and skips that.
            for (std::size_t r = 0; r < p; ++r)
                for (int c = 0; c < L; c += W) {
                    V ar = load<V>(tr + order[r] * L + c), ai = load<V>(ti + order[r] * L + c);
                    rotate(ar, ai, chirp.cRe[r], chirp.cIm[r]);
                    if (m > 1 && r > 0)
                        rotate(ar, ai, twr[(p - 1) * j + r - 1], twi[(p - 1) * j + r - 1]);
                    store(r0 + r * q + c, ar);
                    store(i0 + r * q + c, ai);
                }
        }
}

template <class V, int L, int S>
[[gnu::always_inline]] inline void runStages(const Plan& plan, double* re, double* im,
                                             double* scratch) {
    // The stages must run in plan order, since each works on the blocks the previous one left.
    // They share scratch, as none needs it after it returns.
    for (const Stage& stage : plan.stages) {
        const bool twiddle = stage.m > 1;
        switch (stage.radix) {
            case 2:
                twiddle ? radix2<V, L, S, true>(plan, stage, re, im)
                        : radix2<V, L, S, false>(plan, stage, re, im);
                break;
            case 3:
                twiddle ? radix3<V, L, S, true>(plan, stage, re, im)
                        : radix3<V, L, S, false>(plan, stage, re, im);
                break;
            case 4:
                twiddle ? radix4<V, L, S, true>(plan, stage, re, im)
                        : radix4<V, L, S, false>(plan, stage, re, im);
                break;
            case 5:
                twiddle ? radix5<V, L, S, true>(plan, stage, re, im)
                        : radix5<V, L, S, false>(plan, stage, re, im);
                break;
            default:
                // buildPlan tests the same limit: a radix above it has a Chirp but no entries in
                // rootCos and rootSin, one from 7 up to it has roots but no Chirp.
                if (stage.radix > kChirpAbove)
                    radixChirp<V, L>(plan, stage, re, im, scratch);
                else
                    radixGeneral<V, L, S>(plan, stage, re, im, scratch);
                break;
        }
    }
}

// ---------------------------------------------------------------------------
// Building plans.

// exp(sign 2 pi i k / n) for 0 <= k < n, from the octant that keeps it exact
// to rounding.
void unitRoot(std::size_t k, std::size_t n, int32_t sign, double* c, double* s) {
    // The angle is formed in long double and rounded to double once, just before cos and sin.
    // Quarter turns are then overwritten, because cos of a rounded pi / 2 is a tiny number and not
    // 0.
    const long double turn = static_cast<long double>(k) / static_cast<long double>(n);
    const double angle = static_cast<double>(2.0L * std::numbers::pi_v<long double> * turn);
    *c = std::cos(angle);
    *s = sign * std::sin(angle);
    // Exact values where they are known, so that simple lengths stay exact.
    if (4 * k == n) *c = 0.0, *s = sign;
    if (2 * k == n) *c = -1.0, *s = 0.0;
    if (4 * k == 3 * n) *c = 0.0, *s = -sign;
}

// buildPlan and buildChirp call each other. The recursion ends after one level, because a chirp's
// own plans have a power of two as length and so consist of fours and twos.
void buildPlan(Plan* plan, std::size_t n, int32_t sign);

// The chirp of radix p for a plan of the given sign.
void buildChirp(Chirp* chirp, std::size_t p, int32_t sign) {
    // The index r - k runs from -(p - 1) to p - 1, which makes 2 p - 1 distinct values that must
    // not collide modulo M. For p = 101 that is 201, so M becomes 256.
    std::size_t M = 1;
    while (M < 2 * p - 1) M *= 2;
    chirp->M = M;
    chirp->forward = std::make_unique<Plan>();
    chirp->inverse = std::make_unique<Plan>();
    buildPlan(chirp->forward.get(), M, 1);
    buildPlan(chirp->inverse.get(), M, -1);
    chirp->cRe.resize(p);
    chirp->cIm.resize(p);
    std::vector<double> re(M, 0.0), im(M, 0.0);
    for (std::size_t k = 0; k < p; ++k) {
        // k^2 / p half turns: k^2 taken modulo 2 p keeps the angle small.
        unitRoot(k * k % (2 * p), 2 * p, sign, &chirp->cRe[k], &chirp->cIm[k]);
        // The kernel is conj(c), hence the negated imaginary part.
        re[k] = chirp->cRe[k];
        im[k] = -chirp->cIm[k];
        if (k > 0) {
            // k^2 is the same for k and -k, and index -k wraps to M - k. For p = 101 the kernel
            // fills 0 to 100 and 156 to 255; the entries between stay 0.
            re[M - k] = re[k];
            im[M - k] = im[k];
        }
    }
    runPowerOfTwo<double, 1, 1>(*chirp->forward, re.data(), im.data());
    chirp->kernelRe.resize(M);
    chirp->kernelIm.resize(M);
    for (std::size_t k = 0; k < M; ++k) {
        // Reading through order puts the kernel's transform into natural order, matching the order
        // in which radixChirp multiplies. Dividing here, once, saves a scaling pass in every
        // convolution.
        chirp->kernelRe[k] = re[chirp->forward->order[k]] / double(M);
        chirp->kernelIm[k] = im[chirp->forward->order[k]] / double(M);
    }
}

void buildPlan(Plan* plan, std::size_t n, int32_t sign) {
    // n is cleared first and set last. If an allocation throws in between, planFor cannot match
    // the half-built slot, as it looks for lengths of at least 2.
    plan->n = 0;
    plan->sign = sign;
    plan->stages.clear();
    plan->twRe.clear();
    plan->twIm.clear();
    plan->rootCos.clear();
    plan->rootSin.clear();
    plan->chirps.clear();
    plan->scratchSize = 0;
    std::size_t len = n;
    for (const std::size_t p : radicesOf(n)) {
        // The offsets are the table sizes before this stage adds its entries, so the Stage must be
        // made before the pushes below.
        Stage stage{p, len, len / p, plan->twRe.size(), plan->rootCos.size(), plan->chirps.size()};
        if (stage.m > 1)
            for (std::size_t j = 0; j < stage.m; ++j)
                for (std::size_t r = 1; r < p; ++r) {
                    double c, s;
                    unitRoot(j * r, len, sign, &c, &s);
                    plan->twRe.push_back(c);
                    plan->twIm.push_back(s);
                }
        if (p > kChirpAbove) {
            plan->chirps.emplace_back();
            buildChirp(&plan->chirps.back(), p, sign);
            // Per lane, four buffers of M doubles. The maximum is enough and no sum is needed,
            // because stages use scratch one after the other.
            plan->scratchSize = std::max(plan->scratchSize, 4 * plan->chirps.back().M);
        } else if (p > 5) {
            for (std::size_t k = 0; k < p; ++k) {
                double c, s;
                unitRoot(k, p, sign, &c, &s);
                plan->rootCos.push_back(c);
                plan->rootSin.push_back(s);
            }
            // radixGeneral needs 4 * (p - 1) / 2 = 2 p - 2 doubles per lane, which 2 p covers.
            plan->scratchSize = std::max(plan->scratchSize, 2 * p);
        }
        plan->stages.push_back(stage);
        len = stage.m;
    }
    plan->order.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        // The digits of k, lowest first in the stages' radices, say which subblock each stage sent
        // entry k to. For n = 8 with radices 4, 2: k = 5 has digits 1 and 1, so its place is 1 * 2
        // + 1 * 1 = 3, while k = 4 has 0 and 1 and lies at 1.
        std::size_t position = 0, rest = k;
        for (const Stage& stage : plan->stages) {
            position += (rest % stage.radix) * stage.m;
            rest /= stage.radix;
        }
        plan->order[k] = position;
    }
    plan->n = n;
}

// ---------------------------------------------------------------------------
// Work storage.

constexpr int32_t kCachedPlans = 4;
// The largest batch. The sizes chosen in fftradix and the cases of dispatchBatch are tied to this
// value.
constexpr int32_t kMaxLanes = 8;

struct WorkStorage {
    Plan plans[kCachedPlans];
    int32_t nextPlan = 0;                // the slot a new plan replaces
    std::vector<double> laneRe, laneIm;  // kMaxLanes lanes of the longest dimension
    std::vector<double> scratch;         // the general and chirp stages' sums
    std::size_t rotationSize = 0;        // largest maxFactors asked for
    std::size_t permutationSize = 0;     // largest maxPerm asked for
};

// Null until the first transform, and again after fftFree.
WorkStorage* work = nullptr;

// Ends every failure for want of memory, and also the refusal of a length whose factors exceed the
// caller's limits. It drops the whole work storage, so any reference to a plan is dead afterwards.
void insufficientMemory() {
    std::fputs("Error: fftradix() - insufficient memory.\n", stderr);
    fftFree();
}

// Returns the matching plan or builds one over the slots in turn, oldest built first, however
// recently it was used. The reference holds until the slot is replaced or the storage freed;
// fftradix uses it within a single call.
const Plan& planFor(std::size_t n, int32_t sign) {
    for (const Plan& plan : work->plans)
        if (plan.n == n && plan.sign == sign) return plan;
    Plan& plan = work->plans[work->nextPlan];
    work->nextPlan = (work->nextPlan + 1) % kCachedPlans;
    buildPlan(&plan, n, sign);
    return plan;
}

// Buffers grow and do not shrink, so repeated transforms of similar size allocate nothing.
template <class T>
void growTo(std::vector<T>* v, std::size_t size) {
    if (v->size() < size) v->resize(size);
}

// L sequences of the data: sequence l starts at offset[l] and steps by step;
// contiguous when offset[l] = offset[0] + l.
struct Batch {
    double* re;
    double* im;
    const std::size_t* offset;
    std::size_t step;
    bool contiguous;
};

// Copies the batch into the lane buffers, runs the stages and copies the
// result back in natural order.
template <class Wide, int L, int S>
[[gnu::always_inline]] inline void transformBatch(const Plan& plan, const Batch& batch,
                                                  double* laneRe, double* laneIm, double* scratch) {
    using V = std::conditional_t<L == 1, double,
                                 std::conditional_t<L * sizeof(double) < sizeof(Wide), Vec2, Wide>>;
    const std::size_t n = plan.n, step = batch.step;
    // When the sequences lie side by side, entry j of all L lanes is one run of L doubles in
    // memory, and one copy per entry does it. Otherwise each lane is gathered and scattered on its
    // own.
    if (batch.contiguous) {
        const double* re = batch.re + batch.offset[0];
        const double* im = batch.im + batch.offset[0];
        for (std::size_t j = 0; j < n; ++j) {
            std::memcpy(laneRe + j * L, re + j * step, L * sizeof(double));
            std::memcpy(laneIm + j * L, im + j * step, L * sizeof(double));
        }
    } else {
        for (int l = 0; l < L; ++l) {
            const double* re = batch.re + batch.offset[l];
            const double* im = batch.im + batch.offset[l];
            for (std::size_t j = 0; j < n; ++j) {
                laneRe[j * L + l] = re[j * step];
                laneIm[j * L + l] = im[j * step];
            }
        }
    }
    runStages<V, L, S>(plan, laneRe, laneIm, scratch);
    // Entry k of the result is read from place order[k]. Reordering during the copy back spares a
    // separate permutation pass in the caller's arrays.
    const std::size_t* order = plan.order.data();
    if (batch.contiguous) {
        double* re = batch.re + batch.offset[0];
        double* im = batch.im + batch.offset[0];
        for (std::size_t k = 0; k < n; ++k) {
            std::memcpy(re + k * step, laneRe + order[k] * L, L * sizeof(double));
            std::memcpy(im + k * step, laneIm + order[k] * L, L * sizeof(double));
        }
    } else {
        for (int l = 0; l < L; ++l) {
            double* re = batch.re + batch.offset[l];
            double* im = batch.im + batch.offset[l];
            for (std::size_t k = 0; k < n; ++k) {
                re[k * step] = laneRe[order[k] * L + l];
                im[k * step] = laneIm[order[k] * L + l];
            }
        }
    }
}

// Turns the batch size and the sign, known at run time, into template arguments, so the
// butterflies are compiled for fixed values. lanes must be 8, 4, 2 or 1, as the default case
// treats anything else as one lane. With Vec4, a batch of two falls back to Vec2.
template <class Wide>
[[gnu::always_inline]] inline void dispatchBatch(const Plan& plan, const Batch& batch, int lanes,
                                                 double* laneRe, double* laneIm, double* scratch) {
    const bool forward = plan.sign > 0;
    switch (lanes) {
        case 8:
            forward ? transformBatch<Wide, 8, 1>(plan, batch, laneRe, laneIm, scratch)
                    : transformBatch<Wide, 8, -1>(plan, batch, laneRe, laneIm, scratch);
            break;
        case 4:
            forward ? transformBatch<Wide, 4, 1>(plan, batch, laneRe, laneIm, scratch)
                    : transformBatch<Wide, 4, -1>(plan, batch, laneRe, laneIm, scratch);
            break;
        case 2:
            forward ? transformBatch<Wide, 2, 1>(plan, batch, laneRe, laneIm, scratch)
                    : transformBatch<Wide, 2, -1>(plan, batch, laneRe, laneIm, scratch);
            break;
        default:
            forward ? transformBatch<Wide, 1, 1>(plan, batch, laneRe, laneIm, scratch)
                    : transformBatch<Wide, 1, -1>(plan, batch, laneRe, laneIm, scratch);
            break;
    }
}

void batchPlain(const Plan& plan, const Batch& batch, int lanes, double* laneRe, double* laneIm,
                double* scratch) {
    dispatchBatch<Vec2>(plan, batch, lanes, laneRe, laneIm, scratch);
}

#if defined(__x86_64__)
// The helpers are forced inline so that their bodies are compiled inside this function and may use
// AVX2 instructions. It must be called on a processor that has them, which batchFunction checks.
[[gnu::target("avx2")]] void batchAvx2(const Plan& plan, const Batch& batch, int lanes,
                                       double* laneRe, double* laneIm, double* scratch) {
    dispatchBatch<Vec4>(plan, batch, lanes, laneRe, laneIm, scratch);
}

bool processorHasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#endif

using BatchFunction = void (*)(const Plan&, const Batch&, int, double*, double*, double*);

BatchFunction batchFunction() {
#if defined(__x86_64__)
    // A static local, so the processor is asked once, on the first call.
    static const BatchFunction chosen = processorHasAvx2() ? batchAvx2 : batchPlain;
    return chosen;
#else
    return batchPlain;
#endif
}

// Compares by division, since the product itself could wrap. A zero b cannot overflow and would
// make the division invalid, so it is tested first.
bool multipliesOverflow(std::size_t a, std::size_t b) {
    return b != 0 && a > std::numeric_limits<std::size_t>::max() / b;
}

}  // namespace

// ---------------------------------------------------------------------------

int32_t fftradix(double* Re, double* Im, std::size_t nTotal, std::size_t nPass, std::size_t nSpan,
                 int32_t iSign, int32_t maxFactors, int32_t maxPerm) {
    // A transform of length 1 leaves its data as it is, so this returns success before any other
    // argument is looked at.
    if (nPass < 2) return 0;
    // The size of iSign is the distance between successive entries in Re and Im, its sign the
    // direction of the transform: 2 suits real and imaginary parts that alternate in one array.
    // Negating in 64 bits keeps the lowest int32_t from overflowing.
    const std::size_t inc = iSign < 0 ? std::size_t(-int64_t(iSign)) : std::size_t(iSign);
    if (inc == 0 || nSpan % nPass != 0 || nTotal % nSpan != 0 || multipliesOverflow(nTotal, inc)) {
        std::fputs("Error: fftradix() - dimension error\n", stderr);
        fftFree();
        return -1;
    }
    std::size_t factors[kFactorListCapacity];
    // The list serves the limit checks alone; the stages come from radicesOf.
    const int32_t count = factorList(nPass, factors);
    if (count > kFftMaxFactors) {
        std::fputs("Error: fftradix() - exceeded number of factors\n", stderr);
        insufficientMemory();
        return -1;
    }
    // Factors up to 5 are accepted whatever maxFactors says. A larger one must not exceed it, and
    // a negative limit counts as 0.
    for (int32_t k = 0; k < count; ++k)
        if (factors[k] > 5 && factors[k] > std::size_t(maxFactors < 0 ? 0 : maxFactors)) {
            insufficientMemory();
            return -1;
        }

    // stride is the distance between neighbours within a sequence, and sequences equals nTotal /
    // nPass. For sizes 4 and 3 the second pass has nPass = 3 and nSpan = 12, hence stride 4 and 4
    // sequences.
    const std::size_t stride = nSpan / nPass;
    const std::size_t sequences = nTotal / nSpan * stride;
    const int32_t sign = iSign > 0 ? 1 : -1;
    try {
        if (!work) work = new WorkStorage;
        work->rotationSize = std::max(work->rotationSize, std::size_t(std::max(maxFactors, 0)));
        work->permutationSize = std::max(work->permutationSize, std::size_t(std::max(maxPerm, 0)));
        const Plan& plan = planFor(nPass, sign);
        // Plan and buffers are all obtained before the first batch runs, so when memory runs out
        // the data of this pass is still untouched.
        const std::size_t lanes = sequences < kMaxLanes ? sequences : kMaxLanes;
        growTo(&work->laneRe, nPass * lanes);
        growTo(&work->laneIm, nPass * lanes);
        // The extra entry keeps the buffer non-empty when no stage needs scratch.
        growTo(&work->scratch, plan.scratchSize * lanes + 1);

        const BatchFunction run = batchFunction();
        std::size_t offset[kMaxLanes];
        for (std::size_t t = 0; t < sequences;) {
            const std::size_t left = sequences - t;
            // Takes eights, then at most one batch each of 4, 2 and 1; 13 sequences go as 8, 4, 1.
            // No batch exceeds the lanes the buffers were sized for.
            const int size = left >= 8 ? 8 : left >= 4 ? 4 : left >= 2 ? 2 : 1;
            for (int l = 0; l < size; ++l) {
                const std::size_t s = t + std::size_t(l);
                // Sequences are numbered along the faster dimensions first, then from span to
                // span. For sizes 4, 3, 2 and the second pass, stride is 4 and nSpan 12, so s = 5
                // starts at 1 * 12 + 1 = 13 and covers 13, 17, 21.
                offset[l] = (s / stride * nSpan + s % stride) * inc;
            }
            // Sequences are adjacent only while they stay in one group of stride and entries are
            // not spaced out. With stride 4 a batch of 8 crosses into the next span and has to be
            // copied lane by lane.
            const Batch batch{Re, Im, offset, stride * inc,
                              inc == 1 && t % stride + std::size_t(size) <= stride};
            run(plan, batch, size, work->laneRe.data(), work->laneIm.data(), work->scratch.data());
            t += std::size_t(size);
        }
    } catch (const std::bad_alloc&) {
        insufficientMemory();
        return -1;
    }
    return 0;
}

// The dimensions come in three forms: ndim > 0 without dims is a single length ndim; ndim > 0 with
// dims gives ndim lengths; ndim = 0 takes dims up to a terminating 0. The first dimension varies
// fastest in memory.
int32_t fftn(int32_t ndim, const int32_t* dims, double* Re, double* Im, int32_t iSign,
             double scaling) {
    std::vector<std::size_t> sizes;
    bool bad = ndim < 0 || iSign == 0 || (ndim == 0 && !dims);
    try {
        if (!bad && ndim > 0 && !dims) {
            sizes.push_back(std::size_t(ndim));
        } else if (!bad && ndim > 0) {
            // Sizes below 1 are stored as 0 so that the conversion to size_t cannot turn a
            // negative one into a huge length; the flag makes the call fail below.
            for (int32_t k = 0; k < ndim; ++k) sizes.push_back(std::size_t(std::max(dims[k], 0)));
            for (int32_t k = 0; k < ndim; ++k) bad = bad || dims[k] < 1;
        } else if (!bad) {
            for (int32_t k = 0; dims[k] != 0; ++k) {
                if (dims[k] < 0) bad = true;
                sizes.push_back(std::size_t(std::max(dims[k], 0)));
            }
            bad = bad || sizes.empty();
        }
    } catch (const std::bad_alloc&) {
        bad = true;
    }
    const std::size_t inc = iSign < 0 ? std::size_t(-int64_t(iSign)) : std::size_t(iSign);
    std::size_t total = 1, largest = 0;
    for (const std::size_t n : sizes) {
        bad = bad || multipliesOverflow(total, n);
        // Once a size is bad the product is left alone, so a wrapped total is never formed.
        if (!bad) total *= n;
        largest = std::max(largest, n);
    }
    if (bad || multipliesOverflow(total, inc) ||
        largest > std::size_t(std::numeric_limits<int32_t>::max())) {
        std::fputs("Error: fftn() - dimension error\n", stderr);
        fftFree();
        return -1;
    }

    // span is the product of the sizes up to and including the current one. For 4, 3, 2 the passes
    // get (4, 4), (3, 12) and (2, 24) as length and span.
    std::size_t span = 1;
    for (const std::size_t n : sizes) {
        span *= n;
        // Passing the largest size as limit means no factor can exceed it. fftradix has already
        // printed its message and freed the storage when it fails; the dimensions done before stay
        // transformed.
        if (fftradix(Re, Im, total, n, span, iSign, int32_t(largest), int32_t(largest)) != 0)
            return -1;
    }

    if (scaling == 0.0 || scaling == 1.0) return 0;
    // A positive scaling is the divisor itself, one below -1 means the square root of the number
    // of entries, and one from -1 up to 0 the number itself. For 16 entries, -2 divides by 4 and
    // -1 by 16.
    const double divisor = scaling > 0.0    ? scaling
                           : scaling < -1.0 ? std::sqrt(double(total))
                                            : double(total);
    const double factor = 1.0 / divisor;
    for (std::size_t k = 0; k < total; ++k) {
        Re[k * inc] *= factor;
        Im[k * inc] *= factor;
    }
    return 0;
}

// May be called at any point between transforms and more than once, since deleting null does
// nothing. Resetting the pointer makes the next transform build its storage afresh.
void fftFree() {
    delete work;
    work = nullptr;
}

}  // namespace kv
