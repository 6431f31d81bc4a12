/*
 * Checks that prepareDestination gives a request's destination record a zeroed block of the wanted
 * size and that releaseDestination gives it up again. Each test builds a request from TestImage
 * records, makes the calls and inspects the records afterwards. Captured messages tell a refused
 * size, which is silent, from a failed allocation, which is reported once. When the request is
 * flagged as having a caller's destination, both functions must leave that record alone.
 */
#include "kvfilters/core/destination.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/service_capture.h"
#include "support/test_image.h"

namespace kv {
namespace {

using test::ServiceRecorder;
using test::TestImage;
using test::toolRequest;

// Width and height are 64-bit so that sizes beyond int32 can be asked for. Rows carry no padding:
// 5 pixels of 24 bits take 15 bytes, and 3 rows take 45.
struct SizeCase {
    int32_t bitsPerPixel;
    int64_t width, height;
    bool prepared;
    // This and dataSize are compared only for cases that are prepared.
    int32_t bytesPerLine;
    int64_t dataSize;
};

// clang-format off
const SizeCase kSizes[] = {
    {64,  2, 1, true, 16, 16},
    {24,  5, 3, true, 15, 45},
    {128, 3, 2, true, 48, 96},
    {24,  0, 0, true, 0, 0},          // an empty image still gets a block
    {24, -1, 4, false, 0, 0},
    {24,  4, -1, false, 0, 0},
    {128, 200000000, 1, false, 0, 0}, // bytesPerLine beyond int32
    {24, int64_t(1) << 31, 1, false, 0, 0},
};
// clang-format on

TEST(PrepareDestination, SizesTheCopyOfTheSource) {
    for (const SizeCase& c : kSizes) {
        SCOPED_TRACE(std::to_string(c.bitsPerPixel) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        TestImage source(4, 4, c.bitsPerPixel);
        // Set on the source alone, so finding these values in the destination shows that they were
        // copied.
        source.record.format = 4;
        source.record.hfov = 123.0;
        TestImage destination;
        TransformRequest request = toolRequest(&source.record, &destination.record);
        ServiceRecorder captured;
        ASSERT_EQ(prepareDestination(&request, c.width, c.height), c.prepared);
        EXPECT_TRUE(captured.messages.empty());
        if (!c.prepared) {
            EXPECT_EQ(destination.record.data, nullptr);
            continue;
        }
        EXPECT_EQ(destination.record.width, c.width);
        EXPECT_EQ(destination.record.height, c.height);
        EXPECT_EQ(destination.record.bytesPerLine, c.bytesPerLine);
        EXPECT_EQ(destination.record.dataSize, c.dataSize);
        EXPECT_EQ(destination.record.format, 4);
        EXPECT_EQ(destination.record.hfov, 123.0);
        // Stops the test before the handle is dereferenced; the handle points to the pointer to
        // the bytes.
        ASSERT_NE(destination.record.data, nullptr);
        EXPECT_NE(destination.record.data, source.record.data);
        const unsigned char* p = *destination.record.data;
        EXPECT_TRUE(std::all_of(p, p + c.dataSize, [](unsigned char b) { return b == 0; }));
    }
}

// The row of 2100000000 bytes still fits int32, so the request gets past the row limit and fails
// in the allocation itself.
TEST(PrepareDestination, BlockThatCannotBeHadIsReportedByTheAllocator) {
    TestImage source(4, 4, 24);
    TestImage destination;
    TransformRequest request = toolRequest(&source.record, &destination.record);
    ServiceRecorder captured;
    // 3 * 700000000 bytes per line, a million lines: far beyond any address space.
    EXPECT_FALSE(prepareDestination(&request, 700000000, 1000000));
    ASSERT_EQ(captured.messages.size(), 1u);
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(captured.messages[0].rfind("Error allocating ", 0), 0u);
    EXPECT_EQ(destination.record.data, nullptr);
}

TEST(PrepareDestination, CallerDestinationAndReleaseHonourTheFlag) {
    TestImage source(4, 4, 24);
    TestImage supplied(2, 2, 24);
    const Handle block = supplied.record.data;
    TransformRequest request =
        toolRequest(&source.record, &supplied.record, 6, kModeCallerDestination);
    // Success here means nothing was done: the record keeps its 2 x 2 size although 100 x 100 was
    // asked for.
    EXPECT_TRUE(prepareDestination(&request, 100, 100));
    EXPECT_EQ(supplied.record.width, 2);
    releaseDestination(&request);
    EXPECT_EQ(supplied.record.data, block);

    TestImage owned;
    request = toolRequest(&source.record, &owned.record);
    ASSERT_TRUE(prepareDestination(&request, 3, 3));
    releaseDestination(&request);
    EXPECT_EQ(owned.record.data, nullptr);
}

// Preparing a record that is also the source would replace the image still to be read, so the call
// must fail with block and width unchanged.
TEST(PrepareDestination, RefusesTheSourceRecordItself) {
    TestImage source(4, 4, 24);
    const Handle block = source.record.data;
    TransformRequest request = toolRequest(&source.record, &source.record);
    EXPECT_FALSE(prepareDestination(&request, 2, 2));
    EXPECT_EQ(source.record.data, block);
    EXPECT_EQ(source.record.width, 4);
}

}  // namespace
}  // namespace kv
