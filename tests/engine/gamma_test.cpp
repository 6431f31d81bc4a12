#include "kvfilters/engine/gamma.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace kv {
namespace {

struct GammaRelease {
    ~GammaRelease() { freeGamma(); }
};

TEST(Gamma, OneIsIdentityForEverySampleValue) {
    GammaRelease release;
    for (int bytes : {1, 2}) {
        ASSERT_EQ(setupGamma(1.0, bytes), 0);
        const int size = bytes == 1 ? 256 : 65536;
        int mismatches = 0;
        for (int s = 0; s < size; ++s)
            if (gammaTable[s] != s || invGamma(gammaTable[s]) != s) ++mismatches;
        EXPECT_EQ(mismatches, 0) << bytes << " bytes";
    }
}

// The tables of gamma 1.0 are built without powers; every entry must be what
// the power formulas give: forward i^g (N-1) / (N-1)^g, inverse (j/M)^(1/g)
// (N-1) / (N-1)^(1/g) rounded and clamped. The lookup that computes the
// inverse entry instead of reading it agrees on every index, and on values
// between, below and beyond the indices.
TEST(Gamma, OneMatchesThePowerFormulasEntryByEntry) {
    GammaRelease release;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int bytes : {1, 2}) {
        ASSERT_EQ(setupGamma(1.0, bytes), 0);
        const int size = bytes == 1 ? 256 : 65536;
        const int over = bytes == 1 ? 16 : 4;
        const double top = size - 1;
        int forwardMismatches = 0, inverseMismatches = 0, lookupMismatches = 0;
        for (int i = 0; i < size; ++i) {
            const double expected = i == 0 ? 0.0 : std::pow(i, 1.0) * top / std::pow(top, 1.0);
            if (std::memcmp(&gammaTable[i], &expected, sizeof expected) != 0) ++forwardMismatches;
        }
        for (int j = 0; j < size * over; ++j) {
            const double v = std::pow(double(j) / over, 1.0) * top / std::pow(top, 1.0);
            const int expected = j == 0 ? 0 : v > top ? size - 1 : int(std::floor(v + 0.5));
            if (invGammaTable[j] != expected) ++inverseMismatches;
            if (invGammaIdentityEntry(size, over, j) != expected) ++inverseMismatches;
            for (double value :
                 {double(j) / over, (j + 0.5) / over, std::nextafter(double(j) / over, -1.0)})
                if (invGammaIdentityLookup(size, over, value) !=
                    invGammaLookup(invGammaTable, size, over, value))
                    ++lookupMismatches;
        }
        for (double value : {-0.0, -1e-300, -5.0, nan, top + 0.75, top + 1.0, 1e300,
                             std::numeric_limits<double>::infinity()})
            if (invGammaIdentityLookup(size, over, value) !=
                invGammaLookup(invGammaTable, size, over, value))
                ++lookupMismatches;
        EXPECT_EQ(forwardMismatches, 0) << bytes << " bytes";
        EXPECT_EQ(inverseMismatches, 0) << bytes << " bytes";
        EXPECT_EQ(lookupMismatches, 0) << bytes << " bytes";
    }
}

TEST(Gamma, InverseLookupRoundsTruncatesAndClamps) {
    GammaRelease release;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        int bytes;
        double value;
        uint16_t expected;
    };
    // clang-format off
    const Case cases[] = {
        {2, 100.6,    101},   // index 402 -> 100.5 rounds up
        {2, 100.4,    100},   // index 401 -> 100.25
        {2, 0.2,      0},
        {2, -3.0,     0},
        {2, nan,      0},
        {2, 65534.9,  65535},
        {2, 70000.0,  65535},
        {1, 100.6,    101},   // index 1609 -> 100.5625
        {1, 255.9,    255},
        {1, 1e300,    255},
    };
    // clang-format on
    for (const Case& c : cases) {
        ASSERT_EQ(setupGamma(1.0, c.bytes), 0);
        EXPECT_EQ(invGamma(c.value), c.expected) << c.bytes << " bytes, " << c.value;
    }
}

TEST(Gamma, TwoPointTwoByHand) {
    GammaRelease release;
    // 255 (128/255)^2.2 and 65535 (32768/65535)^2.2, worked out by hand.
    ASSERT_EQ(setupGamma(2.2, 1), 0);
    EXPECT_NEAR(gammaTable[128], 55.977528, 1e-5);
    EXPECT_EQ(gammaTable[0], 0.0);
    EXPECT_NEAR(gammaTable[255], 255.0, 1e-9);
    EXPECT_EQ(invGamma(gammaTable[128]), 128);
    ASSERT_EQ(setupGamma(2.2, 2), 0);
    EXPECT_NEAR(gammaTable[32768], 14263.3616, 1e-3);
    EXPECT_EQ(invGamma(gammaTable[32768]), 32768);
}

TEST(Gamma, OtherSampleSizesFailAndFreeLeavesNull) {
    ASSERT_EQ(setupGamma(1.0, 1), 0);
    EXPECT_NE(gammaTable, nullptr);
    EXPECT_EQ(setupGamma(1.0, 4), -1);
    EXPECT_EQ(gammaTable, nullptr);
    EXPECT_EQ(invGammaTable, nullptr);
    freeGamma();
    EXPECT_EQ(gammaTable, nullptr);
}

}  // namespace
}  // namespace kv
