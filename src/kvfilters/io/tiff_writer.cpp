/*
 * Cuts rows, tiles or rows made by a callback into the strips or tiles of one TIFF file and stores
 * them already encoded. The public calls check their input against two maps of what has been
 * taken, then turn it into jobs; rows that cover only part of a row of blocks are gathered first.
 * Jobs are encoded in batches, one encoder per slot, and handed to libtiff as raw blocks in job
 * order. The first failure sticks, and later writing calls return it. A file is complete only
 * after finish(), which refuses gaps that fillRest() has not filled.
 */
#include "kvfilters/io/tiff_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "kvfilters/core/threads.h"
#include "kvfilters/io/tiff_client.h"

namespace kv::io {

// clang-format off
const TiffCompressionEntry kTiffCompressions[4] = {
    {TiffCompression::none,    "none",    COMPRESSION_NONE},
    {TiffCompression::lzw,     "lzw",     COMPRESSION_LZW},
    {TiffCompression::deflate, "deflate", COMPRESSION_ADOBE_DEFLATE},
    {TiffCompression::zstd,    "zstd",    COMPRESSION_ZSTD},
};
// clang-format on

const TiffCompressionEntry* findTiffCompression(std::string_view name) {
    // Only the capitals of the caller's name are lowered, so "LZW" finds "lzw" and the names in
    // the table must stay lowercase. The sizes are compared first because std::equal reads as many
    // characters of name as the table's entry has.
    for (const TiffCompressionEntry& entry : kTiffCompressions) {
        const std::string_view known = entry.name;
        if (known.size() == name.size() &&
            std::equal(known.begin(), known.end(), name.begin(), [](char a, char b) {
                return a == (b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : b);
            }))
            return &entry;
    }
    // Null tells the caller that the name is unknown; there is no fallback here, unlike in the
    // lookup by value.
    return nullptr;
}

const TiffCompressionEntry& tiffCompressionEntry(TiffCompression compression) {
    for (const TiffCompressionEntry& entry : kTiffCompressions)
        if (entry.compression == compression) return entry;
    // A value that is not in the table is treated as no compression.
    return kTiffCompressions[0];
}

namespace {

using detail::BlockEncoder;
using detail::BlockLayout;
using detail::TiffHandle;
using detail::TiffStream;

// The most bytes a codec can make of `bytes` bytes: deflate and zstd store
// what they cannot shrink with a few bytes per block of their own; LZW's
// codes take at most 12 bits per byte.
uint64_t encodedBound(TiffCompression compression, uint64_t bytes) {
    // For 8192 bytes this gives 8192 for none, 8192 + 4096 + 1024 = 13312 for LZW and 8192 + 64 +
    // 1024 = 9280 for the others. Batch sizes and the choice of BigTIFF rest on these numbers, so
    // a new codec needs a bound that holds for it.
    switch (compression) {
        case TiffCompression::none:
            return bytes;
        case TiffCompression::lzw:
            return bytes + bytes / 2 + 1024;
        default:
            return bytes + (bytes >> 7) + 1024;
    }
}

std::string sizeText(int64_t width, int64_t height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

// The grid of blocks of a shape and options.
struct Grid {
    int blockWidth = 0;
    // For strips this can exceed the image's height, as the default strip size does not look at
    // the height.
    int blockHeight = 0;
    int across = 0;
    int down = 0;
    std::size_t pixelBytes = 0;
    std::size_t rowBytes = 0;    // a whole image row
    std::size_t blockBytes = 0;  // a whole block (tiles padded to their size)

    // The product is taken in 64 bits because both factors are int and a large image in small
    // tiles could overflow one.
    int64_t blocks() const { return int64_t(across) * down; }
};

// Checks shape and options and derives the grid from them. Both creating functions and the size
// estimate go through here, so the rest of the code may rely on positive sizes, 1 to 4 channels
// and valid block sides.
Expected<Grid> gridOf(const TiffShape& shape, const TiffWriteOptions& options) {
    if (shape.width <= 0 || shape.height <= 0)
        return invalidInput("image of " + sizeText(shape.width, shape.height) + " pixels is empty");
    if (shape.channels < 1 || shape.channels > 4)
        return invalidInput("a TIFF image has 1 to 4 channels, not " +
                            std::to_string(shape.channels));
    Grid g;
    g.pixelBytes = std::size_t(shape.channels) * std::size_t(bytesPerSample(shape.type));
    g.rowBytes = std::size_t(shape.width) * g.pixelBytes;
    if (options.tiled) {
        auto fits = [](int side) { return side >= 16 && side <= 65536 && side % 16 == 0; };
        if (!fits(options.tileWidth) || !fits(options.tileHeight))
            return invalidInput("tiles of " + sizeText(options.tileWidth, options.tileHeight) +
                                " pixels: each side must be a multiple of 16 from 16 to 65536");
        g.blockWidth = options.tileWidth;
        g.blockHeight = options.tileHeight;
    } else {
        if (options.rowsPerStrip < 0 || options.rowsPerStrip > shape.height)
            return invalidInput("rows per strip: expected 0 (the default) to " +
                                std::to_string(shape.height) + ", not " +
                                std::to_string(options.rowsPerStrip));
        // A strip is as wide as the image, so strips give a grid one block across. By default,
        // 1000 RGB pixels of 8 bits make rows of 3000 bytes and 8192 / 3000 = 2 rows per strip; a
        // row longer than 8192 bytes would give 0, which is raised to 1.
        g.blockWidth = shape.width;
        // libtiff's default strip size: about 8 KB, at least one row.
        g.blockHeight = options.rowsPerStrip > 0
                            ? options.rowsPerStrip
                            : int(std::max<std::size_t>(1, std::size_t{8192} / g.rowBytes));
    }
    // Rounds up, so a partly covered block at the edge counts: 1000 pixels in tiles of 256 give
    // (1000 + 255) / 256 = 4. The sum is made in 64 bits since it can pass the range of int.
    g.across = int((int64_t(shape.width) + g.blockWidth - 1) / g.blockWidth);
    g.down = int((int64_t(shape.height) + g.blockHeight - 1) / g.blockHeight);
    // A tile is stored at full size even at the edge, while a strip holds only rows the image has,
    // hence the smaller of the two heights.
    g.blockBytes =
        std::size_t(g.blockWidth) * g.pixelBytes *
        std::size_t(options.tiled ? g.blockHeight : std::min(g.blockHeight, shape.height));
    return g;
}

// Adds up the file's size with each block at its encoded bound. Tiles all count as full; strips
// count the short last one apart: 100 rows in strips of 32 are 3 full strips and one of 4 rows.
uint64_t worstCase(const TiffShape& shape, const TiffWriteOptions& options, const Grid& g,
                   bool big) {
    uint64_t total = 16 + 4096;  // header, directory entries and their values
    const uint64_t fullRows =
        options.tiled ? uint64_t(g.down) : uint64_t(shape.height) / uint64_t(g.blockHeight);
    const uint64_t perBlock = encodedBound(options.compression, g.blockBytes);
    total += perBlock * uint64_t(g.across) * fullRows;
    if (!options.tiled && fullRows < uint64_t(g.down))
        total += encodedBound(options.compression,
                              g.rowBytes * (uint64_t(shape.height) % uint64_t(g.blockHeight)));
    // BigTIFF keeps an 8-byte offset and an 8-byte count per block, classic TIFF 4 bytes for each.
    total += uint64_t(g.blocks()) * (big ? 16 : 8);  // offsets and byte counts
    total += options.iccProfile.size() + options.xmp.size();
    return total;
}

// Classic TIFF stores offsets in 32 bits, so a file that may grow beyond 4294967295 bytes has to
// be BigTIFF.
constexpr uint64_t kClassicLimit = (uint64_t(1) << 32) - 1;

// A complete block on its way to the file.
struct Job {
    // Index of the block in the grid, row by row from the top left: by * across + bx, the number
    // libtiff uses for the strip or tile as well.
    uint32_t block = 0;
    int x0 = 0, y0 = 0, columns = 0, rows = 0;
    // Borrowed from the caller unless keep is set, so such a job has to be encoded before the
    // public call returns. Null when source makes the rows.
    const unsigned char* pixels = nullptr;  // pixel (x0, y0)
    std::ptrdiff_t stride = 0;
    // A strip whose rows the caller's source makes when the strip is encoded.
    const TiffWriter::RowSource* source = nullptr;
    // Shared, because the tiles cut from one gathered row of blocks all point into the same
    // buffer; it is freed when the last of them has been encoded.
    std::shared_ptr<const void> keep;  // pixels the writer owns
    // Set only for the copies writeTile makes; other jobs leave it 0 and so do not change
    // queuedBytes.
    std::size_t held = 0;              // their bytes, counted while pending
    std::vector<unsigned char> encoded;
    std::string error;
    // Stays -1 unless the source failed, which is how encodeAndWrite tells a row that could not be
    // made from a block that could not be encoded.
    int failedRow = -1;  // the row the source could not make
};

// Rows of one row of blocks gathered from bands.
struct PartialRow {
    std::shared_ptr<unsigned char> pixels;  // the block row's rows, packed
    // Rows copied in so far. As checkRows refuses a row given twice, reaching the height of the
    // block row means that each of its rows is there.
    int filled = 0;
};

}  // namespace

// What a writer keeps between calls. Data waits in two places, partial for incomplete rows of
// blocks and queue for copied tiles, and both must be empty before the file can be finished.
struct TiffWriter::State {
    TiffShape shape;
    TiffWriteOptions options;
    Grid grid;
    BlockLayout layout;
    bool big = false;
    // Empty when the caller supplied the descriptor; closing and deleting the file depend on it.
    std::string path;  // when the writer made the file
    int fd = -1;
    TiffHandle file;
    // Indexed by slot together with scratch, so the two grow in step and no two threads share an
    // encoder or a buffer.
    std::vector<BlockEncoder> encoders;  // one per slot
    std::vector<std::vector<unsigned char>> scratch;
    // One flag per image row, set when rows are taken from a band or a source. writeTile leaves it
    // alone and marks only blockDone, so a check for overlaps has to look at both.
    std::vector<uint8_t> rowDone;
    // One flag per block, set for image data as soon as its job is made, before the block is
    // encoded or written. A block still being gathered in partial is not marked.
    std::vector<uint8_t> blockDone;
    std::map<int, PartialRow> partial;
    std::vector<Job> queue;  // copied tiles not yet encoded
    std::size_t queuedBytes = 0;
    std::size_t peakPending = 0;
    int64_t written = 0;
    bool failed = false;
    bool finished = false;
    Error error;

