#include "kvfilters/core/threads.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "kvfilters/core/static_tls.h"

namespace kv {
namespace {

std::atomic<int32_t> chosenCount{0};

int32_t coresAvailable() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return std::min(n, int(kMaxThreads));
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? int32_t(std::min(n, unsigned(kMaxThreads))) : 1;
}

int32_t environmentCount() {
    const char* text = std::getenv("KV_THREADS");
    if (!text || !*text) return 0;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1) return 0;
    return value > kMaxThreads ? kMaxThreads : int32_t(value);
}

// Rows of a job: not started, running, done, failed.
enum RowState : uint8_t { kWaiting = 0, kRunning = 1, kDoneRow = 2, kFailedRow = 3 };

thread_local bool insideWorker KV_STATIC_TLS = false;

struct Job {
    const RowJob* spec = nullptr;
    int32_t slots = 1;
    int32_t chunk = 1;
    int32_t window = 1;                  // rows that may start ahead of the frontier
    std::atomic<int32_t> next{0};        // first row not handed out
    std::atomic<int32_t> frontier{0};    // rows before it are through the caller
    std::atomic<int32_t> nextCancel{0};  // first row at or after the frontier that may cancel
    std::atomic<bool> stop{false};
    std::atomic<int32_t> nextSlot{1};
    std::unique_ptr<std::atomic<uint8_t>[]> state;
    std::unique_ptr<bool[]> saved;  // the row's bytes are in the ring
    unsigned char* ring = nullptr;  // window x writtenBytes, the pool's

    unsigned char* rowBytes(int32_t row) const {
        return spec->written + std::ptrdiff_t(row - spec->first) * spec->writtenStride;
    }
    unsigned char* ringBytes(int32_t row) const {
        return ring + std::size_t(row % window) * spec->writtenBytes;
    }
};

class Pool {
  public:
    std::mutex mutex;
    std::condition_variable workReady;  // a job to join
    std::condition_variable changed;    // a row done, the frontier moved, a worker left
    Job* job = nullptr;
    uint64_t generation = 0;
    int32_t participants = 0;
    int32_t workers = 0;
    bool busy = false;
    // The saved rows' room, kept from job to job (one job at a time), so
    // that its pages are had once.
    std::unique_ptr<unsigned char[]> ring;
    std::size_t ringSize = 0;

    unsigned char* ringOf(std::size_t size) {
        if (size > ringSize) {
            ring.reset();
            ring.reset(new (std::nothrow) unsigned char[size]);
            ringSize = ring ? size : 0;
        }
        return ring.get();
    }
    // A room larger than the usual (rows very wide, many threads) is not kept.
    void releaseLargeRing() {
        if (ringSize > (std::size_t{16} << 20)) {
            ring.reset();
            ringSize = 0;
        }
    }

    // Starts workers until there are `count`; under the mutex. Returns how
    // many there are.
    int32_t ensureWorkers(int32_t count) {
        while (workers < count) {
            // Signals go to the threads that run the program, not to workers.
            sigset_t all, previous;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, &previous);
            try {
                std::thread([this] { workerLoop(); }).detach();
                ++workers;
            } catch (const std::system_error&) {
                pthread_sigmask(SIG_SETMASK, &previous, nullptr);
                break;
            }
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        }
        return workers;
    }

    void workerLoop();
};

// The pool lives for the process; a forked child starts with a new one (the
// old one's threads did not come along).
std::atomic<Pool*> pool{nullptr};

void forgetPoolInChild() {
    pool.store(nullptr);
}

Pool& thePool() {
    static std::mutex creation;
    Pool* p = pool.load(std::memory_order_acquire);
    if (p) return *p;
    std::lock_guard<std::mutex> lock(creation);
    p = pool.load(std::memory_order_acquire);
    if (!p) {
        static const bool registered = [] {
            pthread_atfork(nullptr, nullptr, forgetPoolInChild);
            return true;
        }();
        (void)registered;
        p = new Pool;  // never freed: detached workers may still wait on it at exit
        pool.store(p, std::memory_order_release);
    }
    return *p;
}

bool runOne(const RowJob& spec, int32_t row, int32_t slot) {
    try {
        return spec.row(row, slot);
    } catch (...) {
        return false;
    }
}

