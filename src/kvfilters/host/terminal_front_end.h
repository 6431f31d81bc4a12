// The terminal's front end: messages, the progress display, the information
// window and yes/no questions on text streams. While a TerminalFrontEnd lives
// its handlers are installed; its destruction restores the previous ones.
#pragma once

#include <cstdio>
#include <memory>

namespace kv {

class TerminalFrontEnd {
  public:
    // in: where answers to questions are read (null: every question is
    // answered No); out: where messages, progress and information go. Progress
    // lines are redrawn in place only when out is a terminal; elsewhere only
    // captions and information lines are written.
    TerminalFrontEnd(std::FILE* in, std::FILE* out);
    ~TerminalFrontEnd();
    TerminalFrontEnd(const TerminalFrontEnd&) = delete;
    TerminalFrontEnd& operator=(const TerminalFrontEnd&) = delete;

    // Acts like the Cancel button of the open display at its next report:
    // the cancel question is asked, and Yes cancels. Safe to call from a
    // signal handler (SIGINT).
    static void interrupt();

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace kv
