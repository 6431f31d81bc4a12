/*
 * Maps the progress of successive operations onto one percentage. report() receives their messages
 * and places them within the current step; forward() hands the result to the previous handler,
 * whose answer goes back to the operation. beginStep must precede a step's operations, or they
 * have no share to fill.
 */
#include "console/job_progress.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kv::cli {

JobProgress::JobProgress(std::string caption, double totalWeight)
    : caption_(std::move(caption)), total_(totalWeight > 0.0 ? totalWeight : 1.0) {
    previous_ = setProgressHandler(
        [this](int32_t command, const char* text) { return report(command, text); });
}

JobProgress::~JobProgress() {
    // Restored before closing, as report() answers command 2 without passing it on.
    setProgressHandler(std::move(previous_));
    if (open_) progressWindow(2, "");
}

void JobProgress::beginStep(double weight) {
    cursor_ = std::max(cursor_, stepEnd_);
    stepEnd_ = std::min(1.0, cursor_ + std::max(0.0, weight) / total_);
    operationBegin_ = operationEnd_ = cursor_;
    if (open_) forward(cursor_);
}

int32_t JobProgress::forward(double fraction) {
    const int percent = std::clamp(static_cast<int>(fraction * 100.0), 0, 100);
    shown_ = std::max(shown_, percent);
    char text[16];
    std::snprintf(text, sizeof text, "%d", shown_);
    return previous_ ? previous_(1, text) : 1;
}

int32_t JobProgress::report(int32_t command, const char* text) {
    switch (command) {
        case 0:
            if (!open_) {
                open_ = true;
                if (previous_) previous_(0, caption_.c_str());
            }
            operationBegin_ = cursor_;
            // In a step from 0 to 0.4, the first operation gets 0 to 0.2 and the next 0.2 to 0.3.
            operationEnd_ = cursor_ + (stepEnd_ - cursor_) / 2.0;
            return 1;
        case 1: {
            const double share = std::clamp(std::atof(text ? text : "0"), 0.0, 100.0) / 100.0;
            return forward(operationBegin_ + (operationEnd_ - operationBegin_) * share);
        }
        case 2:
            cursor_ = std::max(cursor_, operationEnd_);
            return 1;
        default:
            return previous_ ? previous_(command, text) : 1;
    }
}

}  // namespace kv::cli
