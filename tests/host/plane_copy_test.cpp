/*
 * Checks how samples pass between the host's planes and the interleaved blocks. The first tests
 * fix the 16-bit scale change and the assignment of planes to channels; the later ones copy a
 * region in with copyPlaneToBlock, look at the block's samples, and copy out again with
 * copyBlockToPlane. Buffers for the way out start with a marker byte, so comparing them whole also
 * shows stray or missing writes.
 */
#include "kvfilters/host/plane_copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/test_image.h"

namespace kv {
namespace {

using test::TestImage;

TEST(HostScale16, ValuesWorkedFromTheFormulas) {
    struct Case {
        uint32_t host;
        uint16_t full;
    };
    // (v * 65535 + 16384) >> 15, worked by hand.
    const Case cases[] = {
        {0, 0}, {1, 2}, {2, 4}, {16384, 32768}, {32767, 65533}, {32768, 65535},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toFullScale16(c.host), c.full) << c.host;
        EXPECT_EQ(toHostScale16(c.full), c.host) << c.full;
    }
    EXPECT_EQ(toFullScale16(65535), 65535);  // beyond the host's scale counts as full
    // No host value converts to 65534; it rounds to 32767, the same host value that 65533 gives.
    EXPECT_EQ(toHostScale16(65534), 32767);
}

TEST(HostScale16, EveryHostValueComesBackUnchanged) {
    // Up to 16384 the full value is 2v, above that 2v - 1; adding 1 before halving brings both
    // back to v, as 32767 -> 65533 -> 32767 shows.
    for (uint32_t v = 0; v <= kHostFull16; ++v) ASSERT_EQ(toHostScale16(toFullScale16(v)), v) << v;
}

TEST(PlaneChannels, ThreeFourAndFivePlanes) {
    struct Case {
        int32_t planes;
        std::vector<int32_t> channelOfPlane;  // plane k -> channel
        std::vector<int32_t> planeOfChannel;  // channel j -> plane, -1 not written back
    };
    const Case cases[] = {
        {3, {0, 1, 2}, {0, 1, 2}},
        {4, {1, 2, 3, 0}, {-1, 0, 1, 2}},
        {5, {1, 2, 3, 0, 0}, {4, 0, 1, 2}},
        {6, {1, 2, 3, 0, 0, 0}, {4, 0, 1, 2}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(blockChannels(c.planes), int32_t(c.planeOfChannel.size())) << c.planes;
        for (int32_t k = 0; k < c.planes; ++k)
            EXPECT_EQ(blockChannelOfPlane(c.planes, k), c.channelOfPlane[k]) << c.planes << k;
        // With four planes channel 0 has no plane to return to; from five on it goes to plane 4,
        // so plane 3 is not a target in either case.
        for (int32_t j = 0; j < blockChannels(c.planes); ++j)
            EXPECT_EQ(hostPlaneOfChannel(c.planes, j), c.planeOfChannel[j]) << c.planes << j;
    }
}

// Host samples of two interleaved planes (stride 2 samples), rows padded.
TEST(PlaneCopy, InterleavedRowsInAndOutOfOneChannel) {
    TestImage block(4, 3, 64);  // alpha, red, green, blue of 16 bits
    block.fill(0);
    const int32_t rowBytes = 2 * 2 * 2 + 6;  // two pixels of two planes, then padding
    std::vector<unsigned char> host(std::size_t(rowBytes) * 2, 0xEE);
    const uint16_t values[2][2] = {{32768, 1}, {0, 16384}};
    // The samples start at bytes 2 and 6 of the first row and 16 and 20 of the second; all other
    // bytes keep 0xEE.
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
            std::memcpy(&host[std::size_t(r * rowBytes + c * 4 + 2)], &values[r][c], 2);
    const PlaneSamples second = {host.data() + 2, rowBytes, 4};
    // A region is left, top, width, height, so host pixel (0, 0) lands on block pixel (1, 1).
    ASSERT_TRUE(copyPlaneToBlock(second, PlaneMerge::Overwrite, {1, 1, 2, 2}, &block.record, 2));
    EXPECT_EQ(block.get<uint16_t>(1, 1, 2), 65535);
    EXPECT_EQ(block.get<uint16_t>(2, 1, 2), 2);
    EXPECT_EQ(block.get<uint16_t>(1, 2, 2), 0);
    EXPECT_EQ(block.get<uint16_t>(2, 2, 2), 32768);
    EXPECT_EQ(block.get<uint16_t>(1, 1, 1), 0);  // other channels untouched
    EXPECT_EQ(block.get<uint16_t>(0, 1, 2), 0);

    // Minimum keeps the smaller value.
    block.set<uint16_t>(1, 1, 0, 100);
    // The incoming row is 65535 and 2 after scaling: 100 stays against 65535, while 60000 gives
    // way to 2.
    block.set<uint16_t>(2, 1, 0, 60000);
    ASSERT_TRUE(copyPlaneToBlock(second, PlaneMerge::Minimum, {1, 1, 2, 1}, &block.record, 0));
    EXPECT_EQ(block.get<uint16_t>(1, 1, 0), 100);
    EXPECT_EQ(block.get<uint16_t>(2, 1, 0), 2);

    // Filled like host, so bytes the copy leaves alone compare equal.
    std::vector<unsigned char> back(host.size(), 0xEE);
    const PlaneSamples out = {back.data() + 2, rowBytes, 4};
    ASSERT_TRUE(copyBlockToPlane(&block.record, 2, {1, 1, 2, 2}, out));
    EXPECT_EQ(back, host);  // same samples, padding and the other plane untouched
}

// An editor whose 16-bit samples run to 65535, in interleaved RGBA pixels:
// each component fills its block channel as it stands, alpha into channel 0.
TEST(PlaneCopy, FullScaleSamplesOfInterleavedPixelsAsTheyStand) {
    TestImage block(2, 1, 64);
    const uint16_t rgba[2][4] = {{65535, 1, 32768, 65534}, {0, 2, 40000, 7}};
    std::vector<unsigned char> host(sizeof rgba);
    std::memcpy(host.data(), rgba, sizeof rgba);
    // Component k starts 2 * k bytes in and repeats every 8 bytes. Scale16::Full leaves 1 as 1,
    // where the host's scale would make it 2.
    for (int32_t k = 0; k < 4; ++k) {
        const PlaneSamples component = {host.data() + 2 * k, int64_t(host.size()), 8,
                                        Scale16::Full};
        ASSERT_TRUE(copyPlaneToBlock(component, PlaneMerge::Overwrite, {0, 0, 2, 1}, &block.record,
                                     blockChannelOfPlane(4, k)));
    }
    for (int32_t x = 0; x < 2; ++x) {
        EXPECT_EQ(block.get<uint16_t>(x, 0, 0), rgba[x][3]);
        for (int32_t k = 0; k < 3; ++k) EXPECT_EQ(block.get<uint16_t>(x, 0, k + 1), rgba[x][k]);
    }
    std::vector<unsigned char> back(host.size(), 0xEE);
    for (int32_t k = 0; k < 4; ++k) {
        const PlaneSamples component = {back.data() + 2 * k, int64_t(back.size()), 8,
                                        Scale16::Full};
        ASSERT_TRUE(
            copyBlockToPlane(&block.record, blockChannelOfPlane(4, k), {0, 0, 2, 1}, component));
    }
    EXPECT_EQ(back, host);
}

TEST(PlaneCopy, RefusesWhatDoesNotFitTheBlock) {
    // 24 bits make three channels, so channel 2 is accepted below and channel 3 refused.
    TestImage block(4, 3, 24);
    std::vector<unsigned char> host(64, 0);
    const PlaneSamples samples = {host.data(), 8, 1};
    const BlockRegion inside = {0, 0, 4, 3};
    EXPECT_TRUE(copyPlaneToBlock(samples, PlaneMerge::Overwrite, inside, &block.record, 2));
    // In order: one column too many (1 + 4 > 4), one row too many (1 + 3 > 3), a negative left
    // edge, a negative width.
    for (const BlockRegion& region : {BlockRegion{1, 0, 4, 3}, BlockRegion{0, 1, 4, 3},
                                      BlockRegion{-1, 0, 2, 2}, BlockRegion{0, 0, -1, 2}}) {
        EXPECT_FALSE(copyPlaneToBlock(samples, PlaneMerge::Overwrite, region, &block.record, 0));
        EXPECT_FALSE(copyBlockToPlane(&block.record, 0, region, samples));
    }
    EXPECT_FALSE(copyPlaneToBlock(samples, PlaneMerge::Overwrite, inside, &block.record, 3));
    EXPECT_FALSE(
        copyPlaneToBlock({nullptr, 8, 1}, PlaneMerge::Overwrite, inside, &block.record, 0));
}

}  // namespace
}  // namespace kv
