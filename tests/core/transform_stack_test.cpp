/*
 * Runs lists of coordinate steps through execStack, which feeds the outputs of one step into the
 * next and ends at an empty entry. A step that returns 0 stops the run, but its outputs are still
 * delivered.
 */
#include <gtest/gtest.h>

#include "kvfilters/core/transform_stack.h"

namespace kv {
namespace {

int32_t shiftX(double x, double y, double* ox, double* oy, void* p) {
    *ox = x + *static_cast<double*>(p);
    *oy = y;
    return 1;
}
int32_t failing(double x, double y, double* ox, double* oy, void*) {
    *ox = x * 10;
    *oy = y * 10;
    return 0;
}
int calls = 0;
int32_t counting(double x, double y, double* ox, double* oy, void*) {
    ++calls;
    *ox = x;
    *oy = y;
    return 1;
}

TEST(ExecStack, StopsAtFailingStepWithItsOutputs) {
    double shift = 1.0;
    calls = 0;
    TransformStep stack[] = {{shiftX, &shift}, {failing, nullptr}, {counting, nullptr}, {}};
    double x = 0, y = 0;
    EXPECT_EQ(execStack(2.0, 3.0, &x, &y, stack), 0);
    EXPECT_EQ(x, 30.0);
    EXPECT_EQ(y, 30.0);
    EXPECT_EQ(calls, 0);
}

TEST(ExecStack, NestedStackAndShift) {
    double shift = 3.5;
    TransformStep inner[] = {{shiftX, &shift}, {}};
    // execStack has the signature of a step, so a whole stack can serve as one, with its array as
    // the parameter. Here x goes 1 + 3.5 + 3.5 = 8.
    TransformStep outer[] = {{execStack, inner}, {shiftX, &shift}, {}};
    double x = 0, y = -1;
    EXPECT_EQ(execStack(0.0, 0.0, &x, &y, inner), 1);
    EXPECT_EQ(x, 3.5);
    EXPECT_EQ(y, 0.0);
    EXPECT_EQ(execStack(1.0, 2.0, &x, &y, outer), 1);
    EXPECT_EQ(x, 8.0);
    EXPECT_EQ(y, 2.0);
}

TEST(ExecStack, EmptyStackWritesNothing) {
    TransformStep empty[] = {{}};
    double x = 7, y = 8;
    EXPECT_EQ(execStack(1.0, 2.0, &x, &y, empty), 1);
    EXPECT_EQ(x, 7.0);
    EXPECT_EQ(y, 8.0);
}

}  // namespace
}  // namespace kv
