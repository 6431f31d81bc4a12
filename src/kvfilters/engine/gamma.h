// Gamma lookup tables of a resampling run: sample values to linear light and
// back. Each run builds its own (setupGamma) and hands them to its kernels;
// nothing is shared between runs, so runs may overlap in one process.
#pragma once

#include <cstdint>
#include <memory>

#include "kvfilters/expected.h"

namespace kv {

// The tables of one gamma for one sample size, owned; moved, never copied.
// Empty (default-constructed, or moved from): no tables, as float samples
// need none.
class GammaTables {
  public:
    GammaTables() = default;
    GammaTables(GammaTables&&) noexcept = default;
    GammaTables& operator=(GammaTables&&) noexcept = default;

    bool empty() const { return !forward_; }

    // Forward table: sample value s (0 .. N-1) -> linear light on the same
    // 0 .. N-1 scale. N = 256 for 8-bit samples, 65536 for 16-bit.
    const double* gammaTable() const { return forward_.get(); }
    // Inverse table: index M x linear light (0 .. N*M-1) -> sample value,
    // with the oversampling M = 16 for 8-bit and 4 for 16-bit samples.
    const uint16_t* invGammaTable() const { return inverse_.get(); }
    int32_t size() const { return size_; }                  // N
    int32_t oversampling() const { return oversampling_; }  // M
    // Whether every forward entry equals its index (gamma 1.0): sample values
    // in linear light are then the integers themselves.
    bool forwardIsIdentity() const { return identity_; }

    // Linear light v (0 .. N-1 scale) -> sample value through the inverse
    // table (invGammaLookup); 0 for empty tables.
    uint16_t invGamma(double value) const;

  private:
    friend Expected<GammaTables> setupGamma(double gamma, int32_t bytesPerSample);
    struct CountedDelete {
        void operator()(double* table) const;
    };
    std::unique_ptr<double[], CountedDelete> forward_;
    std::unique_ptr<uint16_t[]> inverse_;
    int32_t size_ = 0;
    int32_t oversampling_ = 0;
    bool identity_ = false;
};

// Builds both tables for gamma g and 1 or 2 bytes per sample: forward entry
// i = i^g (N-1) / (N-1)^g, inverse entry j = (j/M)^(1/g) (N-1) / (N-1)^(1/g)
// rounded and clamped into 0 .. N-1. Errors: invalid (no message) for any
// other sample size; noMemory "Not enough memory" when a table cannot be
// had.
Expected<GammaTables> setupGamma(double gamma, int32_t bytesPerSample);

// Tables alive in the process (built and not yet released): what the tests
// check to see that every way out of a run releases its tables.
int64_t liveGammaTables();

// The lookup of GammaTables::invGamma with the table's size N and
// oversampling M given, for the kernels that know them per sample size:
// index = M v truncated toward zero; below 0 (or not a number) gives 0,
// beyond the table gives N-1.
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
