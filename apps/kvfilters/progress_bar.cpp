#include "kvfilters/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "kvfilters/interrupt.h"

namespace kv::cli {
namespace {

int terminalColumns(std::FILE* stream) {
    struct winsize size;
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 20) return size.ws_col;
    return 80;
}

}  // namespace

int32_t ProgressBar::handle(int32_t command, const char* text) {
    switch (command) {
        case 0:
            caption_ = text ? text : "";
            percent_ = 0;
            drawnPercent_ = -1;
            if (!open_) start_ = std::chrono::steady_clock::now();
            open_ = true;
            if (drawn_) draw();
            return 1;
        case 1: {
            if (interruptRequested()) {
                handle(2, nullptr);
                return 0;
            }
            const double value = text ? std::strtod(text, nullptr) : 0.0;
            percent_ = static_cast<int>(std::clamp(std::isfinite(value) ? value : 0.0, 0.0, 100.0));
            if (percent_ != drawnPercent_) draw();
            return 1;
        }
        case 2:
            clearLine();
            open_ = false;
            return 1;
        default:
            return 1;
    }
}

void ProgressBar::draw() {
    if (!enabled_ || !open_) return;
    if (!drawn_ && std::chrono::steady_clock::now() - start_ < drawDelay_) return;
    const int columns = terminalColumns(stream_) - 1;
    const int barWidth = std::max(10, columns / 3);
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
    drawnPercent_ = -1;
}

void ProgressBar::setEnabled(bool enabled) {
    if (!enabled) clearLine();
    enabled_ = enabled;
}

ConsoleSession::ConsoleSession() : bar_(stderr, false), terminal_(isatty(fileno(stderr)) != 0) {
    bar_.setEnabled(terminal_);
    previousMessages_ = setMessageHandler([this](const char* text) {
        bar_.clearLine();
        std::fprintf(stderr, "kvfilters: %s\n", text);
        std::fflush(stderr);
    });
    previousProgress_ = setProgressHandler(
        [this](int32_t command, const char* text) { return bar_.handle(command, text); });
}

ConsoleSession::~ConsoleSession() {
    bar_.clearLine();
    setMessageHandler(std::move(previousMessages_));
    setProgressHandler(std::move(previousProgress_));
}

void ConsoleSession::setQuiet(bool quiet) {
    bar_.setEnabled(terminal_ && !quiet);
}

}  // namespace kv::cli