    // Without a successful finish() the file is incomplete. One the writer created is closed and
    // deleted; a caller's descriptor is left open. After a failed close in finish(), fd is -1, so
    // the close here does nothing and only the deletion counts.
    ~State() {
        if (finished) return;
        file.abandon();
        if (!path.empty()) {
            ::close(fd);
            ::unlink(path.c_str());
        }
    }

    // A failure of the file: "cannot write '<name>': <why>".
    Error fileError(const std::string& why) const {
        return failure("cannot write '" + file.stream->name + "': " + why);
    }

    // Keeps the first error and returns it whatever comes later, so that checkOpen can repeat the
    // original cause to each following call.
    Error fail(Error e) {
        if (!failed) {
            failed = true;
            error = e;
        }
        return error;
    }

    // At least one raw and one encoded block per thread, even if the caller's pendingBytes is
    // smaller, so that a low setting does not leave threads idle.
    std::size_t budget() const {
        const std::size_t perBlock =
            std::size_t(encodedBound(options.compression, grid.blockBytes)) + grid.blockBytes;
        return std::max(options.pendingBytes, perBlock * std::size_t(threadCount()));
    }
    std::size_t bound() const {
        return std::size_t(encodedBound(options.compression, grid.blockBytes));
    }

    // Describes block (bx, by) for pixels whose origin is column 0 of image row originY. With
    // blocks 256 high, by = 2 and originY = 300, the job starts (512 - 300) = 212 strides below
    // origin. A caller whose buffer starts elsewhere must set pixels itself afterwards.
    Job jobFor(int bx, int by, const unsigned char* origin, std::ptrdiff_t stride, int originY,
               std::shared_ptr<const void> keep) const {
        Job job;
        job.block = uint32_t(int64_t(by) * grid.across + bx);
        job.x0 = bx * grid.blockWidth;
        job.y0 = by * grid.blockHeight;
        // Clipped to the image: at width 1000 and tiles of 256, bx = 3 starts at 768 and has 232
        // columns. encode() pads the rest.
        job.columns = std::min(grid.blockWidth, shape.width - job.x0);
        job.rows = std::min(grid.blockHeight, shape.height - job.y0);
        job.pixels = origin + std::ptrdiff_t(job.y0 - originY) * stride +
                     std::ptrdiff_t(job.x0) * std::ptrdiff_t(grid.pixelBytes);
        job.stride = stride;
        job.keep = std::move(keep);
        return job;
    }

