/*
 * Tests the progress display without a real window: a fake view records each call as a short text,
 * and the tests compare that list with the expected order. The display is driven by numbered
 * commands, where 0 opens or retitles the window and 1 reports a percentage, and it answers 1 to
 * go on or 0 to stop. Cancelling runs through a question handler that the tests replace, so they
 * can press the button between reports or while events are handled.
 */
#include "kvfilters/host/progress_display.h"

#include <gtest/gtest.h>

#include <functional>

#include "kvfilters/host/system_services.h"
#include "support/service_capture.h"

namespace kv {
namespace {

using test::MessageRecorder;

// Records what the display asks of its window.
class FakeProgressView : public ProgressView {
  public:
    bool open(const char* title) override {
        calls.push_back(std::string("open ") + title);
        // Lets a test play a system that cannot create the window.
        return canOpen;
    }
    void setTitle(const char* title) override { calls.push_back(std::string("title ") + title); }
    void show() override { calls.push_back("show"); }
    // Keeps the full lines for closer checks but logs only the percent text, so that the expected
    // call lists stay short.
    void setLines(const ProgressLines& l) override {
        lines = l;
        calls.push_back("lines " + l.percent);
    }
    // Runs the test's hook at the point where a real window would deliver a button press.
    void processEvents() override {
        calls.push_back("events");
        if (onEvents) onEvents();
    }
    void close() override { calls.push_back("close"); }

    bool canOpen = true;
    std::function<void()> onEvents;
    ProgressLines lines;
    std::vector<std::string> calls;
};

// Answers every question with `yes` and keeps the questions.
class Answer {
  public:
    // Installs the handler and keeps the one it replaces, which the destructor puts back. The
    // handler captures this object, so it must not remain in place longer than the object lives.
    explicit Answer(bool yes)
        : previous_(setQuestionHandler([this, yes](const char* q) {
              questions.emplace_back(q);
              return yes;
          })) {}
    ~Answer() { setQuestionHandler(previous_); }
    std::vector<std::string> questions;

