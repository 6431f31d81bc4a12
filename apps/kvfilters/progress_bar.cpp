/*
 * Draws a progress bar and information lines on stderr and connects both to the library through
 * handlers that a ConsoleSession installs and later puts back. Both kinds of output share one
 * terminal line, so the information lines and the message handler clear the bar before they print,
 * and the bar returns with a later percentage. An interrupt is polled in the processEvents
 * methods, which press the display's Cancel button; the question handler then answers the cancel
 * question with yes.
 */
#include "kvfilters/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kvfilters/interrupt.h"

namespace kv::cli {
namespace {

int terminalColumns(std::FILE* stream) {
    struct winsize size;
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 20) return size.ws_col;
    return 80;
}

}  // namespace

bool ProgressBar::open(const char* title) {
    caption_ = title ? title : "";
    percent_ = 0;
    // -1 equals no percentage, so the first report is drawn even when it is 0.
    drawnPercent_ = -1;
    start_ = std::chrono::steady_clock::now();
    open_ = true;
    return true;
}

void ProgressBar::setTitle(const char* title) {
    caption_ = title ? title : "";
    percent_ = 0;
    drawnPercent_ = -1;
    if (drawn_) draw();
}

void ProgressBar::setLines(const ProgressLines& lines) {
    // One bar character per percent.
    percent_ = static_cast<int>(std::min<std::size_t>(lines.bar.size(), 100));
    // While draw() still holds back for the delay, drawnPercent_ stays -1, so a repeated
    // percentage tries again.
    if (percent_ != drawnPercent_) draw();
}

void ProgressBar::processEvents() {
    if (display_ && interruptRequested()) display_->cancelPressed();
}

void ProgressBar::close() {
    clearLine();
    open_ = false;
}

void ProgressBar::draw() {
    if (!enabled_ || !open_) return;
    // The delay counts only while nothing is on screen. After clearLine() the start time is long
    // past, so the bar comes back at once.
    if (!drawn_ && std::chrono::steady_clock::now() - start_ < drawDelay_) return;
    const int columns = terminalColumns(stream_) - 1;
    const int barWidth = std::max(10, columns / 3);
    // The 8 columns are " [" and "] 100%". With 80 columns, 79 are used so that the cursor does
    // not wrap: bar 26, caption up to 45, and 45 + 26 + 8 = 79. At 42% the bar has 26 * 42 / 100 =
    // 10 signs and 16 blanks.
    const int captionRoom = std::max(0, columns - barWidth - 8);
    std::string line = caption_.substr(0, static_cast<std::size_t>(captionRoom));
    line += " [";
    const int filled = barWidth * percent_ / 100;
    line.append(static_cast<std::size_t>(filled), '=');
    line.append(static_cast<std::size_t>(barWidth - filled), ' ');
    char tail[16];
    std::snprintf(tail, sizeof tail, "] %3d%%", percent_);
    line += tail;
    std::fprintf(stream_, "\r%s\033[K", line.c_str());
    std::fflush(stream_);
    drawn_ = true;
    drawnPercent_ = percent_;
}

void ProgressBar::clearLine() {
    if (!drawn_) return;
    std::fputs("\r\033[K", stream_);
    std::fflush(stream_);
    drawn_ = false;
    // Forgetting the percentage lets the next report redraw the bar even if its value is
    // unchanged.
    drawnPercent_ = -1;
}

void ProgressBar::setEnabled(bool enabled) {
    if (!enabled) clearLine();
    enabled_ = enabled;
}

void InfoLines::processEvents() {
    if (display_ && interruptRequested()) display_->cancelPressed();
}

void InfoLines::setOpeningText(const char* text) {
    if (!condensed_) return print(text);
    opening_ = text ? text : "";
}

void InfoLines::setCurrentLine(const char* text) {
    if (!condensed_) return print(text);
    current_.clear();
    for (const char* p = text ? text : ""; *p; ++p) {
        const char c = *p == '\n' ? ' ' : *p;
        // Leading blanks and runs of blanks are dropped: "a\n\n b " becomes "a b" once the
        // trailing blank is removed below.
        if (c == ' ' && (current_.empty() || current_.back() == ' ')) continue;
        current_ += c;
    }
    while (!current_.empty() && current_.back() == ' ') current_.pop_back();
    if (!current_.empty() && terminal_) drawCondensed();
}

void InfoLines::drawCondensed() {
    if (quiet_) return;
    bar_->clearLine();
    std::fprintf(stderr, "\r%s%s%s\033[K", opening_.c_str(), opening_.empty() ? "" : ": ",
                 current_.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void InfoLines::finish() {
    if (!condensed_ || quiet_ || current_.empty()) return;
    if (drawn_) {
        std::fputc('\n', stderr);
    } else {
        std::fprintf(stderr, "%s%s%s\n", opening_.c_str(), opening_.empty() ? "" : ": ",
                     current_.c_str());
    }
    std::fflush(stderr);
    drawn_ = false;
    // An empty line makes a second finish() do nothing; the message handler and the destructor
    // both call it.
    current_.clear();
}

void InfoLines::print(const char* text) {
    if (quiet_ || !text || !*text) return;
    bar_->clearLine();
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
}

ConsoleSession::ConsoleSession()
    : bar_(stderr, false),
      // The bar shows the percentage only: no memory lines, so the display need
      // not read the process's memory map at every report.
      display_(&bar_, [] { return 0L; }),
      infoLines_(&bar_, isatty(fileno(stderr)) != 0),
      info_(&infoLines_),
      terminal_(isatty(fileno(stderr)) != 0) {
    // The bar and its display point at each other, so this half of the link has to wait until both
    // exist.
    bar_.attach(&display_);
    infoLines_.attach(&info_);
    bar_.setEnabled(terminal_);
    previousMessages_ = setMessageHandler([this](const char* text) {
        infoLines_.finish();
        bar_.clearLine();
        std::fprintf(stderr, "kvfilters: %s\n", text);
        std::fflush(stderr);
    });
    previousProgress_ = setProgressHandler(progressHandlerFor(&display_));
    previousInfo_ = setInfoHandler(infoHandlerFor(&info_));
    previousQuestion_ = setQuestionHandler([](const char* question) {
        return interruptRequested() && std::strcmp(question, kCancelQuestion) == 0;
    });
}

ConsoleSession::~ConsoleSession() {
    infoLines_.finish();
    bar_.clearLine();
    // The installed handlers hold pointers into this session, so they must be replaced before its
    // members are destroyed.
    setQuestionHandler(std::move(previousQuestion_));
    setInfoHandler(std::move(previousInfo_));
    setProgressHandler(std::move(previousProgress_));
    setMessageHandler(std::move(previousMessages_));
}

void ConsoleSession::setQuiet(bool quiet) {
    infoLines_.setQuiet(quiet);
    bar_.setEnabled(terminal_ && !quiet);
}

}  // namespace kv::cli
