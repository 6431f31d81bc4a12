/*
 * Builds the pair of tables that take samples to linear light and back for one gamma, and counts
 * the pairs alive in the process. setupGamma picks the sizes, allocates, fills the tables directly
 * for gamma 1.0 or by powers otherwise, and hands them to a GammaTables. The forward table's
 * deleter lowers the count again.
 */
#include "kvfilters/engine/gamma.h"

#include <atomic>
#include <cmath>
#include <new>

#include "kvfilters/engine/outcome.h"

namespace kv {

namespace {

std::atomic<int64_t> gLiveTables{0};

void fillPowerTables(double gamma, int32_t size, int32_t oversampling, double* forward,
                     uint16_t* inverse) {
    const int32_t inverseSize = size * oversampling;
    const double top = size - 1;
    // Dividing by this pins the top sample to itself. With gamma 2 and 8-bit samples, entry 128 is
    // 16384 * 255 / 65025, about 64.25; inverse index 16 * 64.25 = 1028 leads back to 128.
    const double forwardScale = std::pow(top, gamma);
    forward[0] = 0.0;
    for (int32_t i = 1; i < size; ++i) forward[i] = std::pow(i, gamma) * top / forwardScale;

    const double inverseGamma = 1.0 / gamma;
    const double inverseScale = std::pow(top, inverseGamma);
    inverse[0] = 0;
    // The last entries stand for light above top, hence the clamp: with gamma 0.5 the 8-bit entry
    // 4095 comes to about 256.9.
    for (int32_t j = 1; j < inverseSize; ++j) {
        const double v =
            std::pow(static_cast<double>(j) / oversampling, inverseGamma) * top / inverseScale;
        // Written so that a value that is not a number (a gamma of NaN) becomes 0.
        if (v > top)
            inverse[j] = static_cast<uint16_t>(size - 1);
        else if (!(v >= 0.0))
            inverse[j] = 0;
        else
            inverse[j] = static_cast<uint16_t>(std::floor(v + 0.5));
    }
}

// The inverse table of gamma 1.0, with N and M known to the compiler.
template <int32_t N, int32_t M>
void fillIdentityInverse(uint16_t* inverse) {
    for (int32_t j = 0; j < N * M; ++j) inverse[j] = invGammaIdentityEntry(N, M, j);
}

}  // namespace

void GammaTables::CountedDelete::operator()(double* table) const {
    delete[] table;
    gLiveTables.fetch_sub(1, std::memory_order_relaxed);
}

uint16_t GammaTables::invGamma(double value) const {
    // The pointer is tested, not the size: a moved-from object keeps its old size_.
    if (!inverse_) return 0;
    return invGammaLookup(inverse_.get(), size_, oversampling_, value);
}

int64_t liveGammaTables() {
    return gLiveTables.load(std::memory_order_relaxed);
}

Expected<GammaTables> setupGamma(double gamma, int32_t bytesPerSample) {
    int32_t size = 0;
    int32_t oversampling = 0;
    if (bytesPerSample == 1) {
        size = 256;
        oversampling = 16;
    } else if (bytesPerSample == 2) {
        size = 65536;
        oversampling = 4;
    } else {
        return invalidInput("");
    }
    const int32_t inverseSize = size * oversampling;
    // Plain owners for now: if one allocation fails, the other is freed without touching the live
    // count.
    std::unique_ptr<double[]> forward(new (std::nothrow) double[size]);
    std::unique_ptr<uint16_t[]> inverse(new (std::nothrow) uint16_t[inverseSize]);
    if (!forward || !inverse) return Error{ErrorCode::noMemory, kGammaNoMemory};

    if (gamma == 1.0) {
        // What fillPowerTables gives for gamma 1.0, entry by entry (the tests
        // compare every entry), without the third of a million pow calls of
        // the 16-bit tables.
        for (int32_t i = 0; i < size; ++i) forward[i] = i;
        if (bytesPerSample == 1)
            fillIdentityInverse<256, 16>(inverse.get());
        else
            fillIdentityInverse<65536, 4>(inverse.get());
    } else {
        fillPowerTables(gamma, size, oversampling, forward.get(), inverse.get());
    }

    GammaTables tables;
    bool identity = true;
    // Read from the entries rather than from gamma, so the flag describes the table actually
    // built.
    for (int32_t i = 0; i < size && identity; ++i) identity = forward[i] == i;
    // Raised once nothing can fail any more; from the reset on, CountedDelete takes it back.
    gLiveTables.fetch_add(1, std::memory_order_relaxed);
    tables.forward_.reset(forward.release());
    tables.inverse_ = std::move(inverse);
    tables.size_ = size;
    tables.oversampling_ = oversampling;
    tables.identity_ = identity;
    return tables;
}

}  // namespace kv
