// The lazy set-ups of the panorama projections (Albers, two and three planes)
// run in the stack builders: once the stacks are built, evaluating them, as
// rows on several threads do, writes nothing into the panorama record or the
// parameters, whatever the record held before.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kvfilters/core/image_record.h"
#include "kvfilters/core/threads.h"
#include "kvfilters/core/transform_stack.h"
#include "kvfilters/geometry/stack_builders.h"
#include "support/service_capture.h"

namespace kv {
namespace {

// Returns a copy of the raw bytes, so comparing two snapshots covers every field and padding byte
// of the record without naming any of them.
std::vector<unsigned char> bytesOf(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    return {b, b + n};
}

TEST(SetupsBeforeRows, StacksWriteNothingWhenEvaluated) {
    test::MessageRecorder quiet;
    struct Case {
        int32_t format;
        int32_t paramCount;  // formatParamCount before the build
        double param0;
    };
    const Case cases[] = {{17, 0, 0.0}, {17, 1, 30.0},  {17, 2, 20.0},
                          {23, 0, 0.0}, {23, 1, 200.0}, {24, 1, 60.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << ", " << c.paramCount);
        ImageRecord image, pano;
        // The whole record is cleared before the defaults go in, so that no byte read by the later
        // snapshots is left indeterminate, whichever fields the defaults fill.
        std::memset(&image, 0, sizeof image);
        std::memset(&pano, 0, sizeof pano);
        setImageDefaults(&image);
        setImageDefaults(&pano);
        image.width = 400;
        image.height = 300;
        image.hfov = 60.0;
        image.yaw = 40.0;
        pano.format = c.format;
        pano.width = 1200;
        pano.height = 600;
        pano.hfov = c.format == 17 ? 360.0 : 150.0;
        pano.formatParamCount = c.paramCount;
        pano.formatParam[0] = c.param0;
        // With counts 0 and 1 this entry lies beyond the declared parameters, so the record enters
        // the build with a leftover value in it.
        pano.formatParam[1] = -50.0;
        TransformStep forward[kStackEntries]{}, inverse[kStackEntries]{};
        TransformParams forwardParams{}, inverseParams{};
        SetMakeParams(forward, &forwardParams, &image, &pano, 0);
        SetInvMakeParams(inverse, &inverseParams, &image, &pano, 0);
        // The snapshots come after both builds, because the builders may fill these records; from
        // here on a changed byte can only come from evaluation.
        const auto panoBefore = bytesOf(&pano, sizeof pano);
        const auto forwardBefore = bytesOf(&forwardParams, sizeof forwardParams);
        const auto inverseBefore = bytesOf(&inverseParams, sizeof inverseParams);

        RowJob job;
        job.first = 0;
        job.last = pano.height;
        job.slots = rowSlots(pano.height, 1);
        job.row = [&](int32_t r, int32_t) {
            // Columns 0, 3, ... 1197 give 400 points a row, or 240000 over the 600 rows. The
            // stacks are shared by reference, while x and y belong to each call, and the return
            // values are ignored because only writes matter here.
            for (int32_t col = 0; col < pano.width; col += 3) {
                double x = 0.0, y = 0.0;
                execStack(col - pano.width / 2.0, r - pano.height / 2.0, &x, &y, forward);
                execStack(x, y, &x, &y, inverse);
            }
            return true;
        };
        runRows(job);
        EXPECT_EQ(bytesOf(&pano, sizeof pano), panoBefore);
        EXPECT_EQ(bytesOf(&forwardParams, sizeof forwardParams), forwardBefore);
        EXPECT_EQ(bytesOf(&inverseParams, sizeof inverseParams), inverseBefore);
    }
}

}  // namespace
}  // namespace kv
