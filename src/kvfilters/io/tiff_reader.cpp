/*
 * Reads rectangles of 8-bit, 16-bit and float grey or RGB TIFF images, with or without alpha, into
 * an Image. openOn parses the tags once, refuses layouts it cannot address by plain arithmetic and
 * stores the block grid in State. readInto checks the rectangle and then either decodes whole
 * tiles or strips on the thread pool, beside a cache of recently used blocks, or reads very large
 * strips row by row. Workers touch only their own cell, libtiff handle and part of the target;
 * cache, counters and handle list change on the calling thread and have no lock, so a reader
 * serves one read at a time.
 */
#include "kvfilters/io/tiff_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <list>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "kvfilters/core/threads.h"
#include "kvfilters/io/samples.h"
#include "kvfilters/io/tiff_client.h"

namespace kv::io {
namespace {

using detail::TiffHandle;
using detail::TiffStream;

// The blocks a rectangle decodes at a time, beside the cache: enough for
// every thread to take several.
constexpr std::size_t kTurnBytes = std::size_t{32} << 20;
// Strips larger than this, decoded, are read row by row.
constexpr uint64_t kLargestWholeStrip = uint64_t{32} << 20;
// Tiles larger than this are refused: no writer makes them, and each thread
// would hold two.
constexpr uint64_t kLargestTile = uint64_t{256} << 20;
// The largest block libtiff may ask for, beside the pixels: a strip's or
// tile's compressed bytes, the block tables.
constexpr tmsize_t kLargestAlloc = tmsize_t{1} << 31;

using Block = std::shared_ptr<const std::vector<unsigned char>>;

// Wording for openOn's refusal. YCbCr gets here only without JPEG compression, because openOn
// accepts the JPEG case before it asks for a name.
const char* photometricName(uint16_t photometric) {
    switch (photometric) {
        case PHOTOMETRIC_MINISWHITE:
            return "white-is-zero grey";
        case PHOTOMETRIC_PALETTE:
            return "palette colours";
        case PHOTOMETRIC_MASK:
            return "a transparency mask";
        case PHOTOMETRIC_SEPARATED:
            return "CMYK";
        case PHOTOMETRIC_YCBCR:
            return "YCbCr without JPEG compression";
        case PHOTOMETRIC_CIELAB:
        case PHOTOMETRIC_ICCLAB:
        case PHOTOMETRIC_ITULAB:
            return "Lab colours";
        default:
            return "an unknown photometric interpretation";
    }
}

// Where a rectangle's pixels of one block come from and go to.
struct Piece {
    int columns = 0;
    int rows = 0;
    // Each plane's first sample: one plane for contiguous samples.
    const unsigned char* from[4] = {};
    // Bytes from one row to the next, the same for each plane.
    std::ptrdiff_t fromStride = 0;
    unsigned char* to = nullptr;
    std::ptrdiff_t toStride = 0;
};

// One grid position of a turn and the work state of the thread that handles it. A plane comes
// either from the cache or from decode; decoded marks the latter, so that the calling thread knows
// which blocks to offer to the cache. error is set by the worker and read after the job.
struct Cell {
    int bx = 0, by = 0;
    Block planes[4];
    bool decoded[4] = {};
    std::string error;
};

}  // namespace

struct TiffReader::State {
    std::string path;
    // The reader's own duplicate, closed by the destructor.
    int fd = -1;
    TiffReadOptions options;
    TiffInfo info;
    uint16_t samplesPerPixel = 0;
    int colour = 0;
    bool alpha = false;
    // The file stores YCbCr in JPEG, and libtiff is told to hand it out as RGB.
    bool jpegRgb = false;
    // Stays false for a single sample, whose planar and contiguous forms are the same bytes.
    bool separate = false;
    std::size_t sampleBytes = 1;
    // Blocks per row and per column of the grid, partly filled edge blocks included.
    int across = 0, down = 0;
    uint32_t perPlane = 0;       // blocks of one plane
    std::size_t blockBytes = 0;  // a whole block of one plane, decoded
    // The distance between rows inside a decoded block. For tiles it covers the padding beyond the
    // image's right edge.
    std::size_t blockRowBytes = 0;
    bool rowByRow = false;
    // In readBlocks the index is the job's slot, in readRows it is the plane. A libtiff handle has
    // one decoder state, so two threads must not share one.
    std::vector<TiffHandle> handles;
    std::vector<int> nextRow;   // row by row: the row each plane's handle decodes next
    std::list<int64_t> recent;  // cache keys, most recent first
    // The iterator to the key's place in recent lets lookup move it to the front without a search.
    // cache and recent hold the same keys.
    struct Entry {
        Block bytes;
        std::list<int64_t>::iterator place;
    };
    std::unordered_map<int64_t, Entry> cache;
    // The sum of the sizes of the blocks in cache; keep updates it on each insertion and eviction.
    std::size_t cached = 0;
    int64_t decoded = 0;
    int64_t hits = 0;

