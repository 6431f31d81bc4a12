// The pool and the row runner: the thread count from KV_THREADS and
// setThreadCount, the calling thread's reports in row order, rows that a stop
// never reached put back as they were, one row at a time per slot, and a job
// started inside a row running on its own thread.
#include "kvfilters/core/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_env.h"

namespace kv {
namespace {

// Restores the thread count of the environment when it goes.
struct ThreadCount {
    explicit ThreadCount(int32_t count) { setThreadCount(count); }
    ~ThreadCount() { setThreadCount(0); }
};

TEST(Threads, CountFromTheEnvironmentOrTheCommandLine) {
    struct Case {
        const char* environment;  // null: unset
        int32_t set;              // setThreadCount's argument
        int32_t expected;         // 0: the cores
    };
    const Case cases[] = {
        {nullptr, 0, 0}, {"3", 0, 3},     {"1", 0, 1},
        {"0", 0, 0},     {"-2", 0, 0},    {"x", 0, 0},
        {"4x", 0, 0},    {"", 0, 0},      {"999", 0, kMaxThreads},
        {"3", 5, 5},     {nullptr, 2, 2}, {"3", 1000, kMaxThreads},
        {"3", -1, 3},
    };
    const int32_t cores = [] {
        test::ScopedEnv unset("KV_THREADS", nullptr);
        setThreadCount(0);
        return threadCount();
    }();
    EXPECT_GE(cores, 1);
    for (const Case& c : cases) {
        test::ScopedEnv environment("KV_THREADS", c.environment);
        ThreadCount set(c.set);
        EXPECT_EQ(threadCount(), c.expected ? c.expected : cores)
            << (c.environment ? c.environment : "unset") << " " << c.set;
    }
}

TEST(Threads, SlotsByChunks) {
    ThreadCount four(4);
    EXPECT_EQ(rowSlots(0, 1), 1);
    EXPECT_EQ(rowSlots(3, 1), 3);
    EXPECT_EQ(rowSlots(100, 1), 4);
    EXPECT_EQ(rowSlots(9, 4), 3);
    EXPECT_EQ(rowSlots(100, 0), 4);
}

// Rows of 16 bytes that each row fills with its number and its slot's
// mark; reports are recorded and may cancel, rows may fail.
struct Rows {
    int32_t first, last;
    std::vector<unsigned char> bytes;
    std::vector<int32_t> reports;
    int32_t cancelAt = -1, failAt = -1;
    std::vector<std::atomic<int>> busy;  // rows running per slot
    std::atomic<bool> overlapped{false};
    std::atomic<int> ran{0};

    Rows(int32_t f, int32_t l, int32_t slots)
        : first(f), last(l), bytes(std::size_t(l - f) * 16, 0xEE), busy(std::size_t(slots)) {}

    // Cancels possible only every 8 rows, rows that never fail.
    bool declared = false;
    // Rows that change only bytes part(r) .. of their 16 (none for some), and
    // say so.
    bool parts = false;
    static std::pair<int32_t, int32_t> part(int32_t r) { return {r % 5, (r % 4) * 3}; }
    // Room for the bytes of so many rows (the least the runner takes is 2 x
    // slots x chunk rows).
    std::size_t savedRows = 1 << 20;

