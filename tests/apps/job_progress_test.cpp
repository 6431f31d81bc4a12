/*
 * Feeds JobProgress the open, percentage and close reports of single operations and checks that
 * they reach the display as one bar. A ServiceRecorder, created ahead of the job, keeps each
 * report as a kind and a text for the checks afterwards. The second test follows the opposite
 * direction, where the display's cancel has to come back as the return value of progressWindow.
 */
#include "console/job_progress.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/service_capture.h"

namespace kv::cli {
namespace {

// One operation as the tools report it: open, percentages, close.
void operation(const char* caption, const std::vector<const char*>& percents) {
    progressWindow(0, caption);
    for (const char* p : percents) progressWindow(1, p);
    progressWindow(2, "");
}

TEST(JobProgress, OneBarThatOnlyFillsOverEveryOperation) {
    test::ServiceRecorder display;
    {
        JobProgress job("Stitching 2 images", 2 * 7 + 2);
        for (int image = 0; image < 2; ++image) {
            job.beginStep(1);
            operation("Reading a.png", {"0", "50", "98"});
            job.beginStep(6);
            operation("Image Conversion 1", {"0", "30", "60", "98"});
            operation("Merging Images", {"0", "99"});
            operation("Writing buffer", {"100"});
        }
        job.beginStep(2);
        operation("Writing out.png", {"0", "100"});
        job.finish();
        EXPECT_EQ(job.percent(), 100);
    }
    EXPECT_EQ(display.texts(0), std::vector<std::string>{"Stitching 2 images"});
    // Nine operations close above, yet one close may reach the display. Counting after the job's
    // scope has ended includes anything its destructor sends.
    EXPECT_EQ(display.texts(2).size(), 1u);
    ASSERT_FALSE(display.progress.empty());
    EXPECT_EQ(display.progress.front().first, 0);
    EXPECT_EQ(display.progress.back().first, 2);
    int last = 0;
    // 7 / 16 is 43.75 percent, which is shown as 43.
    bool sawHalf = false;
    for (const std::string& text : display.texts(1)) {
        const int p = std::atoi(text.c_str());
        EXPECT_GE(p, last);
        last = p;
        // The second image begins at its share: (1 + 6) / 16 of the job.
        sawHalf = sawHalf || p == 43;
    }
    EXPECT_EQ(last, 100);
    EXPECT_TRUE(sawHalf);
}

TEST(JobProgress, ACancelReachesTheOperation) {
    test::ServiceRecorder display;
    // The first percentage is answered with 1, the second with 0, which is the cancel.
    display.cancelAt = 2;
    JobProgress job("Job", 1);
    job.beginStep(1);
    progressWindow(0, "op");
    EXPECT_EQ(progressWindow(1, "10"), 1);
    EXPECT_EQ(progressWindow(1, "20"), 0);
}

}  // namespace
}  // namespace kv::cli