  private:
    QuestionHandler previous_;
};

// Percentages are clamped to 0 to 100, with one bar for each percent. Memory amounts come in
// kilobytes: 3072 / 1024 gives 3.0 MB, 1536 / 1024 gives 1.5 MB.
TEST(ProgressDisplay, LinesClampAndShowMegabytes) {
    struct Case {
        long percent;
        std::string text;
        std::size_t bars;
    };
    for (const Case& c : {Case{150, "Progress: 100 %", 100}, Case{-5, "Progress: 0 %", 0},
                          Case{0, "Progress: 0 %", 0}, Case{37, "Progress: 37 %", 37}}) {
        const ProgressLines lines = progressLines(c.percent, 3072, 5120, 1536, 2048);
        EXPECT_EQ(lines.percent, c.text);
        EXPECT_EQ(lines.bar, std::string(c.bars, '|'));
        EXPECT_EQ(lines.requests, "Memory Requests (Last/Max): 3.0 / 5.0 MB");
        EXPECT_EQ(lines.usage, "Memory Usage (Current/Max): 1.5 / 2.0 MB");
    }
}

TEST(ProgressDisplay, ReportsClampTheTextAndTrackTheLargestUse) {
    FakeProgressView view;
    // One reading for each of the three reports. Opening and closing must take none, or the index
    // would run past the array.
    long used[] = {1024, 3072, 2048};
    int next = 0;
    ProgressDisplay display(&view, [&] { return used[next++]; });
    auto previous = setProgressHandler(progressHandlerFor(&display));
    EXPECT_EQ(progressWindow(0, "Inserting Image"), 1);
    EXPECT_EQ(progressWindow(1, "150"), 1);
    EXPECT_EQ(view.lines.bar.size(), 100u);
    EXPECT_EQ(progressWindow(1, "-5"), 1);
    EXPECT_EQ(view.lines.percent, "Progress: 0 %");
    EXPECT_EQ(view.lines.bar, "");
    EXPECT_EQ(progressWindow(1, "40"), 1);
    // The last reading is 2048 but the largest was 3072, hence 2.0 / 3.0.
    EXPECT_EQ(view.lines.usage, "Memory Usage (Current/Max): 2.0 / 3.0 MB");
    EXPECT_EQ(progressWindow(2, ""), 1);
    EXPECT_EQ(progressWindow(3, "7"), 1);
    // Put back before the display goes out of scope, as the handler refers to it.
    setProgressHandler(previous);
    // Opening alone neither shows nor draws; each report does show, lines, events in this order.
    // Commands 2 and 3 together add a single close.
    EXPECT_EQ(view.calls,
              (std::vector<std::string>{"open Inserting Image", "show", "lines Progress: 100 %",
                                        "events", "show", "lines Progress: 0 %", "events", "show",
                                        "lines Progress: 40 %", "events", "close"}));
}

TEST(ProgressDisplay, OpenWindowIsRetitledWithZeroPercent) {
    FakeProgressView view;
    ProgressDisplay display(&view, [] { return 0L; });
    display(0, "First");
    display(1, "60");
    // Drops the calls made so far, so the list below holds the second title only.
    view.calls.clear();
    EXPECT_EQ(display(0, "Second"), 1);
    EXPECT_EQ(view.calls,
              (std::vector<std::string>{"title Second", "lines Progress: 0 %", "events"}));
}

// The question is asked at the press itself, but the window closes only when the next report
// returns 0. That report closes it without drawing, and reports keep returning 0 until a window is
// opened anew.
TEST(ProgressDisplay, CancelConfirmedBetweenReportsEndsTheNextReport) {
    FakeProgressView view;
    ProgressDisplay display(&view, [] { return 0L; });
    Answer yes(true);
    display(0, "Remapping");
    display(1, "10");
    display.cancelPressed();
    EXPECT_EQ(yes.questions, std::vector<std::string>{"Are you sure you want to cancel?"});
    EXPECT_TRUE(display.isOpen());  // the window stays until the next report
    view.calls.clear();
    EXPECT_EQ(display(1, "20"), 0);
    EXPECT_EQ(view.calls, std::vector<std::string>{"close"});
    EXPECT_FALSE(display.isOpen());
    EXPECT_EQ(display(1, "30"), 0);  // still cancelled without a window
    EXPECT_EQ(display(0, "Next run"), 1);
    EXPECT_EQ(display(1, "30"), 1);
}

TEST(ProgressDisplay, RetitlingKeepsAConfirmedCancel) {
    FakeProgressView view;
    ProgressDisplay display(&view, [] { return 0L; });
    Answer yes(true);
    display(0, "Inserting Image");
    display.cancelPressed();
    // Returns 1 although a cancel is pending: retitling does not stop a run, only the report after
    // it does.
    EXPECT_EQ(display(0, "Merging Images"), 1);  // the open window is retitled
    EXPECT_TRUE(display.cancelRequested());
    EXPECT_EQ(display(1, "10"), 0);
    EXPECT_FALSE(display.isOpen());
    // A window created anew starts without it.
    EXPECT_EQ(display(0, "Next run"), 1);
    EXPECT_FALSE(display.cancelRequested());
    EXPECT_EQ(display(1, "10"), 1);
}

TEST(ProgressDisplay, CancelDuringEventsAnsweredNoGoesOn) {
    FakeProgressView view;
    ProgressDisplay display(&view, [] { return 0L; });
    // Presses the button inside processEvents(), so the answer is known before the same report
    // returns: No gives 1, Yes gives 0 at once instead of one report later.
    view.onEvents = [&] { display.cancelPressed(); };
    display(0, "Correcting");
    {
        Answer no(false);
        EXPECT_EQ(display(1, "10"), 1);
        EXPECT_TRUE(display.isOpen());
    }
    {
        Answer yes(true);
        EXPECT_EQ(display(1, "20"), 0);
        EXPECT_FALSE(display.isOpen());
    }
    // Without a question handler the answer is No.
    display(0, "Again");
    EXPECT_EQ(display(1, "10"), 1);
}

// A missing window must not stop the work. The failure is reported once, at opening; later
// commands return 1 and do not touch the view again.
TEST(ProgressDisplay, WindowThatCannotBeCreatedIsReportedAndTheRunGoesOn) {
    FakeProgressView view;
    view.canOpen = false;
    ProgressDisplay display(&view, [] { return 0L; });
    MessageRecorder log;
    EXPECT_EQ(display(0, "Extracting"), 1);
    EXPECT_EQ(display(1, "50"), 1);
    EXPECT_EQ(display(2, ""), 1);
    EXPECT_EQ(log.messages, std::vector<std::string>{"Could not create Window"});
    EXPECT_EQ(view.calls, std::vector<std::string>{"open Extracting"});
}

}  // namespace
}  // namespace kv