    // Must run before the jobs start: growing these vectors while threads hold references into
    // them would leave the references dangling. Encoders made once are reused by later batches.
    Expected<void> ensureEncoders(int32_t slots) {
        while (int32_t(encoders.size()) < slots) {
            Expected<BlockEncoder> encoder = BlockEncoder::make(layout);
            if (!encoder) return encoder.error();
            encoders.push_back(std::move(*encoder));
            scratch.emplace_back();
        }
        return {};
    }

    // Encodes job on a slot's encoder; false with job.error.
    bool encode(Job& job, int32_t slot) {
        // Safe to run in parallel only for different slots. The block comes from one of three
        // places: rows made by the source, the job's pixels passed on directly row by row, or a
        // padded copy in scratch.
        BlockEncoder& encoder = encoders[std::size_t(slot)];
        bool ok = false;
        if (job.source) {
            // A strip: its rows, made here, are the block as it is stored.
            std::vector<unsigned char>& block = scratch[std::size_t(slot)];
            block.resize(grid.rowBytes * std::size_t(job.rows));
            for (int r = 0; r < job.rows; ++r)
                if (!(*job.source)(job.y0 + r, block.data() + grid.rowBytes * std::size_t(r))) {
                    // Returns with error left empty; failedRow carries the reason, and runRows
                    // reports the job as failed.
                    job.failedRow = job.y0 + r;
                    return false;
                }
            ok = options.rowByRow
                     ? encoder.encodeRows(uint32_t(job.y0), uint32_t(job.rows), block.data(),
                                          std::ptrdiff_t(grid.rowBytes), &job.encoded)
                     : encoder.encode(job.block, block.data(), block.size(), &job.encoded);
        } else if (!options.tiled && options.rowByRow) {
            // Strips need no padding, so the encoder can read the rows where they lie and the copy
            // into scratch is saved.
            ok = encoder.encodeRows(uint32_t(job.y0), uint32_t(job.rows), job.pixels, job.stride,
                                    &job.encoded);
        } else {
            std::vector<unsigned char>& block = scratch[std::size_t(slot)];
            // The length of a row of the block, which for a tile differs from the image's row. An
            // edge tile of 232 RGB pixels of 8 bits out of 256 copies 696 bytes and zeroes the
            // remaining 72.
            const std::size_t rowBytes = std::size_t(grid.blockWidth) * grid.pixelBytes;
            const std::size_t used = std::size_t(job.columns) * grid.pixelBytes;
            const std::size_t bytes =
                options.tiled ? grid.blockBytes : rowBytes * std::size_t(job.rows);
            // resize keeps what an earlier block left in the buffer, so padding on the right and
            // below has to be zeroed each time or old pixels would get into the file.
            block.resize(bytes);
            for (int r = 0; r < job.rows; ++r) {
                unsigned char* to = block.data() + std::size_t(r) * rowBytes;
                std::memcpy(to, job.pixels + std::ptrdiff_t(r) * job.stride, used);
                if (used < rowBytes) std::memset(to + used, 0, rowBytes - used);
            }
            if (options.tiled && job.rows < grid.blockHeight)
                std::memset(block.data() + std::size_t(job.rows) * rowBytes, 0,
                            bytes - std::size_t(job.rows) * rowBytes);
            ok = encoder.encode(job.block, block.data(), bytes, &job.encoded);
        }
        if (!ok) job.error = encoder.error();
        // Drops this job's share of the copied pixels as soon as they are encoded, which keeps
        // memory down while encoded blocks wait their turn. The pointer is cleared because the
        // buffer may now be gone.
        job.keep.reset();
        job.pixels = nullptr;
        return ok;
    }

