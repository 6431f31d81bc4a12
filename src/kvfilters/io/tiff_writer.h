// Writing TIFF and BigTIFF files, tiled or in strips, as the caller makes the
// pixels: bands of rows or whole tiles, in any order, each part once.
//
// Pixels are kv::Image's (alpha last, unassociated) or plain rows in the same
// layout: 1 grey, 2 grey + alpha, 3 RGB or 4 RGBA samples per pixel, unsigned
// 8 or 16 bits (machine byte order) or 32-bit float. The file stores them as
// they are (RGB or grey photometric, one contiguous plane, the alpha sample
// marked unassociated), top row first, with the ICC profile and XMP packet of
// the options.
//
// Compression: none, LZW, deflate (tag 8) or zstd, with horizontal
// differencing (floating-point differencing for float) unless the options
// turn the predictor off; libtiff's own codecs encode, so every TIFF reader
// reads the result. Tiles (strips) that are complete are encoded on the
// library's thread pool (core/threads.h) and written in the order they became
// complete, so the file's bytes depend on the calls made, not on the thread
// count.
//
// Memory: at most options.pendingBytes for whole tiles the writer keeps until
// it encodes them (writeTile copies each) and for encoded blocks waiting for
// their turn in the file (counted at their worst case, the codec's bound),
// but always room for one block per thread. Bands whose rows start and end on
// the block grid (multiples of the tile height or rows per strip, or the
// image's last row) are encoded straight from the caller's rows; the rows of
// a band that only partly fills a row of blocks wait in a buffer of that
// block row (width x block height pixels) until the row of blocks is full.
//
// BigTIFF: options.bigTiff, or automatically when the file could pass 4 GiB
// (the encoded blocks at their worst case, the block tables and the metadata);
// a classic file that still would (it cannot with the codecs' bounds) fails
// with libtiff's "Maximum TIFF file size exceeded".
//
// Errors are values: every call returns what went wrong. A call refused as
// invalid changes nothing; the file failing (failed: "cannot write '<name>':
// <libtiff's or the system's reason>", "cannot write '<name>': cannot encode
// block N: ...") or progress cancelling stops the writer, and every later
// call returns that error again.
// A writer that did not finish leaves no file at a path it created (create);
// on a caller's descriptor (createOn) it leaves what it wrote, which the
// caller discards.
//
// A writer is used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kvfilters/expected.h"
#include "kvfilters/image.h"

namespace kv::io {

enum class TiffCompression : uint8_t { none, lzw, deflate, zstd };

struct TiffCompressionEntry {
    TiffCompression compression;
    const char* name;  // "none", "lzw", "deflate", "zstd": the command line's names
    uint16_t code;     // the TIFF Compression tag
};

// Every compression the writer offers, in the order the command line lists them.
extern const TiffCompressionEntry kTiffCompressions[4];

// The entry of a name (case ignored), or null.
const TiffCompressionEntry* findTiffCompression(std::string_view name);
const TiffCompressionEntry& tiffCompressionEntry(TiffCompression compression);

struct TiffShape {
    int width = 0;
    int height = 0;
    int channels = 3;  // 1 to 4; 2 and 4 have alpha last
    SampleType type = SampleType::u8;
};

struct TiffWriteOptions {
    TiffCompression compression = TiffCompression::deflate;
    int level = 0;          // deflate 1-12, zstd 1-22; 0: the codec's default (6 and 9)
    bool predictor = true;  // differencing before LZW, deflate and zstd
    bool tiled = true;
    int tileWidth = 256;  // tiled: multiples of 16, from 16 to 65536
    int tileHeight = 256;
    // Strips: rows per strip, 1 to the height; 0 gives libtiff's default
    // (about 8 KB a strip, and at least one row).
    int rowsPerStrip = 0;
    // Strips are encoded row by row as libtiff's scanline writer encodes them:
    // the bytes of a file written with TIFFWriteScanline. Otherwise each strip
    // is encoded in one piece, which lets the deflate codec use its faster
    // one-shot encoder for strips of several rows.
    bool rowByRow = false;
    bool bigTiff = false;  // BigTIFF whatever the size (else automatic)
    std::size_t pendingBytes = std::size_t{64} << 20;
    std::vector<unsigned char> iccProfile;  // written when not empty
    std::string xmp;                        // written when not empty
    // The resolution in pixels per inch, written when both are above 0.
    double xDpi = 0.0;
    double yDpi = 0.0;
    // Called on the calling thread as blocks reach the file, with the blocks
    // written so far and all blocks; false cancels (cancellation()).
    std::function<bool(int64_t written, int64_t total)> progress;
};

class TiffWriter {
  public:
    // A writer of a new file at path (created with mode 0666 less the umask,
    // or truncated). invalid: a shape or options the writer does not take
    // ("tiles of 100 x 100 pixels: each side must be a multiple of 16 from 16
    // to 65536", "rows per strip: ...", "a TIFF image has 1 to 4 channels",
    // "image of W x H pixels is empty"); failed: the file cannot be made
    // ("cannot write '<path>': <the system's reason>").
    static Expected<TiffWriter> create(const std::string& path, const TiffShape& shape,
                                       TiffWriteOptions options);

