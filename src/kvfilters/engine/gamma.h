// Gamma lookup tables of a resampling run: sample values to linear light and
// back. The tables are process-wide because the kernels read them without a
// parameter; only one run may use them at a time.
#pragma once

#include <cstdint>

namespace kv {

// Forward table: sample value s (0 .. N-1) -> linear light on the same 0 .. N-1
// scale. N = 256 for 8-bit samples, 65536 for 16-bit. Null outside a run.
extern double* gammaTable;

// Inverse table: index M x linear light (0 .. N*M-1) -> sample value, with the
// oversampling M = 16 for 8-bit and 4 for 16-bit samples. Null outside a run.
extern uint16_t* invGammaTable;

// Builds both tables for gamma g and 1 or 2 bytes per sample: forward entry
// i = i^g (N-1) / (N-1)^g, inverse entry j = (j/M)^(1/g) (N-1) / (N-1)^(1/g)
// rounded and clamped into 0 .. N-1. Tables of an earlier run are released
// first. Returns 0, or -1 for any other sample size and after reporting
// "Not enough memory" when a table cannot be allocated (nothing stays allocated).
int setupGamma(double gamma, int bytesPerSample);

// Releases both tables and sets them to null. Safe to call when they are null.
void freeGamma();

// Linear light v (0 .. N-1 scale) -> sample value through the inverse table:
// index = M v truncated toward zero; below 0 (or not a number) gives 0, beyond
// the table gives N-1. Needs the tables of a run.
uint16_t invGamma(double value);

// The same lookup with the table's size N and oversampling M given, for the
// kernels that know them per sample size.
inline uint16_t invGammaLookup(const uint16_t* table, int32_t size, int32_t oversampling,
                               double value) {
    const double index = value * oversampling;
    if (!(index >= 0.0)) return 0;
    if (index >= static_cast<double>(size) * oversampling) return static_cast<uint16_t>(size - 1);
    return table[static_cast<int32_t>(index)];
}

// Inverse entry j of the gamma 1.0 tables: (j / M) rounded to the nearest
// sample value, clamped to N-1. setupGamma(1.0, ...) fills the table with it.
inline uint16_t invGammaIdentityEntry(int32_t size, int32_t oversampling, int32_t index) {
    const uint32_t sample =
        (static_cast<uint32_t>(index) + static_cast<uint32_t>(oversampling) / 2) /
        static_cast<uint32_t>(oversampling);
    const uint32_t last = static_cast<uint32_t>(size) - 1;
    return static_cast<uint16_t>(sample < last ? sample : last);
}

// invGammaLookup on the gamma 1.0 tables without reading them. The index is
// clamped into 0 .. N*M-1 (not a number gives 0) before it is truncated: the
// entries at and beyond the last index are all N-1, as the lookup's clamp gives.
inline uint16_t invGammaIdentityLookup(int32_t size, int32_t oversampling, double value) {
    const double index = value * oversampling;
    const double last = static_cast<double>(size) * oversampling - 1.0;
    const double clamped = index > 0.0 ? (index < last ? index : last) : 0.0;
    return invGammaIdentityEntry(size, oversampling, static_cast<int32_t>(clamped));
}

}  // namespace kv