    // Stores bytes that are already encoded, so libtiff does not compress them again. Progress is
    // reported after the block has been written; a false answer becomes a cancellation. The error
    // is only returned here, and callers record it through fail().
    Expected<void> put(uint32_t block, const std::vector<unsigned char>& bytes) {
        TIFF* t = file.get();
        void* data = const_cast<unsigned char*>(bytes.data());
        const tmsize_t size = static_cast<tmsize_t>(bytes.size());
        const tmsize_t done = options.tiled ? TIFFWriteRawTile(t, block, data, size)
                                            : TIFFWriteRawStrip(t, block, data, size);
        if (done != size) return fileError(file.error("write error"));
        ++written;
        if (options.progress && !options.progress(written, grid.blocks())) return cancellation();
        return {};
    }

    // Encodes jobs on the pool and writes them in their order, in batches
    // that keep the pending bytes within the budget.
    Expected<void> encodeAndWrite(std::vector<Job>& jobs) {
        // Half the budget is for encoded blocks, the other half for tile copies waiting in the
        // queue.
        const std::size_t half = budget() / 2;
        std::size_t copies = 0;  // of the jobs not yet encoded
        for (const Job& job : jobs) copies += job.held;
        std::size_t at = 0;
        while (at < jobs.size()) {
            const std::size_t left = jobs.size() - at;
            const int32_t slots = rowSlots(int32_t(std::min<std::size_t>(left, INT32_MAX)), 1);
            // As many blocks as fit into half the budget at their bound, but no fewer than there
            // are slots. With 32 MiB and a bound of 9280 bytes, that is 3615 blocks.
            const std::size_t fit =
                std::max<std::size_t>(half / std::max<std::size_t>(bound(), 1), std::size_t(slots));
            const std::size_t count = std::min(left, fit);
            if (Expected<void> made = ensureEncoders(slots); !made) return fail(made.error());
            // The copies still held, and this batch's blocks at their bound.
            peakPending = std::max(peakPending, copies + count * bound());

            Job* batch = jobs.data() + at;
            // Shared by the calls made during the run and the one after it, so each block is
            // written once and in order.
            int32_t next = 0;  // first job of the batch not yet written
            Expected<void> outcome;
            // Writes the blocks from next up to, but not including, end, which must be encoded by
            // then. A failed write is kept in outcome, because the run itself only learns that it
            // has to stop.
            auto writeUpTo = [&](int32_t end) {
                for (; next < end; ++next) {
                    Expected<void> put = this->put(batch[next].block, batch[next].encoded);
                    // Swapping with an empty vector gives the memory back at once; clear() would
                    // keep the capacity until the whole batch was done.
                    std::vector<unsigned char>().swap(batch[next].encoded);
                    if (!put) {
                        outcome = put;
                        return false;
                    }
                }
                return true;
            };
            RowJob rowJob;
            rowJob.first = 0;
            rowJob.last = int32_t(count);
            rowJob.slots = slots;
            rowJob.row = [&](int32_t r, int32_t slot) { return encode(batch[r], slot); };
            rowJob.beforeRow = [&](int32_t r) { return writeUpTo(r); };
            const RowOutcome result = runRows(rowJob);
            if (result.stop == RowOutcome::kFailed && batch[result.row].failedRow >= 0)
                return fail(
                    failure("cannot make row " + std::to_string(batch[result.row].failedRow)));
            if (result.stop == RowOutcome::kFailed)
                return fail(fileError("cannot encode block " +
                                      std::to_string(batch[result.row].block) + ": " +
                                      batch[result.row].error));
            // beforeRow(r) writes only blocks before r, so the last block of a batch is left to
            // the call here. If the run was cancelled while outcome holds no error, the stop did
            // not come from put() and is reported as a plain cancellation.
            if (result.stop == RowOutcome::kCancelled || !writeUpTo(int32_t(count)))
                return fail(outcome ? cancellation() : outcome.error());
            for (std::size_t i = at; i < at + count; ++i) {
                queuedBytes -= jobs[i].held;
                copies -= jobs[i].held;
            }
            at += count;
        }
        return {};
    }

    // The queue is emptied before encoding starts, while queuedBytes goes down batch by batch as
    // the copies are used up.
    Expected<void> flushQueue() {
        if (queue.empty()) return {};
        std::vector<Job> jobs;
        jobs.swap(queue);
        return encodeAndWrite(jobs);
    }

    bool rowsFree(int y, int count) const {
        return std::find(rowDone.begin() + y, rowDone.begin() + y + count, 1) ==
               rowDone.begin() + y + count;
    }

    Expected<void> checkOpen() const {
        if (failed) return error;
        if (finished) return invalidInput("the TIFF file is finished");
        return {};
    }

    // Comparing y with height - count avoids the overflow y + count could have, and refuses a
    // count above the height too, since the difference is then negative. One tile already taken
    // blocks all rows of its row of blocks.
    Expected<void> checkRows(int y, int count) const {
        if (count <= 0 || y < 0 || y > shape.height - count)
            return invalidInput(
                "rows " + std::to_string(y) + " to " + std::to_string(int64_t(y) + count - 1) +
                " are not rows of an image " + std::to_string(shape.height) + " rows high");
        const bool tileTaken = [&] {
            for (int by = y / grid.blockHeight; by <= (y + count - 1) / grid.blockHeight; ++by)
                for (int bx = 0; bx < grid.across; ++bx)
                    if (blockDone[std::size_t(int64_t(by) * grid.across + bx)]) return true;
            return false;
        }();
        if (!rowsFree(y, count) || tileTaken)
            return invalidInput("rows " + std::to_string(y) + " to " +
                                std::to_string(y + count - 1) + " were written before");
        return {};
    }

