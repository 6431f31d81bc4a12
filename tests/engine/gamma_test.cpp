/*
 * Checks the forward and inverse gamma tables against power formulas, hand-worked values and the
 * rules of ownership. The forward table has one double per sample value; the inverse one is finer,
 * with several entries per sample step, and is read by scaling a value, cutting it to an index and
 * clamping. Gamma 1.0 gets the closest look, since its tables and its table-free lookup must agree
 * with the general path. The last test follows the count of live tables through moves and release.
 */
#include "kvfilters/engine/gamma.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace kv {
namespace {

// The tables of gamma g for 1 or 2 bytes per sample, or a failed test.
GammaTables tablesOf(double gamma, int bytes) {
    auto tables = setupGamma(gamma, bytes);
    EXPECT_TRUE(tables.has_value()) << bytes << " bytes";
    // After a failure the caller gets empty tables, so tests that index the raw pointers first
    // assert that the result isn't empty.
    return tables ? std::move(*tables) : GammaTables();
}

TEST(Gamma, OneIsIdentityForEverySampleValue) {
    for (int bytes : {1, 2}) {
        const GammaTables t = tablesOf(1.0, bytes);
        ASSERT_FALSE(t.empty());
        EXPECT_TRUE(t.forwardIsIdentity());
        const double* gammaTable = t.gammaTable();
        const int size = bytes == 1 ? 256 : 65536;
        // Mismatches are counted and checked once, so a broken table gives one failure and not up
        // to 65536.
        int mismatches = 0;
        for (int s = 0; s < size; ++s)
            if (gammaTable[s] != s || t.invGamma(gammaTable[s]) != s) ++mismatches;
        EXPECT_EQ(mismatches, 0) << bytes << " bytes";
    }
}

// The tables of gamma 1.0 are built without powers; every entry must be what
// the power formulas give: forward i^g (N-1) / (N-1)^g, inverse (j/M)^(1/g)
// (N-1) / (N-1)^(1/g) rounded and clamped. The lookup that computes the
// inverse entry instead of reading it agrees on every index, and on values
// between, below and beyond the indices.
TEST(Gamma, OneMatchesThePowerFormulasEntryByEntry) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int bytes : {1, 2}) {
        const GammaTables t = tablesOf(1.0, bytes);
        ASSERT_FALSE(t.empty());
        const double* gammaTable = t.gammaTable();
        const uint16_t* invGammaTable = t.invGammaTable();
        const int size = bytes == 1 ? 256 : 65536;
        // Inverse entries per sample step: 256 x 16 = 4096 entries for 8 bits, 65536 x 4 = 262144
        // for 16 bits.
        const int over = bytes == 1 ? 16 : 4;
        const double top = size - 1;
        int forwardMismatches = 0, inverseMismatches = 0, lookupMismatches = 0;
        for (int i = 0; i < size; ++i) {
            const double expected = i == 0 ? 0.0 : std::pow(i, 1.0) * top / std::pow(top, 1.0);
            // Compares the bits, so that even a -0.0 in place of 0.0 counts as a mismatch.
            if (std::memcmp(&gammaTable[i], &expected, sizeof expected) != 0) ++forwardMismatches;
        }
        for (int j = 0; j < size * over; ++j) {
            const double v = std::pow(double(j) / over, 1.0) * top / std::pow(top, 1.0);
            // Entries past the top sample need the clamp: with 16 bits, j = 262142 stands for
            // 65535.5, which would round to 65536 and not fit a uint16_t.
            const int expected = j == 0 ? 0 : v > top ? size - 1 : int(std::floor(v + 0.5));
            if (invGammaTable[j] != expected) ++inverseMismatches;
            if (invGammaIdentityEntry(size, over, j) != expected) ++inverseMismatches;
            // Takes each index exactly, halfway to the next, and the nearest double below it,
            // which must still fall to the entry before.
            for (double value :
                 {double(j) / over, (j + 0.5) / over, std::nextafter(double(j) / over, -1.0)})
                if (invGammaIdentityLookup(size, over, value) !=
                    invGammaLookup(invGammaTable, size, over, value))
                    ++lookupMismatches;
        }
        // Values off the ends: with 16 bits, top + 0.75 hits the last index, 262143, and top + 1.0
        // is the first one past the table.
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
        // With gamma 1.0 entry j is just j / 4 or j / 16 rounded, so the index can be followed by
        // hand: 65534.9 gives 262139, which is 65534.75 and rounds to 65535; 255.9 gives 4094,
        // which is 255.875 and is clamped to 255.
        const GammaTables t = tablesOf(1.0, c.bytes);
        EXPECT_EQ(t.invGamma(c.value), c.expected) << c.bytes << " bytes, " << c.value;
    }
}

TEST(Gamma, TwoPointTwoByHand) {
    // 255 (128/255)^2.2 and 65535 (32768/65535)^2.2, worked out by hand.
    const GammaTables eight = tablesOf(2.2, 1);
    ASSERT_FALSE(eight.empty());
    EXPECT_FALSE(eight.forwardIsIdentity());
    EXPECT_NEAR(eight.gammaTable()[128], 55.977528, 1e-5);
    EXPECT_EQ(eight.gammaTable()[0], 0.0);
    EXPECT_NEAR(eight.gammaTable()[255], 255.0, 1e-9);
    // The round trip survives the cut to an index: 55.9775 x 16 gives 895, or 55.9375, whose
    // inverse is about 127.96 and rounds to 128.
    EXPECT_EQ(eight.invGamma(eight.gammaTable()[128]), 128);
    const GammaTables sixteen = tablesOf(2.2, 2);
    ASSERT_FALSE(sixteen.empty());
    EXPECT_NEAR(sixteen.gammaTable()[32768], 14263.3616, 1e-3);
    EXPECT_EQ(sixteen.invGamma(sixteen.gammaTable()[32768]), 32768);
    // Each set of tables is its own: the 16-bit ones left the 8-bit ones be.
    EXPECT_NEAR(eight.gammaTable()[128], 55.977528, 1e-5);
}

TEST(Gamma, OtherSampleSizesFailAndTablesAreReleasedWithTheirOwner) {
    // Counts are compared with this starting value, as the counter is not tied to this test.
    const int64_t before = liveGammaTables();
    {
        GammaTables t = tablesOf(1.0, 1);
        EXPECT_FALSE(t.empty());
        EXPECT_EQ(liveGammaTables(), before + 1);
        // A move hands the tables over: the source turns empty and the count stays the same.
        GammaTables moved = std::move(t);
        EXPECT_TRUE(t.empty());
        EXPECT_EQ(liveGammaTables(), before + 1);
        auto none = setupGamma(1.0, 4);
        ASSERT_FALSE(none.has_value());
        EXPECT_EQ(none.error().message, "");
        EXPECT_EQ(liveGammaTables(), before + 1);
        // Assigning empty tables releases the old ones at once, before the scope ends.
        moved = GammaTables();
        EXPECT_EQ(liveGammaTables(), before);
        // A lookup in empty tables answers 0 and reads no memory of theirs.
        EXPECT_EQ(moved.invGamma(100.0), 0);
    }
    EXPECT_EQ(liveGammaTables(), before);
}

}  // namespace
}  // namespace kv
