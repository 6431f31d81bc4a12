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

constexpr int64_t kNoRow = INT64_MIN;

// Saved bytes go round a ring in row order: row r's from place(r) on,
// place(r + 1) - place(r) of them, at their place modulo the ring's size. A
// row may save once the rows from the frontier to it fit.
struct Job {
    const RowJob* rowJob = nullptr;
    int32_t slots = 1;
    int32_t chunk = 1;
    int32_t maxChunk = 1;
    bool saving = false;  // rows may save their bytes
    // Apart by who writes them and how often: workers take rows, the caller
    // moves the frontier, each waiter says it waits.
    alignas(64) std::atomic<int32_t> next{0};      // first row not handed out
    alignas(64) std::atomic<int32_t> frontier{0};  // rows before it are through the caller
    std::atomic<int32_t> nextCancel{0};  // first row at or after the frontier that may cancel
    std::atomic<bool> stop{false};
    alignas(64) std::atomic<int64_t> awaited{kNoRow};  // the row the caller sleeps on
    alignas(64) std::atomic<int32_t> roomWaiters{0};   // workers asleep until rows may start
    std::atomic<int32_t> nextSlot{1};
    std::unique_ptr<std::atomic<uint8_t>[]> state;
    std::unique_ptr<bool[]> saved;  // the row's bytes are in the ring
    // With RowJob::writtenPart: each row's first byte that it may change, and
    // the places (rows + 1); else every row's bytes whole.
    std::unique_ptr<std::size_t[]> partOffset;
    std::unique_ptr<uint64_t[]> places;
    unsigned char* ring = nullptr;  // the pool's
    std::size_t ringSize = 0;

    unsigned char* rowBytes(int32_t row) const {
        return rowJob->written + std::ptrdiff_t(row - rowJob->first) * rowJob->writtenStride;
    }
    uint64_t place(int32_t row) const {
        const std::size_t i = std::size_t(row - rowJob->first);
        return places ? places[i] : uint64_t(i) * rowJob->writtenBytes;
    }
    std::size_t offset(int32_t row) const {
        return partOffset ? partOffset[std::size_t(row - rowJob->first)] : 0;
    }
    void save(int32_t row) const { copyRing(row, true); }
    void restore(int32_t row) const { copyRing(row, false); }

  private:
    void copyRing(int32_t row, bool toRing) const {
        unsigned char* bytes = rowBytes(row) + offset(row);
        std::size_t size = std::size_t(place(row + 1) - place(row));
        if (size == 0) return;
        std::size_t at = std::size_t(place(row) % ringSize);
        while (size > 0) {
            const std::size_t piece = std::min(size, ringSize - at);
            if (toRing)
                std::memcpy(ring + at, bytes, piece);
            else
                std::memcpy(bytes, ring + at, piece);
            bytes += piece;
            size -= piece;
            at = 0;
        }
    }
};

