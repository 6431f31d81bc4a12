// The command line's ends of the library's services: a one-line progress bar
// on stderr that draws the shared progress display (kv::ProgressDisplay), and
// "kvfilters: <text>" lines on stderr for kv::errorBox. Ctrl-C acts as the
// display's Cancel button, confirmed: the next report answers "cancel".
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "kvfilters/core/info_service.h"
#include "kvfilters/core/services.h"
#include "kvfilters/host/info_window.h"
#include "kvfilters/host/progress_display.h"
#include "kvfilters/host/system_services.h"

namespace kv::cli {

// Draws "<caption> [=====     ]  42%" on one line of a terminal, redrawing in
// place. Nothing is drawn while disabled, nor before an operation has run for
// drawDelay (quick steps would only flicker).
class ProgressBar : public ProgressView {
  public:
    static constexpr std::chrono::milliseconds kDrawDelay{300};

    ProgressBar(std::FILE* stream, bool enabled, std::chrono::milliseconds drawDelay = kDrawDelay)
        : stream_(stream), enabled_(enabled), drawDelay_(drawDelay) {}

    // The display whose Cancel button an interrupt presses.
    void attach(ProgressDisplay* display) { display_ = display; }

    bool open(const char* title) override;
    void setTitle(const char* title) override;
    void show() override {}
    void setLines(const ProgressLines& lines) override;
    void processEvents() override;
    void close() override;

    // Clears the drawn line so that another line can be printed; the bar comes
    // back with the next percentage.
    void clearLine();

    void setEnabled(bool enabled);

  private:
    void draw();

    std::FILE* stream_;
    bool enabled_;
    std::chrono::milliseconds drawDelay_;
    ProgressDisplay* display_ = nullptr;
    bool open_ = false;
    bool drawn_ = false;
    int percent_ = 0;
    int drawnPercent_ = -1;
    std::string caption_;
    std::chrono::steady_clock::time_point start_;
};

// Prints the information window's texts as lines on stderr (unless quiet),
// clearing the progress bar first; an interrupt presses its Cancel button.
// Condensed, the texts make one line: the opening text and the current line,
// its line breaks as blanks, redrawn in place on a terminal and printed once
// when finished elsewhere.
class InfoLines : public InfoView {
  public:
    InfoLines(ProgressBar* bar, bool terminal) : bar_(bar), terminal_(terminal) {}
    void attach(InfoDisplay* display) { display_ = display; }
    void setQuiet(bool quiet) { quiet_ = quiet; }
    void setCondensed(bool condensed) { condensed_ = condensed; }

    bool open(const char*) override { return true; }
    void setTitle(const char*) override {}
    void setOpeningText(const char* text) override;
    void setCurrentLine(const char* text) override;
    void processEvents() override;
    void close() override {}

    // Ends the condensed line: a line feed after the drawn one, or the line
    // itself when nothing was drawn.
    void finish();

  private:
    void print(const char* text);
    void drawCondensed();

    ProgressBar* bar_;
    InfoDisplay* display_ = nullptr;
    bool terminal_;
    bool quiet_ = false;
    bool condensed_ = false;
    bool drawn_ = false;
    std::string opening_, current_;
};

// Installs the message, progress, information and question handlers for its
// lifetime and restores the previous ones afterwards. The bar is shown only on
// a terminal. Questions are answered Yes only for the cancel question after an
// interrupt (Ctrl-C is the confirmation); the command line asks nothing else.
class ConsoleSession {
  public:
    ConsoleSession();
    ~ConsoleSession();
    ConsoleSession(const ConsoleSession&) = delete;
    ConsoleSession& operator=(const ConsoleSession&) = delete;

    // --quiet: no progress bar and no information lines (messages still appear).
    void setQuiet(bool quiet);
    // The information lines as one line (InfoLines).
    void setCondensedInfo(bool condensed) { infoLines_.setCondensed(condensed); }

  private:
    ProgressBar bar_;
    ProgressDisplay display_;
    InfoLines infoLines_;
    InfoDisplay info_;
    bool terminal_;
    MessageHandler previousMessages_;
    ProgressHandler previousProgress_;
    InfoHandler previousInfo_;
    QuestionHandler previousQuestion_;
};

}  // namespace kv::cli
