// Threads for the work that goes row by row (the engines' rows, the luminance
// pass, the buffer merge): one pool for the process, and a runner that hands
// the rows of a job to the pool while the calling thread keeps the order that
// a run on one thread has.
//
// Pool size: the last setThreadCount, else the environment variable
// KV_THREADS (a whole number from 1 to kMaxThreads; anything else is
// ignored), else the number of cores this process may run on. One thread
// means that everything runs on the calling thread.
//
// runRows behaves as the loop
//     for (r = first; r < last; ++r) {
//         if (beforeRow && !beforeRow(r)) stop: cancelled at r;
//         if (!row(r, slot)) stop: failed at r;
//     }
// would, with these differences: row(r, slot) runs on any thread of the pool,
// in any order and possibly before beforeRow(r) was called; beforeRow(r)
// runs on the calling thread, in row order, once every row before r is
// done. So progress reports, questions and messages stay on the calling
// thread and come in the order and number one thread gives. When the loop
// would have stopped, no further row starts, the rows running finish, and
// the bytes each row writes (RowJob::written) of the rows that the loop would
// not have reached are put back as they were before they ran: after a cancel
// at r, rows r and later; after a failure at r, rows after r. What a row does
// besides writing its bytes (sums, maxima) the caller keeps per row and takes
// from the rows before the stop only.
//
// A job uses at most `slots` threads; row() is told which one (0 .. slots -
// 1), and no two rows run on one slot at a time, so per-thread state lives in
// an array of slots that the caller fills before the run. Row work must not
// depend on the slot it runs on nor on the other rows; that is what makes
// the result the same at every thread count. Memory: O(rows) for the row
// states and, when rows keep their bytes, room for the saved bytes of 2 x
// slots x chunk whole rows or savedBytes, whichever is more (at most what all
// rows save; chunks of rows that save stay short enough to fit it): rows
// whose bytes do not fit wait. Rows that change only part of their bytes
// (RowJob::writtenPart) save only that part.
//
// One job at a time uses the pool: a job started while another runs (from
// another thread, or from inside a row) runs on its calling thread alone, on
// slot 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kv {

inline constexpr int32_t kMaxThreads = 256;

// Threads that row work runs on, 1 .. kMaxThreads.
int32_t threadCount();

// count from 1 to kMaxThreads sets the pool size (larger counts are taken as
// kMaxThreads); 0 or less goes back to KV_THREADS or the cores.
void setThreadCount(int32_t count);

// The rows first .. last - 1 of a job.
struct RowJob {
    int32_t first = 0;
    int32_t last = 0;
    int32_t chunk = 1;  // consecutive rows a thread takes at a time (from 1)
    // Up to this many while many rows are left (at least chunk): rows that
    // read the same data run faster one after the other on one thread.
    // Chunks shrink towards chunk as the rows left, or with writtenPart the
    // bytes they change, run out.
    int32_t maxChunk = 1;
    int32_t slots = 1;  // per-thread states the caller holds (from 1)
    // The bytes row r writes: writtenBytes at written + (r - first) *
    // writtenStride; null when the rows write nothing that a stop must undo.
    unsigned char* written = nullptr;
    std::ptrdiff_t writtenStride = 0;
    std::size_t writtenBytes = 0;
    // The part of row r's bytes that the row may change: *bytes from *offset
    // on, within writtenBytes. Empty: all of them. A row that changes none
    // saves none, and its pages are not touched.
    std::function<void(int32_t row, std::size_t* offset, std::size_t* bytes)> writtenPart;
    std::function<bool(int32_t row)> beforeRow;  // calling thread; false cancels; may be empty
    std::function<bool(int32_t row, int32_t slot)> row;  // any thread; false fails
    // Where beforeRow may cancel (empty: at any row), and whether row() may
    // fail: a row's bytes are saved only while a cancel or a failure before
    // it is still possible.
    std::function<bool(int32_t row)> mayCancel;
    bool rowsMayFail = true;
    // Room for saved bytes (see below).
    std::size_t savedBytes = std::size_t{8} << 20;
};

struct RowOutcome {
    enum Stop { kDone, kCancelled, kFailed } stop = kDone;
    int32_t row = 0;  // where the run stopped (last when done)
};

// The slots a job of `rows` rows taken `chunk` at a time can use: the pool
// size, at most one per chunk, at least 1.
int32_t rowSlots(int32_t rows, int32_t chunk);

RowOutcome runRows(const RowJob& job);

}  // namespace kv
