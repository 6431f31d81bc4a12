#include "kvfilters/platform/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <iterator>

namespace kv::cli {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The signal that asked the run to stop (0: none yet).
volatile sig_atomic_t gInterrupted = 0;

// Slots are written by the main thread and read by the signal handler: the
// path is complete before its in-use flag is raised, and the flag is lowered
// before the path may change.
volatile sig_atomic_t gSlotUsed[kTemporarySlots] = {};
char gSlotPath[kTemporarySlots][4096];

extern "C" void onInterrupt(int signal) {
    if (gInterrupted) {
        for (int i = 0; i < kTemporarySlots; ++i)
            if (gSlotUsed[i]) unlink(gSlotPath[i]);
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(signal, &fallback, nullptr);
        raise(signal);
        return;
    }
    gInterrupted = signal;
}

}  // namespace

struct InterruptGuard::Saved {
    struct sigaction previous[std::size(kSignals)];
};

InterruptGuard::InterruptGuard() : saved_(new Saved) {
    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    for (int signal : kSignals) sigaddset(&action.sa_mask, signal);
    // Reads and writes carry on; the flag is seen at the next progress report,
    // so an interrupt never shows up as a spurious I/O error.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &action, &saved_->previous[i]);
}

InterruptGuard::~InterruptGuard() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &saved_->previous[i], nullptr);
    delete saved_;
}

bool interruptRequested() {
    return gInterrupted != 0;
}
int interruptSignal() {
    return gInterrupted;
}
void requestInterrupt() {
    if (!gInterrupted) gInterrupted = SIGINT;
}
void clearInterrupt() {
    gInterrupted = 0;
}

int registerTemporaryFile(const char* path) {
    const std::size_t length = std::strlen(path);
    if (length >= sizeof gSlotPath[0]) return -1;
    for (int i = 0; i < kTemporarySlots; ++i) {
        if (gSlotUsed[i]) continue;
        std::memcpy(gSlotPath[i], path, length + 1);
        gSlotUsed[i] = 1;
        return i;
    }
    return -1;
}

void unregisterTemporaryFile(int slot) {
    if (slot >= 0 && slot < kTemporarySlots) gSlotUsed[slot] = 0;
}

}  // namespace kv::cli