    RowOutcome run(int32_t slots, int32_t chunk, int32_t maxChunk = 1) {
        RowJob job;
        job.savedBytes = savedRows * 16;
        if (declared) {
            job.mayCancel = [](int32_t r) { return r % 8 == 0; };
            job.rowsMayFail = false;
        }
        job.first = first;
        job.last = last;
        job.chunk = chunk;
        job.maxChunk = maxChunk;
        job.slots = slots;
        job.written = bytes.data();
        job.writtenStride = 16;
        job.writtenBytes = 16;
        if (parts)
            job.writtenPart = [](int32_t r, std::size_t* offset, std::size_t* size) {
                *offset = std::size_t(part(r).first);
                *size = std::size_t(part(r).second);
            };
        job.beforeRow = [this](int32_t r) {
            reports.push_back(r);
            return r != cancelAt;
        };
        job.row = [this](int32_t r, int32_t slot) {
            if (busy[std::size_t(slot)].fetch_add(1) != 0) overlapped = true;
            ++ran;
            // Slow rows now and then, so that others overtake them.
            if (r % 7 == 3) std::this_thread::sleep_for(std::chrono::microseconds(200));
            const auto [offset, size] = parts ? part(r) : std::pair<int32_t, int32_t>{0, 16};
            std::memset(bytes.data() + std::size_t(r - first) * 16 + offset, r & 0xff,
                        std::size_t(size));
            busy[std::size_t(slot)].fetch_sub(1);
            return r != failAt;
        };
        return runRows(job);
    }
};

TEST(Threads, RowsRunAsOneThreadWouldRunThem) {
    for (int32_t count : {1, 2, 3, 8}) {
        ThreadCount threads(count);
        // Chunks of one size, and long ones that shrink towards the end.
        for (const auto& [chunk, maxChunk] : {std::pair{1, 1}, {3, 3}, {2, 24}}) {
            SCOPED_TRACE(testing::Message()
                         << count << " threads, chunk " << chunk << " to " << maxChunk);
            Rows rows(5, 205, 8);
            rows.savedRows = chunk == 1 ? 0 : 1000;
            const RowOutcome outcome = rows.run(8, chunk, maxChunk);
            EXPECT_EQ(outcome.stop, RowOutcome::kDone);
            EXPECT_EQ(outcome.row, 205);
            ASSERT_EQ(rows.reports.size(), 200u);
            for (int32_t i = 0; i < 200; ++i) EXPECT_EQ(rows.reports[i], 5 + i);
            for (int32_t r = 5; r < 205; ++r) EXPECT_EQ(rows.bytes[std::size_t(r - 5) * 16], r);
            EXPECT_FALSE(rows.overlapped);
        }
    }
}

// What one thread leaves: after a cancel at r, rows before r written and the
// rest untouched; after a failure at r, rows up to r written. Also when the
// job says where cancels may come (and so saves fewer rows), when rows say
// which of their bytes they change (and save only those), and when threads
// take long runs of rows (weighed by the bytes they change, or not).
TEST(Threads, AStopPutsBackTheRowsItNeverReached) {
    for (int32_t count : {1, 2, 7}) {
        ThreadCount threads(count);
        for (int kind : {0, 1, 2, 3, 4, 5}) {
            const bool cancel = kind != 1;
            SCOPED_TRACE(testing::Message() << count << " threads, stop " << kind);
            Rows rows(0, 300, 7);
            (cancel ? rows.cancelAt : rows.failAt) = 40;
            rows.declared = kind == 2;
            rows.parts = kind == 3 || kind == 5;
            rows.savedRows = 0;  // rows wait for room early
            const RowOutcome outcome = rows.run(7, 2, kind >= 4 ? 16 : 1);
            EXPECT_EQ(outcome.stop, cancel ? RowOutcome::kCancelled : RowOutcome::kFailed);
            EXPECT_EQ(outcome.row, 40);
            EXPECT_EQ(rows.reports.size(), 41u);
            EXPECT_EQ(rows.reports.back(), 40);
            const int32_t written = cancel ? 40 : 41;
            for (int32_t r = 0; r < 300; ++r) {
                const auto [offset, size] = rows.parts ? Rows::part(r) : std::pair{0, 16};
                for (int32_t b = 0; b < 16; ++b) {
                    const bool changed = r < written && b >= offset && b < offset + size;
                    EXPECT_EQ(rows.bytes[std::size_t(r) * 16 + std::size_t(b)],
                              changed ? (r & 0xff) : 0xEE)
                        << r << " " << b;
                }
            }
        }
    }
}

TEST(Threads, AJobInsideARowRunsOnItsThread) {
    ThreadCount threads(4);
    std::vector<int32_t> sums(64, 0);
    RowJob outer;
    outer.first = 0;
    outer.last = 64;
    outer.slots = 4;
    outer.row = [&](int32_t r, int32_t) {
        const std::thread::id self = std::this_thread::get_id();
        std::atomic<bool> elsewhere{false};
        RowJob inner;
        inner.first = 0;
        inner.last = 10;
        inner.slots = 4;
        inner.row = [&](int32_t i, int32_t slot) {
            if (std::this_thread::get_id() != self || slot != 0) elsewhere = true;
            sums[std::size_t(r)] += i;
            return true;
        };
        return runRows(inner).stop == RowOutcome::kDone && !elsewhere;
    };
    EXPECT_EQ(runRows(outer).stop, RowOutcome::kDone);
    for (int32_t s : sums) EXPECT_EQ(s, 45);
}

TEST(Threads, JobsFromTwoThreadsBothComplete) {
    ThreadCount threads(4);
    auto job = [](std::vector<int>* out) {
        RowJob j;
        j.first = 0;
        j.last = static_cast<int32_t>(out->size());
        j.slots = 4;
        j.row = [out](int32_t r, int32_t) {
            (*out)[std::size_t(r)] = r * 3;
            return true;
        };
        return runRows(j).stop;
    };
    std::vector<int> a(500), b(500);
    RowOutcome::Stop stopA{}, stopB{};
    std::thread other([&] { stopB = job(&b); });
    stopA = job(&a);
    other.join();
    EXPECT_EQ(stopA, RowOutcome::kDone);
    EXPECT_EQ(stopB, RowOutcome::kDone);
    for (int r = 0; r < 500; ++r) {
        EXPECT_EQ(a[std::size_t(r)], r * 3);
        EXPECT_EQ(b[std::size_t(r)], r * 3);
    }
}

}  // namespace
}  // namespace kv