    // Whole rows y .. y + count - 1 at pixels, stride apart.
    Expected<void> writeBand(int y, int count, const unsigned char* pixels, std::ptrdiff_t stride) {
        // Splits a band at the rows of blocks. With blocks 256 high, rows 200 to 799 of 1000 cover
        // blocks 1 and 2 whole, which are encoded straight from the caller's memory; rows 200 to
        // 255 and 768 to 799 are copied into partial. The caller must have run checkRows.
        std::fill(rowDone.begin() + y, rowDone.begin() + y + count, 1);
        std::vector<Job> jobs;
        for (int by = y / grid.blockHeight; by <= (y + count - 1) / grid.blockHeight; ++by) {
            const int top = by * grid.blockHeight;
            const int bottom = std::min(shape.height, top + grid.blockHeight);
            if (y <= top && y + count >= bottom && !partial.count(by)) {
                for (int bx = 0; bx < grid.across; ++bx)
                    jobs.push_back(jobFor(bx, by, pixels, stride, y, nullptr));
            } else {
                PartialRow& row = partial[by];
                if (!row.pixels) {
                    const std::size_t bytes = grid.rowBytes * std::size_t(bottom - top);
                    // The buffer starts zeroed, which fillRest relies on for rows that were not
                    // given. The array deleter is needed because shared_ptr<unsigned char> would
                    // otherwise use plain delete.
                    row.pixels = std::shared_ptr<unsigned char>(
                        new unsigned char[bytes](), std::default_delete<unsigned char[]>());
                }
                const int from = std::max(y, top), to = std::min(y + count, bottom);
                for (int r = from; r < to; ++r)
                    std::memcpy(row.pixels.get() + std::size_t(r - top) * grid.rowBytes,
                                pixels + std::ptrdiff_t(r - y) * stride, grid.rowBytes);
                row.filled += to - from;
                if (row.filled == bottom - top) {
                    // The jobs take their share of the buffer before the map entry is erased, so
                    // it outlives the entry until the tiles are encoded.
                    std::shared_ptr<const void> keep = row.pixels;
                    for (int bx = 0; bx < grid.across; ++bx)
                        jobs.push_back(jobFor(bx, by, row.pixels.get(),
                                              std::ptrdiff_t(grid.rowBytes), top, keep));
                    partial.erase(by);
                }
            }
        }
        for (const Job& job : jobs) blockDone[job.block] = 1;
        // Tiles queued by earlier calls go out first, so blocks reach the file in the order of the
        // calls. The jobs then have to finish before returning, because they may point into the
        // caller's pixels.
        if (Expected<void> queued = flushQueue(); !queued) return queued;
        return encodeAndWrite(jobs);
    }
};

TiffWriter::TiffWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here rather than in the header because unique_ptr needs the complete State to delete
// it. A moved-from writer has no state, and its other methods must not be called.
TiffWriter::TiffWriter(TiffWriter&&) noexcept = default;
TiffWriter& TiffWriter::operator=(TiffWriter&&) noexcept = default;
TiffWriter::~TiffWriter() = default;

// Counts BigTIFF's larger block tables, so the result covers either format. 0 means that the shape
// or options are invalid.
uint64_t tiffWorstCaseBytes(const TiffShape& shape, const TiffWriteOptions& options) {
    Expected<Grid> grid = gridOf(shape, options);
    return grid ? worstCase(shape, options, *grid, true) : 0;
}

Expected<TiffWriter> TiffWriter::create(const std::string& path, const TiffShape& shape,
                                        TiffWriteOptions options) {
    // Checked before opening, because O_TRUNC would empty an existing file even if the options
    // then turned out to be invalid.
    if (Expected<Grid> grid = gridOf(shape, options); !grid) return grid.error();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return failure("cannot write '" + path + "': " + std::strerror(errno));
    Expected<TiffWriter> writer = createOn(fd, path, shape, std::move(options));
    // The state does not know the path yet, so its destructor leaves the file alone and the
    // cleanup happens here. Once path is set below, the destructor takes over.
    if (!writer) {
        ::close(fd);
        ::unlink(path.c_str());
        return writer;
    }
    writer->state_->path = path;
    return writer;
}

Expected<TiffWriter> TiffWriter::createOn(int fd, const std::string& name, const TiffShape& shape,
                                          TiffWriteOptions options) {
    Expected<Grid> grid = gridOf(shape, options);
    if (!grid) return grid.error();
    auto state = std::make_unique<State>();
    State& s = *state;
    s.shape = shape;
    s.grid = *grid;
    // Decided once, before anything is written, from the worst case: a file that compresses well
    // may be BigTIFF and still end up below 4 GiB.
    s.big = options.bigTiff || worstCase(shape, options, s.grid, false) > kClassicLimit;
    const uint16_t code = tiffCompressionEntry(options.compression).code;
    s.layout.width = uint32_t(shape.width);
    s.layout.height = uint32_t(shape.height);
    s.layout.samples = uint16_t(shape.channels);
    s.layout.bits = uint16_t(bytesPerSample(shape.type) * 8);
    s.layout.floating = shape.type == SampleType::f32;
    s.layout.alpha = shape.channels == 2 || shape.channels == 4;
    s.layout.compression = code;
    // Differences help only if a codec follows, so uncompressed files get no predictor; float
    // samples need the floating-point variant.
    if (options.predictor && code != COMPRESSION_NONE)
        s.layout.predictor = s.layout.floating ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL;
    s.layout.level = options.level;
    s.layout.tiled = options.tiled;
    s.layout.tileWidth = uint32_t(s.grid.blockWidth);
    s.layout.tileHeight = uint32_t(s.grid.blockHeight);
    s.layout.rowsPerStrip = uint32_t(s.grid.blockHeight);
    // options is empty from here on; later code reads s.options.
    s.options = std::move(options);
    s.fd = fd;
    // Old content of the descriptor is cut off and the position rewound, so the file starts at
    // offset 0 and no old bytes remain behind a shorter new file.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
        return failure("cannot write '" + name + "': " + std::strerror(errno));

    auto stream = std::make_unique<TiffStream>();
    stream->fd = fd;
    stream->name = name;
    stream->knownEnd = 0;
    Expected<TiffHandle> file = detail::openTiffHandle(std::move(stream), s.big ? "w8" : "w");
    if (!file) return failure("cannot write '" + name + "': " + file.error().message);
    s.file = std::move(*file);
    TIFF* t = s.file.get();
    // Tags are set before the first block because libtiff refuses to change the layout once
    // writing has begun. ok skips the remaining steps after a failure, which keeps the first
    // message.
    bool ok = detail::setLayoutTags(t, s.layout);
    if (ok && !s.options.iccProfile.empty())
        ok = TIFFSetField(t, TIFFTAG_ICCPROFILE, uint32_t(s.options.iccProfile.size()),
                          s.options.iccProfile.data());
    if (ok && !s.options.xmp.empty())
        ok = TIFFSetField(t, TIFFTAG_XMLPACKET, uint32_t(s.options.xmp.size()),
                          s.options.xmp.data());
    if (ok && s.options.xDpi > 0.0 && s.options.yDpi > 0.0)
        ok = TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) &&
             TIFFSetField(t, TIFFTAG_XRESOLUTION, float(s.options.xDpi)) &&
             TIFFSetField(t, TIFFTAG_YRESOLUTION, float(s.options.yDpi));
    if (!ok) return failure("cannot write '" + name + "': " + s.file.error("bad tags"));
    s.rowDone.assign(std::size_t(shape.height), 0);
    s.blockDone.assign(std::size_t(s.grid.blocks()), 0);
    return TiffWriter(std::move(state));
}

Expected<void> TiffWriter::writeRows(int y, const Image& rows) {
    if (rows.empty()) return invalidInput("no rows to write");
    if (rows.channels() != state_->shape.channels || rows.sampleType() != state_->shape.type ||
        rows.width() != state_->shape.width)
        return invalidInput("rows of " + std::to_string(rows.width()) + " pixels of " +
                            std::to_string(rows.channels()) +
                            " channels do not fit the TIFF image's rows");
    return writeRows(y, rows.height(), rows.data(), rows.stride());
}

// The pixels are needed only during the call: whole blocks are encoded before it returns and other
// rows are copied. The stride must cover a full row, so negative strides for bottom-up images are
// refused.
Expected<void> TiffWriter::writeRows(int y, int count, const void* pixels, std::ptrdiff_t stride) {
    State& s = *state_;
    if (Expected<void> open = s.checkOpen(); !open) return open;
    if (Expected<void> fits = s.checkRows(y, count); !fits) return fits;
    if (!pixels || stride < std::ptrdiff_t(s.grid.rowBytes))
        return invalidInput("rows of " + std::to_string(stride) + " bytes are too short");
    return s.writeBand(y, count, static_cast<const unsigned char*>(pixels), stride);
}

// Rows of whole strips and of tiles are made on the pool, so source must bear calls from several
// threads at once and in any order of rows.
Expected<void> TiffWriter::writeRows(int y, int count, const RowSource& source) {
    State& s = *state_;
    if (Expected<void> open = s.checkOpen(); !open) return open;
    if (Expected<void> fits = s.checkRows(y, count); !fits) return fits;
    const int blockRows = s.grid.blockHeight;
    if (!s.options.tiled) {
        // Whole strips are made and encoded by one job each; the rows of a
        // strip only partly in the range are made here and go as a band.
        if (Expected<void> queued = s.flushQueue(); !queued) return queued;
        std::vector<Job> jobs;
        std::vector<unsigned char> rows;
        for (int by = y / blockRows; by <= (y + count - 1) / blockRows; ++by) {
            const int top = by * blockRows;
            const int bottom = std::min(s.shape.height, top + blockRows);
            if (y <= top && y + count >= bottom && !s.partial.count(by)) {
                Job job = s.jobFor(0, by, nullptr, 0, top, nullptr);
                job.pixels = nullptr;
                // Only the address is kept, which is enough because the jobs are encoded before
                // this call returns.
                job.source = &source;
                std::fill(s.rowDone.begin() + top, s.rowDone.begin() + bottom, 1);
                s.blockDone[job.block] = 1;
                jobs.push_back(std::move(job));
                continue;
            }
            // Strips collected so far are written before the partial one, which keeps the blocks
            // in the order of their rows.
            if (Expected<void> put = s.encodeAndWrite(jobs); !put) return put;
            jobs.clear();
            const int from = std::max(y, top), to = std::min(y + count, bottom);
            rows.resize(s.grid.rowBytes * std::size_t(to - from));
            for (int r = from; r < to; ++r)
                if (!source(r, rows.data() + s.grid.rowBytes * std::size_t(r - from)))
                    return s.fail(failure("cannot make row " + std::to_string(r)));
            if (Expected<void> put =
                    s.writeBand(from, to - from, rows.data(), std::ptrdiff_t(s.grid.rowBytes));
                !put)
                return put;
        }
        return s.encodeAndWrite(jobs);
    }
    // Tiles: pieces of whole rows of tiles, of about half the budget, made
    // on the pool and then written as bands.
    const int perPiece = std::max(
        blockRows, int(std::min<std::size_t>(s.budget() / 2 / s.grid.rowBytes, INT32_MAX)) /
                       blockRows * blockRows);
    std::vector<unsigned char> band;
    for (int at = y; at < y + count;) {
        // Pieces end on tile boundaries even if the range starts between two: from row 100 with
        // pieces of 1024 rows the first ends at 1024, not 1124. Otherwise each piece would leave
        // partial rows of tiles to be copied again.
        const int end =
            std::min({y + count, (at / blockRows) * blockRows + perPiece, s.shape.height});
        const int rows = end - at;
        band.resize(std::size_t(rows) * s.grid.rowBytes);
        RowJob job;
        job.first = at;
        job.last = end;
        job.chunk = 1;
        job.maxChunk = 16;
        job.slots = rowSlots(rows, 1);
        job.row = [&](int32_t r, int32_t) {
            return source(r, band.data() + std::size_t(r - at) * s.grid.rowBytes);
        };
        const RowOutcome made = runRows(job);
        if (made.stop != RowOutcome::kDone)
            return s.fail(failure("cannot make row " + std::to_string(made.row)));
        // Whole tiles are encoded from band before this returns and other rows are copied, so band
        // can be reused for the next piece.
        if (Expected<void> put =
                s.writeBand(at, rows, band.data(), std::ptrdiff_t(s.grid.rowBytes));
            !put)
            return put;
        at = end;
    }
    return {};
}

// Copies the tile and queues it, so the caller may reuse the image at once. Encoding is put off
// until enough tiles have gathered, so a failure may only show in a later call.
Expected<void> TiffWriter::writeTile(int x, int y, const Image& tile) {
    State& s = *state_;
    if (Expected<void> open = s.checkOpen(); !open) return open;
    if (!s.options.tiled) return invalidInput("tiles go into tiled files only");
    const Grid& g = s.grid;
    if (x < 0 || y < 0 || x >= s.shape.width || y >= s.shape.height || x % g.blockWidth != 0 ||
        y % g.blockHeight != 0)
        return invalidInput("(" + std::to_string(x) + ", " + std::to_string(y) +
                            ") is not the corner of a tile of the image");
    const int columns = std::min(g.blockWidth, s.shape.width - x);
    const int rows = std::min(g.blockHeight, s.shape.height - y);
    // An edge tile may come clipped or at full size: at x = 768 of 1000 with tiles of 256, it may
    // be 232 or 256 wide. Of a full-size tile only the part inside the image is used.
    if (tile.empty() || tile.channels() != s.shape.channels || tile.sampleType() != s.shape.type ||
        !((tile.width() == columns && tile.height() == rows) ||
          (tile.width() == g.blockWidth && tile.height() == g.blockHeight)))
        return invalidInput("a tile of " + std::to_string(tile.width()) + " x " +
                            std::to_string(tile.height()) + " pixels does not fit the tile at (" +
                            std::to_string(x) + ", " + std::to_string(y) + ")");
    const int bx = x / g.blockWidth, by = y / g.blockHeight;
    const std::size_t block = std::size_t(int64_t(by) * g.across + bx);
    // Tiles and rows cannot be mixed within one row of blocks: a single row already given there
    // rules out all of its tiles.
    if (s.blockDone[block] || s.partial.count(by) || !s.rowsFree(y, rows))
        return invalidInput("the tile at (" + std::to_string(x) + ", " + std::to_string(y) +
                            ") was written before");
    const std::size_t used = std::size_t(columns) * g.pixelBytes;
    const std::size_t bytes = used * std::size_t(rows);
    std::shared_ptr<unsigned char> copy(new unsigned char[bytes],
                                        std::default_delete<unsigned char[]>());
    for (int r = 0; r < rows; ++r)
        std::memcpy(copy.get() + std::size_t(r) * used, tile.row(r), used);
    Job job = s.jobFor(bx, by, copy.get(), std::ptrdiff_t(used), y, copy);
    // The copy begins at the tile's own corner, not at column 0 as jobFor takes it, so the pointer
    // is set again.
    job.pixels = copy.get();
    job.held = bytes;
    s.blockDone[block] = 1;
    s.queue.push_back(std::move(job));
    s.queuedBytes += bytes;
    s.peakPending = std::max(s.peakPending, s.queuedBytes);
    // Flushes when the copies and one more encoded block would pass half the budget, leaving the
    // other half to the encoded batch.
    if (s.queuedBytes + s.bound() > s.budget() / 2) return s.flushQueue();
    return {};
}

// Completes the image with zeros: first the rows of blocks already begun, then the blocks without
// any data. Afterwards all rows and blocks count as written, so only finish() is left to call.
Expected<void> TiffWriter::fillRest() {
    State& s = *state_;
    if (Expected<void> open = s.checkOpen(); !open) return open;
    const Grid& g = s.grid;
    // Rows missing from rows of blocks begun: zeros are already there.
    std::vector<Job> jobs;
    for (auto& [by, row] : s.partial) {
        const int top = by * g.blockHeight;
        const int bottom = std::min(s.shape.height, top + g.blockHeight);
        std::fill(s.rowDone.begin() + top, s.rowDone.begin() + bottom, 1);
        std::shared_ptr<const void> keep = row.pixels;
        for (int bx = 0; bx < g.across; ++bx)
            jobs.push_back(
                s.jobFor(bx, by, row.pixels.get(), std::ptrdiff_t(g.rowBytes), top, keep));
    }
    s.partial.clear();
    // Marked before the loop over all blocks, which would otherwise write zeros for these blocks
    // too.
    for (const Job& job : jobs) s.blockDone[job.block] = 1;
    if (Expected<void> queued = s.flushQueue(); !queued) return queued;
    if (Expected<void> put = s.encodeAndWrite(jobs); !put) return put;

    // Blocks not begun: the zero block of each height, encoded once.
    std::map<int, std::vector<unsigned char>> zeroBlocks;
    // Nothing may have been encoded so far, and the zero blocks use slot 0 directly, without going
    // through the pool.
    if (Expected<void> made = s.ensureEncoders(1); !made) return s.fail(made.error());
    std::vector<unsigned char> zeros;
    for (int64_t block = 0; block < g.blocks(); ++block) {
        if (s.blockDone[std::size_t(block)]) continue;
        const int by = int(block / g.across);
        // Tiles have one stored height; strips have at most two, such as 32 and 4 for 100 rows in
        // strips of 32. So at most two zero blocks are encoded, however many are missing.
        const int rows = s.options.tiled
                             ? g.blockHeight
                             : std::min(g.blockHeight, s.shape.height - by * g.blockHeight);
        auto found = zeroBlocks.find(rows);
        if (found == zeroBlocks.end()) {
            zeros.assign(std::size_t(g.blockWidth) * g.pixelBytes * std::size_t(rows), 0);
            Job job = s.jobFor(int(block % g.across), by, zeros.data(), 0, 0, nullptr);
            job.pixels = zeros.data();
            job.stride = std::ptrdiff_t(std::size_t(g.blockWidth) * g.pixelBytes);
            if (!s.encode(job, 0))
                return s.fail(
                    s.fileError("cannot encode block " + std::to_string(block) + ": " + job.error));
            // The encoded bytes do not depend on where the block lies, so they serve for each
            // missing block of the same height; an edge tile is padded with zeros anyway.
            found = zeroBlocks.emplace(rows, std::move(job.encoded)).first;
        }
        if (Expected<void> put = s.put(uint32_t(block), found->second); !put)
            return s.fail(put.error());
        s.blockDone[std::size_t(block)] = 1;
    }
    std::fill(s.rowDone.begin(), s.rowDone.end(), 1);
    return {};
}

// Flushes the tiles, refuses a file with gaps, then has libtiff write what it still holds and
// closes it. A missing block makes the writer fail for good, so fillRest() has to come before this
// call, not after its failure.
Expected<void> TiffWriter::finish() {
    State& s = *state_;
    if (Expected<void> open = s.checkOpen(); !open) return open;
    if (Expected<void> queued = s.flushQueue(); !queued) return queued;
    const Grid& g = s.grid;
    const auto missing = std::find(s.blockDone.begin(), s.blockDone.end(), 0);
    if (missing != s.blockDone.end()) {
        const int64_t block = missing - s.blockDone.begin();
        const int by = int(block / g.across), bx = int(block % g.across);
        // True if at least one tile of this row of blocks has been taken. It decides whether the
        // message names a single tile or a range of rows.
        auto tilesIn = [&](int row) {
            const auto begin = s.blockDone.begin() + int64_t(row) * g.across;
            return std::find(begin, begin + g.across, 1) != begin + g.across;
        };
        if (s.options.tiled && !s.partial.count(by) && tilesIn(by))
            return s.fail(failure("the tile at (" + std::to_string(bx * g.blockWidth) + ", " +
                                  std::to_string(by * g.blockHeight) + ") was not written"));
        // Skips rows of the missing block that are already gathered. With strips of 32 and only
        // rows 0 to 39 of 100 written, block 1 is missing, first moves from 32 to 40 and last
        // reaches 99.
        int first = by * g.blockHeight;
        while (first + 1 < s.shape.height && s.rowDone[std::size_t(first)]) ++first;
        int last = first;
        // The range also ends before a row of blocks that has tiles, since rowDone does not show
        // those.
        while (last + 1 < s.shape.height && !s.rowDone[std::size_t(last + 1)] &&
               !tilesIn((last + 1) / g.blockHeight))
            ++last;
        return s.fail(failure("rows " + std::to_string(first) + " to " + std::to_string(last) +
                              " were not written"));
    }
    TIFF* t = s.file.get();
    if (!TIFFFlush(t) || !s.file.stream->error.empty())
        return s.fail(s.fileError(s.file.error("write error")));
    // Closing the handle can still write, so the stream's error is looked at once more afterwards.
    s.file.tif.reset();
    if (!s.file.stream->error.empty()) return s.fail(s.fileError(s.file.error("write error")));
    s.finished = true;
    if (!s.path.empty() && ::close(s.fd) != 0) {
        // Data can still be lost when close fails, so the file counts as unfinished again and the
        // destructor deletes it. fd is cleared so that the descriptor is not closed twice, as its
        // number may be in use again by then.
        s.finished = false;
        s.fd = -1;
        return s.fail(s.fileError(std::strerror(errno)));
    }
    return {};
}

const TiffShape& TiffWriter::shape() const {
    return state_->shape;
}
bool TiffWriter::bigTiff() const {
    return state_->big;
}
// An upper estimate rather than a measurement: it counts the encoded blocks of a batch at their
// bound, together with the tile copies held.
std::size_t TiffWriter::peakPendingBytes() const {
    return state_->peakPending;
}
// Includes the zero blocks written by fillRest(); blocks still queued or being gathered are not
// counted.
int64_t TiffWriter::blocksWritten() const {
    return state_->written;
}

}  // namespace kv::io
