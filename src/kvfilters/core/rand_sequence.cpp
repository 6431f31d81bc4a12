/*
 * Treats the C library's additive generator as a linear recurrence, so that a thread can jump to
 * any position and compute the values itself. follow() copies the state out and checks its
 * predictions against real rand() calls; seek() works out the window of words before a position,
 * next() runs the recurrence on from it, and finish() writes such a window back into the library.
 * A cursor needs seek() before next(). Those two change only the cursor, while follow() and
 * finish() share the one static scratch state.
 */
#include "kvfilters/core/rand_sequence.h"

#include <stdlib.h>

#include <algorithm>
#include <cstring>

namespace kv {
namespace {

// The additive generators: word n = word n - degree + word n - separation
// (modulo 2^32), rand() = word >> 1. The state block is a header word
// (type + 5 x the rear word's index) and `degree` words; the front word, the
// one the next call adds to, is `separation` words after the rear.
constexpr int32_t kTypes = 5;
constexpr int32_t kDegree[kTypes] = {0, 7, 15, 31, 63};
constexpr int32_t kSeparation[kTypes] = {0, 3, 1, 3, 1};
constexpr int32_t kMaxDegree = 63;

// A room the generator is switched to while its own state is read or written.
alignas(8) char scratchState[256];

// Polynomials in z modulo z^degree - z^(degree - separation) - 1, the
// generator's shift: z^k stands for word k - degree, counted from the
// start.
struct Ring {
    int32_t degree, separation;

    void multiply(const uint32_t* a, const uint32_t* b, uint32_t* out) const {
        // The product is built apart from out, so out may be a or b, as power() needs;
        // coefficients wrap modulo 2^32 like the words.
        uint32_t full[2 * kMaxDegree] = {};
        for (int32_t i = 0; i < degree; ++i) {
            const uint32_t ai = a[i];
            if (ai == 0) continue;
            for (int32_t j = 0; j < degree; ++j) full[i + j] += ai * b[j];
        }
        // Replaces z^k by z^(k - separation) + z^(k - degree), from the top down because a result
        // can itself need folding: with degree 7 and separation 3, z^12 gives z^9 + z^5, and z^9
        // is folded later.
        for (int32_t k = 2 * degree - 2; k >= degree; --k) {
            full[k - separation] += full[k];
            full[k - degree] += full[k];
        }
        std::memcpy(out, full, sizeof(uint32_t) * std::size_t(degree));
    }

    void timesZ(uint32_t* a) const {
        const uint32_t top = a[degree - 1];
        for (int32_t i = degree - 1; i > 0; --i) a[i] = a[i - 1];
        a[0] = top;
        a[degree - separation] += top;
    }

