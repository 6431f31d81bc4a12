// The output conversion of the four-lane kernel loop against the scalar
// lookup it replaces, for every index of the gamma 1.0 inverse tables and the
// values between, below and beyond them. Runs where the processor has AVX2.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "kvfilters/engine/gamma.h"
#include "kvfilters/engine/kernels_loop.h"

#ifdef KV_KERNEL_LANES

namespace kv {
namespace {

// Lanes v[0 .. 3] through storeLanes; the colour samples of a pixel of three
// samples (lanes 0 .. 2) and of four samples (lanes 1 .. 3, alpha full).
template <class S>
[[gnu::target("avx2")]] void storeThree(const double* v, S* out) {
    S pixel[4] = {};
    detail::storeLanes<S, 3>(reinterpret_cast<unsigned char*>(pixel), _mm256_loadu_pd(v), false);
    std::memcpy(out, pixel, 3 * sizeof(S));
}

template <class S>
[[gnu::target("avx2")]] void storeFour(const double* v, S* out) {
    detail::storeLanes<S, 4>(reinterpret_cast<unsigned char*>(out), _mm256_loadu_pd(v), false);
}

template <class S>
int mismatches() {
    constexpr int32_t size = detail::SampleTraits<S>::kTableSize;
    constexpr int32_t over = detail::SampleTraits<S>::kOversampling;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> values = {-0.0, -1e-300, -0.01, -1.0,        -5.0,         -1e300, nan,
                                  -nan, inf,     -inf,  size - 0.25, double(size), 1e300};
    for (int32_t j = 0; j < size * over; ++j) {
        const double v = double(j) / over;
        values.insert(values.end(), {v, v + 0.5 / over, std::nextafter(v, -1.0)});
    }
    while (values.size() % 4 != 0) values.push_back(0.0);

    int count = 0;
    for (std::size_t i = 0; i < values.size(); i += 4) {
        const double* v = &values[i];
        S three[3], four[4];
        storeThree<S>(v, three);
        const double shifted[4] = {0.0, v[0], v[1], v[2]};
        storeFour<S>(shifted, four);
        count += four[0] != detail::SampleTraits<S>::kFullAlpha;
        for (int c = 0; c < 3; ++c) {
            const uint16_t expected = invGammaIdentityLookup(size, over, v[c]);
            count += three[c] != expected;
            count += four[c + 1] != expected;
        }
    }
    return count;
}

TEST(KernelLanes, OutputMatchesTheIdentityLookupEverywhere) {
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2";
    EXPECT_EQ(mismatches<uint8_t>(), 0);
    EXPECT_EQ(mismatches<uint16_t>(), 0);
}

}  // namespace
}  // namespace kv

#endif
