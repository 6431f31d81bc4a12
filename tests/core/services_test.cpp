/*
 * Exercises the process-wide message and progress handlers and the handle allocator. Tests that
 * install a handler keep the one the setter returns and put it back at the end, so that later
 * tests don't call a lambda whose captured locals are gone. Error texts are observed only through
 * the message handler, including the one a failed allocation sends.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvfilters/core/services.h"

namespace kv {
namespace {

TEST(Services, ErrorBoxFormatsAndCutsAt271) {
    std::vector<std::string> seen;
    auto previous = setMessageHandler([&](const char* t) { seen.emplace_back(t); });
    errorBox("Unsupported Pixel Size: %d", 16);
    errorBox("%s", std::string(400, 'x').c_str());
    // Put back before the ASSERT, which leaves the test when it fails and would otherwise leave a
    // handler that refers to a dead vector.
    setMessageHandler(previous);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "Unsupported Pixel Size: 16");
    EXPECT_EQ(seen[1].size(), 271u);
}

TEST(Services, ProgressHandlerAnswersAndDefaultIsOne) {
    auto previous = setProgressHandler([](int32_t c, const char*) { return c == 1 ? 0 : 1; });
    EXPECT_EQ(progressWindow(1, "50"), 0);
    EXPECT_EQ(progressWindow(0, "caption"), 1);
    setProgressHandler(nullptr);
    EXPECT_EQ(progressWindow(1, "50"), 1);
    setProgressHandler(previous);
}

TEST(Services, OnlyReportsCanBeCancelledWhateverTheHandlerAnswers) {
    std::vector<int32_t> seen;
    auto previous = setProgressHandler([&](int32_t c, const char*) {
        seen.push_back(c);
        return 0;
    });
    EXPECT_EQ(progressWindow(0, "caption"), 1);
    EXPECT_EQ(progressWindow(3, "50"), 1);  // a report without display
    EXPECT_EQ(progressWindow(7, ""), 1);
    EXPECT_EQ(progressWindow(2, ""), 1);
    EXPECT_EQ(progressWindow(1, "50"), 0);
    EXPECT_EQ(seen, (std::vector<int32_t>{0, 3, 7, 2, 1}));  // the handler still sees them
    setProgressHandler(previous);
}

TEST(Services, AllocHandleZeroFillsAndRecordsRequests) {
    Handle h = allocHandle(3 * 1024 * 1024);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(lastRequestKB(), 3072);
    // Not an equality, because an earlier request in the same process may have been larger.
    EXPECT_GE(largestRequestKB(), 3072);
    EXPECT_EQ((*h)[0], 0);
    EXPECT_EQ((*h)[3 * 1024 * 1024 - 1], 0);
    freeHandle(h);
    freeHandle(nullptr);
}

TEST(Services, AllocHandleReportsFailure) {
    std::vector<std::string> seen;
    auto previous = setMessageHandler([&](const char* t) { seen.emplace_back(t); });
    // 2^62 bytes can't be supplied, so the request fails; the text names it as 2^62 / 1024 =
    // 4503599627370496 KB.
    Handle h = allocHandle(std::size_t(1) << 62);
    setMessageHandler(previous);
    EXPECT_EQ(h, nullptr);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "Error allocating " + std::to_string((std::size_t(1) << 62) / 1024) +
                           " KB of memory");
}

}  // namespace
}  // namespace kv
