// The service contract through which every part of the library reaches people
// and memory: the message routine, the progress routine and memory handles.
// Front ends (the command line, a window, a test) install the handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "kvfilters/core/image_record.h"

namespace kv {

// Longest message, in characters; a longer text is cut.
inline constexpr std::size_t kMessageLength = 271;

// Formats like printf (cut at kMessageLength characters) and hands the text to
// the message handler; returns when the handler returns.
void errorBox(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The progress routine. command 0: open or retitle with caption text; 1: text
// is a decimal percentage, returns 0 when the user cancelled; 2: close; any
// other command (3: a report without display) does nothing. Every command goes
// to the progress handler; command 1 returns what it answers, all others 1.
int32_t progressWindow(int32_t command, const char* text);

// A zero-filled block of size bytes behind a handle, or null after reporting
// "Error allocating %ld KB of memory": also for a block of 4 MB or more that
// is larger than what the machine can still give the process
// (machineMemoryAvailable: its memory, rlimits and control groups), which the
// system would grant and then end the process for when its pages are used.
// freeHandle ignores null.
Handle allocHandle(std::size_t size);
void freeHandle(Handle handle);

// A zero-filled block of size bytes (from 1) mapped on its own, with 2 MB
// pages where hugePages asks for them and the system gives them on request
// (for blocks read and written all over: each such page is cleared whole on
// its first touch); null when the system has no room. Never from the heap:
// freeing it leaves the allocator's threshold for mapping later blocks as it
// was, where a large heap block freed would raise it and keep later large
// blocks (of every thread) in the heap for good. Release with unmapBlock and
// the same size.
void* mapZeroedBlock(std::size_t size, bool hugePages);
void unmapBlock(void* block, std::size_t size);

// Asks the system for 2 MB pages in the whole 2 MB pieces of a block, where it
// gives them on request: for large arrays read or written all over (fewer
// faults and translation misses, and cheaper to give back).
void preferHugePages(void* block, std::size_t size);

// Request statistics of allocHandle, in KB: the last and the largest request.
long lastRequestKB();
long largestRequestKB();

// Handles made by allocHandle and not yet released by freeHandle.
long liveHandles();

// Test hook: the n-th allocHandle call from now on fails as memory that has
// run out does (its message included, null returned); n = 0 lets every call
// through again. allocHandleCalls() counts the calls since the hook was last
// set, so that a test can run a tool with n = 1, 2, ... until the count stays
// below n.
void failAllocHandleAt(long n);
long allocHandleCalls();

using MessageHandler = std::function<void(const char* text)>;
using ProgressHandler = std::function<int32_t(int32_t command, const char* text)>;

// Install a handler; each returns the previous one. An empty function restores
// the default: messages go to stderr with a line end, progress answers 1.
MessageHandler setMessageHandler(MessageHandler handler);
ProgressHandler setProgressHandler(ProgressHandler handler);

// The stream of the few diagnostics that bypass the message routine (the
// correct tool's banner and its notes on the choice of passes): stderr unless
// a front end sets another; null drops them. Returns the previous stream.
std::FILE* diagnosticStream();
std::FILE* setDiagnosticStream(std::FILE* stream);

// The handlers of one call, on the thread that makes it: while a ServiceScope
// lives, errorBox and progressWindow on that thread go to its handlers (an
// empty one passes on to the scope around it, else to the process's) and
// other threads keep theirs. Scopes nest; each is destroyed on the thread that
// made it, innermost first. Row work on the pool sends no messages (threads.h),
// so a scope sees all of a tool's. A scope made with diagnostics false also
// drops the diagnostic stream's lines on its thread (diagnosticStream() is
// null there).
class ServiceScope {
  public:
    ServiceScope(MessageHandler messages, ProgressHandler progress, bool diagnostics = true);
    ~ServiceScope();
    ServiceScope(const ServiceScope&) = delete;
    ServiceScope& operator=(const ServiceScope&) = delete;

  private:
    friend void errorBox(const char* format, ...);
    friend int32_t progressWindow(int32_t command, const char* text);
    friend std::FILE* diagnosticStream();
    MessageHandler messages_;
    ProgressHandler progress_;
    bool diagnostics_;
    ServiceScope* outer_;
};

}  // namespace kv