    // The same on an open descriptor, written from its start; the descriptor
    // stays the caller's (it is not closed). name goes into messages.
    static Expected<TiffWriter> createOn(int fd, const std::string& name, const TiffShape& shape,
                                         TiffWriteOptions options);

    TiffWriter(TiffWriter&&) noexcept;
    TiffWriter& operator=(TiffWriter&&) noexcept;
    ~TiffWriter();

    // Rows y .. y + rows.height() - 1, whole rows: invalid when the image's
    // channels, sample type or width differ from the shape's, or rows fall
    // outside the image or were written before ("rows 10 to 19 were written
    // before").
    Expected<void> writeRows(int y, const Image& rows);
    // The same from plain rows of the shape's layout, `stride` bytes apart.
    Expected<void> writeRows(int y, int count, const void* pixels, std::ptrdiff_t stride);
    // Rows that source makes: source(row, bytes) fills one whole row in the
    // shape's layout. It runs on any thread of the pool, several rows at
    // once; false fails the call (failed: "cannot make row N"). In strips,
    // each whole strip's rows are made by the job that encodes it, straight
    // into its buffer; tiled, rows are made half the budget at a time and
    // then written as bands.
    using RowSource = std::function<bool(int row, unsigned char* bytes)>;
    Expected<void> writeRows(int y, int count, const RowSource& source);

    // The tile whose top left pixel is (x, y), both on the tile grid; tile is
    // the part of it inside the image (or the whole tile: what lies outside
    // is not stored). Tiled files only. invalid: not on the grid, the wrong
    // size or layout, or a tile (or some of its rows) written before.
    Expected<void> writeTile(int x, int y, const Image& tile);

    // Zeros wherever nothing was written yet (transparent where there is
    // alpha): rows missing from a partly written row of blocks, and every
    // block not begun, whose encoded bytes are made once and written for each.
    Expected<void> fillRest();

    // Encodes and writes what is left and the directory, and closes the file.
    // failed with "rows A to B were not written" (strips, or tiles not begun:
    // "the tile at (x, y) was not written") when a part is missing.
    Expected<void> finish();

    const TiffShape& shape() const;
    bool bigTiff() const;  // the file is a BigTIFF

    // For tests and measurements: the most bytes held at once for pending
    // blocks (encoded ones at their worst case, copied tiles at their size),
    // and the blocks written.
    std::size_t peakPendingBytes() const;
    int64_t blocksWritten() const;

  private:
    struct State;
    explicit TiffWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The most bytes a file of this shape and these options could take, its
// header, block tables and metadata included: what decides automatic BigTIFF
// (classic TIFF addresses 4 GiB, BigTIFF 2^64 bytes).
uint64_t tiffWorstCaseBytes(const TiffShape& shape, const TiffWriteOptions& options);

}  // namespace kv::io
