#include "kvfilters/core/services.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "kvfilters/core/static_tls.h"
#include "kvfilters/core/threads.h"
#include "kvfilters/core/memory_usage.h"

namespace kv {
namespace {

void defaultMessage(const char* text) {
    std::fprintf(stderr, "%s\n", text);
}
int32_t defaultProgress(int32_t, const char*) {
    return 1;
}

// The function-local static is built on first use, so static initialisers in other source files
// can already report.
MessageHandler& messageHandler() {
    static MessageHandler handler = defaultMessage;
    return handler;
}

ProgressHandler& progressHandler() {
    static ProgressHandler handler = defaultProgress;
    return handler;
}

std::FILE* gDiagnostics = stderr;

thread_local ServiceScope* innermostScope KV_STATIC_TLS = nullptr;

long gLastRequestKB = 0;
long gLargestRequestKB = 0;
long gLiveHandles = 0;
long gFailAt = 0;  // the call that fails; 0 none
long gCalls = 0;   // calls since the hook was set

// A handle is the first member of its box, which knows how its block was had.
struct HandleBox {
    unsigned char* block;
    std::size_t mapped;  // the size of a block mapped on its own; 0: from the heap
    bool hugePages;      // the system was asked for 2 MB pages
};

// Blocks from this size on are mapped on their own, so that their pages come
// from the system zero-filled, on whichever thread first writes them. From
// the heap, a large block that an earlier one left there (the allocator
// raises its mapping threshold to the largest block freed) would be cleared
// by calloc on the calling thread before any row could start.
constexpr std::size_t kMappedBlock = std::size_t{4} << 20;

// Whether the system gives 2 MB pages to a mapping that asks for them.
bool hugePagesOnRequest() {
    static const bool available = [] {
        std::FILE* file = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
        if (!file) return false;
        char text[128] = {};
        const bool read = std::fgets(text, sizeof text, file) != nullptr;
        std::fclose(file);
        return read && std::strstr(text, "[never]") == nullptr;
    }();
    return available;
}

// A block mapped on its own, zero-filled; null when the system has no room.
// Its pages are asked to be 2 MB ones where the system has them: each then
// comes with one fault instead of 512, and goes back as cheaply.
unsigned char* mapBlock(std::size_t size, bool* hugePages) {
    void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return nullptr;
    *hugePages = false;
#ifdef MADV_HUGEPAGE
    if (hugePagesOnRequest()) *hugePages = ::madvise(pages, size, MADV_HUGEPAGE) == 0;
#endif
    return static_cast<unsigned char*>(pages);
}

// A large block of small pages gives them back to the system in pieces on
// the pool before it is unmapped: unmapping it whole would give them back
// one by one on this thread.
void releasePages(unsigned char* block, std::size_t size) {
#ifdef MADV_DONTNEED
    constexpr std::uintptr_t kPage = 4096;
    constexpr std::size_t kLarge = std::size_t{16} << 20, kPiece = std::size_t{2} << 20;
    if (size < kLarge) return;
    const std::uintptr_t first =
        (reinterpret_cast<std::uintptr_t>(block) + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(block) + size) & ~(kPage - 1);
    if (end <= first) return;
    const std::size_t pieces = (end - first + kPiece - 1) / kPiece;
    RowJob job;
    job.first = 0;
    job.last = int32_t(pieces);
    job.slots = rowSlots(job.last, 1);
    job.rowsMayFail = false;
    job.row = [&](int32_t piece, int32_t) {
        const std::uintptr_t from = first + std::uintptr_t(piece) * kPiece;
        ::madvise(reinterpret_cast<void*>(from), std::min<std::uintptr_t>(kPiece, end - from),
                  MADV_DONTNEED);
        return true;
    };
    if (job.slots > 1) runRows(job);
#else
    (void)block;
    (void)size;
#endif
}

}  // namespace

void errorBox(const char* format, ...) {
    char text[kMessageLength + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    for (ServiceScope* scope = innermostScope; scope; scope = scope->outer_)
        if (scope->messages_) return scope->messages_(text);
    messageHandler()(text);
}

int32_t progressWindow(int32_t command, const char* text) {
    const ProgressHandler* handler = &progressHandler();
    for (ServiceScope* scope = innermostScope; scope; scope = scope->outer_)
        if (scope->progress_) {
            handler = &scope->progress_;
            break;
        }
    const int32_t answer = (*handler)(command, text ? text : "");
    // Only a report can be cancelled: whatever a handler answers to opening,
    // closing or a report without display, the caller goes on.
    return command == 1 ? answer : 1;
}

MessageHandler setMessageHandler(MessageHandler handler) {
    // Calling an empty std::function throws, so the default takes its place before the exchange.
    if (!handler) handler = defaultMessage;
    return std::exchange(messageHandler(), std::move(handler));
}

ProgressHandler setProgressHandler(ProgressHandler handler) {
    if (!handler) handler = defaultProgress;
    return std::exchange(progressHandler(), std::move(handler));
}

ServiceScope::ServiceScope(MessageHandler messages, ProgressHandler progress, bool diagnostics)
    : messages_(std::move(messages)),
      progress_(std::move(progress)),
      diagnostics_(diagnostics),
      outer_(innermostScope) {
    innermostScope = this;
}

ServiceScope::~ServiceScope() { innermostScope = outer_; }

std::FILE* diagnosticStream() {
    for (ServiceScope* scope = innermostScope; scope; scope = scope->outer_)
        if (!scope->diagnostics_) return nullptr;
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
    // A large block the machine cannot give (its memory, the process's
    // limits, its control groups) would be granted by the system all the
    // same and end the run when its pages are touched: refused here instead.
    if (size >= kMappedBlock) {
        const int64_t left = machineMemoryAvailable();
        if (left >= 0 && static_cast<uint64_t>(size) > static_cast<uint64_t>(left)) {
            errorBox("Error allocating %ld KB of memory", kb);
            return nullptr;
        }
    }
    auto* box = static_cast<HandleBox*>(std::malloc(sizeof(HandleBox)));
    unsigned char* block = nullptr;
    if (box) {
        box->mapped = size >= kMappedBlock ? size : 0;
        box->hugePages = false;
        if (box->mapped) {
            block = mapBlock(size, &box->hugePages);
        } else {
            // calloc of 0 bytes may return null; ask for one byte so that a
            // handle of an empty block still points somewhere.
            block = static_cast<unsigned char*>(std::calloc(size ? size : 1, 1));
        }
    }
    if (!block) {
        std::free(box);
        errorBox("Error allocating %ld KB of memory", kb);
        return nullptr;
    }
    box->block = block;
    ++gLiveHandles;
    return &box->block;
}

void* mapZeroedBlock(std::size_t size, bool hugePages) {
    if (size == 0) return nullptr;
    if (hugePages) {
        bool asked = false;
        return mapBlock(size, &asked);
    }
    void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}

void unmapBlock(void* block, std::size_t size) {
    if (block) ::munmap(block, size);
}

void preferHugePages(void* block, std::size_t size) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (at + kHuge - 1) & ~(kHuge - 1), end = (at + size) & ~(kHuge - 1);
    if (block && end > first && hugePagesOnRequest())
        ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)block;
    (void)size;
#endif
}

void freeHandle(Handle handle) {
    if (!handle) return;
    HandleBox* box = reinterpret_cast<HandleBox*>(handle);
    if (box->mapped) {
        if (!box->hugePages) releasePages(box->block, box->mapped);
        ::munmap(box->block, box->mapped);
    } else {
        std::free(box->block);
    }
    std::free(box);
    --gLiveHandles;
}

long lastRequestKB() {
    return gLastRequestKB;
}
long largestRequestKB() {
    return gLargestRequestKB;
}
long liveHandles() {
    return gLiveHandles;
}

void failAllocHandleAt(long n) {
    gFailAt = n;
    gCalls = 0;
}

long allocHandleCalls() {
    return gCalls;
}

}  // namespace kv