// Whether rows up to `last` may start: those that will save their bytes
// need a place in the ring, which the rows before frontier + window have;
// rows before the next possible cancel, of a job whose rows never fail, save
// nothing.
bool mayStart(const Job& j, int32_t last) {
    return last < j.frontier.load() + j.window ||
           (!j.spec->rowsMayFail && last < j.nextCancel.load());
}

// Hands out the next chunk unless its rows may not start yet; a worker then
// waits, the caller (wait false) does not.
bool takeChunk(Pool& p, Job& j, bool wait, int32_t* start) {
    const int32_t last = j.spec->last;
    int32_t next = j.next.load();
    for (;;) {
        if (j.stop.load() || next >= last) return false;
        const int32_t end = std::min(next + j.chunk, last);
        if (!mayStart(j, end - 1)) {
            if (!wait) return false;
            std::unique_lock<std::mutex> lock(p.mutex);
            p.changed.wait(lock, [&] { return j.stop.load() || mayStart(j, end - 1); });
            next = j.next.load();
            continue;
        }
        if (j.next.compare_exchange_weak(next, end)) {
            *start = next;
            return true;
        }
    }
}

// A destination the system has not given pages yet would get them twice if
// it were read before the row writes it: first the shared page of zeros, then
// its own. Touched for writing (adding 0 changes nothing, and no other thread
// writes the row), each page comes once.
void touchForWriting(unsigned char* bytes, std::size_t size) {
    constexpr std::uintptr_t kPage = 4096;
    unsigned char* const end = bytes + size;
    for (unsigned char* p = bytes; p < end;) {
        __atomic_fetch_add(p, 0, __ATOMIC_RELAXED);
        p = reinterpret_cast<unsigned char*>((reinterpret_cast<std::uintptr_t>(p) | (kPage - 1)) +
                                             1);
    }
}

void runChunk(Pool& p, Job& j, int32_t start, int32_t slot) {
    const RowJob& spec = *j.spec;
    const int32_t end = std::min(start + j.chunk, spec.last);
    for (int32_t r = start; r < end; ++r) {
        if (j.stop.load(std::memory_order_relaxed)) return;
        const int32_t i = r - spec.first;
        // An older nextCancel is smaller: the bytes are then saved needlessly.
        if (spec.written && (spec.rowsMayFail || r >= j.nextCancel.load())) {
            touchForWriting(j.rowBytes(r), spec.writtenBytes);
            std::memcpy(j.ringBytes(r), j.rowBytes(r), spec.writtenBytes);
            j.saved[i] = true;
        }
        j.state[i].store(kRunning, std::memory_order_relaxed);
        const bool ok = runOne(spec, r, slot);
        {
            std::lock_guard<std::mutex> lock(p.mutex);
            j.state[i].store(ok ? kDoneRow : kFailedRow, std::memory_order_release);
        }
        p.changed.notify_all();
        if (!ok) return;
    }
}

void Pool::workerLoop() {
    insideWorker = true;
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        workReady.wait(lock, [&] { return job != nullptr && generation != seen; });
        seen = generation;
        Job* j = job;
        const int32_t slot = j->nextSlot.fetch_add(1);
        if (slot >= j->slots) continue;
        ++participants;
        lock.unlock();
        int32_t start = 0;
        while (takeChunk(*this, *j, true, &start)) runChunk(*this, *j, start, slot);
        lock.lock();
        --participants;
        changed.notify_all();
    }
}

RowOutcome runSerially(const RowJob& spec) {
    for (int32_t r = spec.first; r < spec.last; ++r) {
        if (spec.beforeRow && !spec.beforeRow(r)) return {RowOutcome::kCancelled, r};
        if (!runOne(spec, r, 0)) return {RowOutcome::kFailed, r};
    }
    return {RowOutcome::kDone, spec.last};
}

}  // namespace

int32_t threadCount() {
    const int32_t chosen = chosenCount.load();
    if (chosen > 0) return chosen;
    const int32_t fromEnvironment = environmentCount();
    return fromEnvironment > 0 ? fromEnvironment : coresAvailable();
}

void setThreadCount(int32_t count) {
    chosenCount.store(count <= 0 ? 0 : std::min(count, kMaxThreads));
}

int32_t rowSlots(int32_t rows, int32_t chunk) {
    if (rows <= 0) return 1;
    const int64_t chunks = (int64_t(rows) + std::max(chunk, 1) - 1) / std::max(chunk, 1);
    return int32_t(std::max<int64_t>(1, std::min<int64_t>(threadCount(), chunks)));
}