    // The handles read through fd and must be closed first. Members are destroyed only after this
    // body, so without the clear they would outlive the descriptor.
    ~State() {
        handles.clear();
        if (fd >= 0) ::close(fd);
    }

    // Planar RGB with two extra samples reads 4 planes, the colours and the first extra; the
    // second is never decoded. Contiguous files have all samples in one.
    int planesRead() const { return separate ? colour + (alpha ? 1 : 0) : 1; }
    // The step from pixel to pixel within one plane: 8 bytes for contiguous 16-bit RGBA, 2 for the
    // same image in planes.
    std::size_t filePixelBytes() const { return (separate ? 1 : samplesPerPixel) * sampleBytes; }

    Expected<TiffHandle> openHandle() const {
        auto stream = std::make_unique<TiffStream>();
        stream->fd = fd;
        stream->name = path;
        // The "O" makes libtiff load entries of the strip or tile tables only as they are needed,
        // which matters because each thread opens its own handle on the same file.
        Expected<TiffHandle> handle =
            detail::openTiffHandle(std::move(stream), "rO", kLargestAlloc);
        // The colour mode belongs to the handle and not to the file, so each new handle needs it;
        // without it, blocks would come out as YCbCr in another size.
        if (handle && jpegRgb)
            TIFFSetField(handle->get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        return handle;
    }

    // Handles stay open for later reads, so the list only grows. Callers do this before starting a
    // job, because growing the vector would move the handles under the workers.
    Expected<void> ensureHandles(std::size_t count) {
        while (handles.size() < count) {
            Expected<TiffHandle> handle = openHandle();
            if (!handle) return failure("cannot read '" + path + "': " + handle.error().message);
            handles.push_back(std::move(*handle));
        }
        return {};
    }

    // libtiff's own block number, which also serves as the cache key: planes follow one another,
    // each row by row. With a grid of 4 x 3, perPlane is 12, and column 2 of row 1 in plane 1 is
    // 12 + 4 + 2 = 18.
    int64_t strile(int bx, int by, int plane) const {
        return int64_t(plane) * perPlane + int64_t(by) * across + bx;
    }
    // The last block row may be cut: 1000 rows in blocks of 256 leave 232 for block row 3.
    int rowsOf(int by) const {
        return std::min(info.blockHeight, info.height - by * info.blockHeight);
    }

    Block lookup(int64_t key) {
        auto found = cache.find(key);
        if (found == cache.end()) return nullptr;
        // splice moves the list node itself, so the iterator stored in the entry stays valid.
        recent.splice(recent.begin(), recent, found->second.place);
        ++hits;
        return found->second.bytes;
    }

    void keep(int64_t key, Block bytes) {
        const std::size_t size = bytes->size();
        // A block larger than the whole budget would push everything else out and still not fit. A
        // key already present is left alone, since a second list entry for it would break the
        // match between recent and cache.
        if (size > options.cacheBytes || cache.count(key)) return;
        // Evicts the least recently used blocks until the new one fits: with a budget of 100 and
        // 90 in use, a block of 30 needs evictions down to 70. A block still in use by a cell
        // survives this through its shared pointer.
        while (cached + size > options.cacheBytes && !recent.empty()) {
            auto last = cache.find(recent.back());
            cached -= last->second.bytes->size();
            cache.erase(last);
            recent.pop_back();
        }
        recent.push_front(key);
        cache.emplace(key, Entry{std::move(bytes), recent.begin()});
        cached += size;
    }

    // Runs on a worker thread with the handle of that worker's slot. It changes only the cell and
    // the handle's stream; the cache is left to the calling thread.
    bool decode(TIFF* t, Cell& cell, int plane) {
        const int64_t key = strile(cell.bx, cell.by, plane);
        const int rows = rowsOf(cell.by);
        // libtiff always delivers a full tile, padded at the edges, whereas the last strip has
        // only the rows left in the image.
        const std::size_t bytes = info.tiled ? blockBytes : blockRowBytes * std::size_t(rows);
        std::shared_ptr<std::vector<unsigned char>> block;
        try {
            block = std::make_shared<std::vector<unsigned char>>(bytes);
        } catch (const std::bad_alloc&) {
            // The start of this text matters: readBlocks recognises "no memory" and reports it as
            // ErrorCode::noMemory.
            cell.error = "no memory for a block of " + std::to_string(bytes) + " bytes";
            return false;
        }
        const tmsize_t got =
            info.tiled ? TIFFReadEncodedTile(t, uint32_t(key), block->data(), tmsize_t(bytes))
                       : TIFFReadEncodedStrip(t, uint32_t(key), block->data(), tmsize_t(bytes));
        // A short block counts as an error as well, since the rest of the buffer would otherwise
        // appear as zero samples in the image.
        if (got < 0 || uint64_t(got) < (info.tiled ? bytes : blockRowBytes * uint64_t(rows))) {
            auto* stream = static_cast<TiffStream*>(TIFFClientdata(t));
            const std::string why = stream->error.empty() ? "short block" : stream->error;
            cell.error = std::string("cannot decode ") + (info.tiled ? "tile " : "strip ") +
                         std::to_string(key) + ": " + why;
            // The handle is used again for other blocks, and its stream keeps only the first
            // message. If this one stayed, a later failure would be reported with the wrong
            // reason.
            stream->error.clear();
            return false;
        }
        cell.planes[plane] = std::move(block);
        cell.decoded[plane] = true;
        return true;
    }

    template <class T>
    void convert(const Piece& p) const {
        const int out = info.channels;
        const bool associated = alpha && info.associatedAlpha;
        const std::size_t step = separate ? 1 : samplesPerPixel;
        // With the same samples in file and image and no alpha to divide out, a row can be copied
        // whole. A file with RGB and two extra samples has a step of 5 but 4 channels, so it takes
        // the loop below, which skips the fifth.
        const bool plain = !separate && step == std::size_t(out) && !associated;
        for (int r = 0; r < p.rows; ++r) {
            T* to = reinterpret_cast<T*>(p.to + std::ptrdiff_t(r) * p.toStride);
            if (plain) {
                std::memcpy(to, p.from[0] + std::ptrdiff_t(r) * p.fromStride,
                            std::size_t(p.columns) * std::size_t(out) * sizeof(T));
                continue;
            }
            const T* from[4];
            // Entries without a plane stay null. Contiguous data uses only the first, and the loop
            // below reads no more planes than there are channels.
            for (int k = 0; k < 4; ++k)
                from[k] =
                    p.from[k]
                        ? reinterpret_cast<const T*>(p.from[k] + std::ptrdiff_t(r) * p.fromStride)
                        : nullptr;
            for (int x = 0; x < p.columns; ++x, to += out) {
                for (int k = 0; k < out; ++k)
                    to[k] = separate ? from[k][x] : from[0][std::size_t(x) * step + std::size_t(k)];
                // Needs the alpha that the loop above has just put after the colours; the alpha
                // sample itself stays unchanged.
                if (associated)
                    for (int k = 0; k < colour; ++k) to[k] = unassociated(to[k], to[colour]);
            }
        }
    }

    void convertPiece(const Piece& p) const {
        switch (info.type) {
            case SampleType::u8:
                convert<uint8_t>(p);
                break;
            case SampleType::u16:
                convert<uint16_t>(p);
                break;
            default:
                convert<float>(p);
                break;
        }
    }

    // The part of the rectangle in a cell, from its decoded planes.
    void place(const Cell& cell, int x, int y, int width, int height, Image* target) const {
        // Cuts the block to the rectangle and the image, which also drops tile padding. With
        // blocks 256 wide and a rectangle from column 100 of width 300, block column 1 gives
        // columns 256 to 399: 144 of them, starting at column 156 of the target. Parts of
        // different cells never overlap, so workers can write to the target at once.
        const int left = cell.bx * info.blockWidth, top = cell.by * info.blockHeight;
        const int x0 = std::max(x, left), y0 = std::max(y, top);
        const int x1 = std::min({x + width, left + info.blockWidth, info.width});
        const int y1 = std::min({y + height, top + info.blockHeight, info.height});
        Piece p;
        p.columns = x1 - x0;
        p.rows = y1 - y0;
        p.fromStride = std::ptrdiff_t(blockRowBytes);
        // One offset serves each plane, because planes have the same block size and row length.
        const std::size_t offset =
            std::size_t(y0 - top) * blockRowBytes + std::size_t(x0 - left) * filePixelBytes();
        for (int k = 0; k < planesRead(); ++k) p.from[k] = cell.planes[k]->data() + offset;
        p.toStride = target->stride();
        p.to = target->row(y0 - y) + std::size_t(x0 - x) * std::size_t(target->bytesPerPixel());
        convertPiece(p);
    }

    Expected<void> readBlocks(int x, int y, int width, int height, Image* target) {
        // The last pixel, not the one after it, picks the last block: columns 100 to 399 need
        // blocks 0 and 1 at a width of 256, and a rectangle ending exactly on a border does not
        // pull in the next block.
        const int bx0 = x / info.blockWidth, bx1 = (x + width - 1) / info.blockWidth;
        const int by0 = y / info.blockHeight, by1 = (y + height - 1) / info.blockHeight;
        std::vector<Cell> cells;
        for (int by = by0; by <= by1; ++by)
            for (int bx = bx0; bx <= bx1; ++bx) {
                Cell cell;
                cell.bx = bx;
                cell.by = by;
                cells.push_back(std::move(cell));
            }
        const std::size_t cellBytes = blockBytes * std::size_t(planesRead());
        const std::size_t turnBytes = std::max(options.cacheBytes, kTurnBytes);
        // Cells handled in one turn, which bounds the decoded memory. 8-bit RGB tiles of 256 x 256
        // take 196608 bytes, so 32 MiB hold 170 of them. Very large blocks still get two per
        // thread, so that the threads have work even beyond that budget.
        const std::size_t turn = std::max<std::size_t>(
            turnBytes / std::max<std::size_t>(cellBytes, 1), 2 * std::size_t(threadCount()));
        for (std::size_t at = 0; at < cells.size(); at += turn) {
            const int32_t count = int32_t(std::min(turn, cells.size() - at));
            Cell* batch = cells.data() + at;
            int32_t toDecode = 0;
            for (int32_t i = 0; i < count; ++i) {
                bool missing = false;
                for (int k = 0; k < planesRead(); ++k) {
                    // All cache access of a turn happens here and after the job, outside the
                    // workers.
                    batch[i].planes[k] = lookup(strile(batch[i].bx, batch[i].by, k));
                    missing = missing || !batch[i].planes[k];
                }
                toDecode += missing ? 1 : 0;
            }
            // With at most one cell to decode, the rest is copying from the cache, and one slot
            // does without opening more handles.
            const int32_t slots = toDecode > 1 ? rowSlots(count, 1) : 1;
            if (Expected<void> opened = ensureHandles(std::size_t(slots)); !opened) return opened;
            RowJob job;
            job.first = 0;
            job.last = count;
            job.slots = slots;
            job.row = [&](int32_t i, int32_t slot) {
                Cell& cell = batch[i];
                // Planes found in the cache are skipped, so a cell can mix cached and newly
                // decoded ones. Returning false stops the job and leaves the reason in the cell.
                for (int k = 0; k < planesRead(); ++k)
                    if (!cell.planes[k] && !decode(handles[std::size_t(slot)].get(), cell, k))
                        return false;
                place(cell, x, y, width, height, target);
                return true;
            };
            const RowOutcome outcome = runRows(job);
            // Done before the outcome is looked at, so that blocks decoded before a failure are
            // counted and kept for a later read.
            for (int32_t i = 0; i < count; ++i)
                for (int k = 0; k < planesRead(); ++k)
                    if (batch[i].decoded[k]) {
                        ++decoded;
                        keep(strile(batch[i].bx, batch[i].by, k), batch[i].planes[k]);
                    }
            if (outcome.stop != RowOutcome::kDone) {
                const std::string& why = batch[outcome.row].error;
                return Error{why.starts_with("no memory") ? ErrorCode::noMemory : ErrorCode::failed,
                             "cannot read '" + path + "': " + why};
            }
            // Drops this turn's blocks before the next one starts; only those in the cache live
            // on. Otherwise a large rectangle would hold all its blocks until the end.
            for (int32_t i = 0; i < count; ++i)
                for (Block& plane : batch[i].planes) plane.reset();
        }
        return {};
    }

    // Strips too large to decode whole: each row on its plane's handle.
    Expected<void> readRows(int x, int y, int width, int height, Image* target) {
        // Plane k always uses handle k, on the calling thread and without the cache, so that each
        // handle moves down its plane in order and nextRow describes it.
        const int planes = planesRead();
        if (Expected<void> opened = ensureHandles(std::size_t(planes)); !opened) return opened;
        std::vector<std::vector<unsigned char>> rows(static_cast<std::size_t>(planes));
        const tmsize_t rowSize = TIFFScanlineSize(handles[0].get());
        // The pieces below point into this buffer by pixel offset, so a row shorter than the width
        // needs would be read past its end.
        if (rowSize <= 0 || std::size_t(rowSize) < std::size_t(info.width) * filePixelBytes())
            return failure("cannot read '" + path + "': bad row size");
        for (auto& row : rows) row.resize(std::size_t(rowSize));
        // Keeps positions from earlier calls and marks new ones as unknown with -1. A caller that
        // reads bands from top to bottom thus goes on where the last band ended.
        nextRow.resize(std::size_t(planes), -1);
        int lastStrip = -1;
        for (int r = y; r < y + height; ++r) {
            for (int k = 0; k < planes; ++k) {
                TIFF* t = handles[std::size_t(k)].get();
                // Codecs decode a strip from its start: rows before r are
                // decoded too, from the strip's start unless the handle is
                // already on the way.
                int& next = nextRow[std::size_t(k)];
                const int stripStart = r / info.blockHeight * info.blockHeight;
                // With strips of 1000 rows and r = 2300, a handle whose next row is 2100 continues
                // there; one at 2400, at 900 or at -1 starts at row 2000. The rows on the way are
                // decoded into the same buffer, each overwriting the one before, so that it ends
                // up holding row r.
                int from = next >= stripStart && next <= r ? next : stripStart;
                for (; from <= r; ++from)
                    if (TIFFReadScanline(t, rows[std::size_t(k)].data(), uint32_t(from),
                                         uint16_t(k)) < 0) {
                        // After an error the decoder's position is unknown, so the next read of
                        // this plane starts at the beginning of a strip.
                        next = -1;
                        return failure("cannot read '" + path + "': cannot decode row " +
                                       std::to_string(from) + ": " +
                                       handles[std::size_t(k)].error("short strip"));
                    }
                next = r + 1;
            }
            // Counts a strip once for each plane when the rows enter it, not once per row.
            if (r / info.blockHeight != lastStrip) {
                lastStrip = r / info.blockHeight;
                decoded += planes;
            }
            // Both strides stay 0, since a piece of one row never steps to a second.
            Piece p;
            p.columns = width;
            p.rows = 1;
            for (int k = 0; k < planes; ++k)
                p.from[k] = rows[std::size_t(k)].data() + std::size_t(x) * filePixelBytes();
            p.to = target->row(r - y);
            convertPiece(p);
        }
        return {};
    }
};

// These members are defined here because State is complete only in this file, and destroying the
// unique_ptr needs its full type.
TiffReader::TiffReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
TiffReader::TiffReader(TiffReader&&) noexcept = default;
TiffReader& TiffReader::operator=(TiffReader&&) noexcept = default;
TiffReader::~TiffReader() = default;

Expected<TiffReader> TiffReader::open(const std::string& path, TiffReadOptions options) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failure("cannot read '" + path + "': " + std::strerror(errno));
    // openOn takes its own duplicate, so the descriptor opened here is closed in either case,
    // whether a reader came out or an error.
    Expected<TiffReader> reader = openOn(fd, path, options);
    ::close(fd);
    return reader;
}

// The caller keeps fd and may close it afterwards. Layouts outside the supported set come back as
// invalid input, damaged ones as failures; on each early return the state closes the duplicate.
Expected<TiffReader> TiffReader::openOn(int fd, const std::string& path, TiffReadOptions options) {
    auto state = std::make_unique<State>();
    State& s = *state;
    s.path = path;
    s.options = options;
    // A duplicate shares its file offset with fd, which does no harm because the streams read at
    // positions of their own.
    s.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (s.fd < 0) return failure("cannot read '" + path + "': " + std::strerror(errno));
    struct stat file;
    if (fstat(s.fd, &file) != 0 || !S_ISREG(file.st_mode))
        return invalidInput("cannot read '" + path + "': not a regular file");
    auto refuse = [&](const std::string& what) {
        return invalidInput("cannot read '" + path + "': unsupported TIFF layout: " + what);
    };

    // Tags first: JPEG's colour mode decides the block sizes.
    Expected<TiffHandle> first = s.openHandle();
    if (!first) return invalidInput("cannot read '" + path + "': " + first.error().message);
    TIFF* t = first->get();
    uint32_t width = 0, height = 0;
    uint16_t bits = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
    uint16_t photometric = PHOTOMETRIC_MINISBLACK, compression = COMPRESSION_NONE;
    if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height))
        return failure("cannot read '" + path + "': corrupt TIFF data (no image size)");
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &s.samplesPerPixel);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    // Files without the tag are judged by their sample count: three or more are taken as RGB,
    // fewer as grey.
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric))
        photometric = s.samplesPerPixel >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    uint16_t extraCount = 0;
    uint16_t* extraTypes = nullptr;
    TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes);

    // Sizes are kept as int from here on, and a zero would make the clamp and the divisions below
    // invalid.
    if (width == 0 || height == 0 || width > uint32_t(INT_MAX) || height > uint32_t(INT_MAX))
        return refuse("an image of " + std::to_string(width) + " x " + std::to_string(height) +
                      " pixels");
    if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG)
        s.jpegRgb = true;
    else if (photometric != PHOTOMETRIC_MINISBLACK && photometric != PHOTOMETRIC_RGB)
        return refuse(photometricName(photometric));
    s.colour = photometric == PHOTOMETRIC_MINISBLACK ? 1 : 3;
    const bool integer = format == SAMPLEFORMAT_UINT && (bits == 8 || bits == 16);
    const bool floating = format == SAMPLEFORMAT_IEEEFP && bits == 32;
    if (!integer && !floating)
        return refuse(std::to_string(bits) + "-bit " +
                      (format == SAMPLEFORMAT_IEEEFP ? "float"
                       : format == SAMPLEFORMAT_INT  ? "signed"
                                                     : "unsigned") +
                      " samples");
    if (s.samplesPerPixel < s.colour)
        return refuse(std::to_string(s.samplesPerPixel) + " samples per pixel");
    // This handle was opened before jpegRgb was known, so it gets the mode here. It must come
    // before the block sizes are asked for, since subsampled YCbCr blocks are smaller than RGB
    // ones and would fail the comparison below.
    if (s.jpegRgb) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    s.separate = planar == PLANARCONFIG_SEPARATE && s.samplesPerPixel > 1;
    s.alpha = s.samplesPerPixel > s.colour;
    s.sampleBytes = bits / 8;

    TiffInfo& info = s.info;
    info.width = int(width);
    info.height = int(height);
    // The first extra sample becomes the alpha channel and further ones are dropped: 5 samples
    // with RGB colours give 4 channels.
    info.channels = s.colour + (s.alpha ? 1 : 0);
    info.type = floating ? SampleType::f32 : bits == 16 ? SampleType::u16 : SampleType::u8;
    info.bigTiff = TIFFIsBigTIFF(t) != 0;
    info.tiled = TIFFIsTiled(t) != 0;
    info.compression = compression;
    info.planar = s.separate;
    info.associatedAlpha = s.alpha && extraCount > 0 && extraTypes[0] == EXTRASAMPLE_ASSOCALPHA;

    const uint64_t pixelBytes = s.filePixelBytes();
    uint64_t blockBytes = 0;
    if (info.tiled) {
        uint32_t tileWidth = 0, tileHeight = 0;
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &tileWidth);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &tileHeight);
        if (tileWidth == 0 || tileHeight == 0 || tileWidth > uint32_t(INT_MAX) ||
            tileHeight > uint32_t(INT_MAX))
            return failure("cannot read '" + path + "': corrupt TIFF data (bad tile size)");
        info.blockWidth = int(tileWidth);
        info.blockHeight = int(tileHeight);
        blockBytes = TIFFTileSize64(t);
        // place and convert find samples by multiplying, so a block must be exactly width x height
        // x pixel bytes. A size of libtiff's that differs means a packing this code cannot
        // address.
        if (blockBytes != uint64_t(tileWidth) * tileHeight * pixelBytes)
            return refuse("tiles of " + std::to_string(blockBytes) + " bytes");
        if (blockBytes > kLargestTile)
            return refuse("tiles of " + std::to_string(tileWidth) + " x " +
                          std::to_string(tileHeight) + " pixels");
    } else {
        uint32_t rows = 0;
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rows);
        info.blockWidth = int(width);
        // The default for a missing tag is the largest 32-bit number, one strip for the whole
        // image; the clamp makes it the image height, and turns a 0 into 1.
        info.blockHeight = int(std::clamp<uint32_t>(rows, 1, height));
        blockBytes = TIFFVStripSize64(t, uint32_t(info.blockHeight));
        if (blockBytes != uint64_t(width) * uint64_t(info.blockHeight) * pixelBytes)
            return refuse("strips of " + std::to_string(blockBytes) + " bytes");
        s.rowByRow = blockBytes > kLargestWholeStrip;
    }
    s.blockBytes = std::size_t(blockBytes);
    s.blockRowBytes = std::size_t(uint64_t(info.blockWidth) * pixelBytes);
    // Rounded up, in 64 bits so that the sum cannot overflow: 1000 columns in blocks of 256 give
    // 4.
    s.across = int((int64_t(width) + info.blockWidth - 1) / info.blockWidth);
    s.down = int((int64_t(height) + info.blockHeight - 1) / info.blockHeight);
    const uint64_t blocks = info.tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
    const uint64_t planes = s.separate ? s.samplesPerPixel : 1;
    // In planar files libtiff's count covers all planes, unread extra samples included. Three
    // planes of a 4 x 3 grid must give 36 blocks, 12 a plane; a count that differs would make
    // strile's numbers point at the wrong blocks.
    s.perPlane = uint32_t(blocks / planes);
    if (uint64_t(s.perPlane) * planes != blocks ||
        uint64_t(s.perPlane) != uint64_t(s.across) * uint64_t(s.down))
        return failure("cannot read '" + path + "': corrupt TIFF data (" + std::to_string(blocks) +
                       " blocks)");
    // Becomes handle 0, so the first block read on one slot opens no other.
    s.handles.push_back(std::move(*first));
    return TiffReader(std::move(state));
}

