#include "kvfilters/core/services.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

namespace kv {
namespace {

void defaultMessage(const char* text) { std::fprintf(stderr, "%s\n", text); }
int32_t defaultProgress(int32_t, const char*) { return 1; }

MessageHandler& messageHandler() {
    static MessageHandler handler = defaultMessage;
    return handler;
}

ProgressHandler& progressHandler() {
    static ProgressHandler handler = defaultProgress;
    return handler;
}

std::FILE* gDiagnostics = stderr;

long gLastRequestKB = 0;
long gLargestRequestKB = 0;
long gLiveHandles = 0;
long gFailAt = 0;  // the call that fails; 0 none
long gCalls = 0;   // calls since the hook was set

}  // namespace

void errorBox(const char* format, ...) {
    char text[kMessageLength + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    messageHandler()(text);
}

int32_t progressWindow(int32_t command, const char* text) {
    const int32_t answer = progressHandler()(command, text ? text : "");
    // Only a report can be cancelled: whatever a handler answers to opening,
    // closing or a report without display, the caller goes on.
    return command == 1 ? answer : 1;
}

MessageHandler setMessageHandler(MessageHandler handler) {
    if (!handler) handler = defaultMessage;
    return std::exchange(messageHandler(), std::move(handler));
}

ProgressHandler setProgressHandler(ProgressHandler handler) {
    if (!handler) handler = defaultProgress;
    return std::exchange(progressHandler(), std::move(handler));
}

std::FILE* diagnosticStream() {
    return gDiagnostics;
}

std::FILE* setDiagnosticStream(std::FILE* stream) {
    return std::exchange(gDiagnostics, stream);
}

Handle allocHandle(std::size_t size) {
    const long kb = static_cast<long>(size / 1024);
    gLastRequestKB = kb;
    if (kb > gLargestRequestKB) gLargestRequestKB = kb;
    if (++gCalls == gFailAt) {
        errorBox("Error allocating %ld KB of memory", kb);
        return nullptr;
    }
    auto* handle = static_cast<unsigned char**>(std::malloc(sizeof(unsigned char*)));
    // calloc of 0 bytes may return null; ask for one byte so that a handle of
    // an empty block still points somewhere.
    unsigned char* block = handle ? static_cast<unsigned char*>(std::calloc(size ? size : 1, 1))
                                  : nullptr;
    if (!block) {
        std::free(handle);
        errorBox("Error allocating %ld KB of memory", kb);
        return nullptr;
    }
    *handle = block;
    ++gLiveHandles;
    return handle;
}

void freeHandle(Handle handle) {
    if (!handle) return;
    std::free(*handle);
    std::free(handle);
    --gLiveHandles;
}

long lastRequestKB() { return gLastRequestKB; }
long largestRequestKB() { return gLargestRequestKB; }
long liveHandles() { return gLiveHandles; }

void failAllocHandleAt(long n) {
    gFailAt = n;
    gCalls = 0;
}

long allocHandleCalls() { return gCalls; }

}  // namespace kv
