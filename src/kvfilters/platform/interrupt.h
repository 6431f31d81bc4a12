// Ctrl-C handling of the command line. The first SIGINT only sets a flag; the
// progress handler sees it and answers "cancel", so a running tool ends through
// its own clean-up and the command exits with kExitInterrupted, writing nothing.
// A second SIGINT removes the registered temporary files and ends the process
// at once with the default action.
#pragma once

namespace kv::cli {

// Installs the SIGINT handler for the lifetime of the guard and puts the
// previous one back afterwards. The flag is not cleared.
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

// True once SIGINT arrived (or requestInterrupt was called).
bool interruptRequested();
// What the signal handler does first; async-signal-safe.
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