class Pool {
  public:
    std::mutex mutex;
    std::condition_variable workReady;  // a job to join
    std::condition_variable rowDone;    // the row the caller waits for is done
    std::condition_variable room;       // the frontier moved, or the job stops
    std::condition_variable left;       // a worker left its job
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

bool runOne(const RowJob& rowJob, int32_t row, int32_t slot) {
    try {
        return rowJob.row(row, slot);
    } catch (...) {
        return false;
    }
}

// Whether rows up to `last` may start: those that will save their bytes
// need their place in the ring, which the rows from the frontier on fill;
// rows before the next possible cancel, of a job whose rows never fail, save
// nothing.
bool mayStart(const Job& j, int32_t last) {
    return j.place(last + 1) - j.place(j.frontier.load()) <= j.ringSize ||
           (!j.rowJob->rowsMayFail && last < j.nextCancel.load());
}

// The end of the chunk that starts at `next`: a share of the rows left (so
// that every thread still gets some), from chunk to maxChunk rows, so that
// the threads take long runs of rows while many are left and finish
// together on short ones. Rows that change only part of their bytes are
// weighed by them (a row that changes none costs next to nothing): a chunk
// takes a share of the bytes left, so that costly rows near the end of a
// run do not go out in long chunks.
int32_t chunkEnd(const Job& j, int32_t next) {
    const int32_t last = j.rowJob->last;
    const int32_t left = last - next;
    int32_t size = std::min(std::clamp(left / (2 * j.slots), j.chunk, j.maxChunk), left);
    if (j.places && size > j.chunk) {
        const uint64_t share = (j.place(last) - j.place(next)) / uint64_t(2 * j.slots);
        // The fewest rows, from chunk on, whose bytes make the share.
        int32_t low = j.chunk, high = size;
        while (low < high) {
            const int32_t middle = low + (high - low) / 2;
            if (j.place(next + middle) - j.place(next) >= share)
                high = middle;
            else
                low = middle + 1;
        }
        size = low;
    }
    return next + size;
}

// Whether the chunk that is handed out next may start (or there is none).
bool nextMayStart(const Job& j) {
    const int32_t next = j.next.load();
    return next >= j.rowJob->last || mayStart(j, chunkEnd(j, next) - 1);
}

// Wakes one worker waiting for room when the next chunk may start: each
// takes one chunk and wakes the next, so that they do not all wake for it.
void wakeForRoom(Pool& p, Job& j) {
    if (j.roomWaiters.load() == 0 || !nextMayStart(j)) return;
    { std::lock_guard<std::mutex> lock(p.mutex); }
    p.room.notify_one();
}

// Hands out the next chunk unless its rows may not start yet; a worker then
// waits, the caller (wait false) does not. The caller takes short chunks of
// rows that save: the frontier, and with it the room for saved rows, moves
// only between its chunks.
bool takeChunk(Pool& p, Job& j, bool wait, int32_t* start, int32_t* end) {
    const int32_t last = j.rowJob->last;
    int32_t next = j.next.load();
    for (;;) {
        if (j.stop.load() || next >= last) return false;
        const int32_t until =
            !wait && j.saving ? std::min(next + j.chunk, last) : chunkEnd(j, next);
        if (!mayStart(j, until - 1)) {
            if (!wait) return false;
            std::unique_lock<std::mutex> lock(p.mutex);
            // Counted before it looks; whoever makes room looks at the count
            // after it did.
            j.roomWaiters.fetch_add(1);
            p.room.wait(lock, [&] { return j.stop.load() || nextMayStart(j); });
            j.roomWaiters.fetch_sub(1);
            next = j.next.load();
            continue;
        }
        if (j.next.compare_exchange_weak(next, until)) {
            *start = next;
            *end = until;
            wakeForRoom(p, j);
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

void runChunk(Pool& p, Job& j, int32_t start, int32_t end, int32_t slot) {
    const RowJob& rowJob = *j.rowJob;
    for (int32_t r = start; r < end; ++r) {
        if (j.stop.load(std::memory_order_relaxed)) return;
        const int32_t i = r - rowJob.first;
        // An older nextCancel is smaller: the bytes are then saved needlessly.
        if (rowJob.written && (rowJob.rowsMayFail || r >= j.nextCancel.load()) &&
            j.place(r + 1) > j.place(r)) {
            touchForWriting(j.rowBytes(r) + j.offset(r), std::size_t(j.place(r + 1) - j.place(r)));
            j.save(r);
            j.saved[i] = true;
        }
        j.state[i].store(kRunning, std::memory_order_relaxed);
        const bool ok = runOne(rowJob, r, slot);
        // The caller sets awaited before it looks at the state, this thread
        // the state before it looks at awaited: one of them sees the other.
        j.state[i].store(ok ? kDoneRow : kFailedRow);
        if (j.awaited.load() == r) {
            { std::lock_guard<std::mutex> lock(p.mutex); }
            p.rowDone.notify_one();
        }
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
        int32_t start = 0, end = 0;
        while (takeChunk(*this, *j, true, &start, &end)) runChunk(*this, *j, start, end, slot);
        lock.lock();
        --participants;
        left.notify_all();
    }
}

RowOutcome runSerially(const RowJob& rowJob) {
    for (int32_t r = rowJob.first; r < rowJob.last; ++r) {
        if (rowJob.beforeRow && !rowJob.beforeRow(r)) return {RowOutcome::kCancelled, r};
        if (!runOne(rowJob, r, 0)) return {RowOutcome::kFailed, r};
    }
    return {RowOutcome::kDone, rowJob.last};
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

RowOutcome runRows(const RowJob& rowJob) {
    if (rowJob.last <= rowJob.first) return {RowOutcome::kDone, rowJob.last};
    const int32_t rows = rowJob.last - rowJob.first;
    const int32_t chunk = std::max(rowJob.chunk, 1);
    int32_t slots = std::min(std::max(rowJob.slots, 1), rowSlots(rows, chunk));
    if (slots <= 1 || insideWorker) return runSerially(rowJob);

    Job j;
    j.rowJob = &rowJob;
    j.chunk = chunk;
    j.maxChunk = std::max(rowJob.maxChunk, chunk);
    j.next.store(rowJob.first);
    j.frontier.store(rowJob.first);
    // The first row from `from` on where beforeRow may cancel (last: none).
    auto nextCancelFrom = [&rowJob](int32_t from) {
        if (!rowJob.beforeRow) return rowJob.last;
        if (!rowJob.mayCancel) return from;
        while (from < rowJob.last && !rowJob.mayCancel(from)) ++from;
        return from;
    };
    j.nextCancel.store(nextCancelFrom(rowJob.first));
    j.state.reset(new (std::nothrow) std::atomic<uint8_t>[std::size_t(rows)]());
    if (!j.state) return runSerially(rowJob);
    if (rowJob.written) {
        j.saved.reset(new (std::nothrow) bool[std::size_t(rows)]());
        if (!j.saved) return runSerially(rowJob);
        if (rowJob.writtenPart) {
            j.partOffset.reset(new (std::nothrow) std::size_t[std::size_t(rows)]);
            j.places.reset(new (std::nothrow) uint64_t[std::size_t(rows) + 1]);
            if (!j.partOffset || !j.places) return runSerially(rowJob);
            j.places[0] = 0;
            for (int32_t r = rowJob.first; r < rowJob.last; ++r) {
                const std::size_t i = std::size_t(r - rowJob.first);
                std::size_t offset = 0, bytes = rowJob.writtenBytes;
                rowJob.writtenPart(r, &offset, &bytes);
                offset = std::min(offset, rowJob.writtenBytes);
                j.partOffset[i] = offset;
                j.places[i + 1] = j.places[i] + std::min(bytes, rowJob.writtenBytes - offset);
            }
        }
    }

    Pool& p = thePool();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (p.busy) return runSerially(rowJob);
        slots = std::min(slots, p.ensureWorkers(slots - 1) + 1);
        if (slots <= 1) return runSerially(rowJob);
        p.busy = true;
    }
    j.slots = slots;
    if (rowJob.written) {
        // Room for a few rows per thread, or as much as savedBytes, so that a
        // thread the system holds back stops the others late; at most all
        // the rows save.
        j.ringSize = std::min<uint64_t>(
            j.place(rowJob.last),
            std::max<std::size_t>(std::size_t(2) * slots * chunk * rowJob.writtenBytes,
                                  rowJob.savedBytes));
        // Rows that save run ahead of the frontier by about 2 x slots chunks:
        // long chunks only as far as those rows' bytes fit the room.
        j.saving = rowJob.rowsMayFail || j.nextCancel.load() < rowJob.last;
        if (j.maxChunk > chunk && j.saving) {
            const uint64_t perRow = std::max<uint64_t>(1, j.place(rowJob.last) / uint64_t(rows));
            const uint64_t fit = j.ringSize / (uint64_t(2) * uint64_t(slots) * perRow);
            j.maxChunk = int32_t(std::clamp<uint64_t>(fit, uint64_t(chunk), uint64_t(j.maxChunk)));
        }
        if (j.ringSize > 0) {
            j.ring = p.ringOf(j.ringSize);
            if (!j.ring) {
                std::lock_guard<std::mutex> lock(p.mutex);
                p.busy = false;
                return runSerially(rowJob);
            }
        }
    } else {
        j.ringSize = SIZE_MAX;  // nothing to save: every row may start
    }

    {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.job = &j;
        ++p.generation;
    }
    p.workReady.notify_all();

    RowOutcome outcome{RowOutcome::kDone, rowJob.last};
    int32_t restoreFrom = rowJob.last;
    int32_t processed = rowJob.first;
    bool reported = false;  // beforeRow(processed) was called
    while (processed < rowJob.last) {
        if (!reported) {
            if (rowJob.beforeRow && !rowJob.beforeRow(processed)) {
                outcome = {RowOutcome::kCancelled, processed};
                restoreFrom = processed;
                break;
            }
            reported = true;
        }
        const uint8_t state = j.state[processed - rowJob.first].load(std::memory_order_acquire);
        if (state == kDoneRow) {
            ++processed;
            reported = false;
            if (j.nextCancel.load() < processed) j.nextCancel.store(nextCancelFrom(processed));
            // As with awaited: a worker counts itself before it looks.
            j.frontier.store(processed);
            wakeForRoom(p, j);
            continue;
        }
        if (state == kFailedRow) {
            outcome = {RowOutcome::kFailed, processed};
            restoreFrom = processed + 1;
            break;
        }
        int32_t start = 0, end = 0;
        if (takeChunk(p, j, false, &start, &end)) {
            runChunk(p, j, start, end, 0);
            continue;
        }
        // The row is being computed elsewhere.
        j.awaited.store(processed);
        {
            std::unique_lock<std::mutex> lock(p.mutex);
            p.rowDone.wait(lock,
                           [&] { return j.state[processed - rowJob.first].load() >= kDoneRow; });
        }
        j.awaited.store(kNoRow);
    }

    {
        std::lock_guard<std::mutex> lock(p.mutex);
        j.stop.store(true);
        p.job = nullptr;
    }
    p.room.notify_all();
    std::unique_lock<std::mutex> lock(p.mutex);
    p.left.wait(lock, [&] { return p.participants == 0; });
    // The ring is the pool's: put the rows back before another job may take it.
    if (rowJob.written)
        for (int32_t r = restoreFrom; r < rowJob.last; ++r)
            if (j.saved[r - rowJob.first]) j.restore(r);
    p.releaseLargeRing();
    p.busy = false;
    return outcome;
}

}  // namespace kv
