// While alive, what the library prints to stdout (the script reader's image
// count, for one) goes to stderr or nowhere, so that stdout carries only what
// a command means to print there.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace kv::cli {

class StdoutRedirect {
  public:
    // to: a descriptor to send stdout to, or -1 for nowhere (/dev/null).
    explicit StdoutRedirect(int to) {
        std::fflush(stdout);
        const int target = to >= 0 ? to : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (target >= 0) saved_ = ::dup(STDOUT_FILENO);
        if (saved_ >= 0) ::dup2(target, STDOUT_FILENO);
        if (to < 0 && target >= 0) ::close(target);
    }
    ~StdoutRedirect() {
        std::fflush(stdout);
        if (saved_ < 0) return;
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    StdoutRedirect(const StdoutRedirect&) = delete;
    StdoutRedirect& operator=(const StdoutRedirect&) = delete;

  private:
    int saved_ = -1;
};

class StdoutToStderr : public StdoutRedirect {
  public:
    StdoutToStderr() : StdoutRedirect(STDERR_FILENO) {}
};

class StdoutDropped : public StdoutRedirect {
  public:
    StdoutDropped() : StdoutRedirect(-1) {}
};

}  // namespace kv::cli
