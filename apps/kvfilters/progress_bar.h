// The command line's ends of the library's services: a one-line progress bar
// on stderr for kv::progressWindow, and "kvfilters: <text>" lines on stderr for
// kv::errorBox. Progress answers "cancel" once an interrupt was requested.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "kvfilters/core/services.h"

namespace kv::cli {

// Draws "<caption> [=====     ]  42%" on one line of a terminal, redrawing in
// place. Nothing is drawn while disabled, nor before an operation has run for
// drawDelay (quick steps would only flicker).
class ProgressBar {
  public:
    static constexpr std::chrono::milliseconds kDrawDelay{300};

    ProgressBar(std::FILE* stream, bool enabled, std::chrono::milliseconds drawDelay = kDrawDelay)
        : stream_(stream), enabled_(enabled), drawDelay_(drawDelay) {}

    // The progress routine's contract: 0 caption, 1 percentage (answers 0 when
    // an interrupt was requested, and closes), 2 close, others nothing.
    int32_t handle(int32_t command, const char* text);

    // Clears the drawn line so that another line can be printed; the bar comes
    // back with the next percentage.
    void clearLine();

    void setEnabled(bool enabled);

  private:
    void draw();

    std::FILE* stream_;
    bool enabled_;
    std::chrono::milliseconds drawDelay_;
    bool open_ = false;
    bool drawn_ = false;
    int percent_ = 0;
    int drawnPercent_ = -1;
    std::string caption_;
    std::chrono::steady_clock::time_point start_;
};

// Installs the message and progress handlers for its lifetime and restores the
// previous ones afterwards. The bar is shown only on a terminal.
class ConsoleSession {
  public:
    ConsoleSession();
    ~ConsoleSession();
    ConsoleSession(const ConsoleSession&) = delete;
    ConsoleSession& operator=(const ConsoleSession&) = delete;

    // --quiet: no progress bar (messages still appear).
    void setQuiet(bool quiet);

  private:
    ProgressBar bar_;
    bool terminal_;
    MessageHandler previousMessages_;
    ProgressHandler previousProgress_;
};

}  // namespace kv::cli
