/*
 * Drives InfoDisplay against a recording view, partly through infoWindow and its installed handler
 * and partly by direct calls. Command 0 opens the window with a title, 1 replaces the current line
 * and 2 closes it; the result is 1 to go on and 0 once the user has cancelled. The display keeps
 * the last full text and the cancelled state between calls, so the order of calls in a test
 * matters.
 */
#include "kvfilters/host/info_window.h"

#include <gtest/gtest.h>

#include "kvfilters/host/system_services.h"
#include "support/service_capture.h"

namespace kv {
namespace {

using test::MessageRecorder;

class FakeInfoView : public InfoView {
  public:
    bool open(const char* title) override {
        calls.push_back(std::string("open ") + title);
        return canOpen;
    }
    void setTitle(const char* title) override { calls.push_back(std::string("title ") + title); }
    void setOpeningText(const char* text) override {
        calls.push_back(std::string("opening ") + text);
    }
    void setCurrentLine(const char* text) override { lines.emplace_back(text); }
    // Presses cancel from inside the display's own update, as a real event loop would. The display
    // pointer must be set before cancelOnEvents is turned on.
    void processEvents() override {
        if (cancelOnEvents) display->cancelPressed();
    }
    void close() override { calls.push_back("close"); }

    bool canOpen = true;
    bool cancelOnEvents = false;
    InfoDisplay* display = nullptr;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
};

// A joined text does not become the new base: after "A", "+B" shows "AB" and "+C" shows "AC", not
// "ABC". An empty text draws nothing.
TEST(InfoWindow, PlusJoinsToTheLastFullText) {
    FakeInfoView view;
    InfoDisplay display(&view);
    auto previous = setInfoHandler(infoHandlerFor(&display));
    EXPECT_EQ(infoWindow(0, "Optimizing"), 1);
    EXPECT_EQ(infoWindow(1, "A"), 1);
    EXPECT_EQ(infoWindow(1, "+B"), 1);
    EXPECT_EQ(infoWindow(1, "+C"), 1);
    EXPECT_EQ(infoWindow(1, ""), 1);
    EXPECT_EQ(infoWindow(1, "D"), 1);
    EXPECT_EQ(infoWindow(2, ""), 1);
    setInfoHandler(previous);
    EXPECT_EQ(view.lines, (std::vector<std::string>{"A", "AB", "AC", "D"}));
    EXPECT_EQ(view.calls,
              (std::vector<std::string>{"open Optimizing", "opening Optimizing", "close"}));
    EXPECT_EQ(infoWindow(1, "no handler"), 1);
}

TEST(InfoWindow, TextsAreCutAt255AlsoAfterJoining) {
    FakeInfoView view;
    InfoDisplay display(&view);
    display(0, "Optimizing");
    display(1, std::string(300, 'a').c_str());
    display(1, std::string(1, '+').append(10, 'b').c_str());
    display(1, std::string(250, 'c').c_str());
    // 250 characters plus 10 would make 260, so just five of the added ones fit.
    display(1, std::string(1, '+').append(10, 'd').c_str());
    ASSERT_EQ(view.lines.size(), 4u);
    EXPECT_EQ(view.lines[0], std::string(255, 'a'));
    EXPECT_EQ(view.lines[1], std::string(255, 'a'));
    EXPECT_EQ(view.lines[3], std::string(250, 'c') + std::string(5, 'd'));
}

TEST(InfoWindow, CancelClosesAndStaysUntilReopened) {
    FakeInfoView view;
    InfoDisplay display(&view);
    view.display = &display;
    // Answers yes to the question asked on cancel; a real handler would wait for the user.
    auto previous = setQuestionHandler([](const char*) { return true; });
    // No window and no cancel yet: the work may go on, and the text is dropped.
    EXPECT_EQ(display(1, "before any window"), 1);
    display(0, "Optimizing");
    view.cancelOnEvents = true;
    EXPECT_EQ(display(1, "Strategy 1"), 0);
    EXPECT_FALSE(display.isOpen());
    EXPECT_EQ(display(1, "Strategy 2"), 0);  // after a cancel without a window
    view.cancelOnEvents = false;
    EXPECT_EQ(display(0, "Optimizing"), 1);
    EXPECT_EQ(display(1, "Strategy 3"), 1);
    setQuestionHandler(previous);
    EXPECT_EQ(view.lines, (std::vector<std::string>{"Strategy 1", "Strategy 3"}));
}

TEST(InfoWindow, WindowThatCannotBeCreatedIsReported) {
    FakeInfoView view;
    view.canOpen = false;
    InfoDisplay display(&view);
    MessageRecorder log;
    // A window that fails to open does not stop the work: both calls return 1, and the failure is
    // reported once.
    EXPECT_EQ(display(0, "Optimizing"), 1);
    EXPECT_EQ(display(1, "A"), 1);
    EXPECT_EQ(log.messages, std::vector<std::string>{"Could not create Window"});
    EXPECT_TRUE(view.lines.empty());
}

}  // namespace
}  // namespace kv