    // z^n.
    void power(uint64_t n, uint32_t* out) const {
        std::fill(out, out + degree, 0u);
        out[0] = 1;
        if (n == 0) return;
        // Squares once per bit from the highest set one: n = 5 (101) goes through z, z^2 and z^5.
        // Zero returned earlier, as __builtin_clzll(0) is undefined.
        for (int bit = 63 - __builtin_clzll(n); bit >= 0; --bit) {
            multiply(out, out, out);
            if ((n >> bit) & 1) timesZ(out);
        }
    }
};

}  // namespace

std::size_t RandSequence::leastCheck() {
    return 2 * kMaxDegree + 2;
}

bool RandSequence::follow(std::size_t check, std::vector<int32_t>* drawn) {
    check = std::max(check, leastCheck());
    type_ = 0;
    bool known = false;
#if defined(__GLIBC__) && RAND_MAX == 2147483647
    // Switching away makes the library store the rear index in the old block's header, so the
    // header is read only after this call.
    char* const state = initstate(1, scratchState, sizeof scratchState);
    if (state) {
        int32_t header = 0;
        std::memcpy(&header, state, sizeof header);
        const int32_t type = header % kTypes, rear = header / kTypes;
        if (type >= 1 && type < kTypes && rear >= 0 && rear < kDegree[type]) {
            type_ = type;
            degree_ = kDegree[type];
            separation_ = kSeparation[type];
            rear_ = rear;
            start_.resize(std::size_t(degree_));
            // The front word is the oldest, so copying the ring from there gives time order; with
            // degree 31, separation 3 and rear 30 it is word 33 % 31 = 2.
            const int32_t front = (rear + separation_) % degree_;
            for (int32_t i = 0; i < degree_; ++i)
                std::memcpy(&start_[std::size_t(i)],
                            state + sizeof(int32_t) * std::size_t(1 + (front + i) % degree_),
                            sizeof(uint32_t));
            known = true;
        }
        // Must come before the rand() calls below, which would otherwise draw from the scratch
        // state.
        setstate(state);
    }
#endif
    drawn->resize(check);
    for (std::size_t i = 0; i < check; ++i) (*drawn)[i] = std::rand();
    if (!known) return false;
    Cursor cursor;
    seek(cursor, 0);
    const int32_t* predicted = next(cursor, check);
    if (!std::equal(drawn->begin(), drawn->end(), predicted)) {
        type_ = 0;
        return false;
    }
    return true;
}

void RandSequence::reserve(Cursor& cursor, std::size_t count) {
    cursor.words.reserve(std::size_t(kMaxDegree) + count);
    cursor.values.reserve(count);
}

void RandSequence::seek(Cursor& cursor, uint64_t position) const {
    const Ring ring{degree_, separation_};
    const std::size_t degree = std::size_t(degree_);
    cursor.words.resize(std::max(cursor.words.size(), degree));
    uint32_t q[kMaxDegree];
    ring.power(position, q);
    // q starts as z^position and gains one factor z per round, so its product with the start words
    // gives window word i.
    for (std::size_t i = 0; i < degree; ++i) {
        uint32_t word = 0;
        for (std::size_t k = 0; k < degree; ++k) word += q[k] * start_[k];
        cursor.words[i] = word;
        ring.timesZ(q);
    }
    cursor.position = position;
}

const int32_t* RandSequence::next(Cursor& cursor, std::size_t count) const {
    const std::size_t degree = std::size_t(degree_), separation = std::size_t(separation_);
    if (cursor.words.size() < degree + count) cursor.words.resize(degree + count);
    if (cursor.values.size() < count) cursor.values.resize(count);
    uint32_t* w = cursor.words.data();
    int32_t* v = cursor.values.data();
    for (std::size_t i = degree; i < degree + count; ++i) {
        w[i] = w[i - degree] + w[i - separation];
        v[i - degree] = int32_t(w[i] >> 1);
    }
    // The last degree words become the next window; the ranges overlap when count is below degree,
    // hence memmove.
    std::memmove(w, w + count, sizeof(uint32_t) * degree);
    cursor.position += count;
    return v;
}

void RandSequence::finish(uint64_t count) const {
#if defined(__GLIBC__) && RAND_MAX == 2147483647
    if (type_ == 0) return;
    Cursor cursor;
    seek(cursor, count);
    char* const state = initstate(1, scratchState, sizeof scratchState);
    if (!state) return;
    // Each call moves the rear on by one word, wrapping at the degree.
    const int32_t rear = int32_t((uint64_t(rear_) + count) % uint64_t(degree_));
    const int32_t front = (rear + separation_) % degree_;
    for (int32_t i = 0; i < degree_; ++i)
        std::memcpy(state + sizeof(int32_t) * std::size_t(1 + (front + i) % degree_),
                    &cursor.words[std::size_t(i)], sizeof(uint32_t));
    const int32_t header = rear * kTypes + type_;
    // setstate takes type and rear index from the header, so it has to be written first.
    std::memcpy(state, &header, sizeof header);
    setstate(state);
#else
    (void)count;
#endif
}

}  // namespace kv
