#include "kvfilters/platform/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace kv::cli {
namespace {

volatile sig_atomic_t gInterrupted = 0;

// Slots are written by the main thread and read by the signal handler: the
// path is complete before its in-use flag is raised, and the flag is lowered
// before the path may change.
volatile sig_atomic_t gSlotUsed[kTemporarySlots] = {};
char gSlotPath[kTemporarySlots][4096];

extern "C" void onInterrupt(int) {
    if (gInterrupted) {
        for (int i = 0; i < kTemporarySlots; ++i)
            if (gSlotUsed[i]) unlink(gSlotPath[i]);
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(SIGINT, &fallback, nullptr);
        raise(SIGINT);
        return;
    }
    gInterrupted = 1;
}

}  // namespace

struct InterruptGuard::Saved {
    struct sigaction previous;
};

InterruptGuard::InterruptGuard() : saved_(new Saved) {
    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // Reads and writes carry on; the flag is seen at the next progress report,
    // so an interrupt never shows up as a spurious I/O error.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &saved_->previous);
}

InterruptGuard::~InterruptGuard() {
    sigaction(SIGINT, &saved_->previous, nullptr);
    delete saved_;
}

bool interruptRequested() {
    return gInterrupted != 0;
}
void requestInterrupt() {
    gInterrupted = 1;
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
