/*
 * Drives a progress window through numbered commands and reports back whether the user wants to
 * stop. Command 0 opens or retitles the view, command 1 updates the line and lets the view handle
 * its events, and command 2 closes it. A confirmed cancel only sets a flag, which command 1 turns
 * into a close and a 0 result.
 */
#include "kvfilters/host/info_window.h"

#include "kvfilters/core/services.h"
#include "kvfilters/host/progress_display.h"
#include "kvfilters/host/system_services.h"

namespace kv {
namespace {

std::string cut(std::string text) {
    if (text.size() > kInfoTextLength) text.resize(kInfoTextLength);
    return text;
}

using C = ControlKind;

// clang-format off
constexpr DialogControl kInfoControls[] = {
    {kInfoOpeningText, C::Label,  "",        8,  8, 224, 26},
    {kInfoCurrentLine, C::Label,  "",        8, 38, 224, 16},
    {kDialogCancel,    C::Button, "Cancel", 95, 60,  50, 14},
};
// clang-format on

}  // namespace

const DialogTemplate kInfoWindowTemplate{"105", "Optimizer", 240, 80, kInfoControls};

int32_t InfoDisplay::operator()(int32_t command, const char* text) {
    if (!text) text = "";
    switch (command) {
        case 0: {
            // A new opening forgets an earlier cancel; until then command 1 keeps returning 0.
            cancelled_ = false;
            lastFull_.clear();
            const std::string opening = cut(text);
            if (!open_) {
                open_ = view_->open(opening.c_str());
                if (!open_) {
                    errorBox("%s", kNoWindowMessage);
                    return 1;
                }
            } else {
                view_->setTitle(opening.c_str());
            }
            view_->setOpeningText(opening.c_str());
            return 1;
        }
        case 1:
            if (open_ && !cancelled_) {
                if (!*text) return 1;
                if (*text == '+') {
                    // Joins to the last full text, not to the shown line, so additions replace
                    // each other: "Pass 1", "+ a", "+ b" ends as "Pass 1 b".
                    shown_ = cut(lastFull_ + (text + 1));
                } else {
                    lastFull_ = cut(text);
                    shown_ = lastFull_;
                }
                view_->setCurrentLine(shown_.c_str());
                view_->processEvents();
            }
            // Tested again because processEvents() may have run cancelPressed() just now.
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

void InfoDisplay::cancelPressed() {
    if (askQuestion(kCancelQuestion)) cancelled_ = true;
}

InfoHandler infoHandlerFor(InfoDisplay* display) {
    return [display](int32_t command, const char* text) { return (*display)(command, text); };
}

}  // namespace kv
