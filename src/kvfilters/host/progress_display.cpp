/*
 * Turns the numbered commands of the progress routine into calls on a front end's view, and
 * formats the four lines it shows from the percentage, the request statistics and a memory probe.
 * The open and cancelled flags carry the state from one command to the next. A confirmed press of
 * Cancel only sets a flag; the window closes and the caller learns of it in a report, command 1.
 */
#include "kvfilters/host/progress_display.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "kvfilters/host/system_services.h"
#include "kvfilters/core/memory_usage.h"

namespace kv {
namespace {

std::string format(const char* pattern, auto... values) {
    char text[128];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// Reads the leading digits only: "42.7" gives 42, "250" gives 100, and null or text without a
// number gives 0.
long parsePercent(const char* text) {
    const long value = std::strtol(text ? text : "", nullptr, 10);
    return std::clamp(value, 0L, 100L);
}

using C = ControlKind;

// clang-format off
constexpr DialogControl kProgressControls[] = {
    {kProgressPercentLine,  C::CentredLabel, "",        8,  8, 204,  8},
    {kProgressRequestsLine, C::Label,        "",        8, 22, 204,  8},
    {kProgressUsageLine,    C::Label,        "",        8, 32, 204,  8},
    {kProgressBarLine,      C::Label,        "Status",  8, 44, 204,  8},
    {kDialogCancel,         C::Button,       "Cancel", 85, 60,  50, 14},
};
// clang-format on

}  // namespace

const DialogTemplate kProgressWindowTemplate{"101", "Progress", 220, 80, kProgressControls};

ProgressLines progressLines(long percent, long lastRequestKB, long largestRequestKB, long usedKB,
                            long largestUsedKB) {
    percent = std::clamp(percent, 0L, 100L);
    ProgressLines lines;
    lines.percent = format("Progress: %ld %%", percent);
    lines.requests = format("Memory Requests (Last/Max): %.1lf / %.1lf MB", lastRequestKB / 1024.0,
                            largestRequestKB / 1024.0);
    lines.usage = format("Memory Usage (Current/Max): %.1lf / %.1lf MB", usedKB / 1024.0,
                         largestUsedKB / 1024.0);
    // The clamp above matters here: a negative percent would turn into a huge unsigned length.
    lines.bar.assign(static_cast<std::size_t>(percent), '|');
    return lines;
}

// An empty probe is replaced here because update calls probe_ unchecked, and calling an empty
// std::function throws.
ProgressDisplay::ProgressDisplay(ProgressView* view, MemoryProbe probe)
    : view_(view), probe_(probe ? std::move(probe) : MemoryProbe(memoryInUse)) {}

void ProgressDisplay::update(long percent) {
    const long used = probe_();
    // The maximum covers the sampled moments only, and it is not reset when a new window opens.
    largestUsedKB_ = std::max(largestUsedKB_, used);
    view_->setLines(
        progressLines(percent, lastRequestKB(), largestRequestKB(), used, largestUsedKB_));
}

int32_t ProgressDisplay::operator()(int32_t command, const char* text) {
    if (!text) text = "";
    switch (command) {
        case 0:
            // A new window starts uncancelled; retitling an open one keeps a
            // confirmed cancel for the next report.
            if (!open_) {
                cancelled_ = false;
                open_ = view_->open(text);
                if (!open_) errorBox("%s", kNoWindowMessage);
            } else {
                view_->setTitle(text);
                update(0);
                view_->processEvents();
            }
            return 1;
        case 1:
            if (open_ && !cancelled_) {
                view_->show();
                update(parsePercent(text));
                view_->processEvents();
                // The flag is tested again because processEvents can run cancelPressed, so a press
                // during this report is answered by this same report.
                if (!cancelled_) return 1;
            }
            // Without a window the run goes on with 1. After a cancel, later reports keep
            // returning 0 until command 0 opens a new window and clears the flag.
            if (!cancelled_) return 1;
            if (open_) view_->close();
            open_ = false;
            return 0;
        case 2:
            if (open_) view_->close();
            open_ = false;
            return 1;
        default:
            return 1;
    }
}

void ProgressDisplay::cancelPressed() {
    if (askQuestion(kCancelQuestion)) cancelled_ = true;
}

ProgressHandler progressHandlerFor(ProgressDisplay* display) {
    return [display](int32_t command, const char* text) { return (*display)(command, text); };
}

}  // namespace kv
