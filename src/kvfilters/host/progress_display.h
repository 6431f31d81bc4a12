// The progress display: the logic behind progressWindow, independent of what
// draws it. A front end implements ProgressView, makes one ProgressDisplay
// with it and installs the display as the progress handler.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kvfilters/core/services.h"
#include "kvfilters/host/dialog.h"

namespace kv {

// The question the Cancel button asks (through askQuestion, No the default).
inline constexpr const char* kCancelQuestion = "Are you sure you want to cancel?";

// Shown when a front end cannot create its window; the run goes on without it.
inline constexpr const char* kNoWindowMessage = "Could not create Window";

// The window of the display, dialog 101 (220 x 80 dialog units): its title is
// the caption of the current operation; 1004 the percentage line (centred),
// 1005 the memory requests, 1006 the memory usage, 1003 the bar (first
// "Status"), 2 "Cancel".
inline constexpr int32_t kProgressPercentLine = 1004;
inline constexpr int32_t kProgressRequestsLine = 1005;
inline constexpr int32_t kProgressUsageLine = 1006;
inline constexpr int32_t kProgressBarLine = 1003;
extern const DialogTemplate kProgressWindowTemplate;

// The four lines of the display.
struct ProgressLines {
    std::string percent;   // "Progress: %ld %%"
    std::string requests;  // "Memory Requests (Last/Max): %.1lf / %.1lf MB"
    std::string usage;     // "Memory Usage (Current/Max): %.1lf / %.1lf MB"
    std::string bar;       // one "|" per percent, none for 0
};

// The lines for percent (0 to 100) from the request statistics and the memory
// in use, all in KB; shown in MB (KB / 1024, one decimal).
ProgressLines progressLines(long percent, long lastRequestKB, long largestRequestKB, long usedKB,
                            long largestUsedKB);

// What a front end draws the display with.
class ProgressView {
  public:
    virtual ~ProgressView() = default;
    // Creates the window with its title, places it (placeDialog) and shows it;
    // false when it cannot be created.
    virtual bool open(const char* title) = 0;
    virtual void setTitle(const char* title) = 0;
    virtual void show() = 0;
    virtual void setLines(const ProgressLines& lines) = 0;
    // Handles what is pending without blocking; a press of the Cancel button
    // calls ProgressDisplay::cancelPressed() from here.
    virtual void processEvents() = 0;
    virtual void close() = 0;
};

class ProgressDisplay {
  public:
    // KB of memory in use, read at every update (memoryInUse by default).
    using MemoryProbe = std::function<long()>;

    // view must outlive the display; the display never owns it.
    explicit ProgressDisplay(ProgressView* view, MemoryProbe probe = {});

    // The progress routine (core/services.h): 0 open or retitle, 1 report a
    // decimal percentage (clamped to 0..100; 0 once the user has confirmed a
    // cancel, which closes the window), 2 close, others nothing. Returns 1
    // unless cancelled.
    int32_t operator()(int32_t command, const char* text);

    // The Cancel button: asks kCancelQuestion; Yes sets the cancel flag, which
    // the next report answers with 0.
    void cancelPressed();

    bool isOpen() const { return open_; }
    bool cancelRequested() const { return cancelled_; }

  private:
    void update(long percent);

    ProgressView* view_;
    MemoryProbe probe_;
    bool open_ = false;
    bool cancelled_ = false;
    long largestUsedKB_ = 0;
};

// A progress handler that forwards to display, for setProgressHandler; the
// display must outlive the installation.
ProgressHandler progressHandlerFor(ProgressDisplay* display);

}  // namespace kv
