// Ctrl-C, SIGTERM and SIGHUP handling of the command line. The first of them
// only sets a flag; the progress handler sees it and answers "cancel", so a
// running tool ends through its own clean-up (temporary files and run buffers
// removed) and the command exits with 128 + the signal's number (130 for
// Ctrl-C, 143 for SIGTERM, 129 for SIGHUP), writing nothing. A second signal
// removes the registered temporary files and ends the process at once with
// that signal's default action.
#pragma once

namespace kv::cli {

// Installs the handlers for the lifetime of the guard and puts the previous
// ones back afterwards. The flag is not cleared.
class InterruptGuard {
  public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

  private:
    struct Saved;
    Saved* saved_;
};

// True once SIGINT, SIGTERM or SIGHUP arrived (or requestInterrupt was called).
bool interruptRequested();
// The signal that asked the run to stop (SIGINT for requestInterrupt), 0 when none.
int interruptSignal();
// What the signal handler does first (as SIGINT); async-signal-safe.
void requestInterrupt();
void clearInterrupt();

// Temporary files that a second SIGINT removes before the process dies. At most
// kTemporarySlots paths of up to 4095 bytes; registerTemporaryFile returns the
// slot, or -1 when none is free or the path is too long (the file is then
// simply not cleaned up by a forced exit).
inline constexpr int kTemporarySlots = 8;
int registerTemporaryFile(const char* path);
void unregisterTemporaryFile(int slot);

}  // namespace kv::cli