const TiffInfo& TiffReader::info() const {
    return state_->info;
}

Expected<Image> TiffReader::read(int x, int y, int width, int height) {
    const TiffInfo& info = state_->info;
    // Checked before the allocation; whether the rectangle lies inside the image is left to
    // readInto.
    if (width < 1 || height < 1)
        return invalidInput("cannot read '" + state_->path + "': the rectangle of " +
                            std::to_string(width) + " x " + std::to_string(height) +
                            " pixels is empty");
    Expected<Image> image = Image::make(width, height, info.channels, info.type);
    if (!image) return image.error();
    if (Expected<void> done = readInto(x, y, &*image); !done) return done.error();
    return image;
}

// The target's own size sets the rectangle, and its channels and sample type must match info, as
// convert writes samples without checking. After a failure, the target may hold some of the
// pixels.
Expected<void> TiffReader::readInto(int x, int y, Image* target) {
    State& s = *state_;
    const TiffInfo& info = s.info;
    if (!target || target->empty() || target->channels() != info.channels ||
        target->sampleType() != info.type)
        return invalidInput("cannot read '" + s.path + "': the image to fill has another layout");
    const int width = target->width(), height = target->height();
    // Subtracting from the image size avoids the overflow that x + width could have for large x; a
    // rectangle wider than the image makes the right side negative and is refused too.
    if (x < 0 || y < 0 || x > info.width - width || y > info.height - height)
        return invalidInput("cannot read '" + s.path + "': the rectangle of " +
                            std::to_string(width) + " x " + std::to_string(height) +
                            " pixels at (" + std::to_string(x) + ", " + std::to_string(y) +
                            ") leaves the image of " + std::to_string(info.width) + " x " +
                            std::to_string(info.height));
    return s.rowByRow ? s.readRows(x, y, width, height, target)
                      : s.readBlocks(x, y, width, height, target);
}

// Counts each plane's block separately, and a block again when it is decoded again.
int64_t TiffReader::blocksDecoded() const {
    return state_->decoded;
}
// Stays unchanged for images read row by row, which never ask the cache.
int64_t TiffReader::cacheHits() const {
    return state_->hits;
}
std::size_t TiffReader::cachedBytes() const {
    return state_->cached;
}

}  // namespace kv::io
