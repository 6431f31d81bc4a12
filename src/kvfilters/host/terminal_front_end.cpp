/*
 * Connects the library's message, progress, information and question handlers to a pair of text
 * streams. Constructing the front end builds a view and a display for progress and for
 * information, links them both ways and then installs the handlers; destroying it puts the
 * previous handlers back. An interrupt only raises a flag, which the views poll in processEvents
 * and pass to their display as a press of Cancel.
 */
#include "kvfilters/host/terminal_front_end.h"

#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "kvfilters/core/info_service.h"
#include "kvfilters/core/services.h"
#include "kvfilters/host/info_window.h"
#include "kvfilters/host/progress_display.h"
#include "kvfilters/host/system_services.h"

namespace kv {
namespace {

// Setting a volatile sig_atomic_t is one of the few things a signal handler may do, so all further
// work waits for the next poll.
volatile std::sig_atomic_t gInterrupted = 0;

// Takes a pending interrupt, once.
bool takeInterrupt() {
    // Both views share the flag, and whichever polls first consumes it. Several interrupts before
    // one poll therefore count as a single Cancel.
    if (!gInterrupted) return false;
    gInterrupted = 0;
    return true;
}

class TerminalProgressView : public ProgressView {
  public:
    TerminalProgressView(std::FILE* out, bool redraw) : out_(out), redraw_(redraw) {}
    void attach(ProgressDisplay* display) { display_ = display; }

    bool open(const char* title) override {
        setTitle(title);
        return true;
    }
    void setTitle(const char* title) override {
        // A redrawn progress line has no newline yet; without this the caption would be appended
        // to it.
        endLine();
        std::fprintf(out_, "%s\n", title);
        std::fflush(out_);
    }
    void show() override {}
    void setLines(const ProgressLines& lines) override {
        if (!redraw_) return;
        // The carriage return moves back to the start of the line, so each report overwrites the
        // last one. The flush is needed because no newline is written.
        std::fprintf(out_, "\r%s  %s  %s", lines.percent.c_str(), lines.requests.c_str(),
                     lines.usage.c_str());
        std::fflush(out_);
        inLine_ = true;
    }
    void processEvents() override {
        if (takeInterrupt()) display_->cancelPressed();
    }
    void close() override { endLine(); }

  private:
    void endLine() {
        // Writes the newline only when a progress line is pending, so calling it twice or on a
        // stream without redrawing adds no blank line.
        if (inLine_) std::fputc('\n', out_);
        inLine_ = false;
    }
    std::FILE* out_;
    bool redraw_;
    bool inLine_ = false;
    ProgressDisplay* display_ = nullptr;
};

// Writes each text as a line of its own and never redraws, so it behaves the same on a terminal
// and in a file. Titles are dropped.
class TerminalInfoView : public InfoView {
  public:
    explicit TerminalInfoView(std::FILE* out) : out_(out) {}
    void attach(InfoDisplay* display) { display_ = display; }

    bool open(const char*) override { return true; }
    void setTitle(const char*) override {}
    void setOpeningText(const char* text) override { line(text); }
    void setCurrentLine(const char* text) override { line(text); }
    void processEvents() override {
        if (takeInterrupt()) display_->cancelPressed();
    }
    void close() override {}

  private:
    void line(const char* text) {
        std::fprintf(out_, "%s\n", text);
        std::fflush(out_);
    }
    std::FILE* out_;
    InfoDisplay* display_ = nullptr;
};

bool askOnTerminal(std::FILE* in, std::FILE* out, const char* question) {
    std::fprintf(out, "\n%s: %s [y/N] ", kDialogCaption, question);
    std::fflush(out);
    // With no input the prompt line is still finished, so that later output starts on a fresh
    // line.
    if (!in) {
        std::fputc('\n', out);
        return false;
    }
    char answer[64];
    // End of input and read errors mean No. Otherwise only the first character decides: "yes" and
    // "Y" are Yes, while an empty line or " y" is No.
    if (!std::fgets(answer, sizeof answer, in)) return false;
    return answer[0] == 'y' || answer[0] == 'Y';
}

}  // namespace

// Each view is declared before the display that receives its address, so it is built first and
// destroyed last.
struct TerminalFrontEnd::State {
    State(std::FILE* in, std::FILE* out)
        : progressView(out, ::isatty(::fileno(out)) != 0),
          progress(&progressView),
          infoView(out),
          info(&infoView) {
        // The displays got their views above; this closes the loop in the other direction. It must
        // come before the handlers are installed, because processEvents uses display_ without a
        // null check.
        progressView.attach(&progress);
        infoView.attach(&info);
        previousMessage = setMessageHandler([out](const char* text) {
            std::fprintf(out, "%s: %s\n", kDialogCaption, text);
            std::fflush(out);
        });
        previousProgress = setProgressHandler(progressHandlerFor(&progress));
        previousInfo = setInfoHandler(infoHandlerFor(&info));
        previousQuestion = setQuestionHandler(
            [in, out](const char* question) { return askOnTerminal(in, out, question); });
    }
    // The body runs before the members are destroyed, so no installed handler is left pointing at
    // a dead display. Nested front ends must end in reverse order of creation, or an older set of
    // handlers would be put back too early.
    ~State() {
        setQuestionHandler(previousQuestion);
        setInfoHandler(previousInfo);
        setProgressHandler(previousProgress);
        setMessageHandler(previousMessage);
    }
    TerminalProgressView progressView;
    ProgressDisplay progress;
    TerminalInfoView infoView;
    InfoDisplay info;
    MessageHandler previousMessage;
    ProgressHandler previousProgress;
    InfoHandler previousInfo;
    QuestionHandler previousQuestion;
};

TerminalFrontEnd::TerminalFrontEnd(std::FILE* in, std::FILE* out)
    : state_(std::make_unique<State>(in, out)) {
    // Drops an interrupt raised before this front end existed, which would otherwise cancel its
    // first display.
    gInterrupted = 0;
}

TerminalFrontEnd::~TerminalFrontEnd() = default;

void TerminalFrontEnd::interrupt() {
    gInterrupted = 1;
}

}  // namespace kv