RowOutcome runRows(const RowJob& spec) {
    if (spec.last <= spec.first) return {RowOutcome::kDone, spec.last};
    const int32_t rows = spec.last - spec.first;
    const int32_t chunk = std::max(spec.chunk, 1);
    int32_t slots = std::min(std::max(spec.slots, 1), rowSlots(rows, chunk));
    if (slots <= 1 || insideWorker) return runSerially(spec);

    Pool& p = thePool();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (p.busy) return runSerially(spec);
        slots = std::min(slots, p.ensureWorkers(slots - 1) + 1);
        if (slots <= 1) return runSerially(spec);
        p.busy = true;
    }
    auto release = [&p] {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.busy = false;
    };

    Job j;
    j.spec = &spec;
    j.slots = slots;
    j.chunk = chunk;
    // Rows saved at a time: a few per thread, or as many as the room holds, so
    // that a thread the system holds back stops the others late.
    int32_t window = rows;
    if (spec.written)
        window = static_cast<int32_t>(std::min<std::size_t>(
            rows,
            std::max<std::size_t>(std::size_t(2) * slots * chunk,
                                  spec.savedBytes / std::max<std::size_t>(spec.writtenBytes, 1))));
    j.window = window;
    j.next.store(spec.first);
    j.frontier.store(spec.first);
    // The first row from `from` on where beforeRow may cancel (last: none).
    auto nextCancelFrom = [&spec](int32_t from) {
        if (!spec.beforeRow) return spec.last;
        if (!spec.mayCancel) return from;
        while (from < spec.last && !spec.mayCancel(from)) ++from;
        return from;
    };
    j.nextCancel.store(nextCancelFrom(spec.first));
    j.state.reset(new (std::nothrow) std::atomic<uint8_t>[std::size_t(rows)]());
    if (spec.written) {
        j.saved.reset(new (std::nothrow) bool[std::size_t(rows)]());
        j.ring = p.ringOf(std::size_t(j.window) * spec.writtenBytes);
    }
    if (!j.state || (spec.written && (!j.saved || !j.ring))) {
        release();
        return runSerially(spec);
    }

    {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.job = &j;
        ++p.generation;
    }
    p.workReady.notify_all();

    RowOutcome outcome{RowOutcome::kDone, spec.last};
    int32_t restoreFrom = spec.last;
    int32_t processed = spec.first;
    bool reported = false;  // beforeRow(processed) was called
    while (processed < spec.last) {
        if (!reported) {
            if (spec.beforeRow && !spec.beforeRow(processed)) {
                outcome = {RowOutcome::kCancelled, processed};
                restoreFrom = processed;
                break;
            }
            reported = true;
        }
        const uint8_t state = j.state[processed - spec.first].load(std::memory_order_acquire);
        if (state == kDoneRow) {
            ++processed;
            reported = false;
            if (j.nextCancel.load() < processed) j.nextCancel.store(nextCancelFrom(processed));
            {
                std::lock_guard<std::mutex> lock(p.mutex);
                j.frontier.store(processed);
            }
            p.changed.notify_all();
            continue;
        }
        if (state == kFailedRow) {
            outcome = {RowOutcome::kFailed, processed};
            restoreFrom = processed + 1;
            break;
        }
        int32_t start = 0;
        if (takeChunk(p, j, false, &start)) {
            runChunk(p, j, start, 0);
            continue;
        }
        // The row is being computed elsewhere.
        std::unique_lock<std::mutex> lock(p.mutex);
        p.changed.wait(lock, [&] {
            return j.state[processed - spec.first].load(std::memory_order_acquire) >= kDoneRow;
        });
    }

    {
        std::lock_guard<std::mutex> lock(p.mutex);
        j.stop.store(true);
        p.job = nullptr;
    }
    p.changed.notify_all();
    std::unique_lock<std::mutex> lock(p.mutex);
    p.changed.wait(lock, [&] { return p.participants == 0; });
    // The ring is the pool's: put the rows back before another job may take it.
    if (spec.written)
        for (int32_t r = restoreFrom; r < spec.last; ++r)
            if (j.saved[r - spec.first])
                std::memcpy(j.rowBytes(r), j.ringBytes(r), spec.writtenBytes);
    p.releaseLargeRing();
    p.busy = false;
    return outcome;
}

}  // namespace kv
